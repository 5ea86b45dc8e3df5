// How a fuzz target shows an input it disagrees with: printable bytes as they are, the rest as
// \xNN, so that the text can be pasted into a test.
#pragma once

#include <cstdio>
#include <string_view>

namespace fuzz {

inline void show(const char* label, std::string_view text) {
  std::fprintf(stderr, "%s (%zu bytes): \"", label, text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') {
      std::fprintf(stderr, "\\x%02X", byte);
    } else {
      std::fputc(c, stderr);
    }
  }
  std::fputs("\"\n", stderr);
}

}  // namespace fuzz
