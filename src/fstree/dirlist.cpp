#include "fstree/dirlist.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "fstree/nls.hpp"
#include "host/utf16.hpp"

namespace fstree {
namespace {

// A record is: one byte of type and flags, two bytes of name length, eight bytes of file id, the
// name, a NUL.
constexpr std::size_t kNameAt = 11;
constexpr std::size_t kRecordOverhead = kNameAt + 1;
constexpr std::uint8_t kLowerFlag = 0x80;
constexpr std::uint8_t kLoneHalvesFlag = 0x40;
constexpr std::size_t kFirstChunk = 512;
constexpr std::size_t kLargestChunk = 1024 * 1024;
constexpr std::size_t kLongestName = 0xFFFF;
// What an emptied block keeps for the next listing: enough for a directory of a few thousand
// names. The memory of a larger directory goes back when its level of the walk ends.
constexpr std::size_t kKeptAfterClear = 64 * 1024;

bool upper_case_filesystem(const char* name) {
  return std::strcmp(name, "FAT") == 0 || std::strcmp(name, "CDFS") == 0;
}

// Turns a copy of a stored name into the name as shown.
void show(host::FileSystem& host, char* name, std::size_t length, Showing showing) {
  if (showing.lone_halves_shown) host::utf16::show_lone_halves(name, length);
  if (showing.lowered) nls_lower(host, name, length);
}

// The host has run out of what every later step of the walk needs too: memory, or descriptors,
// of which the walk holds one for each level. No directory can be walked past that.
bool out_of_resources(int code) {
  return code == host::err::kNoMemory || code == host::err::kTooManyOpenFiles ||
         code == host::err::kTooManyOpenFilesInSystem;
}

}  // namespace

int NameBlock::append(std::string_view name, host::EntryType type, std::uint64_t file_id,
                      Showing showing) {
  if (name.size() > kLongestName) return host::fail(host::err::kNameTooLong);
  const std::size_t need = name.size() + kRecordOverhead;
  while (filling_ < chunks_.size() && chunks_[filling_].size - chunks_[filling_].used < need) {
    ++filling_;
  }
  if (filling_ == chunks_.size()) {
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
  Chunk& chunk = chunks_[filling_];
  char* record = chunk.bytes.get() + chunk.used;
  record[0] =
      static_cast<char>(static_cast<std::uint8_t>(type) | (showing.lowered ? kLowerFlag : 0) |
                        (showing.lone_halves_shown ? kLoneHalvesFlag : 0));
  record[1] = static_cast<char>(name.size() & 0xFF);
  record[2] = static_cast<char>(name.size() >> 8);
  std::memcpy(record + 3, &file_id, sizeof file_id);
  std::memcpy(record + kNameAt, name.data(), name.size());
  record[kNameAt + name.size()] = '\0';
  chunk.used += need;
  return 0;
}

void NameBlock::clear() {
  std::size_t kept = 0;
  std::size_t count = 0;
  for (; count < chunks_.size() && kept + chunks_[count].size <= kKeptAfterClear; ++count) {
    kept += chunks_[count].size;
    chunks_[count].used = 0;
  }
  chunks_.resize(count);
  filling_ = 0;
}

bool NameBlock::Cursor::next(const NameBlock& block, std::string_view& name, host::EntryType& type,
                             std::uint64_t& file_id, Showing& showing) {
  while (chunk_ < block.chunks_.size() && offset_ >= block.chunks_[chunk_].used) {
    ++chunk_;
    offset_ = 0;
  }
  if (chunk_ >= block.chunks_.size()) return false;
  const char* record = block.chunks_[chunk_].bytes.get() + offset_;
  const auto flags = static_cast<std::uint8_t>(record[0]);
  const std::size_t length = static_cast<std::uint8_t>(record[1]) |
                             static_cast<std::size_t>(static_cast<std::uint8_t>(record[2])) << 8;
  type = static_cast<host::EntryType>(flags & ~(kLowerFlag | kLoneHalvesFlag));
  showing.lowered = (flags & kLowerFlag) != 0;
  showing.lone_halves_shown = (flags & kLoneHalvesFlag) != 0;
  std::memcpy(&file_id, record + 3, sizeof file_id);
  name = std::string_view(record + kNameAt, length);
  offset_ += length + kRecordOverhead;
  return true;
}

// Receives the host's entries for one listing, applies the name case rule to each and keeps what
// the walk may act on.
class Listing::Reader final : public host::EntrySink {
 public:
  Reader(Listing& listing, const Keep& keep)
      : listing_(listing), keep_(keep), utf16_names_(listing.host_.path_rules().utf16_names) {}

  int add(std::string_view name, host::EntryType type, std::uint64_t file_id) override {
    ++listing_.read_count_;
    // Asked at the first name; asked again at the next one while the host cannot tell.
    if (!filesystem_known_) {
      char filesystem[16];
      if (listing_.host_.filesystem_name(listing_.fd_, filesystem, sizeof filesystem) == 0) {
        filesystem_known_ = true;
        lower_ = upper_case_filesystem(filesystem);
      }
    }
    const Showing showing{lower_, utf16_names_ && host::utf16::holds_lone_half(name)};
    if (!keeps(name, type, showing)) return 0;
    const int result = listing_.names_.append(name, type, file_id, showing);
    if (result != 0) refused_ = true;
    return result;
  }

  // Whether the listing could not hold an entry, as opposed to the host failing to read one.
  bool refused() const { return refused_; }

 private:
  bool keeps(std::string_view name, host::EntryType type, Showing showing) {
    if (ended_) return false;
    if (name.size() > keep_.room) {
      ended_ = true;
      return true;
    }
    if (keep_.filter == nullptr || type == host::EntryType::directory ||
        type == host::EntryType::unknown) {
      return true;
    }
    // The filter sees the name as the walk will show it.
    if ((!showing.lowered && !showing.lone_halves_shown) || name.size() >= sizeof listing_.shown_) {
      return keep_.filter(name, type);
    }
    char shown[sizeof listing_.shown_];
    std::memcpy(shown, name.data(), name.size());
    shown[name.size()] = '\0';
    show(listing_.host_, shown, name.size(), showing);
    return keep_.filter(std::string_view(shown, name.size()), type);
  }

  Listing& listing_;
  const Keep& keep_;
  bool refused_ = false;
  bool filesystem_known_ = false;
  bool lower_ = false;
  const bool utf16_names_;
  bool ended_ = false;  // a name too long for an entry path was kept: nothing after it is
};

int Listing::read(int fd, const Keep& keep) {
  close();
  fd_ = fd;
  read_count_ = 0;
  if (fd == host::kNoDescriptor) return 0;
  Reader reader(*this, keep);
  // A reading that fails part way ends the listing, not the walk: the names read so far are
  // kept. Every name read must be held, though; one that is not would be passed over unseen.
  if (host_.read_directory(fd, reader) == 0 ||
      !(reader.refused() || out_of_resources(host::error_code))) {
    return 0;
  }
  const int error = host::error_code;
  close();
  return host::fail(error);
}

const Dirent* Listing::next() {
  std::string_view name;
  host::EntryType type{};
  std::uint64_t file_id = 0;
  Showing showing;
  if (!cursor_.next(names_, name, type, file_id, showing)) return nullptr;
  ++position_;
  std::string_view shown = name;
  if ((showing.lowered || showing.lone_halves_shown) && name.size() < sizeof shown_) {
    std::memcpy(shown_, name.data(), name.size() + 1);
    show(host_, shown_, name.size(), showing);
    shown = std::string_view(shown_, name.size());
  }
  current_ = Dirent{name, shown, type, file_id};
  return &current_;
}

bool Listing::Ahead::next(const Listing& listing, Dirent& entry) {
  Showing showing;
  if (!cursor_.next(listing.names_, entry.name, entry.type, entry.file_id, showing)) return false;
  entry.shown = entry.name;
  ++position_;
  return true;
}

void Listing::close() {
  if (fd_ != host::kNoDescriptor) host_.close(fd_);
  fd_ = host::kNoDescriptor;
  names_.clear();
  cursor_ = NameBlock::Cursor();
  position_ = 0;
}

namespace {

// A directory that cannot be opened is walked as empty, whatever the host's reason, as long as
// it is still a directory. The walk fails where it has vanished or is no longer a directory,
// which the opening's reason or else a fresh status query tells, and where the host is out of
// resources. Returns nullptr with host::error_code set for a failure.
template <typename StatusQuery>
int unreadable_or_fail(StatusQuery query_status, Listing& listing) {
  const int open_error = host::error_code;
  if (out_of_resources(open_error) || open_error == host::err::kNoEntry ||
      open_error == host::err::kNotDirectory) {
    return -1;
  }
  host::Status status;
  if (query_status(status) != 0) return -1;  // gone since: the query's reason
  if (!host::mode::is_directory(status.mode)) return host::fail(host::err::kNotDirectory);
  return listing.read(host::kNoDescriptor, Keep{});
}

}  // namespace

int opendir(host::FileSystem& host, const char* path, const Keep& keep, Listing& listing) {
  listing.close();
  const int fd = host.open_directory(path);
  if (fd >= 0) return listing.read(fd, keep);
  return unreadable_or_fail([&](host::Status& s) { return host.status(path, s); }, listing);
}

int opendir_at(host::FileSystem& host, const Listing& parent, host::EntryName entry,
               const Keep& keep, Listing& listing) {
  listing.close();
  const int fd = host.open_directory_at(parent.fd(), entry);
  if (fd >= 0) return listing.read(fd, keep);
  return unreadable_or_fail([&](host::Status& s) { return host.status_at(parent.fd(), entry, s); },
                            listing);
}

}  // namespace fstree
