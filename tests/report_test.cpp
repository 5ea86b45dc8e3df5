// Every file deleted is reported, whatever happens to standard output and whatever signal comes:
// the built program on real trees, with pipes that nobody reads, pipes that do not wait, limits on
// the report file, full disks and signals sent while it is blocked in a system call.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/disk.hpp"
#include "support/failing_fs.hpp"
#include "support/process.hpp"

namespace {

namespace disk = testing_disk;
using testing_process::Options;
using testing_process::Result;
using testing_process::run;

const std::string kMessage = "morvante: standard output: ";

class Report : public ::testing::Test {
 protected:
  disk::TempDir tmp;

  // A directory of `count` matching files, named so that every report line has the same length.
  std::string make_tree(const std::string& name, int count) {
    const std::string dir = tmp / name;
    disk::make_dir(dir);
    for (int i = 0; i < count; ++i) disk::make_file(file(dir, i));
    return dir;
  }
  static std::string file(const std::string& dir, int i) {
    return dir + "/f" + std::to_string(10000 + i) + ".tmp";
  }

  // Checks that every file of the tree that is gone has exactly one "Deleted:" line in `report`,
  // and every file that is left none; returns how many are left.
  static int check_reported(const std::string& dir, int count, const std::string& report) {
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) files.push_back(file(dir, i));
    return check_reported(files, report);
  }
  static int check_reported(const std::vector<std::string>& files, const std::string& report) {
    std::map<std::string, int> lines;
    for (std::size_t at = 0; at < report.size();) {
      const std::size_t end = report.find("\r\n", at);
      const std::string line = report.substr(at, end - at);
      if (line.rfind("Deleted:  ", 0) == 0) ++lines[line.substr(10)];
      at = end == std::string::npos ? end : end + 2;
    }
    int left = 0;
    for (const std::string& path : files) {
      const bool gone = !disk::exists(path);
      EXPECT_EQ(lines[path], gone ? 1 : 0) << path;
      if (!gone) ++left;
    }
    return left;
  }
};

// What standard error holds besides the report lines passed on to it: the message, at its end.
std::string lines_before_message(const std::string& err, const std::string& message) {
  const std::string full = kMessage + message + "\r\n";
  EXPECT_GE(err.size(), full.size());
  if (err.size() < full.size()) return err;
  EXPECT_EQ(err.substr(err.size() - full.size()), full);
  return err.substr(0, err.size() - full.size());
}

// The report that standard output and standard error hold together: the whole lines of standard
// output, then what was passed on to standard error, which begins with the line that standard
// output took only the first bytes of, if any, whole from its first byte.
std::string joined(const std::string& out, const std::string& passed_on) {
  const std::size_t end = out.rfind("\r\n");
  const std::string whole = end == std::string::npos ? "" : out.substr(0, end + 2);
  const std::string torn = out.substr(whole.size());
  EXPECT_EQ(passed_on.rfind(torn, 0), 0u)
      << "a line cut short on standard output, " << torn << ", is passed on whole";
  return whole + passed_on;
}

// Makes the file that a FUSE directory's "!wait" waits for when the test ends, however it ends, so
// that the file system can be unmounted.
struct LetGo {
  explicit LetGo(std::string file) : go(std::move(file)) {}
  LetGo(const LetGo&) = delete;
  LetGo& operator=(const LetGo&) = delete;
  ~LetGo() {
    if (!disk::exists(go)) disk::make_file(go);
  }
  std::string go;
};

// Starts the program on `dir`, answers "yes" and closes its standard input.
testing_process::Running start_answered(const std::string& dir,
                                        const std::function<void()>& in_child = {}) {
  const testing_process::Running program = testing_process::start({dir}, in_child);
  EXPECT_EQ(::write(program.in, "yes\n", 4), 4);
  ::close(program.in);
  return program;
}

// For start_answered(): standard output, a pipe, does not wait when it is full (O_NONBLOCK).
void make_output_not_wait() {
  ::fcntl(1, F_SETFL, ::fcntl(1, F_GETFL) | O_NONBLOCK);
}

struct Ending {
  bool ended = false;  // false: still running after a generous while, and killed
  int status = 0;      // as waitpid() gives it
  std::string out;
  std::string err;
};

// How a running program ends and what it writes: standard output read as it comes, or, where
// `read_first` is false, only once the program has ended, as when nobody reads its pipe.
Ending collect(const testing_process::Running& program, bool read_first) {
  Ending ending;
  if (read_first) ending.out = testing_process::read_to_end(program.out);
  ending.ended = testing_process::wait_for_exit(program.pid, ending.status);
  ending.out += testing_process::read_to_end(program.out);
  ending.err = testing_process::read_to_end(program.err);
  ::close(program.out);
  ::close(program.err);
  return ending;
}

// --- Signals --------------------------------------------------------------------------------

// Where the program is when the signal comes.
enum class Moment {
  read_mid_walk,    // blocked writing a full buffer to a pipe that is read on after the signal
  mid_walk,         // blocked writing a full buffer to a pipe that nobody reads
  last_write,       // the walk is over, blocked writing the rest of its report
  waiting_mid_walk  // waiting for a pipe that does not wait (O_NONBLOCK) and that nobody reads
};

const char* name_of(Moment moment) {
  switch (moment) {
    case Moment::read_mid_walk:
      return "read on mid-walk";
    case Moment::mid_walk:
      return "mid-walk";
    case Moment::last_write:
      return "last write";
    case Moment::waiting_mid_walk:
      return "waiting mid-walk";
  }
  return "?";
}

TEST_F(Report, EverySignalFromOutsideEndsTheRunByItWithEveryDeletionReported) {
  const std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT,  SIGTERM,   SIGUSR1,
                                    SIGUSR2, SIGALRM, SIGXCPU,  SIGVTALRM, SIGPROF,
                                    SIGPOLL, SIGPWR,  SIGRTMIN, SIGRTMAX};
  int round = 0;
  for (const Moment moment :
       {Moment::read_mid_walk, Moment::mid_walk, Moment::last_write, Moment::waiting_mid_walk}) {
    for (const int signal : signals) {
      SCOPED_TRACE(testing::Message() << "signal " << signal << ", " << name_of(moment));
      const std::string dir_name = "tree" + std::to_string(round++);
      // For the last write: a report under one buffer, which the pipe, cut to one page and
      // holding the screen, cannot take whole. Otherwise far more than a pipe holds.
      const std::string line = "Deleted:  " + file(tmp / dir_name, 0) + "\r\n";
      const int count = moment == Moment::last_write ? 4800 / static_cast<int>(line.size()) : 3000;
      const std::string dir = make_tree(dir_name, count);

      // Core files allowed, in the test's own directory, so that a run that left one shows.
      const bool waiting = moment == Moment::waiting_mid_walk;
      const bool small_pipe = moment == Moment::last_write;
      const std::string where = tmp.path();
      const testing_process::Running program = start_answered(dir, [waiting, small_pipe, where] {
        rlimit core{};
        ::getrlimit(RLIMIT_CORE, &core);
        core.rlim_cur = core.rlim_max;
        ::setrlimit(RLIMIT_CORE, &core);
        if (::chdir(where.c_str()) != 0) ::_exit(125);
        if (waiting) make_output_not_wait();
        // Cut before the program runs: the kernel refuses to make a pipe smaller than what it
        // holds, and the program may have written the screen by the time the test looks.
        if (small_pipe && ::fcntl(1, F_SETPIPE_SZ, 4096) != 4096) ::_exit(125);
      });
      ASSERT_TRUE(waiting ? testing_process::wait_until_blocked_in(program.pid, SYS_ppoll, -1)
                          : testing_process::wait_until_blocked_in(program.pid, SYS_write, 1));
      ::kill(program.pid, signal);

      const auto [ended, status, out, err] = collect(program, moment == Moment::read_mid_walk);
      ASSERT_TRUE(ended) << "still waiting for a reader after the signal";
      ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status) << ": " << err;
      EXPECT_EQ(WTERMSIG(status), signal);
      EXPECT_FALSE(WCOREDUMP(status));

      // The write that the signal cut short gave up; what it did not take went to standard
      // error, and standard output and standard error together report every deletion once.
      // Read on, the write may also have been done before the signal was seen: then the walk
      // stopped at the next file and the report went out whole.
      const bool given_up = moment != Moment::read_mid_walk || !err.empty();
      const std::string passed_on =
          given_up ? lines_before_message(err, "Interrupted system call") : "";
      if (given_up) {
        EXPECT_FALSE(passed_on.empty());
      }
      const int left = check_reported(dir, count, joined(out, passed_on));
      if (moment == Moment::last_write) {
        EXPECT_EQ(left, 0) << "the walk was over";
      } else {
        EXPECT_GT(left, 0) << "the walk stopped midway";
      }
    }
  }
}

// The files of make_tree() as a tree of failing_fs.py, and a directory after them that
// `directory` (a JSON object) describes.
std::string fuse_tree(int count, const std::string& name, const std::string& directory) {
  std::string tree = "{";
  for (int i = 0; i < count; ++i) tree += "\"f" + std::to_string(10000 + i) + ".tmp\": \"\", ";
  return tree + "\"" + name + "\": " + directory + "}";
}

// A signal that came while the program was busy elsewhere (here: waiting for a directory to
// open) must still end it when its last write then finds standard output full and unread.
TEST_F(Report, SignalNotedBeforeTheLastWriteEndsItWhenNobodyReads) {
  const std::string mnt = tmp / "mnt";
  disk::make_dir(mnt);
  const std::string go = tmp / "go";
  // A report under one buffer, so that nothing is written before the last write, and more than
  // a pipe of one page takes after the screen.
  const std::string line = "Deleted:  " + file(mnt, 0) + "\r\n";
  const int count = 4800 / static_cast<int>(line.size());
  const testing_fs::FailingFs fs(mnt, tmp / "failing_fs.log",
                                 fuse_tree(count, "hold", R"({"!wait": ")" + go + R"("})"));
  if (!fs.mounted()) GTEST_SKIP() << fs.why_not();

  const testing_process::Running program = testing_process::start({mnt});
  ASSERT_EQ(::fcntl(program.out, F_SETPIPE_SZ, 4096), 4096);
  ASSERT_EQ(::write(program.in, "yes\n", 4), 4);
  ::close(program.in);
  ASSERT_TRUE(fs.wait_for_log("opendir /hold"));
  ::kill(program.pid, SIGTERM);
  disk::make_file(go);

  const auto [ended, status, out, err] = collect(program, false);
  ASSERT_TRUE(ended) << "still waiting for a reader after the signal";
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status) << ": " << err;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // Deletions handed over and not yet begun at the signal are not made: each file is named once
  // where it is gone, and not where it is not.
  const std::string passed_on = lines_before_message(err, "Interrupted system call");
  check_reported(mnt, count, joined(out, passed_on));
}

// --- Signals while the program reads ahead ---------------------------------------------------

// Directories d000, d001, ... of one matching file each, on a file system slow enough that the
// program reads the next directories ahead on worker threads; then `last` (JSON members).
std::string slow_tree(int directories, const std::string& last = "") {
  std::string tree = R"({"!threads": true)";
  for (int i = 0; i < directories; ++i) {
    tree += R"(, "d)" + std::to_string(1000 + i).substr(1) + R"(": {"!delay": 0.004, "f.tmp": ""})";
  }
  return tree + (last.empty() ? "" : ", " + last) + "}";
}

std::vector<std::string> slow_tree_files(const std::string& mnt, int directories) {
  std::vector<std::string> files;
  for (int i = 0; i < directories; ++i) {
    files.push_back(mnt + "/d" + std::to_string(1000 + i).substr(1) + "/f.tmp");
  }
  return files;
}

// The threads of process `pid` other than its first, as the kernel lists them.
std::vector<pid_t> other_threads(pid_t pid) {
  std::vector<pid_t> threads;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    const pid_t tid = std::stoi(task.path().filename().string());
    if (tid != pid) threads.push_back(tid);
  }
  return threads;
}

// A stop signal sent to one worker thread alone (tgkill) stops the run as one sent to the process.
TEST_F(Report, SignalSentToAWorkerThreadAloneEndsTheRunByIt) {
  const std::string mnt = tmp / "mnt";
  disk::make_dir(mnt);
  constexpr int kDirectories = 400;
  const testing_fs::FailingFs fs(mnt, tmp / "failing_fs.log", slow_tree(kDirectories));
  if (!fs.mounted()) GTEST_SKIP() << fs.why_not();

  const testing_process::Running program = start_answered(mnt);
  std::vector<pid_t> workers;
  for (int attempt = 0; attempt < 5000 && workers.empty(); ++attempt) {
    workers = other_threads(program.pid);
    if (workers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(workers.empty()) << "the program read nothing ahead";
  ASSERT_EQ(::syscall(SYS_tgkill, program.pid, workers.front(), SIGTERM), 0);

  const auto [ended, status, out, err] = collect(program, true);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status) << ": " << err;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(err, "");
  EXPECT_GT(check_reported(slow_tree_files(mnt, kDirectories), out), 0) << "the walk stopped";
}

// A worker waits for a directory whose server never answers, while the walk itself is elsewhere
// (blocked writing to a pipe nobody reads): a signal must end the run all the same.
TEST_F(Report, SignalEndsTheRunWhileAWorkerWaitsForADirectoryThatNeverAnswers) {
  const std::string mnt = tmp / "mnt";
  disk::make_dir(mnt);
  const std::string go = tmp / "go";
  constexpr int kDirectories = 100;
  constexpr int kFiles = 300;
  std::string many = R"("y": {)";
  for (int i = 0; i < kFiles; ++i)
    many += (i > 0 ? ", " : "") + std::string(R"("f)") + std::to_string(10000 + i) + R"(.tmp": "")";
  many += "}";
  const testing_fs::FailingFs fs(
      mnt, tmp / "failing_fs.log",
      slow_tree(kDirectories, many + R"(, "zz": {"!wait": ")" + go + R"("})"));
  if (!fs.mounted()) GTEST_SKIP() << fs.why_not();
  const LetGo release{go};

  const testing_process::Running program = start_answered(mnt);
  ASSERT_EQ(::fcntl(program.out, F_SETPIPE_SZ, 4096), 4096);
  // Read on until a worker waits for "zz", then no more.
  std::string out;
  for (int attempt = 0; attempt < 6000 && fs.log().find("opendir /zz") == std::string::npos;
       ++attempt) {
    pollfd ready = {program.out, POLLIN, 0};
    if (::poll(&ready, 1, 10) == 1) {
      char buffer[4096];
      const ssize_t got = ::read(program.out, buffer, sizeof buffer);
      if (got > 0) out.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ASSERT_NE(fs.log().find("opendir /zz"), std::string::npos) << "zz was never read ahead";
  ASSERT_TRUE(testing_process::wait_until_blocked_in(program.pid, SYS_write, 1));
  ::kill(program.pid, SIGTERM);

  // The kernel keeps a thread inside a FUSE request that the server has taken until the server
  // answers, and the process cannot be waited for before; but the program has ended once its
  // first thread has, its report written and its status set.
  ASSERT_TRUE(testing_process::wait_until_first_thread_ended(program.pid))
      << "still waiting for the worker after the signal";
  disk::make_file(go);
  const auto [ended, status, rest, err] = collect(program, false);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status) << ": " << err;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  std::vector<std::string> files = slow_tree_files(mnt, kDirectories);
  for (int i = 0; i < kFiles; ++i) files.push_back(file(mnt + "/y", i));
  const std::string passed_on = lines_before_message(err, "Interrupted system call");
  EXPECT_GT(check_reported(files, joined(out + rest, passed_on)), 0) << "the walk stopped";
}

// Reads what `fd` gives until `done` holds for it or the pipe ends; gives up after a generous
// while, only so that a broken program fails a test instead of hanging it.
std::string read_until(int fd, const std::function<bool(const std::string&)>& done) {
  std::string text;
  for (int attempt = 0; attempt < 3000 && !done(text); ++attempt) {
    pollfd ready = {fd, POLLIN, 0};
    if (::poll(&ready, 1, 10) != 1) continue;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// The walk's own thread waits in the kernel for a directory whose server has taken the request
// and never answers, a wait that no signal cuts short. A signal must still name at once every
// deletion made so far (the lines were held for a buffered pipe, or held back by deletions made
// beside the walk, which the server goes on answering), then end the run as soon as the server
// lets the thread go, with no line twice and nothing deleted after it.
TEST_F(Report, SignalNamesEveryDeletionAtOnceWhileTheWalkWaitsInTheKernel) {
  const std::string mnt = tmp / "mnt";
  disk::make_dir(mnt);
  const std::string go = tmp / "go";
  constexpr int kFiles = 4;
  // Deletions that wait for the server, so that they go beside the walk: those in "late" are
  // still under way when the signal comes, and answered only after it.
  const auto directory = [&](const std::string& name, const std::string& delay) {
    std::string tree = "\"" + name + R"(": {"!unlink_delay": )" + delay;
    for (int i = 0; i < kFiles; ++i) tree += ", \"f" + std::to_string(10000 + i) + ".tmp\": \"\"";
    return tree + "}";
  };
  const std::string tree = R"({"!threads": true, )" + directory("a", "0.05") + ", " +
                           directory("late", "0.6") + R"(, "b": {"!wait": ")" + go +
                           R"(", "x.tmp": ""}, "z.tmp": ""})";
  const testing_fs::FailingFs fs(mnt, tmp / "failing_fs.log", tree);
  if (!fs.mounted()) GTEST_SKIP() << fs.why_not();
  const LetGo release{go};

  const testing_process::Running program = start_answered(mnt);
  // Logged by the server once it has taken the request: the walk's thread (no listing has been
  // slow enough for any to be read ahead) now waits in the kernel.
  ASSERT_TRUE(fs.wait_for_log("opendir /b"));
  std::vector<std::string> deleted;
  for (const char* dir : {"/a", "/late"}) {
    for (int i = 0; i < kFiles; ++i) deleted.push_back(file(mnt + dir, i));
  }
  for (const std::string& path : deleted) {
    ASSERT_TRUE(fs.wait_for_log("unlinking " + path.substr(mnt.size()) + "\n"));
  }
  ::kill(program.pid, SIGTERM);

  const auto named_all = [&](const std::string& out) {
    return std::all_of(deleted.begin(), deleted.end(), [&](const std::string& path) {
      return out.find(path + "\r\n") != std::string::npos;
    });
  };
  const std::string before = read_until(program.out, named_all);
  EXPECT_TRUE(named_all(before)) << "named before the server answered:\n" << before;
  EXPECT_FALSE(testing_process::first_thread_ended(program.pid));

  disk::make_file(go);
  const auto [ended, status, rest, err] = collect(program, true);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status) << ": " << err;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(err, "");
  std::vector<std::string> files{mnt + "/b/x.tmp", mnt + "/z.tmp"};
  files.insert(files.end(), deleted.begin(), deleted.end());
  EXPECT_EQ(check_reported(files, before + rest), 2) << "nothing deleted after the signal";
}

// A listing that does not end (a reader that answers every reading "interrupted", a server that
// hands the same entries again and again) gives way to a caught signal as every other wait does:
// the run ends by it, with the deletion made before named.
TEST_F(Report, SignalEndsTheRunWhileAListingNeverEnds) {
  for (const char* const fault : {R"("!list": ["EINTR", 0])", R"("!again": true)"}) {
    SCOPED_TRACE(fault);
    const disk::TempDir place;
    const std::string mnt = place / "mnt";
    disk::make_dir(mnt);
    const testing_fs::FailingFs fs(
        mnt, place / "failing_fs.log",
        std::string(R"({"a.tmp": "", "sub": {)") + fault + R"(, "x.tmp": ""}, "z.tmp": ""})");
    if (!fs.mounted()) GTEST_SKIP() << fs.why_not();
    const testing_process::Running program = start_answered(mnt);
    ASSERT_TRUE(fs.wait_for_log("opendir /sub"));
    ::kill(program.pid, SIGTERM);
    const auto [ended, status, out, err] = collect(program, false);
    ASSERT_TRUE(ended) << "the listing held the run after the signal";
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status) << ": " << err;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(check_reported({mnt + "/a.tmp", mnt + "/sub/x.tmp", mnt + "/z.tmp"}, out + err), 2)
        << "a.tmp deleted and named, the rest left";
  }
}

TEST_F(Report, SignalsIgnoredByWhoeverStartedTheRunStayIgnored) {
  // nohup leaves SIGHUP ignored, a shell leaves SIGINT ignored in a background job.
  for (const int signal : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal);
    const int count = 3000;
    const std::string dir = make_tree("tree" + std::to_string(signal), count);
    const testing_process::Running program =
        start_answered(dir, [signal] { ::signal(signal, SIG_IGN); });
    ASSERT_TRUE(testing_process::wait_until_blocked_in(program.pid, SYS_write, 1));
    ::kill(program.pid, signal);

    const auto [ended, status, out, err] = collect(program, true);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(check_reported(dir, count, out), 0);
  }
}

// --- Standard output that refuses writes ---------------------------------------------------------

TEST_F(Report, PipeClosedBeforeTheAnswerGivesAMessageNotADeath) {
  const std::string dir = make_tree("tree", 1);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);  // nobody will read what the program writes
  const int stdout_fd = out[1];
  const Result r = run({dir}, {.input = "no\n", .in_child = [stdout_fd] { ::dup2(stdout_fd, 1); }});
  ::close(out[1]);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kMessage + "Broken pipe\r\n");
}

TEST_F(Report, FileSizeLimitOnTheReportFailsTheWriteAndTheRestGoesToStandardError) {
  const int count = 1500;
  const std::string dir = make_tree("tree", count);
  const std::string report = tmp / "report";
  constexpr rlim_t kLimit = 16384;
  const Result r = run({dir}, {.input = "yes\n", .stdout_file = report, .in_child = [] {
                                 const rlimit size = {kLimit, kLimit};
                                 ::setrlimit(RLIMIT_FSIZE, &size);
                               }});
  EXPECT_EQ(r.status, 1);
  const std::string written = disk::read_file(report);
  // Only whole lines go to a file whose room is known: the line that would not fit goes whole
  // to standard error, and no fragment of it stays behind.
  EXPECT_LE(written.size(), kLimit);
  EXPECT_GT(written.size(), kLimit - 600);
  EXPECT_EQ(written.substr(written.size() - 2), "\r\n") << "a torn line at the end";
  const std::string passed_on = lines_before_message(r.err, "File too large");
  EXPECT_GT(check_reported(dir, count, joined(written, passed_on)), 0) << "the walk stopped";
}

TEST_F(Report, PipeClosedAfterDeletionsBeganSendsTheRestToStandardError) {
  const int count = 3000;
  const std::string dir = make_tree("tree", count);
  const testing_process::Running program = start_answered(dir);
  ASSERT_TRUE(testing_process::wait_until_blocked_in(program.pid, SYS_write, 1));
  // Stopped, so that what the pipe holds when its reader goes is all that it ever got.
  ::kill(program.pid, SIGSTOP);
  int status = 0;
  ASSERT_EQ(::waitpid(program.pid, &status, WUNTRACED), program.pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  ::fcntl(program.out, F_SETFL, O_NONBLOCK);
  const std::string read = testing_process::read_to_end(program.out);
  ::close(program.out);
  ::kill(program.pid, SIGCONT);

  const std::string err = testing_process::read_to_end(program.err);
  ::close(program.err);
  ASSERT_TRUE(testing_process::wait_for_exit(program.pid, status));
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string passed_on = lines_before_message(err, "Broken pipe");
  EXPECT_GT(check_reported(dir, count, joined(read, passed_on)), 0) << "the walk stopped";
}

TEST_F(Report, FullDiskAfterDeletionsBeganSendsTheRestToStandardError) {
  if (!disk::running_as_root()) GTEST_SKIP() << "needs root for a small file system of its own";
  const int count = 1500;
  const std::string dir = make_tree("tree", count);
  const std::string small = tmp / "small";
  disk::make_dir(small);
  // The small file system lives in a mount namespace of a child of the test, which runs the
  // program there and leaves what it saw in the test's directory.
  const std::string copy = tmp / "report-copy";
  const std::string err_file = tmp / "err";
  const pid_t keeper = ::fork();
  ASSERT_GE(keeper, 0);
  if (keeper == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16k") != 0) {
      ::_exit(125);
    }
    const Result r = run({dir}, {.input = "yes\n", .stdout_file = small + "/report"});
    disk::make_file(copy, disk::read_file(small + "/report"));
    disk::make_file(err_file, r.err);
    ::_exit(r.status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(keeper, &status, 0), keeper);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 125) GTEST_SKIP() << "this machine gives no private mount namespace";
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string written = disk::read_file(copy);
  EXPECT_GT(written.size(), 0u);
  const std::string passed_on = lines_before_message(disk::read_file(err_file), "Disk full");
  EXPECT_GT(check_reported(dir, count, joined(written, passed_on)), 0) << "the walk stopped";
}

// --- Standard error that cannot take what standard output refuses
// ----------------------------------

// Checks that every file of the tree that is gone is named whole in one of `texts`, and that no
// file that is left is; returns how many are left.
int named_in(const std::string& dir, int count, const std::vector<std::string>& texts) {
  int left = 0;
  for (int i = 0; i < count; ++i) {
    const std::string path = dir + "/f" + std::to_string(10000 + i) + ".tmp";
    const std::string line = "Deleted:  " + path + "\r\n";
    bool named = false;
    for (const std::string& text : texts) named = named || text.find(line) != std::string::npos;
    const bool gone = !disk::exists(path);
    EXPECT_EQ(named, gone) << path;
    if (!gone) ++left;
  }
  return left;
}

TEST_F(Report, BothStreamsUnderOneFileSizeLimitNameEveryDeletion) {
  constexpr rlim_t kLimit = 16384;
  constexpr std::size_t kLogRoom = 100;
  const int count = 1500;
  for (const bool one_file : {false, true}) {
    SCOPED_TRACE(one_file ? "> report 2>&1" : "> report 2>> log, the log near the limit");
    const std::string dir = make_tree(one_file ? "one" : "two", count);
    const std::string report = tmp / (one_file ? "report-one" : "report-two");
    const std::string log = tmp / (one_file ? "log-one" : "log-two");
    disk::make_file(log, std::string(kLimit - kLogRoom, 'x'));
    const Result r = run({dir}, {.input = "yes\n", .stdout_file = report, .in_child = [=] {
                                   if (one_file) {
                                     ::dup2(1, 2);
                                   } else {
                                     const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
                                     if (fd < 0) ::_exit(125);
                                     ::dup2(fd, 2);
                                   }
                                   const rlimit size = {kLimit, kLimit};
                                   ::setrlimit(RLIMIT_FSIZE, &size);
                                 }});
    EXPECT_EQ(r.status, 1);
    const std::string out = disk::read_file(report);
    const std::string err = one_file ? "" : disk::read_file(log).substr(kLimit - kLogRoom);
    EXPECT_GT(named_in(dir, count, {out, err}), 0) << "the walk stopped";
  }
}

// The report on a share with a limit of its own, which the free space it tells does not show and
// where no room can be set aside: only a write can tell, so the lines held go out before each
// deletion, and the first refused write stops the walk. Standard error elsewhere takes the line
// that was refused whole; sent to the same file, it cannot, and that one line, of the last
// deletion, is all that may go unnamed.
TEST_F(Report, ReportOnAShareWithALimitOfItsOwnStopsTheWalkAtTheFirstRefusedWrite) {
  const std::string mnt = tmp / "mnt";
  disk::make_dir(mnt);
  const Result screen = run({tmp / "x"}, {.input = "no\n"});
  // Room for the screen and about five lines.
  const std::size_t room = screen.out.size() + 5 * ("Deleted:  " + file(tmp / "one", 0)).size();
  const testing_fs::FailingFs fs(mnt, tmp / "failing_fs.log",
                                 R"({"!room": )" + std::to_string(room) + "}");
  if (!fs.mounted()) GTEST_SKIP() << fs.why_not();
  const int count = 40;
  for (const bool one_file : {false, true}) {
    SCOPED_TRACE(one_file ? "> report 2>&1" : "> report, standard error a pipe");
    const std::string dir = make_tree(one_file ? "one" : "two", count);
    const std::string report = mnt + (one_file ? "/report-one" : "/report-two");
    const Result r = run({dir}, {.input = "yes\n", .stdout_file = report, .in_child = [=] {
                                   if (one_file) ::dup2(1, 2);
                                 }});
    EXPECT_EQ(r.status, 1);
    const std::string out = disk::read_file(report) + r.err;
    int gone = 0;
    int named = 0;
    for (int i = 0; i < count; ++i) {
      const std::string path = file(dir, i);
      const bool is_named = out.find("Deleted:  " + path + "\r\n") != std::string::npos;
      EXPECT_TRUE(!is_named || !disk::exists(path)) << path << " named, but there";
      gone += disk::exists(path) ? 0 : 1;
      named += is_named ? 1 : 0;
    }
    EXPECT_LT(gone, count) << "the walk stopped";
    if (one_file) {
      EXPECT_GE(named, gone - 1) << out;
    } else {
      EXPECT_EQ(named, gone) << out;
    }
    // Made room for the next case.
    ::unlink(report.c_str());
  }
}

TEST_F(Report, BothStreamsToOneFileOnAFullDiskNameEveryDeletion) {
  if (!disk::running_as_root()) GTEST_SKIP() << "needs root for a small file system of its own";
  const int count = 1500;
  const std::string dir = make_tree("tree", count);
  const std::string small = tmp / "small";
  disk::make_dir(small);
  const std::string copy = tmp / "log-copy";
  const pid_t keeper = ::fork();
  ASSERT_GE(keeper, 0);
  if (keeper == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16k") != 0) {
      ::_exit(125);
    }
    // > log 2>&1
    const Result r = run(
        {dir}, {.input = "yes\n", .stdout_file = small + "/log", .in_child = [] { ::dup2(1, 2); }});
    disk::make_file(copy, disk::read_file(small + "/log"));
    ::_exit(r.status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(keeper, &status, 0), keeper);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 125) GTEST_SKIP() << "this machine gives no private mount namespace";
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_GT(named_in(dir, count, {disk::read_file(copy)}), 0) << "the walk stopped";
}

// --- The room that a report file really has
// ------------------------------------------------------

// Runs `body` in a child of the test with a private mount namespace, where it may mount what it
// needs; returns its exit status, or 125 where no such namespace can be had.
int in_private_mounts(const std::function<int()>& body) {
  const pid_t keeper = ::fork();
  if (keeper == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(125);
    }
    ::_exit(body());
  }
  int status = 0;
  if (keeper < 0 || ::waitpid(keeper, &status, 0) != keeper || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Writes `path` with zeros until the file system it is on has no room left for it.
void fill(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const std::string block(4096, '\0');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  // Written out, so that the file system counts as free only what is free.
  ::fsync(fd);
  ::close(fd);
}

// The files of `dir` that are gone but named nowhere in `texts`, and those named but left.
std::vector<std::string> misreported(const std::string& dir, int count,
                                     const std::vector<std::string>& texts) {
  std::vector<std::string> wrong;
  for (int i = 0; i < count; ++i) {
    const std::string path = dir + "/f" + std::to_string(10000 + i) + ".tmp";
    const std::string line = "Deleted:  " + path + "\r\n";
    bool named = false;
    for (const std::string& text : texts) named = named || text.find(line) != std::string::npos;
    if (named == disk::exists(path)) wrong.push_back(path);
  }
  return wrong;
}

// `morvante /data/tree > /data/log 2>&1` as root on a full ext4: its reserved clusters, which no
// write may use, root's included, are no room for the report.
TEST_F(Report, RootsReportOnAFullExt4NamesEveryDeletion) {
  if (!disk::running_as_root()) GTEST_SKIP() << "needs root, to mount an ext4 image";
  const char* const mkfs = "/sbin/mkfs.ext4";
  if (::access(mkfs, X_OK) != 0) GTEST_SKIP() << mkfs << " is missing (Debian package e2fsprogs)";
  const std::string image = tmp / "ext4.img";
  const std::string data = tmp / "data";
  disk::make_dir(data);
  const std::string made = tmp / "made";
  const std::string wrong = tmp / "wrong";
  constexpr int kCount = 400;
  const int status = in_private_mounts([&] {
    const std::string make = std::string(mkfs) + " -q -F " + image + " 4M >/dev/null 2>&1";
    const std::string mount = "mount -o loop " + image + " " + data + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return 126;
    if (std::system(mount.c_str()) != 0) return 127;
    const std::string tree = data + "/tree";
    disk::make_dir(tree);
    for (int i = 0; i < kCount; ++i) disk::make_file(Report::file(tree, i));
    // Full, but for a few blocks: room for the screen and a few lines, far from all of them.
    fill(data + "/filler");
    if (::truncate((data + "/filler").c_str(),
                   static_cast<off_t>(std::filesystem::file_size(data + "/filler")) - 4096) != 0)
      return 128;
    disk::make_file(made, "");
    const Result r = run(
        {tree}, {.input = "yes\n", .stdout_file = data + "/log", .in_child = [] { ::dup2(1, 2); }});
    std::string list;
    for (const std::string& path : misreported(tree, kCount, {disk::read_file(data + "/log")}))
      list += path + "\n";
    disk::make_file(wrong, list);
    return r.status;
  });
  if (status == 125) GTEST_SKIP() << "this machine gives no private mount namespace";
  if (status == 126) GTEST_SKIP() << "mkfs.ext4 could not make an image";
  if (status == 127) GTEST_SKIP() << "the image could not be mounted (no loop device)";
  ASSERT_TRUE(disk::exists(made)) << status;
  EXPECT_EQ(status, 1) << "the report has no room";
  EXPECT_EQ(disk::read_file(wrong), "") << "deleted and not named, or named and not deleted";
}

// `morvante tree > /small/log 2>&1` while another program fills /small during the walk: room
// counted once goes stale, and the report must still name every deletion.
TEST_F(Report, DiskFilledByAnotherProgramDuringTheWalkLeavesNoDeletionUnnamed) {
  if (!disk::running_as_root()) GTEST_SKIP() << "needs root for a small file system of its own";
  constexpr int kCount = 3000;
  const std::string dir = make_tree("tree", kCount);
  const std::string small = tmp / "small";
  disk::make_dir(small);
  const std::string copy = tmp / "log-copy";
  const int status = in_private_mounts([&] {
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) return 125;
    // The other program begins once the walk has deleted its first file.
    std::thread filler([&] {
      for (int wait = 0; wait < 30'000 && disk::exists(file(dir, 0)); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      fill(small + "/filler");
    });
    const Result r = run(
        {dir}, {.input = "yes\n", .stdout_file = small + "/log", .in_child = [] { ::dup2(1, 2); }});
    filler.join();
    disk::make_file(copy, disk::read_file(small + "/log"));
    return r.status;
  });
  if (status == 125) GTEST_SKIP() << "this machine gives no private mount namespace";
  ASSERT_TRUE(disk::exists(copy));
  EXPECT_EQ(misreported(dir, kCount, {disk::read_file(copy)}), std::vector<std::string>{});
}

// Standard output runs out of room while standard error is closed or refuses every write: that
// is no room for the line either, and the walk stops before the deletion it would name.
TEST_F(Report, ClosedOrUnwritableStandardErrorIsNoRoom) {
  if (!disk::running_as_root()) GTEST_SKIP() << "needs root for a small file system of its own";
  constexpr int kCount = 1500;
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "2>&-" : "2>/dev/full");
    const std::string dir = make_tree(closed ? "closed" : "full", kCount);
    const std::string small = tmp / (closed ? "small-closed" : "small-full");
    disk::make_dir(small);
    const std::string copy = small + "-copy";
    const int status = in_private_mounts([&] {
      if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16k") != 0) return 125;
      const Result r =
          run({dir}, {.input = "yes\n", .stdout_file = small + "/report", .in_child = [closed] {
                        if (closed) {
                          ::close(2);
                        } else {
                          const int fd = ::open("/dev/full", O_WRONLY);
                          if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(125);
                        }
                      }});
      disk::make_file(copy, disk::read_file(small + "/report"));
      return r.status;
    });
    if (status == 125) GTEST_SKIP() << "this machine gives no private mount namespace";
    EXPECT_EQ(status, 1);
    ASSERT_TRUE(disk::exists(copy));
    EXPECT_EQ(misreported(dir, kCount, {disk::read_file(copy)}), std::vector<std::string>{});
  }
}

// --- Standard output that does not wait ----------------------------------------------------------

TEST_F(Report, OutputThatDoesNotWaitIsWaitedForAndWrittenWhole) {
  const int count = 3000;
  const std::string dir = make_tree("tree", count);
  const testing_process::Running program = start_answered(dir, make_output_not_wait);
  // The pipe is full and nobody reads it yet: the program waits for room.
  ASSERT_TRUE(testing_process::wait_until_blocked_in(program.pid, SYS_ppoll, -1));

  const auto [ended, status, out, err] = collect(program, true);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(check_reported(dir, count, out), 0);
}

}  // namespace
