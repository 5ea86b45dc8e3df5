// Feeds arbitrary standard input to the question "yes or no" and compares the answer, and how far
// the input was read, with a plain reading of the rules written here from scratch.
//
// How far the input is read matters as much as the answer: whatever follows the deciding word
// belongs to whoever reads standard input after us, so taking one byte too many is a bug even
// when the answer is right. Memory matters too: the input may be endless, so the reader must not
// keep what it has passed over.
//
// Input layout:
//   byte 0, bit 0: standard input is a regular file (the Ctrl-Z rule applies)
//           bit 1: map every input byte onto kAlphabet, so that answers and white space are common
//           bit 2: one read fails, the one numbered by byte 1 (counted from 1)
//           bit 3: that failure is an interrupted read, which must be retried unnoticed
//   byte 1: see bit 2
//   the rest: what standard input delivers, cut to kMaxInput bytes.
#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "console.hpp"
#include "dialogue.hpp"
#include "show.hpp"
#include "support/fake_process.hpp"
#include "support/fake_record.hpp"
#include "support/fake_streams.hpp"

namespace {

constexpr std::size_t kMaxInput = 2048;
constexpr char kCtrlZ = 26;

// What the reader may take from the heap while answering, whatever the input: a word is held in
// a fixed buffer, so anything that grows with the input would soon pass this.
constexpr std::size_t kHeapAllowance = 512;

constexpr char kAlphabet[] = {'y', 'e',  's',  'n',  'o',  'Y',  'E',    'S', 'N',  'O',
                              ' ', '\t', '\n', '\v', '\f', '\r', kCtrlZ, 'x', '\0', '\xE9'};

// Heap use by the code under test, as opposed to the fake host's own bookkeeping (it records
// every call), is what the allocation hook counts.
thread_local bool counting = false;
thread_local bool inside_host = false;
thread_local std::size_t counted_bytes = 0;

void on_malloc(const volatile void*, std::size_t size) {
  if (counting && !inside_host) counted_bytes += size;
}
void on_free(const volatile void*) {}

struct HookInstaller {
  HookInstaller() { __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free); }
};
const HookInstaller hook_installer;

enum class ReadFault { none, io, interrupted };

// The fake standard streams, with a count of the bytes actually handed out and one failing read
// on demand.
class WatchedStreams : public fake::Streams {
 public:
  using Streams::Streams;
  long read(int fd, char* buffer, std::size_t size) override {
    const bool was_inside = inside_host;
    inside_host = true;
    ++read_calls;
    if (ended) ++reads_after_end;
    long got = 0;
    if (fault != ReadFault::none && read_calls == fault_at) {
      got = host::fail(fault == ReadFault::io ? host::err::kIo : host::err::kInterrupted);
    } else {
      got = Streams::read(fd, buffer, size);
    }
    if (got == 1) ++bytes_taken;
    if (got == 0 || (got < 0 && host::error_code != host::err::kInterrupted)) ended = true;
    if (got < 0 && host::error_code == host::err::kIo) io_error_returned = true;
    inside_host = was_inside;
    return got;
  }

  host::InputInfo input_info(int fd) override {
    const bool was_inside = inside_host;
    inside_host = true;
    const host::InputInfo info = Streams::input_info(fd);
    inside_host = was_inside;
    return info;
  }

  ReadFault fault = ReadFault::none;
  std::size_t fault_at = 0;
  std::size_t read_calls = 0;
  std::size_t bytes_taken = 0;
  std::size_t reads_after_end = 0;
  bool ended = false;
  bool io_error_returned = false;
};

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string lowered(std::string_view word) {
  std::string out(word);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

const char* name_of(dialogue::Answer answer) {
  switch (answer) {
    case dialogue::Answer::yes:
      return "yes";
    case dialogue::Answer::no:
      return "no";
    case dialogue::Answer::none:
      return "none";
  }
  return "?";
}

struct Expectation {
  dialogue::Answer answer = dialogue::Answer::none;
  std::size_t bytes_taken = 0;
  // Where the answer was decided by a white space byte: that byte, as the next get() returns it.
  int left_over = console::Input::kEnd;
};

// The rules, read straight: the bytes the host can hand out end at a failed read or at the end;
// a final Ctrl-Z of a regular file is taken from the host but is not input; words are runs of
// non-blank bytes; the first that lowers (A-Z only) to "yes" or "no" decides, unless a read error
// is what ended it. Deciding takes the byte after the word, and not one more, a "\r" included.
Expectation expect(const std::string& input, bool is_file, ReadFault fault, std::size_t fault_at) {
  const bool ends_with_ctrl_z = is_file && !input.empty() && input.back() == kCtrlZ;
  // A read past the end returns nothing, unless the Ctrl-Z already ended the input.
  const std::size_t reads_to_the_end = input.size() + (ends_with_ctrl_z ? 0 : 1);
  const bool error_cuts = fault == ReadFault::io && fault_at <= reads_to_the_end;
  const std::size_t available = error_cuts ? fault_at - 1 : input.size();
  const std::size_t visible =
      ends_with_ctrl_z && available == input.size() ? available - 1 : available;

  Expectation result;
  result.bytes_taken = available;
  std::size_t i = 0;
  while (i < visible) {
    if (is_blank(input[i])) {
      ++i;
      continue;
    }
    const std::size_t begin = i;
    while (i < visible && !is_blank(input[i])) ++i;
    const std::string word = lowered(std::string_view(input).substr(begin, i - begin));
    if (word != "yes" && word != "no") continue;
    const bool ended_by_blank = i < visible;
    if (!ended_by_blank && error_cuts) return result;  // the word may have been cut short
    result.answer = word == "yes" ? dialogue::Answer::yes : dialogue::Answer::no;
    if (ended_by_blank) {
      result.bytes_taken = i + 1;
      result.left_over = static_cast<unsigned char>(input[i]);
    }
    return result;
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool is_file = (data[0] & 1) != 0;
  const bool mapped = (data[0] & 2) != 0;
  const ReadFault fault = (data[0] & 4) == 0   ? ReadFault::none
                          : (data[0] & 8) != 0 ? ReadFault::interrupted
                                               : ReadFault::io;
  const std::size_t fault_at = std::size_t{data[1]} + 1;

  std::string input;
  for (std::size_t i = 2; i < size && input.size() < kMaxInput; ++i) {
    input += mapped ? kAlphabet[data[i] % sizeof kAlphabet] : static_cast<char>(data[i]);
  }

  fake::Record record;
  fake::Signals signals;
  WatchedStreams host(record, signals);
  host.input = input;
  host.input_is_file = is_file;
  host.fault = fault;
  host.fault_at = fault_at;

  console::Input reader(host);
  counted_bytes = 0;
  counting = true;
  const dialogue::Answer answer = dialogue::ask(reader);
  counting = false;

  const Expectation expected = expect(input, is_file, fault, fault_at);
  const char* problem = nullptr;
  if (answer != expected.answer) {
    problem = "wrong answer";
  } else if (host.bytes_taken > expected.bytes_taken) {
    problem = "read past the byte that ends the deciding word";
  } else if (host.bytes_taken < expected.bytes_taken) {
    problem = "stopped reading too early";
  } else if (host.reads_after_end != 0) {
    problem = "read again after the end of the input";
  } else if (reader.error() != host.io_error_returned) {
    problem = "error() does not tell whether a read failed";
  } else if (counted_bytes > kHeapAllowance) {
    problem = "heap use grows with the input";
  } else if (answer != dialogue::Answer::none && !reader.error()) {
    // The byte that ended the word stays in the input for the next reader.
    const std::size_t reads_before = host.read_calls;
    const int next = reader.get();
    if (next != expected.left_over) {
      problem = "the byte after the deciding word is not left in the input";
    } else if (expected.left_over != console::Input::kEnd && host.read_calls != reads_before) {
      problem = "the left-over byte was read again from the host";
    }
  }
  if (problem != nullptr) {
    std::fprintf(stderr,
                 "dialogue_fuzz: %s\n  regular file: %d, fault: %d at read %zu\n"
                 "  answer %s, expected %s; bytes taken %zu, expected %zu; heap %zu bytes\n",
                 problem, is_file ? 1 : 0, static_cast<int>(fault), fault_at, name_of(answer),
                 name_of(expected.answer), host.bytes_taken, expected.bytes_taken, counted_bytes);
    fuzz::show("input", input);
    std::abort();
  }
  return 0;
}
