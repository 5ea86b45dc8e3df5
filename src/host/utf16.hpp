// Between the program's text, which is UTF-8, and a host whose names and console speak UTF-16
// (Windows). Plain C++, so that the conversions are tested on every host; `Unit` is wchar_t on
// Windows and char16_t in the tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace host::utf16 {

// What stands in for text that has no Unicode meaning: a lone half of a surrogate pair in UTF-16,
// or bytes that begin no valid sequence in UTF-8.
inline constexpr char32_t kReplacement = 0xFFFD;

namespace detail {

constexpr bool is_high_surrogate(char32_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
constexpr bool is_low_surrogate(char32_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}
constexpr bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

inline void put_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

template <typename Unit>
void put_utf16(char32_t c, std::basic_string<Unit>& out) {
  if (c < 0x10000) {
    out += static_cast<Unit>(c);
  } else {
    c -= 0x10000;
    out += static_cast<Unit>(0xD800 + (c >> 10));
    out += static_cast<Unit>(0xDC00 + (c & 0x3FF));
  }
}

// The length of the sequence that `lead` begins, or 0 for a byte that begins none.
constexpr std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `second` may follow `lead` (it excludes overlong forms, surrogates and code points
// beyond U+10FFFF), given that it is a continuation byte.
constexpr bool second_fits(unsigned char lead, unsigned char second) {
  if (lead == 0xE0) return second >= 0xA0;
  if (lead == 0xED) return second <= 0x9F;
  if (lead == 0xF0) return second >= 0x90;
  if (lead == 0xF4) return second <= 0x8F;
  return true;
}

// How many bytes at the start of `text` form a valid sequence (0 if none), and whether they are
// only the beginning of one that `text` ends too early for.
struct Sequence {
  std::size_t length = 0;
  bool cut_short = false;
};

constexpr Sequence valid_sequence(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t need = sequence_length(lead);
  if (need == 0) return {};
  for (std::size_t i = 1; i < need; ++i) {
    if (i == text.size()) return {i, true};
    const auto b = static_cast<unsigned char>(text[i]);
    if (!is_continuation(b) || (i == 1 && !second_fits(lead, b))) return {};
  }
  return {need, false};
}

constexpr char32_t decode(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) return lead;
  char32_t c = lead & (0x7F >> sequence.size());
  for (std::size_t i = 1; i < sequence.size(); ++i) {
    c = (c << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3F);
  }
  return c;
}

}  // namespace detail

namespace detail {

// UTF-8 of UTF-16 text; a lone half of a surrogate pair becomes kReplacement, or keeps the 3-byte
// form of its own value where `keep_lone_halves`. Returns false where there was one.
template <typename Unit>
bool append_utf8(std::basic_string_view<Unit> text, std::string& out, bool keep_lone_halves) {
  bool whole = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto unit = static_cast<char32_t>(text[i]);
    if (is_high_surrogate(unit) && i + 1 < text.size() &&
        is_low_surrogate(static_cast<char32_t>(text[i + 1]))) {
      const auto low = static_cast<char32_t>(text[++i]);
      put_utf8(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), out);
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      put_utf8(keep_lone_halves ? unit : kReplacement, out);
      whole = false;
    } else {
      put_utf8(unit, out);
    }
  }
  return whole;
}

// Whether `text` begins with the 3-byte form of a lone half of a surrogate pair.
constexpr bool begins_with_lone_half(std::string_view text) {
  if (text.size() < 3 || static_cast<unsigned char>(text[0]) != 0xED) return false;
  const auto second = static_cast<unsigned char>(text[1]);
  return second >= 0xA0 && second <= 0xBF && is_continuation(static_cast<unsigned char>(text[2]));
}

}  // namespace detail

// Appends the UTF-8 form of `text` to `out`; a lone half of a surrogate pair, which a Windows
// name may hold, becomes kReplacement. Returns false where one did.
template <typename Unit>
bool append_utf8(std::basic_string_view<Unit> text, std::string& out) {
  return detail::append_utf8(text, out, /*keep_lone_halves=*/false);
}

// Appends the UTF-16 form of `text` to `out`; each byte that begins no valid sequence becomes
// kReplacement. Returns false where one did.
template <typename Unit>
bool append_utf16(std::string_view text, std::basic_string<Unit>& out) {
  bool whole = true;
  while (!text.empty()) {
    const detail::Sequence sequence = detail::valid_sequence(text);
    if (sequence.length == 0 || sequence.cut_short) {
      detail::put_utf16(kReplacement, out);
      text.remove_prefix(1);
      whole = false;
      continue;
    }
    detail::put_utf16(detail::decode(text.substr(0, sequence.length)), out);
    text.remove_prefix(sequence.length);
  }
  return whole;
}

// --- Stored names ------------------------------------------------------------------------------
// A stored name reaches the program in generalized UTF-8 ("WTF-8"): UTF-8, except that a lone
// half of a surrogate pair keeps the 3-byte form of its own value (ED A0..BF xx), which valid
// UTF-8 never holds. The bytes then tell exactly which stored name they came from, so that two
// names that differ only in such halves stay two names, each used as it is stored. The name is
// shown with U+FFFD in place of each such form, three bytes too: a path is as long shown as
// stored.

// Appends the generalized UTF-8 form of a stored name to `out`. Returns false where it holds a
// lone half of a surrogate pair.
template <typename Unit>
bool append_stored_name(std::basic_string_view<Unit> name, std::string& out) {
  return detail::append_utf8(name, out, /*keep_lone_halves=*/true);
}

// Writes the stored UTF-16 form of `name`, as append_stored_name gave it, to `out`, which holds
// `room` units. A byte that begins no sequence becomes kReplacement (the names that the program
// is given never hold one). Returns the count of units, or room + 1 when they do not fit.
template <typename Unit>
std::size_t stored_name_utf16(std::string_view name, Unit* out, std::size_t room) {
  std::size_t count = 0;
  const auto put = [&](char32_t unit) {
    if (count < room) out[count] = static_cast<Unit>(unit);
    ++count;
  };
  while (!name.empty()) {
    std::size_t length = 3;
    char32_t c = 0;
    if (detail::begins_with_lone_half(name)) {
      c = detail::decode(name.substr(0, length));
    } else if (const detail::Sequence sequence = detail::valid_sequence(name);
               sequence.length == 0 || sequence.cut_short) {
      length = 1;
      c = kReplacement;
    } else {
      length = sequence.length;
      c = detail::decode(name.substr(0, length));
    }
    name.remove_prefix(length);
    if (c < 0x10000) {
      put(c);
    } else {
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return count <= room ? count : room + 1;
}

// Whether a stored name holds the form of a lone half of a surrogate pair.
constexpr bool holds_lone_half(std::string_view name) {
  for (std::size_t at = name.find('\xED'); at != std::string_view::npos;
       at = name.find('\xED', at + 1)) {
    if (detail::begins_with_lone_half(name.substr(at))) return true;
  }
  return false;
}

// Shows a stored name: each form of a lone half of a surrogate pair becomes U+FFFD, in place.
constexpr void show_lone_halves(char* name, std::size_t length) {
  for (std::size_t at = 0; at + 3 <= length; ++at) {
    if (detail::begins_with_lone_half(std::string_view(name + at, 3))) {
      name[at] = '\xEF';
      name[at + 1] = '\xBF';
      name[at + 2] = '\xBD';
      at += 2;
    }
  }
}

// UTF-8 that arrives in pieces, as the writes to a console do: a character cut in two by the end
// of a piece is held back until the rest of it arrives with the next piece.
class Utf8Pieces {
 public:
  template <typename Unit>
  void append_utf16(std::string_view piece, std::basic_string<Unit>& out) {
    std::string text(held_);
    text.append(piece);
    held_.clear();
    std::size_t whole = text.size();
    // Only the last three bytes can be the beginning of a character cut short.
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
      const std::size_t at = text.size() - back;
      if (detail::sequence_length(static_cast<unsigned char>(text[at])) == 0) continue;
      if (detail::valid_sequence(std::string_view(text).substr(at)).cut_short) whole = at;
      break;
    }
    held_ = text.substr(whole);
    host::utf16::append_utf16(std::string_view(text).substr(0, whole), out);
  }

  // Bytes held back, waiting for the rest of their character.
  std::size_t held() const { return held_.size(); }

 private:
  std::string held_;
};

}  // namespace host::utf16
