// When the prompt is seen: on a terminal before the program waits for the answer, on a pipe not
// before the program ends. "Waiting" is read off the kernel (the program is blocked reading its
// standard input), so that no test depends on timing.
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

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

// In a child about to run the program: a new session on the terminal `slave_name`, in raw mode so
// that what the program writes arrives unchanged. Returns its descriptor.
int open_raw_terminal(const std::string& slave_name) {
  ::setsid();
  const int slave = ::open(slave_name.c_str(), O_RDWR);
  if (slave < 0) ::_exit(125);
  termios mode{};
  ::tcgetattr(slave, &mode);
  ::cfmakeraw(&mode);
  ::tcsetattr(slave, TCSANOW, &mode);
  return slave;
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
    const int slave = open_raw_terminal(slave_name);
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
  ::close(program.err);
}

// A terminal for one of the program's output streams, the other a pipe; the answer comes on a
// pipe too.
struct OneTerminal {
  std::string out;  // what standard output got
  std::string err;  // what standard error got
  int status = -1;
};

// `locale`: if not empty, the program runs with LC_ALL set to it, and otherwise with none of the
// locale's variables set.
OneTerminal run_with_a_terminal_on(int terminal_fd, const std::string& start,
                                   const std::string& locale = "") {
  OneTerminal result;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return result;
  const std::string slave_name = ::ptsname(master);
  int in[2], other[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(other, O_CLOEXEC) != 0) return result;

  const pid_t child = ::fork();
  if (child < 0) return result;
  if (child == 0) {
    const int slave = open_raw_terminal(slave_name);
    ::dup2(in[0], 0);
    ::dup2(slave, terminal_fd);
    ::dup2(other[1], terminal_fd == 1 ? 2 : 1);
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) ::unsetenv(name);
    if (!locale.empty()) ::setenv("LC_ALL", locale.c_str(), 1);
    ::execl(testing_process::program(), "morvante", start.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(other[1]);
  // The run below only makes a few lines: the answer and the output fit in the buffers of the
  // pipes and the terminal until it ends.
  const bool answered = ::write(in[1], "yes\n", 4) == 4;
  ::close(in[1]);
  const std::string piped = testing_process::read_to_end(other[0]);
  ::close(other[0]);
  result.status = wait_for(child);
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  const std::string shown = read_available(master);
  ::close(master);
  if (!answered) result.status = -1;
  result.out = terminal_fd == 1 ? shown : piped;
  result.err = terminal_fd == 1 ? piped : shown;
  return result;
}

TEST(Terminal, PathsOnATerminalShowNoControlBytesAndFilesAndPipesGetThemAll) {
  disk::TempDir tmp;
  const std::string start = tmp / "s\x1b[1m";
  disk::make_dir(start);
  // The last two: CSI and OSC as C1 controls in UTF-8, beside a no-break space, which is not one.
  const std::vector<std::string> names = {"a\x1b]0;x\a.tmp",
                                          "b\r.tmp",
                                          "c\x1b[2J\x7f.tmp",
                                          "d\nDeleted  forged.tmp",
                                          "e\xc2\x9b"
                                          "2J\xc2\xa0.tmp",
                                          "f\xc2\x9d"
                                          "0;x\a.tmp"};
  const std::string shown_start = tmp.path() + "/s?[1m";
  const std::vector<std::string> shown_names = {"a?]0;x?.tmp",      "b?.tmp",
                                                "c?[2J?.tmp",       "d?Deleted  forged.tmp",
                                                "e?2J\xc2\xa0.tmp", "f?0;x?.tmp"};

  // Standard output on the terminal: the screen and the report lines.
  for (const auto& name : names) disk::make_file(start + "/" + name);
  const OneTerminal on_out = run_with_a_terminal_on(1, start);
  ASSERT_EQ(on_out.status, 0) << on_out.err;
  EXPECT_NE(on_out.out.find("Drive/Path: " + shown_start + "\r\n"), std::string::npos);
  for (const auto& name : shown_names) {
    EXPECT_NE(on_out.out.find("\r\nDeleted:  " + shown_start + "/" + name + "\r\n"),
              std::string::npos)
        << name;
  }
  EXPECT_EQ(on_out.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(on_out.out.find("\r?"), std::string::npos);
  // The program's own bell and tabs are still there.
  EXPECT_NE(on_out.out.find("ENTER:\a "), std::string::npos);
  EXPECT_NE(on_out.out.find("*.chk\t*.fix"), std::string::npos);

  // Standard output on a pipe, standard error on the terminal: the report of a start path that
  // cannot be walked shows it without its control bytes there, and the pipe gets every byte.
  const std::string missing = start + "/m\x1b[2J\x01";
  const OneTerminal on_err = run_with_a_terminal_on(2, missing);
  EXPECT_EQ(on_err.status, 1);
  EXPECT_EQ(on_err.err, shown_start + "/m?[2J?: No such file or directory\r\n");
  EXPECT_NE(on_err.out.find("Drive/Path: " + missing + "\r\n"), std::string::npos);
}

TEST(Terminal, BytesATerminalWouldDropShowAsQuestionMarksByTheLocalesCharacterSet) {
  struct Name {
    std::string name;
    std::string in_utf8;   // as shown where the locale's character set is UTF-8
    std::string in_other;  // as shown in any other locale
  };
  const std::vector<Name> names = {
      // Valid UTF-8 of two, three and four bytes; elsewhere its bytes 0x80 to 0x9F are C1
      // controls.
      {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80.tmp", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80.tmp",
       "a\xc3\xa9\xe2?\xac\xf0???.tmp"},
      {"b\x9b"
       "2J.tmp",
       "b?2J.tmp", "b?2J.tmp"},                                // CSI alone
      {"c\xc0\xaf.tmp", "c??.tmp", "c\xc0\xaf.tmp"},           // an overlong '/'
      {"d\xed\xa0\x80.tmp", "d???.tmp", "d\xed\xa0?.tmp"},     // a surrogate
      {"e\xe2\x82.tmp", "e??.tmp", "e\xe2?.tmp"},              // cut short
      {"f\xff\xf5\xbf.tmp", "f???.tmp", "f\xff\xf5\xbf.tmp"},  // never in UTF-8
      // A right-to-left override, and an isolate with its end: in UTF-8 each would show the
      // rest of the name in another order.
      {"g\xe2\x80\xaepmt.txt.tmp", "g?pmt.txt.tmp", "g\xe2?\xaepmt.txt.tmp"},
      {"h\xe2\x81\xa7x\xe2\x81\xa9.tmp", "h?x?.tmp", "h\xe2?\xa7x\xe2?\xa9.tmp"},
  };
  struct Locale {
    std::string name;  // "": none set
    bool utf8;
  };
  std::vector<Locale> locales = {{"", false}, {"C", false}};
  if (const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr); utf8 != nullptr) {
    ::freelocale(utf8);
    locales.push_back({"C.UTF-8", true});
  } else {
    ADD_FAILURE() << "no C.UTF-8 locale here: its case is not tested";
  }
  for (const Locale& locale : locales) {
    SCOPED_TRACE("LC_ALL=" + locale.name);
    disk::TempDir tmp;
    for (const Name& name : names) disk::make_file(tmp / name.name);
    const OneTerminal run = run_with_a_terminal_on(1, tmp.path(), locale.name);
    ASSERT_EQ(run.status, 0) << run.err;
    for (const Name& name : names) {
      const std::string shown = locale.utf8 ? name.in_utf8 : name.in_other;
      EXPECT_NE(run.out.find("\r\nDeleted:  " + tmp.path() + "/" + shown + "\r\n"),
                std::string::npos)
          << shown;
      EXPECT_FALSE(disk::exists(tmp / name.name));
    }
  }
}

// What a terminal's settings are, in the fields that the program could change.
struct Settings {
  tcflag_t iflag, oflag, cflag, lflag;
  std::vector<cc_t> cc;
  bool operator==(const Settings&) const = default;
};

Settings settings_of(int terminal) {
  termios mode{};
  ::tcgetattr(terminal, &mode);
  return {mode.c_iflag, mode.c_oflag, mode.c_cflag, mode.c_lflag,
          std::vector<cc_t>(std::begin(mode.c_cc), std::end(mode.c_cc))};
}

TEST(Terminal, CtrlCTypedWhileTheScreenFallsBehindLosesNoReportLine) {
  disk::TempDir tmp;
  const int count = 3000;  // far more lines than the terminal holds
  const std::string dir = tmp / "tree";
  disk::make_dir(dir);
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    files.push_back(dir + "/f" + std::to_string(10000 + i) + ".tmp");
    disk::make_file(files.back());
  }
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave_name = ::ptsname(master);
  // What a user's terminal does with Ctrl-C: it is a signal, and it throws away what is queued
  // for the screen. The bytes arrive otherwise as the program writes them.
  termios mode{};
  ASSERT_EQ(::tcgetattr(master, &mode), 0);
  ::cfmakeraw(&mode);
  mode.c_lflag |= ISIG;
  mode.c_lflag &= ~static_cast<tcflag_t>(NOFLSH);
  mode.c_cc[VINTR] = 3;
  ASSERT_EQ(::tcsetattr(master, TCSANOW, &mode), 0);
  const Settings before = settings_of(master);
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setsid();  // the terminal becomes the program's, and Ctrl-C reaches it
    const int slave = ::open(slave_name.c_str(), O_RDWR);
    if (slave < 0) ::_exit(125);
    ::dup2(in[0], 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::execl(testing_process::program(), "morvante", dir.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ASSERT_EQ(::write(in[1], "yes\n", 4), 4);
  ::close(in[1]);
  // Nobody reads the screen yet: the program waits for it mid-walk, with lines queued.
  ASSERT_TRUE(testing_process::wait_until_blocked_in(child, SYS_write, 1));
  ASSERT_EQ(::write(master, "\x03", 1), 1);

  std::string shown;
  char buffer[4096];
  for (ssize_t got = 0; (got = ::read(master, buffer, sizeof buffer)) > 0;) {
    shown.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_EQ(wait_for(child), 128 + SIGINT);
  int gone = 0;
  for (const std::string& file : files) {
    if (disk::exists(file)) continue;
    ++gone;
    EXPECT_NE(shown.find("Deleted:  " + file + "\r\n"), std::string::npos) << file;
  }
  EXPECT_GT(gone, 0);
  EXPECT_LT(gone, count) << "the walk stopped midway";
  EXPECT_EQ(settings_of(master), before);
  ::close(master);
}

}  // namespace
