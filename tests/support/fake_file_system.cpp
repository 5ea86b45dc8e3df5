/*
 * Keeps a tree of shared nodes and a table of open descriptors, and answers the host's file system
 * calls from them. Tests build the tree by path; resolve walks such paths from the root, while the
 * calls ending in _at go through listed, which looks for one name in an open directory and follows
 * no link. Calls that work on the tree for the host take the record's mutex and log themselves
 * through enter before doing anything else, so even a call that fails is in the log. The mutex is
 * recursive, since the hook that enter runs may call back into the fakes. Failures are reported
 * through host::fail.
 */
#include "support/fake_file_system.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace fake {

FileSystem::FileSystem(Record& record) : record_(record), root_(std::make_shared<Node>()) {
  root_->mode = host::mode::kDirectory | 0755;
  root_->listed_type = host::EntryType::directory;
  // Ids count up from 1, so no node made here has id 0, which listed takes to mean that the
  // listing gave no id.
  root_->ino = next_ino_++;
  to_upper = [](unsigned char c) {
    return static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  };
}

// Volume and file system are copied from the parent at this moment; a later change to the parent
// does not reach the node. Names are not checked for duplicates, and child returns the first match
// in listing order.
FileSystem::Node& FileSystem::add(const std::string& path, std::uint32_t m, host::EntryType type) {
  std::string last;
  auto parent = parent_of(path, last);
  auto node = std::make_shared<Node>();
  node->name = last;
  node->mode = m;
  node->listed_type = type;
  node->filesystem = parent->filesystem;
  node->dev = parent->dev;
  node->ino = next_ino_++;
  parent->children.push_back(node);
  return *node;
}

FileSystem::Node& FileSystem::mkdir(const std::string& path, std::uint32_t perms) {
  return add(path, host::mode::kDirectory | perms, host::EntryType::directory);
}

FileSystem::Node& FileSystem::file(const std::string& path, std::uint32_t perms) {
  return add(path, host::mode::kRegular | perms, host::EntryType::regular);
}

FileSystem::Node& FileSystem::symlink(const std::string& path, const std::string& target) {
  Node& node = add(path, host::mode::kSymlink | 0777, host::EntryType::symlink);
  node.link_target = target;
  return node;
}

// Empty parts and "." vanish, so "/a//./b" gives "a" and "b", and both "" and "/" give no parts,
// which resolve takes as the root. ".." gets no special treatment and is looked up like an
// ordinary name.
std::vector<std::string> FileSystem::split(const std::string& path) const {
  std::vector<std::string> parts;
  std::string part;
  // The added '/' closes the last part, which would otherwise never be pushed.
  for (const char c : path + '/') {
    if (!paths.is_separator(c)) {
      part += c;
      continue;
    }
    if (!part.empty() && part != ".") parts.push_back(part);
    part.clear();
  }
  return parts;
}

std::shared_ptr<FileSystem::Node> FileSystem::child(const Node& dir, const std::string& name) {
  for (const auto& c : dir.children) {
    if (c->name == name) return c;
  }
  return nullptr;
}

// For "/a/b/c", `last` becomes "c" and "/a/b" is resolved; for "/c" the parent path is empty and
// yields the root. Links on the way to the parent are followed, the one named by `last` is not. A
// missing parent throws, so a mistake in a test's setup shows at once.
std::shared_ptr<FileSystem::Node> FileSystem::parent_of(const std::string& path,
                                                        std::string& last) {
  auto parts = split(path);
  last = parts.empty() ? "" : parts.back();
  if (!parts.empty()) parts.pop_back();
  std::string parent_path;
  for (const auto& p : parts) parent_path += "/" + p;
  auto parent = resolve(parent_path, true);
  if (!parent || !host::mode::is_directory(parent->mode)) {
    throw std::runtime_error("fake host: no directory for " + path);
  }
  return parent;
}

// Returns nullptr when a part is missing or when something other than a directory stands before a
// further part. With `follow_last` false, a link at the end is returned itself, while links in the
// middle are still followed.
std::shared_ptr<FileSystem::Node> FileSystem::resolve(const std::string& path, bool follow_last) {
  auto node = root_;
  const auto parts = split(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!host::mode::is_directory(node->mode)) return nullptr;
    node = child(*node, parts[i]);
    if (!node) return nullptr;
    const bool last = i + 1 == parts.size();
    if (host::mode::is_symlink(node->mode) && (!last || follow_last)) {
      // A link's target is resolved from the root, even when it has no leading '/': the link
      // "/a/l" with target "b" leads to "/b", not "/a/b".
      node = resolve(node->link_target, true);
      if (!node) return nullptr;
    }
  }
  return node;
}

FileSystem::Node* FileSystem::find(const std::string& path) {
  return resolve(path, false).get();
}

void FileSystem::remove(const std::string& path) {
  std::string last;
  auto parent = parent_of(path, last);
  // Only the tree lets go of the node. A descriptor open on it shares ownership, so that directory
  // can still be used until it is closed.
  std::erase_if(parent->children, [&](const auto& c) { return c->name == last; });
}

void FileSystem::set_filesystem(const std::string& path, const std::string& name) {
  resolve(path, true)->filesystem = name;
}

void FileSystem::fail_listing_after(const std::string& name, std::size_t entries, int code) {
  // The key is the bare name, so directories of the same name in different places share the fault,
  // and a second call for a name replaces the first.
  listing_faults_[name] = {entries, code};
}

int FileSystem::open_node(std::shared_ptr<Node> node) {
  if (static_cast<int>(open_.size()) >= descriptor_limit) {
    return host::fail(host::err::kTooManyOpenFiles);
  }
  int fd = next_fd_++;
  if (reuses_descriptors) {
    // Searches upwards from 10 for a gap: with 10, 11 and 12 open and 11 then closed, the next
    // opening gets 11. Without reuse it would get 13.
    fd = kFirstDescriptor;
    while (open_.contains(fd)) ++fd;
  }
  open_[fd] = std::move(node);
  most_open_descriptors = std::max(most_open_descriptors, static_cast<int>(open_.size()));
  return fd;
}

FileSystem::Node* FileSystem::directory(int fd) {
  auto it = open_.find(fd);
  return it == open_.end() ? nullptr : it->second.get();
}

void FileSystem::fill(const Node& node, host::Status& out) {
  out = host::Status{};
  out.mode = node.mode;
  out.dev = node.dev;
  out.ino = node.ino;
  out.nlink = 1;
}

int FileSystem::open_directory(const char* path) {
  const std::lock_guard lock(record_.mutex);
  int code = 0;
  if (!record_.enter("open_directory", path, code)) return host::fail(code);
  // An empty path has no parts and would resolve to the root, so it has to be refused first.
  if (*path == '\0') return host::fail(host::err::kNoEntry);
  auto node = resolve(path, true);
  if (!node) return host::fail(host::err::kNoEntry);
  if (!host::mode::is_directory(node->mode)) return host::fail(host::err::kNotDirectory);
  return open_node(node);
}

int FileSystem::open_directory_at(int dir, host::EntryName entry) {
  const std::lock_guard lock(record_.mutex);
  int code = 0;
  if (!record_.enter("open_directory_at", entry.stored, code)) return host::fail(code);
  auto node = listed(dir, entry);
  if (!node) return -1;
  // The entry was found without following it, so a link to a directory ends here too, unlike in
  // open_directory.
  if (!host::mode::is_directory(node->mode)) return host::fail(host::err::kNotDirectory);
  return open_node(node);
}

// Each call hands over the whole listing from the start; no position is kept in the descriptor. An
// entry that the sink refuses ends the listing with -1.
int FileSystem::read_directory(int dir, host::EntrySink& sink) {
  const std::lock_guard lock(record_.mutex);
  Node* node = directory(dir);
  int code = 0;
  if (!record_.enter("read_directory", node ? node->name : "", code)) return host::fail(code);
  if (!node) return host::fail(host::err::kBadDescriptor);
  const auto fault = listing_faults_.find(node->name);
  std::size_t handed = 0;
  // Checks the fault before handing over, so `entries` is the number that still gets through: with
  // 3 and the children a and b, the sink receives ".", ".." and a, and b meets the fault.
  const auto hand = [&](const std::string& name, host::EntryType type, std::uint64_t file_id) {
    if (fault != listing_faults_.end() && handed == fault->second.entries) {
      return host::fail(fault->second.code);
    }
    ++handed;
    return sink.add(name, listing_types_unknown ? host::EntryType::unknown : type, file_id);
  };
  if (hand(".", host::EntryType::directory, node->ino) != 0 ||
      hand("..", host::EntryType::directory, 0) != 0) {
    return -1;
  }
  // The copied pointers also keep the nodes alive: an entry removed meanwhile is still handed
  // over, and one added meanwhile is not.
  const auto snapshot = node->children;  // a sink may change the tree through `before`
  for (const auto& c : snapshot) {
    if (hand(c->name, c->listed_type, c->ino) != 0) return -1;
  }
  // Reached with a fault set only when the directory had no entry beyond the allowed number; the
  // listing then fails at its end.
  return fault != listing_faults_.end() ? host::fail(fault->second.code) : 0;
}

int FileSystem::filesystem_name(int dir, char* buffer, std::size_t size) {
  const std::lock_guard lock(record_.mutex);
  Node* node = directory(dir);
  int code = 0;
  if (!record_.enter("filesystem_name", node ? node->name : "", code)) return host::fail(code);
  // A size of 0 must stop here, because size - 1 below would wrap around to a huge value.
  if (!node || size == 0) return host::fail(host::err::kBadDescriptor);
  // A name that is too long is cut without an error: "ext4" in a buffer of 3 becomes "ex" and the
  // closing zero.
  const std::size_t n = std::min(size - 1, node->filesystem.size());
  std::memcpy(buffer, node->filesystem.data(), n);
  buffer[n] = '\0';
  return 0;
}

int FileSystem::duplicate_directory(int dir) {
  const std::lock_guard lock(record_.mutex);
  int code = 0;
  if (!record_.enter("duplicate_directory", std::to_string(dir), code)) return host::fail(code);
  const auto it = open_.find(dir);
  if (it == open_.end()) return host::fail(host::err::kBadDescriptor);
  // Both descriptors share one node, yet each counts towards the limit and needs its own close.
  return open_node(it->second);
}

int FileSystem::close(int fd) {
  const std::lock_guard lock(record_.mutex);
  int code = 0;
  record_.enter("close", std::to_string(fd), code);
  // The descriptor is released whatever enter answered, which keeps open_descriptors in step with
  // the closes made.
  return open_.erase(fd) == 1 ? 0 : host::fail(host::err::kBadDescriptor);
}

int FileSystem::status(const char* path, host::Status& out) {
  const std::lock_guard lock(record_.mutex);
  int code = 0;
  if (!record_.enter("status", path, code)) return host::fail(code);
  std::string p = path;
  if (p.empty()) return host::fail(host::err::kNoEntry);  // as POSIX: "" names nothing
  // split drops a closing separator, so it must be noted here: "/f/" on a regular file resolves,
  // but is then answered with kNotDirectory.
  const bool wants_directory = paths.is_separator(p.back());
  auto node = resolve(p, true);
  if (!node) return host::fail(host::err::kNoEntry);
  if (wants_directory && !host::mode::is_directory(node->mode))
    return host::fail(host::err::kNotDirectory);
  fill(*node, out);
  return 0;
}

int FileSystem::status_of(int fd, host::Status& out) {
  const std::lock_guard lock(record_.mutex);
  int code = 0;
  if (!record_.enter("status_of", std::to_string(fd), code)) return host::fail(code);
  Node* node = directory(fd);
  if (!node) return host::fail(host::err::kBadDescriptor);
  fill(*node, out);
  return 0;
}

int FileSystem::status_at(int dir, host::EntryName entry, host::Status& out) {
  const std::lock_guard lock(record_.mutex);
  int code = 0;
  if (!record_.enter("status_at", entry.stored, code)) return host::fail(code);
  const auto node = listed(dir, entry);
  if (!node) return -1;
  fill(*node, out);
  return 0;
}

int FileSystem::make_writable_at(int dir, host::EntryName entry, std::uint32_t& previous) {
  const std::lock_guard lock(record_.mutex);
  int code = 0;
  if (!record_.enter("make_writable_at", entry.stored, code)) return host::fail(code);
  const auto node = listed(dir, entry);
  if (!node) return -1;
  // The twelve permission bits are handed out before the change, for restore_attributes_at to put
  // back later. A link also reports them, though its mode stays as it is.
  previous = node->mode & 07777;
  if (!host::mode::is_symlink(node->mode)) node->mode |= host::mode::kOwnerWrite;
  return 0;
}

int FileSystem::restore_attributes_at(int dir, host::EntryName entry, std::uint32_t previous) {
  const std::lock_guard lock(record_.mutex);
  int code = 0;
  if (!record_.enter("restore_attributes_at", entry.stored, code)) return host::fail(code);
  const auto node = listed(dir, entry);
  if (!node) return -1;
  if (!host::mode::is_symlink(node->mode))
    node->mode = (node->mode & ~07777U) | (previous & 07777U);
  return 0;
}

// The node of `entry` in the open directory `dir`, or nullptr with the host's reason.
std::shared_ptr<FileSystem::Node> FileSystem::listed(int dir, host::EntryName entry) {
  Node* parent = directory(dir);
  if (!parent) {
    host::fail(host::err::kBadDescriptor);
    return nullptr;
  }
  auto node = child(*parent, entry.stored);
  // Catches a name that was removed and made again: if the listing gave id 5 and the node now has
  // 9, the entry counts as gone. It applies only where the test switched it on and the listing
  // gave an id.
  if (node && compares_listed_ids && entry.listed_id != 0 && node->ino != entry.listed_id) {
    node = nullptr;
  }
  if (!node) host::fail(host::err::kNoEntry);
  return node;
}

int FileSystem::remove_at(int dir, host::EntryName entry) {
  const std::lock_guard lock(record_.mutex);
  int code = 0;
  if (!record_.enter("remove_at", entry.stored, code)) return host::fail(code);
  const auto node = listed(dir, entry);
  // listed has just left its reason in host::error_code, which separates a missing name from a bad
  // descriptor; the latter stays a failure even when missing removals count as made.
  if (!node) return missing_removal_is_made && host::error_code == host::err::kNoEntry ? 0 : -1;
  if (host::mode::is_directory(node->mode)) return host::fail(host::err::kNotPermitted);
  // Erases by node rather than by name. The mode bits play no part in whether a removal succeeds.
  std::erase(directory(dir)->children, node);
  return 0;
}

void FileSystem::upper_case(unsigned char* bytes, std::size_t count) {
  const std::lock_guard lock(record_.mutex);
  int code = 0;
  record_.enter("upper_case", std::to_string(count), code);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = to_upper(bytes[i]);
}

int FileSystem::implied_full_path(const char* path, std::string& out) {
  const std::lock_guard lock(record_.mutex);
  int code = 0;
  if (!record_.enter("implied_full_path", path, code)) return host::fail(code);
  const auto it = implied_full_paths.find(path);
  out = it != implied_full_paths.end() ? it->second : "";
  return 0;
}

// Follows links, as a stream opened by that path would. A missing file gives the default target,
// and without a known volume the device is given as 0.
host::StreamTarget FileSystem::target_of(const std::string& path, bool volume_known) {
  const auto file = resolve(path, true);
  if (!file) return {};
  return volume_known
             ? host::StreamTarget{host::StreamTarget::Kind::file, file->dev, file->ino}
             : host::StreamTarget{host::StreamTarget::Kind::file_on_unknown_volume, 0, file->ino};
}

int FileSystem::open_descriptors() const {
  const std::lock_guard lock(record_.mutex);
  return static_cast<int>(open_.size());
}

}  // namespace fake
