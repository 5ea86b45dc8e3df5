#include "fstree/ftw.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "fstree/stat.hpp"

namespace fstree {

Entry::Entry(host::FileSystem& host, const char* path, const char* shown_name, int directory,
             const char* name, host::EntryType listed_type, std::uint64_t listed_id)
    : host_(host),
      path_(path),
      shown_name_(shown_name),
      directory_(directory),
      name_(name),
      listed_type_(listed_type),
      listed_id_(listed_id) {}

Entry::Entry(host::FileSystem& host, const char* path, const host::Status& status)
    : host_(host),
      path_(path),
      shown_name_(path),
      directory_(host::kNoDescriptor),
      name_(path),
      listed_type_(host::EntryType::directory),
      kind_(FTW_D),
      status_known_(true),
      status_(status) {}

int Entry::kind() {
  if (kind_ == kUnknown) {
    status_known_ = true;
    if (host_.status_at(directory_, entry_name(), status_) != 0) {
      kind_ = FTW_NS;
    } else {
      kind_ = host::mode::is_directory(status_.mode) ? FTW_D : FTW_F;
    }
  }
  return kind_;
}

const host::Status& Entry::status() {
  if (!status_known_ && opened_ != host::kNoDescriptor) {
    status_known_ = true;
    host_.status_of(opened_, status_);
  }
  kind();
  return status_;
}

void Entry::opened_as_directory(int fd) {
  kind_ = FTW_D;
  opened_ = fd;
}

namespace detail {
namespace {

bool is_dot_or_dot_dot(std::string_view name) {
  return name == "." || name == "..";
}

// The longest name that fits behind a directory's path whose names go at `names_at`.
std::size_t room_at(std::size_t names_at) {
  return names_at < kMaxPath ? kMaxPath - names_at : 0;
}

// Once the first listings have decided whether reading ahead pays (Pace::deciding), the walk
// times one in so many of its own listings and closes only: reading the clock costs more than a
// tenth of a hot listing of a small directory on some machines, and the pace of the disk and of
// system calls changes slowly.
constexpr std::size_t kListingTimedEvery = 8;
constexpr std::size_t kCloseTimedEvery = 16;

}  // namespace

WalkCore::WalkCore(const WalkHost& host, WalkOptions options)
    : host_(host),
      pace_(host.files.listing_pace()),
      options_(std::move(options)),
      rules_(host.files.path_rules()) {}

WalkCore::~WalkCore() {
  read_ahead_.reset();
  release_pending();
}

int WalkCore::begin(const char* path, host::Status& status) {
  const std::size_t length = std::strlen(path);
  if (length > kMaxPath) return host::fail(host::err::kNameTooLong);
  if (fstree::stat(host_.files, path, status) != 0) return -1;
  if (!host::mode::is_directory(status.mode)) return host::fail(host::err::kNotDirectory);
  std::memcpy(path_, path, length + 1);
  return 0;
}

std::size_t WalkCore::names_at(const char* path, std::size_t length) const {
  return rules_.needs_separator_after({path, length}) ? length + 1 : length;
}

// The path ends in the name, and so its last character (and, where it is two long, its second)
// is the name's last.
std::size_t WalkCore::names_below(std::size_t names_at, std::string_view name) const {
  const std::size_t length = names_at + name.size();
  const char last = name.empty() ? '\0' : name.back();
  const bool separator =
      !rules_.is_separator(last) && !(rules_.drive_letters && length == 2 && last == ':');
  return separator ? length + 1 : length;
}

int WalkCore::start_level(std::size_t level, std::size_t path_length) {
  try {
    while (levels_.size() <= level)
      levels_.emplace_back().listing = std::make_unique<Listing>(host_.files);
    if (!pending_) pending_ = std::make_unique<Listing>(host_.files);
  } catch (const std::bad_alloc&) {
    return host::fail(host::err::kNoMemory);
  }
  Level& current = levels_[level];
  current.length = names_at(path_, path_length);
  current.frontier.ahead = Listing::Ahead();
  current.frontier.ahead_done = false;
  current.frontier.requests.clear();
  current.frontier.taken = 0;
  current.verified = true;
  current.name_in_parent = {};
  current.abandoned = false;
  return 0;
}

int WalkCore::open_start() {
  const std::size_t length = std::strlen(path_);
  if (start_level(0, length) != 0) return -1;
  Level& start = levels_[0];
  if (opendir(host_.files, path_, Keep{options_.filter, room_at(start.length)}, *start.listing) !=
      0) {
    return -1;
  }
  if (start.length > length) path_[length] = '/';
  depth_ = 0;
  ask_ahead();
  return 0;
}

int WalkCore::place(std::size_t level, const Dirent& dirent) {
  const std::size_t at = levels_[level].length;
  // The limit holds for every listed name, "." and ".." included, before anything else.
  if (at + dirent.shown.size() > kMaxPath) return host::fail(host::err::kNameTooLong);
  std::memcpy(path_ + at, dirent.shown.data(), dirent.shown.size() + 1);
  if (is_dot_or_dot_dot(dirent.name)) return 1;
  // Whatever is not listed as a directory may be acted on by the callback; a listed directory is
  // checked in prepare(), where it is not taken from what was read ahead.
  if (unverified_ != 0 && dirent.type != host::EntryType::directory && !verify_levels(level)) {
    return 1;
  }
  return 0;
}

std::optional<Entry> WalkCore::prepare(std::size_t level, const Dirent& dirent) {
  release_pending();
  Level& current = levels_[level];
  Entry entry(host_.files, path_, path_ + current.length, current.listing->fd(), dirent.name.data(),
              dirent.type, dirent.file_id);
  // A directory is opened before its callback: the opening, which the walk needs anyway,
  // answers for the status query, and is made without following a link. Where it fails, or
  // the listing does not tell the type, the status query decides as usual.
  if (dirent.type == host::EntryType::directory) {
    if (take_read_ahead(current)) {
      entry.opened_as_directory(pending_->fd());
      return entry;
    }
    // What the walk opens itself, and whatever fails to open, is asked its status: the entry may
    // be a file now, where a directory read ahead went.
    if (unverified_ != 0 && !verify_levels(level)) return std::nullopt;
    // The program has been asked to stop, and its callback is about to end the walk: no
    // directory is opened any more, since one on a server that does not answer would hold the
    // program where it stands.
    if (host_.signals.caught_signal() != 0) return entry;
    pending_timed_ = paced() && (pace_.deciding() || listings_++ % kListingTimedEvery == 0);
    const auto since = pending_timed_ ? Clock::now() : Clock::time_point();
    pending_fd_ = open_below(current, entry.entry_name());
    if (pending_timed_)
      pending_open_ = std::chrono::duration_cast<Pace::Duration>(Clock::now() - since);
    if (pending_fd_ != host::kNoDescriptor) {
      entry.opened_as_directory(pending_fd_);
      return entry;
    }
  }
  if (dirent.type == host::EntryType::directory || dirent.type == host::EntryType::unknown) {
    entry.kind();
  }
  return entry;
}

int WalkCore::enter(std::size_t level, const Dirent& dirent, Entry& entry) {
  if (!entry.kind_known() || entry.kind() != FTW_D) {
    release_pending();
    return 0;
  }
  const int read = read_below(level, dirent);
  release_pending();
  if (read != 0) return -1;
  depth_ = level + 1;
  ask_ahead();
  return 1;
}

int WalkCore::read_below(std::size_t level, const Dirent& dirent) {
  const std::size_t path_length = levels_[level].length + dirent.shown.size();
  if (start_level(level + 1, path_length) != 0) return -1;
  Level& current = levels_[level];
  Level& below = levels_[level + 1];
  if (below.length > path_length) path_[path_length] = '/';
  const Keep keep{options_.filter, room_at(below.length)};

  if (pending_read_ && pending_room_ == keep.room) {
    std::swap(below.listing, pending_);
    pending_read_ = false;
    if (pending_below_) {
      below.frontier = std::move(*std::exchange(pending_below_, nullptr));
    } else {
      asked_at_ = kNotAsked;  // no round has looked through this listing yet
    }
    below.verified = false;
    below.name_in_parent = {dirent.name.data(), dirent.file_id};
    ++unverified_;
    return 0;
  }
  asked_at_ = kNotAsked;  // the walk reads the listing itself: what it shows is new
  if (pending_fd_ != host::kNoDescriptor) {
    const auto since = pending_timed_ ? Clock::now() : Clock::time_point();
    const int read = below.listing->read(std::exchange(pending_fd_, host::kNoDescriptor), keep);
    if (read == 0 && pending_timed_) {
      pace_.listed(pending_open_ + (Clock::now() - since), below.listing->read_count());
    }
    if (read == 0 || !stop_reading_ahead(host::error_code)) return read;
    // What reading ahead held is free again: the directory is opened and read once more.
  }
  // The walk opens the directory itself, which a worker opened for it where it was read ahead:
  // where a directory above was read ahead and has gone since, nothing below it is opened, and
  // the level stays empty.
  if (unverified_ != 0 && !verify_levels(level)) return 0;
  int read = 0;
  do {
    read = opendir_at(host_.files, *current.listing, {dirent.name.data(), dirent.file_id}, keep,
                      *below.listing);
  } while (read != 0 && stop_reading_ahead(host::error_code));
  return read;
}

void WalkCore::leave(std::size_t level) {
  release_pending();
  Level& current = levels_[level];
  withdraw(current.frontier);
  if (!current.verified) --unverified_;
  current.verified = true;
  current.abandoned = false;
  if (paced() && current.listing->fd() != host::kNoDescriptor &&
      (pace_.deciding() || closes_++ % kCloseTimedEvery == 0)) {
    const auto since = Clock::now();
    current.listing->close();
    const Pace::Duration took = Clock::now() - since;
    pace_.closed(took);
    if (options_.close_timed) options_.close_timed(took);
  } else {
    current.listing->close();
  }
  depth_ = level > 0 ? level - 1 : 0;
}

int WalkCore::open_below(const Level& level, host::EntryName name) {
  for (;;) {
    const int fd = host_.files.open_directory_at(level.listing->fd(), name);
    if (fd != host::kNoDescriptor || !stop_reading_ahead(host::error_code)) return fd;
  }
}

void WalkCore::release_pending() {
  // What was asked for in the directory read ahead is opened relative to it: withdrawn first.
  if (pending_below_) {
    withdraw(*pending_below_);
    pending_below_.reset();
  }
  if (pending_fd_ != host::kNoDescriptor) {
    host_.files.close(std::exchange(pending_fd_, host::kNoDescriptor));
  }
  if (pending_read_) {
    pending_->close();
    pending_read_ = false;
  }
}

// --- Reading ahead ---------------------------------------------------------------------------

bool WalkCore::paced() const {
  return options_.read_ahead == WalkOptions::ReadAheadMode::when_slow && !read_ahead_given_up_;
}

bool WalkCore::reading_ahead() const {
  if (read_ahead_given_up_) return false;
  switch (options_.read_ahead) {
    case WalkOptions::ReadAheadMode::always:
      return true;
    case WalkOptions::ReadAheadMode::never:
      return false;
    case WalkOptions::ReadAheadMode::when_slow:
      break;
  }
  return pace_.slow();
}

// Asks for the directories the walk comes to next, in the order it comes to them, as far as the
// window allows: below the directory it is about to enter, then after it in its listing, each
// directory read ahead followed by what its own listing shows, then the levels above.
void WalkCore::ask_ahead() {
  if (!reading_ahead()) return;
  try {
    if (!read_ahead_) read_ahead_ = std::make_unique<ReadAhead>(host_, options_.read_ahead_limits);
    place_.clear();
    // Below the levels, a request's place is as deep as the requests read ahead above it.
    place_.reserve(depth_ + 2 + options_.read_ahead_limits.listings);
    for (std::size_t level = 0; level <= depth_; ++level)
      place_.push_back(levels_[level].listing->position() - 1);
  } catch (const std::bad_alloc&) {
    give_up_reading_ahead();
    return;
  }
  // Nothing read, no place freed, no listing of the walk's own since the last round: nothing new.
  if (read_ahead_->progress() == asked_at_) return;
  Asking asking{read_ahead_->window()};
  ask_in_walk_order(asking);
  if (!read_ahead_) return;
  read_ahead_->wake();
  asked_at_ = read_ahead_->progress();
}

void WalkCore::ask_in_walk_order(Asking& asking) {
  if (pending_below_ && !ask_within(*pending_below_, *pending_, pending_names_at_, asking)) return;
  for (std::size_t level = depth_ + 1; level-- > 0;) {
    place_.resize(level);
    Level& current = levels_[level];
    if (!ask_within(current.frontier, *current.listing, current.length, asking)) return;
  }
}

// Goes through what was asked for in a listing, and below each request read by now, and asks
// for more while the window allows: false once it allows no more, or reading ahead stopped.
bool WalkCore::ask_within(Frontier& frontier, const Listing& listing, std::size_t names_at,
                          Asking& asking) {
  for (std::size_t i = frontier.taken; i < frontier.requests.size(); ++i) {
    if (asking.seen >= asking.budget) return false;
    ++asking.seen;
    Request& request = frontier.requests[i];
    const Listing* read = read_ahead_->peek(request.ticket);
    if (read == nullptr) continue;
    if (!request.below) {
      try {
        request.below = std::make_unique<Frontier>();
      } catch (const std::bad_alloc&) {
        give_up_reading_ahead();
        return false;
      }
    }
    place_.push_back(request.position);  // reserved
    const bool more = ask_within(*request.below, *read, request.names_at, asking);
    if (!read_ahead_) return false;  // given up: what was asked for is gone
    place_.pop_back();
    if (!more) return false;
  }
  return ask_for(frontier, listing, names_at, asking);
}

// Asks for the directories of a listing beyond those already asked for, in listing order.
bool WalkCore::ask_for(Frontier& frontier, const Listing& listing, std::size_t names_at,
                       Asking& asking) {
  Dirent dirent{};
  while (!frontier.ahead_done) {
    if (asking.seen >= asking.budget) return false;
    const Listing::Ahead before = frontier.ahead;
    if (!frontier.ahead.next(listing, dirent)) {
      frontier.ahead_done = true;
      return true;
    }
    if (frontier.ahead.position() < listing.position()) continue;  // passed already
    if (dirent.type != host::EntryType::directory || is_dot_or_dot_dot(dirent.name)) continue;
    if (names_at + dirent.name.size() > kMaxPath) {
      frontier.ahead_done = true;  // the walk ends at this name
      return true;
    }
    if (read_ahead_->full() && !take_back_place(asking)) {
      frontier.ahead = before;  // asked for when a place is free
      return false;
    }
    const std::size_t below = names_below(names_at, dirent.name);
    const std::size_t room = room_at(below);
    place_.push_back(frontier.ahead.position());  // reserved
    const ReadAhead::Ticket ticket =
        read_ahead_->request(listing.fd(), dirent.name, dirent.file_id, Keep{options_.filter, room},
                             place_, asking.seen < 2 * options_.read_ahead_limits.threads);
    place_.pop_back();
    // Not for the bound, which was checked: no worker to do it, or no memory.
    if (ticket == ReadAhead::kNoTicket || !keep_request(frontier, ticket, room, below, before)) {
      frontier.ahead = before;
      give_up_reading_ahead();
      return false;
    }
    ++asking.seen;
  }
  return asking.seen < asking.budget;
}

bool WalkCore::keep_request(Frontier& frontier, ReadAhead::Ticket ticket, std::size_t room,
                            std::size_t names_at, const Listing::Ahead& before) {
  try {
    frontier.requests.push_back(
        Request{frontier.ahead.position(), room, names_at, ticket, before, nullptr});
    return true;
  } catch (const std::bad_alloc&) {
    read_ahead_->drop(ticket);
    return false;
  }
}

// The walk comes to the directories in the order ask_ahead goes through them, so a place in the
// bound held for one it comes to later than the directory being asked for is given to that: the
// request is withdrawn, to be asked for again later. It is the last of its listing's requests,
// with nothing asked below it, and the last such in walk order that no worker has begun: a listing
// read would have been read for nothing. Only for a directory among the next the walk comes to,
// which the walk would otherwise soon open itself and wait for, is the last one taken back
// whatever its state. False when there is none.
bool WalkCore::take_back_place(const Asking& asking) {
  const bool soon = asking.seen < options_.read_ahead_limits.threads;
  for (const bool begun_too : {false, soon}) {
    // The requests not gone through yet in this round come after the directory being asked for.
    std::size_t after = read_ahead_->asked() > asking.seen ? read_ahead_->asked() - asking.seen : 0;
    Frontier* owner = nullptr;
    for (std::size_t level = 0; level <= depth_ && owner == nullptr && after != 0; ++level) {
      owner = giving_back(levels_[level].frontier, after, begun_too);
    }
    if (owner == nullptr && after != 0 && pending_below_) {
      owner = giving_back(*pending_below_, after, begun_too);
    }
    if (owner != nullptr) {
      const Request& last = owner->requests.back();
      read_ahead_->drop(last.ticket);
      owner->ahead = last.before;
      owner->ahead_done = false;
      owner->requests.pop_back();
      return true;
    }
    if (!soon) break;
  }
  return false;
}

// Goes back through the requests of a frontier and below them, the last in walk order first, for
// at most `after` of them: the frontier whose last request may give its place back, or nullptr.
WalkCore::Frontier* WalkCore::giving_back(Frontier& frontier, std::size_t& after, bool begun_too) {
  for (std::size_t i = frontier.requests.size(); i-- > frontier.taken && after != 0;) {
    const Request& request = frontier.requests[i];
    if (request.below && !request.below->requests.empty()) {
      if (Frontier* owner = giving_back(*request.below, after, begun_too)) return owner;
      if (after == 0) return nullptr;
      if (begun_too) return nullptr;  // what is asked below it holds it
    }
    --after;
    if (i + 1 == frontier.requests.size() && (begun_too || read_ahead_->queued(request.ticket))) {
      return &frontier;
    }
  }
  return nullptr;
}

// Takes what was read ahead for the current entry of `level`, a directory; false when nothing
// was, or the worker could not read it.
bool WalkCore::take_read_ahead(Level& level) {
  Frontier& frontier = level.frontier;
  const std::size_t position = level.listing->position() - 1;
  if (frontier.taken == frontier.requests.size() ||
      frontier.requests[frontier.taken].position != position) {
    return false;
  }
  // While the walk waits for it, the listings read meanwhile show directories to ask for.
  while (read_ahead_->await(frontier.requests[frontier.taken].ticket)) {
    ask_ahead();
    if (!read_ahead_) return false;  // given up
  }
  Request request = std::move(frontier.requests[frontier.taken++]);
  ReadAhead::Reading reading;
  pending_read_ = read_ahead_->take(request.ticket, pending_, reading);
  if (pending_read_) {
    pace_.listed(reading.took, reading.entries);
    pending_room_ = request.room;
    pending_below_ = std::move(request.below);
    pending_names_at_ = request.names_at;
  } else if (read_ahead_->starved()) {
    give_up_reading_ahead();  // its memory goes back to the walk, which reads this itself
  }
  ask_ahead();  // a place is free again
  return pending_read_;
}

// Read ahead, a directory was opened long before the walk came to it, and another process may
// have moved it out of the tree meanwhile (a directory opened relative to it is then outside
// too). Before the walk opens or asks the status of any entry below such a directory, and before
// the callback gets anything but a directory that a worker opened, its name in the directory
// above must still lead to it (device and inode of a status query of the name, never through a
// link, against those of the directory held: one lookup, where the host spares the rest); where it
// no longer does, none of its entries is
// reported any more, nor any below it, as if it had been gone when the walk came to it. A
// directory read ahead below one read ahead was opened relative to it: each level is checked
// against the one above, so a move at any level is found from the highest down. Only a
// directory read ahead below it is reported unchecked, since the worker's opening (never through
// a link) showed it is one and the walk asks nothing of it: the checks, a status query each, are
// made only where there is something to act on, so a tree with nothing to clean, read ahead
// whole, pays none.
bool WalkCore::verify_levels(std::size_t level) {
  for (std::size_t index = 1; index <= level && unverified_ != 0; ++index) {
    Level& below = levels_[index];
    if (below.verified) continue;
    host::Status named;
    host::Status held;
    const bool same = host_.files.identity_at(levels_[index - 1].listing->fd(),
                                              below.name_in_parent, named) == 0 &&
                      host_.files.identity_of(below.listing->fd(), held) == 0 &&
                      named.dev == held.dev && named.ino == held.ino;
    if (!same) {
      for (std::size_t moved = index; moved <= level; ++moved) levels_[moved].abandoned = true;
      return false;
    }
    below.verified = true;
    --unverified_;
  }
  return true;
}

// What is asked for below a request is opened relative to its directory: withdrawn first.
void WalkCore::withdraw(Frontier& frontier) {
  for (std::size_t i = frontier.taken; i < frontier.requests.size(); ++i) {
    Request& request = frontier.requests[i];
    if (request.below) withdraw(*request.below);
    if (read_ahead_) read_ahead_->drop(request.ticket);
  }
  frontier.requests.clear();
  frontier.taken = 0;
}

// Reading ahead is only ever a help: when it cannot have what it needs, it is given up for the
// rest of the walk, and its workers, their listings and their directories are let go.
void WalkCore::give_up_reading_ahead() {
  read_ahead_given_up_ = true;
  if (!read_ahead_) return;
  for (Level& level : levels_) withdraw(level.frontier);
  if (pending_below_) {
    withdraw(*pending_below_);
    pending_below_.reset();
  }
  read_ahead_.reset();
}

// The descriptors and memory held for reading ahead, or by the caller beside the walk, must never
// make the walk fail where it would not have without: when the host has none left, they are given
// back, and what failed is tried again.
bool WalkCore::stop_reading_ahead(int error) {
  const bool out_of_resources =
      error == host::err::kTooManyOpenFiles || error == host::err::kNoMemory;
  if (!out_of_resources) return false;
  bool let_go = false;
  if (read_ahead_) {
    give_up_reading_ahead();
    let_go = true;
  }
  if (options_.give_back && options_.give_back()) let_go = true;
  return let_go;
}

}  // namespace detail
}  // namespace fstree
