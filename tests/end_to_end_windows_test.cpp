// The built program on a Windows host (under wine in the project's own runs), on real temporary
// trees: what only Windows has to show. Attributes, both separators in start paths, files that
// another program holds open, and the refusal to walk under wine without the tests' consent.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/disk.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace {

namespace disk = testing_disk;
using ::testing::UnorderedElementsAreArray;
using testing_process::crlf;
using testing_process::Result;
using testing_process::run;
using testing_text::wide;

std::string backslashed(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// The lines of the report after the screen and the answer's line, in any order.
std::vector<std::string> report_lines(const std::string& out) {
  std::vector<std::string> lines;
  const std::string accepted = "\a \r\n\r\n";
  std::size_t at = out.find(accepted);
  if (at == std::string::npos) return lines;
  for (at += accepted.size(); at < out.size();) {
    const std::size_t end = out.find("\r\n", at);
    lines.push_back(out.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// Under wine, the same directory as a path on drive Z:, the Linux file system; "" elsewhere.
std::string on_drive_z(const std::string& path) {
  using UnixName = char*(__cdecl*)(const wchar_t*);
  const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) return "";
  char* const name = unix_name(wide(path).c_str());
  if (name == nullptr) return "";
  const std::string z = "Z:" + backslashed(name);
  HeapFree(GetProcessHeap(), 0, name);
  return z;
}

// A file held open by the test the way an editor holds a document: others may read and write it
// but not delete it.
class HeldOpen {
 public:
  explicit HeldOpen(const std::string& path)
      : handle_(CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~HeldOpen() { CloseHandle(handle_); }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

class WindowsEndToEnd : public ::testing::Test {
 protected:
  disk::TempDir tmp;
  std::string root = tmp / "root";
  void SetUp() override { disk::make_dir(root); }
};

TEST_F(WindowsEndToEnd, ReadOnlyHiddenAndSystemFilesAreDeletedLikeAllOthers) {
  struct File {
    std::string name;
    bool read_only;
    bool hidden;
    bool deleted;
  };
  const std::vector<File> files = {
      {"a.chk", true, false, true},
      {"h.tmp", false, true, true},
      {"rh.old", true, true, true},
      {"caf\xC3\xA9.fix", false, false, true},
      {"dir.tmp/in.syd", true, true, true},
      {"keep.txt", true, true, false},
      {"caf\xC3\xA9.txt", false, false, false},
  };
  disk::make_dir(root + "/dir.tmp");
  for (const auto& f : files) {
    const std::string path = root + "/" + f.name;
    disk::make_file(path, "data", f.read_only ? 0444 : 0644);
    if (f.hidden) disk::hide(path);
  }
  disk::hide(root + "/dir.tmp");

  const Result r = run({root}, {.input = "yes\n"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> expected;
  for (const auto& f : files) {
    EXPECT_EQ(disk::exists(root + "/" + f.name), !f.deleted) << f.name;
    if (f.deleted) expected.push_back("Deleted:  " + root + "/" + f.name);
  }
  EXPECT_THAT(report_lines(r.out), UnorderedElementsAreArray(expected));
  EXPECT_TRUE(disk::exists(root + "/dir.tmp")) << "a directory is never deleted";
  EXPECT_EQ(disk::mode_of(root + "/keep.txt"), 0444u) << "its read-only attribute stays";
}

TEST_F(WindowsEndToEnd, BothSeparatorsInTheStartPathAreKeptAsTyped) {
  const std::string b = root + "/b";
  disk::make_dir(b);
  disk::make_dir(b + "/sub");
  std::vector<std::string> starts = {backslashed(b) + "\\", b + "\\", backslashed(b) + "/",
                                     backslashed(b)};
  if (disk::under_wine()) starts.push_back(on_drive_z(b) + "\\");
  for (const std::string& start : starts) {
    disk::make_file(b + "/x.tmp");
    disk::make_file(b + "/sub/y.tmp");
    const std::string below = start.back() == '\\' || start.back() == '/' ? start : start + "/";
    const Result r = run({start}, {.input = "yes\n"});
    EXPECT_EQ(r.status, 0) << start;
    EXPECT_NE(r.out.find(crlf("Drive/Path: " + start + "\n")), std::string::npos) << start;
    EXPECT_THAT(report_lines(r.out),
                UnorderedElementsAreArray(
                    {"Deleted:  " + below + "x.tmp", "Deleted:  " + below + "sub/y.tmp"}))
        << start;
    EXPECT_FALSE(disk::exists(b + "/x.tmp")) << start;
    EXPECT_FALSE(disk::exists(b + "/sub/y.tmp")) << start;
  }
}

// Windows refuses to delete a file that another program holds open without leave to delete it.
// A read-only one is made writable for one more try, and read-only again when that fails too.
TEST_F(WindowsEndToEnd, FileHeldOpenByAnotherProgramIsReportedAndKeepsItsAttributes) {
  disk::make_file(root + "/held.tmp", "data", 0444);
  disk::make_file(root + "/held-writable.tmp", "data");
  disk::make_file(root + "/free.tmp", "data", 0444);
  const auto before = disk::snapshot(root);
  {
    const HeldOpen held(root + "/held.tmp");
    const HeldOpen held_writable(root + "/held-writable.tmp");
    ASSERT_TRUE(held.is_open() && held_writable.is_open());
    const Result r = run({root}, {.input = "yes\n"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(report_lines(r.out),
                UnorderedElementsAreArray({"Could not delete:\t" + root + "/held.tmp",
                                           "Could not delete:\t" + root + "/held-writable.tmp",
                                           "Deleted:  " + root + "/free.tmp"}));
  }
  EXPECT_EQ(disk::mode_of(root + "/held.tmp"), 0444u);
  EXPECT_EQ(disk::mode_of(root + "/held-writable.tmp"), 0644u);
  std::vector<std::string> after_expected;
  for (const auto& line : before) {
    if (line.rfind("free.tmp ", 0) != 0) after_expected.push_back(line);
  }
  EXPECT_EQ(disk::snapshot(root), after_expected) << "attributes and times as they were";
}

TEST_F(WindowsEndToEnd, UnderWineTheWalkIsRefusedWithoutTheTestsConsent) {
  if (!disk::under_wine()) GTEST_SKIP() << "only wine is refused";
  disk::make_file(root + "/x.tmp");
  const auto before = disk::snapshot(root);
  for (const std::string consent : {"", "0", "yes"}) {
    const Result r =
        run({root}, {.input = "yes\n", .environment = {{"MORVANTE_UNDER_WINE", consent}}});
    EXPECT_EQ(r.status, 1) << consent;
    EXPECT_THAT(report_lines(r.out), ::testing::IsEmpty()) << consent;
    EXPECT_THAT(r.err, ::testing::HasSubstr("wine")) << consent;
    EXPECT_THAT(r.err, ::testing::HasSubstr("the build of morvante for the system wine runs on"))
        << consent;
    EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("Linux"))) << consent;
    EXPECT_EQ(disk::snapshot(root), before) << consent;
  }
}

}  // namespace
