// The file operations of the Windows host.
//
// What may go in this file and in nt_files_windows.cpp and nt_directories_windows.cpp: what the
// host does with files and directories (opening by the stored name, identities, status,
// attributes, deletion, listings, the directories the walk holds open), decided here and carried
// out only through nt::Calls, whose every answer is the system's. No console, no process, no call
// of the system's own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "host/host.hpp"
#include "host/nt_calls_windows.hpp"

namespace host::nt {

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A handle, closed when it goes, or at reset(): a deletion takes effect when its handle closes.
class Handle {
 public:
  explicit Handle(Calls& calls) : calls_(&calls) {}
  Handle(Calls& calls, HANDLE handle) : calls_(&calls), handle_(handle) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset() {
    if (handle_ != nullptr) calls_->close(std::exchange(handle_, nullptr));
  }
  // Where a call that opens something puts its handle.
  HANDLE& put() {
    reset();
    return handle_;
  }

 private:
  Calls* calls_;
  HANDLE handle_ = nullptr;
};

// The classes of listing, richest first. A file system or network provider that refuses one
// gets the next: every one gives the last.
enum class ListingClass : std::uint8_t { with_ids, without_ids, plain };

// The program's descriptors, plain ints, stand for handles: from kFirstDirectory on for the
// directories the walk opens, each with what the host keeps for it. A number is freed by close()
// and given out again. The walk's read-ahead opens and closes directories on threads of its own:
// the table changes shape under its lock only, and keeps each entry where it is, so that the
// thread that holds a descriptor uses its entry while others add and remove theirs.
class HandleTable {
 public:
  static constexpr int kFirstDirectory = 3;

  struct Directory {
    HANDLE handle = nullptr;
    std::uint64_t id = 0;  // its file id, 0 where its file system does not tell
    // The name of its file system, once known, and the class of listing that it gives. The walk
    // never enters a volume mount point (a link like any name surrogate), so a directory opened
    // below another is on its volume, and takes both from it.
    std::string filesystem;
    ListingClass listing = ListingClass::with_ids;
  };

  explicit HandleTable(Calls& calls) : calls_(calls) {}

  // Returns the descriptor, or -1 (the handle is then closed). `parent` is the directory that it
  // was opened below, if any.
  int add(HANDLE handle, std::uint64_t id, const Directory* parent = nullptr);
  Directory* find(int fd);
  HANDLE handle(int fd) {
    const Directory* directory = find(fd);
    return directory != nullptr ? directory->handle : nullptr;
  }
  int close(int fd);

 private:
  Calls& calls_;
  std::mutex mutex_;
  std::deque<Directory> directories_;
};

class Files {
 public:
  explicit Files(Calls& calls) : calls_(calls), handles_(calls) {}

  // As Host's operations of the same names; the start path as the system is to open it.
  int open_directory(const std::wstring& path);
  int open_directory_at(int dir, EntryName entry);
  int read_directory(int dir, EntrySink& sink);
  int filesystem_name(int dir, char* buffer, std::size_t size);
  int close(int fd) { return handles_.close(fd); }
  int status(const std::wstring& path, Status& out);
  int status_of_directory(int fd, Status& out);
  int status_at(int dir, EntryName entry, Status& out);
  int make_writable_at(int dir, EntryName entry, std::uint32_t& previous);
  int restore_attributes_at(int dir, EntryName entry, std::uint32_t previous);
  int remove_at(int dir, EntryName entry);

  // The identity of the disk file open as `handle` (a standard stream's), learnt by calls that
  // need no access right, since the handle may be for writing only: 0 with the file's id and its
  // volume's serial, or -1 where they are not both told.
  int stream_identity(HANDLE handle, StreamTarget& out);
  // The status of what `handle` refers to.
  int status_of_handle(HANDLE handle, Status& out);
  // The file id of what `handle` refers to, as listings give it; 0 where the file system does
  // not tell. FileInternalInformation needs no access right.
  std::uint64_t file_id_of(HANDLE handle);
  // The serial number of the volume that holds what `handle` refers to, by calls that need no
  // access right; false where none tells.
  bool volume_serial(HANDLE handle, std::uint64_t& out);

 private:
  NTSTATUS open_stored(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG share,
                       ULONG options, Handle& out);
  int open_entry(HANDLE dir, EntryName entry, ACCESS_MASK access, ULONG options, Handle& out,
                 std::uint64_t* id = nullptr);
  bool is_child_of(HANDLE handle, std::uint64_t parent_id);
  int attributes_of(HANDLE handle, FILE_ATTRIBUTE_TAG_INFORMATION& out);
  int write_attributes(HANDLE handle, ULONG attributes);
  bool set_delete_disposition(HANDLE handle, NTSTATUS& status);
  int confirm_gone(HANDLE dir, const char* stored, std::uint64_t id);
  template <typename Change>
  int with_attributes(int dir, EntryName entry, const Change& change);

  Calls& calls_;
  HandleTable handles_;
};

// Of a reparse point, only a name surrogate (symbolic link, junction, mount point) is a link; the
// others (cloud placeholders, deduplicated files) stand for the file or directory itself.
inline bool is_link(ULONG attributes, ULONG reparse_tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag);
}

inline EntryType entry_type(ULONG attributes, ULONG reparse_tag) {
  if (is_link(attributes, reparse_tag)) return EntryType::symlink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryType::directory;
  return EntryType::regular;
}

}  // namespace host::nt
