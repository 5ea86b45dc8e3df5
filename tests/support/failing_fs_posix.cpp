#include "support/failing_fs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/disk.hpp"
#include "support/process.hpp"

namespace testing_fs {
namespace {

namespace disk = testing_disk;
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

}  // namespace

FailingFs::FailingFs(const std::string& mount_point, const std::string& log,
                     const std::string& tree)
    : mount_point_(mount_point), log_(log), fusermount_(find_in_path("fusermount")) {
  if (!disk::running_as_root()) {
    why_not_ = "needs root, to mount a FUSE file system";
  } else if (!disk::exists("/dev/fuse")) {
    why_not_ = "this machine has no /dev/fuse";
  } else if (fusermount_.empty()) {
    why_not_ = "fusermount is missing (Debian package fuse3)";
  } else if (!is_executable(kPython)) {
    why_not_ = std::string(kPython) + " is missing";
  } else {
    mount(tree);
  }
}

FailingFs::~FailingFs() {
  if (server_ < 0) return;
  if (mounted_ && run({"-u", mount_point_}, {.program = fusermount_}).status != 0) {
    run({"-u", "-z", mount_point_}, {.program = fusermount_});
  }
  // The server ends once its file system is gone; one that does not (a request it still waits
  // in) is ended here.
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

void FailingFs::mount(const std::string& tree) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    why_not_ = "no pipe";
    return;
  }
  server_ = ::fork();
  if (server_ == 0) {
    const int log_fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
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
  if (!mounted_) why_not_ = "the FUSE file system could not be mounted: " + log();
}

std::string FailingFs::log() const {
  return disk::exists(log_) ? disk::read_file(log_) : "";
}

bool FailingFs::wait_for_log(const std::string& text) const {
  for (int attempt = 0; attempt < 3000; ++attempt) {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace testing_fs
