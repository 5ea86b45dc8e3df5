// Runs the built program as a user would: standard input, output and error as pipes.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testing_process {

struct Result {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or 128 + the signal that ended the process
  bool operator==(const Result&) const = default;
};

struct Options {
  std::string input;               // written to standard input, which is then closed
  int input_fd = -1;               // if set, standard input is this open descriptor
  std::string input_file;          // if set, standard input is this file instead
  std::string working_directory;   // if set, the program starts there
  bool close_stdout = false;       // start with standard output closed
  std::string stdout_file;         // if set, standard output goes to this file
  std::function<void()> in_child;  // run in the child before the program starts
  std::string program;             // if set, run this copy of the program instead
};

// The program's text with every "\n" as the program writes it: "\r\n".
std::string crlf(const std::string& text);

// For Options::in_child: the program runs as the ordinary user the tests borrow (needs root).
void become_nobody();

// Waits until process `pid` is blocked in the system call `number` on descriptor `fd` (on any
// first argument where `fd` is negative), as the kernel shows it. Gives up when the process
// ends, or after a generous while, only so that a broken program fails a test instead of
// hanging it.
bool wait_until_blocked_in(int pid, long number, int fd);

// Waits for the child `pid` to end and sets `status` as waitpid() gives it. Gives up after a
// generous while, only so that a program that never ends fails a test instead of hanging it:
// the child is then killed and false returned.
bool wait_for_exit(int pid, int& status);

// Everything that can still be read from `fd`, up to its end.
std::string read_to_end(int fd);

// The path of the program under test.
const char* program();

Result run(const std::vector<std::string>& args, const Options& options = {});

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

}  // namespace testing_process
