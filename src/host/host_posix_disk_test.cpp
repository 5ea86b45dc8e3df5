// The POSIX host on a real file system and real threads: what it does for speed and for the walk's
// read-ahead. (Names of any bytes and signal masks are POSIX matters: no Windows build has these.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/system.hpp"
#include "support/disk.hpp"

namespace host {
namespace {

namespace disk = testing_disk;

class NameCollector final : public EntrySink {
 public:
  int add(std::string_view name, EntryType /*type*/, std::uint64_t /*file_id*/) override {
    names.emplace(name);
    return 0;
  }
  std::set<std::string> names;
};

TEST(PosixHost, DirectoryReadingGivesEveryNameWholeWhateverItsLength) {
  disk::TempDir tmp;
  const std::string dir = tmp / "names";
  disk::make_dir(dir);
  std::set<std::string> expected = {".", ".."};
  // Every length, so that the name's end falls on every byte of the record's padding, and
  // bytes that a test for a zero byte could take for one.
  for (std::size_t length = 1; length <= 255; ++length) {
    std::string name;
    for (std::size_t i = 0; i < length; ++i) name += static_cast<char>(i % 2 == 0 ? 0x80 : 0x01);
    name[0] = 'n';
    disk::make_file(dir + "/" + name);
    expected.insert(name);
  }
  FileSystem& host = system_host().files;
  const int fd = host.open_directory(dir.c_str());
  ASSERT_GE(fd, 0);
  NameCollector collector;
  EXPECT_EQ(host.read_directory(fd, collector), 0);
  host.close(fd);
  EXPECT_EQ(collector.names, expected);
}

// The mode of a file outside the tree is never changed: not through a link inside it (whose
// target the mode calls of the system would reach), and not through another hard link of a file
// inside (which shares its mode, and which a deletion by this name would leave writable).
TEST(PosixHost, ModeChangesNeverReachAFileOutsideThroughALinkOrAnotherName) {
  disk::TempDir tmp;
  const std::string dir = tmp / "in";
  disk::make_dir(dir);
  disk::make_file(tmp / "target", "t", 0444);
  disk::make_symlink(tmp / "target", dir + "/link.tmp");
  disk::make_file(tmp / "snapshot", "s", 0444);
  ASSERT_EQ(::link((tmp / "snapshot").c_str(), (dir + "/linked.tmp").c_str()), 0);
  disk::make_file(dir + "/alone.tmp", "a", 0444);

  FileSystem& host = system_host().files;
  const int fd = host.open_directory(dir.c_str());
  ASSERT_GE(fd, 0);
  std::uint32_t previous = 0;
  EXPECT_EQ(host.make_writable_at(fd, {"link.tmp"}, previous), 0);
  EXPECT_EQ(disk::mode_of(tmp / "target"), 0444u);
  EXPECT_EQ(host.restore_attributes_at(fd, {"link.tmp"}, 0600), 0);
  EXPECT_EQ(disk::mode_of(tmp / "target"), 0444u);

  EXPECT_EQ(host.make_writable_at(fd, {"linked.tmp"}, previous), -1);
  EXPECT_EQ(error_code, err::kAccess);
  EXPECT_EQ(disk::mode_of(tmp / "snapshot"), 0444u);

  ASSERT_EQ(host.make_writable_at(fd, {"alone.tmp"}, previous), 0);
  EXPECT_EQ(previous, 0444u);
  EXPECT_EQ(disk::mode_of(dir + "/alone.tmp"), 0644u);
  EXPECT_EQ(host.restore_attributes_at(fd, {"alone.tmp"}, previous), 0);
  EXPECT_EQ(disk::mode_of(dir + "/alone.tmp"), 0444u);
  host.close(fd);
}

// A deletion made beside the walk runs relative to a duplicate of the directory's descriptor: it
// reaches the directory that was opened, wherever its name went and whatever took the name since.
TEST(PosixHost, DuplicateOfADirectoryReachesItWhereverItsNameWent) {
  disk::TempDir tmp;
  const std::string dir = tmp / "in";
  disk::make_dir(dir);
  disk::make_file(dir + "/x.tmp");

  FileSystem& host = system_host().files;
  const int fd = host.open_directory(dir.c_str());
  ASSERT_GE(fd, 0);
  const int duplicate = host.duplicate_directory(fd);
  ASSERT_GE(duplicate, 0);
  EXPECT_NE(duplicate, fd);
  EXPECT_EQ(host.close(fd), 0);
  ASSERT_EQ(::rename(dir.c_str(), (tmp / "moved").c_str()), 0);
  disk::make_dir(dir);
  disk::make_file(dir + "/x.tmp");
  EXPECT_EQ(host.remove_at(duplicate, {"x.tmp"}), 0);
  EXPECT_FALSE(disk::exists(tmp / "moved/x.tmp"));
  EXPECT_TRUE(disk::exists(dir + "/x.tmp"));
  char name[32];
  EXPECT_EQ(host.filesystem_name(duplicate, name, sizeof name), 0);
  EXPECT_EQ(host.close(duplicate), 0);
}

// The identity of an entry, which checks that a directory read ahead is still where it was, is the
// file's own: the status query's device and inode, and another's once the name leads elsewhere.
TEST(PosixHost, IdentityOfANameIsThatOfTheFileItLeadsToNow) {
  disk::TempDir tmp;
  disk::make_dir(tmp / "in");
  FileSystem& host = system_host().files;
  const int top = host.open_directory(tmp.path().c_str());
  const int in = host.open_directory((tmp / "in").c_str());
  ASSERT_GE(top, 0);
  ASSERT_GE(in, 0);
  Status status;
  Status named;
  Status held;
  ASSERT_EQ(host.status_at(top, {"in"}, status), 0);
  ASSERT_EQ(host.identity_at(top, {"in"}, named), 0);
  ASSERT_EQ(host.identity_of(in, held), 0);
  EXPECT_EQ(named.dev, status.dev);
  EXPECT_EQ(named.ino, status.ino);
  EXPECT_EQ(held.dev, status.dev);
  EXPECT_EQ(held.ino, status.ino);
  EXPECT_TRUE(mode::is_directory(named.mode));

  ASSERT_EQ(::rename((tmp / "in").c_str(), (tmp / "out").c_str()), 0);
  disk::make_dir(tmp / "in");
  ASSERT_EQ(host.identity_at(top, {"in"}, named), 0);
  EXPECT_NE(named.ino, held.ino);
  disk::make_symlink(tmp / "out", tmp / "link");
  ASSERT_EQ(host.identity_at(top, {"link"}, named), 0);
  EXPECT_TRUE(mode::is_symlink(named.mode)) << "a link is not followed";
  host.close(in);
  host.close(top);
}

// Before signals are caught, a thread started blocks them all; see also the tests of a signal sent
// to one worker thread of the built program.
TEST(PosixHost, ThreadsItStartsBlockSignalsNotCaughtAndKeepTheirOwnErrorCode) {
  sigset_t on_thread;
  sigemptyset(&on_thread);
  int code_on_thread = 0;
  error_code = 0;
  Thread worker = system_host().threads.start_thread([&] {
    ::pthread_sigmask(SIG_BLOCK, nullptr, &on_thread);
    fail(err::kIo);
    code_on_thread = error_code;
  });
  worker.join();
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EQ(sigismember(&on_thread, signal), 1) << signal;
  }
  EXPECT_EQ(code_on_thread, err::kIo);
  EXPECT_EQ(error_code, 0) << "each thread has its own";
  sigset_t here;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &here);
  EXPECT_EQ(sigismember(&here, SIGINT), 0) << "the starting thread's own mask is as it was";
}

TEST(PosixHost, RoomOfAStreamIsTheFileSizeLimitBeyondWhereItWritesOrItsFileSystemsSpace) {
  disk::TempDir tmp;
  const std::string path = tmp / "report";
  disk::make_file(path, std::string(300, 'x'));
  Streams& host = system_host().streams;
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  EXPECT_FALSE(host.stream_room(pipe_ends[1]).limited) << "a pipe";
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);

  const int at_100 = ::open(path.c_str(), O_WRONLY);
  const int appending = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(at_100, 0);
  ASSERT_GE(appending, 0);
  ASSERT_EQ(::lseek(at_100, 100, SEEK_SET), 100);
  // Without a file-size limit the free space of the file system tells (where it tells any).
  const StreamRoom free = host.stream_room(appending);
  if (free.limited) {
    EXPECT_EQ(free.code, err::kDiskFull);
  }
  // Under a limit (the soft one, put back at once), the room beyond the write position.
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  if (previous.rlim_max != RLIM_INFINITY && previous.rlim_max < 1000) GTEST_SKIP();
  const rlimit limit{1000, previous.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const StreamRoom from_100 = host.stream_room(at_100);
  const StreamRoom at_end = host.stream_room(appending);
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ::close(at_100);
  ::close(appending);
  EXPECT_TRUE(from_100.limited);
  EXPECT_EQ(from_100.bytes, 900);
  EXPECT_EQ(from_100.code, err::kFileTooLarge);
  EXPECT_EQ(at_end.bytes, 700) << "a stream that appends writes at the end";
}

// In a child whose standard output and error are the terminal `slave`: whether the terminal keeps
// its output between keep_terminal_output() and restore_terminals(), and after (bit 0 and 1 of
// the exit status).
int kept_in_child(const std::string& slave) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) ::_exit(125);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    const auto keeps = [] {
      termios mode{};
      return ::tcgetattr(1, &mode) == 0 && (mode.c_lflag & NOFLSH) != 0;
    };
    system_host().streams.keep_terminal_output();
    const bool while_kept = keeps();
    system_host().streams.restore_terminals();
    ::_exit((while_kept ? 1 : 0) | (keeps() ? 2 : 0));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PosixHost, TerminalKeepsItsQueuedOutputUntilPutBackAndNothingElseChanges) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  termios before{};
  ASSERT_EQ(::tcgetattr(master, &before), 0);
  before.c_lflag &= ~static_cast<tcflag_t>(NOFLSH);
  ASSERT_EQ(::tcsetattr(master, TCSANOW, &before), 0);
  ASSERT_EQ(::tcgetattr(master, &before), 0);

  EXPECT_EQ(kept_in_child(slave), 1) << "set while kept, put back after";
  termios after{};
  ASSERT_EQ(::tcgetattr(master, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);

  // A terminal that keeps its output already is left so.
  after.c_lflag |= NOFLSH;
  ASSERT_EQ(::tcsetattr(master, TCSANOW, &after), 0);
  EXPECT_EQ(kept_in_child(slave), 3);
  ::close(master);
}

// Whether `address` lies in a mapping of this process.
bool mapped(std::uintptr_t address) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    fields >> std::hex >> start >> dash >> end;
    if (start <= address && address < end) return true;
  }
  return false;
}

// Joined, a thread gives its stack back at once, where the C library would keep it for threads
// to come: a walk that gave up its workers for want of address space needs that room back.
TEST(PosixHost, ThreadsItStartsGiveTheirStackBackWhenJoined) {
  std::uintptr_t on_stack = 0;
  Thread worker = system_host().threads.start_thread([&] {
    volatile char local = 0;
    on_stack = reinterpret_cast<std::uintptr_t>(&local);
  });
  worker.join();
  ASSERT_NE(on_stack, 0u);
  EXPECT_FALSE(mapped(on_stack));
}

}  // namespace
}  // namespace host
