// Directories that cannot be read, on a real file system that fails on demand: the FUSE file
// system of support/failing_fs.py, mounted for each case on a directory the test made.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/disk.hpp"
#include "support/process.hpp"

namespace {

namespace disk = testing_disk;
using testing_process::Result;
using testing_process::run;

constexpr const char* kPython = "/usr/bin/python3";

bool is_executable(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

// The full path of `program` along PATH, or "" where it is not found.
std::string find_in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string directory; std::getline(directories, directory, ':');) {
    if (!directory.empty() && is_executable(directory + "/" + program)) {
      return directory + "/" + program;
    }
  }
  return "";
}

// The file system of failing_fs.py with `tree` mounted on `mount_point` for the life of the
// object, and unmounted (lazily where it is still busy) when the object goes, also when a test
// fails. Where it cannot be mounted, mounted() is false and why_not() tells the reason.
class FailingFs {
 public:
  FailingFs(const std::string& mount_point, const std::string& log, const std::string& tree)
      : mount_point_(mount_point), fusermount_(find_in_path("fusermount")) {
    if (!disk::running_as_root()) {
      why_not_ = "needs root, to mount a FUSE file system";
    } else if (!disk::exists("/dev/fuse")) {
      why_not_ = "this machine has no /dev/fuse";
    } else if (fusermount_.empty()) {
      why_not_ = "fusermount is missing (Debian package fuse3)";
    } else if (!is_executable(kPython)) {
      why_not_ = std::string(kPython) + " is missing";
    } else {
      mount(log, tree);
    }
  }

  ~FailingFs() {
    if (server_ < 0) return;
    if (mounted_ && run({"-u", mount_point_}, {.program = fusermount_}).status != 0) {
      run({"-u", "-z", mount_point_}, {.program = fusermount_});
    }
    // The server ends once its file system is gone; one that does not is ended here.
    bool ended = false;
    for (int tries = 0; tries < 500 && !ended; ++tries) {
      ended = ::waitpid(server_, nullptr, WNOHANG) == server_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      ::kill(server_, SIGKILL);
      ::waitpid(server_, nullptr, 0);
      run({"-u", "-z", mount_point_}, {.program = fusermount_});  // in case it had mounted
    }
  }

  FailingFs(const FailingFs&) = delete;
  FailingFs& operator=(const FailingFs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }

 private:
  void mount(const std::string& log, const std::string& tree) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      why_not_ = "no pipe";
      return;
    }
    server_ = ::fork();
    if (server_ == 0) {
      const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log_fd < 0 || ::dup2(ready[1], 1) < 0 || ::dup2(log_fd, 2) < 0) ::_exit(125);
      ::execl(kPython, kPython, MORVANTE_FAILING_FS, mount_point_.c_str(), tree.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    // The server says "ready" once the kernel has connected; it ends at once where it cannot
    // mount. The bound is only there so that a server that hangs fails the case, not the run.
    pollfd wait_for = {ready[0], POLLIN, 0};
    char answer[8] = {};
    const bool answered = server_ > 0 && ::poll(&wait_for, 1, 60'000) == 1 &&
                          ::read(ready[0], answer, sizeof answer - 1) > 0;
    ::close(ready[0]);
    mounted_ = answered && std::string(answer).rfind("ready", 0) == 0;
    if (!mounted_) why_not_ = "the FUSE file system could not be mounted: " + disk::read_file(log);
  }

  std::string mount_point_;
  std::string fusermount_;
  pid_t server_ = -1;
  bool mounted_ = false;
  std::string why_not_;
};

// The report lines of the program's output, in order, without their line ends.
std::vector<std::string> report_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::stringstream stream(out);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("Deleted:", 0) == 0 || line.rfind("Could not delete:", 0) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

struct Case {
  const char* name;
  const char* tree;                  // as failing_fs.py takes it
  int status;                        // of the program
  std::string message;               // after the start path on standard error; "" for none
  std::vector<std::string> deleted;  // in the order reported
  std::vector<std::string> kept;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class FailingFileSystem : public ::testing::TestWithParam<Case> {};

TEST_P(FailingFileSystem, DirectoryThatCannotBeReadEndsOnlyItsOwnListing) {
  const Case& c = GetParam();
  const disk::TempDir tmp;
  const std::string mount_point = tmp / "mnt";
  disk::make_dir(mount_point);
  const FailingFs fs(mount_point, tmp / "failing_fs.log", c.tree);
  if (!fs.mounted()) GTEST_SKIP() << fs.why_not();

  const Result r = run({mount_point}, {.input = "yes\n"});
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.err, c.message.empty() ? "" : mount_point + ": " + c.message + "\r\n");
  std::vector<std::string> expected;
  for (const auto& path : c.deleted) expected.push_back("Deleted:  " + mount_point + "/" + path);
  EXPECT_EQ(report_lines(r.out), expected);
  for (const auto& path : c.deleted) EXPECT_FALSE(disk::exists(mount_point + "/" + path)) << path;
  for (const auto& path : c.kept) EXPECT_TRUE(disk::exists(mount_point + "/" + path)) << path;
}

// Matching files before, in and after directories that fail in each way: two that cannot be
// opened, one whose listing fails after its first name, one whose listing fails at once, and
// one that is fine.
constexpr const char* kUnreadableTree = R"({
  "a.tmp": "a",
  "broken": {"!open": "EIO", "x.tmp": "x"},
  "partial": {"!list": ["EIO", 1], "first.tmp": "f", "late.tmp": "l"},
  "stale": {"!open": "ESTALE", "s.tmp": "s"},
  "refused": {"!list": ["EOPNOTSUPP", 0], "r.tmp": "r"},
  "fine": {"f.tmp": "f", "keep.txt": "k"},
  "z.tmp": "z"})";

// A directory that its parent lists and whose status says directory, but that is gone when it
// is opened.
constexpr const char* kVanishingTree = R"({
  "a.tmp": "a",
  "broken": {"!open": "EIO", "x.tmp": "x"},
  "gone": {"!open": "ENOENT", "g.tmp": "g"},
  "z.tmp": "z"})";

INSTANTIATE_TEST_SUITE_P(
    Faults, FailingFileSystem,
    ::testing::Values(Case{"UnreadableDirectoriesArePassedOver",
                           kUnreadableTree,
                           0,
                           "",
                           {"a.tmp", "partial/first.tmp", "fine/f.tmp", "z.tmp"},
                           {"broken/x.tmp", "partial/late.tmp", "stale/s.tmp", "refused/r.tmp",
                            "fine/keep.txt"}},
                      Case{"DirectoryThatVanishedWhenOpenedEndsTheWalk",
                           kVanishingTree,
                           1,
                           "No such file or directory",
                           {"a.tmp"},
                           {"broken/x.tmp", "gone/g.tmp", "z.tmp"}}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
