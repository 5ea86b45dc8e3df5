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

constexpr ULONG kVolumeSerial = 0x4D4F4445;

// MS-FSA 2.1.5.15.2: the attributes that FileBasicInformation sets; PINNED and UNPINNED accepted
// as well (inferred: attrib sets them on NTFS).
constexpr ULONG kValidSetAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | kAttributePinned | kAttributeUnpinned;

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
  // rust-lang/rust#159439: Windows 7 refuses the Ex class with ERROR_INVALID_PARAMETER, as
  // STATUS_INVALID_INFO_CLASS (inferred).
  all.push_back({.name = "NTFS_older",
                 .filesystem = L"NTFS",
                 .disposition_ex = kStatusInvalidInfoClass,
                 .ids = Personality::Ids::unique});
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
  // established". CreateHardLinkW: no hard links on ReFS.
  for (const auto ids : {Personality::Ids::all_ones, Personality::Ids::duplicated}) {
    all.push_back(
        {.name = ids == Personality::Ids::all_ones ? "ReFS_ids_all_ones" : "ReFS_ids_shared",
         .filesystem = L"ReFS",
         .hard_links = false,
         .disposition_ex = kStatusNotSupported,
         .ids = ids,
         .own_128_bit_ids = true});
  }
  // An SMB share: the Ex class and the links class refused (not documented: the statuses are
  // settings; FSCC-2.4 lists FileHardLinkInformation as local only, AlphaFS#208 saw
  // ERROR_INVALID_LEVEL), ids 0 (inferred, FSCC-2.1.9), FileIdInformation refused
  // (SMB2-3.3.5.20.1), listing classes with ids refused (dotnet/runtime#88334 saw
  // ERROR_INVALID_LEVEL), relative opens resolved again by path (SMB2-2.2.13, inferred).
  Personality smb{.name = "SMB_share",
                  .filesystem = L"NTFS",
                  .hard_links = false,
                  .disposition_ex = kStatusInvalidParameter,
                  .links_class = kStatusInvalidLevel,
                  .id_class = kStatusNotSupported,
                  .open_by_id = kStatusNotSupported,
                  .ids = Personality::Ids::none,
                  .resolves_by_path = true};
  smb.refused_listings[kFileIdExtdDirectoryInformation] = kStatusInvalidLevel;
  smb.refused_listings[kFileIdBothDirectoryInformation] = kStatusInvalidLevel;
  all.push_back(smb);
  return all;
}

void PrintTo(const Personality& personality, std::ostream* out) {
  *out << personality.name;
}

struct Volume::Node {
  bool directory = false;
  ULONG attributes = 0;
  ULONG reparse_tag = 0;
  std::wstring target;  // a junction's
  std::map<std::wstring, std::shared_ptr<Node>> children;
  std::vector<std::wstring> written;  // the children's names in the order written
  std::vector<bool> slots;            // FAT: the directory's entry slots in use
  struct Link {
    Node* parent = nullptr;
    std::wstring name;
    bool pending = false;  // delete pending (FSA: the link's delete flag)
  };
  std::vector<Link> links;
  std::uint64_t record = 0;
  std::size_t slot = 0;
  int changes = 0;
  bool opened = false;
  bool changed = false;

  Link* link_in(const Node* parent, const std::wstring& name) {
    for (Link& link : links) {
      if (link.parent == parent && link.name == name) return &link;
    }
    return nullptr;
  }
  ULONG live_links() const {
    return static_cast<ULONG>(
        std::count_if(links.begin(), links.end(), [](const Link& l) { return !l.pending; }));
  }
};

struct Volume::Open {
  std::shared_ptr<Node> node;
  std::wstring path;  // the path it was opened by
  Node* parent = nullptr;
  std::wstring name;  // the link it was opened through (none when opened by id or the root)
  ACCESS_MASK access = 0;
  ULONG share = 0;
  bool by_host = true;
  bool inherited = false;  // held by another program, used by the host too
  bool delete_on_close = false;
  enum class Disposition : std::uint8_t { none, classic, posix } disposition = Disposition::none;
  std::vector<std::pair<std::wstring, std::shared_ptr<Node>>> listing;
  std::size_t next = 0;
  bool listed = false;
};

Volume::Volume(Personality personality)
    : personality_(std::move(personality)), root_(std::make_shared<Node>()) {
  root_->directory = true;
  root_->attributes = FILE_ATTRIBUTE_DIRECTORY;
  root_->record = 5;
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

void Volume::file(const std::wstring& path, ULONG attributes) {
  const std::lock_guard lock(mutex_);
  std::wstring name;
  const auto dir = parent_of(path, name);
  ASSERT_NE(dir, nullptr);
  auto node = std::make_shared<Node>();
  node->attributes = attributes;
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

bool Volume::ever_changed_below(const std::wstring& path) const {
  const std::lock_guard lock(mutex_);
  const auto node = resolve(path, false);
  return node != nullptr && any_below(*node, [](const Node& n) { return n.changed; });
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
      return 0x100;
    case Personality::Ids::none:
      break;
  }
  return 0;
}

FileId128 Volume::id128(const Node& node) const {
  FileId128 id{};
  if (personality_.own_128_bit_ids) {
    const std::uint64_t low = node.record;
    const std::uint64_t high = 0x0000'0700'0000'0000;  // the table the file is in (ReFS)
    std::memcpy(id.bytes, &low, 8);
    std::memcpy(id.bytes + 8, &high, 8);
  } else {
    const std::uint64_t low = id64(node);
    std::memcpy(id.bytes, &low, 8);
  }
  return id;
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

NTSTATUS Volume::query(HANDLE file, void* buffer, ULONG length, ULONG information_class) {
  const std::lock_guard lock(mutex_);
  const Open* const open = host_open(file);
  if (open == nullptr) return kStatusInvalidHandle;
  const Node& node = *open->node;
  const bool read_attributes = (open->access & FILE_READ_ATTRIBUTES) != 0;
  const auto answer = [&](const auto& value) {
    if (length < sizeof value) return kStatusBufferTooSmall;
    std::memcpy(buffer, &value, sizeof value);
    return kStatusSuccess;
  };
  switch (information_class) {
    case kFileBasicInformation: {
      // BASIC, FSA-2.1.5.12.6: FILE_READ_ATTRIBUTES needed.
      if (!read_attributes) return kStatusAccessDenied;
      FILE_BASIC_INFORMATION basic{};
      basic.CreationTime.QuadPart = 132'000'000'000'000'000;
      basic.LastAccessTime = basic.CreationTime;
      basic.LastWriteTime = basic.CreationTime;
      basic.ChangeTime.QuadPart = basic.CreationTime.QuadPart + node.changes;
      basic.FileAttributes = node.attributes;
      return answer(basic);
    }
    case kFileStandardInformation: {
      // STD and MS-FSA 2.1.5.12 (FileStandardInformation): links not deleted, delete pending.
      FILE_STANDARD_INFORMATION standard{};
      standard.NumberOfLinks = node.live_links();
      standard.DeletePending = standard.NumberOfLinks == 0 ? TRUE : FALSE;
      standard.Directory = node.directory ? TRUE : FALSE;
      return answer(standard);
    }
    case kFileInternalInformation: {
      FILE_INTERNAL_INFORMATION internal{};
      internal.IndexNumber.QuadPart = static_cast<LONGLONG>(id64(node));
      return answer(internal);
    }
    case kFileAttributeTagInformation: {
      if (!read_attributes) return kStatusAccessDenied;
      const FILE_ATTRIBUTE_TAG_INFORMATION tag{node.attributes, node.reparse_tag};
      return answer(tag);
    }
    case kFileIdInformation: {
      if (personality_.id_class != 0) return personality_.id_class;
      return answer(FileIdInformation{kVolumeSerial, id128(node)});
    }
    case kFileHardLinkInformation: {
      if (personality_.links_class != 0) return personality_.links_class;
      // LINKS, LINKENT: each name with its directory's 64-bit id.
      auto* const links = static_cast<unsigned char*>(buffer);
      std::size_t at = offsetof(FileLinksInformation, Entry);
      ULONG count = 0;
      FileLinkEntryInformation* previous = nullptr;
      for (const Node::Link& link : node.links) {
        if (link.pending) continue;
        const std::size_t size = (offsetof(FileLinkEntryInformation, FileName) +
                                  link.name.size() * sizeof(wchar_t) + 7) &
                                 ~std::size_t{7};
        if (at + size > length) return kStatusBufferOverflow;
        FileLinkEntryInformation entry{};
        entry.ParentFileId = static_cast<LONGLONG>(id64(*link.parent));
        entry.FileNameLength = static_cast<ULONG>(link.name.size());
        std::memcpy(links + at, &entry, offsetof(FileLinkEntryInformation, FileName));
        std::memcpy(links + at + offsetof(FileLinkEntryInformation, FileName), link.name.data(),
                    link.name.size() * sizeof(wchar_t));
        if (previous != nullptr) {
          const ULONG offset =
              static_cast<ULONG>(links + at - reinterpret_cast<unsigned char*>(previous));
          std::memcpy(&previous->NextEntryOffset, &offset, sizeof offset);
        }
        previous = reinterpret_cast<FileLinkEntryInformation*>(links + at);
        at += size;
        ++count;
      }
      FileLinksInformation head{};
      head.BytesNeeded = static_cast<ULONG>(at);
      head.EntriesReturned = count;
      std::memcpy(links, &head, offsetof(FileLinksInformation, Entry));
      return kStatusSuccess;
    }
    default:
      return kStatusInvalidInfoClass;
  }
}

NTSTATUS Volume::set(HANDLE file, const void* buffer, ULONG length, ULONG information_class) {
  const std::lock_guard lock(mutex_);
  Open* const open = host_open(file);
  if (open == nullptr) return kStatusInvalidHandle;
  Node& node = *open->node;
  const auto delete_refusal = [&](bool ignore_read_only) -> NTSTATUS {
    // FSA-2.1.5.15.3: a directory must be empty; a read-only file cannot be deleted.
    if (node.directory && !node.children.empty()) return static_cast<NTSTATUS>(0xC0000101L);
    if ((node.attributes & FILE_ATTRIBUTE_READONLY) != 0 && !ignore_read_only) {
      return kStatusCannotDelete;
    }
    return kStatusSuccess;
  };
  const auto mark_pending = [&](Open::Disposition disposition) {
    open->disposition = disposition;
    if (Node::Link* link = node.link_in(open->parent, open->name); link != nullptr) {
      link->pending = true;
    }
  };
  switch (information_class) {
    case kFileBasicInformation: {
      if ((open->access & FILE_WRITE_ATTRIBUTES) == 0) return kStatusAccessDenied;
      FILE_BASIC_INFORMATION basic{};
      if (length < sizeof basic) return static_cast<NTSTATUS>(0xC0000004L);
      std::memcpy(&basic, buffer, sizeof basic);
      // FSA-2.1.5.15.2, FSCC-2.6: 0 changes nothing; NORMAL alone clears; DIRECTORY on a file
      // is refused; bits outside the valid set are dropped silently.
      if (basic.FileAttributes == 0) return kStatusSuccess;
      if (!node.directory && (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return kStatusInvalidParameter;
      }
      const ULONG given = basic.FileAttributes == FILE_ATTRIBUTE_NORMAL ? 0 : basic.FileAttributes;
      const ULONG now = (node.attributes & ~kValidSetAttributes) | (given & kValidSetAttributes);
      if (now != node.attributes) {
        node.attributes = now;
        touch(node);
      }
      return kStatusSuccess;
    }
    case kFileDispositionInformation: {
      if ((open->access & DELETE) == 0) return kStatusAccessDenied;
      FILE_DISPOSITION_INFORMATION disposition{};
      std::memcpy(&disposition, buffer, sizeof disposition);
      if (disposition.DoDeleteFile == FALSE) return kStatusSuccess;
      if (const NTSTATUS refusal = delete_refusal(false); refusal != 0) return refusal;
      mark_pending(Open::Disposition::classic);
      return kStatusSuccess;
    }
    case kFileDispositionInformationEx: {
      if (personality_.disposition_ex != 0) return personality_.disposition_ex;
      if ((open->access & DELETE) == 0) return kStatusAccessDenied;
      FileDispositionInformationEx disposition{};
      std::memcpy(&disposition, buffer, sizeof disposition);
      if ((disposition.Flags & kDispositionDelete) == 0) return kStatusSuccess;
      if (const NTSTATUS refusal =
              delete_refusal((disposition.Flags & kDispositionIgnoreReadOnly) != 0);
          refusal != 0) {
        return refusal;
      }
      mark_pending((disposition.Flags & kDispositionPosixSemantics) != 0
                       ? Open::Disposition::posix
                       : Open::Disposition::classic);
      return kStatusSuccess;
    }
    default:
      return kStatusInvalidInfoClass;
  }
}

NTSTATUS Volume::query_volume(HANDLE file, void* buffer, ULONG length,
                              FS_INFORMATION_CLASS information_class) {
  const std::lock_guard lock(mutex_);
  if (host_open(file) == nullptr) return kStatusInvalidHandle;
  if (information_class == kFileFsVolumeInformation) {
    FILE_FS_VOLUME_INFORMATION volume{};
    if (length < sizeof volume) return kStatusBufferTooSmall;
    volume.VolumeSerialNumber = kVolumeSerial;
    std::memcpy(buffer, &volume, sizeof volume);
    return kStatusSuccess;
  }
  if (information_class == kFileFsAttributeInformation) {
    const std::wstring& name = personality_.filesystem;
    const std::size_t size =
        offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName) + name.size() * sizeof(wchar_t);
    if (length < size) return kStatusBufferOverflow;
    FILE_FS_ATTRIBUTE_INFORMATION info{};
    info.MaximumComponentNameLength = 255;
    info.FileSystemNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
    std::memcpy(buffer, &info, offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName));
    std::memcpy(static_cast<unsigned char*>(buffer) +
                    offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName),
                name.data(), name.size() * sizeof(wchar_t));
    return kStatusSuccess;
  }
  return kStatusInvalidInfoClass;
}

namespace {

// One record of a listing in the layout of its class; false where it does not fit.
template <typename Record>
std::size_t put_record(unsigned char* at, std::size_t room, const Record& fixed,
                       const std::wstring& name) {
  const std::size_t size =
      (offsetof(Record, FileName) + name.size() * sizeof(wchar_t) + 7) & ~std::size_t{7};
  if (size > room) return 0;
  std::memcpy(at, &fixed, offsetof(Record, FileName));
  std::memcpy(at + offsetof(Record, FileName), name.data(), name.size() * sizeof(wchar_t));
  return size;
}

}  // namespace

NTSTATUS Volume::query_directory(HANDLE dir, void* buffer, ULONG length, ULONG information_class,
                                 bool restart, std::size_t& returned) {
  std::unique_lock lock(mutex_);
  returned = 0;
  Open* const open = host_open(dir);
  if (open == nullptr) return kStatusInvalidHandle;
  // QDIREX: a class that the file system refuses; SMB2-3.3.5.18: FILE_LIST_DIRECTORY needed.
  if (const auto refused = personality_.refused_listings.find(information_class);
      refused != personality_.refused_listings.end()) {
    return refused->second;
  }
  if (information_class != kFileDirectoryInformation &&
      information_class != kFileFullDirectoryInformation &&
      information_class != kFileIdBothDirectoryInformation &&
      information_class != kFileIdExtdDirectoryInformation) {
    return kStatusInvalidInfoClass;
  }
  if ((open->access & FILE_LIST_DIRECTORY) == 0) return kStatusAccessDenied;
  if (!open->node->directory) return kStatusInvalidParameter;
  const bool first = restart || !open->listed;
  if (first) {
    // Entries whose deletion is pending stay listed (btrfs-tests delete.cpp); "." and ".." in
    // every directory but the root (inferred).
    open->listing.clear();
    open->next = 0;
    open->listed = true;
    Node& node = *open->node;
    if (&node != root_.get() && !node.links.empty()) {
      open->listing.emplace_back(L".", open->node);
      // The parent lives in the tree as long as the directory does.
      open->listing.emplace_back(L"..",
                                 std::shared_ptr<Node>(open->node, node.links.front().parent));
    }
    if (personality_.sorted_listings) {
      for (const auto& [name, child] : node.children) open->listing.emplace_back(name, child);
    } else {
      for (const auto& name : node.written)
        open->listing.emplace_back(name, node.children.at(name));
    }
  }
  if (open->next == open->listing.size()) return first ? kStatusNoSuchFile : kStatusNoMoreFiles;
  auto* const bytes = static_cast<unsigned char*>(buffer);
  std::size_t at = 0;
  unsigned char* previous = nullptr;
  for (; open->next < open->listing.size(); ++open->next) {
    const auto& [name, node] = open->listing[open->next];
    FILE_ID_BOTH_DIR_INFORMATION both{};
    both.FileAttributes = node->attributes;
    both.FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
    // IDEXTD, RtlIsCloudFilesPlaceholder: the reparse tag travels in EaSize.
    both.EaSize = node->reparse_tag;
    both.FileId.QuadPart = static_cast<LONGLONG>(id64(*node));
    std::size_t size = 0;
    switch (information_class) {
      case kFileDirectoryInformation: {
        FILE_DIRECTORY_INFORMATION record{};
        record.FileAttributes = both.FileAttributes;
        record.FileNameLength = both.FileNameLength;
        size = put_record(bytes + at, length - at, record, name);
        break;
      }
      case kFileFullDirectoryInformation: {
        FILE_FULL_DIR_INFORMATION record{};
        record.FileAttributes = both.FileAttributes;
        record.FileNameLength = both.FileNameLength;
        record.EaSize = both.EaSize;
        size = put_record(bytes + at, length - at, record, name);
        break;
      }
      case kFileIdBothDirectoryInformation:
        size = put_record(bytes + at, length - at, both, name);
        break;
      default: {
        FileIdExtdDirInformation record{};
        record.FileAttributes = both.FileAttributes;
        record.FileNameLength = both.FileNameLength;
        record.ReparsePointTag = node->reparse_tag;
        record.FileId = id128(*node);
        size = put_record(bytes + at, length - at, record, name);
        break;
      }
    }
    if (size == 0) break;
    if (previous != nullptr) {
      const auto offset = static_cast<ULONG>(bytes + at - previous);
      std::memcpy(previous, &offset, sizeof offset);
    }
    previous = bytes + at;
    at += size;
  }
  returned = at;
  if (first) {
    const std::wstring path = open->path;
    run_hook(after_listing_, path, lock);
  }
  return kStatusSuccess;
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
  const std::lock_guard lock(mutex_);
  if (host_open(handle, true) == nullptr) return kStatusInvalidHandle;
  const auto found = opens_.find(reinterpret_cast<std::uintptr_t>(handle));
  const auto open = found->second;
  opens_.erase(found);
  closed(open);
  return kStatusSuccess;
}

}  // namespace ntmodel
