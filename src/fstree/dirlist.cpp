#include "fstree/dirlist.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "fstree/nls.hpp"

namespace fstree {
namespace {

// A record is: one byte of type and flag, two bytes of name length, eight bytes of file id, the
// name, a NUL.
constexpr std::size_t kNameAt = 11;
constexpr std::size_t kRecordOverhead = kNameAt + 1;
constexpr std::uint8_t kLowerFlag = 0x80;
constexpr std::size_t kFirstChunk = 4 * 1024;
constexpr std::size_t kLargestChunk = 1024 * 1024;
constexpr std::size_t kLongestName = 0xFFFF;

bool upper_case_filesystem(const char* name) {
  return std::strcmp(name, "FAT") == 0 || std::strcmp(name, "CDFS") == 0;
}

// The host has run out of what every later step of the walk needs too: memory, or descriptors,
// of which the walk holds one for each level. No directory can be walked past that.
bool out_of_resources(int code) {
  return code == host::err::kNoMemory || code == host::err::kTooManyOpenFiles ||
         code == host::err::kTooManyOpenFilesInSystem;
}

}  // namespace

int NameBlock::append(std::string_view name, host::EntryType type, std::uint64_t file_id,
                      bool lower) {
  if (name.size() > kLongestName) return host::fail(host::err::kNameTooLong);
  const std::size_t need = name.size() + kRecordOverhead;
  if (chunks_.empty() || chunks_.back().size - chunks_.back().used < need) {
    // Chunks grow with the listing, so that small directories stay small and large ones take
    // few allocations.
    const std::size_t grown = chunks_.empty() ? kFirstChunk : chunks_.back().size * 2;
    const std::size_t size = std::max(need, std::min(grown, kLargestChunk));
    try {
      chunks_.reserve(chunks_.size() + 1);
      chunks_.push_back(Chunk{std::make_unique_for_overwrite<char[]>(size), 0, size});
    } catch (const std::bad_alloc&) {
      return host::fail(host::err::kNoMemory);
    }
  }
  Chunk& chunk = chunks_.back();
  char* record = chunk.bytes.get() + chunk.used;
  record[0] = static_cast<char>(static_cast<std::uint8_t>(type) | (lower ? kLowerFlag : 0));
  record[1] = static_cast<char>(name.size() & 0xFF);
  record[2] = static_cast<char>(name.size() >> 8);
  std::memcpy(record + 3, &file_id, sizeof file_id);
  std::memcpy(record + kNameAt, name.data(), name.size());
  record[kNameAt + name.size()] = '\0';
  chunk.used += need;
  return 0;
}

bool NameBlock::Cursor::next(const NameBlock& block, std::string_view& name, host::EntryType& type,
                             std::uint64_t& file_id, bool& lower) {
  while (chunk_ < block.chunks_.size() && offset_ >= block.chunks_[chunk_].used) {
    ++chunk_;
    offset_ = 0;
  }
  if (chunk_ >= block.chunks_.size()) return false;
  const char* record = block.chunks_[chunk_].bytes.get() + offset_;
  const auto flags = static_cast<std::uint8_t>(record[0]);
  const std::size_t length = static_cast<std::uint8_t>(record[1]) |
                             static_cast<std::size_t>(static_cast<std::uint8_t>(record[2])) << 8;
  type = static_cast<host::EntryType>(flags & ~kLowerFlag);
  lower = (flags & kLowerFlag) != 0;
  std::memcpy(&file_id, record + 3, sizeof file_id);
  name = std::string_view(record + kNameAt, length);
  offset_ += length + kRecordOverhead;
  return true;
}

// Receives the host's entries for one listing and applies the name case rule to each.
class Listing::Reader final : public host::EntrySink {
 public:
  explicit Reader(Listing& listing) : listing_(listing) {}

  int add(std::string_view name, host::EntryType type, std::uint64_t file_id) override {
    // Asked at the first name; asked again at the next one while the host cannot tell.
    if (!filesystem_known_) {
      char filesystem[16];
      if (listing_.host_.filesystem_name(listing_.fd_, filesystem, sizeof filesystem) == 0) {
        filesystem_known_ = true;
        lower_ = upper_case_filesystem(filesystem);
      }
    }
    const int result = listing_.names_.append(name, type, file_id, lower_);
    if (result != 0) refused_ = true;
    return result;
  }

  // Whether the listing could not hold an entry, as opposed to the host failing to read one.
  bool refused() const { return refused_; }

 private:
  Listing& listing_;
  bool refused_ = false;
  bool filesystem_known_ = false;
  bool lower_ = false;
};

Listing::Listing(host::Host& host, int fd) : host_(host), fd_(fd) {}

Listing::~Listing() {
  if (fd_ != host::kNoDescriptor) host_.close(fd_);
}

// Takes ownership of `fd` (or of nothing, for a directory that could not be opened) and reads it.
ListingPtr read_listing(host::Host& host, int fd) {
  ListingPtr listing;
  try {
    listing = std::make_unique<Listing>(host, fd);
  } catch (const std::bad_alloc&) {
    if (fd != host::kNoDescriptor) host.close(fd);
    host::fail(host::err::kNoMemory);
    return nullptr;
  }
  if (fd == host::kNoDescriptor) return listing;
  Listing::Reader reader(*listing);
  // A reading that fails part way ends the listing, not the walk: the names read so far are
  // kept. Every name read must be held, though; one that is not would be passed over unseen.
  if (host.read_directory(fd, reader) != 0 &&
      (reader.refused() || out_of_resources(host::error_code))) {
    return nullptr;
  }
  return listing;
}

namespace {

// A directory that cannot be opened is walked as empty, whatever the host's reason, as long as
// it is still a directory. The walk fails where it has vanished or is no longer a directory,
// which the opening's reason or else a fresh status query tells, and where the host is out of
// resources. Returns nullptr with host::error_code set for a failure.
template <typename StatusQuery>
ListingPtr unreadable_or_fail(host::Host& host, StatusQuery query_status) {
  const int open_error = host::error_code;
  if (out_of_resources(open_error) || open_error == host::err::kNoEntry ||
      open_error == host::err::kNotDirectory) {
    return nullptr;
  }
  host::Status status;
  if (query_status(status) != 0) return nullptr;  // gone since: the query's reason
  if (!host::mode::is_directory(status.mode)) {
    host::fail(host::err::kNotDirectory);
    return nullptr;
  }
  return read_listing(host, host::kNoDescriptor);
}

}  // namespace

ListingPtr opendir(host::Host& host, const char* path) {
  const int fd = host.open_directory(path);
  if (fd >= 0) return read_listing(host, fd);
  return unreadable_or_fail(host, [&](host::Status& s) { return host.status(path, s); });
}

ListingPtr opendir_at(host::Host& host, const Listing& parent, const char* name) {
  const int fd = host.open_directory_at(parent.fd(), name);
  if (fd >= 0) return read_listing(host, fd);
  return unreadable_or_fail(host,
                            [&](host::Status& s) { return host.status_at(parent.fd(), name, s); });
}

const Dirent* readdir(Listing& listing) {
  std::string_view name;
  host::EntryType type{};
  std::uint64_t file_id = 0;
  bool lower = false;
  if (!listing.cursor_.next(listing.names_, name, type, file_id, lower)) return nullptr;
  std::string_view shown = name;
  if (lower && name.size() < sizeof listing.shown_) {
    std::memcpy(listing.shown_, name.data(), name.size() + 1);
    nls_lower(listing.host_, listing.shown_, name.size());
    shown = std::string_view(listing.shown_, name.size());
  }
  listing.current_ = Dirent{name, shown, type, file_id};
  return &listing.current_;
}

int closedir(ListingPtr listing) {
  listing.reset();
  return 0;
}

}  // namespace fstree
