#include "console.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <utility>

namespace console {
namespace {

constexpr char kCtrlZ = 26;

std::size_t translated_size(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (const std::string_view piece : pieces) {
    size += piece.size() + static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
  }
  return size;
}

bool try_reserve(std::string& block, std::size_t size) {
  try {
    block.reserve(size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void translate_into(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
}

}  // namespace

Output Output::standard_output(host::Host& host) {
  return Output(host, host::kStdout, !host.is_terminal(host::kStdout));
}

Output Output::standard_error(host::Host& host) {
  return Output(host, host::kStderr, false);
}

Output::Output(host::Host& host, int fd, bool buffered)
    : host_(host), fd_(fd), buffered_(buffered) {}

int Output::print(std::initializer_list<std::string_view> pieces) {
  if (failed_) return failure();
  if (!buffered_) return print_whole(pieces);
  for (const std::string_view piece : pieces) {
    if (append(piece) != 0) return -1;
  }
  return 0;
}

int Output::flush() {
  if (failed_) return failure();
  return drain();
}

// Builds the print in one block so that it reaches the host in one write: in the buffer when it
// fits, or else on the heap. Without the memory for that, it still goes out whole, in pieces.
int Output::print_whole(std::initializer_list<std::string_view> pieces) {
  const std::size_t size = translated_size(pieces);
  if (size > buffer_.size()) {
    std::string block;
    if (try_reserve(block, size)) {
      for (const std::string_view piece : pieces) translate_into(block, piece);
      return write_all(block.data(), block.size());
    }
  }
  for (const std::string_view piece : pieces) {
    if (append(piece) != 0) return -1;
  }
  return drain();
}

int Output::append(std::string_view text) {
  for (const char c : text) {
    if (c == '\n' && put('\r') != 0) return -1;
    if (put(c) != 0) return -1;
  }
  return 0;
}

int Output::put(char c) {
  buffer_[used_++] = c;
  return used_ == buffer_.size() ? drain() : 0;
}

int Output::drain() {
  const std::size_t size = std::exchange(used_, 0);
  return size == 0 ? 0 : write_all(buffer_.data(), size);
}

int Output::write_all(const char* data, std::size_t size) {
  while (size > 0) {
    const long written = host_.write(fd_, data, size);
    if (written < 0 && host::error_code == host::err::kInterrupted) continue;
    if (written < 0) return fail_with(host::error_code);
    // A host that takes nothing would have us loop for ever.
    if (written == 0) return fail_with(host::err::kIo);
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

int Output::fail_with(int code) {
  failed_ = true;
  error_code_ = code;
  return host::fail(code);
}

int Output::failure() {
  return host::fail(error_code_);
}

// A "\r" must be looked past to know whether it ends a line; the byte after it is kept for the
// next call when it is not "\n".
int Input::get() {
  if (pushed_ != kNone) return std::exchange(pushed_, kNone);
  const int c = ahead_ != kNone ? std::exchange(ahead_, kNone) : read_byte();
  if (c != '\r') return c;
  const int next = read_byte();
  if (next == '\n') return '\n';
  ahead_ = next;
  return '\r';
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
