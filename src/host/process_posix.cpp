// The process of the POSIX host: its signals and its environment's locale.
//
// What may go in this file: see process_posix.hpp.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include "host/process_posix.hpp"

#include "host/host_posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>

namespace host::posix {
namespace {

// The only state that the signal handler touches: written by the handler and by the thread that
// writes out the held lines, read by the program. Atomics that take no lock may be used in a
// handler.
std::atomic<int> first_noted = 0;
std::atomic<unsigned long> noted_count = 0;
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<unsigned long>::is_always_lock_free);
// The thread that walks, and so the one whose waits a signal must cut short; 0 before signals
// are caught.
std::atomic<pid_t> walking_thread = 0;
static_assert(std::atomic<pid_t>::is_always_lock_free);
// Where a noted signal wakes the thread that writes out the held lines (an eventfd), or -1.
std::atomic<int> write_out_wake = -1;

// Notes a signal that the program took from outside, and passes a copy on to the walking thread,
// unless that is the calling thread, so that the waits there that a signal can cut are cut short.
void take(int signal) {
  int none = 0;
  first_noted.compare_exchange_strong(none, signal, std::memory_order_relaxed);
  noted_count.fetch_add(1, std::memory_order_relaxed);  // only compared: a wrap does no harm
  const pid_t walker = walking_thread.load(std::memory_order_relaxed);
  if (walker != 0 && static_cast<pid_t>(::syscall(SYS_gettid)) != walker) {
    ::syscall(SYS_tgkill, ::getpid(), walker, signal);
  }
}

void wake(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

// Whether the signal is a copy that this program passed on to its walking thread (below, and the
// thread that writes out the held lines), noted when it was first taken: counted again, it would
// cut short a write begun after the signal, which must be made.
bool passed_on(const siginfo_t* info) {
  return info != nullptr && info->si_code == SI_TKILL && info->si_pid == ::getpid();
}

// Runs with every caught signal blocked, so that no two runs overlap. A signal sent to another
// thread of the program alone (tgkill) is noted there at once, since the walking thread may be in
// a wait that no signal cuts short, and a copy is passed on to the walking thread to cut short
// the waits that a signal can cut. The thread that writes out the held lines is woken.
extern "C" void note_signal(int signal, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  if (!passed_on(info)) {
    take(signal);
    if (const int fd = write_out_wake.load(std::memory_order_relaxed); fd >= 0) wake(fd);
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

sigset_t empty_signal_set() noexcept {
  sigset_t set;
  sigemptyset(&set);
  return set;
}

// The signals that catch_signals() caught: written on the walking thread before any worker of
// the walk starts, and only read after.
sigset_t caught = empty_signal_set();

// A descriptor of the program's own never takes the number of a closed standard stream: a write
// meant for that stream would reach it.
int above_standard_streams(int fd) {
  if (fd < 0 || fd > kStderr) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kStderr + 1);
  ::close(fd);
  return moved;
}

// Writes out the lines that the program holds, from a thread of its own, at every caught signal.
// The walking thread may wait in the kernel where no signal cuts the wait short (a FUSE request
// that its server has taken and does not answer, an NFS server that does not answer), and the
// kernel hands a signal sent to the process to that very thread, which takes it only once the
// wait ends. So this thread also takes such a signal itself (a signalfd sees the signals that wait
// for a thread), notes it and passes it on to the walking thread, as the handler would.
class WriteOutAtSignal {
 public:
  WriteOutAtSignal() = default;
  WriteOutAtSignal(const WriteOutAtSignal&) = delete;
  WriteOutAtSignal& operator=(const WriteOutAtSignal&) = delete;
  ~WriteOutAtSignal() { stop(); }

  // Without a thread or the descriptors for it, the lines go out when the walking thread can
  // write them, as they would without this.
  void start(const std::function<void()>& write_out) {
    stop();
    if (!write_out || wake_descriptor() < 0) return;
    const sigset_t watched = stop_signals();
    signals_ = above_standard_streams(::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK));
    if (signals_ < 0) return;
    write_out_ = write_out;
    stopping_.store(false);
    try {
      thread_ = threads().start_thread([this] {
        // Every signal blocked: the kernel never picks this thread to run the handler, and its
        // waits are never cut short.
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
        watch();
      });
    } catch (const std::system_error&) {
      close_signals();
      return;
    }
    write_out_wake.store(wake_descriptor(), std::memory_order_relaxed);
  }

  // Waits for a writing under way to end.
  void stop() {
    if (signals_ < 0) return;
    write_out_wake.store(-1, std::memory_order_relaxed);
    stopping_.store(true);
    wake(wake_descriptor());
    thread_.join();
    close_signals();
    write_out_ = nullptr;
  }

 private:
  // Made once and never closed: a handler that read it just before stop() may still write to
  // it, and must not write to a descriptor that another opening took over.
  static int wake_descriptor() {
    static const int fd = above_standard_streams(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return fd;
  }

  void watch() {
    std::array<pollfd, 2> waits{{{signals_, POLLIN, 0}, {wake_descriptor(), POLLIN, 0}}};
    while (!stopping_.load()) {
      if (::poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR) return;
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t got = ::read(wake_descriptor(), &count, sizeof count);
      take_waiting_signals();
      if (!stopping_.load() && first_noted.load(std::memory_order_relaxed) != 0) write_out_();
    }
  }

  void take_waiting_signals() const {
    signalfd_siginfo info{};
    while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      take(static_cast<int>(info.ssi_signo));
    }
  }

  void close_signals() { ::close(std::exchange(signals_, -1)); }

  std::function<void()> write_out_;
  int signals_ = -1;
  std::atomic<bool> stopping_ = false;
  Thread thread_;
};

class PosixProcess final : public Process {
 public:
  void make_refused_writes_fail() override {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
  }

  void catch_signals() override {
    walking_thread.store(static_cast<pid_t>(::syscall(SYS_gettid)), std::memory_order_relaxed);
    const sigset_t wanted = stop_signals();
    struct sigaction action {};
    action.sa_sigaction = note_signal;
    action.sa_mask = wanted;
    // Without SA_RESTART: a write blocked on a reader that never comes must return when a signal
    // asks the program to end, or the program would wait for ever.
    action.sa_flags = SA_SIGINFO;
    for (int signal = 1; signal < NSIG; ++signal) {
      if (sigismember(&wanted, signal) != 1) continue;
      struct sigaction previous {};
      // Ignored by whoever started us (nohup, a background job): it stays ignored.
      if (::sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
      if (::sigaction(signal, &action, nullptr) == 0) sigaddset(&caught, signal);
    }
  }

  void write_out_at_signal(const std::function<void()>& write_out) override {
    write_out_at_signal_.start(write_out);
  }

  int caught_signal() override { return posix::first_signal(); }

  unsigned long signals_noted() override { return posix::signals_noted(); }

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
  WriteOutAtSignal write_out_at_signal_;
};

}  // namespace

Process& process() {
  static PosixProcess process;
  return process;
}

int first_signal() {
  return first_noted.load(std::memory_order_relaxed);
}

unsigned long signals_noted() {
  return noted_count.load(std::memory_order_relaxed);
}

const sigset_t& caught_signals() {
  return caught;
}

locale_t user_locale() {
  // Kept to the end of the process: threads left to end with it may still be reading names.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "", nullptr);
  return locale;
}

}  // namespace host::posix
