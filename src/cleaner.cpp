#include "cleaner.hpp"

#include <cstring>

#include "dialogue.hpp"
#include "match/fnmatch.hpp"

namespace cleaner {

bool matches_a_mask(const char* lowered_name) {
  for (const char* mask : refmasks) {
    if (*mask == '\0') return false;
    if (match::fnmatch(mask, lowered_name, match::kOs2Style) == 0) return true;
  }
  return false;
}

namespace {

// The walk always puts a '/' right before an entry's name, so this is the name as shown.
const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

bool is_writable_or_link(const host::Status& status) {
  return host::mode::is_symlink(status.mode) || (status.mode & host::mode::kOwnerWrite) != 0;
}

}  // namespace

int Walker::operator()(fstree::Entry& entry) {
  if (host_.caught_signal() != 0) return kInterrupted;
  // Directories and entries already known to be unreadable are passed over before any work.
  if (entry.kind_known() && entry.kind() != fstree::FTW_F) return 0;

  // A copy, so that the lowering leaves the path as the walk shows it. The entry path is at
  // most fstree::kMaxPath bytes, so any base name fits whole.
  char lowered[fstree::kMaxPath + 1];
  std::strcpy(lowered, base_name(entry.path()));
  dialogue::lower_ascii(lowered);
  if (!matches_a_mask(lowered)) return 0;

  // Only now is the status needed: a name that matches no mask costs no status query.
  if (entry.kind() != fstree::FTW_F) return 0;

  // Writing back bits that are already clear would change nothing; a link has no mode of its
  // own to change. A failure here is not reported: the deletion decides what is said.
  if (!is_writable_or_link(entry.status())) host_.make_writable_at(entry.directory(), entry.name());

  const bool deleted = host_.remove_at(entry.directory(), entry.name()) == 0;
  const char* line = deleted ? "Deleted:  " : "Could not delete:\t";
  if (out_.print({line, entry.path(), "\n"}) != 0) return kOutputFailed;
  return 0;
}

}  // namespace cleaner
