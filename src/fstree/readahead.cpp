#include "fstree/readahead.hpp"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

namespace fstree {
namespace {

// Shares of recent listings that waited, in 1/256, at which reading ahead starts and stops.
constexpr int kAll = 256;
constexpr int kStart = kAll / 2;
constexpr int kStop = kAll / 4;

// The window starts where a few listings are read at once, grows by two places for each listing
// the walk waits for, and gives up one after so many listings in a row were read before the walk
// came to them: a wait costs the walk a round trip, a place too many only a listing held early.
constexpr std::size_t kFirstWindow = 4;
constexpr std::size_t kLeastWindow = 2;
constexpr std::size_t kGrowth = 2;
constexpr std::size_t kReadyToShrink = 64;

// A large window holds many more listings than the workers read at once. The walk asks for them in
// its order, and a listing read shows directories that come before those asked after it: they take
// the places of the last ones asked, which must then still be waiting for a worker, or they would
// have been read for nothing. So the workers begin no more than half the window (but at least this
// many) before the walk takes them.
constexpr std::size_t kLeastBegun = 16;

// Where the workers are that far ahead, one that waits is woken after so many listings were
// taken, so that it reads several at a go rather than one for each time it is woken.
constexpr std::size_t kFreedToWake = 8;

std::size_t most_begun(std::size_t window) {
  return std::max(window / 2, kLeastBegun);
}

// Whether the walk comes to `one` before `other`: position by position, a directory before what is
// below it.
bool sooner(const std::vector<std::size_t>& one, const std::vector<std::size_t>& other) {
  return std::lexicographical_compare(one.begin(), one.end(), other.begin(), other.end());
}

}  // namespace

void Pace::listed(Duration took, std::size_t entries) {
  // Until a close has told what a system call costs here, no listing tells anything: the first
  // few are kept for it.
  if (close_ == Duration::zero()) {
    if (early_count_ < early_.size()) early_[early_count_++] = {took, entries};
    return;
  }
  const Duration expected =
      std::max(rule_.floor, close_ * rule_.closes) + rule_.per_entry * static_cast<long>(entries);
  // The first listings are averaged alike, so that the first few that waited decide at once;
  // later ones move the share an eighth of the way, so that a few stray ones decide nothing.
  if (timed_ < kAveraged) ++timed_;
  waited_share_ += ((took > expected ? kAll : 0) - waited_share_) / static_cast<int>(timed_);
  if (timed_ >= kFewest && waited_share_ >= kStart) slow_ = true;
  if (waited_share_ < kStop) slow_ = false;
}

void Pace::closed(Duration took) {
  if (close_ == Duration::zero()) {
    close_ = std::max(took, Duration(1));
    for (std::size_t i = 0; i < early_count_; ++i) listed(early_[i].took, early_[i].entries);
    early_count_ = 0;
    return;
  }
  // While the first listings decide, the quickest close tells: one that lost the processor, or
  // met a busy server, would hide every wait behind it for a long while.
  if (deciding()) {
    close_ = std::max(std::min(close_, took), Duration(1));
    return;
  }
  // A close during which the thread lost the processor counts for no more than four.
  close_ += (std::min(took, close_ * 4) - close_) / 8;
  close_ = std::max(close_, Duration(1));
}

Window::Window(std::size_t most)
    : most_(most), least_(std::min(most, kLeastWindow)), size_(std::min(most, kFirstWindow)) {}

void Window::taken(bool waited) {
  if (waited) {
    ready_ = 0;
    size_ = std::min(size_ + kGrowth, most_);
    return;
  }
  if (++ready_ < kReadyToShrink) return;
  ready_ = 0;
  if (size_ > least_) --size_;
}

ReadAhead::ReadAhead(const WalkHost& host, Limits limits)
    : limits_(limits),
      most_workers_(limits.threads),
      window_(limits.listings),
      shared_(std::make_shared<Shared>(host, limits.listings)) {
  shared_->most_begun = most_begun(window_.size());
}

// After a signal, a worker may be waiting for a directory that never answers: it is left to end
// with the process, which is about to end. The listings not taken close their directories as
// they go, with the last holder of what the workers share.
ReadAhead::~ReadAhead() {
  end_workers(signal_noted());
}

void ReadAhead::end_workers(bool leave) {
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->ending = true;
    for (Slot& slot : shared_->slots) {
      if (slot.state == State::queued) release(slot);
    }
  }
  shared_->queued.notify_all();
  for (host::Thread& worker : workers_) {
    if (leave) {
      worker.detach();
    } else {
      worker.join();
    }
  }
  workers_.clear();
}

// Before any worker runs, a thread, its stack or the memory of a listing that cannot be had ends
// reading ahead: the walk reads everything itself. Once some run, a worker that cannot be started
// leaves reading ahead with those it has.
bool ReadAhead::start_workers() {
  if (no_workers_) return false;
  const std::size_t wanted = std::min(window_.size(), most_workers_);
  if (workers_.size() >= wanted) {
    no_workers_ = workers_.empty();
    return !no_workers_;
  }
  try {
    if (workers_.empty()) {
      for (Slot& slot : shared_->slots)
        slot.listing = std::make_unique<Listing>(shared_->host.files);
      workers_.reserve(limits_.threads);
    }
    while (workers_.size() < wanted) {
      workers_.push_back(shared_->host.threads.start_thread([shared = shared_] { work(shared); }));
    }
    return true;
  } catch (const std::bad_alloc&) {
  } catch (const std::system_error&) {
  }
  if (!workers_.empty()) {
    most_workers_ = workers_.size();
    return true;
  }
  end_workers(false);
  for (Slot& slot : shared_->slots) slot.listing.reset();
  no_workers_ = true;
  return false;
}

ReadAhead::Ticket ReadAhead::request(int parent, std::string_view name, std::uint64_t listed_id,
                                     const Keep& keep, std::span<const std::size_t> place,
                                     bool soon) {
  if (!start_workers()) return kNoTicket;
  const std::lock_guard lock(shared_->mutex);
  if (shared_->starved || full()) return kNoTicket;
  std::vector<Slot>& slots = shared_->slots;
  const auto free = std::find_if(slots.begin(), slots.end(),
                                 [](const Slot& s) { return s.state == State::free; });
  if (free == slots.end()) return kNoTicket;
  try {
    free->name.assign(name);
    free->place.assign(place.begin(), place.end());
  } catch (const std::bad_alloc&) {
    shared_->starved = true;
    return kNoTicket;
  }
  free->state = State::queued;
  free->parent = parent;
  free->listed_id = listed_id;
  free->keep = keep;
  free->waited = false;
  ++asked_;
  // Workers that wait because as many listings are begun as may be are woken only for a directory
  // the walk comes to soon; the others wait for the wake after so many listings taken, so that a
  // worker woken reads several, not one each time.
  if (shared_->begun < shared_->most_begun || soon) ++unwoken_;
  return static_cast<Ticket>(free - slots.begin());
}

// Outside the lock, so that a worker woken at once on this processor does not wait for it.
void ReadAhead::wake() {
  for (std::size_t i = std::min(std::exchange(unwoken_, 0), workers_.size()); i > 0; --i) {
    shared_->queued.notify_one();
  }
}

const Listing* ReadAhead::peek(Ticket ticket) const {
  const Slot& slot = shared_->slots[ticket];
  return slot.state == State::read ? slot.listing.get() : nullptr;
}

// The lock held. Workers that wait for fewer listings begun are woken with the next round, one
// for every so many taken.
void ReadAhead::release(Slot& slot) {
  if (slot.state != State::queued) {
    --shared_->begun;
    if (++freed_ % kFreedToWake == 0) ++unwoken_;
  }
  slot.state = State::free;
  --asked_;
  ++changes_;
}

// The worker that finishes a listing wakes the walk only while it waits, after letting the lock go.
void ReadAhead::wait_for_a_reading(std::unique_lock<std::mutex>& lock) {
  shared_->walk_waits = true;
  shared_->read.wait_for(lock, std::chrono::milliseconds(50));
  shared_->walk_waits = false;
}

bool ReadAhead::await(Ticket ticket) {
  std::unique_lock lock(shared_->mutex);
  Slot& slot = shared_->slots[ticket];
  if (slot.state != State::reading) return false;
  slot.waited = true;
  const std::uint64_t reads = shared_->reads;
  // In short turns, so that a signal noted meanwhile ends the waiting.
  while (slot.state == State::reading && shared_->reads == reads) {
    if (signal_noted()) return false;
    wait_for_a_reading(lock);
  }
  return slot.state == State::reading;
}

bool ReadAhead::starved() const {
  const std::lock_guard lock(shared_->mutex);
  return no_workers_ || shared_->starved;
}

ReadAhead::Slot* ReadAhead::next_queued(Shared& shared) {
  Slot* best = nullptr;
  for (Slot& slot : shared.slots) {
    if (slot.state == State::queued && (best == nullptr || sooner(slot.place, best->place))) {
      best = &slot;
    }
  }
  if (best == nullptr || shared.begun < shared.most_begun) return best;
  return may_begin_beyond_most(shared, *best) ? best : nullptr;
}

bool ReadAhead::may_begin_beyond_most(const Shared& shared, const Slot& queued) {
  return std::any_of(shared.slots.begin(), shared.slots.end(), [&](const Slot& slot) {
    return slot.state != State::free && slot.state != State::queued &&
           sooner(queued.place, slot.place);
  });
}

void ReadAhead::work(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  std::unique_lock lock(s.mutex);
  for (;;) {
    Slot* slot = nullptr;
    s.queued.wait(lock, [&] { return s.ending || (slot = next_queued(s)) != nullptr; });
    if (s.ending) return;
    slot->state = State::reading;
    ++s.begun;
    const int parent = slot->parent;
    const host::EntryName name{slot->name.c_str(), slot->listed_id};
    const Keep keep = slot->keep;
    Listing& listing = *slot->listing;
    lock.unlock();

    // The slot's name and listing are this worker's alone while the slot is being read.
    Reading reading;
    const auto start = std::chrono::steady_clock::now();
    const int fd = s.host.files.open_directory_at(parent, name);
    const bool read = fd != host::kNoDescriptor && listing.read(fd, keep) == 0;
    const bool no_memory = !read && host::error_code == host::err::kNoMemory;
    reading.took =
        std::chrono::duration_cast<Pace::Duration>(std::chrono::steady_clock::now() - start);
    reading.entries = listing.read_count();

    lock.lock();
    slot->reading = reading;
    slot->state = read ? State::read : State::failed;
    if (no_memory) s.starved = true;
    ++s.reads;
    if (s.walk_waits) {
      lock.unlock();
      s.read.notify_all();
      lock.lock();
    }
  }
}

bool ReadAhead::wait_while_reading(std::unique_lock<std::mutex>& lock, const Slot& slot) {
  // In short turns, so that a signal noted meanwhile ends the waiting.
  while (slot.state == State::reading) {
    if (signal_noted()) return false;
    wait_for_a_reading(lock);
  }
  return true;
}

bool ReadAhead::take(Ticket ticket, std::unique_ptr<Listing>& listing, Reading& reading) {
  std::unique_lock lock(shared_->mutex);
  Slot& slot = shared_->slots[ticket];
  const std::size_t window = window_.size();
  window_.taken(slot.waited || slot.state == State::queued || slot.state == State::reading);
  if (window_.size() != window) ++changes_;
  const std::size_t most = most_begun(window_.size());
  if (most > shared_->most_begun) ++unwoken_;
  shared_->most_begun = most;
  if (slot.state == State::queued) {
    release(slot);  // the walk is quicker reading it itself than waiting for a turn
    return false;
  }
  if (!wait_while_reading(lock, slot)) return false;  // left to its worker
  const bool read = slot.state == State::read;
  if (read) {
    std::swap(listing, slot.listing);
    reading = slot.reading;
  }
  release(slot);
  return read;
}

void ReadAhead::drop(Ticket ticket) {
  std::unique_lock lock(shared_->mutex);
  Slot& slot = shared_->slots[ticket];
  // A worker still opening relative to the parent must be done before the walk closes that;
  // after a signal it is left to it, and whatever it opens is never used.
  if (!wait_while_reading(lock, slot)) return;
  if (slot.state == State::read) slot.listing->close();
  release(slot);
}

}  // namespace fstree
