#include "dialogue.hpp"

#include <array>
#include <cstddef>
#include <string_view>

namespace dialogue {
namespace {

// Only the first bytes of a word are kept: a word longer than this is never an answer, whatever
// its tail, so keeping its head alone drops it. The buffer keeps a NUL after the bytes held.
constexpr std::size_t kWordCapacity = 255;

struct Word {
  std::array<char, kWordCapacity + 1> bytes{};
  std::size_t size = 0;
};

bool is_white_space(int c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

int skip_white_space(console::Input& input) {
  int c = input.get();
  while (c != console::Input::kEnd && is_white_space(c)) c = input.get();
  return c;
}

void keep(Word& word, int c) {
  if (word.size < kWordCapacity) word.bytes[word.size++] = lower_ascii(static_cast<char>(c));
}

// Reads the next word, lowered, into `word`. Returns false when the input ends before one.
bool read_word(console::Input& input, Word& word) {
  int c = skip_white_space(input);
  if (c == console::Input::kEnd) return false;
  word = Word{};
  for (; c != console::Input::kEnd && !is_white_space(c); c = input.get()) keep(word, c);
  if (c != console::Input::kEnd) input.unget(c);
  return true;
}

Answer meaning(const Word& word) {
  const std::string_view text(word.bytes.data(), word.size);
  if (text == "yes") return Answer::yes;
  if (text == "no") return Answer::no;
  return Answer::none;
}

}  // namespace

void lower_ascii(char* text) {
  for (; *text != '\0'; ++text) *text = lower_ascii(*text);
}

Answer ask(console::Input& input) {
  Word word;
  while (read_word(input, word)) {
    // A read error may have cut the word short: "yes" could have been "yesterday".
    if (input.error()) return Answer::none;
    const Answer answer = meaning(word);
    if (answer != Answer::none) return answer;
  }
  return Answer::none;
}

}  // namespace dialogue
