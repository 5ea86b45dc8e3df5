// Runs the built program as a user would: standard input, output and error as pipes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testing_process {

struct Result {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or 128 + the signal that ended the process
  std::vector<std::size_t> out_writes;  // with Options::out_writes: the size of each write
  bool operator==(const Result&) const = default;
};

struct Options {
  std::string input;               // written to standard input, which is then closed
  int input_fd = -1;               // if set, standard input is this open descriptor
  std::string input_file;          // if set, standard input is this file instead
  std::string working_directory;   // if set, the program starts there
  bool close_stdout = false;       // start with standard output closed
  std::string stdout_file;         // if set, standard output goes to this file
  std::function<void()> in_child;  // run in the child before the program starts (POSIX only)
  std::string program;             // if set, run this copy of the program instead
  // Standard output keeps the program's writes apart (a sequenced-packet socket on POSIX, a
  // message pipe on Windows), and Result::out_writes tells their sizes.
  bool out_writes = false;
  // Variables set for the program (an empty value removes one). On Windows the program gets
  // MORVANTE_UNDER_WINE=1 unless this names it, so that it walks the tests' trees under wine.
  std::map<std::string, std::string> environment;
  // Windows: with out_writes, the name of the pipe that standard output is (below \\.\pipe\).
  std::string out_pipe_name;
};

// The program's text with every "\n" as the program writes it: "\r\n".
std::string crlf(const std::string& text);

// The path of the program under test.
const char* program();

Result run(const std::vector<std::string>& args, const Options& options = {});

#ifdef _WIN32
// A program left running in a console of its own, with its standard streams as pipes that the
// test holds, each of which takes `pipe_size` bytes before a write to it waits: for tests that
// send it console events. Arguments are UTF-8, where a lone surrogate may stand in the three
// bytes that UTF-8 would give it (ED A0..BF xx), as it does in run().
class InConsole {
 public:
  InConsole(const std::vector<std::string>& args, unsigned long pipe_size);
  ~InConsole();  // ends the program if it still runs
  InConsole(const InConsole&) = delete;
  InConsole& operator=(const InConsole&) = delete;

  void write_input(const std::string& text);
  // How many bytes wait in the standard output pipe.
  unsigned long output_waiting();
  // Sends Ctrl-C to the program's console (the test process ignores it from then on); false when
  // that cannot be done.
  bool send_ctrl_c();
  // Delivers the console event `event` (CTRL_LOGOFF_EVENT, for one) to the program alone, as the
  // system does: its handlers run on a thread that the event starts in it. False when that
  // cannot be done.
  bool send_event(unsigned long event);
  // Waits for the program's end, and sets its exit status. Gives up after a generous while, only
  // so that a program that never ends fails a test instead of hanging it: false then.
  bool wait_for_exit(int& status);
  // Everything that can still be read from standard output or error, up to its end: once the
  // program has ended.
  std::string read_output();
  std::string read_errors();

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
};
#endif

#ifndef _WIN32
// For Options::in_child: the program runs as the ordinary user the tests borrow (needs root).
void become_nobody();

// Waits until process `pid` is blocked in the system call `number` on descriptor `fd` (on any
// first argument where `fd` is negative), as the kernel shows it. Gives up when the process
// ends, or after a generous while, only so that a broken program fails a test instead of
// hanging it.
bool wait_until_blocked_in(int pid, long number, int fd);

// Whether the first thread of process `pid` has ended, which ends the program, although the
// kernel may keep another thread (one inside a FUSE request its server has taken) for a while.
bool first_thread_ended(int pid);
// Waits until it has; false when it still has not after a generous while.
bool wait_until_first_thread_ended(int pid);

// Waits for the child `pid` to end and sets `status` as waitpid() gives it. Gives up after a
// generous while, only so that a program that never ends fails a test instead of hanging it:
// the child is then killed and false returned.
bool wait_for_exit(int pid, int& status);

// Everything that can still be read from `fd`, up to its end.
std::string read_to_end(int fd);

// A program left running, with its standard streams as pipes that the test holds, for tests that
// watch it while it runs.
struct Running {
  int pid;
  int in;   // the write end of its standard input
  int out;  // the read end of its standard output
  int err;  // the read end of its standard error
};
// `in_child` runs in the child before the program starts.
Running start(const std::vector<std::string>& args, const std::function<void()>& in_child = {});

#endif

}  // namespace testing_process
