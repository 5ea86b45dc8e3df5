#include "console.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace console {
namespace {

constexpr char kCtrlZ = 26;

// The bytes that a terminal may take for commands or cursor movements.
constexpr bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= 0x01 && byte <= 0x1F) || byte == 0x7F;
}

// A C1 control (U+0080 to U+009F) in its UTF-8 form, C2 80 to C2 9F, at `at`: some terminals act
// on it as on the escape sequence it stands for.
constexpr bool is_c1_control_at(std::string_view text, std::size_t at) {
  return at + 1 < text.size() && static_cast<unsigned char>(text[at]) == 0xC2 &&
         (static_cast<unsigned char>(text[at + 1]) & 0xE0) == 0x80;
}

// The length of the valid UTF-8 sequence of two to four bytes that begins at `at`, or 0 where
// none does: not an overlong form, a surrogate, a code point above U+10FFFF, a sequence cut short
// or a continuation byte alone.
constexpr std::size_t utf8_sequence_at(std::string_view text, std::size_t at) {
  const auto byte = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte, narrower after some leads
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // else overlong
    if (lead == 0xED) high = 0x9F;  // else a surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // else overlong
    if (lead == 0xF4) high = 0x8F;  // else above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - at < length || byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// The code point of the valid UTF-8 sequence of `length` bytes at `at`.
constexpr char32_t code_point_at(std::string_view text, std::size_t at, std::size_t length) {
  constexpr unsigned char kLeadBits[] = {0, 0, 0x1F, 0x0F, 0x07};
  char32_t point = static_cast<unsigned char>(text[at]) & kLeadBits[length];
  for (std::size_t i = 1; i < length; ++i) {
    point = point << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3FU);
  }
  return point;
}

// The marks, embeddings, overrides and isolates that make a terminal which lays text out both
// ways show what follows them in another order: a name would show as another.
constexpr bool reorders_text(char32_t point) {
  return point == 0x061C || point == 0x200E || point == 0x200F ||
         (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

// What the bytes of a piece at `at` become on a stream, and how many of them that takes.
struct Rendering {
  std::array<char, 4> bytes;
  std::size_t size;
  std::size_t taken;
};

constexpr Rendering kQuestionMark = {{'?'}, 1, 1};

// `path_text`: how the terminal shows text where the bytes are a path's shown on a terminal.
constexpr Rendering render_at(std::string_view text, std::size_t at, PathText path_text) {
  const char c = text[at];
  if (path_text) {
    if (is_control(c)) return kQuestionMark;
    if (is_c1_control_at(text, at)) return {{'?'}, 1, 2};
    const auto byte = static_cast<unsigned char>(c);
    // A console that the host hands characters shows them as a terminal in UTF-8 does.
    if (*path_text != host::TerminalText::other && byte >= 0x80) {
      const std::size_t length = utf8_sequence_at(text, at);
      if (length != 0 && reorders_text(code_point_at(text, at, length))) {
        return {{'?'}, 1, length};
      }
      if (*path_text == host::TerminalText::utf8) {
        if (length == 0) return kQuestionMark;
        Rendering kept{{}, length, length};
        std::copy_n(text.begin() + static_cast<std::ptrdiff_t>(at), length, kept.bytes.begin());
        return kept;
      }
    }
    if (*path_text == host::TerminalText::other && byte >= 0x80 && byte <= 0x9F) {
      return kQuestionMark;
    }
  }
  if (c == '\n') return {{'\r', '\n'}, 2, 1};
  return {{c}, 1, 1};
}

PathText text_of(const Piece& piece, PathText paths) {
  return piece.is_path() ? paths : std::nullopt;
}

std::size_t rendered_size(std::span<const Piece> pieces, PathText paths) {
  std::size_t size = 0;
  for (const Piece& piece : pieces) {
    const std::string_view text = piece.text();
    for (std::size_t i = 0; i < text.size();) {
      const Rendering r = render_at(text, i, text_of(piece, paths));
      size += r.size;
      i += r.taken;
    }
  }
  return size;
}

void render_into(std::string& out, const Piece& piece, PathText paths) {
  const std::string_view text = piece.text();
  for (std::size_t i = 0; i < text.size();) {
    const Rendering r = render_at(text, i, text_of(piece, paths));
    out.append(r.bytes.data(), r.size);
    i += r.taken;
  }
}

// Whether byte `i` of rendered text ends a line: a line feed of the program's own, not one of a
// path (which a file gets as it is). Without `path_bytes`, every line feed counts.
bool ends_line(const char* bytes, const bool* path_bytes, std::size_t i) {
  return bytes[i] == '\n' && (path_bytes == nullptr || !path_bytes[i]);
}

// Where the line that holds byte `at` begins, or `kNoStart` where it began before `bytes`.
constexpr std::size_t kNoStart = static_cast<std::size_t>(-1);
std::size_t line_start(const char* bytes, const bool* path_bytes, std::size_t at) {
  for (std::size_t i = at; i > 0; --i) {
    if (ends_line(bytes, path_bytes, i - 1)) return i;
  }
  return kNoStart;
}

bool try_reserve(std::string& block, std::size_t size) {
  try {
    block.reserve(size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

Piece path(std::string_view text) {
  return Piece(text, true);
}

std::string shown_on_terminal(std::string_view path, host::TerminalText text) {
  std::string shown;
  render_into(shown, console::path(path), text);
  return shown;
}

Output Output::standard_output(host::Streams& streams, host::Signals& signals) {
  const bool terminal = streams.is_terminal(host::kStdout);
  return Output(streams, signals, host::kStdout, !terminal, terminal);
}

Output Output::standard_error(host::Streams& streams, host::Signals& signals) {
  return Output(streams, signals, host::kStderr, false, streams.is_terminal(host::kStderr));
}

Output::Output(host::Streams& streams, host::Signals& signals, int fd, bool buffered, bool terminal)
    : streams_(streams), signals_(signals), fd_(fd), buffered_(buffered), terminal_(terminal) {}

int Output::print_pieces(std::span<const Piece> pieces) {
  const std::lock_guard lock(mutex_);
  if (failed_) {
    if (fallback_ != nullptr) fallback_->print_pieces(pieces);
    return failure();
  }
  if (!buffered_) return print_whole(pieces);
  if (append(pieces) != 0) return -1;
  // Once the program has been asked to end, a line made is a line written: on Windows the
  // process may be ended a few seconds after a closed window, whatever it is doing.
  return signals_.caught_signal() != 0 ? drain() : 0;
}

int Output::flush() {
  const std::lock_guard lock(mutex_);
  if (failed_) return failure();
  return drain();
}

// Builds the print in one block so that it reaches the host in one write: in the buffer when it
// fits, or else on the heap. Without the memory for that, it still goes out whole, in pieces.
int Output::print_whole(std::span<const Piece> pieces) {
  const PathText paths = path_text(pieces);
  const std::size_t size = rendered_size(pieces, paths);
  if (size > buffer_.size()) {
    std::string block;
    if (try_reserve(block, size)) {
      for (const Piece& piece : pieces) render_into(block, piece, paths);
      return write_out(block.data(), nullptr, block.size(), block.size());
    }
  }
  if (append(pieces) != 0) return -1;
  return drain();
}

// Renders the pieces into the buffer, which is written out each time it is full. When that
// fails, the rest of the pieces is passed on after what the buffer held; a byte whose rendering
// the full buffer cut in two (the "\r" of a "\r\n") is passed on whole, with the rest.
int Output::append(std::span<const Piece> pieces) {
  const PathText paths = path_text(pieces);
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const std::string_view text = pieces[k].text();
    const bool path = pieces[k].is_path();
    for (std::size_t i = 0; i < text.size();) {
      const Rendering r = render_at(text, i, text_of(pieces[k], paths));
      for (std::size_t j = 0; j < r.size; ++j) {
        buffer_[used_] = r.bytes[j];
        path_bytes_[used_] = path;
        if (++used_ < buffer_.size()) continue;
        const std::size_t held_back = j + 1 < r.size ? j + 1 : 0;
        if (drain(held_back) == 0) continue;
        pass_on_rest(pieces, k, held_back > 0 ? i : i + r.taken);
        return failure();
      }
      i += r.taken;
    }
  }
  return 0;
}

std::size_t Output::size_of(std::initializer_list<Piece> line) {
  const std::lock_guard lock(mutex_);
  const std::span pieces(line.begin(), line.size());
  return rendered_size(pieces, path_text(pieces));
}

int Output::make_room_for(std::span<const Piece> line, std::size_t ahead) {
  const std::lock_guard lock(mutex_);
  if (failed_) return failure();
  const std::size_t size = rendered_size(line, path_text(line));
  switch (set_aside(size, ahead)) {
    case host::Room::not_a_file:
    case host::Room::set_aside:
      return 0;
    case host::Room::unknown:
      // Only a write can tell: what is held goes out now, so that a write that fails stops the
      // walk before the next deletion.
      room_told_by_writes_ = true;
      return drain() == 0 ? 0 : failure();
    case host::Room::none:
      if (ahead > 0) return kNotBehind;
      return send_line_to_fallback(size, host::error_code);
    case host::Room::predicted:
      break;
  }
  if (!room_limited()) return 0;
  if (has_room(ahead + size)) return 0;
  if (failed_) return failure();
  if (ahead > 0) return kNotBehind;
  // Here the line would be cut short, and go to the fallback whole.
  if (fallback_ != nullptr) {
    // Taken after this stream's own, as every pass to the fallback takes it.
    const std::lock_guard fallback_lock(fallback_->mutex_);
    if (fallback_->can_take(size)) return 0;
  }
  return fail_with(room_.code);
}

host::Room Output::set_aside(std::size_t size, std::size_t ahead) {
  return streams_.set_aside_room(fd_, static_cast<std::int64_t>(used_ + ahead),
                                 static_cast<std::int64_t>(size));
}

// The line will not fit here, but what is held will (its room was set aside line by line): that
// goes out, and only whole lines go to this stream's file, so the line goes to the fallback whole
// where that can take it. This stream then fails, so that the line and every later print go
// there, and the walk stops after the deletion that the line names.
int Output::send_line_to_fallback(std::size_t size, int code) {
  if (drain() != 0) return failure();
  if (fallback_ != nullptr) {
    const std::lock_guard fallback_lock(fallback_->mutex_);
    if (fallback_->can_take(size)) {
      fail_with(code);
      return 0;
    }
  }
  return fail_with(code);
}

// Whether this stream, a fallback, can take a line of `size` bytes for sure: a stream that is
// closed or refuses every write cannot, nor a file whose room only a write could tell.
bool Output::can_take(std::size_t size) {
  if (failed_) return false;
  switch (set_aside(size)) {
    case host::Room::not_a_file:
    case host::Room::set_aside:
      return true;
    case host::Room::none:
    case host::Room::unknown:
      return false;
    case host::Room::predicted:
      break;
  }
  return has_room(size);
}

// Whether `size` more bytes fit in the room left, once what the buffer holds is written out and
// the room asked again where they might not.
bool Output::has_room(std::size_t size) {
  if (failed_) return false;
  if (!room_limited()) return true;
  const auto fits = [&] {
    return !room_.limited || std::cmp_less_equal(used_ + size, room_.bytes);
  };
  // Near its end, the room is asked anew each time: another writer to the file system (another
  // program, a log) may have taken some of it since it was last asked.
  if (room_.bytes < kRoomAskedAnewBelow) room_ = streams_.stream_room(fd_);
  if (fits()) return true;
  if (drain() != 0) return false;
  room_ = streams_.stream_room(fd_);
  return fits();
}

bool Output::room_limited() {
  if (!room_asked_) {
    room_asked_ = true;
    room_ = streams_.stream_room(fd_);
  }
  return room_.limited;
}

// How the paths among `pieces` are shown: for a terminal, as the host says it shows text, asked
// at the first path that a terminal gets; otherwise as they are.
PathText Output::path_text(std::span<const Piece> pieces) {
  if (!terminal_ || std::none_of(pieces.begin(), pieces.end(),
                                 [](const Piece& piece) { return piece.is_path(); })) {
    return std::nullopt;
  }
  return text_on_terminal();
}

host::TerminalText Output::text_on_terminal() {
  if (!terminal_text_) terminal_text_ = streams_.terminal_text();
  return *terminal_text_;
}

// Writes out what the buffer holds. When that fails, what was not taken is passed on, but for
// the last `held_back` bytes, which the caller passes on in its own way.
int Output::drain(std::size_t held_back) {
  const std::size_t size = std::exchange(used_, 0);
  if (size == 0) return 0;
  return write_out(buffer_.data(), path_bytes_.data(), size, size - held_back);
}

// Writes `size` rendered bytes. On failure, the bytes up to `end` that the destination did not
// take are passed on, from the first byte of the line they belong to: a line whose end was not
// taken goes to the fallback whole, so that one of the two streams holds it from its first byte.
int Output::write_out(char* bytes, const bool* path_bytes, std::size_t size, std::size_t end) {
  std::size_t written = 0;
  if (write_all(bytes, size, written) == 0) {
    carry_line(bytes, path_bytes, size);
    return 0;
  }
  end = std::max(written, end);
  const std::size_t start = line_start(bytes, path_bytes, written);
  if (start != kNoStart || carry_lost_ || carried_ + end > kLineCarry + kBufferSize) {
    const std::size_t from = start != kNoStart ? start : written;
    pass_on(bytes + from, end - from, path_bytes == nullptr ? nullptr : path_bytes + from);
    return failure();
  }
  // The line began in an earlier write: it is passed on with the part of it that went there.
  std::array<char, kLineCarry + kBufferSize> line;
  std::array<bool, kLineCarry + kBufferSize> line_path;
  std::copy_n(carry_.begin(), carried_, line.begin());
  std::copy_n(carry_path_.begin(), carried_, line_path.begin());
  for (std::size_t i = 0; i < end; ++i) {
    line[carried_ + i] = bytes[i];
    line_path[carried_ + i] = path_bytes == nullptr || path_bytes[i];
  }
  pass_on(line.data(), carried_ + end, line_path.data());
  return failure();
}

// Keeps the bytes just written of the line that is still open at their end, for write_out.
void Output::carry_line(const char* bytes, const bool* path_bytes, std::size_t size) {
  const std::size_t start = line_start(bytes, path_bytes, size);
  if (start != kNoStart) {
    carried_ = 0;
    carry_lost_ = false;
  } else if (carry_lost_) {
    return;
  }
  const std::size_t from = start == kNoStart ? 0 : start;
  const std::size_t length = size - from;
  if (carried_ + length > carry_.size()) {
    carry_lost_ = true;  // no line of the program's is this long
    return;
  }
  std::copy_n(bytes + from, length, carry_.begin() + static_cast<std::ptrdiff_t>(carried_));
  for (std::size_t i = 0; i < length; ++i) {
    carry_path_[carried_ + i] = path_bytes == nullptr || path_bytes[from + i];
  }
  carried_ += length;
}

// `written` is set to the count of bytes that the destination took, also on failure.
int Output::write_all(const char* data, std::size_t size, std::size_t& written) {
  written = 0;
  const unsigned long noted = signals_.signals_noted();
  int interruptions = 0;
  while (written < size) {
    const long put = streams_.write(fd_, data + written, size - written);
    if (put > 0) {
      written += static_cast<std::size_t>(put);
      if (room_.limited) room_.bytes = std::max<std::int64_t>(0, room_.bytes - put);
      interruptions = 0;
      // A write cut short by a signal returns what it took so far.
      if (written < size && signals_.signals_noted() != noted) {
        return fail_with(host::err::kInterrupted);
      }
      continue;
    }
    // A host that takes nothing would have us loop for ever.
    if (put == 0) return fail_with(host::err::kIo);
    const int code = host::error_code;
    if (code == host::err::kInterrupted) {
      // After a signal, the host gives a write up that keeps waiting for its destination. A
      // destination that refuses every try with an interruption of its own (a FUSE server can)
      // fails like any other.
      if (signals_.signals_noted() != noted || signals_.caught_signal() != 0 ||
          ++interruptions == kMostInterruptions) {
        return fail_with(code);
      }
    } else if (code != host::err::kWouldBlock) {
      return fail_with(code);
    } else if (streams_.wait_writable(fd_, noted) != 0) {
      return fail_with(host::error_code);
    }
  }
  return 0;
}

int Output::fail_with(int code) {
  failed_ = true;
  error_code_ = code;
  return host::fail(code);
}

// Also after what was passed on to the fallback, which may have failed in its turn.
int Output::failure() const {
  return host::fail(error_code_);
}

// Hands bytes that this stream rendered but could not write to the fallback, which writes them as
// they are; but a terminal must not get the control bytes of paths rendered for a file or a pipe:
// they become '?' there, a path's "\n" (rendered "\r\n") one '?', as a terminal shows them.
// `path_bytes` tells which bytes belong to paths; without it every byte is taken for a path's.
// The bytes are changed in place.
void Output::pass_on(char* bytes, std::size_t size, const bool* path_bytes) {
  if (fallback_ == nullptr || size == 0) return;
  const std::lock_guard lock(fallback_->mutex_);
  if (fallback_->failed_ || fallback_->drain() != 0) return;
  std::size_t kept = size;
  if (fallback_->terminal_ && !terminal_) {
    const auto is_path = [path_bytes](std::size_t i) {
      return path_bytes == nullptr || path_bytes[i];
    };
    kept = 0;
    for (std::size_t i = 0; i < size;) {
      if (!is_path(i)) {
        bytes[kept++] = bytes[i++];
        continue;
      }
      // A run of path bytes, rendered for a file: its "\r\n" was a "\n" of the path. It is
      // shown again as the fallback shows a path, which never takes more bytes than that.
      std::size_t end = i;
      std::size_t length = 0;
      for (; end < size && is_path(end); ++end) {
        if (bytes[end] == '\r' && end + 1 < size && bytes[end + 1] == '\n' && is_path(end + 1)) {
          continue;
        }
        bytes[i + length++] = bytes[end];
      }
      const std::string_view run(bytes + i, length);
      const PathText shown_as = fallback_->text_on_terminal();
      for (std::size_t at = 0; at < run.size();) {
        const Rendering r = render_at(run, at, shown_as);
        std::copy_n(r.bytes.begin(), r.size, bytes + kept);  // never past byte i + at + r.taken
        kept += r.size;
        at += r.taken;
      }
      i = end;
    }
  }
  std::size_t written = 0;
  fallback_->write_all(bytes, kept, written);
}

// Hands the rest of a print, from byte `from` of piece `piece` on, to the fallback as a print.
void Output::pass_on_rest(std::span<const Piece> pieces, std::size_t piece, std::size_t from) {
  if (fallback_ == nullptr) return;
  const Piece& cut = pieces[piece];
  const std::string_view rest = cut.text().substr(from);
  if (!rest.empty()) fallback_->print({cut.is_path() ? path(rest) : Piece(rest)});
  if (piece + 1 < pieces.size()) fallback_->print_pieces(pieces.subspan(piece + 1));
}

int Input::get() {
  if (pushed_ != kNone) return std::exchange(pushed_, kNone);
  return read_byte();
}

int Input::read_byte() {
  if (ended_) return kEnd;
  if (!asked_) learn_last_byte();
  char byte = 0;
  long got = 0;
  do {
    got = streams_.read(host::kStdin, &byte, 1);
  } while (got < 0 && host::error_code == host::err::kInterrupted);
  if (got < 0) {
    error_ = true;
    error_code_ = host::error_code;
  }
  if (got <= 0 || (position_ == last_index_ && byte == kCtrlZ)) {
    ended_ = true;
    return kEnd;
  }
  ++position_;
  return static_cast<unsigned char>(byte);
}

void Input::learn_last_byte() {
  asked_ = true;
  const host::InputInfo info = streams_.input_info(host::kStdin);
  if (info.regular_file && info.size > info.offset) last_index_ = info.size - info.offset - 1;
}

}  // namespace console
