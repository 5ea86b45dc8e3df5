#include "cleaner.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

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

// What a name must have to match a mask, told without running the matcher: a name that lacks a
// plain byte of the mask cannot match it, nor one that does not begin (end) with the mask's
// first (last) byte where that is plain. Nearly every name fails that for every mask of the
// table, and is settled by a look at its bytes instead of eight runs of the matcher.
struct Needs {
  char first = '\0';  // '\0': any
  char last = '\0';
  ByteSet bytes;
};

constexpr Needs needs_of(const char* mask) {
  Needs needs;
  std::size_t length = 0;
  for (; mask[length] != '\0'; ++length) {
    if (is_plain(mask[length])) needs.bytes.add(mask[length]);
  }
  if (length > 0 && is_plain(mask[0])) needs.first = mask[0];
  if (length > 0 && is_plain(mask[length - 1])) needs.last = mask[length - 1];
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

}  // namespace

bool name_matches(const char* base_name) {
  // One pass makes the lowered copy and notes its bytes for the shortcut past the matcher.
  char lowered[fstree::kMaxPath + 1];
  ByteSet held;
  std::size_t length = 0;
  for (; base_name[length] != '\0' && length < fstree::kMaxPath; ++length) {
    lowered[length] = dialogue::lower_ascii(base_name[length]);
    held.add(lowered[length]);
  }
  if (base_name[length] != '\0') return false;  // longer than any entry path
  lowered[length] = '\0';

  const char first = lowered[0];
  const char last = length > 0 ? lowered[length - 1] : '\0';
  for (std::size_t i = 0; i < kMaskCount; ++i) {
    const Needs& needs = kNeeds[i];
    if (needs.first != '\0' && needs.first != first) continue;
    if (needs.last != '\0' && needs.last != last) continue;
    if (!held.contains_all(needs.bytes)) continue;
    if (match::fnmatch(refmasks[i], lowered, match::kOs2Style) == 0) return true;
  }
  return false;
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

std::vector<Walker::FileIdentity> output_files(host::Host& host) {
  std::vector<Walker::FileIdentity> files;
  for (const int fd : {host::kStdout, host::kStderr}) {
    host::Status status;
    if (host.status_of(fd, status) == 0) files.push_back({status.dev, status.ino});
  }
  return files;
}

int Walker::report(const char* what, const fstree::Entry& entry) {
  return out_.print({what, console::path(entry.path()), "\n"}) == 0 ? 0 : kOutputFailed;
}

// The listing's file id settles nearly every name without a status query; only a file whose id
// is that of an output file, or that the listing gave no id for, is asked for its device too.
bool Walker::is_kept(fstree::Entry& entry) {
  for (const FileIdentity& kept : kept_) {
    if (entry.listed_id() != 0 && entry.listed_id() != kept.ino) continue;
    if (entry.kind() != fstree::FTW_F) continue;
    if (entry.status().dev == kept.dev && entry.status().ino == kept.ino) return true;
  }
  return false;
}

// Some file systems (SMB shares among them) refuse to delete a read-only file: it is made
// writable and tried once more, and put back as it was if that fails too. A link has no mode of
// its own to change, and a failure to make the file writable is not reported: the deletion
// decides what is said.
bool Walker::delete_made_writable(fstree::Entry& entry) {
  if (is_writable_or_link(entry.status())) return false;
  std::uint32_t previous = 0;
  if (host_.make_writable_at(entry.directory(), entry.name(), previous) != 0) return false;
  if (host_.remove_at(entry.directory(), entry.name()) == 0) return true;
  host_.restore_attributes_at(entry.directory(), entry.name(), previous);
  return false;
}

int Walker::operator()(fstree::Entry& entry) {
  if (host_.caught_signal() != 0) return kInterrupted;
  // Directories and entries already known to be unreadable are passed over before any work.
  if (entry.kind_known() && entry.kind() != fstree::FTW_F) return 0;

  if (!name_matches(entry.base_name())) return 0;
  if (is_kept(entry)) return report("Could not delete:\t", entry);

  // A file's own mode does not keep it from being deleted on this host, so the deletion is tried
  // first: a file that goes costs neither a status query nor a mode change, and its other hard
  // links, wherever they are, keep their mode. Where it fails the step goes the long way.
  if (host_.remove_at(entry.directory(), entry.name()) == 0) return report("Deleted:  ", entry);
  const int refusal = host::error_code;

  // A directory, or an entry that is gone or cannot be looked at, is left alone without a word.
  if (entry.kind() != fstree::FTW_F) return 0;
  if (may_be_read_only_refusal(refusal) && delete_made_writable(entry)) {
    return report("Deleted:  ", entry);
  }
  return report("Could not delete:\t", entry);
}

}  // namespace cleaner
