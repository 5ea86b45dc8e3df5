// The Windows host.
//
// What may go in this file: calls into the Windows system interface (Win32 and ntdll), the
// translation of Windows error codes and NTSTATUS values into the message table's codes, the
// conversion between the program's UTF-8 and the system's UTF-16, and the few host facts the
// program relies on (entry types from attributes and reparse tags, file-system names, the case
// map of UTF-8 text, the console, the command line). No policy: what to do with a failure, what to
// walk and what to delete is decided above this layer.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "host/host.hpp"
#include "host/utf16.hpp"
#include "host/windows_text.hpp"
#include "host/write_watch.hpp"

// Declared by the driver kit's headers, not by the SDK's; exported by ntdll, which the host links.
extern "C" NTSYSAPI NTSTATUS NTAPI NtOpenKey(PHANDLE key, ACCESS_MASK access,
                                             POBJECT_ATTRIBUTES attributes);

// NtQueryDirectoryFile, which the mingw-w64 headers declare for drivers only.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc,
                                               PVOID apc_context, PIO_STATUS_BLOCK io, PVOID buffer,
                                               ULONG length,
                                               FILE_INFORMATION_CLASS information_class,
                                               BOOLEAN single_entry, PUNICODE_STRING file_name,
                                               BOOLEAN restart);

namespace host {
namespace {

// --- What the mingw-w64 headers leave out -------------------------------------------------------
// Declared as Microsoft's documentation gives them: the headers lack them, or declare them only
// for a newer _WIN32_WINNT than the build's.

// SetFileInformationByHandle's FileDispositionInfoEx, with FILE_DISPOSITION_INFO_EX and its flags
// (Windows 10 1607 and later; the flag that ignores the read-only attribute from 1809 on).
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
struct FileDispositionInfoEx {
  DWORD Flags;
};
constexpr DWORD kDispositionDelete = 0x1;           // FILE_DISPOSITION_FLAG_DELETE
constexpr DWORD kDispositionPosixSemantics = 0x2;   // FILE_DISPOSITION_FLAG_POSIX_SEMANTICS
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;  // ..._FLAG_IGNORE_READONLY_ATTRIBUTE

// NtQueryInformationFile's FileLinksInformation: the hard links of a file, each with the file id
// of its directory (FILE_LINKS_INFORMATION, FILE_LINK_ENTRY_INFORMATION).
constexpr auto kFileLinksInformation = static_cast<FILE_INFORMATION_CLASS>(46);
struct FileLinkEntryInformation {
  ULONG NextEntryOffset;
  LONGLONG ParentFileId;
  ULONG FileNameLength;
  WCHAR FileName[1];
};
struct FileLinksInformation {
  ULONG BytesNeeded;
  ULONG EntriesReturned;
  FileLinkEntryInformation Entry;
};

// Attributes of cloud files (FILE_ATTRIBUTE_PINNED, FILE_ATTRIBUTE_UNPINNED).
constexpr DWORD kAttributePinned = 0x00080000;
constexpr DWORD kAttributeUnpinned = 0x00100000;

// NTSTATUS values that the host tells apart (ntstatus.h does not go with windows.h).
constexpr auto kStatusNoMoreFiles = static_cast<NTSTATUS>(0x80000006L);
constexpr auto kStatusNoSuchFile = static_cast<NTSTATUS>(0xC000000FL);
constexpr auto kStatusObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034L);
constexpr auto kStatusDeletePending = static_cast<NTSTATUS>(0xC0000056L);

// --- Error codes -------------------------------------------------------------------------------

int table_code(DWORD windows_error) {
  switch (windows_error) {
    case ERROR_INVALID_FUNCTION:
    case ERROR_INVALID_ACCESS:
    case ERROR_INVALID_DATA:
    case ERROR_INVALID_PARAMETER:
      return 22;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return 2;
    case ERROR_TOO_MANY_OPEN_FILES:
      return 24;
    case ERROR_ACCESS_DENIED:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_CANNOT_MAKE:
    case ERROR_DRIVE_LOCKED:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_CANT_ACCESS_FILE:
      return 13;
    case ERROR_INVALID_HANDLE:
    case ERROR_INVALID_TARGET_HANDLE:
    case ERROR_DIRECT_ACCESS_HANDLE:
      return 9;
    case ERROR_ARENA_TRASHED:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_INVALID_BLOCK:
    case ERROR_OUTOFMEMORY:
    case ERROR_NOT_ENOUGH_QUOTA:
    case ERROR_NO_SYSTEM_RESOURCES:
      return 12;
    case ERROR_BAD_ENVIRONMENT:
      return 7;
    case ERROR_BAD_FORMAT:
    case ERROR_EXE_MARKED_INVALID:
      return 8;
    case ERROR_NOT_SAME_DEVICE:
      return 18;
    case ERROR_WRITE_PROTECT:
      return 30;
    case ERROR_NOT_READY:
    case ERROR_DEV_NOT_EXIST:
      return 19;
    case ERROR_CRC:
    case ERROR_SEEK:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_WRITE_FAULT:
    case ERROR_READ_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
    case ERROR_FILE_CORRUPT:
    case ERROR_DISK_CORRUPT:
      return 5;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
      return 28;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return 17;
    case ERROR_NO_PROC_SLOTS:
    case ERROR_MAX_THRDS_REACHED:
      return 11;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return 32;
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_NOT_SUPPORTED:
      return 37;
    case ERROR_WAIT_NO_CHILDREN:
    case ERROR_CHILD_NOT_COMPLETE:
      return 10;
    case ERROR_NEGATIVE_SEEK:
    case ERROR_SEEK_ON_DEVICE:
      return 29;
    case ERROR_DIR_NOT_EMPTY:
      return 35;
    case ERROR_BUSY:
    case ERROR_PATH_BUSY:
    // Another program holds the file open without leave to delete it: not a refusal that any
    // change of attributes could mend.
    case ERROR_SHARING_VIOLATION:
      return 16;
    case ERROR_FILE_TOO_LARGE:
      return 27;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
      return 38;
    case ERROR_DIRECTORY:
      return 20;
    case ERROR_SEM_TIMEOUT:
      return 60;
    case ERROR_NOACCESS:
      return 14;
    case ERROR_OPERATION_ABORTED:
      return 4;
    case ERROR_POSSIBLE_DEADLOCK:
      return 26;
    case ERROR_TOO_MANY_LINKS:
      return 31;
    case ERROR_CANT_RESOLVE_FILENAME:
      return 62;
    default:
      return err::unknown_host_error(static_cast<int>(windows_error));
  }
}

int fail_with_last_error() {
  return fail(table_code(GetLastError()));
}

// Whether a system or file system refused an information class, or a flag of one, as unknown to
// it (the classes of listings and of deletion that older ones lack).
bool refuses_class(DWORD windows_error) {
  return windows_error == ERROR_INVALID_PARAMETER || windows_error == ERROR_INVALID_FUNCTION ||
         windows_error == ERROR_INVALID_LEVEL || windows_error == ERROR_NOT_SUPPORTED;
}

// What the few calls into ntdll answer, in the same numbering.
int fail_with_status(NTSTATUS status) {
  // No Win32 code says "is a directory"; the table has one.
  constexpr auto kFileIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);
  if (status == kFileIsADirectory) return fail(21);
  return fail(table_code(RtlNtStatusToDosError(status)));
}

// --- Paths -------------------------------------------------------------------------------------

// The full path that Win32 makes of `path`: relative to the current directory, or to a drive's,
// with "." and ".." resolved. Throws std::bad_alloc.
int full_path_of(const std::wstring& path, std::wstring& out) {
  for (DWORD size = MAX_PATH + 1;;) {
    out.resize(size);
    const DWORD length = GetFullPathNameW(path.c_str(), size, out.data(), nullptr);
    if (length == 0) return fail_with_last_error();
    if (length < size) {
      out.resize(length);
      return 0;
    }
    size = length;  // what it needs, with the terminator
  }
}

// The start path as the system is to open it. Bytes that are not UTF-8 (a lone surrogate of the
// command line) name nothing: "Invalid argument", as Win32 says of a name it cannot hold. A path
// whose full form is too long for MAX_PATH is opened through "\\?\" and that full form, which
// holds what the file system allows; a shorter one goes as it is, as the user typed it.
int start_path_of(const char* path, std::wstring& out) {
  try {
    out.clear();
    if (!utf16::append_utf16(std::string_view(path), out)) return fail(err::kInvalid);
    std::wstring full;
    // Where no full path can be made, the opening tells why.
    if (out.empty() || full_path_of(out, full) != 0) return 0;
    if (full.size() >= MAX_PATH) {
      windows_text::make_long_form(full);
      out.swap(full);
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return fail(err::kNoMemory);
  }
}

// --- Status ------------------------------------------------------------------------------------

// Of a reparse point, only a name surrogate (symbolic link, junction, mount point) is a link; the
// others (cloud placeholders, deduplicated files) stand for the file or directory itself.
bool is_link(DWORD attributes, DWORD reparse_tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag);
}

EntryType entry_type(DWORD attributes, DWORD reparse_tag) {
  if (is_link(attributes, reparse_tag)) return EntryType::symlink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryType::directory;
  return EntryType::regular;
}

// The mode word of the POSIX layout that the program reads: the type, and the owner's write
// bit as the inverse of the read-only attribute.
std::uint32_t mode_of(DWORD attributes, DWORD reparse_tag) {
  if (is_link(attributes, reparse_tag)) return mode::kSymlink | 0777;
  const std::uint32_t permissions = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0555 : 0755;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return mode::kDirectory | permissions;
  return mode::kRegular | (permissions & 0666);
}

std::int64_t unix_seconds(FILETIME time) {
  constexpr std::int64_t kTicksPerSecond = 10'000'000;
  constexpr std::int64_t kFrom1601To1970 = 11'644'473'600;
  const auto ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  return ticks / kTicksPerSecond - kFrom1601To1970;
}

// The serial number of the volume that holds what `handle` refers to, by calls that need no
// access right: FileIdInfo's (64 bits; Windows 8 and later), else FileFsVolumeInformation's.
// Every identity that the host gives takes its volume from here, so that identities learnt in
// different ways compare. False where neither tells: wine knows no volume for a file that the
// Unix side handed it (a redirection), and answers FileIdInfo with 0 for it.
bool volume_serial(HANDLE handle, std::uint64_t& out) {
  FILE_ID_INFO id{};
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id) &&
      id.VolumeSerialNumber != 0) {
    out = id.VolumeSerialNumber;
    return true;
  }
  struct {
    FILE_FS_VOLUME_INFORMATION info;
    WCHAR label[MAX_PATH];
  } volume{};
  IO_STATUS_BLOCK io{};
  if (!NT_SUCCESS(NtQueryVolumeInformationFile(handle, &io, &volume, sizeof volume,
                                               FileFsVolumeInformation))) {
    return false;
  }
  out = volume.info.VolumeSerialNumber;
  return true;
}

int status_of_handle(HANDLE handle, Status& out) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return fail_with_last_error();
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      !GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    return fail_with_last_error();
  }
  out = Status{};
  out.mode = mode_of(info.dwFileAttributes, tag.ReparseTag);
  out.nlink = info.nNumberOfLinks;
  if (!volume_serial(handle, out.dev)) out.dev = info.dwVolumeSerialNumber;
  // The file id that listings and FileInternalInformation give.
  out.ino = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  out.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                       info.nFileSizeLow);
  out.mtime = unix_seconds(info.ftLastWriteTime);
  return 0;
}

// --- Handles -----------------------------------------------------------------------------------

// A handle, closed when it goes, or at reset(): a deletion takes effect when its handle closes.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset() {
    if (handle_ != nullptr) CloseHandle(std::exchange(handle_, nullptr));
  }
  // Where a call that opens something puts its handle.
  HANDLE* put() {
    reset();
    return &handle_;
  }

 private:
  HANDLE handle_ = nullptr;
};

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// An entry's name as stored, in the UTF-16 that the system takes, made from the form in which the
// program holds it (host/utf16.hpp) into a buffer of its own: no file system stores a longer one.
class StoredName {
 public:
  // 0, or -1 with kNameTooLong.
  int assign(const char* name) {
    const std::size_t count = utf16::stored_name_utf16(name, units_, std::size(units_));
    if (count > std::size(units_)) return fail(err::kNameTooLong);
    length_ = count;
    return 0;
  }
  std::wstring_view view() const { return {units_, length_}; }

 private:
  wchar_t units_[1024];
  std::size_t length_ = 0;
};

// Opens the entry `name` of the open directory `dir` by its stored name, never through a link
// (FILE_OPEN_REPARSE_POINT): with a name surrogate there, the link itself is opened. No backup
// intent: a user whose backup privileges are enabled gets no way past the files' permissions.
// Returns the system's answer.
NTSTATUS open_stored(HANDLE dir, const StoredName& name, ACCESS_MASK access, ULONG options,
                     Handle& out) {
  UNICODE_STRING object_name{};
  object_name.Buffer = const_cast<PWSTR>(name.view().data());
  object_name.Length = static_cast<USHORT>(name.view().size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  // Without OBJ_CASE_INSENSITIVE: the stored name is exact, so the entry listed is the entry
  // opened also in a directory that tells names apart by case.
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.RootDirectory = dir;
  attributes.ObjectName = &object_name;
  IO_STATUS_BLOCK io{};
  return NtCreateFile(out.put(), access | SYNCHRONIZE, &attributes, &io, nullptr, 0, kShareAll,
                      FILE_OPEN, options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT,
                      nullptr, 0);
}

// The file id of what `handle` refers to, as listings give it; 0 where the file system does not
// tell. FileInternalInformation needs no access right.
std::uint64_t file_id_of(HANDLE handle) {
  FILE_INTERNAL_INFORMATION info{};
  IO_STATUS_BLOCK io{};
  if (!NT_SUCCESS(
          NtQueryInformationFile(handle, &io, &info, sizeof info, FileInternalInformation))) {
    return 0;
  }
  return static_cast<std::uint64_t>(info.IndexNumber.QuadPart);
}

// Opens the listed entry `entry` of the open directory `dir` (see open_stored), and checks that
// what it opened is what the listing named: an SMB server resolves a relative opening by its path
// again, so a name that another client has swapped since (for a junction, say) leads elsewhere.
// What has another id than the listed one is taken as gone, and left alone. `id`, where given,
// receives the id of what was opened (0 where the file system does not tell).
int open_entry(HANDLE dir, EntryName entry, ACCESS_MASK access, ULONG options, Handle& out,
               std::uint64_t* id = nullptr) {
  StoredName name;
  if (name.assign(entry.stored) != 0) return -1;
  if (const NTSTATUS status = open_stored(dir, name, access, options, out); !NT_SUCCESS(status)) {
    return fail_with_status(status);
  }
  if (entry.listed_id == 0 && id == nullptr) return 0;
  const std::uint64_t opened = file_id_of(out.get());
  if (entry.listed_id != 0 && opened != 0 && opened != entry.listed_id) {
    out.reset();
    return fail(err::kNoEntry);
  }
  if (id != nullptr) *id = opened;
  return 0;
}

// Whether the directory open as `handle` is a child of the directory whose id is `parent_id`, as
// far as its file system tells (FileLinksInformation gives the directory of each of its names).
bool is_child_of(HANDLE handle, std::uint64_t parent_id) {
  if (parent_id == 0) return true;
  alignas(FileLinksInformation) unsigned char buffer[2048];
  IO_STATUS_BLOCK io{};
  if (!NT_SUCCESS(
          NtQueryInformationFile(handle, &io, buffer, sizeof buffer, kFileLinksInformation))) {
    return true;  // not told
  }
  const auto* const links = reinterpret_cast<const FileLinksInformation*>(buffer);
  std::size_t at = offsetof(FileLinksInformation, Entry);
  for (ULONG i = 0; i < links->EntriesReturned && at < sizeof buffer; ++i) {
    const auto* const link = reinterpret_cast<const FileLinkEntryInformation*>(buffer + at);
    if (static_cast<std::uint64_t>(link->ParentFileId) == parent_id) return true;
    if (link->NextEntryOffset == 0) break;
    at += link->NextEntryOffset;
  }
  return links->EntriesReturned == 0;
}

int close_and_fail(HANDLE handle, int code) {
  CloseHandle(handle);
  return fail(code);
}

// The attributes and reparse tag of an open handle.
int attributes_of(HANDLE handle, FILE_ATTRIBUTE_TAG_INFO& out) {
  return GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &out, sizeof out)
             ? 0
             : fail_with_last_error();
}

// The attributes that a write may carry. The others (directory, reparse point, sparse,
// compressed, encrypted, a cloud file's recall attributes...) belong to the file system, which
// refuses a write that holds one: a cloud placeholder's attributes could not be put back.
constexpr DWORD kSettableAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
    FILE_ATTRIBUTE_OFFLINE | kAttributePinned | kAttributeUnpinned;

// Gives the file open as `handle` the settable attributes of `attributes`, its times unchanged.
int write_attributes(HANDLE handle, DWORD attributes) {
  const DWORD settable = attributes & kSettableAttributes;
  // A zero time leaves that time as it is; no attributes at all are written as "normal", since a
  // zero would leave them as they are too.
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = settable != 0 ? settable : FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic)
             ? 0
             : fail_with_last_error();
}

// The classic deletion: the file goes when the last handle to it is closed.
bool set_delete_disposition(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

// Whether the deletion with POSIX semantics (FileDispositionInfoEx) was refused as such, by a
// system or file system that does not know the class or a flag of it, or for a read-only
// attribute that a system before Windows 10 1809 does not know to ignore: the classic deletion
// may do then.
bool posix_deletion_refused(DWORD error, DWORD attributes) {
  return refuses_class(error) ||
         (error == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY) != 0);
}

// Whether the name of a file just deleted, with the id `id` (0: unknown), is gone now that the
// handle that deleted it is closed: 0, or -1 with kBusy while the file waits for another program
// to close it (delete pending), kAccess while it is still there (the system could not remove it),
// or the reason that no one can tell. A name that another file has taken since is gone for this
// one.
int confirm_gone(HANDLE dir, const char* stored, std::uint64_t id) {
  StoredName name;
  if (name.assign(stored) != 0) return -1;
  Handle there;
  const NTSTATUS status = open_stored(dir, name, FILE_READ_ATTRIBUTES, 0, there);
  if (status == kStatusObjectNameNotFound) return 0;
  if (status == kStatusDeletePending) return fail(err::kBusy);
  if (!NT_SUCCESS(status)) return fail_with_status(status);
  const std::uint64_t now = file_id_of(there.get());
  if (id != 0 && now != 0 && now != id) return 0;
  return fail(err::kAccess);
}

// --- Listings ----------------------------------------------------------------------------------

// The classes of listing, richest first. A file system or network provider that refuses one
// gets the next: every one gives the last.
enum class ListingClass : std::uint8_t { with_ids, without_ids, plain };

FILE_INFORMATION_CLASS information_class(ListingClass listing) {
  switch (listing) {
    case ListingClass::with_ids:
      return FileIdBothDirectoryInformation;
    case ListingClass::without_ids:
      return FileFullDirectoryInformation;
    case ListingClass::plain:
      break;
  }
  return FileDirectoryInformation;
}

// What the walk takes of one record of a listing, whatever its class.
struct ListedRecord {
  std::wstring_view name;
  EntryType type = EntryType::unknown;
  std::uint64_t id = 0;  // 0 where the class gives none: nothing is compared then
  ULONG next = 0;        // the offset of the next record from this one; 0 after the last
};

template <typename Record>
std::wstring_view name_of(const Record& record) {
  return {record.FileName, record.FileNameLength / sizeof(wchar_t)};
}

ListedRecord record_at(ListingClass listing, const unsigned char* at) {
  // Of a reparse point, the field of the extended attributes' size holds its reparse tag.
  switch (listing) {
    case ListingClass::with_ids: {
      const auto& record = *reinterpret_cast<const FILE_ID_BOTH_DIR_INFORMATION*>(at);
      return {name_of(record), entry_type(record.FileAttributes, record.EaSize),
              static_cast<std::uint64_t>(record.FileId.QuadPart), record.NextEntryOffset};
    }
    case ListingClass::without_ids: {
      const auto& record = *reinterpret_cast<const FILE_FULL_DIR_INFORMATION*>(at);
      return {name_of(record), entry_type(record.FileAttributes, record.EaSize), 0,
              record.NextEntryOffset};
    }
    case ListingClass::plain:
      break;
  }
  // No reparse tag: whether a reparse point is a link is asked of the entry itself.
  const auto& record = *reinterpret_cast<const FILE_DIRECTORY_INFORMATION*>(at);
  const bool reparse_point = (record.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return {name_of(record),
          reparse_point ? EntryType::unknown : entry_type(record.FileAttributes, 0), 0,
          record.NextEntryOffset};
}

// The program's descriptors, plain ints, stand for handles: 0 to 2 for the standard ones, and
// from kFirstDirectory on for the directories the walk opens, each with what the host keeps for
// it. A number is freed by close() and given out again. The walk's read-ahead opens and closes
// directories on threads of its own: the table changes shape under its lock only, and keeps each
// entry where it is, so that the thread that holds a descriptor uses its entry while others add
// and remove theirs.
class HandleTable {
 public:
  struct Directory {
    HANDLE handle = nullptr;
    std::uint64_t id = 0;  // its file id, 0 where its file system does not tell
    // The name of its file system, once known, and the class of listing that it gives. The walk
    // never enters a volume mount point (a link like any name surrogate), so a directory opened
    // below another is on its volume, and takes both from it.
    std::string filesystem;
    ListingClass listing = ListingClass::with_ids;
  };

  // Returns the descriptor, or -1 (the handle is then closed). `parent` is the directory that it
  // was opened below, if any.
  int add(HANDLE handle, std::uint64_t id, const Directory* parent = nullptr) {
    const std::lock_guard lock(mutex_);
    try {
      Directory directory;
      directory.handle = handle;
      directory.id = id;
      if (parent != nullptr) {
        directory.filesystem = parent->filesystem;
        directory.listing = parent->listing;
      }
      for (std::size_t i = 0; i < directories_.size(); ++i) {
        if (directories_[i].handle == nullptr) {
          directories_[i] = std::move(directory);
          return kFirstDirectory + static_cast<int>(i);
        }
      }
      directories_.push_back(std::move(directory));
      return kFirstDirectory + static_cast<int>(directories_.size() - 1);
    } catch (const std::bad_alloc&) {
      CloseHandle(handle);
      return fail(err::kNoMemory);
    }
  }

  Directory* find(int fd) {
    const std::lock_guard lock(mutex_);
    if (fd < kFirstDirectory) return nullptr;
    const auto index = static_cast<std::size_t>(fd - kFirstDirectory);
    if (index >= directories_.size() || directories_[index].handle == nullptr) return nullptr;
    return &directories_[index];
  }

  // The handle of a standard stream or of a directory.
  HANDLE handle(int fd) {
    if (fd >= kStdin && fd <= kStderr) return standard_handle(fd);
    return directory_handle(fd);
  }

  HANDLE directory_handle(int fd) {
    const Directory* directory = find(fd);
    return directory != nullptr ? directory->handle : nullptr;
  }

  int close(int fd) {
    Directory* directory = find(fd);
    if (directory == nullptr) return fail(err::kBadDescriptor);
    const HANDLE handle = directory->handle;
    {
      const std::lock_guard lock(mutex_);
      *directory = Directory{};
    }
    return CloseHandle(handle) ? 0 : fail_with_last_error();
  }

  static HANDLE standard_handle(int fd) {
    constexpr DWORD kWhich[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    return GetStdHandle(kWhich[fd]);
  }

 private:
  static constexpr int kFirstDirectory = 3;
  std::mutex mutex_;
  std::deque<Directory> directories_;
};

// The status of the file that `handle` refers to, asked of its final path opened again as
// status() opens a path: for a handle whose file system tells neither the file's id nor its
// volume.
int status_by_final_path(HANDLE handle, Status& out) {
  std::wstring path;
  try {
    path.resize(MAX_PATH);
    for (;;) {
      const DWORD length =
          GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
      if (length == 0) return fail_with_last_error();
      const bool fits = length < path.size();
      path.resize(length);  // when it did not fit, the room that it needs, terminator included
      if (fits) break;
    }
  } catch (const std::bad_alloc&) {
    return fail(err::kNoMemory);
  }
  const HANDLE file =
      CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail_with_last_error();
  const Handle closer(file);
  return status_of_handle(file, out);
}

// --- Console -----------------------------------------------------------------------------------

// A console shows text, not bytes: what the program writes there (UTF-8) goes out as UTF-16, so
// that it shows correctly whatever the console's code page.
class ConsoleWriter {
 public:
  // Returns 0, or -1 with the error code set.
  int write(HANDLE console, std::string_view text) {
    std::wstring units;
    try {
      pieces_.append_utf16(text, units);
    } catch (const std::bad_alloc&) {
      return fail(err::kNoMemory);
    }
    const wchar_t* at = units.data();
    std::size_t left = units.size();
    while (left > 0) {
      DWORD written = 0;
      const auto chunk = static_cast<DWORD>(std::min<std::size_t>(left, 16 * 1024));
      if (!WriteConsoleW(console, at, chunk, &written, nullptr)) return fail_with_last_error();
      if (written == 0) return fail(err::kIo);
      at += written;
      left -= written;
    }
    return 0;
  }

 private:
  utf16::Utf8Pieces pieces_;
};

// Console input arrives a line at a time; it is handed out byte by byte in UTF-8. A line that
// begins with Ctrl-Z ends the input, as on every Windows console.
class ConsoleReader {
 public:
  // Returns the count (0 at the end), or -1 with the error code set.
  long read(HANDLE console, char* buffer, std::size_t size) {
    if (next_ == line_.size()) {
      if (ended_) return 0;
      if (read_line(console) != 0) return -1;
      if (line_.empty() || line_[0] == '\x1A') {
        ended_ = true;
        line_.clear();
        next_ = 0;
        return 0;
      }
    }
    const std::size_t count = std::min(size, line_.size() - next_);
    std::memcpy(buffer, line_.data() + next_, count);
    next_ += count;
    return static_cast<long>(count);
  }

 private:
  int read_line(HANDLE console) {
    wchar_t units[1024];
    DWORD got = 0;
    if (!ReadConsoleW(console, units, static_cast<DWORD>(std::size(units)), &got, nullptr)) {
      return fail_with_last_error();
    }
    line_.clear();
    next_ = 0;
    try {
      utf16::append_utf8(std::wstring_view(units, got), line_);
    } catch (const std::bad_alloc&) {
      return fail(err::kNoMemory);
    }
    return 0;
  }

  std::string line_;
  std::size_t next_ = 0;
  bool ended_ = false;
};

// --- Control events ----------------------------------------------------------------------------

// What the control handler touches: the first event noted, plus one (0: none), the count of
// events noted, the thread whose waiting output write an event cuts short, and the writes of that
// thread.
std::atomic<int> caught{0};
std::atomic<unsigned long> noted_count{0};
std::atomic<HANDLE> walking_thread{nullptr};
WriteWatch output_writes;
std::atomic<bool> watching{false};

// As a signal cuts short a system call on POSIX: an output write that waits for a reader who may
// never come returns, so that the program can stop. Only a write: a cancel hits whatever the
// thread waits for, and an opening, a listing or a deletion cut short would be reported as failed.
void cut_short_due_write() {
  output_writes.cancel_if_due(GetTickCount64(), [] {
    if (const HANDLE thread = walking_thread.load(); thread != nullptr) CancelSynchronousIo(thread);
  });
}

// Once an event has been noted, looks at the output writes for the rest of the run.
DWORD WINAPI watch_output_writes(void* /*unused*/) {
  constexpr DWORD kTick = 10;  // milliseconds
  for (;;) {
    cut_short_due_write();
    Sleep(kTick);
  }
}

// Runs in a thread of its own, which the system starts for each event.
BOOL WINAPI note_control_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  int none = 0;
  caught.compare_exchange_strong(none, static_cast<int>(event) + 1);
  ++noted_count;
  output_writes.event_noted(GetTickCount64());
  cut_short_due_write();
  if (!watching.exchange(true)) {
    const HANDLE watcher = CreateThread(nullptr, 0, watch_output_writes, nullptr, 0, nullptr);
    // Without a thread of its own the watch goes on in this one, which then never returns.
    if (watcher == nullptr) watch_output_writes(nullptr);
    CloseHandle(watcher);
  }
  // A closed console window ends the process as soon as the handler returns: it waits here
  // while the walk stops between two files, writes its report and ends the process itself.
  if (event == CTRL_CLOSE_EVENT) Sleep(INFINITE);
  return TRUE;
}

// How an interrupted console program ends.
constexpr UINT kControlCExit = 0xC000013AU;  // STATUS_CONTROL_C_EXIT

// --- Wine --------------------------------------------------------------------------------------

// Wine's ntdll exports wine_get_version, unless a wine built or set up to hide its exports runs
// us; every wine prefix has the registry key HKLM\Software\Wine, which Windows itself has not.
bool running_under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr) return true;
  UNICODE_STRING name{};
  RtlInitUnicodeString(&name, L"\\Registry\\Machine\\Software\\Wine");
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.ObjectName = &name;
  attributes.Attributes = OBJ_CASE_INSENSITIVE;
  HANDLE key = nullptr;
  if (!NT_SUCCESS(NtOpenKey(&key, KEY_QUERY_VALUE, &attributes))) return false;
  CloseHandle(key);
  return true;
}

bool wine_allowed_by_environment() {
  wchar_t value[4];
  const DWORD length = GetEnvironmentVariableW(L"MORVANTE_UNDER_WINE", value, 4);
  return length == 1 && value[0] == L'1';
}

constexpr std::string_view kWineRefusal =
    "morvante: not walking under wine: wine follows the symbolic links of the system it runs on "
    "even where it is told not to, so the walk could leave the tree. Use the build of morvante "
    "for the system wine runs on (MORVANTE_UNDER_WINE=1 lets this build walk a tree without "
    "symbolic links).";

// --- The host ----------------------------------------------------------------------------------

class WindowsHost final : public Host {
 public:
  int arguments(int& argc, const char* const*& argv) override {
    try {
      arguments_ = windows_text::arguments_in_utf8(std::wstring_view(GetCommandLineW()));
      argument_pointers_.clear();
      for (const std::string& argument : arguments_) argument_pointers_.push_back(argument.c_str());
      argument_pointers_.push_back(nullptr);
    } catch (const std::bad_alloc&) {
      return fail(err::kNoMemory);
    }
    argc = static_cast<int>(arguments_.size());
    argv = argument_pointers_.data();
    return 0;
  }

  int implied_full_path(const char* path, std::string& out) override {
    try {
      out.clear();
      std::wstring typed;
      // A path that is not UTF-8 names nothing; the walk says so.
      if (!utf16::append_utf16(std::string_view(path), typed) ||
          !windows_text::is_drive_relative(std::wstring_view(typed))) {
        return 0;
      }
      std::wstring full;
      if (full_path_of(typed, full) != 0) return -1;
      utf16::append_utf8(std::wstring_view(full), out);
      return 0;
    } catch (const std::bad_alloc&) {
      return fail(err::kNoMemory);
    }
  }

  int open_directory(const char* path) override {
    std::wstring name;
    if (start_path_of(path, name) != 0) return -1;
    // Opened by its path, following a link there: the user named it.
    const HANDLE handle =
        CreateFileW(name.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                    kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return fail_with_last_error();
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (attributes_of(handle, info) != 0) return close_and_fail(handle, error_code);
    if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return close_and_fail(handle, err::kNotDirectory);
    }
    return handles_.add(handle, file_id_of(handle));
  }

  int open_directory_at(int dir, EntryName entry) override {
    const HandleTable::Directory* const parent = handles_.find(dir);
    if (parent == nullptr) return fail(err::kBadDescriptor);
    Handle handle;
    std::uint64_t id = 0;
    if (open_entry(parent->handle, entry, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                   FILE_DIRECTORY_FILE, handle, &id) != 0) {
      return -1;
    }
    // A link to a directory opens as itself: for the walk it is not a directory.
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (attributes_of(handle.get(), info) != 0) return -1;
    if (is_link(info.FileAttributes, info.ReparseTag)) return fail(err::kNotDirectory);
    // Another directory in its place, wherever it is, is not the one listed here.
    if (!is_child_of(handle.get(), parent->id)) return fail(err::kNoEntry);
    return handles_.add(handle.release(), id, parent);
  }

  int read_directory(int dir, EntrySink& sink) override;

  int filesystem_name(int dir, char* buffer, std::size_t size) override {
    HandleTable::Directory* directory = handles_.find(dir);
    if (directory == nullptr) return fail(err::kBadDescriptor);
    if (size == 0) return fail(err::kInvalid);
    if (directory->filesystem.empty()) {
      wchar_t name[MAX_PATH + 1];
      if (!GetVolumeInformationByHandleW(directory->handle, nullptr, 0, nullptr, nullptr, nullptr,
                                         name, static_cast<DWORD>(std::size(name)))) {
        return fail_with_last_error();
      }
      try {
        utf16::append_utf8(std::wstring_view(name), directory->filesystem);
      } catch (const std::bad_alloc&) {
        return fail(err::kNoMemory);
      }
    }
    const std::size_t length = std::min(directory->filesystem.size(), size - 1);
    std::memcpy(buffer, directory->filesystem.data(), length);
    buffer[length] = '\0';
    return 0;
  }

  int close(int fd) override { return handles_.close(fd); }

  PathRules path_rules() const override { return kWindowsPaths; }

  std::string_view walk_refusal() override {
    if (!running_under_wine() || wine_allowed_by_environment()) return {};
    return kWineRefusal;
  }

  int status(const char* path, Status& out) override {
    std::wstring name;
    if (start_path_of(path, name) != 0) return -1;
    const HANDLE handle = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return fail_with_last_error();
    const Handle closer(handle);
    return status_of_handle(handle, out);
  }

  int status_of(int fd, Status& out) override {
    const HANDLE handle = handles_.handle(fd);
    if (handle == nullptr) return fail(err::kBadDescriptor);
    return status_of_handle(handle, out);
  }

  int status_at(int dir, EntryName entry, Status& out) override {
    const HANDLE parent = handles_.directory_handle(dir);
    if (parent == nullptr) return fail(err::kBadDescriptor);
    Handle handle;
    if (open_entry(parent, entry, FILE_READ_ATTRIBUTES, 0, handle) != 0) return -1;
    return status_of_handle(handle.get(), out);
  }

  int make_writable_at(int dir, EntryName entry, std::uint32_t& previous) override {
    return with_attributes(dir, entry, [&](DWORD attributes) -> DWORD {
      previous = attributes;
      return attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    });
  }

  int restore_attributes_at(int dir, EntryName entry, std::uint32_t previous) override {
    return with_attributes(dir, entry, [&](DWORD) -> DWORD { return previous; });
  }

  // A file, or a link to one, is deleted through a handle of its own; a directory, or a link to
  // one, is not a file and is refused. The deletion is reported done only once the name is seen
  // gone, after the handle that deleted it is closed.
  int remove_at(int dir, EntryName entry) override {
    const HANDLE parent = handles_.directory_handle(dir);
    if (parent == nullptr) return fail(err::kBadDescriptor);
    std::uint64_t id = 0;
    Handle file;
    if (open_entry(parent, entry, DELETE | FILE_READ_ATTRIBUTES, FILE_NON_DIRECTORY_FILE, file,
                   &id) != 0) {
      return -1;
    }
    // With POSIX semantics and the read-only attribute ignored, where the system and the file
    // system know them (Windows 10 1809 and later, NTFS): no attribute changes at all, and the
    // name goes when this handle closes, also while another program holds the file open.
    FileDispositionInfoEx posix{kDispositionDelete | kDispositionPosixSemantics |
                                kDispositionIgnoreReadOnly};
    if (SetFileInformationByHandle(file.get(), kFileDispositionInfoEx, &posix, sizeof posix)) {
      file.reset();
      return confirm_gone(parent, entry.stored, id);
    }
    const DWORD refusal = GetLastError();
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (attributes_of(file.get(), info) != 0) return -1;
    if (!posix_deletion_refused(refusal, info.FileAttributes)) return fail(table_code(refusal));

    // The classic deletion (FAT, exFAT, older SMB servers, wine), which a read-only attribute
    // refuses. A link has no attribute of its own to change.
    if ((info.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0 ||
        is_link(info.FileAttributes, info.ReparseTag)) {
      if (!set_delete_disposition(file.get())) return fail_with_last_error();
      file.reset();
      return confirm_gone(parent, entry.stored, id);
    }
    // A read-only file: one handle that may write attributes clears the bit, deletes the file and
    // puts the attributes back before it closes. The attribute belongs to the file, so to every
    // other link of it, which must keep it; and a file that stays after all (another program
    // holds it open, so it waits for that to close it) must not stay writable because of this
    // program, while no handle can be opened to it any more once this one is closed. It is
    // opened as the same file that the first handle had, whether the listing told its id or not.
    file.reset();
    const EntryName same{entry.stored, id != 0 ? id : entry.listed_id};
    if (open_entry(parent, same, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                   FILE_NON_DIRECTORY_FILE, file) != 0) {
      return -1;
    }
    if (attributes_of(file.get(), info) != 0) return -1;
    const DWORD before = info.FileAttributes;
    const bool clear = (before & FILE_ATTRIBUTE_READONLY) != 0 && !is_link(before, info.ReparseTag);
    if (clear &&
        write_attributes(file.get(), before & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) != 0) {
      return -1;
    }
    const bool deleting = set_delete_disposition(file.get());
    const DWORD error = GetLastError();
    if (clear) write_attributes(file.get(), before);
    if (!deleting) return fail(table_code(error));
    file.reset();
    return confirm_gone(parent, entry.stored, id);
  }

  // An opening passes through the file system's filters (a virus scanner's above all), which a
  // close hardly does, and a listing asks for the attributes and reads in a second call that
  // the directory has ended: a hot listing of a small directory takes about 7 closes under wine,
  // and many more where a scanner looks at every opening. A cold disk or a network share makes
  // a listing wait milliseconds.
  ListingPace listing_pace() const override {
    return {.floor = std::chrono::microseconds(500),
            .closes = 32,
            .per_entry = std::chrono::microseconds(1)};
  }

  bool deletes_read_only_files() const override { return true; }

  void upper_case(unsigned char* bytes, std::size_t count) override {
    // The program's text is UTF-8 whatever the active code page (a system that ignores the
    // manifest keeps a legacy one): byte by byte only a-z have a case of their own there, and no
    // byte of a multi-byte character may change.
    for (std::size_t i = 0; i < count; ++i) {
      if (bytes[i] >= 'a' && bytes[i] <= 'z') bytes[i] = static_cast<unsigned char>(bytes[i] - 32);
    }
  }

  long read(int fd, char* buffer, std::size_t size) override {
    const HANDLE handle = handles_.handle(fd);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return fail(err::kBadDescriptor);
    if (fd == kStdin && is_console(fd)) return console_input_.read(handle, buffer, size);
    DWORD got = 0;
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30));
    if (ReadFile(handle, buffer, wanted, &got, nullptr)) return static_cast<long>(got);
    // A pipe whose writer has gone has simply ended.
    if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF) return 0;
    return fail_with_last_error();
  }

  long write(int fd, const char* data, std::size_t size) override {
    const HANDLE handle = handles_.handle(fd);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return fail(err::kBadDescriptor);
    const unsigned long noted = noted_count.load();
    if ((fd == kStdout || fd == kStderr) && is_console(fd)) {
      ConsoleWriter& console = fd == kStdout ? console_output_ : console_error_;
      output_writes.begin_write();
      const int written = console.write(handle, std::string_view(data, size));
      output_writes.end_write();
      if (written == 0) return static_cast<long>(size);
      // Cut short by an event, whatever the console made of that (wine: an invalid handle).
      return noted_count.load() != noted ? fail(err::kInterrupted) : -1;
    }
    DWORD put = 0;
    const auto count = static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30));
    output_writes.begin_write();
    const BOOL ok = WriteFile(handle, data, count, &put, nullptr);
    const DWORD error = GetLastError();
    output_writes.end_write();
    if (!ok) {
      // Cut short by an event: what was taken counts, the rest is given up.
      if (noted_count.load() != noted)
        return put > 0 ? static_cast<long>(put) : fail(err::kInterrupted);
      return fail(table_code(error));
    }
    // A pipe set not to wait (PIPE_NOWAIT) takes nothing while it is full.
    if (put == 0 && count > 0) return fail(err::kWouldBlock);
    return static_cast<long>(put);
  }

  int wait_writable(int /*fd*/, unsigned long noted) override {
    // Windows tells no one when a pipe that does not wait has room again: the caller tries
    // again after a short while, unless an event came in meanwhile. Once one has come, the
    // program is ending: the pipe is given about a second, as a write that waits is, and no more.
    if (signals_noted() != noted) return fail(err::kInterrupted);
    if (caught.load() != 0) {
      Sleep(1000);
      return fail(err::kInterrupted);
    }
    Sleep(10);
    return signals_noted() != noted ? fail(err::kInterrupted) : 0;
  }

  // A person reads there: a console, or the pipe of an MSYS or Cygwin terminal.
  bool is_terminal(int fd) override { return stream_kind(fd) != Stream::other; }

  // The program's text is UTF-8, which a console gets as characters (WriteConsoleW) whatever
  // its bytes; an MSYS or Cygwin terminal gets the same bytes as a file does.
  TerminalText terminal_text() override { return TerminalText::characters; }

  // Ctrl-C throws nothing away that was written to a console or a terminal's pipe.
  void keep_terminal_output() override {}
  void restore_terminals() override {}

  int stream_target(int fd, StreamTarget& out) override {
    out = StreamTarget{};
    if (fd < kStdin || fd > kStderr) return fail(err::kBadDescriptor);
    const HANDLE handle = HandleTable::standard_handle(fd);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return 0;
    const DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
      // A handle that is no longer valid writes nowhere.
      return GetLastError() == ERROR_INVALID_HANDLE ? 0 : fail_with_last_error();
    }
    // A console, NUL or another device, a pipe: no file to keep.
    if (type != FILE_TYPE_DISK) return 0;
    // The handle may be for writing only (cmd's ">", most runtimes' "create"), which may not read
    // attributes: its identity is learnt by calls that need no access right, as status_at's
    // would be for the same file.
    const std::uint64_t id = file_id_of(handle);
    if (std::uint64_t volume = 0; id != 0 && volume_serial(handle, volume)) {
      out = StreamTarget{StreamTarget::Kind::file, volume, id};
      return 0;
    }
    if (Status status; status_by_final_path(handle, status) == 0) {
      out = StreamTarget{StreamTarget::Kind::file, status.dev, status.ino};
      return 0;
    }
    if (id == 0) return -1;
    out = StreamTarget{StreamTarget::Kind::file_on_unknown_volume, 0, id};
    return 0;
  }

  // No limit is known here: a full disk is found by the write that it refuses.
  StreamRoom stream_room(int /*fd*/) override { return {}; }

  InputInfo input_info(int fd) override {
    InputInfo info;
    const HANDLE handle = handles_.handle(fd);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        GetFileType(handle) != FILE_TYPE_DISK) {
      return info;
    }
    LARGE_INTEGER size{};
    LARGE_INTEGER offset{};
    if (!GetFileSizeEx(handle, &size) ||
        !SetFilePointerEx(handle, LARGE_INTEGER{}, &offset, FILE_CURRENT)) {
      return info;
    }
    info.regular_file = true;
    info.size = size.QuadPart;
    info.offset = offset.QuadPart;
    return info;
  }

  // A write to a pipe nobody reads fails with ERROR_NO_DATA on Windows; nothing ends the
  // process for it.
  void make_refused_writes_fail() override {}

  void catch_signals() override {
    HANDLE thread = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread, 0,
                        FALSE, DUPLICATE_SAME_ACCESS)) {
      walking_thread = thread;
    }
    SetConsoleCtrlHandler(note_control_event, TRUE);
  }

  int caught_signal() override { return caught.load(); }

  unsigned long signals_noted() override { return noted_count.load(); }

  [[noreturn]] void end_by_signal(int /*signal*/) override { ExitProcess(kControlCExit); }

 private:
  // What a standard stream is: a console takes text (WriteConsoleW, ReadConsoleW); the pipe of
  // an MSYS or Cygwin terminal (Git Bash, mintty) takes bytes, as a file does, but a person reads
  // it as a console.
  enum class Stream : std::uint8_t { unknown, console, terminal_pipe, other };

  Stream stream_kind(int fd) {
    if (fd < kStdin || fd > kStderr) return Stream::other;
    Stream& known = streams_[static_cast<std::size_t>(fd)];
    if (known == Stream::unknown) {
      DWORD mode = 0;
      const HANDLE handle = HandleTable::standard_handle(fd);
      if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        known = Stream::other;
      } else if (GetConsoleMode(handle, &mode)) {
        known = Stream::console;
      } else if (GetFileType(handle) == FILE_TYPE_PIPE && is_terminal_pipe(handle)) {
        known = Stream::terminal_pipe;
      } else {
        known = Stream::other;
      }
    }
    return known;
  }

  bool is_console(int fd) { return stream_kind(fd) == Stream::console; }

  static bool is_terminal_pipe(HANDLE pipe) {
    // Such names are short: one that does not fit names no terminal.
    struct alignas(FILE_NAME_INFO) Buffer {
      unsigned char bytes[sizeof(FILE_NAME_INFO) + 256 * sizeof(wchar_t)];
    } buffer{};
    if (!GetFileInformationByHandleEx(pipe, FileNameInfo, buffer.bytes, sizeof buffer.bytes)) {
      return false;
    }
    const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buffer.bytes);
    return windows_text::is_pty_pipe_name(
        std::wstring_view(info->FileName, info->FileNameLength / sizeof(wchar_t)));
  }

  // Gives the entry `entry` of `dir` the attributes that `change` makes of its present ones,
  // through a handle of the entry itself: a name swapped for a link between the steps cannot
  // redirect the change, and a link keeps its attributes.
  template <typename Change>
  int with_attributes(int dir, EntryName entry, const Change& change) {
    const HANDLE parent = handles_.directory_handle(dir);
    if (parent == nullptr) return fail(err::kBadDescriptor);
    Handle handle;
    if (open_entry(parent, entry, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0, handle) != 0) {
      return -1;
    }
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (attributes_of(handle.get(), info) != 0) return -1;
    const DWORD wanted = change(info.FileAttributes);
    if (is_link(info.FileAttributes, info.ReparseTag) || wanted == info.FileAttributes) return 0;
    return write_attributes(handle.get(), wanted);
  }

  HandleTable handles_;
  std::vector<std::string> arguments_;
  std::vector<const char*> argument_pointers_;
  Stream streams_[3] = {Stream::unknown, Stream::unknown, Stream::unknown};
  ConsoleWriter console_output_;
  ConsoleWriter console_error_;
  ConsoleReader console_input_;
};

// A listing is read whole, with the attributes and reparse tag that each entry carries, so that
// no entry needs a status query of its own to tell a file from a directory.
int WindowsHost::read_directory(int dir, EntrySink& sink) {
  HandleTable::Directory* directory = handles_.find(dir);
  if (directory == nullptr) return fail(err::kBadDescriptor);
  // The records hold 64-bit fields.
  struct alignas(8) Buffer {
    unsigned char bytes[64 * 1024];
  };
  std::unique_ptr<Buffer> buffer;
  try {
    buffer = std::make_unique<Buffer>();
  } catch (const std::bad_alloc&) {
    return fail(err::kNoMemory);
  }
  std::string name;
  for (bool first = true;;) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtQueryDirectoryFile(
        directory->handle, nullptr, nullptr, nullptr, &io, buffer->bytes, sizeof buffer->bytes,
        information_class(directory->listing), FALSE, nullptr, first ? TRUE : FALSE);
    if (status == kStatusNoMoreFiles || (first && status == kStatusNoSuchFile)) return 0;
    if (!NT_SUCCESS(status)) {
      // Refused before anything was handed over: the next class, from the beginning again.
      if (first && directory->listing != ListingClass::plain &&
          refuses_class(RtlNtStatusToDosError(status))) {
        directory->listing = static_cast<ListingClass>(static_cast<int>(directory->listing) + 1);
        continue;
      }
      return fail_with_status(status);
    }
    first = false;
    for (std::size_t at = 0; io.Information > 0;) {
      const ListedRecord record = record_at(directory->listing, buffer->bytes + at);
      name.clear();
      try {
        utf16::append_stored_name(record.name, name);
      } catch (const std::bad_alloc&) {
        return fail(err::kNoMemory);
      }
      if (sink.add(name, record.type, record.id) != 0) return -1;
      if (record.next == 0) break;
      at += record.next;
    }
  }
}

}  // namespace

Host& system_host() {
  static WindowsHost host;
  return host;
}

}  // namespace host
