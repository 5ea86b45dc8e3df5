// An in-memory host for tests: a small file tree, console buffers and ways to make any operation
// fail, so that the walk, the cleaning step and the console can be tested without a disk.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/host.hpp"

namespace host {

class FakeHost : public Host {
 public:
  struct Node {
    std::string name;
    std::uint32_t mode = 0;
    EntryType listed_type = EntryType::unknown;   // what a directory listing says of it
    std::string link_target;                      // for a symbolic link
    std::string filesystem = "ext4";              // for a directory: the file system it is on
    std::uint64_t dev = 0;                        // its volume, as its parent's when made
    std::vector<std::shared_ptr<Node>> children;  // listing order
    std::uint64_t ino = 0;
  };

  FakeHost();

  // --- Building the tree. Paths are absolute ("/a/b") or relative to the root. ---------------
  Node& mkdir(const std::string& path, std::uint32_t perms = 0755);
  Node& file(const std::string& path, std::uint32_t perms = 0644);
  Node& symlink(const std::string& path, const std::string& target);
  Node* find(const std::string& path);  // without following a final link; nullptr if absent
  bool exists(const std::string& path) { return find(path) != nullptr; }
  void remove(const std::string& path);
  // Sets the file system of a directory and of every directory made below it later.
  void set_filesystem(const std::string& path, const std::string& name);

  // --- Faults -------------------------------------------------------------------------------
  // Makes every call of `operation` (the method's name, e.g. "status_at") on `name` (an entry
  // name, a path, or "" for any) fail with `code`, the given number of times (-1: always).
  void fail(const std::string& operation, const std::string& name, int code, int times = -1);
  // Makes every read_directory of the directory `name` hand over its first `entries` entries
  // ("." and ".." count), or all where it has fewer, and then fail with `code`.
  void fail_listing_after(const std::string& name, std::size_t entries, int code);
  // Called before each operation with its name and its argument; may change the tree. It runs
  // on the thread that called the host: a walk that reads ahead calls it from threads of its own.
  std::function<void(const std::string& operation, const std::string& name)> before;
  // The locale's upper-casing; ASCII by default.
  std::function<unsigned char(unsigned char)> to_upper;
  // Lists every directory's entries with this type instead of the node's own (e.g. unknown).
  bool listing_types_unknown = false;
  // Takes an entry whose node has another id than the one its listing gave as gone (kNoEntry),
  // as a host whose listings' ids can be trusted does (see EntryName).
  bool compares_listed_ids = false;
  // What deletes_read_only_files() answers.
  bool deletes_read_only = false;

  // --- Paths and the walk -------------------------------------------------------------------
  // The path rules the host answers with; the fake's own paths then split at '\\' too where
  // they say so.
  PathRules paths = kPosixPaths;
  // What walk_refusal() answers.
  std::string refusal;

  // --- The command line -------------------------------------------------------------------------
  // What arguments() gives in place of main()'s arguments, when not empty; the program's path
  // first.
  std::vector<std::string> system_arguments;
  // What implied_full_path() answers for a path ("" for any other).
  std::map<std::string, std::string> implied_full_paths;

  // --- Console ------------------------------------------------------------------------------
  std::string input;  // what standard input delivers, one byte per read unless chunked
  bool input_is_file = false;
  std::string output;                      // everything written to standard output
  std::string errors;                      // everything written to standard error
  std::vector<std::size_t> output_writes;  // the size of each write to standard output
  bool stdout_terminal = false;
  bool stderr_terminal = false;
  // What terminal_text() answers.
  TerminalText text_on_terminal = TerminalText::characters;
  // Between keep_terminal_output() and restore_terminals().
  bool terminal_output_kept = false;
  // Standard output and standard error as regular files with this much room left (-1: no
  // limit, or not a file): a write takes no more, and one that finds none fails with
  // `room_code`. stream_room() tells it. Where `shared_room`, both write to one file, in
  // stdout_room.
  std::int64_t stdout_room = -1;
  std::int64_t stderr_room = -1;
  bool shared_room = false;
  int room_code = err::kDiskFull;
  std::string stdout_file;  // if set, the tree's file that standard output writes to
  // stream_target() tells that file's id but not its volume.
  bool stdout_volume_unknown = false;

  // --- Signals ------------------------------------------------------------------------------
  bool refused_writes_fail = false;  // make_refused_writes_fail() was called
  bool signals_caught = false;       // catch_signals() was called
  int pending_signal = 0;            // what caught_signal() answers once signals are caught
  unsigned long noted_signals = 0;   // what signals_noted() answers
  // A signal comes in and is noted, as the real host's handler notes it.
  void note_signal(int signal) {
    if (pending_signal == 0) pending_signal = signal;
    ++noted_signals;
  }
  // What write_out_at_close() was last given: a test calls it as the host's event would.
  std::function<void()> close_write_out;
  // What end_by_signal throws, since a fake cannot end the test's process.
  struct Ended {
    int signal;
  };

  // --- Record of calls --------------------------------------------------------------------------
  std::map<std::string, int> calls;  // operation name -> count
  std::vector<std::string> log;      // "operation name" in call order
  int open_descriptors() const {
    const std::lock_guard lock(*mutex_);
    return static_cast<int>(open_.size());
  }
  int most_open_descriptors = 0;  // the most descriptors open at once so far
  // Openings fail with kTooManyOpenFiles while this many descriptors are open.
  int descriptor_limit = 1 << 20;
  int threads_started = 0;  // by start_thread, joined or not

  // Host
  int arguments(int& argc, const char* const*& argv) override;
  int implied_full_path(const char* path, std::string& out) override;
  int open_directory(const char* path) override;
  int open_directory_at(int dir, EntryName entry) override;
  int read_directory(int dir, EntrySink& sink) override;
  int filesystem_name(int dir, char* buffer, std::size_t size) override;
  int close(int fd) override;
  PathRules path_rules() const override { return paths; }
  std::string_view walk_refusal() override { return refusal; }
  int status(const char* path, Status& out) override;
  int status_of(int fd, Status& out) override;
  int status_at(int dir, EntryName entry, Status& out) override;
  int make_writable_at(int dir, EntryName entry, std::uint32_t& previous) override;
  int restore_attributes_at(int dir, EntryName entry, std::uint32_t previous) override;
  int remove_at(int dir, EntryName entry) override;
  bool deletes_read_only_files() const override { return deletes_read_only; }
  void upper_case(unsigned char* bytes, std::size_t count) override;
  long read(int fd, char* buffer, std::size_t size) override;
  long write(int fd, const char* data, std::size_t size) override;
  // Returns at once, as if the destination took bytes again, unless a signal was noted.
  int wait_writable(int fd, unsigned long noted) override;
  bool is_terminal(int fd) override;
  TerminalText terminal_text() override;
  void keep_terminal_output() override;
  void restore_terminals() override;
  InputInfo input_info(int fd) override;
  StreamRoom stream_room(int fd) override;
  int stream_target(int fd, StreamTarget& out) override;
  void make_refused_writes_fail() override;
  void catch_signals() override;
  void write_out_at_close(const std::function<void()>& write_out) override {
    close_write_out = write_out;
  }
  int caught_signal() override { return signals_caught ? pending_signal : 0; }
  unsigned long signals_noted() override { return noted_signals; }
  [[noreturn]] void end_by_signal(int signal) override { throw Ended{signal}; }
  Thread start_thread(std::function<void()> work) override {
    {
      const std::lock_guard lock(*mutex_);
      ++threads_started;
    }
    return Host::start_thread(std::move(work));
  }

 private:
  struct Fault {
    std::string operation;
    std::string name;
    int code;
    int times;
  };

  bool enter(const std::string& operation, const std::string& name, int& code);
  std::vector<std::string> split(const std::string& path) const;
  std::shared_ptr<Node> resolve(const std::string& path, bool follow_last);
  static std::shared_ptr<Node> child(const Node& dir, const std::string& name);
  std::shared_ptr<Node> parent_of(const std::string& path, std::string& last);
  Node& add(const std::string& path, std::uint32_t mode, EntryType type);
  int open_node(std::shared_ptr<Node> node);
  Node* directory(int fd);
  std::shared_ptr<Node> listed(int dir, EntryName entry);
  static void fill(const Node& node, Status& out);
  std::int64_t* room_of(int fd);

  // Held by every operation: the walk's read-ahead calls the host from several threads. (Held
  // through a pointer, so that a test can assign a fresh host.)
  std::unique_ptr<std::recursive_mutex> mutex_ = std::make_unique<std::recursive_mutex>();
  std::shared_ptr<Node> root_;
  std::map<int, std::shared_ptr<Node>> open_;
  std::vector<Fault> faults_;
  struct ListingFault {
    std::size_t entries;
    int code;
  };
  std::map<std::string, ListingFault> listing_faults_;  // by directory name
  int next_fd_ = 10;
  std::uint64_t next_ino_ = 1;
  std::size_t input_pos_ = 0;
  std::vector<const char*> argument_pointers_;
};

}  // namespace host
