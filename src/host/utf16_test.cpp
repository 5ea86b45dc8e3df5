// The conversions between the program's UTF-8 and the UTF-16 of Windows names and consoles.
#include "host/utf16.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host::utf16 {
namespace {

std::string utf8_of(const std::u16string& text, bool* whole = nullptr) {
  std::string out;
  const bool result = append_utf8(std::u16string_view(text), out);
  if (whole != nullptr) *whole = result;
  return out;
}

std::u16string utf16_of(const std::string& text, bool* whole = nullptr) {
  std::u16string out;
  const bool result = append_utf16(text, out);
  if (whole != nullptr) *whole = result;
  return out;
}

const std::string kReplacementUtf8 = "\xEF\xBF\xBD";

TEST(Utf16, NamesOfEveryLengthOfCharacterConvertBothWays) {
  struct Case {
    std::u16string utf16;
    std::string utf8;
  };
  const std::vector<Case> cases = {
      {u"", ""},
      {u"x.tmp", "x.tmp"},
      {u"caf\u00E9.fix", "caf\xC3\xA9.fix"},        // two bytes
      {u"\u20AC.old", "\xE2\x82\xAC.old"},          // three bytes
      {u"\U0001D11E.tmp", "\xF0\x9D\x84\x9E.tmp"},  // a surrogate pair, four bytes
      {u"\u007F\u0080\u07FF\u0800\uFFFF", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    bool whole = false;
    EXPECT_EQ(utf8_of(c.utf16, &whole), c.utf8);
    EXPECT_TRUE(whole);
    EXPECT_EQ(utf16_of(c.utf8, &whole), c.utf16) << c.utf8;
    EXPECT_TRUE(whole) << c.utf8;
  }
}

// A Windows name may hold half a surrogate pair: it is shown as U+FFFD, which is three bytes
// like the half's own encoding would be, so that the path's length in bytes does not change.
TEST(Utf16, LoneHalvesOfSurrogatePairsAreShownAsReplacementCharacters) {
  const std::vector<std::pair<std::u16string, std::string>> cases = {
      {std::u16string{u'a', 0xD800, u'b'}, "a" + kReplacementUtf8 + "b"},
      {std::u16string{0xDC00, u'.', u't'}, kReplacementUtf8 + ".t"},
      {std::u16string{u'x', 0xD83D}, "x" + kReplacementUtf8},
      {std::u16string{0xDC00, 0xD800}, kReplacementUtf8 + kReplacementUtf8},
  };
  for (const auto& [name, shown] : cases) {
    bool whole = true;
    EXPECT_EQ(utf8_of(name, &whole), shown);
    EXPECT_FALSE(whole);
  }
}

TEST(Utf16, BytesThatBeginNoValidSequenceBecomeReplacementCharacters) {
  const char16_t r = static_cast<char16_t>(kReplacement);
  const std::vector<std::pair<std::string, std::u16string>> cases = {
      {"a\x80"
       "b",
       {u'a', r, u'b'}},                   // a lone continuation byte
      {"\xC0\xAF", {r, r}},                // an overlong form
      {"\xE0\x80\xAF", {r, r, r}},         // an overlong form
      {"\xED\xA0\x80", {r, r, r}},         // an encoded surrogate
      {"\xF4\x90\x80\x80", {r, r, r, r}},  // beyond U+10FFFF
      {"\xFF", {r}},
      {"x\xE2\x82", {u'x', r, r}},  // cut short by the end
      {"\xE2\x82"
       "a",
       {r, r, u'a'}},  // cut short by a plain byte
  };
  for (const auto& [bytes, units] : cases) {
    bool whole = true;
    EXPECT_EQ(utf16_of(bytes, &whole), units) << bytes;
    EXPECT_FALSE(whole) << bytes;
  }
}

// A stored name goes through the program and back unchanged, whatever it holds; one with lone
// halves of surrogate pairs is shown as append_utf8 shows it, yet two such names stay apart.
TEST(StoredNames, GoBackToTheirStoredFormAndShowTheirLoneHalvesAsReplacementCharacters) {
  const std::vector<std::u16string> names = {
      u"",
      u"x.tmp",
      u"caf\u00E9 \u20AC \U0001D11E.old",
      {u'a', 0xD800, u'.', u't', u'm', u'p'},
      {u'a', 0xD801, u'.', u't', u'm', u'p'},  // shown as the one above
      {0xDC00, 0xD800},                        // a pair the wrong way round
      {u'x', 0xDBFF},
      {0xDFFF, 0xD83D, 0xDE00},  // a lone low half, then a pair
  };
  std::vector<std::string> forms;
  for (const std::u16string& name : names) {
    SCOPED_TRACE(utf8_of(name));
    std::string form;
    bool whole = true;
    const bool result = append_stored_name(std::u16string_view(name), form);
    EXPECT_EQ(result, utf8_of(name, &whole) == form);
    EXPECT_EQ(result, whole);
    EXPECT_EQ(holds_lone_half(form), !result);
    forms.push_back(form);

    char16_t units[16];
    const std::size_t count = stored_name_utf16(form, units, std::size(units));
    ASSERT_LE(count, std::size(units));
    EXPECT_EQ(std::u16string(units, count), name);
    EXPECT_EQ(stored_name_utf16(form, units, name.size() - (name.empty() ? 0 : 1)),
              name.empty() ? 0 : name.size())
        << "one unit short of room";

    std::string shown = form;
    show_lone_halves(shown.data(), shown.size());
    EXPECT_EQ(shown, utf8_of(name));
  }
  EXPECT_NE(forms[3], forms[4]);
  EXPECT_EQ(utf8_of(names[3]), utf8_of(names[4]));
}

// Valid UTF-8 never holds the bytes of a lone half's form, so a name in it is its own stored form;
// bytes that begin no sequence are never the program's own stored names, and are replaced.
TEST(StoredNames, ValidUtf8IsItsOwnStoredFormAndOtherBytesAreReplaced) {
  const std::string valid = "caf\xC3\xA9 \xED\x9F\xBF \xEE\x80\x80 \xF0\x9D\x84\x9E";
  EXPECT_FALSE(holds_lone_half(valid));
  char16_t units[32];
  EXPECT_EQ(std::u16string(units, stored_name_utf16(valid, units, std::size(units))),
            utf16_of(valid));
  const char16_t r = static_cast<char16_t>(kReplacement);
  const std::string cut = "a\xED\xA0";  // a lone half's form cut short
  EXPECT_FALSE(holds_lone_half(cut));
  EXPECT_EQ(std::u16string(units, stored_name_utf16(cut, units, std::size(units))),
            (std::u16string{u'a', r, r}));
}

// Console output arrives in writes that may cut a character in two; every cut gives the text
// that the whole would.
TEST(Utf8Pieces, CharacterCutBetweenTwoWritesComesOutWhole) {
  const std::string text = "Deleted:  caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E\r\n";
  const std::u16string whole = utf16_of(text);
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Utf8Pieces pieces;
    std::u16string out;
    pieces.append_utf16(std::string_view(text).substr(0, cut), out);
    pieces.append_utf16(std::string_view(text).substr(cut), out);
    EXPECT_EQ(out, whole) << "cut at " << cut;
    EXPECT_EQ(pieces.held(), 0u);
  }
}

TEST(Utf8Pieces, HeldBytesThatNeverCompleteACharacterAreReplaced) {
  const char16_t r = static_cast<char16_t>(kReplacement);
  Utf8Pieces pieces;
  std::u16string out;
  pieces.append_utf16("a\xE2\x82", out);
  EXPECT_EQ(out, u"a");
  EXPECT_EQ(pieces.held(), 2u);
  pieces.append_utf16("b", out);
  EXPECT_EQ(out, (std::u16string{u'a', r, r, u'b'}));
  EXPECT_EQ(pieces.held(), 0u);
  pieces.append_utf16("\x80", out);  // a continuation byte with nothing before it
  EXPECT_EQ(out, (std::u16string{u'a', r, r, u'b', r}));
}

}  // namespace
}  // namespace host::utf16
