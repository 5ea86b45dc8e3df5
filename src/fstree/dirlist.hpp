// Directory listings: a whole directory read into memory when it is opened, then handed out entry
// by entry. The listing keeps its directory open, so that everything done to an entry is done
// relative to that directory and by the entry's own name, never by re-resolving a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "host/host.hpp"

namespace fstree {

// One entry as readdir hands it out. Both texts are NUL-terminated.
struct Dirent {
  std::string_view name;   // the name as stored: what every operation on the entry uses
  std::string_view shown;  // the name as shown in entry paths: lowered on "FAT" and "CDFS"
  host::EntryType type;    // as the directory entry carries it, often without a status query
  std::uint64_t file_id;   // as the directory entry carries it; 0 where the host does not tell
};

// Names and types of a listing, packed one after another in a few large chunks: a directory of a
// million entries costs a handful of allocations and about the bytes of its names.
class NameBlock {
 public:
  // Returns 0, or -1 with kNoMemory when the memory for the name cannot be had.
  // `lower` marks a name to be shown lowered.
  int append(std::string_view name, host::EntryType type, std::uint64_t file_id, bool lower);

  class Cursor {
   public:
    // The next entry, or false at the end.
    bool next(const NameBlock& block, std::string_view& name, host::EntryType& type,
              std::uint64_t& file_id, bool& lower);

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
};

class Listing {
 public:
  Listing(host::Host& host, int fd);
  ~Listing();
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  // The open directory, or host::kNoDescriptor for a directory that could not be opened (its
  // listing is empty).
  int fd() const { return fd_; }

 private:
  friend std::unique_ptr<Listing> read_listing(host::Host&, int);
  friend const Dirent* readdir(Listing&);
  class Reader;

  host::Host& host_;
  int fd_;
  NameBlock names_;
  NameBlock::Cursor cursor_;
  char shown_[256];  // the lowered copy of the current name
  Dirent current_{};
};

using ListingPtr = std::unique_ptr<Listing>;

// Opens and reads the start directory named by `path`; a link there is followed. Returns the
// listing, or nullptr with host::error_code set where the directory cannot be walked: kNoEntry
// when it has vanished (or the reason of the status query that no longer finds it),
// kNotDirectory when it is something else now, kNoMemory when the listing does not fit in
// memory, kTooManyOpenFiles or kTooManyOpenFilesInSystem when no descriptor is left. Any other
// failure ends only the listing: a directory that cannot be opened gives an empty one, and one
// whose reading fails part way keeps the names read before the failure.
ListingPtr opendir(host::Host& host, const char* path);

// Opens and reads the subdirectory `name` of an open listing, never through a link.
ListingPtr opendir_at(host::Host& host, const Listing& parent, const char* name);

// Reads the directory open as `fd`, which the listing takes over (it is closed on failure too).
// A reading that fails fails the listing only where the host is out of memory or descriptors,
// or an entry cannot be held; otherwise the names read before the failure are the listing.
ListingPtr read_listing(host::Host& host, int fd);

// The next entry, or nullptr at the end (and at every later call). The entry is valid until the
// next readdir of the same listing.
const Dirent* readdir(Listing& listing);

// Releases the listing and closes its directory. Always 0.
int closedir(ListingPtr listing);

}  // namespace fstree
