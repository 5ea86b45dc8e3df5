// The built preview beside the built program, on real temporary trees: the preview names the
// files that a run answered "yes" deletes, in the run's order, and changes nothing.
#include <fcntl.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/disk.hpp"
#include "support/process.hpp"

namespace {

namespace disk = testing_disk;
using testing_process::crlf;
using testing_process::Result;
using testing_process::run;

const std::string kPreview = MORVANTE_PREVIEW_BINARY;

// The lines of a text whose lines end in "\r\n".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find("\r\n", at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 2;
  }
  return lines;
}

// The report lines of a run answered "yes", after its screen and the answer's line ends, with
// each "Deleted:" as the preview says it.
std::vector<std::string> as_previewed(const std::string& out) {
  const std::string answered = "ENTER:\a \r\n\r\n";
  const std::size_t at = out.find(answered);
  if (at == std::string::npos) return {"(no answered screen) " + out};
  std::vector<std::string> lines = lines_of(out.substr(at + answered.size()));
  for (std::string& line : lines) {
    if (line.starts_with("Deleted:  ")) line.replace(0, 10, "Would delete:  ");
  }
  return lines;
}

// Without the lines of `path`, which the programs write to.
std::vector<std::string> without(std::vector<std::string> snapshot, const std::string& path) {
  std::erase_if(snapshot, [&](const std::string& line) { return line.starts_with(path + " "); });
  return snapshot;
}

class Preview : public ::testing::Test {
 protected:
  disk::TempDir tmp;
  std::string root = tmp / "root";
  std::string outside = tmp / "outside";
  // The paths that a run deletes, as make_every_kind() made them.
  std::vector<std::string> matching;
  void SetUp() override {
    disk::make_dir(root);
    disk::make_dir(outside);
  }

  // Every kind of entry that the host can make: files that the masks take and leave, read-only
  // ones, names that only the OS/2 rules take, a directory whose name matches, and where the host
  // has them, links to files, to directories and to nothing, a FIFO, a socket and a device.
  void make_every_kind() {
    struct File {
      std::string path;
      unsigned mode;
    };
    const std::vector<File> files = {
        {"a.tmp", 0644},
        {"ro.chk", 0444},
        {"keep.txt", 0444},
        {"~abc", 0644},
        {"x.~a", 0644},
        {"X.~", 0400},
        {"x.~abc", 0644},
        {"a..b_", 0644},
        {"REPORT.TMP", 0644},
        {".hidden.fix", 0644},
        {"setup.ex_", 0644},
        {"caf\xC3\xA9.old", 0644},
        {"d.tmp/in.syd", 0400},
        {"d.tmp/~", 0644},
        {"d.tmp/deeper/~x.y", 0444},
        {"d.tmp/deeper/tmp", 0644},
    };
    disk::make_dir(root + "/d.tmp");
    disk::make_dir(root + "/d.tmp/deeper");
    for (const File& file : files) disk::make_file(root + "/" + file.path, "data", file.mode);
    matching = {"a.tmp",        "ro.chk",    "~abc",
                "x.~a",         "X.~",       "REPORT.TMP",
                ".hidden.fix",  "setup.ex_", "caf\xC3\xA9.old",
                "d.tmp/in.syd", "d.tmp/~",   "d.tmp/deeper/~x.y"};
    disk::make_file(outside + "/target.tmp", "precious", 0444);
    disk::make_dir(outside + "/dir.tmp");
    disk::make_file(outside + "/dir.tmp/inner.tmp");
    if (disk::under_wine()) return;  // wine follows the Unix side's links
    disk::make_symlink(outside + "/target.tmp", root + "/link.old");
    disk::make_symlink(outside + "/dir.tmp", root + "/d.tmp/dirlink.tmp");
    disk::make_symlink(root + "/missing", root + "/dangling.chk");
    matching.insert(matching.end(), {"link.old", "d.tmp/dirlink.tmp", "dangling.chk"});
#ifndef _WIN32
    ASSERT_EQ(::mkfifo((root + "/d.tmp/pipe.syd").c_str(), 0644), 0);
    make_socket(root + "/d.tmp/socket.fix");
    matching.insert(matching.end(), {"d.tmp/pipe.syd", "d.tmp/socket.fix"});
    if (disk::running_as_root()) {  // a device node: only root may make one
      ASSERT_EQ(::mknod((root + "/null.tmp").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
      matching.push_back("null.tmp");
    }
#endif
  }

#ifndef _WIN32
  static void make_socket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
#endif
};

// The preview's output goes to a file in the tree whose name matches, and so does the run's
// report afterwards: each keeps it, with the same line.
TEST_F(Preview, NamesWhatARunDeletesInTheRunsOrderAndChangesNothing) {
  make_every_kind();
  const std::string output = root + "/listing.tmp";
  disk::make_file(output);
  const std::string input = tmp / "input";
  disk::make_file(input, "yes\n");
  const auto before = disk::snapshot(tmp.path());

  const int input_fd = ::open(input.c_str(), O_RDONLY);
  ASSERT_GE(input_fd, 0);
  const Result previewed =
      run({root}, {.input_fd = input_fd, .stdout_file = output, .program = kPreview});
  EXPECT_EQ(::lseek(input_fd, 0, SEEK_CUR), 0) << "the preview reads no input";
  ::close(input_fd);
  EXPECT_EQ(previewed.status, 0);
  EXPECT_EQ(previewed.err, "");
  const std::string listing = disk::read_file(output);
  EXPECT_EQ(without(disk::snapshot(tmp.path()), "root/listing.tmp"),
            without(before, "root/listing.tmp"))
      << "modes, times, contents and links as they were";

  const Result cleaned = run({root}, {.input = "yes\n", .stdout_file = output});
  EXPECT_EQ(cleaned.status, 0);
  EXPECT_EQ(cleaned.err, "");
  const std::vector<std::string> report = as_previewed(disk::read_file(output));
  EXPECT_EQ(lines_of(listing), report);
  // Every kind of entry had its line: the run found what the tree holds.
  std::vector<std::string> expected = {"Could not delete:\t" + output};
  for (const std::string& path : matching)
    expected.push_back("Would delete:  " + root + "/" + path);
  EXPECT_THAT(report, ::testing::UnorderedElementsAreArray(expected));
  for (const std::string& path : matching) EXPECT_FALSE(disk::exists(root + "/" + path)) << path;
}

// Where a run cannot delete a file, it still tries it, and the preview names it.
TEST_F(Preview, NamesAFileThatARunTriesAndCannotDelete) {
  if (!disk::running_as_root()) {
    GTEST_SKIP() << "needs root, to run the programs as another user who may not delete";
  }
#ifndef _WIN32
  disk::make_dir(root + "/locked");
  disk::make_file(root + "/locked/a.tmp", "", 0444);
  disk::make_file(root + "/b.tmp");
  disk::set_mode(tmp.path(), 0755);
  disk::give_to_nobody(root);
  ASSERT_EQ(::lchown((root + "/locked").c_str(), 0, 0), 0);
  const std::string program = disk::program_for_nobody(tmp.path());
  // The build tree may be closed to that user.
  const std::string preview = tmp / "morvante-preview";
  std::filesystem::copy_file(kPreview, preview);
  disk::set_mode(preview, 0755);

  const Result previewed =
      run({root}, {.in_child = testing_process::become_nobody, .program = preview});
  const Result cleaned = run(
      {root}, {.input = "yes\n", .in_child = testing_process::become_nobody, .program = program});
  EXPECT_EQ(previewed.status, cleaned.status);
  EXPECT_NE(cleaned.out.find(crlf("Could not delete:\t" + root + "/locked/a.tmp\n")),
            std::string::npos);
  std::vector<std::string> tried = as_previewed(cleaned.out);
  for (std::string& line : tried) {
    if (line.starts_with("Could not delete:\t")) line.replace(0, 18, "Would delete:  ");
  }
  EXPECT_EQ(lines_of(previewed.out), tried);
#endif
}

TEST_F(Preview, FailsAsARunAnsweredYesFails) {
  disk::make_file(root + "/file.tmp");
  std::string deep = root;
  while (deep.size() < 250) {
    deep += "/" + std::string(std::min<std::size_t>(60, 250 - deep.size() - 1), 'd');
    disk::make_dir(deep);
  }
  disk::make_file(deep + "/" + std::string(20, 'x') + ".tmp");
  for (const std::string& start : {root + "/file.tmp", root + "/missing", std::string(), root}) {
    SCOPED_TRACE(start);
    const Result previewed = run({start}, {.program = kPreview});
    EXPECT_TRUE(disk::exists(root + "/file.tmp"));
    const Result cleaned = run({start}, {.input = "yes\n"});
    EXPECT_EQ(previewed.status, 1);
    EXPECT_EQ(previewed.status, cleaned.status);
    EXPECT_EQ(previewed.err, cleaned.err);
    EXPECT_EQ(lines_of(previewed.out), as_previewed(cleaned.out));
  }
}

#ifndef _WIN32
TEST_F(Preview, WithoutArgumentsTheStartIsTheRunsOwn) {
  disk::make_dir(root + "/c:");
  disk::make_file(root + "/c:/x.tmp");
  disk::make_file(root + "/outside.tmp");
  const Result r = run({}, {.working_directory = root, .program = kPreview});
  EXPECT_EQ(r, (Result{crlf("Would delete:  c:/x.tmp\n"), "", 0}));
}
#endif

}  // namespace
