// The walk's own cost, apart from the system's: the cleaning walk over a tree that a host made of
// nothing but fixed listings hands out at once. What it measures is what the program adds to the
// system calls a walk cannot do without, per directory and per entry.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cleaner.hpp"
#include "console.hpp"
#include "fstree/ftw.hpp"
#include "host/file_system.hpp"
#include "host/signals.hpp"
#include "host/streams.hpp"
#include "host/threads.hpp"

namespace {

// A tree of `directories` directories below the start, each holding `files` files that match no
// mask. Descriptor 3 is the start directory, 4 any directory below it.
class Listings final : public host::FileSystem {
 public:
  Listings(int directories, int files) {
    for (int i = 0; i < directories; ++i) subdirectories_.push_back("pkg" + std::to_string(i));
    for (int i = 0; i < files; ++i) files_.push_back("module_" + std::to_string(i) + ".cpp");
  }

  int open_directory(const char*) override { return kStart; }
  int open_directory_at(int, host::EntryName) override { return kBelow; }
  int read_directory(int dir, host::EntrySink& sink) override {
    std::uint64_t id = 1;
    if (sink.add(".", host::EntryType::directory, id++) != 0) return -1;
    if (sink.add("..", host::EntryType::directory, id++) != 0) return -1;
    if (dir == kStart) {
      for (const std::string& name : subdirectories_) {
        if (sink.add(name, host::EntryType::directory, id++) != 0) return -1;
      }
    } else {
      for (const std::string& name : files_) {
        if (sink.add(name, host::EntryType::regular, id++) != 0) return -1;
      }
    }
    return 0;
  }
  int filesystem_name(int, char* buffer, std::size_t size) override {
    std::strncpy(buffer, "EXT4", size);
    return 0;
  }
  int close(int) override { return 0; }
  host::PathRules path_rules() const override { return host::kPosixPaths; }
  int status(const char*, host::Status& out) override {
    out.mode = host::mode::kDirectory;
    return 0;
  }
  int status_of(int, host::Status& out) override { return status("", out); }
  int status_at(int, host::EntryName, host::Status& out) override { return status("", out); }
  int make_writable_at(int, host::EntryName, std::uint32_t&) override { return -1; }
  int restore_attributes_at(int, host::EntryName, std::uint32_t) override { return -1; }
  int remove_at(int, host::EntryName) override { return -1; }
  bool deletes_read_only_files() const override { return false; }
  void upper_case(unsigned char*, std::size_t) override {}

 private:
  static constexpr int kStart = 3;
  static constexpr int kBelow = 4;
  std::vector<std::string> subdirectories_;
  std::vector<std::string> files_;
};

// Standard output that takes every byte at once, and no signal ever.
class Sink final : public host::Streams, public host::Signals {
 public:
  long read(int, char*, std::size_t) override { return 0; }
  long write(int, const char*, std::size_t size) override { return static_cast<long>(size); }
  int wait_writable(int, unsigned long) override { return 0; }
  host::InputInfo input_info(int) override { return {}; }
  bool is_terminal(int) override { return false; }
  host::TerminalText terminal_text() override { return host::TerminalText::other; }
  void keep_terminal_output() override {}
  void restore_terminals() override {}
  int stream_target(int, host::StreamTarget& out) override {
    out = {};
    return 0;
  }
  host::StreamRoom stream_room(int) override { return {}; }
  int caught_signal() override { return 0; }
  unsigned long signals_noted() override { return 0; }
};

// Threads of the C++ library: listings that never wait start none.
class LibraryThreads final : public host::Threads {
 public:
  host::Thread start_thread(std::function<void()> work) override {
    return host::standard_thread(std::move(work));
  }
};

void walk(benchmark::State& state, int directories, int files) {
  Listings listings(directories, files);
  Sink sink;
  LibraryThreads threads;
  console::Output out(sink, sink, host::kStdout, /*buffered=*/true, /*terminal=*/false);
  cleaner::Walker walker(listings, sink, out);
  fstree::WalkOptions options;
  options.filter = cleaner::may_be_cleaned;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fstree::ftw("/start", walker, 10, {listings, threads, sink}, options));
  }
  state.counters["directories"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * directories, benchmark::Counter::kIsRate);
  state.counters["entries"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * directories * (files + 2),
                         benchmark::Counter::kIsRate);
}

// The shape of the benchmark trees of bench/run: small directories, and large ones.
void BM_WalkSmallDirectories(benchmark::State& state) {
  walk(state, 1000, 10);
}
void BM_WalkLargeDirectories(benchmark::State& state) {
  walk(state, 10, 10000);
}

}  // namespace

BENCHMARK(BM_WalkSmallDirectories);
BENCHMARK(BM_WalkLargeDirectories);
BENCHMARK_MAIN();
