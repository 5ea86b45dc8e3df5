#include "cleaner.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "dialogue.hpp"
#include "match/fnmatch.hpp"

namespace cleaner {
namespace {

// The bytes that a text holds, folded onto their low six bits: a byte of a mask is looked for by
// its bit, which another byte may have set as well. That lets a name through to the matcher now
// and then, and never keeps one from it.
struct ByteSet {
  std::uint64_t bits = 0;

  constexpr void add(char c) { bits |= std::uint64_t{1} << (static_cast<unsigned char>(c) & 63); }
  constexpr bool contains_all(const ByteSet& wanted) const { return (wanted.bits & ~bits) == 0; }
};

// A byte of a mask that is not one of the matcher's wildcards, its '.' or a slash stands for an
// equal byte of the name, and only for that.
constexpr bool is_plain(char c) {
  return c != '\0' && c != '*' && c != '?' && c != '.' && c != '/' && c != '\\';
}

// What a name must have to match a mask, told without running the matcher: a name that does
// not begin with the mask's first byte, where that is plain, cannot match it; nor one that does
// not end with the plain bytes that end the mask, give or take the '?' behind them (each '?'
// takes one byte or, at the end, none); nor one that lacks a plain byte of the mask. Nearly every
// name fails the first two for every mask of the table, and is settled by a look at its ends,
// before it is even lowered.
struct Needs {
  char first = '\0';      // '\0': any
  const char* tail = "";  // the plain bytes before the mask's last '?' (or its end)
  std::size_t tail_length = 0;
  std::size_t slack = 0;  // how many '?' follow them: the name may end with as many more
  ByteSet bytes;
};

constexpr Needs needs_of(const char* mask) {
  Needs needs;
  std::size_t length = 0;
  for (; mask[length] != '\0'; ++length) {
    if (is_plain(mask[length])) needs.bytes.add(mask[length]);
  }
  if (length > 0 && is_plain(mask[0])) needs.first = mask[0];
  std::size_t tail_end = length;
  while (tail_end > 0 && mask[tail_end - 1] == '?') --tail_end;
  std::size_t tail_start = tail_end;
  while (tail_start > 0 && is_plain(mask[tail_start - 1])) --tail_start;
  needs.tail = mask + tail_start;
  needs.tail_length = tail_end - tail_start;
  needs.slack = needs.tail_length > 0 ? length - tail_end : 0;
  return needs;
}

constexpr std::array<Needs, refmasks.size()> needs_of_masks() {
  std::array<Needs, refmasks.size()> all{};
  for (std::size_t i = 0; i < refmasks.size(); ++i) all[i] = needs_of(refmasks[i]);
  return all;
}

constexpr std::array<Needs, refmasks.size()> kNeeds = needs_of_masks();

// The masks before the empty text that ends the table.
constexpr std::size_t mask_count() {
  std::size_t count = 0;
  while (count < refmasks.size() && refmasks[count][0] != '\0') ++count;
  return count;
}

constexpr std::size_t kMaskCount = mask_count();
static_assert(kMaskCount <= 16);

// The most '?' behind a mask's tail.
constexpr std::size_t max_slack() {
  std::size_t most = 0;
  for (std::size_t i = 0; i < kMaskCount; ++i) most = std::max(most, kNeeds[i].slack);
  return most;
}

constexpr std::size_t kMaxSlack = max_slack();

// Byte tables of the masks (one bit each) that a lowered name may match, told from single bytes:
// by its first byte; by its last byte, for the masks whose tail ends the name; and by any of its
// last 1 + kMaxSlack bytes, for those whose tail has '?' behind it. Most names are settled by
// these few looks: most bytes begin and end no mask.
enum class ByteRole { first, last, near_last };

constexpr std::array<std::uint16_t, 256> masks_by_byte(ByteRole role) {
  std::array<std::uint16_t, 256> masks{};
  for (std::size_t byte = 0; byte < masks.size(); ++byte) {
    for (std::size_t i = 0; i < kMaskCount; ++i) {
      const Needs& needs = kNeeds[i];
      const auto is = [&](char c) { return static_cast<unsigned char>(c) == byte; };
      const bool tail = needs.tail_length > 0;
      const bool ends_with = tail && is(needs.tail[needs.tail_length - 1]);
      bool may = false;
      switch (role) {
        case ByteRole::first:
          may = needs.first == '\0' || is(needs.first);
          break;
        case ByteRole::last:
          may = !tail || (needs.slack == 0 && ends_with);
          break;
        case ByteRole::near_last:
          may = needs.slack > 0 && ends_with;
          break;
      }
      if (may) masks[byte] = static_cast<std::uint16_t>(masks[byte] | 1U << i);
    }
  }
  return masks;
}

constexpr std::array<std::uint16_t, 256> kMasksByFirst = masks_by_byte(ByteRole::first);
constexpr std::array<std::uint16_t, 256> kMasksByLast = masks_by_byte(ByteRole::last);
constexpr std::array<std::uint16_t, 256> kMasksByNearLast = masks_by_byte(ByteRole::near_last);

// The masks that the name's first and last bytes allow.
unsigned masks_for_ends(std::string_view name) {
  if (name.empty()) return (1U << kMaskCount) - 1;
  const auto lowered = [&](std::size_t at) {
    return static_cast<unsigned char>(dialogue::lower_ascii(name[at]));
  };
  unsigned near_last = 0;
  for (std::size_t back = 1; back <= std::min(name.size(), kMaxSlack + 1); ++back) {
    near_last |= kMasksByNearLast[lowered(name.size() - back)];
  }
  return kMasksByFirst[lowered(0)] & (kMasksByLast[lowered(name.size() - 1)] | near_last);
}

// Whether the name ends with the mask's tail, `skip` bytes before its end, A-Z taken as a-z.
bool ends_with_tail(const Needs& needs, std::string_view name, std::size_t skip) {
  if (name.size() < needs.tail_length + skip) return false;
  const std::size_t at = name.size() - skip - needs.tail_length;
  for (std::size_t i = 0; i < needs.tail_length; ++i) {
    if (dialogue::lower_ascii(name[at + i]) != needs.tail[i]) return false;
  }
  return true;
}

// Whether the name's ends are as the mask needs them, A-Z taken as a-z.
bool ends_fit(const Needs& needs, std::string_view name) {
  if (needs.first != '\0' && (name.empty() || dialogue::lower_ascii(name[0]) != needs.first)) {
    return false;
  }
  if (needs.tail_length == 0) return true;
  for (std::size_t skip = 0; skip <= needs.slack; ++skip) {
    if (ends_with_tail(needs, name, skip)) return true;
  }
  return false;
}

}  // namespace

namespace {

// The matcher's part of name_matches, for a name whose ends allow the `candidates` masks. Kept
// apart, so that the common way out of name_matches sets up neither the lowered copy's buffer nor
// its guard.
[[gnu::noinline]] bool candidates_match(std::string_view base_name, unsigned candidates) {
  // One pass makes the lowered copy and notes its bytes for the next shortcut.
  char lowered[fstree::kMaxPath + 1];
  ByteSet held;
  for (std::size_t i = 0; i < base_name.size(); ++i) {
    lowered[i] = dialogue::lower_ascii(base_name[i]);
    held.add(lowered[i]);
  }
  lowered[base_name.size()] = '\0';
  for (std::size_t i = 0; i < kMaskCount; ++i) {
    if ((candidates & 1U << i) == 0 || !held.contains_all(kNeeds[i].bytes)) continue;
    if (match::fnmatch(refmasks[i], lowered, match::kOs2Style) == 0) return true;
  }
  return false;
}

}  // namespace

bool name_matches(std::string_view base_name) {
  if (base_name.size() > fstree::kMaxPath) return false;  // longer than any entry path
  // The masks that the name's ends allow, usually none.
  unsigned candidates = masks_for_ends(base_name);
  if (candidates == 0) return false;
  for (unsigned rest = candidates; rest != 0; rest &= rest - 1) {
    const int i = std::countr_zero(rest);
    if (!ends_fit(kNeeds[static_cast<std::size_t>(i)], base_name)) candidates &= ~(1U << i);
  }
  return candidates != 0 && candidates_match(base_name, candidates);
}

bool may_be_cleaned(std::string_view shown_name, host::EntryType /*listed_type*/) {
  return name_matches(shown_name);
}

namespace {

bool is_writable_or_link(const host::Status& status) {
  return host::mode::is_symlink(status.mode) || (status.mode & host::mode::kOwnerWrite) != 0;
}

// Only these refusals can come from the read-only attribute; making the file writable for any
// other (a busy file, a directory without write permission) would change its mode for nothing,
// and the mode of every other hard link to it, wherever that is.
bool may_be_read_only_refusal(int code) {
  return code == host::err::kNotPermitted || code == host::err::kAccess;
}

}  // namespace

int output_files(host::Streams& streams, host::FileSystem& files, const char* start_path,
                 std::vector<Walker::FileIdentity>& kept, int& stream) {
  for (const int fd : {host::kStdout, host::kStderr}) {
    host::StreamTarget target;
    if (streams.stream_target(fd, target) != 0) {
      stream = fd;
      return -1;
    }
    switch (target.kind) {
      case host::StreamTarget::Kind::none:
        break;
      case host::StreamTarget::Kind::file:
        kept.push_back({target.dev, target.ino});
        break;
      case host::StreamTarget::Kind::file_on_unknown_volume:
        // The only volume where the walk can delete it; a start that cannot be asked about
        // cannot be walked either.
        if (host::Status start; files.status(start_path, start) == 0) {
          kept.push_back({start.dev, target.ino});
        }
        break;
    }
  }
  return 0;
}

Walker::Walker(host::FileSystem& files, host::Signals& signals, console::Output& out,
               std::vector<FileIdentity> kept, Action action, const Options& options)
    : files_(files),
      signals_(signals),
      out_(out),
      kept_(std::move(kept)),
      action_(action),
      in_flight_(options.in_flight) {
  if (action_ == Action::remove && options.threads != nullptr && in_flight_ != InFlight::never) {
    deletions_ = std::make_unique<Deletions>(
        files_, *options.threads, signals_, out_,
        [this](fstree::Entry& entry) { return clean(entry); }, options.limits);
  }
}

int Walker::finish() {
  if (deletions_ != nullptr && deletions_->finish() != 0) lines_lost_ = true;
  return lines_lost_ ? kOutputFailed : 0;
}

bool Walker::give_back() {
  if (deletions_ == nullptr || in_flight_ == InFlight::never) return false;
  if (deletions_->let_go() != 0) lines_lost_ = true;
  in_flight_ = InFlight::never;
  return true;
}

void Walker::write_out() {
  if (deletions_ != nullptr) deletions_->write_out();
}

int Walker::report(const char* what, const fstree::Entry& entry) {
  return out_.print({what, console::path(entry.path()), "\n"}) == 0 ? 0 : kOutputFailed;
}

int Walker::report(Line line, const fstree::Entry& entry) {
  switch (line) {
    case Line::none:
      return 0;
    case Line::deleted:
      return report(kDeletedPrefix, entry);
    case Line::not_deleted:
      break;
  }
  return report(kNotDeletedPrefix, entry);
}

// Every matching file is asked its status while an output file is kept: the number a listing
// carries is not always the one a status query gives (FUSE file systems without their own inode
// numbers list 0xffffffff for every entry, overlay mounts may list the lower layer's number).
bool Walker::is_kept(fstree::Entry& entry) {
  if (kept_.empty() || entry.kind() != fstree::FTW_F) return false;
  const host::Status& status = entry.status();
  return std::any_of(kept_.begin(), kept_.end(), [&](const FileIdentity& kept) {
    return status.dev == kept.dev && status.ino == kept.ino;
  });
}

// Some file systems (SMB shares among them) refuse to delete a read-only file: it is made
// writable and tried once more, and put back as it was if that fails too. A link has no mode of
// its own to change. Returns 0 when the file is deleted, or -1 with the reason it is not: the
// first `refusal`, or that of a step of the retry.
int Walker::delete_made_writable(fstree::Entry& entry, int refusal) {
  if (is_writable_or_link(entry.status())) return host::fail(refusal);
  std::uint32_t previous = 0;
  if (files_.make_writable_at(entry.directory(), entry.entry_name(), previous) != 0) return -1;
  if (files_.remove_at(entry.directory(), entry.entry_name()) == 0) return 0;
  const int second_refusal = host::error_code;
  // A mode put back by a name that is gone could reach a file made there since.
  if (second_refusal != host::err::kNoEntry) {
    files_.restore_attributes_at(entry.directory(), entry.entry_name(), previous);
  }
  return host::fail(second_refusal);
}

int Walker::operator()(fstree::Entry& entry) {
  if (signals_.caught_signal() != 0) return kInterrupted;
  if (lines_lost_) return kOutputFailed;
  // Directories and entries already known to be unreadable are passed over before any work.
  if (entry.kind_known() && entry.kind() != fstree::FTW_F) return 0;
  if (!name_matches(entry.base_name())) return 0;
  if (hands_over()) return hand_over(entry);
  // A line printed here must come after those of the deletions handed over.
  if (deletions_ != nullptr && !deletions_->empty() && finish() != 0) return kOutputFailed;
  return clean_here(entry);
}

bool Walker::hands_over() {
  if (deletions_ == nullptr || in_flight_ == InFlight::never) return false;
  return in_flight_ == InFlight::always || deletions_->slow();
}

// Its line's room is made behind those of the deletions under way, so that every line that will
// be printed has room, in the order they will be printed.
int Walker::hand_over(fstree::Entry& entry) {
  const console::Piece shown = console::path(entry.path());
  const int room = out_.make_room({kNotDeletedPrefix, shown, "\n"}, deletions_->ahead());
  if (room < 0) return kOutputFailed;
  // Where it does not fit behind the lines under way, those go out first, and the room is asked
  // again as for a deletion made here.
  if (room == 0 && !out_.room_told_by_writes()) {
    const std::size_t size = out_.size_of({kNotDeletedPrefix, shown, "\n"});
    switch (deletions_->hand_over(entry, size)) {
      case 0:
        return 0;
      case Deletions::kLineNotWritten:
        return kOutputFailed;
      default:
        break;
    }
  }
  if (finish() != 0) return kOutputFailed;
  return clean_here(entry);
}

// The file is acted on here, on the walking thread, and its line printed at once.
int Walker::clean_here(fstree::Entry& entry) {
  if (!kept_.empty()) {
    // Its status is asked before any deletion is tried: a file that is gone then (another
    // process deleted it) is left without a word.
    if (entry.kind() != fstree::FTW_F) return 0;
    if (is_kept(entry)) return report(kNotDeletedPrefix, entry);
  }
  // Its line, whichever it is, must be named on standard output or standard error.
  if (out_.make_room({kNotDeletedPrefix, console::path(entry.path()), "\n"}) != 0) {
    return kOutputFailed;
  }
  if (action_ == Action::name) return report("Would delete:  ", entry);
  const auto began = std::chrono::steady_clock::now();
  const Line line = remove(entry);
  if (deletions_ != nullptr) deletions_->took(std::chrono::steady_clock::now() - began);
  return report(line, entry);
}

// On a worker: the report guard's status query too.
Line Walker::clean(fstree::Entry& entry) {
  if (!kept_.empty()) {
    if (entry.kind() != fstree::FTW_F) return Line::none;
    if (is_kept(entry)) return Line::not_deleted;
  }
  return remove(entry);
}

Line Walker::remove(fstree::Entry& entry) {
  // A file's own mode does not keep it from being deleted on this host, so the deletion is tried
  // first: a file that goes costs neither a status query nor a mode change, and its other hard
  // links, wherever they are, keep their mode. Where it fails the step goes the long way.
  if (files_.remove_at(entry.directory(), entry.entry_name()) == 0) return Line::deleted;
  const int refusal = host::error_code;

  // The host found nothing to delete before it tried (a host that answers so after a deletion
  // it tried counts that deletion as made: see host::FileSystem::remove_at).
  if (refusal == host::err::kNoEntry) return Line::none;
  // A file whose deletion was made and waits for another program to let it go (Windows: delete
  // pending) can no longer be looked at, but it was tried: it is reported.
  if (refusal == host::err::kBusy) return Line::not_deleted;
  // A directory is left alone without a word. Anything else was tried and not deleted, also an
  // entry that cannot be looked at now (gone since, by another's hand): once a deletion was
  // tried, the file has its line.
  if (entry.kind() == fstree::FTW_D) return Line::none;
  if (entry.kind() != fstree::FTW_F) return Line::not_deleted;
  // Where the host's own deletion takes every way past the read-only attribute, none is left.
  if (!files_.deletes_read_only_files() && may_be_read_only_refusal(refusal) &&
      delete_made_writable(entry, refusal) == 0) {
    return Line::deleted;
  }
  return Line::not_deleted;
}

}  // namespace cleaner
