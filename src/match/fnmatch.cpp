#include "match/fnmatch.hpp"

#include <cstring>

namespace match {
namespace {

bool IsSeparator(char c) {
  return c == '/' || c == '\\' || c == ':';
}

bool IsSlash(char c) {
  return c == '/' || c == '\\';
}

enum class Outcome {
  kMatch,
  kNoMatch,
  // A `*` has failed at every start it could reach. A `*` further out gains nothing by starting
  // later: the star-free piece between the two takes exactly the separators it names, so the
  // inner `*` would only start again at the same or a later place before the same separator,
  // where it has already failed. Giving up at once keeps masks with many `*` from taking
  // exponential time on long names.
  kStarFailed,
};

Outcome MatchTail(const char* m, const char* n, bool has_dot) {
  for (;;) {
    switch (*m) {
      case '\0':
        return *n == '\0' ? Outcome::kMatch : Outcome::kNoMatch;
      case '?':
        if (*n != '\0' && *n != '.' && !IsSeparator(*n)) ++n;
        ++m;
        break;
      case '.':
        ++m;
        if (*n == '.') {
          ++n;
        } else if (has_dot || *n != '\0') {
          return Outcome::kNoMatch;
        }
        break;
      case '*': {
        while (*m == '*') ++m;
        // Shortest first; the rest of the mask is tried at every start the `*` can reach.
        for (;;) {
          const Outcome rest = MatchTail(m, n, has_dot);
          if (rest != Outcome::kNoMatch) return rest;
          if (*n == '\0' || IsSeparator(*n)) return Outcome::kStarFailed;
          ++n;
        }
      }
      case '/':
      case '\\':
        if (!IsSlash(*n)) return Outcome::kNoMatch;
        ++m;
        ++n;
        break;
      default:
        if (*m != *n) return Outcome::kNoMatch;
        ++m;
        ++n;
        break;
    }
  }
}

}  // namespace

int fnmatch(const char* mask, const char* name, int /*flags*/) {
  const bool has_dot = std::strchr(name, '.') != nullptr;
  return MatchTail(mask, name, has_dot) == Outcome::kMatch ? 0 : 1;
}

}  // namespace match
