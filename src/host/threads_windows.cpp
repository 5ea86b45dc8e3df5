// The threads of the Windows host.
//
// What may go in this file: starting threads, and the stack the program runs on. Nothing of
// files or streams.
#include "host/host_windows.hpp"

namespace host::windows {
namespace {

// Threads of the C++ library; the program's own stack is the one the linker gave it (1 MiB),
// which no limit of the user's shrinks.
class WindowsThreads final : public Threads {
 public:
  Thread start_thread(std::function<void()> work) override {
    return standard_thread(std::move(work));
  }
};

}  // namespace

Threads& threads() {
  static WindowsThreads threads;
  return threads;
}

}  // namespace host::windows
