// The device's limit for cleaning, which the program's deleting walk is measured against where
// listings and deletions wait (a network share, a cold disk): several threads take directories
// from one shared stack, in no order, open each relative to its parent and read it, put its
// subdirectories on the stack and then delete its matching files, one after another. The kernel
// holds a directory locked through each deletion in it, the lookup of the name included, so the
// deletions of one directory wait for one another whoever makes them: threads spread over
// directories keep the most requests in flight. There is no status query, no report and no order
// to keep: nothing that deletes the same files can do it much faster on the same device with as
// many threads.
//
//   limit_clean [-v] [-j THREADS] DIR MASK...     THREADS defaults to 8
//
// A mask is PREFIX*SUFFIX (one '*' at most) in which '?' takes any one byte and letters match
// either case, as bare_walk reads it: the benchmark trees hold only names on which that reading
// and the program's agree. -v prints what was seen to standard error at the end. The exit
// status is 1 when a directory could not be opened or read, or a file could not be deleted.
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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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

bool wanted(const std::vector<Mask>& masks, const char* name) {
  const std::size_t length = std::strlen(name);
  for (const Mask& mask : masks) {
    if (matches(mask, name, length)) return true;
  }
  return false;
}

// An open directory, closed once the last of its subdirectories waiting on the stack is opened.
class Directory {
 public:
  explicit Directory(int fd) : fd_(fd) {}
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct Pending {
  std::shared_ptr<const Directory> parent;  // none for the start, which is opened as given
  std::string name;
  bool known_directory = true;  // false: the listing gave no type, so it may be a file to delete
};

// Directories waiting to be opened, last in first out, which keeps few parents open at a time.
// The cleaning is over when the stack is empty and no worker holds a directory that may add to
// it.
class Stack {
 public:
  explicit Stack(Pending start) { pending_.push_back(std::move(start)); }

  std::optional<Pending> take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !pending_.empty() || busy_ == 0; });
    if (pending_.empty()) return std::nullopt;
    Pending next = std::move(pending_.back());
    pending_.pop_back();
    ++busy_;
    return next;
  }

  void add(std::vector<Pending>& more) {
    if (more.empty()) return;
    {
      const std::lock_guard lock(mutex_);
      for (Pending& item : more) pending_.push_back(std::move(item));
    }
    more.clear();
    changed_.notify_all();
  }

  void finished() {
    bool over = false;
    {
      const std::lock_guard lock(mutex_);
      --busy_;
      over = busy_ == 0 && pending_.empty();
    }
    if (over) changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Pending> pending_;
  int busy_ = 0;
};

struct Counts {
  long directories = 0;
  long others = 0;
  long deleted = 0;
  long failures = 0;
};

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

class Worker {
 public:
  Worker(Stack& stack, const std::vector<Mask>& masks)
      : stack_(stack), masks_(masks), buffer_(std::make_unique<char[]>(kBufferSize)) {}

  void run() {
    while (std::optional<Pending> item = stack_.take()) {
      list(std::move(*item));
      stack_.finished();
    }
  }

  const Counts& counts() const { return counts_; }

 private:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  void remove(int dir, const char* name) {
    if (::unlinkat(dir, name, 0) == 0) {
      ++counts_.deleted;
    } else {
      ++counts_.failures;
    }
  }

  void list(Pending item) {
    const int fd = item.parent == nullptr
                       ? ::open(item.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                       : ::openat(item.parent->fd(), item.name.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    if (fd < 0) {
      if (!item.known_directory && (error == ENOTDIR || error == ELOOP)) {
        ++counts_.others;
        if (wanted(masks_, item.name.c_str())) remove(item.parent->fd(), item.name.c_str());
      } else {
        ++counts_.failures;
      }
      return;
    }
    item.parent.reset();  // the parent may close as soon as its last subdirectory is open
    ++counts_.directories;
    const auto directory = std::make_shared<const Directory>(fd);
    std::vector<Pending> below;
    std::vector<std::string> matching;
    for (;;) {
      const long got = ::getdents64(fd, buffer_.get(), kBufferSize);
      if (got <= 0) {
        if (got < 0) ++counts_.failures;
        break;
      }
      for (long at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer_.get() + at);
        at += entry->d_reclen;
        if (is_dot_or_dot_dot(entry->d_name)) continue;
        if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
          below.push_back({directory, entry->d_name, entry->d_type == DT_DIR});
        } else {
          ++counts_.others;
          if (wanted(masks_, entry->d_name)) matching.emplace_back(entry->d_name);
        }
      }
      // The subdirectories are handed over first, so that other workers start on them while
      // this one deletes.
      stack_.add(below);
      for (const std::string& name : matching) remove(fd, name.c_str());
      matching.clear();
    }
  }

  Stack& stack_;
  const std::vector<Mask>& masks_;
  std::unique_ptr<char[]> buffer_;
  Counts counts_;
};

int usage() {
  std::fputs("usage: limit_clean [-v] [-j THREADS] DIR MASK...\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  long threads = 8;
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-'; ++arg) {
    const std::string_view option = argv[arg];
    if (option == "-v") {
      verbose = true;
    } else if (option == "-j" && arg + 1 < argc) {
      char* end = nullptr;
      threads = std::strtol(argv[++arg], &end, 10);
      if (*end != '\0' || threads < 1 || threads > 1024) return usage();
    } else {
      return usage();
    }
  }
  if (arg + 2 > argc) return usage();
  const char* start = argv[arg++];
  std::vector<Mask> masks;
  for (; arg < argc; ++arg) {
    const std::string_view text = argv[arg];
    Mask mask;
    const std::size_t star = text.find('*');
    mask.has_star = star != std::string_view::npos;
    mask.prefix = std::string(text.substr(0, star));
    if (mask.has_star) mask.suffix = std::string(text.substr(star + 1));
    if (mask.suffix.find('*') != std::string::npos) {
      std::fprintf(stderr, "limit_clean: one '*' per mask: %s\n", argv[arg]);
      return 2;
    }
    masks.push_back(std::move(mask));
  }

  Stack stack(Pending{nullptr, start, true});
  std::vector<Worker> workers;
  workers.reserve(static_cast<std::size_t>(threads));
  for (long i = 0; i < threads; ++i) workers.emplace_back(stack, masks);
  {
    std::vector<std::jthread> running;
    running.reserve(workers.size());
    for (Worker& worker : workers) running.emplace_back([&worker] { worker.run(); });
  }
  Counts total;
  for (const Worker& worker : workers) {
    total.directories += worker.counts().directories;
    total.others += worker.counts().others;
    total.deleted += worker.counts().deleted;
    total.failures += worker.counts().failures;
  }
  if (total.directories == 0) {
    std::fprintf(stderr, "limit_clean: cannot open %s\n", start);
    return 1;
  }
  if (verbose) {
    std::fprintf(stderr, "directories %ld, others %ld, deleted %ld, failures %ld\n",
                 total.directories, total.others, total.deleted, total.failures);
  }
  return total.failures == 0 ? 0 : 1;
}
