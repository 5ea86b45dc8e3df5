// The cleaning step: what happens to one entry of the walk.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "console.hpp"
#include "deletions.hpp"
#include "fstree/ftw.hpp"
#include "host/file_system.hpp"
#include "host/signals.hpp"
#include "host/streams.hpp"
#include "host/threads.hpp"

namespace cleaner {

// The masks, tried in this order against the lowered base name; the empty text ends the table.
inline constexpr std::array<const char*, 9> refmasks = {"*.old", "*.tmp", "*.syd", "*.fix", "*.chk",
                                                        "*.??_", "*.~??", "~*.*",  ""};

// Whether a base name matches a mask of the table once its bytes A-Z are lowered (on a copy: the
// name is left as it is). A name longer than any entry path matches nothing.
bool name_matches(std::string_view base_name);

// The walk's filter for the cleaning step (fstree::Filter): only a name that matches a mask can
// make the step act, so the walk need not hold or report any other file.
bool may_be_cleaned(std::string_view shown_name, host::EntryType listed_type);

// What walker returns when standard output can no longer be written: the walk stops, so that no
// file is deleted without its report line. Any non-zero value but -1 would do.
inline constexpr int kOutputFailed = 2;

// What walker returns when a signal asked the run to stop: the walk stops between two files.
inline constexpr int kInterrupted = 3;

// When a run hands deletions to threads (see Walker): while they wait for their device; always
// (for tests); or never.
enum class InFlight : std::uint8_t { when_slow, always, never };

struct Options {
  // Without threads, every deletion is made on the walking thread.
  host::Threads* threads = nullptr;
  InFlight in_flight = InFlight::when_slow;
  Deletions::Limits limits{};
};

// The callback of the walk. Files whose base name matches a mask are deleted, read-only ones
// included, and reported on `out`, one line each; everything else is left alone without a word,
// and so is a file that a status query finds gone before its deletion is tried (another process
// deleted it first), or that the host finds gone before it tries to delete it. Once a deletion
// was tried, the file has exactly one line.
// Answers 0 so that the walk goes on, also after a deletion that failed, or kOutputFailed or
// kInterrupted.
//
// A file that receives the program's own standard output or standard error is never deleted,
// whatever its name (`morvante dir > dir/report.tmp`): it gets a "Could not delete:" line.
//
// A preview (Action::name) decides as a run does, and where a run would try to delete a file it
// prints "Would delete:  " and the path instead, and goes no further.
//
// Where deletions wait for their device, a run hands them to threads of its own (Deletions) and
// walks on: the status query of the report guard, the deletion and the read-only retry run there,
// relative to the directory the walk checked, and the lines come in the walk's order, each once its
// deletion answered; the room of each is made on the walking thread before it is handed over,
// behind the lines still to come. Where only a write tells whether a line fits, deletions stay one
// at a time. finish() waits for those under way and their lines.
class Walker {
 public:
  // Where a standard stream goes, as its device and file id.
  struct FileIdentity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
  };
  enum class Action : std::uint8_t { remove, name };

  Walker(host::FileSystem& files, host::Signals& signals, console::Output& out,
         std::vector<FileIdentity> kept = {}, Action action = Action::remove,
         const Options& options = {});
  int operator()(fstree::Entry& entry);
  // Waits for the deletions under way and their lines: 0, or kOutputFailed.
  int finish();
  // Lets go of the threads and descriptors of deletions for the rest of the walk, once those under
  // way are named (see fstree::WalkOptions::give_back): true when it held any.
  bool give_back();
  // Prints the lines of the deletions made, in order, up to the first still under way: for the
  // host's signal watch, from its own thread.
  void write_out();
  // A close that the walk timed took `took` (see fstree::WalkOptions::close_timed).
  void close_took(std::chrono::nanoseconds took) {
    if (deletions_ != nullptr) deletions_->close_took(took);
  }

 private:
  int clean_here(fstree::Entry& entry);
  int hand_over(fstree::Entry& entry);
  bool hands_over();
  // What is tried on a file that may be deleted, on whichever thread: its line.
  Line clean(fstree::Entry& entry);
  Line remove(fstree::Entry& entry);
  // Prints one report line; answers what the walker answers after it.
  int report(const char* what, const fstree::Entry& entry);
  int report(Line line, const fstree::Entry& entry);
  bool is_kept(fstree::Entry& entry);
  int delete_made_writable(fstree::Entry& entry, int refusal);

  host::FileSystem& files_;
  host::Signals& signals_;
  console::Output& out_;
  std::vector<FileIdentity> kept_;
  Action action_;
  InFlight in_flight_;
  bool lines_lost_ = false;  // a line of a deletion handed over could not be written
  // Last: its workers use the rest until it is gone.
  std::unique_ptr<Deletions> deletions_;
};

// The files behind standard output and standard error, into `files`, for a walk of `start_path`.
// Returns 0, or -1 with host::error_code set and `stream` set to the standard stream (kStdout or
// kStderr) whose disk file cannot be identified: the walk must not start then, since that file
// could be among those it deletes.
int output_files(host::Streams& streams, host::FileSystem& files, const char* start_path,
                 std::vector<Walker::FileIdentity>& kept, int& stream);

}  // namespace cleaner
