// Fakes of the process's faces for tests: the signals noted, the process that catches them and
// ends by them, and threads that are counted.
#pragma once

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "host/process.hpp"
#include "host/signals.hpp"
#include "host/threads.hpp"
#include "support/fake_record.hpp"

namespace fake {

// Signals that a test notes itself, as the real host's handler notes them.
// Asked from several threads at once where deletions run beside the walk.
class Signals final : public host::Signals {
 public:
  std::atomic<bool> caught = false;      // Process::catch_signals() was called
  std::atomic<int> pending = 0;          // what caught_signal() answers once signals are caught
  std::atomic<unsigned long> noted = 0;  // what signals_noted() answers
  void note(int signal) {
    int none = 0;
    pending.compare_exchange_strong(none, signal);
    ++noted;
  }

  int caught_signal() override { return caught ? pending.load() : 0; }
  unsigned long signals_noted() override { return noted; }
};

class Process final : public host::Process {
 public:
  Process(Record& record, fake::Signals& signals) : record_(record), signals_(signals) {}

  // See Record::fail.
  void fail(const std::string& operation, const std::string& name, int code, int times = -1) {
    record_.fail(operation, name, code, times);
  }

  // What arguments() gives in place of main()'s arguments, when not empty; the program's path
  // first.
  std::vector<std::string> system_arguments;
  // What walk_refusal() answers.
  std::string refusal;
  bool refused_writes_fail = false;  // make_refused_writes_fail() was called
  // What write_out_at_signal() was last given: a test calls it as the host's event would.
  std::function<void()> close_write_out;
  // What end_by_signal throws, since a fake cannot end the test's process.
  struct Ended {
    int signal;
  };

  // host::Process
  int arguments(int& argc, const char* const*& argv) override {
    const std::lock_guard lock(record_.mutex);
    int code = 0;
    if (!record_.enter("arguments", "", code)) return host::fail(code);
    if (system_arguments.empty()) return 0;
    argument_pointers_.clear();
    for (const std::string& argument : system_arguments) {
      argument_pointers_.push_back(argument.c_str());
    }
    argument_pointers_.push_back(nullptr);
    argc = static_cast<int>(system_arguments.size());
    argv = argument_pointers_.data();
    return 0;
  }
  std::string_view walk_refusal() override { return refusal; }
  void make_refused_writes_fail() override {
    const std::lock_guard lock(record_.mutex);
    int code = 0;
    record_.enter("make_refused_writes_fail", "", code);
    refused_writes_fail = true;
  }
  void catch_signals() override {
    const std::lock_guard lock(record_.mutex);
    int code = 0;
    record_.enter("catch_signals", "", code);
    signals_.caught = true;
  }
  void write_out_at_signal(const std::function<void()>& write_out) override {
    close_write_out = write_out;
  }
  [[noreturn]] void end_by_signal(int signal) override { throw Ended{signal}; }
  int caught_signal() override { return signals_.caught_signal(); }
  unsigned long signals_noted() override { return signals_.signals_noted(); }

 private:
  Record& record_;
  fake::Signals& signals_;
  std::vector<const char*> argument_pointers_;
};

// Threads of the C++ library, counted; `most` of them at once can be had, and starting one
// more throws as the host does when no thread or address space is left.
class Threads final : public host::Threads {
 public:
  std::atomic<int> started{0};  // by start_thread, joined or not
  int most = 1 << 20;

  host::Thread start_thread(std::function<void()> work) override {
    if (started >= most) throw std::system_error(EAGAIN, std::generic_category());
    ++started;
    return host::standard_thread(std::move(work));
  }
};

}  // namespace fake
