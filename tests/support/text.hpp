// UTF-8, the tests' text, to and from the UTF-16 of Windows calls, by the program's own
// conversions (tested in src/host/utf16_test.cpp).
#pragma once

#include <string>
#include <string_view>

#include "host/utf16.hpp"

namespace testing_text {

inline std::wstring wide(std::string_view text) {
  std::wstring out;
  host::utf16::append_utf16(text, out);
  return out;
}

inline std::string narrow(std::wstring_view text) {
  std::string out;
  host::utf16::append_utf8(text, out);
  return out;
}

}  // namespace testing_text
