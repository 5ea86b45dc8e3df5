// Whether the program has been asked to end: a signal (POSIX) or a console event (Windows) noted
// since the user said "yes". Only the asking side: catching and ending are the process's
// (host/process.hpp).
//
// Used by: the walk and its read-ahead, which stop waiting; the cleaning step, which stops
// between two files; the console, whose writes give way. Implemented by process_posix.cpp and
// process_windows.cpp; the tests' fake is in tests/support/.
#pragma once

namespace host {

class Signals {
 public:
  virtual ~Signals() = default;

  // The first signal noted since Process::catch_signals(), or 0.
  virtual int caught_signal() = 0;
  // How many signals have been noted since Process::catch_signals() (0 before): read before a
  // write or a wait and again after, it tells whether a signal came in between.
  virtual unsigned long signals_noted() = 0;
};

}  // namespace host
