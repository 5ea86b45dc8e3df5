// Compares the mask matcher with a second reading of its rules, written from the rules alone.
//
// The matcher walks the mask with retries for `*` and gives up early once a `*` has failed
// everywhere it could start; the early give-up is the part most likely to be wrong, and the part
// the fixed tests can least cover. The reference below has no retries and no give-up: it fills a
// table of "does this end of the mask match this end of the name" from the back, one cell at a
// time, so that a disagreement points at the matcher's shortcuts rather than at a shared mistake.
//
// Input layout: byte 0 picks the alphabet (bit 0 set: every byte is mapped onto the bytes the
// rules treat specially, plus a few plain ones; clear: raw bytes); the rest is the mask, a 0
// byte, and the name up to the next 0 byte. Both are cut to kMaxMask and kMaxName bytes, which
// keeps every run fast without hiding anything the rules care about.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "match/fnmatch.hpp"
#include "show.hpp"

namespace {

constexpr std::size_t kMaxMask = 64;
constexpr std::size_t kMaxName = 256;

// The bytes with a rule of their own, the letters `A` and `a` to catch any case folding, and a
// high byte to catch any sign trouble.
constexpr char kAlphabet[] = {'*', '?', '.', 'a', 'A', 'b', '~', '_', '/', '\\', ':', '\xE9'};

bool is_slash(char c) {
  return c == '/' || c == '\\';
}

// Neither `*` nor `?` may stand for one of these.
bool is_barrier(char c) {
  return is_slash(c) || c == ':';
}

// ends_match[i][j]: whether mask[i..] matches name[j..]. Filled from the back, so every cell
// needs only cells that are already final; no choice is ever retried or cut short.
class Reference {
 public:
  Reference(std::string_view mask, std::string_view name)
      : rows_(mask.size() + 1), cols_(name.size() + 1), table_(rows_ * cols_, 0) {
    const bool name_has_dot = name.find('.') != std::string_view::npos;
    for (std::size_t i = rows_; i-- > 0;) {
      for (std::size_t j = cols_; j-- > 0;) {
        cell(i, j) = decide(mask, name, name_has_dot, i, j);
      }
    }
  }

  bool matches() const { return cell(0, 0) != 0; }

 private:
  bool decide(std::string_view mask, std::string_view name, bool name_has_dot, std::size_t i,
              std::size_t j) const {
    const bool name_left = j < name.size();
    if (i == mask.size()) return !name_left;
    const char wanted = mask[i];
    const char next = name_left ? name[j] : '\0';
    switch (wanted) {
      case '*':
        // Either the run ends here, or it takes one more byte and may go on.
        return cell(i + 1, j) != 0 || (name_left && !is_barrier(next) && cell(i, j + 1) != 0);
      case '?':
        // Greedy with no second chance: a byte that can be taken must be.
        if (name_left && next != '.' && !is_barrier(next)) return cell(i + 1, j + 1) != 0;
        return cell(i + 1, j) != 0;
      case '.':
        if (name_left) return next == '.' && cell(i + 1, j + 1) != 0;
        return !name_has_dot && cell(i + 1, j) != 0;
      case '/':
      case '\\':
        return name_left && is_slash(next) && cell(i + 1, j + 1) != 0;
      default:
        return name_left && next == wanted && cell(i + 1, j + 1) != 0;
    }
  }

  unsigned char& cell(std::size_t i, std::size_t j) { return table_[i * cols_ + j]; }
  unsigned char cell(std::size_t i, std::size_t j) const { return table_[i * cols_ + j]; }

  std::size_t rows_;
  std::size_t cols_;
  std::vector<unsigned char> table_;
};

[[noreturn]] void fail(const char* what, std::string_view mask, std::string_view name) {
  std::fprintf(stderr, "fnmatch_fuzz: %s\n", what);
  fuzz::show("mask", mask);
  fuzz::show("name", name);
  std::abort();
}

// Each text gets a heap block of exactly its size plus the terminator, so that AddressSanitizer
// reports any read past it.
int run_matcher(std::string_view mask, std::string_view name, int flags) {
  const auto mask_block = std::make_unique<char[]>(mask.size() + 1);
  const auto name_block = std::make_unique<char[]>(name.size() + 1);
  std::memcpy(mask_block.get(), mask.data(), mask.size());
  std::memcpy(name_block.get(), name.data(), name.size());
  mask_block[mask.size()] = '\0';
  name_block[name.size()] = '\0';
  const int result = match::fnmatch(mask_block.get(), name_block.get(), flags);
  if (result != 0 && result != 1) fail("result is neither 0 nor 1", mask, name);
  return result;
}

std::string take(const std::uint8_t* data, std::size_t size, std::size_t limit, bool mapped) {
  std::string text;
  for (std::size_t i = 0; i < size && i < limit; ++i) {
    text += mapped ? kAlphabet[data[i] % sizeof kAlphabet] : static_cast<char>(data[i]);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool mapped = (data[0] & 1) != 0;
  const std::uint8_t* const rest = data + 1;
  const std::size_t rest_size = size - 1;

  const auto* const split = static_cast<const std::uint8_t*>(std::memchr(rest, 0, rest_size));
  const std::size_t mask_size =
      split != nullptr ? static_cast<std::size_t>(split - rest) : rest_size;
  const std::uint8_t* const name_begin = split != nullptr ? split + 1 : rest + rest_size;
  const std::size_t after_split = rest_size - static_cast<std::size_t>(name_begin - rest);
  const auto* const name_end =
      static_cast<const std::uint8_t*>(std::memchr(name_begin, 0, after_split));
  const std::size_t name_size =
      name_end != nullptr ? static_cast<std::size_t>(name_end - name_begin) : after_split;

  const std::string mask = take(rest, mask_size, kMaxMask, mapped);
  const std::string name = take(name_begin, name_size, kMaxName, mapped);

  const bool expected = Reference(mask, name).matches();
  const bool actual = run_matcher(mask, name, match::kOs2Style) == 0;
  if (actual != expected) {
    fail(expected ? "the matcher says no match, the reference says match"
                  : "the matcher says match, the reference says no match",
         mask, name);
  }
  // Any other flag value must read the mask the same way.
  for (const int flags : {0, -1}) {
    if ((run_matcher(mask, name, flags) == 0) != actual)
      fail("another flag value differs", mask, name);
  }
  return 0;
}
