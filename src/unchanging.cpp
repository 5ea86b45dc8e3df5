#include "unchanging.hpp"

namespace unchanging {

// None of these may ever reach the host: the preview promises to change nothing.

int FileSystem::make_writable_at(int /*dir*/, host::EntryName /*entry*/,
                                 std::uint32_t& /*previous*/) {
  return host::fail(host::err::kReadOnlyFileSystem);
}

int FileSystem::restore_attributes_at(int /*dir*/, host::EntryName /*entry*/,
                                      std::uint32_t /*previous*/) {
  return host::fail(host::err::kReadOnlyFileSystem);
}

int FileSystem::remove_at(int /*dir*/, host::EntryName /*entry*/) {
  return host::fail(host::err::kReadOnlyFileSystem);
}

}  // namespace unchanging
