// The file system of the Windows host.
//
// What may go in this file, in files_windows.cpp and in directories_windows.cpp: what the host
// does with files and directories (opening by the stored name, identities, status, attributes,
// deletion, listings, the directories the walk holds open), decided here and carried out only
// through nt::Calls, whose every answer is the system's; and the start path made into the path
// that the system is to open, by Win32's own path rules, which compute a path and open nothing.
// No console, no process, no other call of the system's own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/file_system.hpp"
#include "host/nt_calls_windows.hpp"
#include "host/streams.hpp"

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
// The first gives 128-bit ids, the second 64-bit ones.
enum class ListingClass : std::uint8_t { with_wide_ids, with_ids, without_ids, plain };

// The program's descriptors, plain ints, stand for handles: from kFirstDirectory on for the
// directories the walk opens, each with what the host keeps for it. A number is freed by close()
// and given out again. The walk's read-ahead opens, reads and closes directories on threads of
// its own, and after a signal its workers may still use a directory while the walk closes it: a
// directory found in the table stays open while the finder holds it, and its handle is closed
// when the last holder lets it go, so that no thread ever uses a handle value that the system
// may have given out again.
class HandleTable {
 public:
  static constexpr int kFirstDirectory = 3;

  class Directory {
   public:
    Directory(Calls& calls, HANDLE handle, std::uint64_t id)
        : calls_(calls), handle_(handle), id_(id) {}
    ~Directory() { calls_.close(handle_); }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    HANDLE handle() const { return handle_; }
    // Its 64-bit file id, as the links of its children name it; 0 where its file system does
    // not tell one.
    std::uint64_t id() const { return id_; }

    // The name of its file system, once known, and the class of listing that it gives. The
    // walk never enters a volume mount point (a link like any name surrogate), so a directory
    // opened below another is on its volume, and takes both from it.
    std::string filesystem() const {
      const std::lock_guard lock(mutex_);
      return filesystem_;
    }
    void set_filesystem(std::string name) {
      const std::lock_guard lock(mutex_);
      filesystem_ = std::move(name);
    }
    ListingClass listing() const {
      const std::lock_guard lock(mutex_);
      return listing_;
    }
    void set_listing(ListingClass listing) {
      const std::lock_guard lock(mutex_);
      listing_ = listing;
    }

   private:
    Calls& calls_;
    const HANDLE handle_;
    const std::uint64_t id_;
    mutable std::mutex mutex_;
    std::string filesystem_;
    ListingClass listing_ = ListingClass::with_wide_ids;
  };

  explicit HandleTable(Calls& calls) : calls_(calls) {}

  // Returns the descriptor, or -1 (the handle is then closed). `parent` is the directory that it
  // was opened below, if any.
  int add(HANDLE handle, std::uint64_t id, const Directory* parent = nullptr);
  // The directory open as `fd`, held open while the result lives; null if there is none.
  std::shared_ptr<Directory> find(int fd);
  // Another descriptor for the directory open as `fd`, which keeps it open as `fd` does.
  int share(int fd);
  // Frees the descriptor; the handle is closed once no thread holds the directory any more.
  int close(int fd);

 private:
  int place(std::shared_ptr<Directory> directory);

  Calls& calls_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Directory>> directories_;
};

class Files {
 public:
  explicit Files(Calls& calls) : calls_(calls), handles_(calls) {}

  // As FileSystem's operations of the same names; the start path as the system is to open it.
  int open_directory(const std::wstring& path);
  int open_directory_at(int dir, EntryName entry);
  int read_directory(int dir, EntrySink& sink);
  int filesystem_name(int dir, char* buffer, std::size_t size);
  int duplicate_directory(int fd) { return handles_.share(fd); }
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
  // What identifies the file open as `handle` on its volume, as the listings with ids give it:
  // its 128-bit id where the file system has them (ReFS, whose 64-bit ids are not unique), made
  // into 64 bits, else its 64-bit id; 0 where it tells none. Ids 0 and all ones mean "no id"
  // (MS-FSCC 2.1.9, 2.1.10) and check nothing. Asked by calls that need no access right.
  std::uint64_t file_id_of(HANDLE handle);
  // Its 64-bit id alone (FileInternalInformation), 0 where that is none: as the links of a file
  // name their directories, and as the file is opened by its id.
  std::uint64_t file_id64_of(HANDLE handle);
  // The serial number of the volume that holds what `handle` refers to, by calls that need no
  // access right; false where none tells.
  bool volume_serial(HANDLE handle, std::uint64_t& out);

 private:
  NTSTATUS open_stored(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG share,
                       ULONG options, Handle& out);
  // What an opening of a listed entry reached, as far as the file system tells.
  enum class Reached : std::uint8_t { listed, other, untold };
  int open_entry(const HandleTable::Directory& dir, EntryName entry, ACCESS_MASK access,
                 ULONG share, ULONG options, Handle& out, std::uint64_t* id = nullptr,
                 bool must_know = false);
  Reached what_was_reached(const HandleTable::Directory& dir, std::wstring_view name,
                           std::uint64_t listed_id, HANDLE opened);
  int normalized_name(HANDLE handle, std::wstring& out);
  int delete_classic(const HandleTable::Directory& dir, EntryName entry, std::uint64_t id);
  bool is_child_of(HANDLE handle, std::uint64_t parent_id);
  int attributes_of(HANDLE handle, FILE_ATTRIBUTE_TAG_INFORMATION& out);
  int write_attributes(HANDLE handle, ULONG attributes);
  bool set_delete_disposition(HANDLE handle, NTSTATUS& status);
  int confirm_gone(const HandleTable::Directory& dir, const char* stored, std::uint64_t id);
  template <typename Change>
  int with_attributes(int dir, EntryName entry, const Change& change);

  Calls& calls_;
  HandleTable handles_;
};

// Ids 0 and all ones mean "no id" (MS-FSCC 2.1.9): 0 for both.
inline std::uint64_t real_id(std::uint64_t id) {
  return id == ~std::uint64_t{0} ? 0 : id;
}

// A 128-bit file id as the host compares it: one whose upper half is 0 is the 64-bit id widened
// (NTFS, FAT) and is that id; any other (ReFS) is mixed into 64 bits, so that two different
// files agree only by a chance of 1 in 2^64; 0 where it is none.
std::uint64_t wide_id(const FileId128& id);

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

namespace host::windows {

// The FileSystem face of the Windows host: nt::Files over `calls` (the system's own, or a model's
// in the tests), with the start path as the user typed it made into what the system is to open.
class WindowsFileSystem final : public FileSystem {
 public:
  explicit WindowsFileSystem(nt::Calls& calls) : files_(calls) {}

  // The operations on files of the standard streams' too (console_windows.hpp).
  nt::Files& files() { return files_; }

  int implied_full_path(const char* path, std::string& out) override;
  PathRules path_rules() const override { return kWindowsPaths; }
  int open_directory(const char* path) override;
  int open_directory_at(int dir, EntryName entry) override {
    return files_.open_directory_at(dir, entry);
  }
  int read_directory(int dir, EntrySink& sink) override { return files_.read_directory(dir, sink); }
  int filesystem_name(int dir, char* buffer, std::size_t size) override {
    return files_.filesystem_name(dir, buffer, size);
  }
  int close(int dir) override { return files_.close(dir); }
  int duplicate_directory(int dir) override { return files_.duplicate_directory(dir); }
  ListingPace listing_pace() const override;
  int status(const char* path, Status& out) override;
  int status_of(int dir, Status& out) override { return files_.status_of_directory(dir, out); }
  int status_at(int dir, EntryName entry, Status& out) override {
    return files_.status_at(dir, entry, out);
  }
  int make_writable_at(int dir, EntryName entry, std::uint32_t& previous) override {
    return files_.make_writable_at(dir, entry, previous);
  }
  int restore_attributes_at(int dir, EntryName entry, std::uint32_t previous) override {
    return files_.restore_attributes_at(dir, entry, previous);
  }
  int remove_at(int dir, EntryName entry) override { return files_.remove_at(dir, entry); }
  bool deletes_read_only_files() const override { return true; }
  void upper_case(unsigned char* bytes, std::size_t count) override;

 private:
  nt::Files files_;
};

}  // namespace host::windows
