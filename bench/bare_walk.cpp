// The floor that the cleaning walk is measured against: a tree walk that does nothing but open
// directories, read their entries and close them again, with no status query, no path strings,
// no report and no listing kept in memory. With --delete it also unlinks every non-directory whose
// name matches one of the given masks, so that it stands for the least a deleting tool must do.
//
//   bare_walk DIR                      walk only
//   bare_walk --delete DIR MASK...     walk and delete
//   bare_walk -v ...                   print what was seen to standard error at the end
//
// A mask is PREFIX*SUFFIX (one '*' at most) in which '?' takes any one byte and letters match
// either case: enough for the shell-style equivalents of the program's masks on the benchmark
// trees, and far cheaper than a real matcher, as a floor should be.
//
// Benchmark code, not part of the program: it calls the system directly.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Mask {
  std::string prefix;
  std::string suffix;
  bool has_star = false;
};

bool same_byte(char mask, char name) {
  return mask == '?' || std::tolower(static_cast<unsigned char>(mask)) ==
                            std::tolower(static_cast<unsigned char>(name));
}

bool piece_matches(std::string_view piece, const char* at) {
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (!same_byte(piece[i], at[i])) return false;
  }
  return true;
}

bool matches(const Mask& mask, const char* name, std::size_t length) {
  if (!mask.has_star) return length == mask.prefix.size() && piece_matches(mask.prefix, name);
  if (length < mask.prefix.size() + mask.suffix.size()) return false;
  return piece_matches(mask.prefix, name) &&
         piece_matches(mask.suffix, name + length - mask.suffix.size());
}

struct Walk {
  std::vector<Mask> masks;
  bool deleting = false;
  // One buffer per depth, so that a directory is read in pieces while those below it are walked.
  std::vector<std::unique_ptr<char[]>> buffers;
  static constexpr std::size_t kBufferSize = 64 * 1024;
  long directories = 0;
  long others = 0;
  long deleted = 0;
  long failures = 0;

  bool wanted(const char* name) const {
    const std::size_t length = std::strlen(name);
    for (const Mask& mask : masks) {
      if (matches(mask, name, length)) return true;
    }
    return false;
  }

  void directory(int fd, std::size_t depth) {
    ++directories;
    if (buffers.size() <= depth) buffers.push_back(std::make_unique<char[]>(kBufferSize));
    char* buffer = buffers[depth].get();
    for (;;) {
      const long got = ::getdents64(fd, buffer, kBufferSize);
      if (got <= 0) {
        if (got < 0) ++failures;
        break;
      }
      for (long at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        int below = -1;
        if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
          below = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (below < 0 && entry->d_type == DT_DIR) {
            ++failures;
            continue;
          }
        }
        if (below >= 0) {
          directory(below, depth + 1);
          ::close(below);
          continue;
        }
        ++others;
        if (deleting && wanted(name)) {
          if (::unlinkat(fd, name, 0) == 0) {
            ++deleted;
          } else {
            ++failures;
          }
        }
      }
    }
  }
};

int usage() {
  std::fputs("usage: bare_walk [-v] [--delete] DIR [MASK...]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Walk walk;
  bool verbose = false;
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-'; ++arg) {
    const std::string_view option = argv[arg];
    if (option == "-v") {
      verbose = true;
    } else if (option == "--delete") {
      walk.deleting = true;
    } else {
      return usage();
    }
  }
  if (arg >= argc) return usage();
  const char* start = argv[arg++];
  for (; arg < argc; ++arg) {
    const std::string_view text = argv[arg];
    Mask mask;
    const std::size_t star = text.find('*');
    mask.has_star = star != std::string_view::npos;
    mask.prefix = std::string(text.substr(0, star));
    if (mask.has_star) mask.suffix = std::string(text.substr(star + 1));
    if (mask.suffix.find('*') != std::string::npos) {
      std::fprintf(stderr, "bare_walk: one '*' per mask: %s\n", argv[arg]);
      return 2;
    }
    walk.masks.push_back(std::move(mask));
  }
  if (walk.deleting && walk.masks.empty()) return usage();

  const int fd = ::open(start, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(start);
    return 1;
  }
  walk.directory(fd, 0);
  ::close(fd);
  if (verbose) {
    std::fprintf(stderr, "directories %ld, others %ld, deleted %ld, failures %ld\n",
                 walk.directories, walk.others, walk.deleted, walk.failures);
  }
  return walk.failures == 0 ? 0 : 1;
}
