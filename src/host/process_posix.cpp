// The process of the POSIX host: its signals and its environment's locale.
//
// What may go in this file: see process_posix.hpp.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include "host/process_posix.hpp"

#include "host/host_posix.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>

namespace host::posix {
namespace {

// The only state that the signal handler touches: written by the handler, read by the program.
volatile sig_atomic_t first_noted = 0;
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
    if (first_noted == 0) first_noted = signal;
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

sigset_t empty_signal_set() noexcept {
  sigset_t set;
  sigemptyset(&set);
  return set;
}

// The signals that catch_signals() caught: written on the walking thread before any worker of
// the walk starts, and only read after.
sigset_t caught = empty_signal_set();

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
      if (::sigaction(signal, &action, nullptr) == 0) sigaddset(&caught, signal);
    }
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
};

}  // namespace

Process& process() {
  static PosixProcess process;
  return process;
}

int first_signal() {
  return first_noted;
}

unsigned long signals_noted() {
  return static_cast<unsigned long>(noted_count);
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
