// Deletions under way on threads of their own while the walk goes on, for devices where each
// deletion waits (a cold disk, a share): their report lines are written in the order the walk
// handed them over, each once its deletion has answered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "console.hpp"
#include "fstree/ftw.hpp"
#include "host/file_system.hpp"
#include "host/signals.hpp"
#include "host/threads.hpp"

namespace cleaner {

// The line that a file gets once the cleaning step has acted on it.
enum class Line : std::uint8_t { none, deleted, not_deleted };

inline constexpr const char* kDeletedPrefix = "Deleted:  ";
inline constexpr const char* kNotDeletedPrefix = "Could not delete:\t";

// Whether deletions wait for their device. A deletion that takes `waits_after` or longer waited,
// unless a system call costs so much here that it would take that long anyway (a tracer): then
// only one that takes as long as kCloses closes does. Deletions count as waiting once a quarter of
// the recent ones waited, and stop counting so once under a sixteenth did, so that a share of fast
// ones among slow ones (the first deletion in a cold directory reads its inodes for the next ones)
// does not turn it on and off.
class DeletionPace {
 public:
  using Duration = std::chrono::nanoseconds;
  static constexpr int kCloses = 8;

  explicit DeletionPace(Duration waits_after) : waits_after_(waits_after) {}
  void took(Duration took);
  // A close, which never waits for the device, took `took`.
  void closed(Duration took);
  bool slow() const { return slow_; }

 private:
  static constexpr int kWhole = 256;  // the share is counted in 1/256
  static constexpr int kSlowFrom = kWhole / 4;
  static constexpr int kFastBelow = kWhole / 16;

  Duration waits_after_;
  Duration close_ = Duration::zero();  // what a close takes here, smoothed; zero: not known
  int waited_share_ = 0;               // each deletion moves it an eighth of the way
  bool slow_ = false;
};

// Runs deletions on up to `threads` workers, at most `in_flight` handed over and not yet named.
// A deletion runs relative to a duplicate of the descriptor of the directory that the walk
// checked, so that it reaches the file the walk listed there, whatever the walk opens or closes
// meanwhile.
//
// Once the host has noted a signal, or a line could not be written, no deletion handed over
// starts any more (it gets no line: nothing was tried); those under way are finished and named.
// Lines are printed by the walking thread, whenever it hands a deletion over or waits for one, or
// by write_out(), and not by a worker before a signal is noted: a write that waits for its reader
// is cut short by a signal only on the walking thread, to which the host passes every signal on.
// Once one is noted, a worker prints the lines it makes ready, on a host where its write then gives
// up soon too (POSIX; on Windows only the walking thread's writes and the console event's are cut
// short, and a worker's could wait for a reader for ever, holding the lines behind it).
class Deletions {
 public:
  struct Limits {
    std::size_t threads = 8;
    std::size_t in_flight = 64;
  };
  // What is done to one file on a worker: its line.
  using Act = std::function<Line(fstree::Entry& entry)>;

  // What hand_over answers besides 0.
  static constexpr int kNotHandedOver = 1;  // no descriptor, thread or memory: act on it yourself
  static constexpr int kLineNotWritten = -1;

  Deletions(host::FileSystem& files, host::Threads& threads, host::Signals& signals,
            console::Output& out, Act act, Limits limits);
  // Waits for every deletion handed over and writes its line.
  ~Deletions();
  Deletions(const Deletions&) = delete;
  Deletions& operator=(const Deletions&) = delete;

  // Hands over `entry`, whose line (at most `line_size` bytes on `out`) has its room made, to be
  // acted on by a worker. Waits while `in_flight` are unnamed. Returns 0; kNotHandedOver, having
  // done nothing; or kLineNotWritten once a line could not be written (nothing handed over).
  int hand_over(fstree::Entry& entry, std::size_t line_size);
  // The bytes of the lines handed over and not yet written (their room made, not yet used).
  std::size_t ahead() const;
  bool empty() const;
  // Waits until every deletion handed over has its line written: 0, or kLineNotWritten when a line
  // could not be written.
  int finish();
  // finish(), then ends the workers and gives their stacks back: nothing more is handed over.
  int let_go();
  // Prints the lines of the deletions done, up to the first one not done: for the host's signal
  // watch, while the walking thread waits where nothing cuts it short.
  void write_out();

  // How long a deletion took, on the walking thread or a worker.
  void took(DeletionPace::Duration took);
  // How long a close that the walk timed took.
  void close_took(DeletionPace::Duration took);
  // Whether the recent deletions waited for their device.
  bool slow() const;

 private:
  struct Job {
    std::string path;
    std::size_t shown_at = 0;  // where the shown name begins in `path`
    std::string name;          // as stored
    host::EntryType listed_type = host::EntryType::unknown;
    std::uint64_t listed_id = 0;
    int directory = host::kNoDescriptor;  // the duplicate, closed once acted on
    std::size_t line_size = 0;
    Line line = Line::none;
    bool done = false;
  };

  void work();
  Line act_on(Job& job);
  bool add_worker();
  void write_ready();

  host::FileSystem& files_;
  host::Threads& threads_;
  host::Signals& signals_;
  console::Output& out_;
  const Act act_;
  const Limits limits_;

  // Guards what follows.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  DeletionPace pace_;
  // Handed over and not yet named, in the walk's order; queue_[started_] is the next to start.
  std::deque<std::unique_ptr<Job>> queue_;
  std::size_t started_ = 0;
  std::size_t ahead_ = 0;
  std::size_t idle_ = 0;
  bool line_not_written_ = false;
  bool stopping_ = false;
  // Last: joined first, while all they use still lives.
  std::vector<host::Thread> workers_;
};

}  // namespace cleaner
