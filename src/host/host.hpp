// The program's one door to the operating system.
//
// Every call into the host's system interface is made through a Host. The POSIX host is in
// host_posix.cpp, and it is the only source file that includes a system header; tests put a fake
// host (fake_host.hpp) in its place. Another host is added as another host_*.cpp beside it.
//
// Error convention, for the whole program:
//   - An operation that can fail returns an int (or a long count): 0 or a count on success, -1 on
//     failure. Nothing is thrown; memory exhaustion is caught where memory is taken.
//   - On failure the reason is left in host::error_code, already translated into the numbering of
//     the program's message table (the err:: codes below). The host's own numbers never leave the
//     host layer, except as an err::unknown_host_error() for numbers the table has no entry for.
//   - After a success host::error_code means nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace host {

// The error code of the convention above: one for each thread, so that the threads that read
// listings ahead of the walk (fstree/readahead.hpp) keep their own.
inline thread_local int error_code = 0;

inline int fail(int code) {
  error_code = code;
  return -1;
}

// Codes of the message table that the program itself sets or tests for.
namespace err {
inline constexpr int kNotPermitted = 1;
inline constexpr int kNoEntry = 2;
inline constexpr int kInterrupted = 4;
inline constexpr int kIo = 5;
inline constexpr int kBadDescriptor = 9;
inline constexpr int kWouldBlock = 11;  // "Resource temporarily unavailable"
inline constexpr int kNoMemory = 12;
inline constexpr int kAccess = 13;
inline constexpr int kBusy = 16;  // "Resource busy"
inline constexpr int kNotDirectory = 20;
inline constexpr int kInvalid = 22;
inline constexpr int kTooManyOpenFilesInSystem = 23;
inline constexpr int kTooManyOpenFiles = 24;
inline constexpr int kFileTooLarge = 27;
inline constexpr int kDiskFull = 28;
inline constexpr int kReadOnlyFileSystem = 30;
inline constexpr int kBrokenPipe = 32;
inline constexpr int kNameTooLong = 38;

// A host error number with no entry in the table is kept, offset so that it can never be taken
// for a table code; the message for it is "Unknown error N" with the host's own N.
inline constexpr int kHostErrorBase = 1 << 16;
constexpr int unknown_host_error(int host_number) {
  return kHostErrorBase + host_number;
}
}  // namespace err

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
// operations of Host) names it so. `stored` is the name as stored, NUL-terminated, never a shown
// copy; `listed_id` is the file id that the listing gave for it (EntrySink::add), 0 where it gave
// none. A host whose listings' ids can be trusted checks that what it opened by the name has that
// id, and takes an entry with another as gone (kNoEntry) without doing anything to it; the POSIX
// host cannot trust them (a FUSE file system may list other numbers than it reports), and 0
// checks nothing anywhere.
struct EntryName {
  const char* stored = "";
  std::uint64_t listed_id = 0;
};

// What a standard stream writes to, as far as the cleaning step must know it: it never deletes
// the file that receives the program's own report.
struct StreamTarget {
  enum class Kind : std::uint8_t {
    none,  // no disk file: a pipe, a console, a device, a closed stream
    file,  // a disk file, with `dev` and `ino` as status_at gives them for it
    // A disk file whose `ino` is known but not its volume: the cleaning step takes it to be on
    // the start directory's volume, which is the only one whose files the walk can delete on a
    // host that answers this (its walk never enters a volume mounted below the start).
    file_on_unknown_volume,
  };
  Kind kind = Kind::none;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

// What is known of standard input before it is read, for the Ctrl-Z rule of regular files.
struct InputInfo {
  bool regular_file = false;
  std::int64_t size = 0;    // only for a regular file
  std::int64_t offset = 0;  // the read position when asked, only for a regular file
};

// The room that a standard stream has left in its file, as far as the host can tell.
struct StreamRoom {
  bool limited = false;    // false: no file (a pipe, a terminal), or no limit known
  std::int64_t bytes = 0;  // how many more bytes a write may add
  int code = 0;            // what a write beyond them fails with: kFileTooLarge or kDiskFull
};

// How the host writes paths: which characters part them. Each host answers once, in one place
// (Host::path_rules), and the walk and the status query ask it instead of knowing the hosts.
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

// How a terminal shows the bytes of a path beyond ASCII, as far as keeping a file name from acting
// on it needs to know (console::path()).
enum class TerminalText : std::uint8_t {
  // The host hands the terminal characters, converted from UTF-8 itself (a Windows console).
  characters,
  // The locale's character set is UTF-8: a byte that is not part of valid UTF-8 is dropped or
  // replaced by the terminal, or taken as a C1 control.
  utf8,
  // Another character set, of the ISO 8859 kind: the bytes 0x80 to 0x9F are C1 controls.
  other,
};

// Descriptors are plain ints; kNoDescriptor is never a valid one.
inline constexpr int kNoDescriptor = -1;
inline constexpr int kStdin = 0;
inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

// A thread that Host::start_thread started: join() waits for its end, and gives its stack back;
// detach() lets it end alone (after a signal, when the process is about to end), and its stack
// may then stay mapped until the process ends. Destroyed still running, it is joined.
class Thread {
 public:
  class Running {
   public:
    virtual ~Running() = default;
    virtual void join() = 0;
    virtual void detach() = 0;
  };

  Thread() = default;
  explicit Thread(std::unique_ptr<Running> running) : running_(std::move(running)) {}
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& other) noexcept {
    join();
    running_ = std::move(other.running_);
    return *this;
  }
  ~Thread() { join(); }

  void join() {
    if (running_) running_->join();
    running_.reset();
  }
  void detach() {
    if (running_) running_->detach();
    running_.reset();
  }

 private:
  std::unique_ptr<Running> running_;
};

class Host {
 public:
  virtual ~Host() = default;

  // --- The command line ----------------------------------------------------------------------
  // Replaces `argc` and `argv`, main()'s own, by the program's arguments as UTF-8 text, valid for
  // the rest of the run. Where main() gets them as the program takes them (POSIX: the bytes as
  // they were given) they stay as they are; Windows takes them again from the system as UTF-16,
  // since main()'s may have come through a code page that turns look-alikes into '/' or '\'.
  // There an argument that is not valid UTF-16 keeps its lone surrogates in bytes that are not
  // UTF-8, so that a path made of it fails with kInvalid instead of naming another file.
  // Returns 0, or -1 with kNoMemory.
  virtual int arguments(int& /*argc*/, const char* const*& /*argv*/) { return 0; }
  // Where the host would resolve the start path `path` against something that the path itself
  // does not show, the full path that the walk will take it for; otherwise "". On Windows that is
  // a drive-relative path ("c:", "c:dir"), resolved against the drive's current directory, which
  // only cmd.exe keeps (elsewhere it is the drive's root). Returns 0, or -1 with the error code.
  virtual int implied_full_path(const char* /*path*/, std::string& out) {
    out.clear();
    return 0;
  }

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
  virtual int close(int fd) = 0;

  // The host's path rules (see PathRules).
  virtual PathRules path_rules() const = 0;
  // Empty when the walk may run here; otherwise why it must not, as a line for standard error.
  // Asked first, before the warning screen: a program that will not walk asks for no "yes".
  virtual std::string_view walk_refusal() = 0;

  // --- Status ------------------------------------------------------------------------------
  // Status of a path, following links (used for the start path only).
  virtual int status(const char* path, Status& out) = 0;
  // Status of an open descriptor.
  virtual int status_of(int fd, Status& out) = 0;
  // Status of the entry `entry` of the open directory `dir`, never following a link.
  virtual int status_at(int dir, EntryName entry, Status& out) = 0;

  // --- Files -------------------------------------------------------------------------------
  // Clears the read-only attribute (adds owner write) of the entry `entry` of `dir` and leaves
  // every other mode bit as it is. A link is left alone, and so is whatever it points to.
  // `previous` receives the attribute word as it was (on POSIX the permission bits), for
  // restore_attributes_at; it is meaningful only after a success.
  virtual int make_writable_at(int dir, EntryName entry, std::uint32_t& previous) = 0;
  // Puts back the attribute word that make_writable_at gave, on the same entry, never through a
  // link: a file whose deletion failed after all must not stay writable because of this program.
  virtual int restore_attributes_at(int dir, EntryName entry, std::uint32_t previous) = 0;
  // Deletes the non-directory entry `entry` of `dir`.
  virtual int remove_at(int dir, EntryName entry) = 0;
  // Whether remove_at deletes a read-only file as it deletes any other, taking itself whatever
  // way past the attribute the host has, so that none of its failures is one that making the
  // file writable first would mend: the caller then never tries that. (On POSIX a file's mode
  // does not keep it from being deleted, but a file system such as an SMB mount may refuse a
  // read-only file, and the caller goes that long way.)
  virtual bool deletes_read_only_files() const = 0;

  // How long a listing takes here without waiting for its device (see ListingPace).
  virtual ListingPace listing_pace() const { return {}; }

  // --- National language support -------------------------------------------------------------
  // Converts the bytes to upper case in place by the case map of the user's locale.
  virtual void upper_case(unsigned char* bytes, std::size_t count) = 0;

  // --- Console -----------------------------------------------------------------------------
  virtual long read(int fd, char* buffer, std::size_t size) = 0;
  // Writes at most `size` bytes and returns how many were taken. A destination that cannot take
  // any now and was opened not to wait fails with kWouldBlock: see wait_writable(). Once a
  // signal or console event has been noted (caught_signal() is not 0), no write waits for its
  // destination for more than about a second: a write under way when the signal comes is cut
  // short at once, a later one after about a second of waiting; either returns the count taken
  // so far, or fails with kInterrupted when it took nothing, so that a program asked to end
  // never waits for a reader that never comes. (On Windows only the walking thread's output
  // writes are cut short, never anything else it does: see console_windows.cpp.)
  virtual long write(int fd, const char* data, std::size_t size) = 0;
  // Waits until `fd`, whose write failed with kWouldBlock, can take bytes again. Returns 0, or
  // -1 with kInterrupted as soon as signals_noted() is no longer `noted` (at once where it
  // already differs), after about a second where a signal was noted before the wait, or with
  // the error of the wait itself. A return of 0 promises nothing: the next write tells.
  virtual int wait_writable(int fd, unsigned long noted) = 0;
  virtual bool is_terminal(int fd) = 0;
  // How a terminal shows text here (POSIX: by the character set of the locale's LC_CTYPE, read
  // from the environment). Loading the locale costs more than a walk of a small tree: it is
  // asked only once a path is to be shown on a terminal, and the answer is kept.
  virtual TerminalText terminal_text() = 0;
  // Keeps the terminals that standard output and standard error are on from throwing away the
  // output queued for them when the user types an interrupt or quit character (POSIX: sets
  // their NOFLSH), until restore_terminals(). A terminal that already keeps it, or whose
  // settings cannot be changed, is left as it is.
  virtual void keep_terminal_output() = 0;
  // Puts back what keep_terminal_output() changed, and nothing else; does nothing where it
  // changed nothing.
  virtual void restore_terminals() = 0;
  virtual InputInfo input_info(int fd) = 0;
  // What the standard stream `fd` writes to, learnt without any access right to it (a stream
  // opened for writing only may not even read its file's attributes). Returns 0, or -1 with the
  // reason for a disk file whose identity cannot be learnt at all.
  virtual int stream_target(int fd, StreamTarget& out) = 0;

  // Where the standard stream `fd` is a regular file, how many more bytes a write to it may add
  // (POSIX: the file-size limit of the process beyond its write position, and the free space of
  // its file system, whichever is less). Other writers may take some of that room meanwhile.
  virtual StreamRoom stream_room(int fd) = 0;

  // --- Threads -------------------------------------------------------------------------------
  // Starts `work` on a thread of its own, with a stack sized for reading a directory and its
  // allocations in the program's one heap, so that threads cost little memory and address
  // space; joined, the thread gives its stack back at once. A signal of the program's that
  // reaches the thread (sent to it alone) is passed on to the thread that called
  // catch_signals(), so that it reaches the thread that walks and interrupts whatever that waits
  // for. Throws std::system_error when no thread can be had. Every operation above may be
  // called from several threads at once, on different descriptors.
  virtual Thread start_thread(std::function<void()> work);
  // Runs `body`, the program's own work, on a stack with room for `needed` bytes, whatever stack
  // limit the program was started with: on the calling thread where its limit leaves that much,
  // otherwise on a thread with a stack of that size, which the calling thread waits for.
  // Returns what `body` returns, or -1 with host::error_code set, having run nothing, when no
  // such thread can be had.
  virtual int run_with_stack(std::size_t /*needed*/, const std::function<int()>& body) {
    return body();
  }

  // --- Signals -------------------------------------------------------------------------------
  // Called first thing: from then on a write that its destination refuses (a pipe that nobody
  // reads any more, a file grown to the size limit of the process) fails with its error
  // (kBrokenPipe, kFileTooLarge) instead of ending the process, so that the program can say so
  // and keep its report. A host where refused writes simply fail does nothing here.
  virtual void make_refused_writes_fail() = 0;
  // Called once the user has said "yes". From then on every signal that would end the process
  // when sent to it from outside (an interrupt, a termination or hang-up request, a CPU-time
  // limit, a user or timer signal; not a fault of the program itself) is only noted, so that
  // the program stops between two files and writes out its report first; a signal that the
  // process was started with ignored stays ignored. A noted signal cuts short a write or wait
  // that it interrupts: the write returns the count taken so far or fails with kInterrupted.
  // Before this call every such signal keeps its default action, since nothing has been changed
  // yet.
  virtual void catch_signals() = 0;
  // Called once the user has said "yes", before catch_signals(), with what writes out the lines
  // that the program holds unwritten; it may be called from any thread at any time, and writes
  // no line twice nor tears one (see console::Output). A host whose process is ended from outside
  // a short while after an event, whatever the walking thread waits for (Windows: a closed
  // console, a logoff, a shutdown), calls it from another thread when such an event comes.
  // Called again with an empty function before what `write_out` uses goes away; that waits for
  // a call under way to end. A host with no such event has nothing to do.
  virtual void write_out_at_close(const std::function<void()>& /*write_out*/) {}
  // The first signal noted since catch_signals(), or 0.
  virtual int caught_signal() = 0;
  // How many signals have been noted since catch_signals() (0 before): read before a write or a
  // wait and again after, it tells whether a signal came in between.
  virtual unsigned long signals_noted() = 0;
  // Ends the process by `signal`, a value that caught_signal() returned, as the signal itself
  // would have (without leaving a core file behind: the program stopped cleanly).
  [[noreturn]] virtual void end_by_signal(int signal) = 0;
};

// A thread of the C++ library's own, for a host that has nothing better.
inline Thread Host::start_thread(std::function<void()> work) {
  class Standard final : public Thread::Running {
   public:
    explicit Standard(std::function<void()> work) : thread_(std::move(work)) {}
    void join() override { thread_.join(); }
    void detach() override { thread_.detach(); }

   private:
    std::thread thread_;
  };
  return Thread(std::make_unique<Standard>(std::move(work)));
}

// How the program was built, where the host decides by it.
struct Build {
  // A build for the project's own tests (the CMake option MORVANTE_WINE_TEST_BUILD): under wine,
  // which the Windows host otherwise refuses (see walk_refusal), it walks where the environment
  // holds MORVANTE_UNDER_WINE=1, for the tests' trees, which hold no links of the Unix side. The
  // program that is shipped is never built so.
  bool walks_under_wine_for_tests = false;
};

// The host that the program runs on, built as `build` says at the first call.
Host& system_host(Build build = {});

}  // namespace host
