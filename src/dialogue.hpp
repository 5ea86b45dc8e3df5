// The user's answer to the question whether to delete, and the ASCII-only lowering that it
// shares with the matching of base names.
#pragma once

#include "console.hpp"

namespace dialogue {

// Only 'A'..'Z' change: accented letters keep their case, as the answer and the base names are
// compared byte by byte whatever the user's locale.
constexpr char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// Lowers a NUL-terminated text in place.
void lower_ascii(char* text);

enum class Answer { yes, no, none };

// Reads words until one lowers to exactly "yes" or "no"; any other word is passed over in
// silence. Returns none when the input ends first, and after any read error while a word is read:
// the word may have been cut short, and a failing input is no ground to start deleting.
// input.error() tells a read error from the end. Nothing after the deciding word is read, except
// the white space byte that ends it, which stays in `input`: a word ended by a carriage return is
// decided at that byte, without waiting for another.
//
// White space is tab, line feed, vertical tab, form feed, carriage return and blank; every other
// byte belongs to a word. A word is held in a fixed buffer, and one too long for it is read to
// its end and dropped, so no input makes this use more memory.
Answer ask(console::Input& input);

}  // namespace dialogue
