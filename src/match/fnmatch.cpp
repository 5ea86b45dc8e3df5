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

// The name being matched, and whether it has a '.', which is looked up only when a mask's '.'
// meets the end of the name: most names are decided before that.
struct Name {
  const char* text;
  int has_dot = -1;  // unknown until needed

  bool HasDot() {
    if (has_dot < 0) has_dot = std::strchr(text, '.') != nullptr ? 1 : 0;
    return has_dot == 1;
  }
};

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

Outcome MatchTail(const char* m, const char* n, Name& name) {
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
          name.has_dot = 1;
          ++n;
        } else if (*n != '\0' || name.HasDot()) {
          return Outcome::kNoMatch;
        }
        break;
      case '*': {
        while (*m == '*') ++m;
        // Shortest first; the rest of the mask is tried at every start the `*` can reach. Unless
        // the rest begins with a `?`, which may stand for nothing, it can only succeed where the
        // name holds the rest's first byte, or at the name's end or a separator, where the `*`
        // stops anyway: the starts in between are passed over without a try.
        const char first = *m;
        for (;;) {
          if (first != '?') {
            while (*n != first && *n != '\0' && !IsSeparator(*n)) ++n;
          }
          const Outcome rest = MatchTail(m, n, name);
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
  Name whole{name};
  return MatchTail(mask, name, whole) == Outcome::kMatch ? 0 : 1;
}

}  // namespace match
