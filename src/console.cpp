#include "console.hpp"

#include <algorithm>
#include <new>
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
// on it as on the escape sequence it stands for. A lone byte 0x80 to 0x9F is no character at all
// and is left as it is.
constexpr bool is_c1_control_at(std::string_view text, std::size_t at) {
  return at + 1 < text.size() && static_cast<unsigned char>(text[at]) == 0xC2 &&
         (static_cast<unsigned char>(text[at + 1]) & 0xE0) == 0x80;
}

// What the bytes of a piece at `at` become on a stream, and how many of them that takes.
struct Rendering {
  std::array<char, 2> bytes;
  std::size_t size;
  std::size_t taken;
};

constexpr Rendering render_at(std::string_view text, std::size_t at, bool path_on_terminal) {
  const char c = text[at];
  if (path_on_terminal && is_control(c)) return {{'?', '\0'}, 1, 1};
  if (path_on_terminal && is_c1_control_at(text, at)) return {{'?', '\0'}, 1, 2};
  if (c == '\n') return {{'\r', '\n'}, 2, 1};
  return {{c, '\0'}, 1, 1};
}

std::size_t rendered_size(std::span<const Piece> pieces, bool terminal) {
  std::size_t size = 0;
  for (const Piece& piece : pieces) {
    const std::string_view text = piece.text();
    for (std::size_t i = 0; i < text.size();) {
      const Rendering r = render_at(text, i, terminal && piece.is_path());
      size += r.size;
      i += r.taken;
    }
  }
  return size;
}

void render_into(std::string& out, const Piece& piece, bool terminal) {
  const std::string_view text = piece.text();
  for (std::size_t i = 0; i < text.size();) {
    const Rendering r = render_at(text, i, terminal && piece.is_path());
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

Output Output::standard_output(host::Host& host) {
  const bool terminal = host.is_terminal(host::kStdout);
  return Output(host, host::kStdout, !terminal, terminal);
}

Output Output::standard_error(host::Host& host) {
  return Output(host, host::kStderr, false, host.is_terminal(host::kStderr));
}

Output::Output(host::Host& host, int fd, bool buffered, bool terminal)
    : host_(host), fd_(fd), buffered_(buffered), terminal_(terminal) {}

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
  return host_.caught_signal() != 0 ? drain() : 0;
}

int Output::flush() {
  const std::lock_guard lock(mutex_);
  if (failed_) return failure();
  return drain();
}

// Builds the print in one block so that it reaches the host in one write: in the buffer when it
// fits, or else on the heap. Without the memory for that, it still goes out whole, in pieces.
int Output::print_whole(std::span<const Piece> pieces) {
  const std::size_t size = rendered_size(pieces, terminal_);
  if (size > buffer_.size()) {
    std::string block;
    if (try_reserve(block, size)) {
      for (const Piece& piece : pieces) render_into(block, piece, terminal_);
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
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const std::string_view text = pieces[k].text();
    const bool path = pieces[k].is_path();
    for (std::size_t i = 0; i < text.size();) {
      const Rendering r = render_at(text, i, terminal_ && path);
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
  const unsigned long noted = host_.signals_noted();
  int interruptions = 0;
  while (written < size) {
    const long put = host_.write(fd_, data + written, size - written);
    if (put > 0) {
      written += static_cast<std::size_t>(put);
      interruptions = 0;
      // A write cut short by a signal returns what it took so far.
      if (written < size && host_.signals_noted() != noted) {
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
      if (host_.signals_noted() != noted || host_.caught_signal() != 0 ||
          ++interruptions == kMostInterruptions) {
        return fail_with(code);
      }
    } else if (code != host::err::kWouldBlock) {
      return fail_with(code);
    } else if (host_.wait_writable(fd_, noted) != 0) {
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
    const std::string_view text(bytes, size);
    kept = 0;
    for (std::size_t i = 0; i < size; ++i) {
      const bool line_end_of_path =
          is_path(i) && bytes[i] == '\r' && i + 1 < size && bytes[i + 1] == '\n' && is_path(i + 1);
      if (line_end_of_path) continue;
      if (is_path(i) && is_c1_control_at(text, i) && is_path(i + 1)) {
        bytes[kept++] = '?';
        ++i;
        continue;
      }
      bytes[kept++] = is_path(i) && is_control(bytes[i]) ? '?' : bytes[i];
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
    got = host_.read(host::kStdin, &byte, 1);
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
  const host::InputInfo info = host_.input_info(host::kStdin);
  if (info.regular_file && info.size > info.offset) last_index_ = info.size - info.offset - 1;
}

}  // namespace console
