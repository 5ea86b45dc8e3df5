#include "fstree/ftw.hpp"

#include <cstring>

#include "fstree/stat.hpp"

namespace fstree {

Entry::Entry(host::Host& host, const char* path, int directory, const char* name,
             host::EntryType listed_type)
    : host_(host), path_(path), directory_(directory), name_(name), listed_type_(listed_type) {}

Entry::Entry(host::Host& host, const char* path, const host::Status& status)
    : host_(host),
      path_(path),
      directory_(host::kNoDescriptor),
      name_(path),
      listed_type_(host::EntryType::directory),
      kind_(FTW_D),
      status_(status) {}

int Entry::kind() {
  if (kind_ == kUnknown) {
    if (host_.status_at(directory_, name_, status_) != 0) {
      kind_ = FTW_NS;
    } else {
      kind_ = host::mode::is_directory(status_.mode) ? FTW_D : FTW_F;
    }
  }
  return kind_;
}

const host::Status& Entry::status() {
  kind();
  return status_;
}

namespace {

bool is_dot_or_dot_dot(std::string_view name) {
  return name == "." || name == "..";
}

// Only these may be directories; a link is not one to the walk, whatever it points to.
bool may_be_directory(host::EntryType type) {
  return type == host::EntryType::directory || type == host::EntryType::unknown;
}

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
    if (length == 0 || path_[length - 1] != '/') path_[length++] = '/';
    while (const Dirent* dirent = readdir(listing)) {
      // The limit holds for every listed name, "." and ".." included, before anything else.
      if (length + dirent->shown.size() > kMaxPath) return host::fail(host::err::kNameTooLong);
      std::memcpy(path_ + length, dirent->shown.data(), dirent->shown.size() + 1);
      if (is_dot_or_dot_dot(dirent->name)) continue;

      Entry entry(host_, path_, listing.fd(), dirent->name.data(), dirent->type);
      if (may_be_directory(dirent->type)) entry.kind();
      if (const int result = callback_(entry); result != 0) return result;
      if (!entry.kind_known() || entry.kind() != FTW_D) continue;

      ListingPtr below = opendir_at(host_, listing, dirent->name.data());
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
