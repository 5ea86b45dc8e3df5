// The standard streams of the POSIX host, the terminals among them.
//
// What may go in this file: reading and writing the standard streams, what each is (a terminal
// and its settings, a regular file and its room, the file's identity), and how a write gives way
// to a signal that asks the program to end. Nothing of the files the walk deletes.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>

#include "host/errors_posix.hpp"
#include "host/host_posix.hpp"
#include "host/process_posix.hpp"

namespace host::posix {
namespace {

class PosixStreams final : public Streams {
 public:
  long read(int fd, char* buffer, std::size_t size) override {
    const ssize_t got = ::read(fd, buffer, size);
    return got >= 0 ? static_cast<long>(got) : fail_with_errno();
  }

  long write(int fd, const char* data, std::size_t size) override {
    if (first_signal() != 0) return write_promptly(fd, data, size);
    const ssize_t put = ::write(fd, data, size);
    return put >= 0 ? static_cast<long>(put) : fail_with_errno();
  }

  int wait_writable(int fd, unsigned long noted) override {
    // The caught signals are held back from the test of the count until ppoll() lets them in,
    // so that one that comes in between still ends the wait instead of being missed by it.
    sigset_t previous;
    ::sigprocmask(SIG_BLOCK, &caught_signals(), &previous);
    int result = 0;
    if (signals_noted() != noted) {
      result = fail(err::kInterrupted);
    } else {
      // Once a signal has been noted, the program is ending: it waits a while, not for ever.
      const timespec patience = kPatience;
      pollfd target{fd, POLLOUT, 0};
      const int ready = ::ppoll(&target, 1, first_signal() != 0 ? &patience : nullptr, &previous);
      if (ready == 0) {
        result = fail(err::kInterrupted);
      } else if (ready < 0) {
        // Another interruption (a stop and continue) is only a wake-up: the caller writes again.
        if (errno != EINTR) {
          result = fail_with_errno();
        } else if (signals_noted() != noted) {
          result = fail(err::kInterrupted);
        }
      }
    }
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    return result;
  }

  bool is_terminal(int fd) override { return ::isatty(fd) == 1; }

  TerminalText terminal_text() override {
    std::call_once(text_known_, [this] {
      const locale_t locale = user_locale();
      const char* const codeset = locale != nullptr ? ::nl_langinfo_l(CODESET, locale) : "";
      const bool utf8 = ::strcasecmp(codeset, "UTF-8") == 0 || ::strcasecmp(codeset, "UTF8") == 0;
      text_ = utf8 ? TerminalText::utf8 : TerminalText::other;
    });
    return text_;
  }

  void keep_terminal_output() override {
    for (const int fd : {kStdout, kStderr}) {
      termios mode{};
      struct stat st {};
      if (::tcgetattr(fd, &mode) != 0 || (mode.c_lflag & NOFLSH) != 0 || ::fstat(fd, &st) != 0) {
        continue;  // no terminal, or one that keeps its output already
      }
      // Both streams on one terminal: it is changed, and put back, once.
      auto* const end = kept_terminals_.begin() + kept_count_;
      if (std::any_of(kept_terminals_.begin(), end,
                      [&](const KeptTerminal& kept) { return kept.device == st.st_rdev; })) {
        continue;
      }
      mode.c_lflag |= NOFLSH;
      if (set_terminal(fd, mode) == 0) kept_terminals_[kept_count_++] = {fd, st.st_rdev};
    }
  }

  // Only the flag is put back: whatever else changed the terminal's settings meanwhile (a job
  // in the foreground after this one went to the background) stays as it is.
  void restore_terminals() override {
    for (std::size_t i = 0; i < kept_count_; ++i) {
      termios mode{};
      if (::tcgetattr(kept_terminals_[i].fd, &mode) != 0) continue;
      mode.c_lflag &= ~static_cast<tcflag_t>(NOFLSH);
      set_terminal(kept_terminals_[i].fd, mode);
    }
    kept_count_ = 0;
  }

  int stream_target(int fd, StreamTarget& out) override {
    out = StreamTarget{};
    struct stat st {};
    // A closed stream writes to nothing; anything but a regular file is no file to keep.
    if (::fstat(fd, &st) != 0) return errno == EBADF ? 0 : fail_with_errno();
    if (!S_ISREG(st.st_mode)) return 0;
    out = StreamTarget{StreamTarget::Kind::file, st.st_dev, st.st_ino};
    return 0;
  }

  StreamRoom stream_room(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    // A stream opened to append writes at the end, wherever its offset is.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return {};
    const off_t at = (flags & O_APPEND) != 0 ? st.st_size : ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return {};
    StreamRoom room;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      const auto most = static_cast<std::int64_t>(
          std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<std::int64_t>::max()));
      room = {true, std::max<std::int64_t>(0, most - at), err::kFileTooLarge};
    }
    // A file system that tells no size (some FUSE ones, /proc) tells nothing of its room either.
    // Root may write into the blocks kept for it (ext4 keeps 5%): a cleaning run on a nearly
    // full disk is common, and must not stop for want of room that it has.
    struct statvfs space {};
    if (::fstatvfs(fd, &space) == 0 && space.f_blocks != 0 && space.f_frsize != 0) {
      const fsblkcnt_t blocks = ::geteuid() == 0 ? space.f_bfree : space.f_bavail;
      constexpr auto kMost = std::numeric_limits<std::int64_t>::max() / 2;
      const std::int64_t free = blocks > static_cast<fsblkcnt_t>(kMost) / space.f_frsize
                                    ? kMost
                                    : static_cast<std::int64_t>(blocks * space.f_frsize);
      // Bytes written over the file's own take no new space.
      const std::int64_t bytes = free + std::max<std::int64_t>(0, st.st_size - at);
      if (!room.limited || bytes < room.bytes) room = {true, bytes, err::kDiskFull};
    }
    return room;
  }

  // The room is set aside in the file itself: a prediction from the file system's free space
  // goes stale as others write, and counts blocks that no write may use (ext4's reserved
  // clusters, root's included) and none of a quota or a share's own limit. What the file system
  // sets aside is what a write there can take.
  bool every_thread_gives_up_after_signal() const override { return true; }

  Room set_aside_room(int fd, std::int64_t ahead, std::int64_t bytes) override {
    // What a standard stream is cannot change while the program holds it, and a pipe or a device
    // that takes writes stays one: that answer is kept, so that a deletion costs no system call
    // here (a stream that has no room stops the walk at its first answer).
    std::atomic<bool>* const known_not_a_file =
        fd == kStdout || fd == kStderr ? &not_a_file_[static_cast<std::size_t>(fd)] : nullptr;
    if (known_not_a_file != nullptr && known_not_a_file->load(std::memory_order_relaxed)) {
      return Room::not_a_file;
    }
    const Room room = set_aside_in(fd, ahead, bytes);
    if (room == Room::not_a_file && known_not_a_file != nullptr) {
      known_not_a_file->store(true, std::memory_order_relaxed);
    }
    return room;
  }

  InputInfo input_info(int fd) override {
    InputInfo info;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return info;
    const off_t offset = ::lseek(fd, 0, SEEK_CUR);
    if (offset < 0) return info;
    info.regular_file = true;
    info.size = st.st_size;
    info.offset = offset;
    return info;
  }

 private:
  static Room set_aside_in(int fd, std::int64_t ahead, std::int64_t bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return no_room();  // closed
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return Room::not_a_file;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      // A write of no bytes tells, without writing, a device that refuses every write
      // (/dev/full). (Not asked of a socket, where it could be a message of its own.)
      return ::write(fd, "", 0) == 0 ? Room::not_a_file : no_room();
    }
    // A stream that was closed when the program started has its number taken by a directory
    // that the walk opened: no place for a line either.
    if (!S_ISREG(st.st_mode)) {
      fail(err::kBadDescriptor);
      return Room::none;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return no_room();
    if ((flags & O_ACCMODE) == O_RDONLY) {
      fail(err::kBadDescriptor);
      return Room::none;
    }
    // A stream opened to append writes at the end, wherever its offset is.
    const off_t at = (flags & O_APPEND) != 0 ? st.st_size : ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return no_room();
    const std::int64_t from = static_cast<std::int64_t>(at) + ahead;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        std::cmp_greater(from + bytes, limit.rlim_cur)) {
      fail(err::kFileTooLarge);
      return Room::none;
    }
    for (;;) {
      if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, from, bytes) == 0) return Room::set_aside;
      if (errno == EINTR) continue;
      if (errno == EOPNOTSUPP || errno == ENOSYS) return Room::unknown;
      return no_room();
    }
  }

  static Room no_room() {
    fail_with_errno();
    return Room::none;
  }

  // How long a write waits for its destination once a signal has asked the program to end.
  static constexpr timespec kPatience = {1, 0};

  // A write made after a signal was noted: a signal that came before the write began cannot cut
  // it short, so it is not begun until the destination has room. A pipe that poll() finds
  // writable has room for PIPE_BUF bytes, so that no more are written at once.
  static long write_promptly(int fd, const char* data, std::size_t size) {
    pollfd target{fd, POLLOUT, 0};
    const timespec patience = kPatience;
    const int ready = ::ppoll(&target, 1, &patience, nullptr);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return fail(err::kInterrupted);
    if (ready < 0) return fail_with_errno();
    const ssize_t put = ::write(fd, data, std::min<std::size_t>(size, PIPE_BUF));
    return put >= 0 ? static_cast<long>(put) : fail_with_errno();
  }

  // A process of a background job that changes its terminal's settings is stopped by SIGTTOU
  // unless it holds that signal back, which it does here.
  static int set_terminal(int fd, const termios& mode) {
    sigset_t stop;
    sigset_t previous;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTTOU);
    ::pthread_sigmask(SIG_BLOCK, &stop, &previous);
    int result = 0;
    do {
      result = ::tcsetattr(fd, TCSANOW, &mode);
    } while (result != 0 && errno == EINTR);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
  }

  // Standard output's and standard error's set_aside_room() answered not_a_file once.
  std::array<std::atomic<bool>, 3> not_a_file_{};
  std::once_flag text_known_;
  TerminalText text_ = TerminalText::other;
  // The terminals whose NOFLSH keep_terminal_output() set: one per standard stream at most.
  struct KeptTerminal {
    int fd = -1;
    dev_t device = 0;
  };
  std::array<KeptTerminal, 2> kept_terminals_{};
  std::size_t kept_count_ = 0;
};

}  // namespace

Streams& streams() {
  static PosixStreams streams;
  return streams;
}

}  // namespace host::posix
