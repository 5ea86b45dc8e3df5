#include "deletions.hpp"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

namespace cleaner {

void DeletionPace::took(Duration took) {
  const int now = took >= std::max(waits_after_, close_ * kCloses) ? kWhole : 0;
  waited_share_ += (now - waited_share_) / 8;
  if (waited_share_ >= kSlowFrom) {
    slow_ = true;
  } else if (waited_share_ < kFastBelow) {
    slow_ = false;
  }
}

// A close that lost the processor counts for no more than four.
void DeletionPace::closed(Duration took) {
  if (close_ == Duration::zero()) {
    close_ = took;
  } else {
    close_ += (std::min(took, close_ * 4) - close_) / 8;
  }
}

Deletions::Deletions(host::FileSystem& files, host::Threads& threads, host::Signals& signals,
                     console::Output& out, Act act, Limits limits)
    : files_(files),
      threads_(threads),
      signals_(signals),
      out_(out),
      act_(std::move(act)),
      limits_(limits),
      // What a deletion takes here without waiting is what a listing of a small directory takes.
      pace_(files.listing_pace().floor * 3) {}

Deletions::~Deletions() {
  let_go();
}

int Deletions::let_go() {
  const int finished = finish();
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (host::Thread& worker : workers_) worker.join();
  workers_.clear();
  return finished;
}

int Deletions::hand_over(fstree::Entry& entry, std::size_t line_size) {
  if (entry.directory() == host::kNoDescriptor || limits_.threads == 0) return kNotHandedOver;
  {
    std::unique_lock lock(mutex_);
    if (stopping_) return kNotHandedOver;
    write_ready();
    while (!line_not_written_ && queue_.size() >= limits_.in_flight) {
      changed_.wait(lock);
      write_ready();
    }
    if (line_not_written_) return kLineNotWritten;
  }
  std::unique_ptr<Job> job;
  try {
    job = std::make_unique<Job>();
    job->path = entry.path();
    job->name = entry.name();
  } catch (const std::bad_alloc&) {
    return kNotHandedOver;
  }
  job->shown_at = static_cast<std::size_t>(entry.base_name() - entry.path());
  job->listed_type = entry.listed_type();
  job->listed_id = entry.listed_id();
  job->line_size = line_size;
  job->directory = files_.duplicate_directory(entry.directory());
  if (job->directory == host::kNoDescriptor) return kNotHandedOver;
  {
    const std::lock_guard lock(mutex_);
    try {
      queue_.push_back(std::move(job));
    } catch (const std::bad_alloc&) {
      files_.close(job->directory);
      return kNotHandedOver;
    }
    if (queue_.size() - started_ > idle_ && workers_.size() < limits_.threads && !add_worker() &&
        workers_.empty()) {
      // No worker at all: the walk deletes on its own thread, as where nothing waits.
      files_.close(queue_.back()->directory);
      queue_.pop_back();
      return kNotHandedOver;
    }
    ahead_ += line_size;
  }
  changed_.notify_all();
  return 0;
}

// Called with mutex_ held.
bool Deletions::add_worker() {
  try {
    workers_.reserve(workers_.size() + 1);
    workers_.push_back(threads_.start_thread([this] { work(); }));
    return true;
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::size_t Deletions::ahead() const {
  const std::lock_guard lock(mutex_);
  return ahead_;
}

bool Deletions::empty() const {
  const std::lock_guard lock(mutex_);
  return queue_.empty();
}

int Deletions::finish() {
  std::unique_lock lock(mutex_);
  write_ready();
  while (!queue_.empty()) {
    changed_.wait(lock);
    write_ready();
  }
  return line_not_written_ ? kLineNotWritten : 0;
}

void Deletions::write_out() {
  const std::lock_guard lock(mutex_);
  write_ready();
}

void Deletions::took(DeletionPace::Duration took) {
  const std::lock_guard lock(mutex_);
  pace_.took(took);
}

void Deletions::close_took(DeletionPace::Duration took) {
  const std::lock_guard lock(mutex_);
  pace_.closed(took);
}

bool Deletions::slow() const {
  const std::lock_guard lock(mutex_);
  return pace_.slow();
}

void Deletions::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    changed_.wait(lock, [&] { return stopping_ || started_ < queue_.size(); });
    --idle_;
    if (started_ == queue_.size()) return;  // stopping, with nothing left to start
    Job& job = *queue_[started_++];
    // Nothing new starts once the run is to end: the walk is about to stop.
    const bool go = !line_not_written_ && signals_.caught_signal() == 0;
    lock.unlock();
    const Line line = go ? act_on(job) : Line::none;
    files_.close(job.directory);
    lock.lock();
    job.line = line;
    job.done = true;
    // Once a signal is noted the walking thread may wait where nothing cuts it short, and where a
    // write begun now on this thread gives up soon if nobody reads, the line goes out from here.
    if (signals_.caught_signal() != 0 && out_.every_thread_gives_up_after_signal()) write_ready();
    changed_.notify_all();
  }
}

// Called without mutex_ held.
Line Deletions::act_on(Job& job) {
  const auto began = std::chrono::steady_clock::now();
  fstree::Entry entry(files_, job.path.c_str(), job.path.c_str() + job.shown_at, job.directory,
                      job.name.c_str(), job.listed_type, job.listed_id);
  const Line line = act_(entry);
  const auto took = std::chrono::steady_clock::now() - began;
  const std::lock_guard lock(mutex_);
  pace_.took(took);
  return line;
}

// Called with mutex_ held: the lines of the deletions done, up to the first one not done, in order.
void Deletions::write_ready() {
  while (!queue_.empty() && queue_.front()->done) {
    const Job& job = *queue_.front();
    if (job.line != Line::none) {
      const char* const prefix = job.line == Line::deleted ? kDeletedPrefix : kNotDeletedPrefix;
      if (out_.print({prefix, console::path(job.path), "\n"}) != 0) line_not_written_ = true;
    }
    ahead_ -= job.line_size;
    queue_.pop_front();
    --started_;
  }
}

}  // namespace cleaner
