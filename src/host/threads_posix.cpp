// The threads of the POSIX host, and the stack the program runs on.
//
// What may go in this file: starting and ending threads on stacks that the host maps itself, and
// the stack limit of the process. Nothing of files or streams.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "host/errors_posix.hpp"
#include "host/host_posix.hpp"
#include "host/process_posix.hpp"

namespace host::posix {
namespace {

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

// Every thread's allocations go to the one heap: a heap of its own per thread reserves 64 MiB of
// address space, which a limit on it would not have room for.
void use_one_heap() {
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_ARENA_MAX, 1); });
}

class PosixThreads final : public Threads {
 public:
  Thread start_thread(std::function<void()> work) override {
    use_one_heap();
    // A new thread starts with its creator's signal mask: every signal but the caught ones is
    // blocked around the start, and so stays blocked on the new thread. A caught one sent to it
    // alone is passed on to the walking thread (note_signal).
    sigset_t blocked;
    sigset_t previous;
    sigfillset(&blocked);
    for (int signal = 1; signal < NSIG; ++signal) {
      if (sigismember(&caught_signals(), signal) == 1) sigdelset(&blocked, signal);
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
    use_one_heap();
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
};

}  // namespace

Threads& threads() {
  static PosixThreads threads;
  return threads;
}

}  // namespace host::posix
