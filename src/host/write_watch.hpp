// Which output writes a console event cuts short, on a host where only another thread can end a
// write that waits (Windows: CancelSynchronousIo, from the thread that handles console events).
// Such a cancel hits whatever the writing thread waits for, so it must reach that thread only
// while it is inside an output write: never while it opens, lists or deletes.
//
// The writing thread marks each output write. The watching side tells each event noted, and asks
// now and then whether to cancel: a write under way when an event is noted is cut short at once;
// a later one, once it has been under way for kPatience. The cancel is made under a lock that the
// writer takes to leave its write, so it cannot land after the write. It may land before the
// write's system call has begun, and then finds nothing to cancel: the watching side asks again
// while the same write is under way. Plain C++, so that it is tested on every host.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace host {

class WriteWatch {
 public:
  using Milliseconds = std::uint64_t;
  // How long a write may wait once an event has been noted.
  static constexpr Milliseconds kPatience = 1000;

  // The writing thread, around each output write.
  void begin_write() { generation_.fetch_add(1); }
  void end_write() {
    const std::lock_guard lock(mutex_);
    generation_.fetch_add(1);
  }

  // An event was noted at `now`: the write under way, if any, is due at once.
  void event_noted(Milliseconds now) {
    const std::lock_guard lock(mutex_);
    noted_ = true;
    const std::uint64_t generation = generation_.load();
    if (!in_write(generation)) return;
    cut_ = generation;
    note(generation, now);
  }

  // Calls `cancel` when the write under way is due to be cut short at `now`, before the write can
  // end; returns whether it did.
  template <typename Cancel>
  bool cancel_if_due(Milliseconds now, const Cancel& cancel) {
    const std::lock_guard lock(mutex_);
    const std::uint64_t generation = generation_.load();
    if (!noted_ || !in_write(generation)) return false;
    note(generation, now);
    if (generation != cut_ && now - seen_since_ < kPatience) return false;
    cancel();
    return true;
  }

 private:
  // Odd while the writer is inside a write: each write has a number of its own.
  static constexpr bool in_write(std::uint64_t generation) { return generation % 2 == 1; }
  // Counts a write's time from when the watching side first saw it under way.
  void note(std::uint64_t generation, Milliseconds now) {
    if (generation == seen_) return;
    seen_ = generation;
    seen_since_ = now;
  }

  std::atomic<std::uint64_t> generation_{0};
  std::mutex mutex_;
  bool noted_ = false;
  std::uint64_t cut_ = 0;   // the write under way at the last event
  std::uint64_t seen_ = 0;  // the last write seen under way, and since when
  Milliseconds seen_since_ = 0;
};

}  // namespace host
