#include "match/fnmatch.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The program's masks, in the order it tries them.
constexpr const char* kTableMasks[] = {"*.old", "*.tmp", "*.syd", "*.fix",
                                       "*.chk", "*.??_", "*.~??", "~*.*"};

// Failure messages show names byte for byte; many of them have high bytes or none at all.
std::string Shown(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Both texts go into heap blocks of exactly their size, so that the sanitizer build reports a
// read past either terminator.
int RawResult(std::string_view mask, std::string_view name, int flags) {
  auto mask_copy = std::make_unique<char[]>(mask.size() + 1);
  auto name_copy = std::make_unique<char[]>(name.size() + 1);
  std::memcpy(mask_copy.get(), mask.data(), mask.size());
  std::memcpy(name_copy.get(), name.data(), name.size());
  mask_copy[mask.size()] = '\0';
  name_copy[name.size()] = '\0';
  const int result = match::fnmatch(mask_copy.get(), name_copy.get(), flags);
  EXPECT_TRUE(result == 0 || result == 1)
      << "result " << result << " for mask " << Shown(mask) << ", name " << Shown(name);
  return result;
}

bool Matches(std::string_view mask, std::string_view name) {
  return RawResult(mask, name, match::kOs2Style) == 0;
}

std::vector<std::string> TableMasksMatching(std::string_view name) {
  std::vector<std::string> matched;
  for (const char* mask : kTableMasks) {
    if (Matches(mask, name)) matched.emplace_back(mask);
  }
  return matched;
}

// Every name of up to `max_length` bytes over `alphabet`, the empty one included.
std::vector<std::string> AllNames(std::string_view alphabet, std::size_t max_length) {
  std::vector<std::string> names{""};
  std::size_t shorter_begin = 0;
  for (std::size_t length = 1; length <= max_length; ++length) {
    const std::size_t shorter_end = names.size();
    for (std::size_t i = shorter_begin; i < shorter_end; ++i) {
      for (const char c : alphabet) names.push_back(names[i] + c);
    }
    shorter_begin = shorter_end;
  }
  return names;
}

bool IsSeparator(char c) {
  return c == '/' || c == '\\' || c == ':';
}

// A second reading of the matching rules, built the other way round: rather than retrying the
// rest of the mask for each length a `*` might take, it walks the name once and carries the set
// of every mask position that some way of matching can have reached. The two agreeing on every
// short name is what lets the matcher's `*` retries and early give-ups be trusted.
class MaskAutomaton {
 public:
  explicit MaskAutomaton(std::string_view mask) : mask_(mask) {}

  bool Accepts(std::string_view name) const {
    const bool has_dot = name.find('.') != std::string_view::npos;
    std::uint64_t at = 1;  // Before the first byte only the mask's start is reached.
    for (const char c : name) {
      at = Step(Skip(at, c, false, has_dot), c);
      if (at == 0) return false;
    }
    return ((Skip(at, '\0', true, has_dot) >> mask_.size()) & 1) != 0;
  }

  bool Fits() const { return mask_.size() < 64; }

 private:
  static std::uint64_t Bit(std::size_t position) { return std::uint64_t{1} << position; }

  // Adds the positions reached without using up the name's next byte `c`.
  std::uint64_t Skip(std::uint64_t at, char c, bool name_over, bool has_dot) const {
    for (std::size_t i = 0; i < mask_.size(); ++i) {
      if ((at & Bit(i)) == 0) continue;
      const char m = mask_[i];
      const bool skips = m == '*' || (m == '?' && (name_over || c == '.' || IsSeparator(c))) ||
                         (m == '.' && name_over && !has_dot);
      if (skips) at |= Bit(i + 1);
    }
    return at;
  }

  // The positions reached by using up byte `c`.
  std::uint64_t Step(std::uint64_t at, char c) const {
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < mask_.size(); ++i) {
      if ((at & Bit(i)) == 0) continue;
      const char m = mask_[i];
      if (m == '*') {
        if (!IsSeparator(c)) next |= Bit(i);
      } else if (m == '?') {
        if (c != '.' && !IsSeparator(c)) next |= Bit(i + 1);
      } else if (m == '/' || m == '\\') {
        if (c == '/' || c == '\\') next |= Bit(i + 1);
      } else if (m == c) {
        next |= Bit(i + 1);
      }
    }
    return next;
  }

  std::string_view mask_;
};

void ExpectAgreesWithAutomaton(const std::vector<std::string>& masks,
                               const std::vector<std::string>& names) {
  for (const std::string& mask : masks) {
    const MaskAutomaton automaton(mask);
    ASSERT_TRUE(automaton.Fits()) << Shown(mask);
    std::size_t disagreements = 0;
    const std::string* first = nullptr;
    for (const std::string& name : names) {
      const bool expected = automaton.Accepts(name);
      const bool actual = match::fnmatch(mask.c_str(), name.c_str(), match::kOs2Style) == 0;
      if (actual != expected) {
        if (first == nullptr) first = &name;
        ++disagreements;
      }
    }
    EXPECT_EQ(disagreements, 0u) << "mask " << Shown(mask) << ", first on name "
                                 << Shown(first != nullptr ? *first : "")
                                 << ", where the matcher says "
                                 << (first != nullptr && Matches(mask, *first) ? "match"
                                                                               : "no match");
  }
}

struct OutcomeRow {
  std::string_view name;
  std::vector<std::string> masks;
};

TEST(TableMasks, EachNameSelectsExactlyTheseMasks) {
  const OutcomeRow rows[] = {
      {"a.tmp", {"*.tmp"}},
      {"a.b.tmp", {"*.tmp"}},
      {".tmp", {"*.tmp"}},
      {"tmp", {}},
      {"a.tm", {}},
      {"a.tmp.bak", {}},
      {"x.tmp.", {}},
      {"readme.old", {"*.old"}},
      {"old", {}},
      {"a.chk", {"*.chk"}},
      {"file0001.chk", {"*.chk"}},
      {"x.syd", {"*.syd"}},
      {"x.fix", {"*.fix"}},
      {"x.ex_", {"*.??_"}},
      {"x.e_", {}},
      {"x._", {}},
      {"a..b_", {}},
      {"x.~ab", {"*.~??"}},
      {"x.~a", {"*.~??"}},
      {"x.~", {"*.~??"}},
      {"x.~abc", {}},
      {"x.~a.", {}},
      {"x.~.~", {"*.~??"}},
      {"x.~a_", {"*.??_", "*.~??"}},
      {"~abc", {"~*.*"}},
      {"~", {"~*.*"}},
      {"~a.b", {"~*.*"}},
      {"~.tmp", {"*.tmp", "~*.*"}},
      {"a~.b", {}},
      {"my file.tmp", {"*.tmp"}},
      {"caf\xE9.old", {"*.old"}},
      {"", {}},
      {"A.TMP", {}},
  };
  for (const OutcomeRow& row : rows) {
    EXPECT_EQ(TableMasksMatching(row.name), row.masks) << "name " << Shown(row.name);
  }
}

// What each table mask selects, said with plain string handling instead of wildcards.
struct MaskClass {
  const char* mask;
  bool (*selects)(std::string_view name);
};

// The part after the last `.`, or nothing when the name has no `.`.
bool LastPart(std::string_view name, std::string_view* part) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  *part = name.substr(dot + 1);
  return true;
}

bool HasExtension(std::string_view name, std::string_view extension) {
  std::string_view part;
  return LastPart(name, &part) && part == extension;
}

const MaskClass kTableMaskClasses[] = {
    {"*.old", [](std::string_view name) { return HasExtension(name, "old"); }},
    {"*.tmp", [](std::string_view name) { return HasExtension(name, "tmp"); }},
    {"*.syd", [](std::string_view name) { return HasExtension(name, "syd"); }},
    {"*.fix", [](std::string_view name) { return HasExtension(name, "fix"); }},
    {"*.chk", [](std::string_view name) { return HasExtension(name, "chk"); }},
    {"*.??_",
     [](std::string_view name) {
       std::string_view part;
       return LastPart(name, &part) && part.size() == 3 && part[2] == '_';
     }},
    {"*.~??",
     [](std::string_view name) {
       std::string_view part;
       return LastPart(name, &part) && !part.empty() && part.size() <= 3 && part[0] == '~';
     }},
    {"~*.*", [](std::string_view name) { return !name.empty() && name[0] == '~'; }},
};

// The short names alone never end in a table extension, so each one is also tried with every
// extension put after it: that gives "x.old", ".old", "old", "x.bold", "x..old" and the like.
TEST(TableMasks, SelectTheirClassOfNames) {
  const std::vector<std::string> stems = AllNames(".~_ab\xE9", 6);
  std::size_t disagreements[std::size(kTableMaskClasses)] = {};
  std::string first[std::size(kTableMaskClasses)];
  std::string name;
  for (const char* ending : {"", "old", "tmp", "syd", "fix", "chk"}) {
    for (const std::string& stem : stems) {
      name.assign(stem).append(ending);
      for (std::size_t i = 0; i < std::size(kTableMaskClasses); ++i) {
        const MaskClass& mask_class = kTableMaskClasses[i];
        const bool actual = match::fnmatch(mask_class.mask, name.c_str(), match::kOs2Style) == 0;
        if (actual != mask_class.selects(name) && disagreements[i]++ == 0) first[i] = name;
      }
    }
  }
  for (std::size_t i = 0; i < std::size(kTableMaskClasses); ++i) {
    EXPECT_EQ(disagreements[i], 0u)
        << "mask " << kTableMaskClasses[i].mask << ", first on name " << Shown(first[i]);
  }
}

struct RuleRow {
  std::string_view mask;
  std::string_view name;
  bool matches;
};

// Where the OS/2 reading parts from the everyday POSIX one, and the bytes that are not special.
const RuleRow kRuleRows[] = {
    // `?` takes a byte where there is one, and nothing at a `.` or at the end.
    {"a??", "a", true},
    {"a??", "ab", true},
    {"a??", "abc", true},
    {"a??", "abcd", false},
    {"a?.b", "a.b", true},
    {"?", "", true},
    {"?", ".", false},
    {"*.??_", "a..b_", false},
    // ...and having taken it, does not give it back.
    {"?a", "a", false},
    {"a?b", "ab", false},
    // A `.` of the mask stands for a missing extension, only at the end of a name without one.
    {"*.", "abc", true},
    {"*.", "abc.", true},
    {"*.", "a.b", false},
    {"a.*", "a", true},
    {"a.b", "a", false},
    {".a", "a", false},
    {"*.*", "", true},
    {"*.*", "abc", true},
    {"*.*", ".", true},
    {"*.*", "a.b.c", true},
    {"*.tmp", "tmp", false},
    // `*` crosses dots, and leading dots are nothing special.
    {"*", "a.b.c", true},
    {"*", ".hidden", true},
    {"*", "", true},
    {"*.tmp", "a.b.tmp", true},
    {"a*b", "a.x.b", true},
    // Brackets, tildes, blanks and high bytes are plain bytes; case counts.
    {"[ab]", "[ab]", true},
    {"[ab]", "a", false},
    {"[!a]", "b", false},
    {"~*", "~x", true},
    {"my ?ile.tmp", "my file.tmp", true},
    {"?", "\xE9", true},
    {"caf\xE9.*", "caf\xE9.old", true},
    {"caf\xE9.*", "cafe.old", false},
    {"*.tmp", "A.TMP", false},
    {"A.TMP", "a.tmp", false},
    // The empty mask.
    {"", "", true},
    {"", "a", false},
};

TEST(MaskRules, ReadTheOs2Way) {
  for (const RuleRow& row : kRuleRows) {
    EXPECT_EQ(Matches(row.mask, row.name), row.matches)
        << "mask " << Shown(row.mask) << ", name " << Shown(row.name);
  }
}

TEST(MaskRules, OtherFlagsReadTheSameWay) {
  for (const int flags : {0, 2, -1}) {
    for (const RuleRow& row : kRuleRows) {
      EXPECT_EQ(RawResult(row.mask, row.name, flags) == 0, row.matches)
          << "flags " << flags << ", mask " << Shown(row.mask) << ", name " << Shown(row.name);
    }
  }
}

TEST(MaskRules, AgreeWithAutomatonOnAllShortNames) {
  std::vector<std::string> masks(std::begin(kTableMasks), std::end(kTableMasks));
  for (const char* mask :
       {"",    "*",     ".",       "..",    "?",        "??",   "???",  "*.*",   "*.",
        ".*",  "**.*",  "*..*",    "*.*.*", "?.?",      "?.*",  "*.?",  ".?",    "a.",
        "a.*", "a?.b",  "a??",     "?a",    "*a*",      "*?*",  "?*?",  "*?",    "?*",
        "a*b", "*.a*",  "*a*b*a*", "?*.?_", "*~*.*",    "~?.*", "*.~*", "??.??", "*.??",
        "*_*", "\xE9*", "*\xE9.?", "_.*_",  "**a**.**b"}) {
    masks.emplace_back(mask);
  }
  ExpectAgreesWithAutomaton(masks, AllNames(".~_ab\xE9", 6));
}

TEST(Separators, NamesWithSeparatorsMatchNoTableMask) {
  for (const std::string_view name :
       {"a/b.tmp", "a\\b.tmp", "x:y.tmp", "dir/x.old", "c:\\x.chk", "/x.syd", "x.fix/", "x.ab/_",
        "x.~a:", "~a/b.c", "~:", "/", "\\", ":"}) {
    EXPECT_EQ(TableMasksMatching(name), std::vector<std::string>{}) << "name " << Shown(name);
  }
}

TEST(Separators, MatchOnlyWhereTheMaskNamesThem) {
  const RuleRow rows[] = {
      // `*` and `?` never stand for a separator or a drive mark.
      {"*", "a/b", false},
      {"*.*", "a.b/c.d", false},
      {"??????", "a:b", false},
      {"a?b", "a/b", false},
      {"a?/b", "a/b", true},
      {"*:*", "a:b", true},
      // `/` and `\` in a mask are the same, either matches either; `:` matches only itself.
      {"a/*.tmp", "a/b.tmp", true},
      {"a/*.tmp", "a\\b.tmp", true},
      {"a\\*.tmp", "a/b.tmp", true},
      {"*/*", "a:b", false},
      {"*:*", "a/b", false},
      {"c:*", "c:x.tmp", true},
      {"c:\\*.*", "c:/x", true},
      // A `\` is a separator, not an escape.
      {"a\\*", "a*", false},
      {"a\\*", "a\\x", true},
      // Whether the name has a `.` is a matter of the whole name, not of its last part.
      {"a.d/x.", "a.d/x", false},
      {"a.d/x.", "a.d/x.", true},
  };
  for (const RuleRow& row : rows) {
    EXPECT_EQ(Matches(row.mask, row.name), row.matches)
        << "mask " << Shown(row.mask) << ", name " << Shown(row.name);
  }
}

TEST(Separators, AgreeWithAutomatonOnAllShortPaths) {
  std::vector<std::string> masks(std::begin(kTableMasks), std::end(kTableMasks));
  for (const char* mask :
       {"*",  "*.*", "?",   "?/?",   "a?/a",    "*/*",     "*\\*", "*:*",   "/*",  "*/",
        "\\", ":?",  "a:*", "*/*/*", "*a*/*a*", "*.*/*.*", "*?:*", ".*/*.", "*/.", "*a*a*/*"}) {
    masks.emplace_back(mask);
  }
  ExpectAgreesWithAutomaton(masks, AllNames("/\\:.a~", 5));
}

TEST(Limits, NoLengthLimitOfItsOwn) {
  const std::string stem(100000, 'a');
  EXPECT_TRUE(Matches("*.tmp", stem + ".tmp"));
  EXPECT_FALSE(Matches("*.tmp", stem + ".tm"));
  EXPECT_TRUE(Matches("*.", stem));
  EXPECT_TRUE(Matches("a*a", stem));
}

// Without giving up early these would retry the stars' lengths in every combination, which
// takes longer than any test run lasts.
TEST(Limits, ManyStarsDoNotRetryEveryCombination) {
  const std::string many_a(3000, 'a');
  EXPECT_FALSE(Matches("*a*a*a*a*a*a*a*a*a*a*b", many_a));
  EXPECT_TRUE(Matches("*a*a*a*a*a*a*a*a*a*a*a", many_a));
  EXPECT_FALSE(Matches("*a*a*a*a*a*a*a*a*a*a/x", many_a + "/y"));
  EXPECT_FALSE(Matches("*a*a*a*a*a*/*a*a*a*a*a*b", many_a + "/" + many_a));
  EXPECT_TRUE(Matches("*a*a*a*a*a*/*a*a*a*a*a*", many_a + "/" + many_a));
}

}  // namespace
