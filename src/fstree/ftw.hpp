// The walk over a directory tree: depth first, pre-order, each directory in listing order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "fstree/dirlist.hpp"
#include "fstree/readahead.hpp"
#include "fstree/walk_host.hpp"

namespace fstree {

// Entry kinds.
inline constexpr int FTW_F = 0;   // the status query succeeded and the entry is not a directory
inline constexpr int FTW_D = 1;   // a directory, the start directory included
inline constexpr int FTW_NS = 3;  // the status query failed

// The longest entry path, in bytes.
inline constexpr std::size_t kMaxPath = 259;

// What the callback gets for one entry. Its kind and status are worked out when first asked, so
// that a callback that only looks at names costs no status query for a plain file.
class Entry {
 public:
  // `shown_name` is where the entry's name begins in `path`.
  Entry(host::FileSystem& host, const char* path, const char* shown_name, int directory,
        const char* name, host::EntryType listed_type, std::uint64_t listed_id);
  // The start directory, whose status is already known.
  Entry(host::FileSystem& host, const char* path, const host::Status& status);

  // The entry path: its directory's path, a '/' unless the host's path rules put none there
  // (host::PathRules), the name as shown. Valid during the call only.
  const char* path() const { return path_; }
  // The base name: the part of the path after its last separator, that is the name as shown
  // (for the start directory, its whole path).
  const char* base_name() const { return shown_name_; }
  // The open directory that holds the entry, and the entry's stored name in it: every operation
  // on the entry goes through these. The start directory has no such pair (kNoDescriptor).
  int directory() const { return directory_; }
  const char* name() const { return name_; }
  // The stored name with the listing's file id, as the host's operations on the entry take it.
  host::EntryName entry_name() const { return {name_, listed_id_}; }
  // What the directory listing said of the entry, before any status query.
  host::EntryType listed_type() const { return listed_type_; }
  // The file id that the listing gave (the inode number on POSIX), or 0 where it gave none.
  std::uint64_t listed_id() const { return listed_id_; }

  // FTW_F, FTW_D or FTW_NS. The first call asks the host for the entry's own status (a link is
  // never followed, and so is an FTW_F); later calls answer from memory.
  int kind();
  // The status record; meaningless when kind() is FTW_NS.
  const host::Status& status();
  bool kind_known() const { return kind_ != kUnknown; }

  // The walk has opened the entry as a directory, which tells its kind as surely as a status
  // query would: FTW_D, with the status asked of `fd` when it is wanted.
  void opened_as_directory(int fd);

 private:
  static constexpr int kUnknown = -1;

  host::FileSystem& host_;
  const char* path_;
  const char* shown_name_;
  int directory_;
  const char* name_;
  host::EntryType listed_type_;
  std::uint64_t listed_id_ = 0;
  int kind_ = kUnknown;
  int opened_ = host::kNoDescriptor;
  bool status_known_ = false;
  host::Status status_{};
};

// How a walk reads its directories.
struct WalkOptions {
  // The entries the caller may want of those that are neither directories nor of unknown type:
  // the others are left out of the listings and never reported (see Keep). Without a filter
  // every entry is reported.
  Filter filter = nullptr;
  // Whether listings are read ahead on worker threads (see readahead.hpp): while listings come
  // slowly, as from a cold disk; always (for tests); or never. Read ahead, a directory is opened
  // and read before the callbacks of the entries listed before it, not only before its own, and
  // before the walk reaches the directories above it; the callbacks, the order and the results
  // are those of the walk without it.
  enum class ReadAheadMode { when_slow, always, never };
  ReadAheadMode read_ahead = ReadAheadMode::when_slow;
  ReadAhead::Limits read_ahead_limits{};
  // Called on the walk's thread when the host has no descriptor or memory left for the walk: lets
  // go of what the caller holds for work of its own beside the walk (threads, descriptors), as
  // reading ahead lets go of its own, so that neither makes the walk fail where it would not have
  // without. True when it let go of anything: what failed is then tried again.
  std::function<bool()> give_back;
  // Called on the walk's thread with what each close that the walk timed took (see
  // host::ListingPace): a close never waits for the device, so it tells what a system call costs
  // here, many times more under a tracer.
  std::function<void(std::chrono::nanoseconds)> close_timed;
};

namespace detail {

// Everything of the walk but the callback: the path buffer, a listing for each level of the
// current path (kept from one directory to the next), and the read-ahead.
class WalkCore {
 public:
  WalkCore(const WalkHost& host, WalkOptions options);
  ~WalkCore();
  WalkCore(const WalkCore&) = delete;
  WalkCore& operator=(const WalkCore&) = delete;

  // Checks the start path and asks its status into `status`, and copies the path into the path
  // buffer: 0, or -1 with host::error_code set.
  int begin(const char* path, host::Status& status);
  const char* path() const { return path_; }
  // Opens and reads the start directory as level 0: 0, or -1.
  int open_start();

  // The next entry of a level's listing, or nullptr at its end.
  const Dirent* next(std::size_t level) {
    Level& current = levels_[level];
    return current.abandoned ? nullptr : current.listing->next();
  }
  // Writes the entry's name into the path buffer behind its directory's path: 0; 1 for "." and
  // "..", and for an entry of a directory that the walk no longer finds where it found it (see
  // verify_levels), which are passed over; -1 with kNameTooLong when the entry path would be too
  // long.
  int place(std::size_t level, const Dirent& dirent);
  // The entry as the callback gets it. A listed directory is opened first (or taken from what
  // was read ahead), which tells its kind; an entry of unknown type has its status asked. None
  // for a listed directory of a directory that the walk no longer finds where it found it (see
  // verify_levels), which is passed over with the rest of that directory.
  std::optional<Entry> prepare(std::size_t level, const Dirent& dirent);
  // After the callback: when the entry is a directory, reads its listing as level + 1 and
  // answers 1; answers 0 for any other entry, -1 with host::error_code set for a failure.
  int enter(std::size_t level, const Dirent& dirent, Entry& entry);
  // Ends a level: closes its listing, withdrawing whatever was asked for below it.
  void leave(std::size_t level);

 private:
  using Clock = std::chrono::steady_clock;
  struct Frontier;
  // A directory asked for ahead of the walk.
  struct Request {
    std::size_t position;  // of the directory in its listing
    std::size_t room;      // asked with this room
    std::size_t names_at;  // where its entries' names go in the path buffer
    ReadAhead::Ticket ticket;
    Listing::Ahead before;  // where its listing's look ahead was before it came to the directory
    // Once it is read: the directories asked for in its listing, relative to the directory the
    // worker holds open, before the walk comes to it.
    std::unique_ptr<Frontier> below;
  };
  // The directories asked for in one listing, in listing order: the next ones ahead, each
  // directory from the position its look ahead had reached on.
  struct Frontier {
    Listing::Ahead ahead;  // how far it has been looked through for directories to ask for
    bool ahead_done = false;
    std::vector<Request> requests;
    std::size_t taken = 0;  // requests[taken] is the next one the walk comes to
  };
  struct Level {
    std::unique_ptr<Listing> listing;
    std::size_t length = 0;  // where the names of its entries go in the path buffer
    Frontier frontier;
    // Read ahead, the directory was opened before the walk came to it: whether its name in the
    // level above has since been seen to lead to it still, and that name.
    bool verified = true;
    host::EntryName name_in_parent;
    bool abandoned = false;  // it did not: none of its entries is reported any more
  };
  // How far one round of asking has come, in the order the walk comes to directories.
  struct Asking {
    std::size_t budget;    // the window: directories asked for at most, from the walk's place on
    std::size_t seen = 0;  // of those, asked for already, passed in that order
  };

  // Makes `level` ready for the directory whose path fills the first `path_length` bytes of the
  // path buffer: 0, or -1 with kNoMemory.
  int start_level(std::size_t level, std::size_t path_length);
  // Where a directory's entries' names go: behind its path of `length` bytes and a separator.
  std::size_t names_at(const char* path, std::size_t length) const;
  // The same for the subdirectory `name` of a directory whose names go at `names_at`.
  std::size_t names_below(std::size_t names_at, std::string_view name) const;
  int open_below(const Level& level, host::EntryName name);
  int read_below(std::size_t level, const Dirent& dirent);
  void release_pending();
  bool reading_ahead() const;
  void ask_ahead();
  void ask_in_walk_order(Asking& asking);
  bool ask_within(Frontier& frontier, const Listing& listing, std::size_t names_at, Asking& asking);
  bool ask_for(Frontier& frontier, const Listing& listing, std::size_t names_at, Asking& asking);
  // Adds a request to the frontier: false, the ticket withdrawn, where there is no memory for it.
  bool keep_request(Frontier& frontier, ReadAhead::Ticket ticket, std::size_t room,
                    std::size_t names_at, const Listing::Ahead& before);
  bool take_back_place(const Asking& asking);
  Frontier* giving_back(Frontier& frontier, std::size_t& after, bool begun_too);
  bool take_read_ahead(Level& level);
  bool verify_levels(std::size_t level);
  void withdraw(Frontier& frontier);
  void give_up_reading_ahead();
  // Gives up reading ahead after the host ran out of descriptors or memory: true when what it
  // held was let go, so that what failed may be tried again.
  bool stop_reading_ahead(int error);
  // Whether the walk times listings and closes, to tell when reading ahead pays.
  bool paced() const;

  const WalkHost host_;
  std::size_t depth_ = 0;  // levels_[depth_] is the deepest open level
  // The directory of the entry being reported, opened before its callback: by the walk
  // (pending_fd_, whose opening took pending_open_ when pending_timed_), or read ahead
  // (pending_ while pending_read_, asked with pending_room_).
  std::unique_ptr<Listing> pending_;
  std::size_t pending_room_ = 0;
  // What was asked for in pending_ while it was read ahead, and where its names go.
  std::unique_ptr<Frontier> pending_below_;
  std::size_t pending_names_at_ = 0;
  // Where the walk stands: the positions of the directories it is in, in their listings, and
  // below them of the directory a request is for (see ReadAhead::request).
  std::vector<std::size_t> place_;
  Pace::Duration pending_open_{};
  std::size_t listings_ = 0;
  std::size_t closes_ = 0;
  std::size_t unverified_ = 0;  // levels open and not verified (Level::verified)
  // ReadAhead::progress() when the walk last asked ahead.
  static constexpr std::uint64_t kNotAsked = static_cast<std::uint64_t>(-1);
  std::uint64_t asked_at_ = kNotAsked;
  // Ended first of all in the destructor: its workers may be opening directories relative to
  // the listings of levels_.
  std::unique_ptr<ReadAhead> read_ahead_;
  std::vector<Level> levels_;
  Pace pace_;
  const WalkOptions options_;
  int pending_fd_ = host::kNoDescriptor;
  bool pending_read_ = false;
  bool pending_timed_ = false;
  bool read_ahead_given_up_ = false;
  const host::PathRules rules_;
  char path_[kMaxPath + 1];
};

// Walks level 0, the start directory, and everything below it. The levels are the core's own,
// not frames of a recursion: the walk's stack stays the same however deep the tree, so that a
// small stack limit holds it everywhere once it holds it at the start.
template <typename Callback>
int walk_directory(WalkCore& core, Callback& callback) {
  std::size_t level = 0;
  // However the walk ends, every level still open is left, the deepest first.
  struct Leave {
    WalkCore& core;
    const std::size_t& level;
    ~Leave() {
      for (std::size_t open = level + 1; open-- > 0;) core.leave(open);
    }
  } leave{core, level};
  for (;;) {
    const Dirent* dirent = core.next(level);
    if (dirent == nullptr) {
      if (level == 0) return 0;
      core.leave(level--);
      continue;
    }
    if (const int placed = core.place(level, *dirent); placed != 0) {
      if (placed < 0) return -1;
      continue;
    }
    std::optional<Entry> entry = core.prepare(level, *dirent);
    if (!entry) continue;
    if (const int result = callback(*entry); result != 0) return result;
    const int entered = core.enter(level, *dirent, *entry);
    if (entered < 0) return -1;
    if (entered > 0) ++level;
  }
}

}  // namespace detail

// Walks the start directory `path` and everything below it: the start directory is reported
// first, then every entry below it (with a filter, only those it lets through, and every
// directory). "." and ".." are neither reported nor entered; a link is never entered nor
// followed below the start path (the start path itself may be one). The callback is called as
// `callback(Entry&)` on the caller's thread: 0 lets the walk go on; any other value stops it at
// once and is ftw's result.
//
// Returns 0 when the whole tree was walked, the callback's value when it returned non-zero, or
// -1 with host::error_code set: kNameTooLong when an entry path would be longer than kMaxPath,
// kNotDirectory when the start path or a directory about to be opened is not a directory,
// kNoMemory when a listing does not fit in memory, kTooManyOpenFiles (or the system's) when no
// descriptor is left, or the host's reason for a status query of the start path that failed or
// for a directory that vanished before it was opened. A directory that cannot be read otherwise
// keeps the names read before the failure (none when it cannot be opened) and the walk goes on;
// an entry whose status query fails is reported as FTW_NS and not entered. Once the host has
// noted a signal, the walk opens no directory and waits for nothing read ahead any more, since
// its callback is about to stop it: a directory reported then is not entered. `depth` is
// accepted and not used.
template <typename Callback>
int ftw(const char* path, Callback&& callback, int /*depth*/, const WalkHost& host,
        const WalkOptions& options = {}) {
  detail::WalkCore core(host, options);
  host::Status status;
  if (core.begin(path, status) != 0) return -1;
  Entry start(host.files, core.path(), status);
  if (const int result = callback(start); result != 0) return result;
  if (core.open_start() != 0) return -1;
  return detail::walk_directory(core, callback);
}

}  // namespace fstree
