// The cleaning step decides most names without running the matcher (cleaner.cpp looks at their
// first, last and other bytes first). This checks that shortcut against the plain reading, every
// mask of the table tried in turn: every name of up to six bytes over the bytes the masks care
// about, and a few million longer random ones. Exits 1 at the first difference.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "cleaner.hpp"
#include "match/fnmatch.hpp"

namespace {

bool plain_reading(const char* name) {
  for (const char* mask : cleaner::refmasks) {
    if (*mask == '\0') return false;
    if (match::fnmatch(mask, name, match::kOs2Style) == 0) return true;
  }
  return false;
}

bool same(const std::string& name, long& matching) {
  const bool expected = plain_reading(name.c_str());
  matching += expected ? 1 : 0;
  if (cleaner::matches_a_mask(name.c_str()) == expected) return true;
  std::printf("differs for \"%s\": the matcher says %s\n", name.c_str(),
              expected ? "match" : "no match");
  return false;
}

}  // namespace

int main() {
  long names = 0;
  long matching = 0;
  // Every plain byte of the masks, their wildcards, '.', the separators, a byte of another case
  // and a high byte.
  const std::string alphabet = "._~dtkpx?*/:A\xE9";
  std::vector<std::string> level{""};
  for (int length = 1; length <= 6; ++length) {
    std::vector<std::string> longer;
    longer.reserve(level.size() * alphabet.size());
    for (const std::string& stem : level) {
      for (const char c : alphabet) longer.push_back(stem + c);
    }
    for (const std::string& name : longer) {
      ++names;
      if (!same(name, matching)) return 1;
    }
    level = std::move(longer);
  }

  std::mt19937 random(20240601);
  const std::string bytes = "oldtmpsydfixchk_~..ab/:\\ 0123\x80\xFF";
  for (int i = 0; i < 3'000'000; ++i) {
    std::string name;
    const auto length = random() % 24;
    for (unsigned k = 0; k < length; ++k) name += bytes[random() % bytes.size()];
    ++names;
    if (!same(name, matching)) return 1;
  }
  std::printf("mask filter: %ld names, %ld matching, no difference\n", names, matching);
  return 0;
}
