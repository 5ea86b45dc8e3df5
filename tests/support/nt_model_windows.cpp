// A model of NT file systems, in memory.
//
// What may go in this file: see nt_model_windows.hpp. Each behaviour names the fact of Microsoft's
// documentation it follows (MS-FSA and MS-FSCC sections, the pages of the ntifs.h and wdm.h
// structures); "inferred" marks a setting of the model where the documentation is silent.
#include "support/nt_model_windows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace ntmodel {

using namespace host::nt;  // NOLINT(google-build-using-namespace): the calls' own names

namespace {

// MS-FSA 2.1.5.1.2.2: only these accesses enter the share check, in either direction.
constexpr ACCESS_MASK kReadish = FILE_READ_DATA | FILE_EXECUTE;
constexpr ACCESS_MASK kWritish = FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr ACCESS_MASK kDataAccess = kReadish | kWritish | DELETE;

constexpr ULONG kJunctionTag = IO_REPARSE_TAG_MOUNT_POINT;

ACCESS_MASK mapped(ACCESS_MASK access) {
  if ((access & GENERIC_READ) != 0) access |= FILE_GENERIC_READ;
  if ((access & GENERIC_WRITE) != 0) access |= FILE_GENERIC_WRITE;
  if ((access & GENERIC_ALL) != 0) access |= FILE_ALL_ACCESS;
  return access & ~static_cast<ACCESS_MASK>(GENERIC_READ | GENERIC_WRITE | GENERIC_ALL);
}

std::vector<std::wstring> components(const std::wstring& path) {
  std::vector<std::wstring> parts;
  std::wstring part;
  for (const wchar_t c : path) {
    if (c == L'\\' || c == L'/') {
      if (!part.empty()) parts.push_back(std::exchange(part, {}));
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

std::wstring joined(const std::wstring& dir, std::wstring_view name) {
  return dir.empty() ? std::wstring(name) : dir + L"\\" + std::wstring(name);
}

}  // namespace

std::vector<Personality> personalities() {
  std::vector<Personality> all;
  // FIC, DISP-EX: the Ex class with POSIX semantics and IGNORE_READONLY_ATTRIBUTE (1809).
  all.push_back({.name = "NTFS_1809", .filesystem = L"NTFS", .ids = Personality::Ids::unique});
  // FIC, microsoft/STL#1559: the Ex class from 1709, IGNORE_READONLY_ATTRIBUTE from 1809 only.
  all.push_back({.name = "NTFS_1709_to_1803",
                 .filesystem = L"NTFS",
                 .ignore_read_only_flag = false,
                 .ids = Personality::Ids::unique});
  // rust-lang/rust#159439: Windows 7 refuses the Ex class with ERROR_INVALID_PARAMETER, as
  // STATUS_INVALID_INFO_CLASS (inferred); FIC: FileIdInformation and FileIdExtdDirectoryInformation
  // came with Windows 8 and 10, unknown classes before (the status inferred).
  Personality seven{.name = "NTFS_Windows7",
                    .filesystem = L"NTFS",
                    .disposition_ex = kStatusInvalidInfoClass,
                    .id_class = kStatusInvalidInfoClass,
                    .ids = Personality::Ids::unique};
  seven.refused_listings[kFileIdExtdDirectoryInformation] = kStatusInvalidInfoClass;
  all.push_back(seven);
  // ziglang/zig#16497: FAT refuses the Ex class with STATUS_INVALID_PARAMETER; no hard links
  // (MS-FSA appendix), FileHardLinkInformation refused with STATUS_INVALID_PARAMETER and opening
  // by id refused (both inferred); ids from the entry's slot, reused (BHFI, inferred).
  for (const auto* name : {L"FAT32", L"exFAT"}) {
    Personality fat{.name = name[0] == L'F' ? "FAT32" : "exFAT",
                    .filesystem = name,
                    .hard_links = false,
                    .disposition_ex = kStatusInvalidParameter,
                    .links_class = kStatusInvalidParameter,
                    .open_by_id = kStatusInvalidParameter,
                    .ids = Personality::Ids::directory_slot,
                    .sorted_listings = false};
    // Inferred: the Id*Extd* listing classes refused (not documented for FAT).
    fat.refused_listings[kFileIdExtdDirectoryInformation] = kStatusInvalidInfoClass;
    all.push_back(fat);
  }
  // microsoft/STL#407: ReFS refused the Ex class with STATUS_NOT_SUPPORTED; BHFI: its 64-bit ids
  // are not unique, FileIdInfo's 128-bit ones are. FSCC-2.1.9: all ones, "cannot be
  // established". FFFN: hard links on ReFS. Its own 64-bit serial (inferred).
  for (const auto ids : {Personality::Ids::all_ones, Personality::Ids::duplicated}) {
    all.push_back(
        {.name = ids == Personality::Ids::all_ones ? "ReFS_ids_all_ones" : "ReFS_ids_shared",
         .filesystem = L"ReFS",
         .disposition_ex = kStatusNotSupported,
         .serial64 = 0x0BAD'CAFE'0000'0001,
         .ids = ids,
         .own_128_bit_ids = true});
  }
  // SMB shares. The Ex class and the links class refused (not documented: the statuses are
  // settings; FSCC-2.4 lists FileHardLinkInformation as local only, AlphaFS#208 saw
  // ERROR_INVALID_LEVEL), relative opens resolved again by path (SMB2-2.2.13, inferred).
  const Personality share{.name = "SMB",
                          .filesystem = L"NTFS",
                          .hard_links = false,
                          .disposition_ex = kStatusInvalidParameter,
                          .links_class = kStatusInvalidLevel,
                          .open_by_id = kStatusNotSupported,
                          .ids = Personality::Ids::unique,
                          .resolves_by_path = true};
  // A share that tells no id: ids 0 (inferred, FSCC-2.1.9), FileIdInformation refused
  // (SMB2-3.3.5.20.1), listing classes with ids refused (dotnet/runtime#88334 saw
  // ERROR_INVALID_LEVEL); its server names what it opened (FileNormalizedNameInformation, SMB
  // 3.1.1: SMB2-3.3.5.20.1).
  Personality no_ids = share;
  no_ids.name = "SMB_share_without_ids";
  no_ids.id_class = kStatusNotSupported;
  no_ids.ids = Personality::Ids::none;
  no_ids.refused_listings[kFileIdExtdDirectoryInformation] = kStatusInvalidLevel;
  no_ids.refused_listings[kFileIdBothDirectoryInformation] = kStatusInvalidLevel;
  all.push_back(no_ids);
  // A Windows server's share of an NTFS volume: 64- and 128-bit ids in listings and queries.
  Personality windows = share;
  windows.name = "SMB_Windows_server";
  all.push_back(windows);
  // A server on ReFS that speaks SMB 3.0: 64-bit ids that other files share, and no
  // FileNormalizedNameInformation before SMB 3.1.1 (SMB2-3.3.5.20.1): the 128-bit id is the
  // only guard.
  Personality refs = share;
  refs.name = "SMB_ReFS_server_SMB3_0";
  refs.filesystem = L"ReFS";
  refs.ids = Personality::Ids::duplicated;
  refs.own_128_bit_ids = true;
  refs.name_class = kStatusNotSupported;
  refs.serial64 = 0x0BAD'CAFE'0000'0002;
  all.push_back(refs);
  // A server that lists 128-bit ids (FileIdExtdDirectoryInformation) but refuses
  // FileIdInformation (SMB2-3.3.5.20.1: STATUS_NOT_SUPPORTED without SMB 3.x), and whose 64-bit
  // ids cannot be established.
  Personality mixed = refs;
  mixed.name = "SMB_lists_128_bit_ids_refuses_FileIdInformation";
  mixed.id_class = kStatusNotSupported;
  mixed.ids = Personality::Ids::all_ones;
  mixed.name_class = 0;
  all.push_back(mixed);
  return all;
}

void PrintTo(const Personality& personality, std::ostream* out) {
  *out << personality.name;
}

Volume::Volume(Personality personality)
    : personality_(std::move(personality)), root_(std::make_shared<Node>()) {
  root_->directory = true;
  root_->attributes = FILE_ATTRIBUTE_DIRECTORY;
  root_->record = 5;
  root_->table = 5;
  root_->table_slot = 5;
}

Volume::~Volume() {
  for (const auto& [value, open] : opens_) {
    if (open->by_host)
      ADD_FAILURE() << "the host left a handle open: "
                    << std::string(open->path.begin(), open->path.end());
  }
}

// --- Building ------------------------------------------------------------------------------------

std::shared_ptr<Volume::Node> Volume::resolve(const std::wstring& path, bool follow_last) const {
  std::shared_ptr<Node> node = root_;
  const std::vector<std::wstring> parts = components(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto found = node->children.find(parts[i]);
    if (found == node->children.end()) return nullptr;
    node = found->second;
    // A junction is evaluated where it is met, except the last component opened as itself
    // (FILE_OPEN_REPARSE_POINT, CREATE).
    if (node->reparse_tag == kJunctionTag && (i + 1 < parts.size() || follow_last)) {
      node = resolve(node->target, true);
      if (node == nullptr) return nullptr;
    }
  }
  return node;
}

std::shared_ptr<Volume::Node> Volume::parent_of(const std::wstring& path,
                                                std::wstring& last) const {
  std::vector<std::wstring> parts = components(path);
  last = parts.back();
  parts.pop_back();
  std::wstring dir;
  for (const auto& part : parts) dir = joined(dir, part);
  return resolve(dir, true);
}

void Volume::add_link(const std::shared_ptr<Node>& dir, const std::wstring& name,
                      const std::shared_ptr<Node>& node) {
  dir->children[name] = node;
  dir->written.push_back(name);
  node->links.push_back({dir.get(), name, false});
  // FAT: the first free slot of the directory (BHFI: the id comes from it).
  const auto free = std::find(dir->slots.begin(), dir->slots.end(), false);
  node->slot = static_cast<std::size_t>(free - dir->slots.begin());
  if (free == dir->slots.end()) {
    dir->slots.push_back(true);
  } else {
    *free = true;
  }
  // ReFS (inferred): the file's place in the table of the directory it was made in.
  if (node->table == 0) {
    node->table = dir->record;
    node->table_slot = 0x100 + node->slot;
  }
}

void Volume::remove_link(Node& node, const Node* parent, const std::wstring& name) {
  for (auto at = node.links.begin(); at != node.links.end(); ++at) {
    if (at->parent != parent || at->name != name) continue;
    Node* dir = at->parent;
    dir->children.erase(name);
    dir->written.erase(std::find(dir->written.begin(), dir->written.end(), name));
    if (node.slot < dir->slots.size()) dir->slots[node.slot] = false;
    dir->changed = true;
    node.links.erase(at);
    return;
  }
}

void Volume::mkdir(const std::wstring& path) {
  const std::lock_guard lock(mutex_);
  std::wstring name;
  const auto dir = parent_of(path, name);
  ASSERT_NE(dir, nullptr);
  auto node = std::make_shared<Node>();
  node->directory = true;
  node->attributes = FILE_ATTRIBUTE_DIRECTORY;
  node->record = next_record_++;
  add_link(dir, name, node);
}

void Volume::file(const std::wstring& path, ULONG attributes, ULONG reparse_tag) {
  const std::lock_guard lock(mutex_);
  std::wstring name;
  const auto dir = parent_of(path, name);
  ASSERT_NE(dir, nullptr);
  auto node = std::make_shared<Node>();
  node->attributes = attributes;
  node->reparse_tag = reparse_tag;
  node->record = next_record_++;
  add_link(dir, name, node);
}

void Volume::link(const std::wstring& existing, const std::wstring& path) {
  const std::lock_guard lock(mutex_);
  ASSERT_TRUE(personality_.hard_links);
  const auto node = resolve(existing, false);
  ASSERT_NE(node, nullptr);
  ASSERT_FALSE(node->directory);  // MS-FSA 2.1.1.3: a directory has exactly one link
  std::wstring name;
  const auto dir = parent_of(path, name);
  ASSERT_NE(dir, nullptr);
  add_link(dir, name, node);
}

void Volume::junction(const std::wstring& path, const std::wstring& target) {
  const std::lock_guard lock(mutex_);
  std::wstring name;
  const auto dir = parent_of(path, name);
  ASSERT_NE(dir, nullptr);
  auto node = std::make_shared<Node>();
  node->directory = true;
  node->attributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  node->reparse_tag = kJunctionTag;
  node->target = target;
  node->record = next_record_++;
  add_link(dir, name, node);
}

void Volume::refuse_listing(ULONG information_class, NTSTATUS status) {
  const std::lock_guard lock(mutex_);
  personality_.refused_listings[information_class] = status;
}

void Volume::rename(const std::wstring& from, const std::wstring& to) {
  const std::lock_guard lock(mutex_);
  std::wstring old_name;
  const auto old_dir = parent_of(from, old_name);
  ASSERT_NE(old_dir, nullptr);
  const auto node = old_dir->children.at(old_name);
  remove_link(*node, old_dir.get(), old_name);
  std::wstring new_name;
  const auto new_dir = parent_of(to, new_name);
  ASSERT_NE(new_dir, nullptr);
  add_link(new_dir, new_name, node);
}

// --- Looking -------------------------------------------------------------------------------------

bool Volume::exists(const std::wstring& path) const {
  const std::lock_guard lock(mutex_);
  return resolve(path, false) != nullptr;
}

ULONG Volume::attributes(const std::wstring& path) const {
  const std::lock_guard lock(mutex_);
  const auto node = resolve(path, false);
  return node != nullptr ? node->attributes : 0;
}

int Volume::changes(const std::wstring& path) const {
  const std::lock_guard lock(mutex_);
  const auto node = resolve(path, false);
  return node != nullptr ? node->changes : -1;
}

namespace {
template <typename Node, typename Test>
bool any_below(const Node& node, const Test& test) {
  if (test(node)) return true;
  return std::any_of(node.children.begin(), node.children.end(),
                     [&](const auto& child) { return any_below(*child.second, test); });
}
}  // namespace

bool Volume::ever_opened_below(const std::wstring& path) const {
  const std::lock_guard lock(mutex_);
  const auto node = resolve(path, false);
  return node != nullptr && any_below(*node, [](const Node& n) { return n.opened; });
}

bool Volume::ever_listed(const std::wstring& path) const {
  const std::lock_guard lock(mutex_);
  const auto node = resolve(path, false);
  return node != nullptr && node->listed;
}

bool Volume::ever_changed_below(const std::wstring& path) const {
  const std::lock_guard lock(mutex_);
  const auto node = resolve(path, false);
  return node != nullptr && any_below(*node, [](const Node& n) { return n.changed; });
}

int Volume::changes_of_others(const std::wstring& path) const {
  const std::lock_guard lock(mutex_);
  const auto except = resolve(path, false);
  int count = 0;
  any_below(*root_, [&](const Node& n) {
    if (&n != except.get()) count += n.changes;
    return false;
  });
  return count;
}

int Volume::open_handles() const {
  const std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(opens_.begin(), opens_.end(),
                                        [](const auto& open) { return open.second->by_host; }));
}

// --- Another program -----------------------------------------------------------------------------

HANDLE Volume::hold(const std::wstring& path, ACCESS_MASK access, ULONG share,
                    bool delete_on_close) {
  const std::lock_guard lock(mutex_);
  const auto node = resolve(path, true);
  if (node == nullptr) return nullptr;
  HANDLE out = nullptr;
  std::wstring name;
  const auto dir = parent_of(path, name);
  if (!NT_SUCCESS(open_node(node, path, access, share, 0, false, out))) return nullptr;
  Open& open = *opens_.at(reinterpret_cast<std::uintptr_t>(out));
  open.parent = dir.get();
  open.name = name;
  open.delete_on_close = delete_on_close;
  return out;
}

void Volume::release(HANDLE held) {
  const std::lock_guard lock(mutex_);
  const auto found = opens_.find(reinterpret_cast<std::uintptr_t>(held));
  ASSERT_NE(found, opens_.end());
  const auto open = found->second;
  opens_.erase(found);
  closed(open);
}

void Volume::hand_over(HANDLE held) {
  const std::lock_guard lock(mutex_);
  opens_.at(reinterpret_cast<std::uintptr_t>(held))->inherited = true;
}

void Volume::after_listing(const std::wstring& path, std::function<void()> action) {
  const std::lock_guard lock(mutex_);
  after_listing_[path] = std::move(action);
}

void Volume::after_open(const std::wstring& path, std::function<void()> action) {
  const std::lock_guard lock(mutex_);
  after_open_[path] = std::move(action);
}

void Volume::after_deletion(const std::wstring& path, std::function<void()> action) {
  const std::lock_guard lock(mutex_);
  after_deletion_[path] = std::move(action);
}

void Volume::run_hook(std::map<std::wstring, std::function<void()>>& hooks,
                      const std::wstring& path, std::unique_lock<std::recursive_mutex>& lock) {
  const auto found = hooks.find(path);
  if (found == hooks.end()) return;
  const std::function<void()> action = std::move(found->second);
  hooks.erase(found);
  lock.unlock();
  action();
  lock.lock();
}

// --- Ids -----------------------------------------------------------------------------------------

std::uint64_t Volume::id64(const Node& node) const {
  switch (personality_.ids) {
    case Personality::Ids::unique:
      // Inferred: a 48-bit record number and a 16-bit sequence number (here always 1).
      return (std::uint64_t{1} << 48) | node.record;
    case Personality::Ids::directory_slot: {
      // BHFI: the first cluster of the directory and the entry's offset in it.
      if (node.links.empty()) return node.record << 32;
      return (node.links.front().parent->record << 32) | (node.slot + 1);
    }
    case Personality::Ids::all_ones:
      return ~std::uint64_t{0};
    case Personality::Ids::duplicated:
      return node.table_slot;
    case Personality::Ids::none:
      break;
  }
  return 0;
}

FileId128 Volume::id128(const Node& node) const {
  FileId128 id{};
  if (personality_.own_128_bit_ids) {
    const std::uint64_t low = node.table_slot;
    const std::uint64_t high = node.table;  // the table the file is in (ReFS)
    std::memcpy(id.bytes, &low, 8);
    std::memcpy(id.bytes + 8, &high, 8);
  } else {
    const std::uint64_t low = id64(node);
    std::memcpy(id.bytes, &low, 8);
  }
  return id;
}

// The path of a file from the volume's root through its first name, as
// FileNormalizedNameInformation gives it; a file whose every name is gone has none.
std::wstring Volume::path_of(const Node& node) const {
  if (&node == root_.get()) return L"\\";
  if (node.links.empty()) return {};
  const Node::Link& link = node.links.front();
  const std::wstring parent = path_of(*link.parent);
  if (parent.empty()) return {};
  return (parent == L"\\" ? parent : parent + L"\\") + link.name;
}

void Volume::touch(Node& node) {
  ++node.changes;
  node.changed = true;
}

// --- The calls -----------------------------------------------------------------------------------

Volume::Open* Volume::host_open(HANDLE handle, bool closing) {
  const auto found = opens_.find(reinterpret_cast<std::uintptr_t>(handle));
  if (found == opens_.end() || (!found->second->by_host && !found->second->inherited)) {
    ADD_FAILURE() << "the host used a handle that is not open: " << handle;
    return nullptr;
  }
  // DISP, SETINFO: after the disposition, "the only legal operation ... is to close".
  if (!closing && found->second->disposition != Open::Disposition::none) {
    ADD_FAILURE() << "the host used a handle after setting its disposition";
  }
  return found->second.get();
}

NTSTATUS Volume::open_node(const std::shared_ptr<Node>& node, const std::wstring& path,
                           ACCESS_MASK access, ULONG share, ULONG options, bool by_host,
                           HANDLE& out) {
  out = nullptr;
  access = mapped(access);
  if ((options & FILE_DIRECTORY_FILE) != 0 && !node->directory) return kStatusNotADirectory;
  if ((options & FILE_NON_DIRECTORY_FILE) != 0 && node->directory) return kStatusFileIsADirectory;
  // MS-FSA 2.1.5.1.2.1: no writing the data of a read-only file.
  if (!node->directory && (node->attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      (access & kWritish) != 0) {
    return kStatusAccessDenied;
  }
  // MS-FSA 2.1.5.1.2.2: the share check, only between opens that ask for data or deletion.
  if ((access & kDataAccess) != 0) {
    for (const auto& [value, other] : opens_) {
      if (other->node != node || (other->access & kDataAccess) == 0) continue;
      const bool conflict = ((other->share & FILE_SHARE_READ) == 0 && (access & kReadish) != 0) ||
                            ((other->share & FILE_SHARE_WRITE) == 0 && (access & kWritish) != 0) ||
                            ((other->share & FILE_SHARE_DELETE) == 0 && (access & DELETE) != 0) ||
                            ((share & FILE_SHARE_READ) == 0 && (other->access & kReadish) != 0) ||
                            ((share & FILE_SHARE_WRITE) == 0 && (other->access & kWritish) != 0) ||
                            ((share & FILE_SHARE_DELETE) == 0 && (other->access & DELETE) != 0);
      if (conflict) return kStatusSharingViolation;
    }
  }
  auto open = std::make_shared<Open>();
  open->node = node;
  open->path = path;
  open->access = access;
  open->share = share;
  open->by_host = by_host;
  next_handle_ += 4;
  out = reinterpret_cast<HANDLE>(next_handle_);
  opens_[next_handle_] = open;
  if (by_host) node->opened = true;
  return kStatusSuccess;
}

DWORD Volume::open_path(const std::wstring& path, ACCESS_MASK access, ULONG share, HANDLE& out) {
  std::unique_lock lock(mutex_);
  out = nullptr;
  if (path.size() < 3 || (path[0] != L'M' && path[0] != L'm') || path[1] != L':') {
    return ERROR_PATH_NOT_FOUND;
  }
  std::wstring rest;
  for (const auto& part : components(path.substr(2))) rest = joined(rest, part);
  const auto node = resolve(rest, true);
  if (node == nullptr) return ERROR_FILE_NOT_FOUND;
  const NTSTATUS status = open_node(node, rest, access, share, 0, true, out);
  if (!NT_SUCCESS(status)) return RtlNtStatusToDosError(status);
  return 0;
}

NTSTATUS Volume::open(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG share,
                      ULONG options, HANDLE& out) {
  std::unique_lock lock(mutex_);
  out = nullptr;
  const Open* const parent = host_open(dir);
  if (parent == nullptr) return kStatusInvalidHandle;
  if ((options & FILE_OPEN_BY_FILE_ID) != 0) {
    if (personality_.open_by_id != 0) return personality_.open_by_id;
    std::uint64_t wanted = 0;
    if (name.size() * sizeof(wchar_t) != sizeof wanted) return kStatusInvalidParameter;
    std::memcpy(&wanted, name.data(), sizeof wanted);
    // Every node that a name or a handle still reaches.
    std::vector<std::shared_ptr<Node>> all{root_};
    for (std::size_t i = 0; i < all.size(); ++i) {
      for (const auto& [child_name, child] : all[i]->children) all.push_back(child);
    }
    for (const auto& [value, open] : opens_) all.push_back(open->node);
    for (const auto& node : all) {
      if (id64(*node) != wanted) continue;
      // btrfs-tests create.cpp: a file whose every name is deleted opens by id as delete pending.
      if (node->live_links() == 0) return kStatusDeletePending;
      return open_node(node, {}, access, share, options, true, out);
    }
    return kStatusInvalidParameter;  // inferred
  }
  const std::wstring path = joined(parent->path, name);
  std::shared_ptr<Node> node;
  const bool follow = (options & FILE_OPEN_REPARSE_POINT) == 0;
  if (personality_.resolves_by_path) {
    node = resolve(path, follow);
    // CREATE: a directory of the path that is not there.
    if (node == nullptr && resolve(parent->path, true) == nullptr) return kStatusObjectPathNotFound;
  } else {
    const auto found = parent->node->children.find(std::wstring(name));
    if (found != parent->node->children.end()) {
      node = found->second;
      if (follow && node->reparse_tag == kJunctionTag) node = resolve(node->target, true);
    }
  }
  if (node == nullptr) return kStatusObjectNameNotFound;
  // §1.4: every new open of a name whose deletion is pending fails.
  if (const Node::Link* link = node->link_in(parent->node.get(), std::wstring(name));
      link != nullptr && link->pending) {
    return kStatusDeletePending;
  }
  const NTSTATUS status = open_node(node, path, access, share, options, true, out);
  if (NT_SUCCESS(status)) {
    Open& open = *opens_.at(reinterpret_cast<std::uintptr_t>(out));
    open.parent = parent->node.get();
    open.name = name;
    if (node->directory) run_hook(after_open_, path, lock);
  }
  return status;
}

void Volume::closed(const std::shared_ptr<Open>& open) {
  Node& node = *open->node;
  // DISP-EX: with POSIX semantics the name goes when the handle that set it closes.
  if (open->disposition == Open::Disposition::posix) {
    remove_link(node, open->parent, open->name);
  }
  // §11: a delete-on-close handle leaves the deletion pending when it closes.
  if (open->delete_on_close) {
    if (Node::Link* link = node.link_in(open->parent, open->name); link != nullptr) {
      link->pending = true;
    }
  }
  // DISP: the classic deletion takes place when the last handle closes.
  const bool still_open = std::any_of(opens_.begin(), opens_.end(), [&](const auto& other) {
    return other.second->node.get() == &node;
  });
  if (still_open) return;
  std::vector<Node::Link> pending;
  for (const Node::Link& link : node.links) {
    if (link.pending) pending.push_back(link);
  }
  for (const Node::Link& link : pending) remove_link(node, link.parent, link.name);
}

NTSTATUS Volume::close(HANDLE handle) {
  std::unique_lock lock(mutex_);
  if (host_open(handle, true) == nullptr) return kStatusInvalidHandle;
  const auto found = opens_.find(reinterpret_cast<std::uintptr_t>(handle));
  const auto open = found->second;
  opens_.erase(found);
  closed(open);
  if (open->disposition != Open::Disposition::none) run_hook(after_deletion_, open->path, lock);
  return kStatusSuccess;
}

}  // namespace ntmodel
