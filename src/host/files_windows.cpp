// The file operations of the Windows host: opening by the stored name, identities, status,
// attributes and deletion; and the start path as the system is to open it.
//
// What may go in this file: see files_windows.hpp. Directories and listings are in
// directories_windows.cpp.
#include "host/files_windows.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "host/errors_windows.hpp"
#include "host/host_windows.hpp"
#include "host/utf16.hpp"
#include "host/windows_text.hpp"

namespace host::nt {
namespace {

using windows::fail_with_status;
using windows::table_code;

// The mode word of the POSIX layout that the program reads: the type, and the owner's write
// bit as the inverse of the read-only attribute.
std::uint32_t mode_of(ULONG attributes, ULONG reparse_tag) {
  if (is_link(attributes, reparse_tag)) return mode::kSymlink | 0777;
  const std::uint32_t permissions = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0555 : 0755;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return mode::kDirectory | permissions;
  return mode::kRegular | (permissions & 0666);
}

std::int64_t unix_seconds(LARGE_INTEGER time) {
  constexpr std::int64_t kTicksPerSecond = 10'000'000;
  constexpr std::int64_t kFrom1601To1970 = 11'644'473'600;
  return time.QuadPart / kTicksPerSecond - kFrom1601To1970;
}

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

// The attributes that a write may carry. The others (directory, reparse point, sparse,
// compressed, encrypted, a cloud file's recall attributes...) belong to the file system, which
// refuses a write that holds one: a cloud placeholder's attributes could not be put back.
constexpr ULONG kSettableAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
    FILE_ATTRIBUTE_OFFLINE | kAttributePinned | kAttributeUnpinned;

// Whether the deletion with POSIX semantics (FileDispositionInformationEx) was refused as such,
// by a system or file system that does not know the class or a flag of it, or for a read-only
// attribute that a system before Windows 10 1809 does not know to ignore: the classic deletion
// may do then.
bool posix_deletion_refused(NTSTATUS status, ULONG attributes) {
  const DWORD error = RtlNtStatusToDosError(status);
  return windows::refuses_class(error) ||
         (error == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY) != 0);
}

}  // namespace

// Opens the entry `name` of the open directory `dir` by its stored name, never through a link
// (FILE_OPEN_REPARSE_POINT): with a name surrogate there, the link itself is opened. No backup
// intent: a user whose backup privileges are enabled gets no way past the files' permissions.
// Without OBJ_CASE_INSENSITIVE: the stored name is exact, so the entry listed is the entry opened
// also in a directory that tells names apart by case. Returns the system's answer.
NTSTATUS Files::open_stored(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG share,
                            ULONG options, Handle& out) {
  return calls_.open(dir, name, access | SYNCHRONIZE, share,
                     options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, out.put());
}

std::uint64_t wide_id(const FileId128& id) {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  std::memcpy(&low, id.bytes, sizeof low);
  std::memcpy(&high, id.bytes + sizeof low, sizeof high);
  if (high == 0) return real_id(low);
  if (high == ~std::uint64_t{0} && low == ~std::uint64_t{0}) return 0;
  // splitmix64's finaliser over each half.
  const auto mix = [](std::uint64_t x) {
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
  };
  const std::uint64_t mixed = mix(high ^ mix(low));
  return real_id(mixed) != 0 ? mixed : 1;
}

std::uint64_t Files::file_id64_of(HANDLE handle) {
  FILE_INTERNAL_INFORMATION info{};
  if (!NT_SUCCESS(calls_.query(handle, &info, sizeof info, kFileInternalInformation))) return 0;
  return real_id(static_cast<std::uint64_t>(info.IndexNumber.QuadPart));
}

std::uint64_t Files::file_id_of(HANDLE handle) {
  FileIdInformation wide{};
  if (NT_SUCCESS(calls_.query(handle, &wide, sizeof wide, kFileIdInformation))) {
    if (const std::uint64_t id = wide_id(wide.FileId); id != 0) return id;
  }
  return file_id64_of(handle);
}

// FileIdInformation's serial (64 bits; Windows 8 and later), else FileFsVolumeInformation's.
// Every identity that the host gives takes its volume from here, so that identities learnt in
// different ways compare. Wine knows no volume for a file that the Unix side handed it (a
// redirection), and answers FileIdInformation with 0 for it.
bool Files::volume_serial(HANDLE handle, std::uint64_t& out) {
  FileIdInformation id{};
  if (NT_SUCCESS(calls_.query(handle, &id, sizeof id, kFileIdInformation)) &&
      id.VolumeSerialNumber != 0) {
    out = id.VolumeSerialNumber;
    return true;
  }
  struct {
    FILE_FS_VOLUME_INFORMATION info;
    WCHAR label[MAX_PATH];
  } volume{};
  if (!NT_SUCCESS(calls_.query_volume(handle, &volume, sizeof volume, kFileFsVolumeInformation))) {
    return false;
  }
  out = volume.info.VolumeSerialNumber;
  return true;
}

int Files::stream_identity(HANDLE handle, StreamTarget& out) {
  out = StreamTarget{};
  const std::uint64_t id = file_id_of(handle);
  std::uint64_t volume = 0;
  if (id == 0 || !volume_serial(handle, volume)) return fail(err::kIo);
  out = StreamTarget{StreamTarget::Kind::file, volume, id};
  return 0;
}

int Files::status_of_handle(HANDLE handle, Status& out) {
  FILE_BASIC_INFORMATION basic{};
  FILE_STANDARD_INFORMATION standard{};
  if (const NTSTATUS status = calls_.query(handle, &basic, sizeof basic, kFileBasicInformation);
      !NT_SUCCESS(status)) {
    return fail_with_status(status);
  }
  if (const NTSTATUS status =
          calls_.query(handle, &standard, sizeof standard, kFileStandardInformation);
      !NT_SUCCESS(status)) {
    return fail_with_status(status);
  }
  FILE_ATTRIBUTE_TAG_INFORMATION tag{};
  if ((basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      attributes_of(handle, tag) != 0) {
    return -1;
  }
  out = Status{};
  out.mode = mode_of(basic.FileAttributes, tag.ReparseTag);
  out.nlink = standard.NumberOfLinks;
  if (!volume_serial(handle, out.dev)) out.dev = 0;
  // The file id that listings and FileInternalInformation give.
  out.ino = file_id_of(handle);
  out.size = standard.EndOfFile.QuadPart;
  out.mtime = unix_seconds(basic.LastWriteTime);
  return 0;
}

// The path of what `handle` has open, from the root of its volume or share, as the file system
// that opened it names it: an SMB server names what it reached, after any junction it went
// through. 0, or -1 where it does not tell.
int Files::normalized_name(HANDLE handle, std::wstring& out) {
  try {
    std::vector<unsigned char> buffer(1024);
    for (;;) {
      const NTSTATUS status = calls_.query(handle, buffer.data(), static_cast<ULONG>(buffer.size()),
                                           kFileNormalizedNameInformation);
      if (status == kStatusBufferOverflow && buffer.size() < 0x20000) {
        buffer.resize(buffer.size() * 4);
        continue;
      }
      if (!NT_SUCCESS(status)) return -1;
      FILE_NAME_INFORMATION head{};
      std::memcpy(&head, buffer.data(), offsetof(FILE_NAME_INFORMATION, FileName));
      const std::size_t room = buffer.size() - offsetof(FILE_NAME_INFORMATION, FileName);
      const std::size_t bytes = std::min<std::size_t>(head.FileNameLength, room);
      out.assign(bytes / sizeof(wchar_t), L'\0');
      std::memcpy(out.data(), buffer.data() + offsetof(FILE_NAME_INFORMATION, FileName),
                  out.size() * sizeof(wchar_t));
      return 0;
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

// Whether the file just opened as `opened` by the name `name` in `dir` is the entry that the
// listing named, with the id `listed_id` (0: none). An SMB server resolves a relative opening by
// its path again, so a name that another client has swapped since (for a junction, say) leads
// elsewhere. A listing's id is compared with the same kind of id: its 128-bit id with
// FileIdInformation's, which settles it; its 64-bit id with FileInternalInformation's, which
// tells a different file but not the same one where 64-bit ids are not unique (ReFS). Where the
// ids do not settle it, the file system's own name for what was opened must be the directory's
// name and the entry's.
Files::Reached Files::what_was_reached(const HandleTable::Directory& dir, std::wstring_view name,
                                       std::uint64_t listed_id, HANDLE opened) {
  bool same_id = false;
  if (listed_id != 0) {
    if (dir.listing() == ListingClass::with_wide_ids) {
      FileIdInformation wide{};
      if (NT_SUCCESS(calls_.query(opened, &wide, sizeof wide, kFileIdInformation))) {
        if (const std::uint64_t id = wide_id(wide.FileId); id != 0) {
          return id == listed_id ? Reached::listed : Reached::other;
        }
      }
    } else if (const std::uint64_t id = file_id64_of(opened); id != 0) {
      if (id != listed_id) return Reached::other;
      same_id = true;
    }
  }
  std::wstring directory;
  std::wstring reached;
  if (normalized_name(dir.handle(), directory) != 0 || normalized_name(opened, reached) != 0) {
    return same_id ? Reached::listed : Reached::untold;
  }
  if (directory.empty() || (directory.back() != L'\\' && directory.back() != L'/')) {
    directory += L'\\';
  }
  return reached.size() == directory.size() + name.size() &&
                 reached.compare(0, directory.size(), directory) == 0 &&
                 reached.compare(directory.size(), name.size(), name) == 0
             ? Reached::listed
             : Reached::other;
}

// Opens the listed entry `entry` of the open directory `dir` (see open_stored), and checks that
// what it opened is what the listing named (what_was_reached): what is another file is taken as
// gone, and left alone; with `must_know`, for a change, a file that nothing tells apart is left
// alone too, as one that cannot be deleted. `id64`, where given, receives the 64-bit id of what
// was opened (0 where it has none).
int Files::open_entry(const HandleTable::Directory& dir, EntryName entry, ACCESS_MASK access,
                      ULONG share, ULONG options, Handle& out, std::uint64_t* id64,
                      bool must_know) {
  StoredName name;
  if (name.assign(entry.stored) != 0) return -1;
  if (const NTSTATUS status = open_stored(dir.handle(), name.view(), access, share, options, out);
      !NT_SUCCESS(status)) {
    return fail_with_status(status);
  }
  switch (what_was_reached(dir, name.view(), entry.listed_id, out.get())) {
    case Reached::other:
      out.reset();
      return fail(err::kNoEntry);
    case Reached::untold:
      if (must_know) {
        out.reset();
        return fail(err::kAccess);
      }
      break;
    case Reached::listed:
      break;
  }
  if (id64 != nullptr) *id64 = file_id64_of(out.get());
  return 0;
}

// Whether the directory open as `handle` is a child of the directory whose id is `parent_id`, as
// far as its file system tells (FileHardLinkInformation gives the directory of each of its names).
bool Files::is_child_of(HANDLE handle, std::uint64_t parent_id) {
  if (parent_id == 0) return true;
  alignas(FileLinksInformation) unsigned char buffer[2048];
  if (!NT_SUCCESS(calls_.query(handle, buffer, sizeof buffer, kFileHardLinkInformation))) {
    return true;  // not told
  }
  const auto* const links = reinterpret_cast<const FileLinksInformation*>(buffer);
  std::size_t at = offsetof(FileLinksInformation, Entry);
  for (ULONG i = 0; i < links->EntriesReturned && at < sizeof buffer; ++i) {
    const auto* const link = reinterpret_cast<const FileLinkEntryInformation*>(buffer + at);
    const std::uint64_t parent = real_id(static_cast<std::uint64_t>(link->ParentFileId));
    // A link whose directory has no id tells nothing.
    if (parent == parent_id || parent == 0) return true;
    if (link->NextEntryOffset == 0) break;
    at += link->NextEntryOffset;
  }
  return links->EntriesReturned == 0;
}

// The attributes and reparse tag of an open handle.
int Files::attributes_of(HANDLE handle, FILE_ATTRIBUTE_TAG_INFORMATION& out) {
  const NTSTATUS status = calls_.query(handle, &out, sizeof out, kFileAttributeTagInformation);
  return NT_SUCCESS(status) ? 0 : fail_with_status(status);
}

// Gives the file open as `handle` the settable attributes of `attributes`, its times unchanged.
int Files::write_attributes(HANDLE handle, ULONG attributes) {
  const ULONG settable = attributes & kSettableAttributes;
  // A zero time leaves that time as it is; no attributes at all are written as "normal", since a
  // zero would leave them as they are too.
  FILE_BASIC_INFORMATION basic{};
  basic.FileAttributes = settable != 0 ? settable : FILE_ATTRIBUTE_NORMAL;
  const NTSTATUS status = calls_.set(handle, &basic, sizeof basic, kFileBasicInformation);
  return NT_SUCCESS(status) ? 0 : fail_with_status(status);
}

// The classic deletion: the file goes when the last handle to it is closed.
bool Files::set_delete_disposition(HANDLE handle, NTSTATUS& status) {
  FILE_DISPOSITION_INFORMATION disposition{};
  disposition.DoDeleteFile = TRUE;
  status = calls_.set(handle, &disposition, sizeof disposition, kFileDispositionInformation);
  return NT_SUCCESS(status);
}

// Whether the name of a file just deleted, with the id `id` (file_id_of's; 0: unknown), is gone now
// that the handle that deleted it is closed: 0, or -1 with kBusy while the file waits for another
// program to close it (delete pending), kAccess while it is still there (the system could not
// remove it), or the reason that no one can tell. A name that another file has taken since is gone
// for this one. Never kNoEntry: the deletion was tried, and gets its line.
int Files::confirm_gone(const HandleTable::Directory& dir, const char* stored, std::uint64_t id) {
  StoredName name;
  if (name.assign(stored) != 0) return -1;
  Handle there(calls_);
  const NTSTATUS status =
      open_stored(dir.handle(), name.view(), FILE_READ_ATTRIBUTES, kShareAll, 0, there);
  // On a share the directory's path may have gone too (another client moved it): the name is
  // gone with it.
  if (status == kStatusObjectNameNotFound || status == kStatusObjectPathNotFound) return 0;
  if (status == kStatusDeletePending) return fail(err::kBusy);
  if (!NT_SUCCESS(status)) {
    // A deletion was made: whatever keeps it from being seen done, it is not a file gone before
    // it was tried, which the cleaning step passes over without a line.
    fail_with_status(status);
    return fail(error_code == err::kNoEntry ? err::kIo : error_code);
  }
  const std::uint64_t now = file_id_of(there.get());
  if (id != 0 && now != 0 && now != id) return 0;
  return fail(err::kAccess);
}

int Files::status(const std::wstring& path, Status& out) {
  Handle handle(calls_);
  if (const DWORD error = calls_.open_path(path, FILE_READ_ATTRIBUTES, kShareAll, handle.put());
      error != 0) {
    return fail(table_code(error));
  }
  return status_of_handle(handle.get(), out);
}

int Files::status_of_directory(int fd, Status& out) {
  const auto directory = handles_.find(fd);
  if (directory == nullptr) return fail(err::kBadDescriptor);
  return status_of_handle(directory->handle(), out);
}

int Files::status_at(int dir, EntryName entry, Status& out) {
  const auto parent = handles_.find(dir);
  if (parent == nullptr) return fail(err::kBadDescriptor);
  Handle handle(calls_);
  if (open_entry(*parent, entry, FILE_READ_ATTRIBUTES, kShareAll, 0, handle) != 0) return -1;
  return status_of_handle(handle.get(), out);
}

// Gives the entry `entry` of `dir` the attributes that `change` makes of its present ones,
// through a handle of the entry itself: a name swapped for a link between the steps cannot
// redirect the change, and a link keeps its attributes.
template <typename Change>
int Files::with_attributes(int dir, EntryName entry, const Change& change) {
  const auto parent = handles_.find(dir);
  if (parent == nullptr) return fail(err::kBadDescriptor);
  Handle handle(calls_);
  if (open_entry(*parent, entry, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, 0, handle,
                 nullptr, /*must_know=*/true) != 0) {
    return -1;
  }
  FILE_ATTRIBUTE_TAG_INFORMATION info{};
  if (attributes_of(handle.get(), info) != 0) return -1;
  const ULONG wanted = change(info.FileAttributes);
  if (is_link(info.FileAttributes, info.ReparseTag) || wanted == info.FileAttributes) return 0;
  return write_attributes(handle.get(), wanted);
}

int Files::make_writable_at(int dir, EntryName entry, std::uint32_t& previous) {
  return with_attributes(dir, entry, [&](ULONG attributes) -> ULONG {
    previous = attributes;
    return attributes & ~static_cast<ULONG>(FILE_ATTRIBUTE_READONLY);
  });
}

int Files::restore_attributes_at(int dir, EntryName entry, std::uint32_t previous) {
  return with_attributes(dir, entry, [&](ULONG) -> ULONG { return previous; });
}

// A file, or a link to one, is deleted through a handle of its own; a directory, or a link to
// one, is not a file and is refused. The deletion is reported done only once the name is seen
// gone, after the handle that deleted it is closed.
int Files::remove_at(int dir, EntryName entry) {
  const auto parent = handles_.find(dir);
  if (parent == nullptr) return fail(err::kBadDescriptor);
  Handle file(calls_);
  if (open_entry(*parent, entry, DELETE | FILE_READ_ATTRIBUTES, kShareAll, FILE_NON_DIRECTORY_FILE,
                 file, nullptr, /*must_know=*/true) != 0) {
    return -1;
  }
  const std::uint64_t id = file_id_of(file.get());
  // With POSIX semantics and the read-only attribute ignored, where the system and the file
  // system know them (Windows 10 1809 and later, NTFS): no attribute changes at all, and the
  // name goes when this handle closes, also while another program holds the file open.
  const FileDispositionInformationEx posix{kDispositionDelete | kDispositionPosixSemantics |
                                           kDispositionIgnoreReadOnly};
  const NTSTATUS refusal =
      calls_.set(file.get(), &posix, sizeof posix, kFileDispositionInformationEx);
  if (NT_SUCCESS(refusal)) {
    file.reset();
    return confirm_gone(*parent, entry.stored, id);
  }
  FILE_ATTRIBUTE_TAG_INFORMATION info{};
  if (attributes_of(file.get(), info) != 0) return -1;
  if (!posix_deletion_refused(refusal, info.FileAttributes)) return fail_with_status(refusal);
  // Opened again as the same file that the first handle had, whether the listing told its id or
  // not, compared as the listing's ids are.
  const std::uint64_t same =
      parent->listing() == ListingClass::with_wide_ids ? id : file_id64_of(file.get());
  file.reset();
  return delete_classic(*parent, EntryName{entry.stored, same != 0 ? same : entry.listed_id}, id);
}

// The classic deletion (FAT, exFAT, ReFS, older SMB servers, an older Windows, wine): the file
// goes when the last handle to it is closed, and a read-only attribute refuses it. It is opened
// sharing nothing, so that a file that another program holds is busy and untouched, never left
// waiting for that program to close it. The handle that sets the disposition is used for nothing
// but its close afterwards (FILE_DISPOSITION_INFORMATION, NtSetInformationFile). A read-only file
// loses the attribute first. The attribute belongs to the file: a file with other links gets it
// back through a second handle, opened by its id before the deletion (where that open cannot be
// had the file is not deleted), once the first is closed and before the second closes, the
// file's last. A file that the system could not remove after all gets it back too. A link has no
// attribute of its own to change.
int Files::delete_classic(const HandleTable::Directory& dir, EntryName entry, std::uint64_t id) {
  Handle file(calls_);
  if (open_entry(dir, entry, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0,
                 FILE_NON_DIRECTORY_FILE, file, nullptr, /*must_know=*/true) != 0) {
    return -1;
  }
  FILE_ATTRIBUTE_TAG_INFORMATION info{};
  if (attributes_of(file.get(), info) != 0) return -1;
  const ULONG before = info.FileAttributes;
  const bool clear = (before & FILE_ATTRIBUTE_READONLY) != 0 && !is_link(before, info.ReparseTag);
  FILE_STANDARD_INFORMATION standard{};
  if (const NTSTATUS status =
          calls_.query(file.get(), &standard, sizeof standard, kFileStandardInformation);
      !NT_SUCCESS(status)) {
    return fail_with_status(status);
  }
  Handle by_id(calls_);
  if (clear && standard.NumberOfLinks > 1) {
    // Attributes only: no share mode keeps it out, and it keeps no one out (MS-FSA 2.1.5.1.2.2).
    const std::uint64_t id64 = file_id64_of(file.get());
    if (id64 == 0) return fail(err::kAccess);
    const std::wstring_view name(reinterpret_cast<const wchar_t*>(&id64),
                                 sizeof id64 / sizeof(wchar_t));
    if (const NTSTATUS status = calls_.open(
            dir.handle(), name, FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, kShareAll,
            FILE_OPEN_BY_FILE_ID | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT,
            by_id.put());
        !NT_SUCCESS(status)) {
      return fail_with_status(status);
    }
    // Where 64-bit ids are not unique (ReFS) the open may have reached another file, which would
    // be given this one's attributes: it must be this very file, as its own id tells.
    if (id == 0 || file_id_of(by_id.get()) != id) return fail(err::kAccess);
  }
  if (clear &&
      write_attributes(file.get(), before & ~static_cast<ULONG>(FILE_ATTRIBUTE_READONLY)) != 0) {
    return -1;
  }
  NTSTATUS status = kStatusSuccess;
  if (!set_delete_disposition(file.get(), status)) {
    if (clear) write_attributes(file.get(), before);
    return fail_with_status(status);
  }
  file.reset();
  if (by_id.get() != nullptr) {
    write_attributes(by_id.get(), before);
    by_id.reset();
  }
  if (confirm_gone(dir, entry.stored, id) == 0) return 0;
  const int reason = error_code;
  // Opened sharing nothing, the file could be held by then only by programs that asked for its
  // attributes alone, none of which can cancel its deletion: it goes when they close it.
  if (reason == err::kBusy) return 0;
  if (clear && reason == err::kAccess) {
    Handle still(calls_);
    if (open_entry(dir, entry, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, 0, still,
                   nullptr, /*must_know=*/true) == 0) {
      write_attributes(still.get(), before);
    }
  }
  return fail(reason);
}

}  // namespace host::nt

namespace host::windows {
namespace {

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

}  // namespace

int WindowsFileSystem::implied_full_path(const char* path, std::string& out) {
  try {
    out.clear();
    std::wstring typed;
    // A path that is not UTF-8 names nothing; the walk says so.
    if (!utf16::append_utf16(std::string_view(path), typed) ||
        !(windows_text::is_drive_relative(std::wstring_view(typed)) ||
          windows_text::is_rewritten_by_win32(std::wstring_view(typed)))) {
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

int WindowsFileSystem::open_directory(const char* path) {
  std::wstring name;
  if (start_path_of(path, name) != 0) return -1;
  return files_.open_directory(name);
}

int WindowsFileSystem::status(const char* path, Status& out) {
  std::wstring name;
  if (start_path_of(path, name) != 0) return -1;
  return files_.status(name, out);
}

// An opening passes through the file system's filters (a virus scanner's above all), which a
// close hardly does, and a listing asks for the attributes and reads in a second call that the
// directory has ended: a hot listing of a small directory takes about 7 closes under wine, and
// many more where a scanner looks at every opening. A cold disk or a network share makes a
// listing wait milliseconds.
ListingPace WindowsFileSystem::listing_pace() const {
  return {.floor = std::chrono::microseconds(500),
          .closes = 32,
          .per_entry = std::chrono::microseconds(1)};
}

// The program's text is UTF-8 whatever the active code page (a system that ignores the manifest
// keeps a legacy one): byte by byte only a-z have a case of their own there, and no byte of a
// multi-byte character may change.
void WindowsFileSystem::upper_case(unsigned char* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (bytes[i] >= 'a' && bytes[i] <= 'z') bytes[i] = static_cast<unsigned char>(bytes[i] - 32);
  }
}

WindowsFileSystem& file_system() {
  static WindowsFileSystem files(nt::system_calls());
  return files;
}

}  // namespace host::windows
