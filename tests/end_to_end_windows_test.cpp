// The built program on a Windows host (under wine in the project's own runs), on real temporary
// trees: what only Windows has to show. Attributes, hard links, both separators in start paths,
// files that another program holds open, files that the system cannot delete, and the refusal
// to walk under wine.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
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

// Under wine, the Linux path of a Windows path; "" elsewhere.
std::string unix_path(const std::string& path) {
  using UnixName = char*(__cdecl*)(const wchar_t*);
  const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) return "";
  char* const name = unix_name(wide(path).c_str());
  if (name == nullptr) return "";
  const std::string unix = name;
  HeapFree(GetProcessHeap(), 0, name);
  return unix;
}

// Under wine, the same directory as a path on drive Z:, the Linux file system; "" elsewhere.
std::string on_drive_z(const std::string& path) {
  const std::string unix = unix_path(path);
  return unix.empty() ? "" : "Z:" + backslashed(unix);
}

// Under wine, runs `script` with the Unix shell, in the directory `directory` (a Windows path),
// and returns its exit status; -1 where that cannot be done. Wine starts a Unix program without a
// handle to wait for, so the script leaves its status in a file, which is waited for (for a
// generous while, only so that a broken run fails a test instead of hanging it).
int run_unix(const std::string& script, const std::string& directory) {
  const std::string unix_directory = unix_path(directory);
  if (unix_directory.empty()) return -1;
  const std::string status = directory + "/unix-status";
  const std::string command = "/bin/sh -c \"cd '" + unix_directory + "' && { " + script +
                              "; }; echo $? > unix-status.part; mv unix-status.part unix-status\"";
  std::wstring line = wide(command);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return -1;
  }
  if (process.hProcess != nullptr) CloseHandle(process.hProcess);
  if (process.hThread != nullptr) CloseHandle(process.hThread);
  for (int waited = 0; !disk::exists(status); waited += 10) {
    if (waited > 120'000) return -1;
    Sleep(10);
  }
  const int result = std::stoi(disk::read_file(status));
  DeleteFileW(wide(status).c_str());
  return result;
}

// The time of the last change to a file's attributes or content (its inode's, under wine).
std::int64_t change_time(const std::string& path) {
  const HANDLE file =
      CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  FILE_BASIC_INFO info{};
  const bool ok = GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof info);
  CloseHandle(file);
  return ok ? info.ChangeTime.QuadPart : -1;
}

// Whether `name` is still listed in `directory`: a file that waits for the last handle to it to
// close before it goes (delete pending) is listed while it waits.
bool listed(const std::string& directory, const std::string& name) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW(wide(directory + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool seen = false;
  do {
    seen = seen || wide(name) == found.cFileName;
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return seen;
}

// A file held open by the test the way an editor holds a document: others may read and write it
// but not delete it, unless `deletable`.
class HeldOpen {
 public:
  explicit HeldOpen(const std::string& path, bool deletable = false)
      : handle_(
            CreateFileW(wide(path).c_str(), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | (deletable ? FILE_SHARE_DELETE : 0),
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

// Win32 opens "tree." and "tree " as "tree": the screen names the directory that will be walked,
// in parentheses after the path as typed, before anything is deleted there.
TEST_F(WindowsEndToEnd, AStartPathEndingInADotOrABlankShowsTheDirectoryWalked) {
  const std::string tree = root + "/tree";
  disk::make_dir(tree);
  for (const std::string& start : {tree + ".", tree + " ", tree + "./"}) {
    disk::make_file(tree + "/x.tmp");
    const Result r = run({start}, {.input = "yes\n"});
    EXPECT_EQ(r.status, 0) << start;
    const std::string shown = "Drive/Path: " + start + " (";
    const auto at = r.out.find(shown);
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string walked = r.out.substr(at + shown.size(), r.out.find('\r', at) - at - shown.size());
    ASSERT_EQ(walked.back(), ')') << walked;
    walked.pop_back();
    if (walked.back() == '\\') walked.pop_back();
    EXPECT_EQ(walked.substr(walked.size() - 5), "\\tree") << walked;
    EXPECT_FALSE(disk::exists(tree + "/x.tmp")) << start;
  }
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
// That is no refusal that the read-only attribute makes, and the file is never touched: its
// attributes are not even changed for a moment (backup and sync tools would see a change).
TEST_F(WindowsEndToEnd, FileHeldOpenByAnotherProgramIsReportedAndKeepsItsAttributes) {
  disk::make_file(root + "/held.tmp", "data", 0444);
  disk::make_file(root + "/held-writable.tmp", "data");
  disk::make_file(root + "/free.tmp", "data", 0444);
  const auto before = disk::snapshot(root);
  const std::int64_t changed = change_time(root + "/held.tmp");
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
  EXPECT_EQ(change_time(root + "/held.tmp"), changed) << "its attributes were never changed";
  std::vector<std::string> after_expected;
  for (const auto& line : before) {
    if (line.rfind("free.tmp ", 0) != 0) after_expected.push_back(line);
  }
  EXPECT_EQ(disk::snapshot(root), after_expected) << "attributes and times as they were";
}

// The read-only attribute belongs to the file, and so to each of its hard links: deleting the one
// inside the tree leaves the one outside as read-only as it was.
TEST_F(WindowsEndToEnd, ReadOnlyFileDeletedInsideTheTreeLeavesItsLinkOutsideReadOnly) {
  const std::string outside = tmp / "outside.txt";
  disk::make_file(outside, "data", 0444);
  ASSERT_TRUE(CreateHardLinkW(wide(root + "/linked.tmp").c_str(), wide(outside).c_str(), nullptr));
  disk::make_file(root + "/alone.tmp", "data", 0444);
  const Result r = run({root}, {.input = "yes\n"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(report_lines(r.out), UnorderedElementsAreArray({"Deleted:  " + root + "/linked.tmp",
                                                              "Deleted:  " + root + "/alone.tmp"}));
  EXPECT_FALSE(disk::exists(root + "/linked.tmp"));
  EXPECT_FALSE(disk::exists(root + "/alone.tmp"));
  EXPECT_EQ(disk::mode_of(outside), 0444u);
  EXPECT_EQ(disk::read_file(outside), "data");
}

// A file held open by a program that lets others delete it may wait, delete pending, for that
// program to close it, and stay listed meanwhile: the report says "Deleted:" only for a name
// that is gone, and a file that stays keeps its attributes.
TEST_F(WindowsEndToEnd, DeletedIsReportedOnlyForANameThatIsGone) {
  disk::make_file(root + "/pending.tmp", "data", 0444);
  disk::make_file(root + "/pending-writable.tmp", "data");
  const HeldOpen held(root + "/pending.tmp", /*deletable=*/true);
  const HeldOpen held_writable(root + "/pending-writable.tmp", /*deletable=*/true);
  ASSERT_TRUE(held.is_open() && held_writable.is_open());
  const Result r = run({root}, {.input = "yes\n"});
  EXPECT_EQ(r.status, 0);
  const std::vector<std::string> lines = report_lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  for (const std::string name : {"pending.tmp", "pending-writable.tmp"}) {
    const bool stays = listed(root, name);
    const std::string line = (stays ? "Could not delete:\t" : "Deleted:  ") + root + "/" + name;
    EXPECT_THAT(lines, ::testing::Contains(line));
    if (stays) {
      EXPECT_EQ(disk::mode_of(root + "/" + name), name == "pending.tmp" ? 0444u : 0644u);
    }
  }
}

// A directory whose files the system cannot remove (immutable on Linux, where wine's deletion
// fails at the close that should remove the name): every matching file is reported as not
// deleted and keeps its attributes.
TEST_F(WindowsEndToEnd, FilesThatTheSystemCannotRemoveAreReportedAndKeepTheirAttributes) {
  if (!disk::under_wine()) GTEST_SKIP() << "a Linux directory made immutable needs wine";
  const std::string locked = root + "/locked";
  disk::make_dir(locked);
  disk::make_file(locked + "/a.tmp", "data", 0444);
  disk::make_file(locked + "/b.tmp", "data");
  struct Immutable {
    std::string directory;
    int made = run_unix("chattr +i locked", directory);
    ~Immutable() {
      if (made == 0) run_unix("chattr -i locked", directory);
    }
  } immutable{root};
  if (immutable.made != 0) {
    GTEST_SKIP() << "chattr +i was refused (it needs root and a file system with the flag)";
  }
  const auto before = disk::snapshot(locked);
  const Result r = run({root}, {.input = "yes\n"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(report_lines(r.out),
              UnorderedElementsAreArray({"Could not delete:\t" + locked + "/a.tmp",
                                         "Could not delete:\t" + locked + "/b.tmp"}));
  EXPECT_EQ(disk::snapshot(locked), before);
}

// The Unix side's redirection (`morvante t > t/report.tmp` from a Linux shell) hands the program
// a handle that may not read the file's attributes, and for which wine knows no volume: the
// report is still recognised, and kept.
TEST_F(WindowsEndToEnd, ReportThatTheUnixSideRedirectsIntoTheTreeIsNeverDeleted) {
#ifndef MORVANTE_EMULATOR
  GTEST_SKIP() << "needs the program started by wine from the Unix side";
#else
  if (!disk::under_wine()) GTEST_SKIP() << "needs the program started by wine from the Unix side";
  disk::make_file(root + "/other.tmp");
  const std::string program = unix_path(testing_process::program());
  ASSERT_FALSE(program.empty());
  const int status = run_unix("printf 'yes\\n' | MORVANTE_UNDER_WINE=1 '" MORVANTE_EMULATOR "' '" +
                                  program + "' '" + root + "' > root/report.tmp 2> errors.txt",
                              tmp.path());
  EXPECT_EQ(status, 0) << disk::read_file(tmp / "errors.txt");
  ASSERT_TRUE(disk::exists(root + "/report.tmp"));
  EXPECT_THAT(report_lines(disk::read_file(root + "/report.tmp")),
              UnorderedElementsAreArray({"Could not delete:\t" + root + "/report.tmp",
                                         "Deleted:  " + root + "/other.tmp"}));
  EXPECT_FALSE(disk::exists(root + "/other.tmp"));
#endif
}

// The preview names every file that a run tries, in the run's order: hidden and system files, a
// read-only one, and one that another program holds open, which the run tries and cannot delete.
// It changes nothing, not even an attribute for a moment.
TEST_F(WindowsEndToEnd, PreviewNamesEveryFileARunTriesInItsOrderAndChangesNothing) {
  disk::make_dir(root + "/sub.tmp");
  for (const std::string name :
       {"a.tmp", "held.tmp", "hidden.chk", "sub.tmp/~abc", "x.~a", "keep.txt"}) {
    disk::make_file(root + "/" + name, "data", name == "a.tmp" ? 0444 : 0644);
  }
  disk::hide(root + "/hidden.chk");
  disk::hide(root + "/sub.tmp");
  const HeldOpen held(root + "/held.tmp");
  ASSERT_TRUE(held.is_open());
  const auto before = disk::snapshot(root);
  const std::int64_t changed = change_time(root + "/a.tmp");

  const Result previewed = run({root}, {.program = MORVANTE_PREVIEW_BINARY});
  EXPECT_EQ(previewed.status, 0);
  EXPECT_EQ(disk::snapshot(root), before);
  EXPECT_EQ(change_time(root + "/a.tmp"), changed) << "its attributes were never changed";

  const Result cleaned = run({root}, {.input = "yes\n"});
  EXPECT_EQ(cleaned.status, 0);
  std::vector<std::string> tried;
  for (std::string line : report_lines(cleaned.out)) {
    for (const std::string said : {"Deleted:  ", "Could not delete:\t"}) {
      if (line.starts_with(said)) line.replace(0, said.size(), "Would delete:  ");
    }
    tried.push_back(line);
  }
  EXPECT_EQ(report_lines("\a \r\n\r\n" + previewed.out), tried);
  EXPECT_THAT(
      tried, UnorderedElementsAreArray(
                 {"Would delete:  " + root + "/a.tmp", "Would delete:  " + root + "/held.tmp",
                  "Would delete:  " + root + "/hidden.chk",
                  "Would delete:  " + root + "/sub.tmp/~abc", "Would delete:  " + root + "/x.~a"}));
  EXPECT_TRUE(disk::exists(root + "/held.tmp"));
}

// Under wine, which follows the Unix side's links, the program refuses before its screen, so
// that no "yes" is asked for a walk that will not run, and names no way around it. The tests'
// own build walks where MORVANTE_UNDER_WINE=1; the program of the zip file never does.
TEST_F(WindowsEndToEnd, UnderWineTheProgramRefusesBeforeItsScreen) {
  if (!disk::under_wine()) GTEST_SKIP() << "only wine is refused";
  disk::make_file(root + "/x.tmp");
  const auto before = disk::snapshot(root);
  struct Case {
    std::string program;
    std::string consent;
  };
  const std::string tests_build = testing_process::program();
  std::vector<Case> cases = {{tests_build, ""}, {tests_build, "0"}, {tests_build, "yes"}};
#ifdef MORVANTE_SHIPPED
  for (const std::string consent : {"1", ""}) cases.push_back({MORVANTE_SHIPPED, consent});
#endif
  // The preview refuses as a run does: what it would name is not what a run would delete.
  cases.push_back({MORVANTE_PREVIEW_BINARY, ""});
#ifdef MORVANTE_SHIPPED_PREVIEW
  for (const std::string consent : {"1", ""}) cases.push_back({MORVANTE_SHIPPED_PREVIEW, consent});
#endif
  for (const Case& c : cases) {
    const std::string what = c.program + " MORVANTE_UNDER_WINE=" + c.consent;
    const Result r = run({root}, {.input = "yes\n",
                                  .program = c.program,
                                  .environment = {{"MORVANTE_UNDER_WINE", c.consent}}});
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out, "") << what << ": no screen";
    EXPECT_THAT(r.err, ::testing::HasSubstr("wine")) << what;
    EXPECT_THAT(r.err, ::testing::HasSubstr("the build of morvante for the system wine runs on"))
        << what;
    EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("MORVANTE"))) << what << ": no switch";
    EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("Linux"))) << what;
    EXPECT_EQ(disk::snapshot(root), before) << what;
  }
}

}  // namespace
