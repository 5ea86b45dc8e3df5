// The process: its command line, where it runs, the signals that would end it, and its end.
//
// Used by: the command (command.hpp), which alone decides when signals are caught and how the
// process ends. Implemented by process_posix.cpp and process_windows.cpp; the tests' fake is in
// tests/support/. Errors follow host/errors.hpp.
#pragma once

#include <functional>
#include <string_view>

#include "host/signals.hpp"

namespace host {

class Process : public Signals {
 public:
  // Replaces `argc` and `argv`, main()'s own, by the program's arguments as UTF-8 text, valid for
  // the rest of the run. Where main() gets them as the program takes them (POSIX: the bytes as
  // they were given) they stay as they are; Windows takes them again from the system as UTF-16,
  // since main()'s may have come through a code page that turns look-alikes into '/' or '\'.
  // There an argument that is not valid UTF-16 keeps its lone surrogates in bytes that are not
  // UTF-8, so that a path made of it fails with kInvalid instead of naming another file.
  // Returns 0, or -1 with kNoMemory.
  virtual int arguments(int& /*argc*/, const char* const*& /*argv*/) { return 0; }
  // Empty when the walk may run where the process runs; otherwise why it must not, as a line for
  // standard error (Windows: under wine, which follows the links of the system it runs on).
  // Asked first, before the warning screen: a program that will not walk asks for no "yes".
  virtual std::string_view walk_refusal() { return {}; }

  // Called first thing: from then on a write that its destination refuses (a pipe that nobody
  // reads any more, a file grown to the size limit of the process) fails with its error
  // (kBrokenPipe, kFileTooLarge) instead of ending the process, so that the program can say so
  // and keep its report. A host where refused writes simply fail does nothing here.
  virtual void make_refused_writes_fail() = 0;
  // Called once the user has said "yes". From then on every signal that would end the process
  // when sent to it from outside (an interrupt, a termination or hang-up request, a CPU-time
  // limit, a user or timer signal; not a fault of the program itself) is only noted, so that
  // the program stops between two files and writes out its report first; a signal that the
  // process was started with ignored stays ignored. A noted signal cuts short a write or wait
  // that it interrupts: the write returns the count taken so far or fails with kInterrupted.
  // Before this call every such signal keeps its default action, since nothing has been changed
  // yet.
  virtual void catch_signals() = 0;
  // Called once the user has said "yes", before catch_signals(), with what writes out the lines
  // that the program holds unwritten; it may be called from any thread at any time, and writes
  // no line twice nor tears one (see console::Output). The host calls it from another thread than
  // the walking one where that thread may be kept from writing them when it should: POSIX at
  // every caught signal, since the walking thread may wait in the kernel where no signal cuts
  // the wait short (a server that does not answer) and so name nothing until it answers;
  // Windows at the events after which the process is ended from outside a short while later,
  // whatever the walking thread waits for (a closed console, a logoff, a shutdown).
  // Called again with an empty function before what `write_out` uses goes away; that waits for
  // a call under way to end. A host with no such case has nothing to do.
  virtual void write_out_at_signal(const std::function<void()>& /*write_out*/) {}
  // Ends the process by `signal`, a value that caught_signal() returned, as the signal itself
  // would have (without leaving a core file behind: the program stopped cleanly).
  [[noreturn]] virtual void end_by_signal(int signal) = 0;
};

}  // namespace host
