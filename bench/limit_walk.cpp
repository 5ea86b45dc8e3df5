// The device's limit that the cleaning walk is measured against where listings wait (a network
// share, a cold disk): several threads take directories from one shared stack and only open them
// (relative to their parent, so no path is ever built), read their entries and close them, in no
// order, with no status query, no matching and no report. Nothing that keeps an order can list a
// tree faster on the same device with as many requests in flight, so the ratio to it says how much
// of the device a walk leaves unused.
//
//   limit_walk [-v] [-j THREADS] DIR     THREADS defaults to 8
//
// -v prints what was seen to standard error at the end. The exit status is 1 when a directory
// could not be opened or read.
//
// Benchmark code, not part of the program: it calls the system directly.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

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
  bool known_directory = true;  // false: the listing gave no type, so it may be something else
};

// Directories waiting to be opened, last in first out, which keeps few parents open at a time.
// The walk is over when the stack is empty and no worker holds a directory that may add to it.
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
  long failures = 0;
};

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

class Worker {
 public:
  explicit Worker(Stack& stack) : stack_(stack), buffer_(std::make_unique<char[]>(kBufferSize)) {}

  void run() {
    while (std::optional<Pending> item = stack_.take()) {
      list(std::move(*item));
      stack_.finished();
    }
  }

  const Counts& counts() const { return counts_; }

 private:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  void list(Pending item) {
    const int fd = item.parent == nullptr
                       ? ::open(item.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                       : ::openat(item.parent->fd(), item.name.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    item.parent.reset();  // the parent may close as soon as its last subdirectory is open
    if (fd < 0) {
      if (!item.known_directory && (error == ENOTDIR || error == ELOOP)) {
        ++counts_.others;
      } else {
        ++counts_.failures;
      }
      return;
    }
    ++counts_.directories;
    const auto directory = std::make_shared<const Directory>(fd);
    std::vector<Pending> below;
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
        }
      }
      // Handed over after every reading, so that other workers start on a long listing's
      // subdirectories while the rest of it is read.
      stack_.add(below);
    }
  }

  Stack& stack_;
  std::unique_ptr<char[]> buffer_;
  Counts counts_;
};

int usage() {
  std::fputs("usage: limit_walk [-v] [-j THREADS] DIR\n", stderr);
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
  if (arg + 1 != argc) return usage();

  Stack stack(Pending{nullptr, argv[arg], true});
  std::vector<Worker> workers;
  workers.reserve(static_cast<std::size_t>(threads));
  for (long i = 0; i < threads; ++i) workers.emplace_back(stack);
  {
    std::vector<std::jthread> running;
    running.reserve(workers.size());
    for (Worker& worker : workers) running.emplace_back([&worker] { worker.run(); });
  }
  Counts total;
  for (const Worker& worker : workers) {
    total.directories += worker.counts().directories;
    total.others += worker.counts().others;
    total.failures += worker.counts().failures;
  }
  if (total.directories == 0) {
    std::fprintf(stderr, "limit_walk: cannot open %s\n", argv[arg]);
    return 1;
  }
  if (verbose) {
    std::fprintf(stderr, "directories %ld, others %ld, failures %ld\n", total.directories,
                 total.others, total.failures);
  }
  return total.failures == 0 ? 0 : 1;
}
