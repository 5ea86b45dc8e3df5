// The host's file system, as the walk and the cleaning step see it: directories and their
// listings, the status of entries, their read-only attribute, their deletion, and the host's
// rules for paths and names.
//
// Used by: the walk (fstree/), the cleaning step (cleaner.hpp) and the command, which hands the
// start path to the walk. Implemented by files_posix.cpp, and by files_windows.cpp and
// directories_windows.cpp; the tests' fake is in tests/support/. Errors follow host/errors.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/errors.hpp"

namespace host {

// Mode word of a status record: the POSIX layout, which keeps the file type in the bits of
// kTypeMask with the values the program relies on (0x4000 directory, 0x8000 regular file).
namespace mode {
inline constexpr std::uint32_t kTypeMask = 0xF000;
inline constexpr std::uint32_t kDirectory = 0x4000;
inline constexpr std::uint32_t kRegular = 0x8000;
inline constexpr std::uint32_t kSymlink = 0xA000;
inline constexpr std::uint32_t kOwnerWrite = 0200;  // the read-only attribute, inverted
constexpr bool is_directory(std::uint32_t m) {
  return (m & kTypeMask) == kDirectory;
}
constexpr bool is_symlink(std::uint32_t m) {
  return (m & kTypeMask) == kSymlink;
}
}  // namespace mode

// The status record: what the host says of one file, never of a link's target below the start.
struct Status {
  std::uint32_t mode = 0;
  std::uint32_t nlink = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
};

// The type that a directory entry carries, where the host's directory reader knows it.
enum class EntryType : std::uint8_t { unknown, directory, regular, symlink, other };

// Receives the entries of a directory as the host reads them, in the host's order.
class EntrySink {
 public:
  // `file_id` is what the directory entry says identifies the file on its file system (the
  // inode number on POSIX), or 0 where the host does not tell it.
  // Returns 0 to go on, or -1 with host::error_code set to stop the reading with that error.
  virtual int add(std::string_view name, EntryType type, std::uint64_t file_id) = 0;

 protected:
  ~EntrySink() = default;
};

// An entry of an open directory as its listing gave it: every operation on an entry (the *_at
// operations of FileSystem) names it so. `stored` is the name as stored, NUL-terminated, never a
// shown copy; `listed_id` is the file id that the listing gave for it (EntrySink::add), 0 where
// it gave none. A host whose listings' ids can be trusted checks that what it opened by the name
// has that id, and takes an entry with another as gone (kNoEntry) without doing anything to it;
// the POSIX host cannot trust them (a FUSE file system may list other numbers than it reports),
// and 0 checks nothing anywhere.
struct EntryName {
  const char* stored = "";
  std::uint64_t listed_id = 0;
};

// How the host writes paths: which characters part them. Each host answers once, in one place
// (FileSystem::path_rules), and the walk and the status query ask it instead of knowing the hosts.
struct PathRules {
  bool backslash_separates = false;  // '\' separates like '/'
  bool drive_letters = false;        // "c:" at the start of a path names a drive
  // Names are stored in UTF-16 and handed over in generalized UTF-8 (host/utf16.hpp), so a stored
  // name that is not valid UTF-16 is shown with U+FFFD for each lone half of a surrogate pair.
  // Elsewhere a name is bytes, shown as they are.
  bool utf16_names = false;

  constexpr bool is_separator(char c) const {
    return c == '/' || (backslash_separates && c == '\\');
  }
  // Whether the walk puts a '/' between a directory's path and an entry name: not after a
  // separator, nor after a bare drive ("c:" names the drive's current directory, and "c:name"
  // an entry in it).
  constexpr bool needs_separator_after(std::string_view directory) const {
    if (!directory.empty() && is_separator(directory.back())) return false;
    return !(drive_letters && directory.size() == 2 && directory[1] == ':');
  }
  // Whether the status query asks about `path` without its final separator: "dir/" is asked as
  // "dir" (and must be a directory), while a lone separator, a doubled one and a drive's root
  // ("c:/") are asked as written.
  constexpr bool drops_final_separator(std::string_view path) const {
    if (path.size() < 2 || !is_separator(path.back())) return false;
    const char before = path[path.size() - 2];
    return !is_separator(before) && !(drive_letters && before == ':');
  }
};
inline constexpr PathRules kPosixPaths{};
inline constexpr PathRules kWindowsPaths{
    .backslash_separates = true, .drive_letters = true, .utf16_names = true};

// When a listing (opening a directory and reading it whole) waited for its device rather than only
// took the time of its system calls, for the walk's read-ahead (fstree/readahead.hpp): when it took
// longer than `floor` or `closes` closes, whichever is more, plus `per_entry` for each entry it
// read. A close never waits for the device, and so tells what a system call costs here, also under
// a tracer. On this program's POSIX test machines a hot listing of a small directory takes under
// 10 us and a hot one of a large directory about 0.5 us an entry; a cold one waits 50 us and more
// for the disk, even a fast one; a close takes 2 us, and 40 us under strace, where a small listing
// takes 150 us.
struct ListingPace {
  std::chrono::nanoseconds floor = std::chrono::microseconds(20);
  int closes = 8;
  std::chrono::nanoseconds per_entry = std::chrono::microseconds(1);
};

// Descriptors of directories are plain ints; kNoDescriptor is never a valid one.
inline constexpr int kNoDescriptor = -1;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // --- The start path ------------------------------------------------------------------------
  // Where the host would resolve the start path `path` against something that the path itself
  // does not show, the full path that the walk will take it for; otherwise "". On Windows that is
  // a drive-relative path ("c:", "c:dir"), resolved against the drive's current directory, which
  // only cmd.exe keeps (elsewhere it is the drive's root), and a path with a name that ends in a
  // dot or a blank, which Win32 opens without them. Returns 0, or -1 with the error code.
  virtual int implied_full_path(const char* /*path*/, std::string& out) {
    out.clear();
    return 0;
  }
  // The host's path rules (see PathRules).
  virtual PathRules path_rules() const = 0;

  // --- Directories -------------------------------------------------------------------------
  // Opens the start directory by its path; a link there is followed, since the user named it.
  // Returns a descriptor, or -1 (kNotDirectory when the path names something else).
  virtual int open_directory(const char* path) = 0;
  // Opens the subdirectory `entry` of the open directory `dir` without following a link: a link
  // or anything else in its place fails with kNotDirectory.
  virtual int open_directory_at(int dir, EntryName entry) = 0;
  // Reads the whole directory, "." and ".." included, handing each entry to `sink`. Returns 0
  // at the end of the directory, or -1 with the sink's code when the sink refused an entry, or
  // with the host's reason when reading failed; the entries handed over before the failure
  // stay handed over, and what to do with them is for the caller to decide.
  virtual int read_directory(int dir, EntrySink& sink) = 0;
  // Copies the name of the file system that holds `dir` into `buffer` (terminated, cut to fit):
  // "FAT" for the msdos/vfat family, "CDFS" for ISO 9660, a name of its own for any other.
  virtual int filesystem_name(int dir, char* buffer, std::size_t size) = 0;
  virtual int close(int dir) = 0;
  // Another descriptor for the open directory `dir`: the same directory, whatever becomes of its
  // name or of `dir` since, open until it is closed itself. A deletion handed to another thread so
  // runs relative to the directory that the walk checked, after the walk has closed its own.
  // Returns the descriptor, or -1 with the error code (kInvalid where the host cannot).
  virtual int duplicate_directory(int /*dir*/) { return fail(err::kInvalid); }
  // How long a listing takes here without waiting for its device (see ListingPace).
  virtual ListingPace listing_pace() const { return {}; }

  // --- Status ------------------------------------------------------------------------------
  // Status of a path, following links (used for the start path only).
  virtual int status(const char* path, Status& out) = 0;
  // Status of an open directory.
  virtual int status_of(int dir, Status& out) = 0;
  // Status of the entry `entry` of the open directory `dir`, never following a link.
  virtual int status_at(int dir, EntryName entry, Status& out) = 0;
  // Which file the entry `entry` of `dir` is, never following a link: `out` gets its dev and ino
  // (the rest is not to be relied on). The name is looked up as status_at looks it up, but a host
  // may take the rest from what it already holds of the file, and so spare its device a request:
  // what identifies a file does not change while it is known.
  virtual int identity_at(int dir, EntryName entry, Status& out) {
    return status_at(dir, entry, out);
  }
  // The same of the open directory `dir`.
  virtual int identity_of(int dir, Status& out) { return status_of(dir, out); }

  // --- Files -------------------------------------------------------------------------------
  // Clears the read-only attribute (adds owner write) of the entry `entry` of `dir` and leaves
  // every other mode bit as it is. A link is left alone, and so is whatever it points to.
  // `previous` receives the attribute word as it was (on POSIX the permission bits), for
  // restore_attributes_at; it is meaningful only after a success. A file that has another name
  // (a hard link, wherever it is) is refused with kAccess and left as it is where the host could
  // not put its mode back once a deletion took this name away.
  virtual int make_writable_at(int dir, EntryName entry, std::uint32_t& previous) = 0;
  // Puts back the attribute word that make_writable_at gave, on the same entry, never through a
  // link: a file whose deletion failed after all must not stay writable because of this program.
  virtual int restore_attributes_at(int dir, EntryName entry, std::uint32_t previous) = 0;
  // Deletes the non-directory entry `entry` of `dir`. Fails with kNoEntry only where nothing
  // was tried: a host whose deletion itself answers "no such file" (POSIX unlinkat) counts it as
  // made, since the request may be what removed the file (a network client whose reply was lost
  // asks again and is told the name is gone), and the file the walk listed is gone either way.
  virtual int remove_at(int dir, EntryName entry) = 0;
  // Whether remove_at deletes a read-only file as it deletes any other, taking itself whatever
  // way past the attribute the host has, so that none of its failures is one that making the
  // file writable first would mend: the caller then never tries that. (On POSIX a file's mode
  // does not keep it from being deleted, but a file system such as an SMB mount may refuse a
  // read-only file, and the caller goes that long way.)
  virtual bool deletes_read_only_files() const = 0;

  // --- Names ---------------------------------------------------------------------------------
  // Converts the bytes to upper case in place by the case map of the user's locale, for the
  // lower-casing of names read from a "FAT" or "CDFS" directory (fstree/nls.hpp).
  virtual void upper_case(unsigned char* bytes, std::size_t count) = 0;
};

}  // namespace host
