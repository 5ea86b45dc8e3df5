// The POSIX host (Linux first).
//
// What may go in this file: calls into the system interface, translation of host error numbers
// into the message table's codes, and the few host facts the program relies on (entry types,
// file-system names, the locale's case map). No policy: what to do with a failure, what to walk
// and what to delete is decided above this layer.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <linux/openat2.h>
#include <locale.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "host/host.hpp"

namespace host {
namespace {

int table_code(int host_number) {
  switch (host_number) {
    case EPERM:
      return 1;
    case ENOENT:
      return 2;
    case ESRCH:
      return 3;
    case EINTR:
      return 4;
    case EIO:
      return 5;
    case ENXIO:
      return 6;
    case E2BIG:
      return 7;
    case ENOEXEC:
      return 8;
    case EBADF:
      return 9;
    case ECHILD:
      return 10;
    case EAGAIN:
      return 11;
    case ENOMEM:
      return 12;
    case EACCES:
      return 13;
    case EFAULT:
      return 14;
    case ENOLCK:
      return 15;
    case EBUSY:
      return 16;
    case EEXIST:
      return 17;
    case EXDEV:
      return 18;
    case ENODEV:
      return 19;
    case ENOTDIR:
      return 20;
    case EISDIR:
      return 21;
    case EINVAL:
      return 22;
    case ENFILE:
      return 23;
    case EMFILE:
      return 24;
    case ENOTTY:
      return 25;
    case EDEADLK:
      return 26;
    case EFBIG:
      return 27;
    case ENOSPC:
      return 28;
    case ESPIPE:
      return 29;
    case EROFS:
      return 30;
    case EMLINK:
      return 31;
    case EPIPE:
      return 32;
    case EDOM:
      return 33;
    case ERANGE:
      return 34;
    case ENOTEMPTY:
      return 35;
    case EINPROGRESS:
      return 36;
    case ENOSYS:
      return 37;
    case ENAMETOOLONG:
      return 38;
    case EDESTADDRREQ:
      return 39;
    case EMSGSIZE:
      return 40;
    case EPROTOTYPE:
      return 41;
    case ENOPROTOOPT:
      return 42;
    case EPROTONOSUPPORT:
      return 43;
    case ESOCKTNOSUPPORT:
      return 44;
    case EOPNOTSUPP:
      return 45;
    case EPFNOSUPPORT:
      return 46;
    case EAFNOSUPPORT:
      return 47;
    case EADDRINUSE:
      return 48;
    case EADDRNOTAVAIL:
      return 49;
    case ENETDOWN:
      return 50;
    case ENETUNREACH:
      return 51;
    case ENETRESET:
      return 52;
    case ECONNABORTED:
      return 53;
    case ECONNRESET:
      return 54;
    case ENOBUFS:
      return 55;
    case EISCONN:
      return 56;
    case ENOTCONN:
      return 57;
    case ESHUTDOWN:
      return 58;
    case ETOOMANYREFS:
      return 59;
    case ETIMEDOUT:
      return 60;
    case ECONNREFUSED:
      return 61;
    case ELOOP:
      return 62;
    case ENOTSOCK:
      return 63;
    case EHOSTDOWN:
      return 64;
    case EHOSTUNREACH:
      return 65;
    case EALREADY:
      return 66;
    default:
      return err::unknown_host_error(host_number);
  }
}

int fail_with_errno() {
  return fail(table_code(errno));
}

void fill(const struct stat& st, Status& out) {
  out.mode = st.st_mode;
  out.nlink = static_cast<std::uint32_t>(st.st_nlink);
  out.uid = st.st_uid;
  out.gid = st.st_gid;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.size = st.st_size;
  out.mtime = st.st_mtime;
}

EntryType entry_type(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR:
      return EntryType::directory;
    case DT_REG:
      return EntryType::regular;
    case DT_LNK:
      return EntryType::symlink;
    case DT_UNKNOWN:
      return EntryType::unknown;
    default:
      return EntryType::other;
  }
}

// The name of a record that getdents64 filled: it runs to the record's end but for its NUL and
// at most seven bytes of padding, so its NUL is the first zero among the record's last eight
// bytes. Those are looked at as one word, without a branch on each byte: a loop that ends at a
// different byte for each name costs a mispredicted branch a name, more than the rest of a name's
// way through the walk. (A record of a short name is shorter than the fixed fields and eight
// bytes; the word then begins inside the fixed fields, which are counted as non-zero.)
std::string_view name_of(const struct dirent64& entry) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr long kWord = sizeof(std::uint64_t);
    // Where the last eight bytes begin, counted from the name's start; before it when negative.
    const long word_at = long{entry.d_reclen} - kWord - long{offsetof(struct dirent64, d_name)};
    std::uint64_t word = 0;
    std::memcpy(&word, reinterpret_cast<const char*>(&entry) + entry.d_reclen - kWord, kWord);
    if (word_at < 0) word |= (std::uint64_t{1} << (8 * -word_at)) - 1;
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    const std::uint64_t zeros = (word - kOnes) & ~word & (kOnes << 7);
    if (zeros != 0) {
      return std::string_view(entry.d_name,
                              static_cast<std::size_t>(word_at + std::countr_zero(zeros) / 8));
    }
  }
  return std::string_view(entry.d_name);
}

const char* filesystem_label(long magic) {
  switch (magic) {
    case 0x4d44:
      return "FAT";  // msdos and vfat
    case 0x9660:
      return "CDFS";  // ISO 9660
    case 0xEF53:
      return "EXT4";  // ext2, ext3 and ext4 share the magic
    case 0x01021994:
      return "TMPFS";
    case 0x9123683E:
      return "BTRFS";
    case 0x58465342:
      return "XFS";
    case 0x2011BAB0:
      return "EXFAT";
    case 0x5346544e:
      return "NTFS";
    case 0x794c7630:
      return "OVERLAYFS";
    default:
      return nullptr;
  }
}

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452  // the same number on every Linux architecture
#endif

// Changes the mode of what `fd` (opened with O_PATH, so never through a link) refers to.
// fchmod() refuses O_PATH descriptors; fchmodat2 takes one by AT_EMPTY_PATH on newer kernels,
// and /proc/self/fd reaches the same file on older ones.
int change_mode(int fd, mode_t new_mode) {
  if (syscall(SYS_fchmodat2, fd, "", new_mode, AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOSYS && errno != EINVAL) return fail_with_errno();
  char proc_path[40];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  return ::chmod(proc_path, new_mode) == 0 ? 0 : fail_with_errno();
}

// The only state that the signal handler touches: written by the handler, read by the program.
volatile sig_atomic_t first_signal = 0;
volatile sig_atomic_t noted_count = 0;
// The thread that walks, and so the one whose waits a signal must cut short; 0 before signals
// are caught.
std::atomic<pid_t> walking_thread = 0;
static_assert(std::atomic<pid_t>::is_always_lock_free);

// Runs with every caught signal blocked, so that no two runs overlap. A signal sent to another
// thread of the program alone (tgkill) is passed on to the walking thread, which notes it.
extern "C" void note_signal(int signal) {
  const int saved_errno = errno;
  const pid_t walker = walking_thread.load(std::memory_order_relaxed);
  if (walker != 0 && static_cast<pid_t>(::syscall(SYS_gettid)) != walker) {
    ::syscall(SYS_tgkill, ::getpid(), walker, signal);
  } else {
    if (first_signal == 0) first_signal = signal;
    noted_count = noted_count == INT_MAX ? 1 : noted_count + 1;
  }
  errno = saved_errno;
}

// The signals whose default action ends the process and that come from outside it: requests to
// stop, limits, timers and the user's own. The faults of the program itself (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP) are left alone, and so are SIGPIPE and SIGXFSZ,
// which are ignored from the start.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU,
                           SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR, SIGSTKFLT}) {
    sigaddset(&set, signal);
  }
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
  return set;
}

sigset_t empty_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  return set;
}

// A thread of the program's, on a stack that it maps itself and unmaps once the thread is
// joined: the C library keeps the stacks of its own threads after they end, for threads to come,
// and a program that gave up its workers under a limit on its address space would find that
// much less room for its own listings.
class PosixThread final : public Thread::Running {
 public:
  // Maps the stack and starts `work` on it; throws std::system_error when either cannot be had.
  PosixThread(std::function<void()> work, std::size_t stack_size) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    size_ = (stack_size + page - 1) / page * page + page;
    void* const mapped = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED) throw std::system_error(errno, std::generic_category());
    stack_ = static_cast<char*>(mapped);
    // The lowest page is the guard that a stack overflow runs into.
    int error = ::mprotect(stack_, page, PROT_NONE) == 0 ? 0 : errno;
    // The thread owns its work from its start: a thread let go must not use what is destroyed.
    auto job = std::make_unique<std::function<void()>>(std::move(work));
    pthread_attr_t attr;
    if (error == 0) error = ::pthread_attr_init(&attr);
    if (error == 0) {
      error = ::pthread_attr_setstack(&attr, stack_ + page, size_ - page);
      if (error == 0) error = ::pthread_create(&id_, &attr, run, job.get());
      ::pthread_attr_destroy(&attr);
    }
    if (error != 0) {
      ::munmap(stack_, size_);
      throw std::system_error(error, std::generic_category());
    }
    static_cast<void>(job.release());
  }
  ~PosixThread() override {
    if (stack_ != nullptr) join();
  }
  PosixThread(const PosixThread&) = delete;
  PosixThread& operator=(const PosixThread&) = delete;

  void join() override {
    ::pthread_join(id_, nullptr);
    ::munmap(stack_, size_);
    stack_ = nullptr;
  }
  // The stack stays mapped: the thread may still be on it.
  void detach() override {
    ::pthread_detach(id_);
    stack_ = nullptr;
  }

 private:
  static void* run(void* job) {
    const std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(job));
    (*work)();
    return nullptr;
  }

  pthread_t id_{};
  char* stack_ = nullptr;
  std::size_t size_ = 0;
};

// The stack of a worker of the walk, which opens and reads one directory at a time, its listing
// buffer on the heap.
constexpr std::size_t kWorkerStack = 256 * 1024;

// What one getdents64 call may fill: large enough that a directory of a few thousand entries
// is read in a call or two.
constexpr std::size_t kListingBuffer = 64 * 1024;

// The listing buffer of the calling thread, taken from the heap at its first listing and kept
// for its life; nullptr when no memory is left. Off the stack, since the walk may run under a
// stack limit of a few dozen KiB (`ulimit -s`); one per thread, since the workers that read
// ahead list directories at the same time as the walk; kept, since the walk lists one directory
// after another.
char* listing_buffer() {
  thread_local std::vector<char> buffer;
  if (buffer.empty()) {
    try {
      buffer.resize(kListingBuffer);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return buffer.data();
}
static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= alignof(struct dirent64));

class DescriptorCloser {
 public:
  explicit DescriptorCloser(int fd) : fd_(fd) {}
  ~DescriptorCloser() { ::close(fd_); }
  DescriptorCloser(const DescriptorCloser&) = delete;
  DescriptorCloser& operator=(const DescriptorCloser&) = delete;

 private:
  int fd_;
};

// The file system of each open directory descriptor, where known: one mount has one file system,
// so a directory opened without crossing a mount takes its parent's answer, and the walk asks the
// system once per mount instead of once per directory. Every directory descriptor the host opens
// gets its entry set at the opening and cleared at the closing, so that a reused number never
// finds an old answer. Each entry is one atomic word, since the threads that read listings ahead
// open and close descriptors too; an entry is only ever written by the thread that holds its
// descriptor.
class FilesystemCache {
 public:
  bool known(int fd, long& magic) const {
    if (!covers(fd)) return false;
    const std::uint64_t entry = entries_[fd].load(std::memory_order_relaxed);
    if ((entry & kKnown) == 0) return false;
    magic = static_cast<long>(entry & kMagic);
    return true;
  }
  void learn(int fd, long magic) {
    if (covers(fd)) {
      entries_[fd].store(kKnown | (static_cast<std::uint64_t>(magic) & kMagic),
                         std::memory_order_relaxed);
    }
  }
  void inherit(int fd, int parent) {
    if (covers(fd)) {
      const std::uint64_t entry =
          covers(parent) ? entries_[parent].load(std::memory_order_relaxed) : 0;
      entries_[fd].store(entry, std::memory_order_relaxed);
    }
  }
  void forget(int fd) {
    if (covers(fd)) entries_[fd].store(0, std::memory_order_relaxed);
  }

 private:
  // The walk holds one descriptor per level of a path of at most 259 bytes, and the read-ahead a
  // few more; descriptors beyond the table are simply asked every time.
  static constexpr int kDescriptors = 1024;
  // A file-system magic number is 32 bits wide; the bit above says the entry is known.
  static constexpr std::uint64_t kMagic = 0xFFFFFFFF;
  static constexpr std::uint64_t kKnown = std::uint64_t{1} << 32;
  static bool covers(int fd) { return fd >= 0 && fd < kDescriptors; }

  std::atomic<std::uint64_t> entries_[kDescriptors] = {};
};

class PosixHost final : public Host {
 public:
  PosixHost() = default;
  ~PosixHost() override {
    if (locale_ != nullptr) freelocale(locale_);
  }
  PosixHost(const PosixHost&) = delete;
  PosixHost& operator=(const PosixHost&) = delete;

  int open_directory(const char* path) override {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail_with_errno();
    filesystems_.forget(fd);
    return fd;
  }

  // The listed id is not compared: see EntryName.
  int open_directory_at(int dir, EntryName entry) override {
    const char* const name = entry.stored;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // Opened first so that it fails rather than cross into another mount: a directory opened
    // that way is on its parent's file system, whose name is then already known.
    int first_error = 0;
    if (openat2_works_.load(std::memory_order_relaxed)) {
      struct open_how how {};
      how.flags = static_cast<std::uint64_t>(kFlags);
      how.resolve = RESOLVE_NO_XDEV;
      const long fd = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
      if (fd >= 0) {
        filesystems_.inherit(static_cast<int>(fd), dir);
        return static_cast<int>(fd);
      }
      first_error = errno;
    }
    // A mount point, or any failure: the plain opening decides, and gives its own reasons.
    const int fd = ::openat(dir, name, kFlags);
    if (fd >= 0) {
      // Where the plain opening succeeds and openat2 failed for another reason than a mount,
      // openat2 is missing or refused here: it is not tried again.
      if (first_error != 0 && first_error != EXDEV) {
        openat2_works_.store(false, std::memory_order_relaxed);
      }
      filesystems_.forget(fd);
      return fd;
    }
    // O_NOFOLLOW refuses a link with ELOOP: for the walk it is simply not a directory.
    return errno == ELOOP ? fail(err::kNotDirectory) : fail_with_errno();
  }

  int read_directory(int dir, EntrySink& sink) override {
    char* const buffer = listing_buffer();
    if (buffer == nullptr) return fail(err::kNoMemory);
    for (;;) {
      const ssize_t got = ::getdents64(dir, buffer, kListingBuffer);
      if (got == 0) return 0;
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail_with_errno();
      }
      for (ssize_t at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
        if (sink.add(name_of(*entry), entry_type(entry->d_type), entry->d_ino) != 0) return -1;
        at += entry->d_reclen;
      }
    }
  }

  int filesystem_name(int dir, char* buffer, std::size_t size) override {
    long magic = 0;
    if (!filesystems_.known(dir, magic)) {
      struct statfs info {};
      if (::fstatfs(dir, &info) != 0) return fail_with_errno();
      magic = static_cast<long>(info.f_type);
      filesystems_.learn(dir, magic);
    }
    if (size == 0) return fail(err::kInvalid);
    const char* label = filesystem_label(magic);
    if (label != nullptr) {
      // A plain copy rather than a formatted print: this runs for every directory of a walk.
      const std::size_t length = std::min(std::strlen(label), size - 1);
      std::memcpy(buffer, label, length);
      buffer[length] = '\0';
    } else {
      std::snprintf(buffer, size, "FS%lX", static_cast<unsigned long>(magic));
    }
    return 0;
  }

  int close(int fd) override {
    filesystems_.forget(fd);
    return ::close(fd) == 0 ? 0 : fail_with_errno();
  }

  PathRules path_rules() const override { return kPosixPaths; }
  std::string_view walk_refusal() override { return {}; }

  int status(const char* path, Status& out) override {
    struct stat st {};
    if (::stat(path, &st) != 0) return fail_with_errno();
    fill(st, out);
    return 0;
  }

  int status_of(int fd, Status& out) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail_with_errno();
    fill(st, out);
    return 0;
  }

  int status_at(int dir, EntryName entry, Status& out) override {
    struct stat st {};
    if (::fstatat(dir, entry.stored, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_with_errno();
    fill(st, out);
    return 0;
  }

  int make_writable_at(int dir, EntryName entry, std::uint32_t& previous) override {
    return with_entry(dir, entry.stored, [&](int fd, const struct stat& st) {
      previous = st.st_mode & 07777;
      if (S_ISLNK(st.st_mode) || (st.st_mode & S_IWUSR) != 0) return 0;
      return change_mode(fd, (st.st_mode & 07777) | S_IWUSR);
    });
  }

  int restore_attributes_at(int dir, EntryName entry, std::uint32_t previous) override {
    return with_entry(dir, entry.stored, [&](int fd, const struct stat& st) {
      if (S_ISLNK(st.st_mode) || (st.st_mode & 07777) == previous) return 0;
      return change_mode(fd, static_cast<mode_t>(previous & 07777));
    });
  }

  int remove_at(int dir, EntryName entry) override {
    return ::unlinkat(dir, entry.stored, 0) == 0 ? 0 : fail_with_errno();
  }

  bool deletes_read_only_files() const override { return false; }

  void upper_case(unsigned char* bytes, std::size_t count) override {
    const locale_t locale = user_locale();
    for (std::size_t i = 0; i < count; ++i) {
      const int upper = locale != nullptr ? ::toupper_l(bytes[i], locale) : std::toupper(bytes[i]);
      bytes[i] = static_cast<unsigned char>(upper);
    }
  }

  long read(int fd, char* buffer, std::size_t size) override {
    const ssize_t got = ::read(fd, buffer, size);
    return got >= 0 ? static_cast<long>(got) : fail_with_errno();
  }

  long write(int fd, const char* data, std::size_t size) override {
    if (first_signal != 0) return write_promptly(fd, data, size);
    const ssize_t put = ::write(fd, data, size);
    return put >= 0 ? static_cast<long>(put) : fail_with_errno();
  }

  int wait_writable(int fd, unsigned long noted) override {
    // The caught signals are held back from the test of the count until ppoll() lets them in,
    // so that one that comes in between still ends the wait instead of being missed by it.
    sigset_t previous;
    ::sigprocmask(SIG_BLOCK, &caught_, &previous);
    int result = 0;
    if (signals_noted() != noted) {
      result = fail(err::kInterrupted);
    } else {
      // Once a signal has been noted, the program is ending: it waits a while, not for ever.
      const timespec patience = kPatience;
      pollfd target{fd, POLLOUT, 0};
      const int ready = ::ppoll(&target, 1, first_signal != 0 ? &patience : nullptr, &previous);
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

  void make_refused_writes_fail() override {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
  }

  void catch_signals() override {
    walking_thread.store(static_cast<pid_t>(::syscall(SYS_gettid)), std::memory_order_relaxed);
    const sigset_t wanted = stop_signals();
    struct sigaction action {};
    action.sa_handler = note_signal;
    action.sa_mask = wanted;
    // Without SA_RESTART: a write blocked on a reader that never comes must return when a signal
    // asks the program to end, or the program would wait for ever.
    action.sa_flags = 0;
    for (int signal = 1; signal < NSIG; ++signal) {
      if (sigismember(&wanted, signal) != 1) continue;
      struct sigaction previous {};
      // Ignored by whoever started us (nohup, a background job): it stays ignored.
      if (::sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
      if (::sigaction(signal, &action, nullptr) == 0) sigaddset(&caught_, signal);
    }
  }

  Thread start_thread(std::function<void()> work) override {
    // Every thread's allocations go to the one heap: a heap of its own per thread reserves 64 MiB
    // of address space, which a limit on it would not have room for.
    std::call_once(one_heap_, [] { ::mallopt(M_ARENA_MAX, 1); });
    // A new thread starts with its creator's signal mask: every signal but the caught ones is
    // blocked around the start, and so stays blocked on the new thread. A caught one sent to it
    // alone is passed on to the walking thread (note_signal).
    sigset_t blocked;
    sigset_t previous;
    sigfillset(&blocked);
    for (int signal = 1; signal < NSIG; ++signal) {
      if (sigismember(&caught_, signal) == 1) sigdelset(&blocked, signal);
    }
    ::pthread_sigmask(SIG_SETMASK, &blocked, &previous);
    struct Unblock {
      const sigset_t& previous;
      ~Unblock() { ::pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
    } unblock{previous};
    return Thread(std::make_unique<PosixThread>(std::move(work), kWorkerStack));
  }

  // A stack limit (`ulimit -s`) of four times what is needed or more leaves three quarters of it
  // at least to the program, since the kernel gives the program's arguments and environment a
  // quarter of such a limit at most: room enough. Under a smaller limit the program runs on a
  // thread of its own, whose stack the limit does not bound.
  int run_with_stack(std::size_t needed, const std::function<int()>& body) override {
    rlimit limit{};
    if (::getrlimit(RLIMIT_STACK, &limit) == 0 &&
        (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 4 * needed)) {
      return body();
    }
    std::call_once(one_heap_, [] { ::mallopt(M_ARENA_MAX, 1); });
    int result = -1;
    try {
      PosixThread([&] { result = body(); }, needed).join();
    } catch (const std::system_error& error) {
      return fail(table_code(error.code().value()));
    } catch (const std::bad_alloc&) {
      return fail(err::kNoMemory);
    }
    return result;
  }

  int caught_signal() override { return first_signal; }

  unsigned long signals_noted() override { return static_cast<unsigned long>(noted_count); }

  [[noreturn]] void end_by_signal(int signal) override {
    // A core file of this clean stop (SIGQUIT and SIGXCPU leave one by default) would show
    // nothing of use, and could land in the very tree that was just cleaned.
    struct rlimit core {};
    if (::getrlimit(RLIMIT_CORE, &core) == 0) {
      core.rlim_cur = 0;
      ::setrlimit(RLIMIT_CORE, &core);
    }
    ::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);  // only if the signal's default action did not end the process
  }

 private:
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

  // The LC_CTYPE locale that the environment names, loaded only when first needed (a listing of
  // a "FAT" or "CDFS" directory, a path shown on a terminal): loading it costs more than a walk
  // of a small tree. The program's own global locale stays "C". nullptr where it cannot be had.
  locale_t user_locale() {
    std::call_once(locale_loaded_, [this] { locale_ = newlocale(LC_CTYPE_MASK, "", nullptr); });
    return locale_;
  }

  // Opens the entry itself, never its target, and hands the change of mode that descriptor with
  // the entry's status: a name swapped for a link between the steps can then not redirect it.
  template <typename Change>
  static int with_entry(int dir, const char* name, const Change& change) {
    const int fd = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail_with_errno();
    const DescriptorCloser closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail_with_errno();
    return change(fd, st);
  }

  sigset_t caught_ = empty_signal_set();
  std::once_flag one_heap_;
  std::once_flag locale_loaded_;
  locale_t locale_ = nullptr;
  std::once_flag text_known_;
  TerminalText text_ = TerminalText::other;
  // The terminals whose NOFLSH keep_terminal_output() set: one per standard stream at most.
  struct KeptTerminal {
    int fd = -1;
    dev_t device = 0;
  };
  std::array<KeptTerminal, 2> kept_terminals_{};
  std::size_t kept_count_ = 0;
  FilesystemCache filesystems_;
  std::atomic<bool> openat2_works_ = true;
};

}  // namespace

Host& system_host(Build /*build*/) {
  static PosixHost host;
  return host;
}

}  // namespace host
