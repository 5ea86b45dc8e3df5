// The host's standard streams: reading the answer, writing the screen and the report, the
// terminals they may be on, and what their files are.
//
// Used by: the console (console.hpp), which every byte read or written passes through; the
// command, which keeps the terminals' output; the cleaning step, which never deletes the files
// of the program's own report (cleaner.hpp). Implemented by console_posix.cpp and
// console_windows.cpp; the tests' fake is in tests/support/. Errors follow host/errors.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/errors.hpp"

namespace host {

inline constexpr int kStdin = 0;
inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

// What a standard stream writes to, as far as the cleaning step must know it: it never deletes
// the file that receives the program's own report.
struct StreamTarget {
  enum class Kind : std::uint8_t {
    none,  // no disk file: a pipe, a console, a device, a closed stream
    file,  // a disk file, with `dev` and `ino` as FileSystem::status_at gives them for it
    // A disk file whose `ino` is known but not its volume: the cleaning step takes it to be on
    // the start directory's volume, which is the only one whose files the walk can delete on a
    // host that answers this (its walk never enters a volume mounted below the start).
    file_on_unknown_volume,
  };
  Kind kind = Kind::none;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

// What is known of standard input before it is read, for the Ctrl-Z rule of regular files.
struct InputInfo {
  bool regular_file = false;
  std::int64_t size = 0;    // only for a regular file
  std::int64_t offset = 0;  // the read position when asked, only for a regular file
};

// The room that a standard stream has left in its file, as far as the host can tell.
struct StreamRoom {
  bool limited = false;    // false: no file (a pipe, a terminal), or no limit known
  std::int64_t bytes = 0;  // how many more bytes a write may add
  int code = 0;            // what a write beyond them fails with: kFileTooLarge or kDiskFull
};

// What Streams::set_aside_room found for the bytes of a line still to be written.
enum class Room : std::uint8_t {
  not_a_file,  // a pipe, a terminal, a device that takes writes: a write waits or takes it all
  set_aside,   // a regular file whose file system has set the room aside for it: it will fit
  // It will not fit, with host::error_code set to the reason: the file system has not that room
  // (no space, a quota), it lies beyond the file-size limit, or the stream is closed or refuses
  // every write (/dev/full).
  none,
  unknown,    // a regular file whose file system cannot set room aside: only a write can tell
  predicted,  // this host sets no room aside: stream_room() tells what it can
};

// How a terminal shows the bytes of a path beyond ASCII, as far as keeping a file name from acting
// on it needs to know (console::path()).
enum class TerminalText : std::uint8_t {
  // The host hands the terminal characters, converted from UTF-8 itself (a Windows console).
  characters,
  // The locale's character set is UTF-8: a byte that is not part of valid UTF-8 is dropped or
  // replaced by the terminal, or taken as a C1 control.
  utf8,
  // Another character set, of the ISO 8859 kind: the bytes 0x80 to 0x9F are C1 controls.
  other,
};

class Streams {
 public:
  virtual ~Streams() = default;

  virtual long read(int fd, char* buffer, std::size_t size) = 0;
  // Writes at most `size` bytes and returns how many were taken. A destination that cannot take
  // any now and was opened not to wait fails with kWouldBlock: see wait_writable(). Once a
  // signal or console event has been noted (Signals::caught_signal() is not 0), no write waits
  // for its destination for more than about a second: a write under way when the signal comes is
  // cut short at once, a later one after about a second of waiting; either returns the count
  // taken so far, or fails with kInterrupted when it took nothing, so that a program asked to end
  // never waits for a reader that never comes. (On Windows only the walking thread's output
  // writes are cut short, never anything else it does: see console_windows.cpp.)
  virtual long write(int fd, const char* data, std::size_t size) = 0;
  // Whether that holds for a write from any thread (POSIX), or only for the walking thread's and
  // the one that writes out at a console event (Windows): a write begun after the event on any
  // other thread may wait for a reader for ever.
  virtual bool every_thread_gives_up_after_signal() const { return false; }
  // Waits until `fd`, whose write failed with kWouldBlock, can take bytes again. Returns 0, or
  // -1 with kInterrupted as soon as Signals::signals_noted() is no longer `noted` (at once where
  // it already differs), after about a second where a signal was noted before the wait, or with
  // the error of the wait itself. A return of 0 promises nothing: the next write tells.
  virtual int wait_writable(int fd, unsigned long noted) = 0;
  virtual InputInfo input_info(int fd) = 0;

  // --- Terminals -----------------------------------------------------------------------------
  virtual bool is_terminal(int fd) = 0;
  // How a terminal shows text here (POSIX: by the character set of the locale's LC_CTYPE, read
  // from the environment). Loading the locale costs more than a walk of a small tree: it is
  // asked only once a path is to be shown on a terminal, and the answer is kept.
  virtual TerminalText terminal_text() = 0;
  // Keeps the terminals that standard output and standard error are on from throwing away the
  // output queued for them when the user types an interrupt or quit character (POSIX: sets
  // their NOFLSH), until restore_terminals(). A terminal that already keeps it, or whose
  // settings cannot be changed, is left as it is.
  virtual void keep_terminal_output() = 0;
  // Puts back what keep_terminal_output() changed, and nothing else; does nothing where it
  // changed nothing.
  virtual void restore_terminals() = 0;

  // --- The files behind the streams ------------------------------------------------------------
  // What the standard stream `fd` writes to, learnt without any access right to it (a stream
  // opened for writing only may not even read its file's attributes). Returns 0, or -1 with the
  // reason for a disk file whose identity cannot be learnt at all.
  virtual int stream_target(int fd, StreamTarget& out) = 0;
  // Where the standard stream `fd` is a regular file, how many more bytes a write to it may add
  // (POSIX: the file-size limit of the process beyond its write position, and the free space of
  // its file system, whichever is less). Other writers may take some of that room meanwhile.
  virtual StreamRoom stream_room(int fd) = 0;
  // Where the standard stream `fd` is a regular file, sets aside in it the room of `bytes` more
  // bytes, `ahead` bytes past where its next write goes (the bytes held for it until then), so
  // that neither another writer nor a quota, a share's own limit or blocks that no write may use
  // can take that room from the write that comes later. Elsewhere it tells whether a write can
  // be made at all. See Room.
  virtual Room set_aside_room(int /*fd*/, std::int64_t /*ahead*/, std::int64_t /*bytes*/) {
    return Room::predicted;
  }
};

}  // namespace host
