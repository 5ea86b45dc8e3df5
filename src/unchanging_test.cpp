// The preview's file system over the in-memory host: it sees the tree as the host's own does and
// lets no change through.
#include "unchanging.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fstree/ftw.hpp"
#include "support/fake_walk_host.hpp"

namespace unchanging {
namespace {

// What a walk of `start` sees through `files`: each entry's path, kind and mode.
std::vector<std::string> walk(host::FileSystem& files, fake::WalkHost& host, const char* start) {
  std::vector<std::string> seen;
  const auto note = [&](fstree::Entry& entry) {
    const int kind = entry.kind();
    seen.push_back(std::string(entry.path()) + " " + std::to_string(kind) + " " +
                   std::to_string(kind == fstree::FTW_NS ? 0 : entry.status().mode));
    return 0;
  };
  seen.push_back(std::to_string(fstree::ftw(start, note, 10, {files, host.threads, host.signals})));
  return seen;
}

// Names are lowered on a FAT directory by the host's case map, and split as the host's path rules
// say: a face that answered either for itself would show another tree.
TEST(Unchanging, WalkSeesTheTreeAsTheHostsOwnFileSystemShowsIt) {
  fake::WalkHost host;
  host.files.paths = host::kWindowsPaths;
  host.files.mkdir("c:");
  host.files.set_filesystem("c:", "FAT");
  host.files.to_upper = [](unsigned char c) -> unsigned char { return c == 0xE9 ? 0xC9 : c; };
  host.files.file("c:/CAF\xC9.TMP", 0444);
  host.files.mkdir("c:/SUB");
  host.files.symlink("c:/SUB/link.tmp", "c:/CAF\xC9.TMP");
  host.files.file("c:/SUB/fails.tmp");
  host.files.fail("status_at", "fails.tmp", host::err::kAccess);
  FileSystem files(host.files);
  EXPECT_EQ(walk(files, host, "c:"), walk(host.files, host, "c:"));
}

// Each change is refused as a read-only file system refuses it, and the host's file system never
// hears of it: the file stays, with its mode.
TEST(Unchanging, EveryChangeIsRefusedWithoutReachingTheHost) {
  struct Change {
    const char* operation;
    std::function<int(FileSystem&, int, host::EntryName)> make;
  };
  const std::vector<Change> changes = {
      {"remove_at", [](FileSystem& files, int dir,
                       host::EntryName entry) { return files.remove_at(dir, entry); }},
      {"make_writable_at",
       [](FileSystem& files, int dir, host::EntryName entry) {
         std::uint32_t previous = 0;
         return files.make_writable_at(dir, entry, previous);
       }},
      {"restore_attributes_at",
       [](FileSystem& files, int dir, host::EntryName entry) {
         return files.restore_attributes_at(dir, entry, 0);
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.operation);
    fake::WalkHost host;
    host.files.mkdir("/t");
    host.files.file("/t/a.tmp", 0444);
    FileSystem files(host.files);
    const int dir = files.open_directory("/t");
    ASSERT_GE(dir, 0);
    host::error_code = 0;
    EXPECT_EQ(change.make(files, dir, {"a.tmp", 0}), -1);
    EXPECT_EQ(host::error_code, host::err::kReadOnlyFileSystem);
    EXPECT_EQ(host.record.calls[change.operation], 0);
    files.close(dir);
    ASSERT_TRUE(host.files.exists("/t/a.tmp"));
    EXPECT_EQ(host.files.find("/t/a.tmp")->mode & 07777, 0444u);
  }
}

}  // namespace
}  // namespace unchanging
