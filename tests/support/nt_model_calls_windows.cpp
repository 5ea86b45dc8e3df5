// A model of NT file systems, in memory: the calls that query and set information, and listings.
//
// What may go in this file: see nt_model_windows.hpp.
#include <gtest/gtest.h>

#include <cstring>

#include "support/nt_model_windows.hpp"

namespace ntmodel {

using namespace host::nt;  // NOLINT(google-build-using-namespace): the calls' own names

namespace {

// MS-FSA 2.1.5.15.2: the attributes that FileBasicInformation sets; PINNED and UNPINNED accepted
// as well (inferred: attrib sets them on NTFS).
constexpr ULONG kValidSetAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | kAttributePinned | kAttributeUnpinned;

// ATTRC: the recall attributes of cloud files are set by the kernel only; a set that holds one is
// refused (inferred: the status is not documented).
constexpr ULONG kKernelOnlyAttributes = 0x00040000 | 0x00400000;

}  // namespace

// Answers one information class about an open handle. The handle is looked up first, then the
// volume's personality may refuse a class, and otherwise the answer is built from the node behind
// the handle. In the personality's class fields 0 means supported, and another value is returned
// as the status itself.
NTSTATUS Volume::query(HANDLE file, void* buffer, ULONG length, ULONG information_class) {
  const std::lock_guard lock(mutex_);
  // host_open also reports a test failure for a handle that is not open, so a misuse fails the
  // test even if the caller ignores the status. A handle whose disposition is already set is
  // reported too, but it is still returned, and the query goes on.
  const Open* const open = host_open(file);
  if (open == nullptr) return kStatusInvalidHandle;
  const Node& node = *open->node;
  const bool read_attributes = (open->access & FILE_READ_ATTRIBUTES) != 0;
  // For the classes of fixed size: the whole structure must fit, otherwise the buffer stays
  // untouched. Classes that end in a name compute their own size below.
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
      // The times come from a constant, not from a clock, so that results repeat. ChangeTime moves
      // by one for each touch(): after 3 changes it ends in 003 while the other three times stay
      // equal.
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
      // Derived from the link count, not from this handle: a file with two names, one of them
      // pending, reports 1 link and FALSE.
      standard.DeletePending = standard.NumberOfLinks == 0 ? TRUE : FALSE;
      standard.Directory = node.directory ? TRUE : FALSE;
      return answer(standard);
    }
    case kFileInternalInformation: {
      FILE_INTERNAL_INFORMATION internal{};
      // What the id looks like depends on the personality. With unique ids, record 7 gives 2^48 +
      // 7; with all_ones the cast yields -1; with none it is 0.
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
      return answer(FileIdInformation{personality_.serial64, id128(node)});
    }
    case kFileNormalizedNameInformation: {
      // SMB2-3.3.5.20.1: the server names the file it opened, from the share's root.
      if (personality_.name_class != 0) return personality_.name_class;
      // The path starts with a backslash, and the root is a single one. It is empty once the file,
      // or a directory above it, has lost its last name; a name that is merely pending still
      // counts, as it leaves the tree only in remove_link.
      const std::wstring path = path_of(node);
      if (path.empty()) return kStatusDeletePending;
      // For \a\b, 4 characters, this is the 4 bytes before FileName plus 8, so 12; FileNameLength
      // is then 8, in bytes.
      const std::size_t size = offsetof(FILE_NAME_INFORMATION, FileName) + path.size() * 2;
      if (length < size) return kStatusBufferOverflow;
      FILE_NAME_INFORMATION name{};
      name.FileNameLength = static_cast<ULONG>(path.size() * sizeof(wchar_t));
      // Copies just the part before FileName. The whole structure takes 8 bytes with its padding,
      // but the root's name needs 6, so copying all of it could run past the end of a buffer that
      // passed the check.
      std::memcpy(buffer, &name, offsetof(FILE_NAME_INFORMATION, FileName));
      std::memcpy(static_cast<unsigned char*>(buffer) + offsetof(FILE_NAME_INFORMATION, FileName),
                  path.data(), path.size() * sizeof(wchar_t));
      return kStatusSuccess;
    }
    case kFileHardLinkInformation: {
      if (personality_.links_class != 0) return personality_.links_class;
      // LINKS, LINKENT: each name with its directory's 64-bit id.
      auto* const links = static_cast<unsigned char*>(buffer);
      // Entries start behind the head, which is written last because its totals are known only
      // after the loop.
      std::size_t at = offsetof(FileLinksInformation, Entry);
      ULONG count = 0;
      FileLinkEntryInformation* previous = nullptr;
      for (const Node::Link& link : node.links) {
        if (link.pending) continue;
        // Rounded up to a multiple of 8 so that the next entry starts aligned: 26 bytes become 33
        // & ~7 = 32, and 24 stay 24. The space check below uses the rounded size.
        const std::size_t size = (offsetof(FileLinkEntryInformation, FileName) +
                                  link.name.size() * sizeof(wchar_t) + 7) &
                                 ~std::size_t{7};
        if (at + size > length) return kStatusBufferOverflow;
        FileLinkEntryInformation entry{};
        entry.ParentFileId = static_cast<LONGLONG>(id64(*link.parent));
        // Counted in characters here, unlike the byte counts of the name and directory classes: a
        // name of 5 characters gives 5, not 10.
        entry.FileNameLength = static_cast<ULONG>(link.name.size());
        std::memcpy(links + at, &entry, offsetof(FileLinkEntryInformation, FileName));
        std::memcpy(links + at + offsetof(FileLinkEntryInformation, FileName), link.name.data(),
                    link.name.size() * sizeof(wchar_t));
        // An entry learns its distance to the next one only when that one has been written. The
        // last entry keeps the 0 from its initialization, which ends the chain for the reader.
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
  // Shared by both disposition classes, and run before anything is marked, so a refusal leaves the
  // node and the handle as they were. Children whose deletion is pending still count as content,
  // because they stay in the map until remove_link takes them out.
  const auto delete_refusal = [&](bool ignore_read_only) -> NTSTATUS {
    // FSA-2.1.5.15.3: a directory must be empty; a read-only file cannot be deleted.
    if (node.directory && !node.children.empty()) return static_cast<NTSTATUS>(0xC0000101L);
    if ((node.attributes & FILE_ATTRIBUTE_READONLY) != 0 && !ignore_read_only) {
      return kStatusCannotDelete;
    }
    return kStatusSuccess;
  };
  // Records the deletion in two places. The disposition on the handle tells closed() what to do
  // and makes host_open report further use; the pending flag on the link makes new opens of that
  // name fail. The name itself stays in the tree until a close removes it.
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
      if ((basic.FileAttributes & kKernelOnlyAttributes) != 0) return kStatusAccessDenied;
      // NORMAL stands for no attributes only when it is alone; combined with others it is dropped
      // by the mask.
      const ULONG given = basic.FileAttributes == FILE_ATTRIBUTE_NORMAL ? 0 : basic.FileAttributes;
      // Bits outside the valid set are kept from the node, so a caller cannot clear them. Setting
      // HIDDEN (0x2) on a junction with 0x410 gives 0x412; setting NORMAL on a file with 0x21
      // gives 0.
      const ULONG now = (node.attributes & ~kValidSetAttributes) | (given & kValidSetAttributes);
      // Writing the attributes that are already there does not count as a change, so changes() and
      // ChangeTime stay the same.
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
      // Comes before the access check, so a file system without this class gives its own status
      // whatever rights the handle has.
      if (personality_.disposition_ex != 0) return personality_.disposition_ex;
      if ((open->access & DELETE) == 0) return kStatusAccessDenied;
      FileDispositionInformationEx disposition{};
      std::memcpy(&disposition, buffer, sizeof disposition);
      if ((disposition.Flags & kDispositionDelete) == 0) return kStatusSuccess;
      // Both the personality and the caller must agree. Where the personality lacks the flag, as
      // NTFS_1709_to_1803 does, it is ignored without an error, and a read-only file is refused
      // with kStatusCannotDelete.
      const bool ignore_read_only = personality_.ignore_read_only_flag &&
                                    (disposition.Flags & kDispositionIgnoreReadOnly) != 0;
      if (const NTSTATUS refusal = delete_refusal(ignore_read_only); refusal != 0) {
        return refusal;
      }
      // With posix, closed() removes the name when this handle closes, even if others are open;
      // with classic, it waits for the last handle on the node.
      mark_pending((disposition.Flags & kDispositionPosixSemantics) != 0
                       ? Open::Disposition::posix
                       : Open::Disposition::classic);
      return kStatusSuccess;
    }
    default:
      return kStatusInvalidInfoClass;
  }
}

// Describes the volume; the handle only has to be open, and no access right is checked.
NTSTATUS Volume::query_volume(HANDLE file, void* buffer, ULONG length,
                              FS_INFORMATION_CLASS information_class) {
  const std::lock_guard lock(mutex_);
  if (host_open(file) == nullptr) return kStatusInvalidHandle;
  if (information_class == kFileFsVolumeInformation) {
    FILE_FS_VOLUME_INFORMATION volume{};
    if (length < sizeof volume) return kStatusBufferTooSmall;
    // The same serial for all personalities, unlike serial64, which FileIdInformation reports.
    volume.VolumeSerialNumber = kVolumeSerial;
    std::memcpy(buffer, &volume, sizeof volume);
    return kStatusSuccess;
  }
  if (information_class == kFileFsAttributeInformation) {
    const std::wstring& name = personality_.filesystem;
    // For NTFS this is 12 bytes before the name plus 8, so 20. As with the file name above, the
    // fixed part and the name are copied separately.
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
  // Rounded to 8 like the link entries: in the plain directory class, where the name starts at 64,
  // a name of 6 characters takes 64 + 12 = 76, rounded to 80.
  const std::size_t size =
      (offsetof(Record, FileName) + name.size() * sizeof(wchar_t) + 7) & ~std::size_t{7};
  // A real record is never 0 bytes long, so 0 can tell the caller to stop.
  if (size > room) return 0;
  std::memcpy(at, &fixed, offsetof(Record, FileName));
  std::memcpy(at + offsetof(Record, FileName), name.data(), name.size() * sizeof(wchar_t));
  return size;
}

}  // namespace

// Fills the buffer with as many entries as fit. The first call on a handle, or a restart, takes a
// snapshot of the directory; later calls continue through it from open->next, so changes to the
// tree in between do not alter which names are listed.
NTSTATUS Volume::query_directory(HANDLE dir, void* buffer, ULONG length, ULONG information_class,
                                 bool restart, std::size_t& returned) {
  // A unique_lock, because run_hook has to release the mutex while the test's action runs.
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
  // Kept per handle, so two handles on one directory list independently.
  const bool first = restart || !open->listed;
  if (first) {
    // Entries whose deletion is pending stay listed (btrfs-tests delete.cpp); "." and ".." in
    // every directory but the root (inferred).
    open->listing.clear();
    open->next = 0;
    open->listed = true;
    Node& node = *open->node;
    // Feeds ever_listed(); listings by handles of another program do not count.
    if (open->by_host) node.listed = true;
    if (&node != root_.get() && !node.links.empty()) {
      open->listing.emplace_back(L".", open->node);
      // The parent lives in the tree as long as the directory does.
      open->listing.emplace_back(L"..",
                                 std::shared_ptr<Node>(open->node, node.links.front().parent));
    }
    // Sorted listings follow the order of the children map, the others the order in which names
    // were added. add_link and remove_link update both containers together, which the at() below
    // relies on.
    if (personality_.sorted_listings) {
      for (const auto& [name, child] : node.children) open->listing.emplace_back(name, child);
    } else {
      for (const auto& name : node.written)
        open->listing.emplace_back(name, node.children.at(name));
    }
  }
  // An empty snapshot on the first call means no file at all, afterwards the end of the listing.
  // Only an empty root gets the first answer, since other linked directories hold the two dot
  // entries.
  if (open->next == open->listing.size()) return first ? kStatusNoSuchFile : kStatusNoMoreFiles;
  auto* const bytes = static_cast<unsigned char*>(buffer);
  std::size_t at = 0;
  unsigned char* previous = nullptr;
  // open->next moves on only after a record is written, so an entry that does not fit opens the
  // next call's buffer.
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
      // Only kFileIdExtdDirectoryInformation gets here, as the check above lets four classes
      // through. It has a field of its own for the reparse tag, so EaSize stays 0.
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
      // Every layout used here begins with NextEntryOffset, so the offset can be written at the
      // record's start whatever its class. In the plain class the record for "." takes 72 bytes,
      // so its offset is 72; the last record keeps 0.
      const auto offset = static_cast<ULONG>(bytes + at - previous);
      std::memcpy(previous, &offset, sizeof offset);
    }
    previous = bytes + at;
    at += size;
  }
  returned = at;
  // The hook runs once, after the first buffer is filled, so a test can change the tree between
  // the listing and what the host does with it. The mutex is free during the action, which may
  // even close this handle, so open must not be used afterwards.
  if (first) {
    const std::wstring path = open->path;
    run_hook(after_listing_, path, lock);
  }
  return kStatusSuccess;
}

}  // namespace ntmodel
