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

// What one byte of a piece becomes on a stream.
struct Rendering {
  std::array<char, 2> bytes;
  std::size_t size;
};

constexpr Rendering render(char c, bool path_on_terminal) {
  if (path_on_terminal && is_control(c)) return {{'?', '\0'}, 1};
  if (c == '\n') return {{'\r', '\n'}, 2};
  return {{c, '\0'}, 1};
}

std::size_t rendered_size(std::span<const Piece> pieces, bool terminal) {
  std::size_t size = 0;
  for (const Piece& piece : pieces) {
    for (const char c : piece.text()) size += render(c, terminal && piece.is_path()).size;
  }
  return size;
}

void render_into(std::string& out, const Piece& piece, bool terminal) {
  for (const char c : piece.text()) {
    const Rendering r = render(c, terminal && piece.is_path());
    out.append(r.bytes.data(), r.size);
  }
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
  if (failed_) {
    if (fallback_ != nullptr) fallback_->print_pieces(pieces);
    return failure();
  }
  return buffered_ ? append(pieces) : print_whole(pieces);
}

int Output::flush() {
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
      std::size_t written = 0;
      if (write_all(block.data(), block.size(), written) == 0) return 0;
      pass_on(block.data() + written, block.size() - written, nullptr);
      return failure();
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
    for (std::size_t i = 0; i < text.size(); ++i) {
      const Rendering r = render(text[i], terminal_ && path);
      for (std::size_t j = 0; j < r.size; ++j) {
        buffer_[used_] = r.bytes[j];
        path_bytes_[used_] = path;
        if (++used_ < buffer_.size()) continue;
        const std::size_t held_back = j + 1 < r.size ? j + 1 : 0;
        if (drain(held_back) == 0) continue;
        pass_on_rest(pieces, k, held_back > 0 ? i : i + 1);
        return failure();
      }
    }
  }
  return 0;
}

// Writes out what the buffer holds. When that fails, what was not taken is passed on, but for
// the last `held_back` bytes, which the caller passes on in its own way.
int Output::drain(std::size_t held_back) {
  const std::size_t size = std::exchange(used_, 0);
  std::size_t written = 0;
  if (size == 0 || write_all(buffer_.data(), size, written) == 0) return 0;
  const std::size_t end = std::max(written, size - held_back);
  pass_on(buffer_.data() + written, end - written, path_bytes_.data() + written);
  return failure();
}

// `written` is set to the count of bytes that the destination took, also on failure.
int Output::write_all(const char* data, std::size_t size, std::size_t& written) {
  written = 0;
  const unsigned long noted = host_.signals_noted();
  while (written < size) {
    const long put = host_.write(fd_, data + written, size - written);
    if (put > 0) {
      written += static_cast<std::size_t>(put);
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
      if (host_.signals_noted() != noted) return fail_with(code);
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
  if (fallback_ == nullptr || fallback_->failed_ || size == 0 || fallback_->drain() != 0) return;
  std::size_t kept = size;
  if (fallback_->terminal_ && !terminal_) {
    const auto is_path = [path_bytes](std::size_t i) {
      return path_bytes == nullptr || path_bytes[i];
    };
    kept = 0;
    for (std::size_t i = 0; i < size; ++i) {
      const bool line_end_of_path =
          is_path(i) && bytes[i] == '\r' && i + 1 < size && bytes[i + 1] == '\n' && is_path(i + 1);
      if (line_end_of_path) continue;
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
