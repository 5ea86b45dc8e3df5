// Reading ahead: on a cold disk or a network file system the walk would wait for one listing after
// another, so the listings of directories that it will enter soon are read on a few worker threads
// while it goes on. The walk itself stays on its own thread, depth first and in listing order; the
// workers only open (relative to a directory the walk holds open, never through a link) and read,
// and hand the listing over with its open directory. Whatever they cannot do, the walk does itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fstree/dirlist.hpp"
#include "host/host.hpp"

namespace fstree {

// Whether listings come so slowly that reading ahead pays. A listing "waited" when it took much
// longer than its system calls need: far longer than a close (which never waits for the device,
// and so tells what a system call costs here, also under a tracer), beyond a floor, and beyond
// what its number of entries explains. Reading ahead is worth it while most recent listings
// waited, and stops when they no longer do: a hot cache must not pay for threads.
class Pace {
 public:
  using Duration = std::chrono::nanoseconds;

  // Opening and reading a listing of `entries` entries took `took`.
  void listed(Duration took, std::size_t entries);
  // Closing a directory took `took`.
  void closed(Duration took);
  // Whether to read ahead now.
  bool slow() const { return slow_; }

 private:
  // Recent listings that waited, in 1/256: each listing moves it an eighth of the way.
  int waited_share_ = 0;
  Duration close_ = Duration::zero();  // what a close takes here, smoothed
  bool slow_ = false;
};

// The worker threads and the listings they read ahead. Bounded: at most `listings` listings (and
// as many open directories) are asked for, being read or waiting for the walk at a time.
class ReadAhead {
 public:
  struct Limits {
    std::size_t threads = 8;
    std::size_t listings = 16;
  };
  using Ticket = std::size_t;
  static constexpr Ticket kNoTicket = static_cast<Ticket>(-1);

  ReadAhead(host::Host& host, Limits limits);
  // Withdraws what is asked for, lets the workers finish what they are reading, and closes every
  // listing not taken.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Asks for the subdirectory `name` of the open directory `parent`, which its listing gave with
  // `listed_id`, to be opened and read with `keep`. Deeper requests are served first, and of one
  // depth the earlier: the walk needs them in that order. kNoTicket when the bound is reached or
  // no worker can be started.
  Ticket request(int parent, std::string_view name, std::uint64_t listed_id, const Keep& keep,
                 std::size_t depth);
  // Whether another request would be refused for the bound.
  bool full() const;
  // Whether any listing (and so an open directory) is asked for or held.
  bool busy() const;

  // The listing of a ticket, after waiting while it is being read. True: the worker's listing is
  // swapped into `listing` (which must be closed), with how long it took to open and read and
  // how many entries it read. False: the walk must open and read the directory itself, since the
  // worker failed or had not begun yet (the request is then withdrawn).
  bool take(Ticket ticket, std::unique_ptr<Listing>& listing, Pace::Duration& took,
            std::size_t& entries);
  // Withdraws a ticket whose directory the walk will not enter, waiting while it is being read:
  // the walk may close the parent once this returns.
  void drop(Ticket ticket);

 private:
  enum class State { free, queued, reading, read, failed };
  struct Slot {
    State state = State::free;
    int parent = host::kNoDescriptor;
    std::string name;
    std::uint64_t listed_id = 0;
    Keep keep;
    std::size_t depth = 0;
    std::uint64_t order = 0;
    std::unique_ptr<Listing> listing;
    Pace::Duration took{};
    std::size_t entries = 0;
  };

  bool start_workers();
  void work();
  // The queued slot to read next, or nullptr.
  Slot* next_queued();

  host::Host& host_;
  const Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable queued_;  // a request came, or the end
  std::condition_variable read_;    // a worker finished a request
  std::vector<Slot> slots_;
  std::vector<std::thread> workers_;
  bool no_workers_ = false;  // starting them failed: the walk reads everything itself
  bool ending_ = false;
  std::uint64_t next_order_ = 0;
};

}  // namespace fstree
