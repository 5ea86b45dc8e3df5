// The cleaning step: what happens to one entry of the walk.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "console.hpp"
#include "fstree/ftw.hpp"
#include "host/file_system.hpp"
#include "host/signals.hpp"
#include "host/streams.hpp"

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
class Walker {
 public:
  // Where a standard stream goes, as its device and file id.
  struct FileIdentity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
  };
  enum class Action : std::uint8_t { remove, name };

  Walker(host::FileSystem& files, host::Signals& signals, console::Output& out,
         std::vector<FileIdentity> kept = {}, Action action = Action::remove)
      : files_(files), signals_(signals), out_(out), kept_(std::move(kept)), action_(action) {}
  int operator()(fstree::Entry& entry);

 private:
  // Prints one report line; answers what the walker answers after it.
  int report(const char* what, const fstree::Entry& entry);
  bool is_kept(fstree::Entry& entry);
  int delete_made_writable(fstree::Entry& entry, int refusal);

  host::FileSystem& files_;
  host::Signals& signals_;
  console::Output& out_;
  std::vector<FileIdentity> kept_;
  Action action_;
};

// The files behind standard output and standard error, into `files`, for a walk of `start_path`.
// Returns 0, or -1 with host::error_code set and `stream` set to the standard stream (kStdout or
// kStderr) whose disk file cannot be identified: the walk must not start then, since that file
// could be among those it deletes.
int output_files(host::Streams& streams, host::FileSystem& files, const char* start_path,
                 std::vector<Walker::FileIdentity>& kept, int& stream);

}  // namespace cleaner
