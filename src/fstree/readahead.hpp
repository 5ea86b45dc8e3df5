// Reading ahead: on a cold disk or a network file system the walk would wait for one listing after
// another, so the listings of directories that it will enter soon are read on a few worker threads
// while it goes on. The walk itself stays on its own thread, depth first and in listing order; the
// workers only open (relative to a directory held open, never through a link) and read, and hand
// the listing over with its open directory. Whatever they cannot do, the walk does itself. A
// listing read ahead shows directories before the walk comes to it: they are read ahead too,
// relative to it, so that a tree of few siblings keeps the workers as busy as a wide one.
//
// What it holds at most, whatever the tree (Limits, 8 threads and 128 listings by default):
//  - threads: Limits::threads workers, each on a stack the host maps for it (256 KiB on POSIX)
//    and gives back when it is joined; they are started only as the walk comes to need them;
//  - listings and descriptors: Limits::listings listings asked for, being read or read and not
//    yet taken, each with its one open directory, and no more than the walk's Window allows;
//  - memory: those listings, each as large as its directory's kept names, and a name, its place
//    and a few words for each. A worker that finds no memory for a listing makes the walk give
//    reading ahead up, which returns all of it, as it does when the host runs out of descriptors.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fstree/dirlist.hpp"
#include "fstree/walk_host.hpp"

namespace fstree {

// Whether listings come so slowly that reading ahead pays. A listing "waited" when it took much
// longer than its system calls need: far longer than a close (which never waits for the device,
// and so tells what a system call costs here, also under a tracer), beyond a floor, and beyond
// what its number of entries explains. Reading ahead is worth it while most recent listings
// waited, and stops when they no longer do: a hot cache must not pay for threads. The first few
// listings decide alone, so that a walk whose listings all wait reads ahead from its first ones
// on; the walk times every listing until then (see deciding()).
class Pace {
 public:
  using Duration = std::chrono::nanoseconds;

  // `rule`: what the host says a listing takes without waiting.
  explicit Pace(const host::ListingPace& rule = {}) : rule_(rule) {}

  // Opening and reading a listing of `entries` entries took `took`.
  void listed(Duration took, std::size_t entries);
  // Closing a directory took `took`.
  void closed(Duration took);
  // Whether to read ahead now.
  bool slow() const { return slow_; }
  // Whether the first listings have yet to tell whether they wait: until then every listing and
  // close counts.
  bool deciding() const { return !slow_ && timed_ < kAveraged; }

 private:
  // The first kAveraged listings weigh alike; kFewest of them are needed to decide.
  static constexpr std::size_t kAveraged = 8;
  static constexpr std::size_t kFewest = 3;
  struct Early {
    Duration took;
    std::size_t entries;
  };

  host::ListingPace rule_;
  // Recent listings that waited, in 1/256: each listing moves it an eighth of the way, once
  // kAveraged have.
  int waited_share_ = 0;
  std::size_t timed_ = 0;  // listings counted, up to kAveraged
  // Listings before the first close, counted once it tells what a system call costs.
  std::array<Early, kAveraged> early_{};
  std::size_t early_count_ = 0;
  Duration close_ = Duration::zero();  // what a close takes here, smoothed
  bool slow_ = false;
};

// How many listings are asked for ahead of the walk, and so how many are read at once: as many as
// keep the walk from waiting for them, measured as it takes them. It grows while the walk finds
// the listing it comes to still being read (or not begun), and shrinks again while the walk
// finds them read before it needs them, within [2, most] (or most, where that is smaller).
class Window {
 public:
  explicit Window(std::size_t most);
  // The walk came to a listing asked for: `waited` when it was still being read or not begun.
  void taken(bool waited);
  std::size_t size() const { return size_; }

 private:
  std::size_t most_;
  std::size_t least_;
  std::size_t size_;
  std::size_t ready_ = 0;  // listings found read in a row since the window last changed
};

// The worker threads and the listings they read ahead. Bounded: at most `listings` listings (and
// as many open directories) are asked for, being read or waiting for the walk at a time.
//
// Once the host has noted a signal, the walk is about to stop: nothing waits for a worker any
// more (a directory on a server that never answers would hold the program for ever), and the
// workers still busy are left to end with the process. Whatever host they use must outlive them
// then; the system host does.
class ReadAhead {
 public:
  struct Limits {
    std::size_t threads = 8;
    // Most of them are read and wait for the walk: on a tree of few siblings, what the workers
    // read while the walk waits for one directory lies far ahead of it in the walk's order.
    std::size_t listings = 128;
  };
  using Ticket = std::size_t;
  static constexpr Ticket kNoTicket = static_cast<Ticket>(-1);

  ReadAhead(const WalkHost& host, Limits limits);
  // Withdraws what is asked for, lets the workers finish what they are reading (unless a signal
  // was noted), and closes every listing not taken.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Asks for the subdirectory `name` of the open directory `parent`, which its listing gave with
  // `listed_id`, to be opened and read with `keep`, once wake() tells the workers. `place` is where
  // the walk comes to it: the positions in their listings of the directories from the start down to
  // it. The workers serve the lowest place first, compared position by position, a directory before
  // what is below it: that is the walk's own order, depth first and in listing order. `soon`: the
  // walk comes to it among the next few, and a worker is woken for it however far the workers are
  // ahead. kNoTicket when the bound is reached, no worker can be started, or reading ahead ran out
  // of memory (see starved()).
  Ticket request(int parent, std::string_view name, std::uint64_t listed_id, const Keep& keep,
                 std::span<const std::size_t> place, bool soon = false);
  // Lets the workers that wait see what was asked for since the last call. The walk asks in
  // rounds and wakes them once a round is asked: a worker woken by each request would, on a busy
  // processor, take it from the walk in the middle of its round, and wait for the walk's lock.
  void wake();
  // Whether as many listings are asked for as the window allows now: another request would be
  // refused where the bound is reached.
  bool full() const { return asked_ >= window_.size(); }
  // How many listings the window allows now.
  std::size_t window() const { return window_.size(); }
  // The listing of a ticket once it is read and until it is taken or dropped, for the walk to look
  // for the directories in it (a worker no longer touches it then); nullptr before, and where the
  // worker failed. Takes no lock: the walk looks at every request it holds each time it asks.
  const Listing* peek(Ticket ticket) const;
  // Whether no worker has begun reading the ticket's directory yet.
  bool queued(Ticket ticket) const { return shared_->slots[ticket].state == State::queued; }
  // While the ticket's directory is being read, waits for it, or for another listing to be read:
  // true when another was (the walk may ask for what that listing shows, then wait again), false
  // once this one is no longer being read, or a signal came.
  bool await(Ticket ticket);
  // Grows whenever a listing is read, a place in the bound is freed or the window changes: where
  // it has not since the walk last asked, asking again would find nothing new to ask for.
  std::uint64_t progress() const {
    return changes_ + shared_->reads.load(std::memory_order_relaxed);
  }
  // How many listings are asked for or held.
  std::size_t asked() const { return asked_; }
  // Whether any listing (and so an open directory) is asked for or held.
  bool busy() const { return asked_ != 0; }
  // Whether the workers could not be started, or a worker ran out of memory for a listing:
  // reading ahead must then be given up, so that what it holds goes back to the walk.
  bool starved() const;

  // What a worker tells of a directory it read.
  struct Reading {
    Pace::Duration took{};    // to open and read it
    std::size_t entries = 0;  // read, kept or not
  };

  // The listing of a ticket, after waiting while it is being read. True: the worker's listing is
  // swapped into `listing` (which must be closed), with what the worker tells of it. False: the
  // walk must open and read the directory itself, since the worker failed, had not begun yet,
  // or a signal came while it was being read (the request is then withdrawn).
  bool take(Ticket ticket, std::unique_ptr<Listing>& listing, Reading& reading);
  // Withdraws a ticket whose directory the walk will not enter, waiting while it is being read
  // (but not after a signal): the walk may close the parent once this returns.
  void drop(Ticket ticket);

 private:
  enum class State { free, queued, reading, read, failed };
  // Only the walk makes a slot free or queued: it reads the state without the lock, a worker
  // changes it under the lock.
  struct Slot {
    std::atomic<State> state = State::free;
    int parent = host::kNoDescriptor;
    std::string name;
    std::uint64_t listed_id = 0;
    Keep keep;
    std::vector<std::size_t> place;
    bool waited = false;  // the walk found it being read (see await)
    std::unique_ptr<Listing> listing;
    Reading reading;
  };
  // What the workers share with the walk; each worker holds it too, so that a worker left
  // behind after a signal never outlives what it uses.
  struct Shared {
    Shared(const WalkHost& walked, std::size_t listings) : host(walked), slots(listings) {}
    WalkHost host;
    std::mutex mutex;
    std::condition_variable queued;  // a request came, or the end
    std::condition_variable read;    // a worker finished a request
    std::vector<Slot> slots;
    bool ending = false;
    bool walk_waits = false;     // the walk waits for a worker to finish a listing
    bool starved = false;        // a worker had no memory for a listing
    std::size_t begun = 0;       // slots being read or read, and not yet taken
    std::size_t most_begun = 0;  // beyond it, only a slot the walk comes to sooner is begun
    std::atomic<std::uint64_t> reads = 0;  // listings the workers finished, read or failed
  };

  // Starts workers until there are as many as the window may read at once: false when none runs.
  bool start_workers();
  static void work(const std::shared_ptr<Shared>& shared);
  // The queued slot to read next, or nullptr: the one the walk comes to first, unless as many are
  // begun as may be and the walk comes to it after all of them.
  static Slot* next_queued(Shared& shared);
  // Whether a queued slot may be begun though as many are begun as may be: the walk comes to it
  // sooner than to one of those.
  static bool may_begin_beyond_most(const Shared& shared, const Slot& queued);
  // Waits, the lock held, while the slot is being read; false when a signal came meanwhile.
  bool wait_while_reading(std::unique_lock<std::mutex>& lock, const Slot& slot);
  // Waits, the lock held, until a worker finishes a listing, or for a short while.
  void wait_for_a_reading(std::unique_lock<std::mutex>& lock);
  // The slot is free again, the walk's alone.
  void release(Slot& slot);
  bool signal_noted() const { return shared_->host.signals.caught_signal() != 0; }
  // Tells the workers to end, and waits for them, or, where `leave`, lets them end alone.
  void end_workers(bool leave);

  const Limits limits_;
  std::size_t most_workers_;   // the limit, or as many as could be started
  Window window_;              // the walk's alone
  std::size_t asked_ = 0;      // slots not free
  std::size_t unwoken_ = 0;    // requests since the workers were last woken
  std::uint64_t changes_ = 0;  // places freed and changes of the window (see progress)
  std::size_t freed_ = 0;      // slots begun and taken
  std::shared_ptr<Shared> shared_;
  std::vector<host::Thread> workers_;
  bool no_workers_ = false;  // starting them failed: the walk reads everything itself
};

}  // namespace fstree
