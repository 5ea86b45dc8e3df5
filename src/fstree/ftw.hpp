// The walk over a directory tree: depth first, pre-order, each directory in listing order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "fstree/dirlist.hpp"
#include "host/host.hpp"

namespace fstree {

// Entry kinds.
inline constexpr int FTW_F = 0;   // the status query succeeded and the entry is not a directory
inline constexpr int FTW_D = 1;   // a directory, the start directory included
inline constexpr int FTW_NS = 3;  // the status query failed

// The longest entry path, in bytes.
inline constexpr std::size_t kMaxPath = 259;

// What the callback gets for one entry. Its kind and status are worked out when first asked, so
// that a callback that only looks at names costs no status query for a plain file.
class Entry {
 public:
  // `shown_name` is where the entry's name begins in `path`.
  Entry(host::Host& host, const char* path, const char* shown_name, int directory, const char* name,
        host::EntryType listed_type, std::uint64_t listed_id);
  // The start directory, whose status is already known.
  Entry(host::Host& host, const char* path, const host::Status& status);

  // The entry path: its directory's path, a '/' unless the host's path rules put none there
  // (host::PathRules), the name as shown. Valid during the call only.
  const char* path() const { return path_; }
  // The base name: the part of the path after its last separator, that is the name as shown
  // (for the start directory, its whole path).
  const char* base_name() const { return shown_name_; }
  // The open directory that holds the entry, and the entry's stored name in it: every operation
  // on the entry goes through these. The start directory has no such pair (kNoDescriptor).
  int directory() const { return directory_; }
  const char* name() const { return name_; }
  // What the directory listing said of the entry, before any status query.
  host::EntryType listed_type() const { return listed_type_; }
  // The file id that the listing gave (the inode number on POSIX), or 0 where it gave none.
  std::uint64_t listed_id() const { return listed_id_; }

  // FTW_F, FTW_D or FTW_NS. The first call asks the host for the entry's own status (a link is
  // never followed, and so is an FTW_F); later calls answer from memory.
  int kind();
  // The status record; meaningless when kind() is FTW_NS.
  const host::Status& status();
  bool kind_known() const { return kind_ != kUnknown; }

  // The walk has opened the entry as a directory, which tells its kind as surely as a status
  // query would: FTW_D, with the status asked of `fd` when it is wanted.
  void opened_as_directory(int fd);

 private:
  static constexpr int kUnknown = -1;

  host::Host& host_;
  const char* path_;
  const char* shown_name_;
  int directory_;
  const char* name_;
  host::EntryType listed_type_;
  std::uint64_t listed_id_ = 0;
  int kind_ = kUnknown;
  int opened_ = host::kNoDescriptor;
  bool status_known_ = false;
  host::Status status_{};
};

// The callback: 0 lets the walk go on; any other value stops it at once and is ftw's result.
using Callback = std::function<int(Entry&)>;

// Walks the start directory `path` and everything below it: the start directory is reported
// first, then every entry below it. "." and ".." are neither reported nor entered; a link is
// never entered nor followed below the start path (the start path itself may be one).
//
// Returns 0 when the whole tree was walked, the callback's value when it returned non-zero, or
// -1 with host::error_code set: kNameTooLong when an entry path would be longer than kMaxPath,
// kNotDirectory when the start path or a directory about to be opened is not a directory,
// kNoMemory when a listing does not fit in memory, kTooManyOpenFiles (or the system's) when no
// descriptor is left, or the host's reason for a status query of the start path that failed or
// for a directory that vanished before it was opened. A directory that cannot be read otherwise
// keeps the names read before the failure (none when it cannot be opened) and the walk goes on;
// an entry whose status query fails is reported as FTW_NS and not entered. `depth` is accepted
// and not used.
int ftw(const char* path, const Callback& callback, int depth,
        host::Host& host = host::system_host());

}  // namespace fstree
