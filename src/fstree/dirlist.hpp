// Directory listings: a whole directory read into memory when it is opened, then handed out entry
// by entry. The listing keeps its directory open, so that everything done to an entry is done
// relative to that directory and by the entry's own name, never by re-resolving a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "host/file_system.hpp"

namespace fstree {

// One entry as readdir hands it out. Both texts are NUL-terminated.
struct Dirent {
  std::string_view name;   // the name as stored: what every operation on the entry uses
  std::string_view shown;  // the name as shown in entry paths: lowered on "FAT" and "CDFS"
  host::EntryType type;    // as the directory entry carries it, often without a status query
  std::uint64_t file_id;   // as the directory entry carries it; 0 where the host does not tell
};

// Whether the walk's caller may want an entry that the listing says is neither a directory nor
// of unknown type, told from its name as shown (NUL-terminated) and that type alone. Called
// while the directory is read, on whichever thread reads it, so it must keep no state.
using Filter = bool (*)(std::string_view shown_name, host::EntryType listed_type);

// What a listing keeps of its directory's entries. Every directory and every entry of unknown
// type (which may be a directory) is kept, since the walk enters those; of the others, those that
// the filter lets through. And so that the walk fails where it would with every name kept, the
// first name longer than `room` (the longest that fits in an entry path there) is kept too, and
// nothing after it, since the walk ends at that name.
struct Keep {
  Filter filter = nullptr;  // nullptr: every entry
  std::size_t room = std::numeric_limits<std::size_t>::max();
};

// How an entry path shows a name, where not as stored.
struct Showing {
  bool lowered = false;            // through the national lower-case table ("FAT" and "CDFS")
  bool lone_halves_shown = false;  // each lone half of a surrogate pair as U+FFFD (host/utf16.hpp)
};

// Names, types and ids of a listing, packed one after another in a few large chunks: a directory
// of a million entries costs a handful of allocations and about the bytes of its names. Emptied,
// it keeps its first chunks for the next listing.
class NameBlock {
 public:
  // Returns 0, or -1 with kNoMemory when the memory for the name cannot be had.
  int append(std::string_view name, host::EntryType type, std::uint64_t file_id, Showing showing);
  // Forgets every entry, and gives back the memory beyond what a small directory needs.
  void clear();

  class Cursor {
   public:
    // The next entry, or false at the end.
    bool next(const NameBlock& block, std::string_view& name, host::EntryType& type,
              std::uint64_t& file_id, Showing& showing);

   private:
    std::size_t chunk_ = 0;
    std::size_t offset_ = 0;
  };

 private:
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    std::size_t used = 0;
    std::size_t size = 0;
  };
  std::vector<Chunk> chunks_;
  std::size_t filling_ = 0;  // the chunk that the next name goes into
};

// A listing, used for one directory after another: the walk keeps one for each level of the
// tree, so that walking a directory allocates nothing once its level has held one as large.
class Listing {
 public:
  explicit Listing(host::FileSystem& host) : host_(host) {}
  ~Listing() { close(); }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  // The open directory, or host::kNoDescriptor for a directory that could not be opened (its
  // listing is empty) and for a listing that is closed.
  int fd() const { return fd_; }

  // Reads the directory open as `fd`, which the listing takes over, keeping what `keep` says;
  // kNoDescriptor makes an empty listing. A reading that fails part way keeps the names read
  // before the failure, unless the host is out of memory or descriptors or an entry could not be
  // held: then -1 with host::error_code set, and the listing closed. Otherwise 0.
  int read(int fd, const Keep& keep);
  // How many entries the host handed over in the last read, kept or not.
  std::size_t read_count() const { return read_count_; }

  // The next entry, or nullptr at the end (and at every later call). The entry is valid until the
  // next call of next() or close().
  const Dirent* next();
  // How many entries next() has handed out.
  std::size_t position() const { return position_; }

  // A reading position of its own, for looking at the entries ahead of next() without moving it.
  class Ahead {
   public:
    // The next entry ahead, as stored (its `shown` is its stored name), or false at the end.
    bool next(const Listing& listing, Dirent& entry);
    // The position of the entry that next() gave last.
    std::size_t position() const { return position_ - 1; }

   private:
    NameBlock::Cursor cursor_;
    std::size_t position_ = 0;
  };

  // Closes the directory and forgets the entries; the listing can read another directory then.
  void close();

 private:
  class Reader;

  host::FileSystem& host_;
  int fd_ = host::kNoDescriptor;
  NameBlock names_;
  NameBlock::Cursor cursor_;
  std::size_t position_ = 0;
  std::size_t read_count_ = 0;
  char shown_[256];  // the shown copy of the current name, where not shown as stored
  Dirent current_{};
};

// Opens and reads the start directory named by `path` into `listing`; a link there is followed.
// Returns 0, or -1 with host::error_code set where the directory cannot be walked: kNoEntry when
// it has vanished (or the reason of the status query that no longer finds it), kNotDirectory
// when it is something else now, kNoMemory when the listing does not fit in memory,
// kTooManyOpenFiles or kTooManyOpenFilesInSystem when no descriptor is left. Any other failure
// ends only the listing: a directory that cannot be opened gives an empty one, and one whose
// reading fails part way keeps the names read before the failure.
int opendir(host::FileSystem& host, const char* path, const Keep& keep, Listing& listing);

// Opens and reads the subdirectory `entry` of the open listing `parent` into `listing`, never
// through a link; the same results as opendir.
int opendir_at(host::FileSystem& host, const Listing& parent, host::EntryName entry,
               const Keep& keep, Listing& listing);

// The next entry of the listing, or nullptr at the end (see Listing::next).
inline const Dirent* readdir(Listing& listing) {
  return listing.next();
}

// Closes the listing's directory and forgets its entries. Always 0.
inline int closedir(Listing& listing) {
  listing.close();
  return 0;
}

}  // namespace fstree
