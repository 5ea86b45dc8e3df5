// Text streams over the host's console: every byte the program reads or writes passes through
// host::Host::read and host::Host::write, never through a library stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "host/host.hpp"

namespace console {

// Standard output or standard error. Every "\n" goes out as "\r\n"; all other bytes go out as
// they are.
//
// A print that fails leaves the stream failed for good: that print and every later print or
// flush return -1 with host::error_code set to the first failure's code, and write nothing more.
// So a caller may check each print, or print on and check failed() once.
//
// A buffered stream is NOT written by its destructor: the caller must call flush() at exit, and
// so gets to see whether the last bytes reached their destination.
class Output {
 public:
  // Buffered output goes out in writes of exactly this many bytes, and the rest at flush().
  static constexpr std::size_t kBufferSize = 5120;

  // Unbuffered when standard output is a terminal, so that each print is seen at once;
  // otherwise fully buffered, so that a long report costs one write per kBufferSize bytes.
  static Output standard_output(host::Host& host);
  // Always unbuffered.
  static Output standard_error(host::Host& host);

  // Unbuffered: each print reaches the host whole, in one write unless the host takes part of
  // it, before the print returns.
  Output(host::Host& host, int fd, bool buffered);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  Output(Output&&) = default;
  ~Output() = default;  // writes nothing; see flush()

  // Prints the pieces one after another as one print. Returns 0, or -1 on failure.
  int print(std::initializer_list<std::string_view> pieces);
  int print(std::string_view text) { return print({text}); }
  // Writes what a buffered stream holds. Returns 0, or -1 on failure.
  int flush();

  bool failed() const { return failed_; }
  // The code of the first failure, in the numbering of host::error_code.
  int error_code() const { return error_code_; }

 private:
  int print_whole(std::initializer_list<std::string_view> pieces);
  int append(std::string_view text);
  int put(char c);
  int drain();
  int write_all(const char* data, std::size_t size);
  int fail_with(int code);
  int failure();

  host::Host& host_;
  int fd_;
  bool buffered_;
  bool failed_ = false;
  int error_code_ = 0;
  std::size_t used_ = 0;
  std::array<char, kBufferSize> buffer_{};
};

// Standard input, read one byte per host call, so that nothing beyond what the program needs is
// taken from a pipe or terminal that another program may read after us.
//
// "\r\n" arrives as "\n"; a "\r" before anything else stays "\r" (the byte after it is then read
// ahead and kept). When standard input is a regular file whose last byte is 26 (Ctrl-Z), that
// byte is not delivered and ends the input; a 26 anywhere else is an ordinary byte.
class Input {
 public:
  // What get() returns at the end of the input or after a read error.
  static constexpr int kEnd = -1;

  explicit Input(host::Host& host) : host_(host) {}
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

  host::Host& host_;
  int pushed_ = kNone;
  int ahead_ = kNone;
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
