// The POSIX form of the process support: fork, exec and poll.
#include "support/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/disk.hpp"

namespace testing_process {
namespace {

// Reads errno, so the condition passed must be the system call itself, with nothing run after it
// that could overwrite errno.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Has no destructor: run() and start() close the child's ends after the fork, and exchange() or
// the caller of start() closes the others.
struct Pipe {
  int read = -1;
  int write = -1;
  // A pipe, or where `keeps_writes`, a pair of sockets that keep each write apart.
  explicit Pipe(bool keeps_writes = false) {
    int fds[2];
    if (keeps_writes) {
      // Close-on-exec leaves the program only the copies that dup2 makes. If it inherited the
      // write end of its own input, it would never see that input end.
      check(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    } else {
      check(::pipe2(fds, O_CLOEXEC) == 0, "pipe");
    }
    read = fds[0];
    write = fds[1];
  }
};

// Runs in the forked child, so failures leave by _exit, which skips the exit handlers and buffered
// output copied from the test process. Status 125 means that the setup failed, 127 that the exec
// did.
[[noreturn]] void exec_child(const std::vector<std::string>& args, const Options& options,
                             const Pipe& in, const Pipe& out, const Pipe& err) {
  if (options.input_fd >= 0) {
    ::dup2(options.input_fd, 0);
  } else if (!options.input_file.empty()) {
    const int fd = ::open(options.input_file.c_str(), O_RDONLY);
    if (fd < 0) ::_exit(125);
    ::dup2(fd, 0);
  } else {
    ::dup2(in.read, 0);
  }
  if (options.close_stdout) {
    ::close(1);
  } else if (!options.stdout_file.empty()) {
    const int fd = ::open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) ::_exit(125);
    ::dup2(fd, 1);
  } else {
    ::dup2(out.write, 1);
  }
  ::dup2(err.write, 2);
  if (!options.working_directory.empty() && ::chdir(options.working_directory.c_str()) != 0) {
    ::_exit(125);
  }
  ::signal(SIGPIPE, SIG_DFL);
  for (const auto& [name, value] : options.environment) {
    // Both calls return 0 on success, so a nonzero result of either one ends the child.
    if (value.empty() ? ::unsetenv(name.c_str()) : ::setenv(name.c_str(), value.c_str(), 1)) {
      ::_exit(125);
    }
  }
  // Comes after the redirections, the directory change and the environment, so a hook that gives
  // up rights, as become_nobody() does, does not affect those steps.
  if (options.in_child) options.in_child();
  std::string path = options.program.empty() ? program() : options.program;
  std::vector<char*> argv;
  argv.push_back(path.data());
  std::vector<std::string> copy = args;
  // argv points into these strings, so `copy` must not change before the exec.
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  ::_exit(127);
}

// Feeds the input and collects both outputs without letting either pipe fill up.
void exchange(const std::string& input, int to_child, int from_out, int from_err, bool out_writes,
              Result& result) {
  std::size_t sent = 0;
  if (input.empty()) {
    ::close(to_child);
    to_child = -1;
  }
  // Goes on until both outputs end, whether or not all the input was taken.
  while (from_out >= 0 || from_err >= 0) {
    // poll skips negative descriptors and leaves their revents 0, so closed streams can keep their
    // places in the array.
    pollfd fds[3] = {{from_out, POLLIN, 0}, {from_err, POLLIN, 0}, {to_child, POLLOUT, 0}};
    check(::poll(fds, 3, -1) >= 0 || errno == EINTR, "poll");
    char buffer[64 * 1024];  // holds any one write the program makes, for out_writes
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets revents; the read below then returns 0 and the stream is closed.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
        if (i == 0 && out_writes) result.out_writes.push_back(static_cast<std::size_t>(got));
      } else {
        ::close(fds[i].fd);
        (i == 0 ? from_out : from_err) = -1;
      }
    }
    if (to_child >= 0 && fds[2].revents != 0) {
      const ssize_t put = ::write(to_child, input.data() + sent, input.size() - sent);
      if (put > 0) sent += static_cast<std::size_t>(put);
      // run() ignores SIGPIPE, so a program that stopped reading shows up here as a failed write,
      // and the rest of the input is dropped without an error.
      if (put <= 0 || sent == input.size()) {
        ::close(to_child);
        to_child = -1;
      }
    }
  }
  if (to_child >= 0) ::close(to_child);
}

}  // namespace

void become_nobody() {
  // The user id goes last, because without root the process could no longer change its groups.
  if (::setgroups(0, nullptr) != 0 || ::setgid(testing_disk::kNobody) != 0 ||
      ::setuid(testing_disk::kNobody) != 0) {
    ::_exit(126);
  }
}

bool first_thread_ended(int pid) {
  // The state follows the command name in parentheses: Z (or X) once the thread has ended.
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(stat_file, stat);
  // The command name may itself hold a parenthesis, so the last one counts: in "12 (a) b) S" the
  // state is two characters after it.
  const std::size_t name_end = stat.rfind(')');
  // A process that is already gone leaves the line empty, which counts as ended.
  if (name_end == std::string::npos || name_end + 2 >= stat.size()) return true;
  return stat[name_end + 2] == 'Z' || stat[name_end + 2] == 'X';
}

bool wait_until_first_thread_ended(int pid) {
  // 6000 waits of 10 ms make about a minute.
  for (int attempt = 0; attempt < 6000; ++attempt) {
    if (first_thread_ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool wait_until_blocked_in(int pid, long number, int fd) {
  std::ostringstream expected;
  expected << number << " ";
  // The kernel gives the number in decimal and the arguments in hex: number 0 on descriptor 3 is
  // "0 0x3 ". The closing space keeps 0x3 from matching 0x30.
  if (fd >= 0) expected << "0x" << std::hex << fd << " ";
  for (int attempt = 0; attempt < 3000; ++attempt) {
    std::ifstream syscall_file("/proc/" + std::to_string(pid) + "/syscall");
    std::string line;
    std::getline(syscall_file, line);
    if (line.rfind(expected.str(), 0) == 0) return true;
    if (first_thread_ended(pid)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool wait_for_exit(int pid, int& status) {
  for (int attempt = 0; attempt < 6000; ++attempt) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return true;
    // With no such child to wait for, returns false at once and leaves `status` unset.
    if (ended < 0 && errno != EINTR) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

std::string read_to_end(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A read error other than an interruption ends the text as end of file does. The descriptor
    // stays open for the caller to close.
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

Result run(const std::vector<std::string>& args, const Options& options) {
  ::signal(SIGPIPE, SIG_IGN);
  Pipe in, out(options.out_writes), err;
  const pid_t child = ::fork();
  check(child >= 0, "fork");
  if (child == 0) exec_child(args, options, in, out, err);
  ::close(in.read);
  ::close(out.write);
  ::close(err.write);
  Result result;
  exchange(options.input, in.write, out.read, err.read, options.out_writes, result);
  int status = 0;
  // Waits only after both outputs have ended, so the program cannot be stuck here on a full output
  // pipe.
  check(::waitpid(child, &status, 0) == child, "waitpid");
  // A program killed by signal 9 gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// The caller owns the three descriptors returned and must reap the child, for instance with
// wait_for_exit().
Running start(const std::vector<std::string>& args, const std::function<void()>& in_child) {
  Pipe in, out, err;
  const pid_t child = ::fork();
  check(child >= 0, "fork");
  if (child == 0) {
    ::dup2(in.read, 0);
    ::dup2(out.write, 1);
    ::dup2(err.write, 2);
    ::signal(SIGPIPE, SIG_DFL);
    if (in_child) in_child();
    std::string path = program();
    std::vector<std::string> copy = args;
    std::vector<char*> argv{path.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in.read);
  ::close(out.write);
  ::close(err.write);
  return {child, in.write, out.read, err.read};
}

}  // namespace testing_process
