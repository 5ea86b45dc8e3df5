// The file system of the POSIX host: directories and their listings, status, modes, deletion and
// the case of names.
//
// What may go in this file: the calls into the system that the FileSystem face makes, and the
// few host facts the program relies on (entry types, file-system names, the locale's case map).
// No console, no process, and no policy: what to do with a failure, what to walk and what to
// delete is decided above this layer. The face's class stays inside this file, so that a build
// optimised across files knows it as the one FileSystem of the program and calls it directly on
// the walk's way from one entry to the next.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "host/errors_posix.hpp"
#include "host/host_posix.hpp"
#include "host/process_posix.hpp"

namespace host::posix {
namespace {

void fill(const struct stat& st, Status& out) {
  out.mode = st.st_mode;
  out.nlink = static_cast<std::uint32_t>(st.st_nlink);
  out.uid = st.st_uid;
  out.gid = st.st_gid;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.size = st.st_size;
  out.mtime = st.st_mtime;
}

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452  // the same number on every Linux architecture
#endif

// Changes the mode of what `fd` (opened with O_PATH, so never through a link) refers to.
// fchmod() refuses O_PATH descriptors; fchmodat2 takes one by AT_EMPTY_PATH on newer kernels,
// and /proc/self/fd reaches the same file on older ones.
int change_mode(int fd, mode_t new_mode) {
  if (syscall(SYS_fchmodat2, fd, "", new_mode, AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOSYS && errno != EINVAL) return fail_with_errno();
  char proc_path[40];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  return ::chmod(proc_path, new_mode) == 0 ? 0 : fail_with_errno();
}

class DescriptorCloser {
 public:
  explicit DescriptorCloser(int fd) : fd_(fd) {}
  ~DescriptorCloser() { ::close(fd_); }
  DescriptorCloser(const DescriptorCloser&) = delete;
  DescriptorCloser& operator=(const DescriptorCloser&) = delete;

 private:
  int fd_;
};

// Opens the entry itself, never its target, and hands the change of mode that descriptor with
// the entry's status: a name swapped for a link between the steps can then not redirect it.
template <typename Change>
int with_entry(int dir, const char* name, const Change& change) {
  const int fd = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail_with_errno();
  const DescriptorCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_with_errno();
  return change(fd, st);
}

EntryType entry_type(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR:
      return EntryType::directory;
    case DT_REG:
      return EntryType::regular;
    case DT_LNK:
      return EntryType::symlink;
    case DT_UNKNOWN:
      return EntryType::unknown;
    default:
      return EntryType::other;
  }
}

// The name of a record that getdents64 filled: it runs to the record's end but for its NUL and
// at most seven bytes of padding, so its NUL is the first zero among the record's last eight
// bytes. Those are looked at as one word, without a branch on each byte: a loop that ends at a
// different byte for each name costs a mispredicted branch a name, more than the rest of a name's
// way through the walk. (A record of a short name is shorter than the fixed fields and eight
// bytes; the word then begins inside the fixed fields, which are counted as non-zero.)
std::string_view name_of(const struct dirent64& entry) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr long kWord = sizeof(std::uint64_t);
    // Where the last eight bytes begin, counted from the name's start; before it when negative.
    const long word_at = long{entry.d_reclen} - kWord - long{offsetof(struct dirent64, d_name)};
    std::uint64_t word = 0;
    std::memcpy(&word, reinterpret_cast<const char*>(&entry) + entry.d_reclen - kWord, kWord);
    if (word_at < 0) word |= (std::uint64_t{1} << (8 * -word_at)) - 1;
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    const std::uint64_t zeros = (word - kOnes) & ~word & (kOnes << 7);
    if (zeros != 0) {
      return std::string_view(entry.d_name,
                              static_cast<std::size_t>(word_at + std::countr_zero(zeros) / 8));
    }
  }
  return std::string_view(entry.d_name);
}

const char* filesystem_label(long magic) {
  switch (magic) {
    case 0x4d44:
      return "FAT";  // msdos and vfat
    case 0x9660:
      return "CDFS";  // ISO 9660
    case 0xEF53:
      return "EXT4";  // ext2, ext3 and ext4 share the magic
    case 0x01021994:
      return "TMPFS";
    case 0x9123683E:
      return "BTRFS";
    case 0x58465342:
      return "XFS";
    case 0x2011BAB0:
      return "EXFAT";
    case 0x5346544e:
      return "NTFS";
    case 0x794c7630:
      return "OVERLAYFS";
    default:
      return nullptr;
  }
}

// What one getdents64 call may fill: large enough that a directory of a few thousand entries
// is read in a call or two.
constexpr std::size_t kListingBuffer = 64 * 1024;

// The listing buffer of the calling thread, taken from the heap at its first listing and kept
// for its life; nullptr when no memory is left. Off the stack, since the walk may run under a
// stack limit of a few dozen KiB (`ulimit -s`); one per thread, since the workers that read
// ahead list directories at the same time as the walk; kept, since the walk lists one directory
// after another.
char* listing_buffer() {
  thread_local std::vector<char> buffer;
  if (buffer.empty()) {
    try {
      buffer.resize(kListingBuffer);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return buffer.data();
}
static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= alignof(struct dirent64));

// The file system of each open directory descriptor, where known: one mount has one file system,
// so a directory opened without crossing a mount takes its parent's answer, and the walk asks the
// system once per mount instead of once per directory. Every directory descriptor the host opens
// gets its entry set at the opening and cleared at the closing, so that a reused number never
// finds an old answer. Each entry is one atomic word, since the threads that read listings ahead
// open and close descriptors too; an entry is only ever written by the thread that holds its
// descriptor.
class FilesystemCache {
 public:
  bool known(int fd, long& magic) const {
    if (!covers(fd)) return false;
    const std::uint64_t entry = entries_[fd].load(std::memory_order_relaxed);
    if ((entry & kKnown) == 0) return false;
    magic = static_cast<long>(entry & kMagic);
    return true;
  }
  void learn(int fd, long magic) {
    if (covers(fd)) {
      entries_[fd].store(kKnown | (static_cast<std::uint64_t>(magic) & kMagic),
                         std::memory_order_relaxed);
    }
  }
  void inherit(int fd, int parent) {
    if (covers(fd)) {
      const std::uint64_t entry =
          covers(parent) ? entries_[parent].load(std::memory_order_relaxed) : 0;
      entries_[fd].store(entry, std::memory_order_relaxed);
    }
  }
  void forget(int fd) {
    if (covers(fd)) entries_[fd].store(0, std::memory_order_relaxed);
  }

 private:
  // The walk holds one descriptor per level of a path of at most 259 bytes, and the read-ahead a
  // few more; descriptors beyond the table are simply asked every time.
  static constexpr int kDescriptors = 1024;
  // A file-system magic number is 32 bits wide; the bit above says the entry is known.
  static constexpr std::uint64_t kMagic = 0xFFFFFFFF;
  static constexpr std::uint64_t kKnown = std::uint64_t{1} << 32;
  static bool covers(int fd) { return fd >= 0 && fd < kDescriptors; }

  std::atomic<std::uint64_t> entries_[kDescriptors] = {};
};

class PosixFileSystem final : public FileSystem {
 public:
  PathRules path_rules() const override { return kPosixPaths; }
  bool deletes_read_only_files() const override { return false; }

  // --- Directories ---------------------------------------------------------------------------

  int open_directory(const char* path) override {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail_with_errno();
    filesystems_.forget(fd);
    return fd;
  }

  // The listed id is not compared: see EntryName.
  int open_directory_at(int dir, EntryName entry) override {
    const char* const name = entry.stored;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // Opened first so that it fails rather than cross into another mount: a directory opened
    // that way is on its parent's file system, whose name is then already known.
    int first_error = 0;
    if (openat2_works_.load(std::memory_order_relaxed)) {
      struct open_how how {};
      how.flags = static_cast<std::uint64_t>(kFlags);
      how.resolve = RESOLVE_NO_XDEV;
      const long fd = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
      if (fd >= 0) {
        filesystems_.inherit(static_cast<int>(fd), dir);
        return static_cast<int>(fd);
      }
      first_error = errno;
    }
    // A mount point, or any failure: the plain opening decides, and gives its own reasons.
    const int fd = ::openat(dir, name, kFlags);
    if (fd >= 0) {
      // Where the plain opening succeeds and openat2 failed for another reason than a mount,
      // openat2 is missing or refused here: it is not tried again.
      if (first_error != 0 && first_error != EXDEV) {
        openat2_works_.store(false, std::memory_order_relaxed);
      }
      filesystems_.forget(fd);
      return fd;
    }
    // O_NOFOLLOW refuses a link with ELOOP: for the walk it is simply not a directory.
    return errno == ELOOP ? fail(err::kNotDirectory) : fail_with_errno();
  }

  int read_directory(int dir, EntrySink& sink) override {
    char* const buffer = listing_buffer();
    if (buffer == nullptr) return fail(err::kNoMemory);
    for (;;) {
      // A listing that does not end (a reader that keeps answering "interrupted", a server that
      // hands the same entries again) gives way to a caught signal, as every other wait does.
      if (first_signal() != 0) return fail(err::kInterrupted);
      const ssize_t got = ::getdents64(dir, buffer, kListingBuffer);
      if (got == 0) return 0;
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail_with_errno();
      }
      for (ssize_t at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
        if (sink.add(name_of(*entry), entry_type(entry->d_type), entry->d_ino) != 0) return -1;
        at += entry->d_reclen;
      }
    }
  }

  int filesystem_name(int dir, char* buffer, std::size_t size) override {
    long magic = 0;
    if (!filesystems_.known(dir, magic)) {
      struct statfs info {};
      if (::fstatfs(dir, &info) != 0) return fail_with_errno();
      magic = static_cast<long>(info.f_type);
      filesystems_.learn(dir, magic);
    }
    if (size == 0) return fail(err::kInvalid);
    const char* label = filesystem_label(magic);
    if (label != nullptr) {
      // A plain copy rather than a formatted print: this runs for every directory of a walk.
      const std::size_t length = std::min(std::strlen(label), size - 1);
      std::memcpy(buffer, label, length);
      buffer[length] = '\0';
    } else {
      std::snprintf(buffer, size, "FS%lX", static_cast<unsigned long>(magic));
    }
    return 0;
  }

  // Above the standard streams, so that a duplicate never takes the number of one that was
  // closed when the program started.
  int duplicate_directory(int dir) override {
    const int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, kStderr + 1);
    if (fd < 0) return fail_with_errno();
    filesystems_.inherit(fd, dir);
    return fd;
  }

  int close(int fd) override {
    filesystems_.forget(fd);
    return ::close(fd) == 0 ? 0 : fail_with_errno();
  }

  // --- Status, modes, deletion and names -----------------------------------------------------

  int status(const char* path, Status& out) override {
    struct stat st {};
    if (::stat(path, &st) != 0) return fail_with_errno();
    fill(st, out);
    return 0;
  }

  int status_of(int fd, Status& out) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail_with_errno();
    fill(st, out);
    return 0;
  }

  int status_at(int dir, EntryName entry, Status& out) override {
    struct stat st {};
    if (::fstatat(dir, entry.stored, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_with_errno();
    fill(st, out);
    return 0;
  }

  // On a network or FUSE file system that keeps no attributes, a status query is a lookup and a
  // second request for attributes, though the lookup answered them: the identity asks for none
  // beyond the lookup (nor any of an open directory). The lookup itself is made as for fstatat.
  int identity_at(int dir, EntryName entry, Status& out) override {
    return identity(dir, entry.stored, AT_SYMLINK_NOFOLLOW, out);
  }
  int identity_of(int dir, Status& out) override { return identity(dir, "", AT_EMPTY_PATH, out); }

  int make_writable_at(int dir, EntryName entry, std::uint32_t& previous) override {
    return with_entry(dir, entry.stored, [&](int fd, const struct stat& st) {
      previous = st.st_mode & 07777;
      if (S_ISLNK(st.st_mode) || (st.st_mode & S_IWUSR) != 0) return 0;
      // The file systems that refuse to delete a read-only file (SMB shares) know files by path:
      // once the retry took this name, nothing could put the mode of another name back.
      if (st.st_nlink > 1) return fail(err::kAccess);
      return change_mode(fd, (st.st_mode & 07777) | S_IWUSR);
    });
  }

  int restore_attributes_at(int dir, EntryName entry, std::uint32_t previous) override {
    return with_entry(dir, entry.stored, [&](int fd, const struct stat& st) {
      if (S_ISLNK(st.st_mode) || (st.st_mode & 07777) == previous) return 0;
      return change_mode(fd, static_cast<mode_t>(previous & 07777));
    });
  }

  // "No such file" is the deletion's own answer here: see FileSystem::remove_at.
  int remove_at(int dir, EntryName entry) override {
    return ::unlinkat(dir, entry.stored, 0) == 0 || errno == ENOENT ? 0 : fail_with_errno();
  }

  void upper_case(unsigned char* bytes, std::size_t count) override {
    const locale_t locale = user_locale();
    for (std::size_t i = 0; i < count; ++i) {
      const int upper = locale != nullptr ? ::toupper_l(bytes[i], locale) : std::toupper(bytes[i]);
      bytes[i] = static_cast<unsigned char>(upper);
    }
  }

 private:
  static int identity(int dir, const char* name, int flags, Status& out) {
    struct statx stx {};
    if (::statx(dir, name, flags | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &stx) != 0) {
      return fail_with_errno();
    }
    out = Status{};
    out.mode = stx.stx_mode;
    out.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    out.ino = stx.stx_ino;
    return 0;
  }

  FilesystemCache filesystems_;
  std::atomic<bool> openat2_works_ = true;
};

}  // namespace

FileSystem& file_system() {
  static PosixFileSystem files;
  return files;
}

}  // namespace host::posix
