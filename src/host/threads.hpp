// Threads, and the stack the program runs on.
//
// Used by: the walk's read-ahead (fstree/readahead.hpp), whose workers list directories, the
// deletions made beside the walk (deletions.hpp), and main(), which runs the program on a stack
// of the size it needs. Implemented by threads_posix.cpp and threads_windows.cpp; the tests' fake
// is in tests/support/. Errors follow host/errors.hpp.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "host/errors.hpp"

namespace host {

// A thread that Threads::start_thread started: join() waits for its end, and gives its stack
// back; detach() lets it end alone (after a signal, when the process is about to end), and its
// stack may then stay mapped until the process ends. Destroyed still running, it is joined.
class Thread {
 public:
  class Running {
   public:
    virtual ~Running() = default;
    virtual void join() = 0;
    virtual void detach() = 0;
  };

  Thread() = default;
  explicit Thread(std::unique_ptr<Running> running) : running_(std::move(running)) {}
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& other) noexcept {
    join();
    running_ = std::move(other.running_);
    return *this;
  }
  ~Thread() { join(); }

  void join() {
    if (running_) running_->join();
    running_.reset();
  }
  void detach() {
    if (running_) running_->detach();
    running_.reset();
  }

 private:
  std::unique_ptr<Running> running_;
};

class Threads {
 public:
  virtual ~Threads() = default;

  // Starts `work` on a thread of its own, with a stack sized for reading a directory and its
  // allocations in the program's one heap, so that threads cost little memory and address
  // space; joined, the thread gives its stack back at once. A signal of the program's that
  // reaches the thread (sent to it alone) is passed on to the thread that called
  // Process::catch_signals(), so that it reaches the thread that walks and interrupts whatever
  // that waits for. Throws std::system_error when no thread can be had. Every operation of the
  // other faces may be called from several threads at once, on different descriptors.
  virtual Thread start_thread(std::function<void()> work) = 0;
  // Runs `body`, the program's own work, on a stack with room for `needed` bytes, whatever stack
  // limit the program was started with: on the calling thread where its limit leaves that much,
  // otherwise on a thread with a stack of that size, which the calling thread waits for.
  // Returns what `body` returns, or -1 with host::error_code set, having run nothing, when no
  // such thread can be had.
  virtual int run_with_stack(std::size_t /*needed*/, const std::function<int()>& body) {
    return body();
  }
};

// A thread of the C++ library's own, for a host that has nothing better.
inline Thread standard_thread(std::function<void()> work) {
  class Standard final : public Thread::Running {
   public:
    explicit Standard(std::function<void()> work) : thread_(std::move(work)) {}
    void join() override { thread_.join(); }
    void detach() override { thread_.detach(); }

   private:
    std::thread thread_;
  };
  return Thread(std::make_unique<Standard>(std::move(work)));
}

}  // namespace host
