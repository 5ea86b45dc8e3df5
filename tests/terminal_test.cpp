// When the prompt is seen: on a terminal before the program waits for the answer, on a pipe not
// before the program ends. "Waiting" is read off the kernel (the program is blocked reading its
// standard input), so that no test depends on timing.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/disk.hpp"
#include "support/process.hpp"

namespace {

namespace disk = testing_disk;

std::string read_available(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

const std::string kPromptEnd = "Type 'yes' or 'no' and press ENTER:\a ";

TEST(Terminal, PromptReachesATerminalBeforeTheAnswerIsTyped) {
  disk::TempDir tmp;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave_name = ::ptsname(master);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setsid();
    const int slave = ::open(slave_name.c_str(), O_RDWR);
    if (slave < 0) ::_exit(125);
    termios mode{};
    ::tcgetattr(slave, &mode);
    ::cfmakeraw(&mode);  // so that what the program writes arrives unchanged
    ::tcsetattr(slave, TCSANOW, &mode);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::execl(testing_process::program(), "morvante", tmp.path().c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(testing_process::wait_until_blocked_in(child, SYS_read, 0));
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  const std::string before_answer = read_available(master);
  EXPECT_EQ(before_answer.size() - before_answer.rfind(kPromptEnd), kPromptEnd.size())
      << "the whole screen, ending in the prompt";
  EXPECT_NE(before_answer.find("Drive/Path: " + tmp.path() + "\r\n"), std::string::npos);

  ASSERT_EQ(::write(master, "no\n", 3), 3);
  EXPECT_EQ(wait_for(child), 1);
  EXPECT_EQ(read_available(master), "Program aborted\r\n");
  ::close(master);
}

TEST(Terminal, NothingReachesAPipeBeforeTheAnswer) {
  disk::TempDir tmp;
  const testing_process::Running program = testing_process::start({tmp.path()});
  const int child = program.pid;
  ASSERT_TRUE(testing_process::wait_until_blocked_in(child, SYS_read, 0));
  int pending = -1;
  ASSERT_EQ(::ioctl(program.out, FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 0) << "standard output is held until the program ends";

  ASSERT_EQ(::write(program.in, "no\n", 3), 3);
  ::close(program.in);
  EXPECT_EQ(wait_for(child), 1);
  const std::string all = read_available(program.out);
  EXPECT_EQ(all.substr(all.size() - 17), "Program aborted\r\n");
  EXPECT_NE(all.find(kPromptEnd), std::string::npos);
  ::close(program.out);
}

}  // namespace
