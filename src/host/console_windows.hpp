// The standard streams of the Windows host, the console among them, and its control events.
//
// What may go in this file and in console_windows.cpp: reading and writing the standard
// streams (the console as text, files and pipes as bytes), what kind of stream each is, and the
// console control events (Ctrl-C, Ctrl-Break, a closed window, a logoff, a shutdown) with the
// cutting short of an output write that one of them interrupts and the writing out of what the
// program holds before the system ends it; which disk file a stream writes to, asked of the file
// operations (files_windows.hpp). Nothing else of files or directories.
#pragma once
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "host/files_windows.hpp"
#include "host/streams.hpp"
#include "host/utf16.hpp"

namespace host::windows {

// The handle of a standard stream, 0 to 2.
HANDLE standard_handle(int fd);

// How an interrupted console program ends.
constexpr UINT kControlCExit = 0xC000013AU;  // STATUS_CONTROL_C_EXIT

// From now on the console's control events are noted, for the thread that calls this: Ctrl-C,
// Ctrl-Break, and the events after which the system ends the process a few seconds later,
// whatever it is doing (a closed console window, a logoff, a shutdown).
void catch_control_events();
// From now on the first event of the latter kind calls `work` from its own thread (see
// Process::write_out_at_signal). An empty function ends that, once a call under way has ended.
void write_out_at_close(const std::function<void()>& work);
// The first event noted, plus one, or 0.
int caught_event();
// How many events have been noted.
unsigned long events_noted();

// The Streams face of the Windows host; `files` tells which disk file a stream writes to.
class WindowsStreams final : public Streams {
 public:
  explicit WindowsStreams(nt::Files& files) : files_(files) {}

  long read(int fd, char* buffer, std::size_t size) override;
  long write(int fd, const char* data, std::size_t size) override;
  int wait_writable(int fd, unsigned long noted) override;
  InputInfo input_info(int fd) override;
  // A person reads there: a console, or the pipe of an MSYS or Cygwin terminal.
  bool is_terminal(int fd) override { return stream_kind(fd) != Stream::other; }
  // The program's text is UTF-8, which a console gets as characters (WriteConsoleW) whatever
  // its bytes; an MSYS or Cygwin terminal gets the same bytes as a file does.
  TerminalText terminal_text() override { return TerminalText::characters; }
  // Ctrl-C throws nothing away that was written to a console or a terminal's pipe.
  void keep_terminal_output() override {}
  void restore_terminals() override {}
  int stream_target(int fd, StreamTarget& out) override;
  // No limit is known here: a full disk is found by the write that it refuses.
  StreamRoom stream_room(int /*fd*/) override { return {}; }

 private:
  // A console shows text, not bytes: what the program writes there (UTF-8) goes out as UTF-16,
  // so that it shows correctly whatever the console's code page.
  class ConsoleWriter {
   public:
    // Returns 0, or -1 with the error code set.
    int write(HANDLE console, std::string_view text);

   private:
    utf16::Utf8Pieces pieces_;
  };

  // Console input arrives a line at a time; it is handed out byte by byte in UTF-8. A line that
  // begins with Ctrl-Z ends the input, as on every Windows console.
  class ConsoleReader {
   public:
    // Returns the count (0 at the end), or -1 with the error code set.
    long read(HANDLE console, char* buffer, std::size_t size);

   private:
    int read_line(HANDLE console);

    std::string line_;
    std::size_t next_ = 0;
    bool ended_ = false;
  };

  // What a standard stream is: a console takes text (WriteConsoleW, ReadConsoleW); the pipe of
  // an MSYS or Cygwin terminal (Git Bash, mintty) takes bytes, as a file does, but a person
  // reads it as a console.
  enum class Stream : std::uint8_t { unknown, console, terminal_pipe, other };

  Stream stream_kind(int fd);
  bool is_console(int fd) { return stream_kind(fd) == Stream::console; }
  static bool is_terminal_pipe(HANDLE pipe);

  nt::Files& files_;
  Stream streams_[3] = {Stream::unknown, Stream::unknown, Stream::unknown};
  ConsoleWriter console_output_;
  ConsoleWriter console_error_;
  ConsoleReader console_input_;
};

}  // namespace host::windows
