// Text streams over the host's console: every byte the program reads or writes passes through
// host::Host::read and host::Host::write, never through a library stream.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/signals.hpp"
#include "host/streams.hpp"

namespace console {

// One piece of a print: the program's own text, or a path (see path()).
class Piece {
 public:
  // Any text, as it is: a literal, a std::string, a std::string_view.
  template <std::convertible_to<std::string_view> Text>
  Piece(const Text& text) : text_(text) {}  // NOLINT(google-explicit-constructor): listed bare

  std::string_view text() const { return text_; }
  bool is_path() const { return is_path_; }

 private:
  friend Piece path(std::string_view text);
  Piece(std::string_view text, bool is_path) : text_(text), is_path_(is_path) {}

  std::string_view text_;
  bool is_path_ = false;
};

// A path (a file name, the start path) to print. A terminal gets each control byte of it (0x01 to
// 0x1F and 0x7F) as '?', and each C1 control in its UTF-8 form (C2 80 to C2 9F) as one '?', so
// that a file name cannot move the cursor, forge or rewrite report lines or send commands to the
// terminal. Nor does it get a byte that it would drop, replace or act on and so show a name that
// does not exist: where it shows UTF-8, each byte that is not part of valid UTF-8 is one '?'
// (valid sequences stay whole); where it shows another character set, each byte 0x80 to 0x9F.
// Where it shows UTF-8 or characters, each character that reorders text (U+061C, U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069) is one '?' too, so that a name cannot show as another.
// A file or a pipe gets every byte as it is.
Piece path(std::string_view text);

// How a stream shows the bytes of a path: as a terminal that shows text so, or as they are.
using PathText = std::optional<host::TerminalText>;

// A path as a terminal that shows text as `text` gets it (see path()).
std::string shown_on_terminal(std::string_view path, host::TerminalText text);

// Standard output or standard error. Every "\n" goes out as "\r\n" (a path's on a terminal
// excepted: it is a control byte of a path); all other bytes go out as they are.
//
// A print that fails leaves the stream failed for good: that print and every later print or
// flush return -1 with host::error_code set to the first failure's code, and write nothing more.
// So a caller may check each print, or print on and check failed() once.
//
// A destination that is not ready and was opened not to wait (kWouldBlock) is waited for, and the
// write made again. A signal that the host notes while a write or that wait is under way gives it
// up: the stream fails with kInterrupted, so that a program asked to end does not wait for a
// reader that may never come. A signal noted before a write began does not keep it from being
// made, but the host then gives up a write that waits for its destination for about a second
// (see host::Host::write), and so does the stream. Interruptions that no signal explains are
// tried again, up to kMostInterruptions in a row. Once a signal has been noted, a buffered
// stream writes out each print as it is made.
//
// What a stream fails to write can go to another (send_unwritten_to): every line whose end the
// destination did not take goes there whole, from its first byte, so that one of the two holds
// each line.
//
// A buffered stream is NOT written by its destructor: the caller must call flush() at exit, and
// so gets to see whether the last bytes reached their destination.
//
// A stream may be used from several threads: each print and each flush is made whole under a lock
// of the stream's own (and, for what it passes on, of its fallback's, taken after its own), so
// that a flush from another thread (the Windows host's, at a console event, while the walk
// prints) neither writes a line twice nor writes one in the middle of another.
class Output {
 public:
  // Buffered output goes out in writes of exactly this many bytes, and the rest at flush().
  static constexpr std::size_t kBufferSize = 5120;

  // Unbuffered when standard output is a terminal, so that each print is seen at once;
  // otherwise fully buffered, so that a long report costs one write per kBufferSize bytes.
  static Output standard_output(host::Streams& streams, host::Signals& signals);
  // Always unbuffered.
  static Output standard_error(host::Streams& streams, host::Signals& signals);

  // Unbuffered: each print reaches the host whole, in one write unless the host takes part of
  // it, before the print returns. `terminal`: whether paths are shown for a terminal (path()).
  Output(host::Streams& streams, host::Signals& signals, int fd, bool buffered, bool terminal);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() = default;  // writes nothing; see flush()

  // Prints the pieces one after another as one print. Returns 0, or -1 on failure.
  int print(std::initializer_list<Piece> pieces) {
    return print_pieces(std::span(pieces.begin(), pieces.size()));
  }
  int print(std::string_view text) { return print({Piece(text)}); }
  // Writes what a buffered stream holds. Returns 0, or -1 on failure.
  int flush();

  // From now on, what this stream fails to write goes to `other` instead, as `other` shows text:
  // the line of the failed write whose end was not taken, whole (its first bytes may have been
  // taken, even by an earlier write), what the buffer held after it, the rest of the print under
  // way and every later print. `other` must outlive this stream's use.
  void send_unwritten_to(Output& other) {
    const std::lock_guard lock(mutex_);
    fallback_ = &other;
  }

  // Called before a deletion whose report line, `line`, will be printed after it, so that the
  // line reaches this stream or its fallback whole. While this stream is a regular file, the
  // room of the line is set aside in it behind what it holds (host::Streams::set_aside_room);
  // where its file system cannot do that, what it holds is written out now, so that a write that
  // fails stops the walk before the next deletion. A line that would not fit goes to the
  // fallback whole, when that stream can take it for sure (not closed, not refusing every write,
  // and with its room set aside where it is a file): this stream then fails, after what it held
  // went out. Returns 0; or -1, with the stream failed for good, when neither may take it or a
  // write failed: then nothing more may be deleted. Standard error may not have taken what this
  // stream held, but that names no deletion made after a 0 from here.
  // `ahead`: the bytes of lines of deletions under way that will be printed before this one, whose
  // room was made by earlier calls; the line's room is made behind theirs. Where it does not fit
  // behind them, kNotBehind, the stream as it was: the caller waits for those lines and asks again.
  static constexpr int kNotBehind = 1;
  int make_room(std::initializer_list<Piece> line, std::size_t ahead = 0) {
    return make_room_for(std::span(line.begin(), line.size()), ahead);
  }
  // The bytes that `line` takes on this stream, as make_room counts them.
  std::size_t size_of(std::initializer_list<Piece> line);
  // Whether make_room found that only a write tells whether a line fits in this stream's file:
  // each line must then be out before the next deletion, so deletions may not overlap.
  bool room_told_by_writes() const {
    const std::lock_guard lock(mutex_);
    return room_told_by_writes_;
  }

  // Whether a print from any thread gives up soon once a signal is noted (see host::Streams).
  bool every_thread_gives_up_after_signal() const {
    return streams_.every_thread_gives_up_after_signal();
  }

  bool failed() const {
    const std::lock_guard lock(mutex_);
    return failed_;
  }
  // The code of the first failure, in the numbering of host::error_code.
  int error_code() const {
    const std::lock_guard lock(mutex_);
    return error_code_;
  }

 private:
  // The longest line whose start is kept after it went out in part (see write_out): a report
  // line is at most a prefix, a path of 259 bytes each of which may be rendered as two, and a
  // line end.
  static constexpr std::size_t kLineCarry = 1024;
  // Below this much room left in the stream's file, it is asked before each line (make_room).
  static constexpr std::int64_t kRoomAskedAnewBelow = 64 * 1024;
  // How many interruptions in a row, with no signal noted, make a write fail.
  static constexpr int kMostInterruptions = 64;

  int make_room_for(std::span<const Piece> line, std::size_t ahead);
  host::Room set_aside(std::size_t size, std::size_t ahead = 0);
  int send_line_to_fallback(std::size_t size, int code);
  bool can_take(std::size_t size);
  bool has_room(std::size_t size);
  bool room_limited();
  PathText path_text(std::span<const Piece> pieces);
  host::TerminalText text_on_terminal();
  int print_pieces(std::span<const Piece> pieces);
  int print_whole(std::span<const Piece> pieces);
  int append(std::span<const Piece> pieces);
  int drain(std::size_t held_back = 0);
  int write_out(char* bytes, const bool* path_bytes, std::size_t size, std::size_t end);
  void carry_line(const char* bytes, const bool* path_bytes, std::size_t size);
  int write_all(const char* data, std::size_t size, std::size_t& written);
  int fail_with(int code);
  int failure() const;
  void pass_on(char* bytes, std::size_t size, const bool* path_bytes);
  void pass_on_rest(std::span<const Piece> pieces, std::size_t piece, std::size_t from);

  // Held by every print and flush; what follows is the stream's state, which it guards.
  mutable std::mutex mutex_;
  host::Streams& streams_;
  host::Signals& signals_;
  int fd_;
  bool buffered_;
  bool terminal_;
  bool failed_ = false;
  int error_code_ = 0;
  Output* fallback_ = nullptr;
  // Asked of the host at the first path shown on a terminal.
  std::optional<host::TerminalText> terminal_text_;
  // The room left in the stream's file, asked at the first make_room(), less what was written
  // since it was last asked.
  bool room_asked_ = false;
  bool room_told_by_writes_ = false;
  host::StreamRoom room_;
  std::size_t used_ = 0;
  std::array<char, kBufferSize> buffer_{};
  // Which bytes of the buffer belong to a path, for a fallback that shows paths otherwise.
  std::array<bool, kBufferSize> path_bytes_{};
  // The bytes already written of the line still open at the end of the last write, while it
  // fits; carry_lost_ once it did not.
  std::array<char, kLineCarry> carry_{};
  std::array<bool, kLineCarry> carry_path_{};
  std::size_t carried_ = 0;
  bool carry_lost_ = false;
};

// Standard input, read one byte per host call, so that nothing beyond what the program needs is
// taken from a pipe or terminal that another program may read after us.
//
// Bytes arrive as they are, line ends included: "\r\n" is not folded into "\n" here, as a
// carriage return would have to be looked past for that, and a word that it ends must be decided
// without waiting for a byte that may never come. Its one reader, the dialogue, takes carriage
// return and line feed alike for white space, so that "\r\n" means to it what "\n" does.
// When standard input is a regular file whose last byte is 26 (Ctrl-Z), that byte is not
// delivered and ends the input; a 26 anywhere else is an ordinary byte.
class Input {
 public:
  // What get() returns at the end of the input or after a read error.
  static constexpr int kEnd = -1;

  explicit Input(host::Streams& streams) : streams_(streams) {}
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // The next byte (0..255), or kEnd. Once kEnd is returned, the host is not read again.
  int get();
  // Pushes back `c`, a byte that get() just returned, so that the next get() returns it again.
  // Holds one byte only.
  void unget(int c) { pushed_ = c; }

  // Whether the input ended by a read error rather than at its end.
  bool error() const { return error_; }
  // The read error's code, in the numbering of host::error_code.
  int error_code() const { return error_code_; }

 private:
  static constexpr int kNone = -2;

  int read_byte();
  void learn_last_byte();

  host::Streams& streams_;
  int pushed_ = kNone;
  bool ended_ = false;
  bool error_ = false;
  int error_code_ = 0;
  // Where the input is a regular file, the index of its last byte counted from our first read,
  // asked for at the first read so that bytes read by others before us are counted out.
  bool asked_ = false;
  std::int64_t last_index_ = -1;
  std::int64_t position_ = 0;
};

}  // namespace console
