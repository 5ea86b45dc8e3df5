/*
 * Answers the host's calls from a tree of shared nodes, a table of open descriptors and a few
 * strings, so that tests can stage and inspect them. Apart from is_terminal and input_info, the
 * host operations here pass through enter(), which records the call, runs the test's hook and
 * looks for a planted fault. Calls that take a path go through resolve(), which follows links;
 * calls that take a directory and an entry go through listed(), which does not. Descriptors share
 * ownership of their nodes, so a node taken out of the tree lives on while it is open.
 */
#include "host/fake_host.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace host {
FakeHost::FakeHost() : root_(std::make_shared<Node>()) {
  root_->mode = mode::kDirectory | 0755;
  root_->listed_type = EntryType::directory;
  // Ids start at 1, which leaves 0 free to mean "no id" in listed().
  root_->ino = next_ino_++;
  to_upper = [](unsigned char c) {
    return static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  };
}

// The parent must exist already. File system and volume are copied from it at this moment, so a
// later change to the parent does not reach the node. Names are not checked for duplicates: a
// second node of the same name is appended, and lookups by name find the first.
FakeHost::Node& FakeHost::add(const std::string& path, std::uint32_t m, EntryType type) {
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

FakeHost::Node& FakeHost::mkdir(const std::string& path, std::uint32_t perms) {
  return add(path, mode::kDirectory | perms, EntryType::directory);
}

FakeHost::Node& FakeHost::file(const std::string& path, std::uint32_t perms) {
  return add(path, mode::kRegular | perms, EntryType::regular);
}

FakeHost::Node& FakeHost::symlink(const std::string& path, const std::string& target) {
  Node& node = add(path, mode::kSymlink | 0777, EntryType::symlink);
  node.link_target = target;
  return node;
}

// The '/' added at the end closes the last part, so the loop needs no extra step after it. Empty
// parts and "." are dropped: "/a//./b/" gives {"a", "b"}. ".." is kept and treated as an ordinary
// name.
std::vector<std::string> FakeHost::split(const std::string& path) const {
  std::vector<std::string> parts;
  std::string part;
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

std::shared_ptr<FakeHost::Node> FakeHost::child(const Node& dir, const std::string& name) {
  for (const auto& c : dir.children) {
    if (c->name == name) return c;
  }
  return nullptr;
}

// For "/a/b/c" it sets `last` to "c" and resolves "/a/b", following links. It throws instead of
// returning -1, unlike the host operations, when that directory is missing. The root and "" give
// the root itself with an empty `last`.
std::shared_ptr<FakeHost::Node> FakeHost::parent_of(const std::string& path, std::string& last) {
  auto parts = split(path);
  last = parts.empty() ? "" : parts.back();
  if (!parts.empty()) parts.pop_back();
  std::string parent_path;
  for (const auto& p : parts) parent_path += "/" + p;
  auto parent = resolve(parent_path, true);
  if (!parent || !mode::is_directory(parent->mode)) {
    throw std::runtime_error("fake host: no directory for " + path);
  }
  return parent;
}

// Walks down from the root one part at a time; nullptr if a part is missing or something other
// than a directory stands in the way. An empty path gives the root, so callers that must refuse ""
// test for it themselves.
std::shared_ptr<FakeHost::Node> FakeHost::resolve(const std::string& path, bool follow_last) {
  auto node = root_;
  const auto parts = split(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!mode::is_directory(node->mode)) return nullptr;
    node = child(*node, parts[i]);
    if (!node) return nullptr;
    const bool last = i + 1 == parts.size();
    // A link in the middle of a path is followed in either case, the final one only on request.
    // Its target is resolved from the root, even when written as relative: "b" in a link at /a/l
    // leads to /b.
    if (mode::is_symlink(node->mode) && (!last || follow_last)) {
      node = resolve(node->link_target, true);
      if (!node) return nullptr;
    }
  }
  return node;
}

// The pointer is borrowed: it is good only while the tree or an open descriptor still holds the
// node.
FakeHost::Node* FakeHost::find(const std::string& path) {
  return resolve(path, false).get();
}

// Takes out the node whatever its type, with all below it. A missing name is no error, but a
// missing parent directory throws.
void FakeHost::remove(const std::string& path) {
  std::string last;
  auto parent = parent_of(path, last);
  std::erase_if(parent->children, [&](const auto& c) { return c->name == last; });
}

// The path must name an existing node. Only that node changes; those already below it keep the
// name they were made with.
void FakeHost::set_filesystem(const std::string& path, const std::string& name) {
  resolve(path, true)->filesystem = name;
}

void FakeHost::fail(const std::string& operation, const std::string& name, int code, int times) {
  faults_.push_back({operation, name, code, times});
}

// One fault for each directory name: a second call for the same name replaces the first.
void FakeHost::fail_listing_after(const std::string& name, std::size_t entries, int code) {
  listing_faults_[name] = {entries, code};
}

// Returns false with `code` set if a planted fault applies, else true with `code` untouched. The
// call is counted and logged either way. The hook runs before the faults are searched, so it can
// plant one for this very call, and it may call the host again because the mutex is recursive.
bool FakeHost::enter(const std::string& operation, const std::string& name, int& code) {
  ++calls[operation];
  log.push_back(operation + " " + name);
  if (before) before(operation, name);
  for (auto& f : faults_) {
    // The first live match in planting order wins. With times = 2 the fault strikes twice, stays
    // in the list at 0 and is passed over; -1 is never counted down.
    if (f.times != 0 && f.operation == operation && (f.name.empty() || f.name == name)) {
      if (f.times > 0) --f.times;
      code = f.code;
      return false;
    }
  }
  return true;
}

// Numbers only go up and are not reused, so a descriptor used after its closing is found to be bad
// instead of reaching another node. With a limit of 2, the third opening fails while the first two
// are open.
int FakeHost::open_node(std::shared_ptr<Node> node) {
  if (static_cast<int>(open_.size()) >= descriptor_limit) {
    return host::fail(err::kTooManyOpenFiles);
  }
  const int fd = next_fd_++;
  open_[fd] = std::move(node);
  most_open_descriptors = std::max(most_open_descriptors, static_cast<int>(open_.size()));
  return fd;
}

FakeHost::Node* FakeHost::directory(int fd) {
  auto it = open_.find(fd);
  return it == open_.end() ? nullptr : it->second.get();
}

void FakeHost::fill(const Node& node, Status& out) {
  out = Status{};
  out.mode = node.mode;
  out.dev = node.dev;
  out.ino = node.ino;
  out.nlink = 1;
}

int FakeHost::open_directory(const char* path) {
  const std::lock_guard lock(*mutex_);
  int code = 0;
  if (!enter("open_directory", path, code)) return host::fail(code);
  // Without this test "" would open the root, since resolve() takes an empty path as the root.
  if (*path == '\0') return host::fail(err::kNoEntry);
  auto node = resolve(path, true);
  if (!node) return host::fail(err::kNoEntry);
  if (!mode::is_directory(node->mode)) return host::fail(err::kNotDirectory);
  return open_node(node);
}

int FakeHost::open_directory_at(int dir, EntryName entry) {
  const std::lock_guard lock(*mutex_);
  int code = 0;
  if (!enter("open_directory_at", entry.stored, code)) return host::fail(code);
  auto node = listed(dir, entry);
  if (!node) return -1;
  // listed() does not follow links, so a link to a directory fails here, whereas open_directory()
  // would open its target.
  if (!mode::is_directory(node->mode)) return host::fail(err::kNotDirectory);
  return open_node(node);
}

int FakeHost::read_directory(int dir, EntrySink& sink) {
  const std::lock_guard lock(*mutex_);
  Node* node = directory(dir);
  int code = 0;
  if (!enter("read_directory", node ? node->name : "", code)) return host::fail(code);
  if (!node) return host::fail(err::kBadDescriptor);
  const auto fault = listing_faults_.find(node->name);
  std::size_t handed = 0;
  const auto hand = [&](const std::string& name, EntryType type, std::uint64_t file_id) {
    // Tested before handing over: with entries = 2, "." and ".." reach the sink and the third call
    // fails; with 0, not even "." does.
    if (fault != listing_faults_.end() && handed == fault->second.entries) {
      return host::fail(fault->second.code);
    }
    ++handed;
    return sink.add(name, listing_types_unknown ? EntryType::unknown : type, file_id);
  };
  // ".." goes out with id 0, so no id is claimed for the parent directory.
  if (hand(".", EntryType::directory, node->ino) != 0 || hand("..", EntryType::directory, 0) != 0) {
    return -1;
  }
  const auto snapshot = node->children;  // a sink may change the tree through `before`
  for (const auto& c : snapshot) {
    // A sink that returns anything but 0 ends the listing, and the reason it left in
    // host::error_code is the one the caller sees.
    if (hand(c->name, c->listed_type, c->ino) != 0) return -1;
  }
  // Reached with a fault set only when the directory had no more entries than the fault lets
  // through; the listing then fails at its end.
  return fault != listing_faults_.end() ? host::fail(fault->second.code) : 0;
}

int FakeHost::filesystem_name(int dir, char* buffer, std::size_t size) {
  const std::lock_guard lock(*mutex_);
  Node* node = directory(dir);
  int code = 0;
  if (!enter("filesystem_name", node ? node->name : "", code)) return host::fail(code);
  // Size 0 must be refused before the next line, where size - 1 would wrap round to a huge count.
  // A name that is too long is cut: "ext4" in a buffer of 4 becomes "ext" and the ending zero.
  if (!node || size == 0) return host::fail(err::kBadDescriptor);
  const std::size_t n = std::min(size - 1, node->filesystem.size());
  std::memcpy(buffer, node->filesystem.data(), n);
  buffer[n] = '\0';
  return 0;
}

int FakeHost::close(int fd) {
  const std::lock_guard lock(*mutex_);
  int code = 0;
  // The answer is not used: a fault planted on "close" is counted down but does not alter the
  // result, which depends on the descriptor alone.
  enter("close", std::to_string(fd), code);
  return open_.erase(fd) == 1 ? 0 : host::fail(err::kBadDescriptor);
}

int FakeHost::status(const char* path, Status& out) {
  const std::lock_guard lock(*mutex_);
  int code = 0;
  if (!enter("status", path, code)) return host::fail(code);
  std::string p = path;
  if (p.empty()) return host::fail(err::kNoEntry);  // as POSIX: "" names nothing
  // Noted here because split() drops a trailing separator: "/f/" resolves to the file /f and must
  // still fail as not a directory.
  const bool wants_directory = paths.is_separator(p.back());
  auto node = resolve(p, true);
  if (!node) return host::fail(err::kNoEntry);
  if (wants_directory && !mode::is_directory(node->mode)) return host::fail(err::kNotDirectory);
  fill(*node, out);
  return 0;
}

int FakeHost::status_of(int fd, Status& out) {
  const std::lock_guard lock(*mutex_);
  int code = 0;
  if (!enter("status_of", std::to_string(fd), code)) return host::fail(code);
  Node* node = directory(fd);
  if (!node) return host::fail(err::kBadDescriptor);
  fill(*node, out);
  return 0;
}

int FakeHost::status_at(int dir, EntryName entry, Status& out) {
  const std::lock_guard lock(*mutex_);
  int code = 0;
  if (!enter("status_at", entry.stored, code)) return host::fail(code);
  const auto node = listed(dir, entry);
  if (!node) return -1;
  fill(*node, out);
  return 0;
}

int FakeHost::make_writable_at(int dir, EntryName entry, std::uint32_t& previous) {
  const std::lock_guard lock(*mutex_);
  int code = 0;
  if (!enter("make_writable_at", entry.stored, code)) return host::fail(code);
  const auto node = listed(dir, entry);
  if (!node) return -1;
  // Only the permission bits are handed back, for restore_attributes_at(). A link succeeds too and
  // reports its bits, but its mode is left alone.
  previous = node->mode & 07777;
  if (!mode::is_symlink(node->mode)) node->mode |= mode::kOwnerWrite;
  return 0;
}

int FakeHost::restore_attributes_at(int dir, EntryName entry, std::uint32_t previous) {
  const std::lock_guard lock(*mutex_);
  int code = 0;
  if (!enter("restore_attributes_at", entry.stored, code)) return host::fail(code);
  const auto node = listed(dir, entry);
  if (!node) return -1;
  // Replaces the permission bits and keeps the type bits: a regular file now at 0644, with
  // previous 0444, is a regular file at 0444 again.
  if (!mode::is_symlink(node->mode)) node->mode = (node->mode & ~07777U) | (previous & 07777U);
  return 0;
}

// The node of `entry` in the open directory `dir`, or nullptr with the host's reason.
std::shared_ptr<FakeHost::Node> FakeHost::listed(int dir, EntryName entry) {
  Node* parent = directory(dir);
  if (!parent) {
    host::fail(err::kBadDescriptor);
    return nullptr;
  }
  auto node = child(*parent, entry.stored);
  // Catches a name that was reused after the listing: an entry listed with id 5, then removed and
  // made again with id 9, counts as gone. An entry without an id (0) is matched by name alone.
  if (node && compares_listed_ids && entry.listed_id != 0 && node->ino != entry.listed_id) {
    node = nullptr;
  }
  if (!node) host::fail(err::kNoEntry);
  return node;
}

int FakeHost::remove_at(int dir, EntryName entry) {
  const std::lock_guard lock(*mutex_);
  int code = 0;
  if (!enter("remove_at", entry.stored, code)) return host::fail(code);
  const auto node = listed(dir, entry);
  if (!node) return -1;
  if (mode::is_directory(node->mode)) return host::fail(err::kNotPermitted);
  // Erases by node, not by name, so a namesake would stay. The directory is known to be open, as
  // listed() has just found the node in it.
  std::erase(directory(dir)->children, node);
  return 0;
}

void FakeHost::upper_case(unsigned char* bytes, std::size_t count) {
  const std::lock_guard lock(*mutex_);
  int code = 0;
  enter("upper_case", std::to_string(count), code);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = to_upper(bytes[i]);
}

long FakeHost::read(int fd, char* buffer, std::size_t size) {
  const std::lock_guard lock(*mutex_);
  int code = 0;
  if (!enter("read", std::to_string(fd), code)) return host::fail(code);
  if (fd != kStdin) return host::fail(err::kBadDescriptor);
  // End of input is 0, and so is a request for no bytes. Otherwise one byte is delivered however
  // large the buffer, so a caller has to loop to get more.
  if (size == 0 || input_pos_ >= input.size()) return 0;
  buffer[0] = input[input_pos_++];
  return 1;
}

long FakeHost::write(int fd, const char* data, std::size_t size) {
  const std::lock_guard lock(*mutex_);
  int code = 0;
  if (!enter("write", std::to_string(fd), code)) return host::fail(code);
  // A negative room means no limit. With 5 bytes of room, a write of 8 takes 5 and returns 5; the
  // next one fails with room_code. A write of no bytes succeeds even when nothing is left.
  if (std::int64_t* room = room_of(fd); room != nullptr && *room >= 0) {
    if (*room == 0 && size > 0) return host::fail(room_code);
    size = std::min(size, static_cast<std::size_t>(*room));
    *room -= static_cast<std::int64_t>(size);
  }
  if (fd == kStdout) {
    output.append(data, size);
    // The size after any cut, so the record shows what was taken rather than what was offered.
    output_writes.push_back(size);
  } else if (fd == kStderr) {
    errors.append(data, size);
  } else {
    return host::fail(err::kBadDescriptor);
  }
  return static_cast<long>(size);
}

// `noted` is the signal count the caller read earlier. If it read 3 and a signal has come since,
// the count is 4 and the wait reports an interruption; this way a signal that arrives before the
// wait is not missed.
int FakeHost::wait_writable(int fd, unsigned long noted) {
  int code = 0;
  if (!enter("wait_writable", std::to_string(fd), code)) return host::fail(code);
  return noted_signals == noted ? 0 : host::fail(err::kInterrupted);
}

bool FakeHost::is_terminal(int fd) {
  return (fd == kStdout && stdout_terminal) || (fd == kStderr && stderr_terminal);
}

TerminalText FakeHost::terminal_text() {
  const std::lock_guard lock(*mutex_);
  int code = 0;
  enter("terminal_text", "", code);
  return text_on_terminal;
}

void FakeHost::keep_terminal_output() {
  const std::lock_guard lock(*mutex_);
  int code = 0;
  enter("keep_terminal_output", "", code);
  terminal_output_kept = true;
}

void FakeHost::restore_terminals() {
  const std::lock_guard lock(*mutex_);
  int code = 0;
  enter("restore_terminals", "", code);
  terminal_output_kept = false;
}

int FakeHost::arguments(int& argc, const char* const*& argv) {
  const std::lock_guard lock(*mutex_);
  int code = 0;
  if (!enter("arguments", "", code)) return host::fail(code);
  // argc and argv stay as the caller passed them, so main()'s own arguments remain in force.
  if (system_arguments.empty()) return 0;
  argument_pointers_.clear();
  for (const std::string& argument : system_arguments)
    argument_pointers_.push_back(argument.c_str());
  // The closing null pointer is not counted: two arguments give argc 2 and three pointers. The
  // strings still belong to system_arguments, so argv holds only until that list changes or the
  // next call rebuilds the array.
  argument_pointers_.push_back(nullptr);
  argc = static_cast<int>(system_arguments.size());
  argv = argument_pointers_.data();
  return 0;
}

int FakeHost::implied_full_path(const char* path, std::string& out) {
  const std::lock_guard lock(*mutex_);
  int code = 0;
  if (!enter("implied_full_path", path, code)) return host::fail(code);
  const auto it = implied_full_paths.find(path);
  out = it != implied_full_paths.end() ? it->second : "";
  return 0;
}

void FakeHost::make_refused_writes_fail() {
  int code = 0;
  enter("make_refused_writes_fail", "", code);
  refused_writes_fail = true;
}

// From here on caught_signal() reports a pending signal, even one noted earlier; before this call
// it answers 0.
void FakeHost::catch_signals() {
  int code = 0;
  enter("catch_signals", "", code);
  signals_caught = true;
}

int FakeHost::stream_target(int fd, StreamTarget& out) {
  const std::lock_guard lock(*mutex_);
  int code = 0;
  if (!enter("stream_target", std::to_string(fd), code)) return host::fail(code);
  out = StreamTarget{};
  // Looked up afresh at each call, so it follows changes to the tree. If the name is unset or
  // missing, or the descriptor is another one, `out` keeps its default value.
  const auto file = fd == kStdout && !stdout_file.empty() ? resolve(stdout_file, true) : nullptr;
  if (file) {
    out = stdout_volume_unknown
              ? StreamTarget{StreamTarget::Kind::file_on_unknown_volume, 0, file->ino}
              : StreamTarget{StreamTarget::Kind::file, file->dev, file->ino};
  }
  return 0;
}

// With shared_room both streams draw on one count: of 10 bytes, 6 written to standard output leave
// 4 for standard error. nullptr means that the descriptor is neither stream.
std::int64_t* FakeHost::room_of(int fd) {
  if (fd == kStdout || (fd == kStderr && shared_room)) return &stdout_room;
  return fd == kStderr ? &stderr_room : nullptr;
}

StreamRoom FakeHost::stream_room(int fd) {
  const std::lock_guard lock(*mutex_);
  int code = 0;
  enter("stream_room", std::to_string(fd), code);
  const std::int64_t* room = room_of(fd);
  // An unlimited stream and an unknown descriptor get the same default answer; a full file is told
  // apart by its room of 0.
  if (room == nullptr || *room < 0) return {};
  return {true, *room, room_code};
}

InputInfo FakeHost::input_info(int fd) {
  InputInfo info;
  if (fd == kStdin && input_is_file) {
    info.regular_file = true;
    info.size = static_cast<std::int64_t>(input.size());
    // Moves on with read(): after 2 of 5 bytes the size is still 5 and the offset 2, so 3 are
    // left.
    info.offset = static_cast<std::int64_t>(input_pos_);
  }
  return info;
}

}  // namespace host
