#include "fstree/ftw.hpp"

#include <cstring>
#include <utility>

#include "fstree/stat.hpp"

namespace fstree {

Entry::Entry(host::Host& host, const char* path, const char* shown_name, int directory,
             const char* name, host::EntryType listed_type, std::uint64_t listed_id)
    : host_(host),
      path_(path),
      shown_name_(shown_name),
      directory_(directory),
      name_(name),
      listed_type_(listed_type),
      listed_id_(listed_id) {}

Entry::Entry(host::Host& host, const char* path, const host::Status& status)
    : host_(host),
      path_(path),
      shown_name_(path),
      directory_(host::kNoDescriptor),
      name_(path),
      listed_type_(host::EntryType::directory),
      kind_(FTW_D),
      status_known_(true),
      status_(status) {}

int Entry::kind() {
  if (kind_ == kUnknown) {
    status_known_ = true;
    if (host_.status_at(directory_, name_, status_) != 0) {
      kind_ = FTW_NS;
    } else {
      kind_ = host::mode::is_directory(status_.mode) ? FTW_D : FTW_F;
    }
  }
  return kind_;
}

const host::Status& Entry::status() {
  if (!status_known_ && opened_ != host::kNoDescriptor) {
    status_known_ = true;
    host_.status_of(opened_, status_);
  }
  kind();
  return status_;
}

void Entry::opened_as_directory(int fd) {
  kind_ = FTW_D;
  opened_ = fd;
}

namespace {

bool is_dot_or_dot_dot(std::string_view name) {
  return name == "." || name == "..";
}

// A directory the walk has opened, until a listing takes it over or the walk moves on.
class OpenedDirectory {
 public:
  explicit OpenedDirectory(host::Host& host) : host_(host) {}
  ~OpenedDirectory() {
    if (fd_ != host::kNoDescriptor) host_.close(fd_);
  }
  OpenedDirectory(const OpenedDirectory&) = delete;
  OpenedDirectory& operator=(const OpenedDirectory&) = delete;

  // Opens the subdirectory `name` of `parent`; false if it cannot be opened as one.
  bool open(int parent, const char* name) {
    fd_ = host_.open_directory_at(parent, name);
    return fd_ != host::kNoDescriptor;
  }
  bool is_open() const { return fd_ != host::kNoDescriptor; }
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, host::kNoDescriptor); }

 private:
  host::Host& host_;
  int fd_ = host::kNoDescriptor;
};

class Walk {
 public:
  Walk(host::Host& host, const Callback& callback) : host_(host), callback_(callback) {}

  int start(const char* path) {
    host::Status status;
    if (fstree::stat(host_, path, status) != 0) return -1;
    if (!host::mode::is_directory(status.mode)) return host::fail(host::err::kNotDirectory);
    const std::size_t length = std::strlen(path);
    std::memcpy(path_, path, length + 1);
    Entry entry(host_, path_, status);
    if (const int result = callback_(entry); result != 0) return result;
    ListingPtr listing = opendir(host_, path);
    if (!listing) return -1;
    return directory(*listing, length);
  }

 private:
  // Walks the open listing whose directory path fills the first `length` bytes of the buffer.
  int directory(Listing& listing, std::size_t length) {
    if (host_.path_rules().needs_separator_after({path_, length})) path_[length++] = '/';
    while (const Dirent* dirent = readdir(listing)) {
      // The limit holds for every listed name, "." and ".." included, before anything else.
      if (length + dirent->shown.size() > kMaxPath) return host::fail(host::err::kNameTooLong);
      std::memcpy(path_ + length, dirent->shown.data(), dirent->shown.size() + 1);
      if (is_dot_or_dot_dot(dirent->name)) continue;

      const char* const name = dirent->name.data();
      Entry entry(host_, path_, path_ + length, listing.fd(), name, dirent->type, dirent->file_id);
      // A directory is opened before its callback: the opening, which the walk needs anyway,
      // answers for the status query, and is made without following a link. Where it fails, or
      // the listing does not tell the type, the status query decides as usual.
      OpenedDirectory opened(host_);
      if (dirent->type == host::EntryType::directory && opened.open(listing.fd(), name)) {
        entry.opened_as_directory(opened.fd());
      } else if (dirent->type == host::EntryType::directory ||
                 dirent->type == host::EntryType::unknown) {
        entry.kind();
      }
      if (const int result = callback_(entry); result != 0) return result;
      if (!entry.kind_known() || entry.kind() != FTW_D) continue;

      ListingPtr below = opened.is_open() ? read_listing(host_, opened.release())
                                          : opendir_at(host_, listing, name);
      if (!below) return -1;
      if (const int result = directory(*below, length + dirent->shown.size()); result != 0) {
        return result;
      }
    }
    return 0;
  }

  host::Host& host_;
  const Callback& callback_;
  char path_[kMaxPath + 1];
};

}  // namespace

int ftw(const char* path, const Callback& callback, int /*depth*/, host::Host& host) {
  if (std::strlen(path) > kMaxPath) return host::fail(host::err::kNameTooLong);
  Walk walk(host, callback);
  return walk.start(path);
}

}  // namespace fstree
