#include "fstree/readahead.hpp"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

namespace fstree {
namespace {

using namespace std::chrono_literals;

// A listing (opening and reading a directory) waited when it took longer than the floor or this
// many closes, whichever is more, plus this much for each entry it read. On this program's test
// machines a hot listing of a small directory takes under 10 us and a hot one of a large
// directory about 0.5 us an entry; a cold one waits 50 us and more for the disk, even a fast one;
// a close takes 2 us, and 40 us under strace, where a small listing takes 150 us.
constexpr Pace::Duration kFloor = 20us;
constexpr int kCloses = 8;
constexpr Pace::Duration kPerEntry = 1us;
// Shares of recent listings that waited, in 1/256, at which reading ahead starts and stops.
constexpr int kAll = 256;
constexpr int kStart = kAll / 2;
constexpr int kStop = kAll / 4;

}  // namespace

void Pace::listed(Duration took, std::size_t entries) {
  // Until a close has told what a system call costs here, no listing tells anything.
  if (close_ == Duration::zero()) return;
  const Duration expected =
      std::max(kFloor, close_ * kCloses) + kPerEntry * static_cast<long>(entries);
  waited_share_ += ((took > expected ? kAll : 0) - waited_share_) / 8;
  if (waited_share_ >= kStart) slow_ = true;
  if (waited_share_ < kStop) slow_ = false;
}

void Pace::closed(Duration took) {
  if (close_ == Duration::zero()) {
    close_ = std::max(took, Duration(1));
    return;
  }
  // A close during which the thread lost the processor counts for no more than four.
  close_ += (std::min(took, close_ * 4) - close_) / 8;
  close_ = std::max(close_, Duration(1));
}

ReadAhead::ReadAhead(host::Host& host, Limits limits)
    : host_(host), limits_(limits), slots_(limits.listings) {}

ReadAhead::~ReadAhead() {
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
    for (Slot& slot : slots_) {
      if (slot.state == State::queued) slot.state = State::free;
    }
  }
  queued_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  // The listings not taken close their directories as they go.
}

bool ReadAhead::start_workers() {
  if (!workers_.empty()) return true;
  if (no_workers_) return false;
  try {
    for (Slot& slot : slots_) slot.listing = std::make_unique<Listing>(host_);
    for (std::size_t i = 0; i < limits_.threads; ++i) {
      workers_.push_back(host_.start_thread([this] { work(); }));
    }
  } catch (const std::bad_alloc&) {
  } catch (const std::system_error&) {
    // No thread (or too few) to be had: those that started serve on; with none, the walk reads
    // everything itself, as it would without reading ahead.
  }
  no_workers_ = workers_.empty();
  return !no_workers_;
}

ReadAhead::Ticket ReadAhead::request(int parent, std::string_view name, std::uint64_t listed_id,
                                     const Keep& keep, std::size_t depth) {
  if (!start_workers()) return kNoTicket;
  {
    const std::lock_guard lock(mutex_);
    const auto free = std::find_if(slots_.begin(), slots_.end(),
                                   [](const Slot& s) { return s.state == State::free; });
    if (free == slots_.end()) return kNoTicket;
    try {
      free->name.assign(name);
    } catch (const std::bad_alloc&) {
      return kNoTicket;
    }
    free->state = State::queued;
    free->parent = parent;
    free->listed_id = listed_id;
    free->keep = keep;
    free->depth = depth;
    free->order = next_order_++;
    queued_.notify_one();
    return static_cast<Ticket>(free - slots_.begin());
  }
}

bool ReadAhead::full() const {
  const std::lock_guard lock(mutex_);
  return std::none_of(slots_.begin(), slots_.end(),
                      [](const Slot& s) { return s.state == State::free; });
}

bool ReadAhead::busy() const {
  const std::lock_guard lock(mutex_);
  return std::any_of(slots_.begin(), slots_.end(),
                     [](const Slot& s) { return s.state != State::free; });
}

ReadAhead::Slot* ReadAhead::next_queued() {
  Slot* best = nullptr;
  for (Slot& slot : slots_) {
    if (slot.state != State::queued) continue;
    if (best == nullptr || slot.depth > best->depth ||
        (slot.depth == best->depth && slot.order < best->order)) {
      best = &slot;
    }
  }
  return best;
}

void ReadAhead::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    Slot* slot = nullptr;
    queued_.wait(lock, [&] { return ending_ || (slot = next_queued()) != nullptr; });
    if (ending_) return;
    slot->state = State::reading;
    const int parent = slot->parent;
    const host::EntryName name{slot->name.c_str(), slot->listed_id};
    const Keep keep = slot->keep;
    Listing& listing = *slot->listing;
    lock.unlock();

    // The slot's name and listing are this worker's alone while the slot is being read.
    const auto start = std::chrono::steady_clock::now();
    const int fd = host_.open_directory_at(parent, name);
    const bool read = fd != host::kNoDescriptor && listing.read(fd, keep) == 0;
    const auto took = std::chrono::steady_clock::now() - start;

    lock.lock();
    slot->state = read ? State::read : State::failed;
    slot->took = std::chrono::duration_cast<Pace::Duration>(took);
    slot->entries = listing.read_count();
    read_.notify_all();
  }
}

bool ReadAhead::take(Ticket ticket, std::unique_ptr<Listing>& listing, Pace::Duration& took,
                     std::size_t& entries) {
  std::unique_lock lock(mutex_);
  Slot& slot = slots_[ticket];
  if (slot.state == State::queued) {
    slot.state = State::free;  // the walk is quicker reading it itself than waiting for a turn
    return false;
  }
  read_.wait(lock, [&] { return slot.state != State::reading; });
  const bool read = slot.state == State::read;
  if (read) {
    std::swap(listing, slot.listing);
    took = slot.took;
    entries = slot.entries;
  }
  slot.state = State::free;
  return read;
}

void ReadAhead::drop(Ticket ticket) {
  std::unique_lock lock(mutex_);
  Slot& slot = slots_[ticket];
  // A worker still opening relative to the parent must be done before the walk closes that.
  read_.wait(lock, [&] { return slot.state != State::reading; });
  if (slot.state == State::read) slot.listing->close();
  slot.state = State::free;
}

}  // namespace fstree
