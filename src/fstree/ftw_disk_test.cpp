// The walk on real temporary trees through the host the tests run on: what its file system can
// show. Under wine, what it cannot show (links) is left to the fake host's tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fstree/ftw.hpp"
#include "host/system.hpp"
#include "support/disk.hpp"
#include "support/system_walk_host.hpp"

namespace fstree {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
namespace disk = testing_disk;
using testing_walk::system_walk_host;

constexpr const char* kWineFollowsLinks =
    "wine follows the Unix side's symbolic links even where it is told not to";

// Every entry the walk reports, path -> kind, and the order of the paths.
struct Record {
  std::map<std::string, int> kinds;
  std::vector<std::string> order;
  int result = 0;
  int error = 0;
};

Record walk(const std::string& start, const std::function<void(Entry&)>& also = nullptr,
            const WalkOptions& options = {}) {
  Record record;
  record.result = ftw(
      start.c_str(),
      [&](Entry& e) {
        record.kinds[e.path()] = e.kind();
        record.order.push_back(e.path());
        if (also) also(e);
        return 0;
      },
      10, system_walk_host(), options);
  record.error = host::error_code;
  return record;
}

WalkOptions read_ahead(WalkOptions::ReadAheadMode mode, Filter filter = nullptr) {
  return WalkOptions{.filter = filter, .read_ahead = mode, .read_ahead_limits = {3, 5}};
}
constexpr auto kAlways = WalkOptions::ReadAheadMode::always;
constexpr auto kNever = WalkOptions::ReadAheadMode::never;

// How many of something this process has now, counted in /proc/self: "fd" its descriptors,
// "task" its threads.
int count_in_proc(const char* what) {
  int count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(std::string("/proc/self/") + what, error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

int open_descriptors() {
  return count_in_proc("fd");
}

class DiskWalkTest : public ::testing::Test {
 protected:
  disk::TempDir tmp;
  std::string root = tmp / "root";
  void SetUp() override { disk::make_dir(root); }
};

TEST_F(DiskWalkTest, ReportsEveryEntryHiddenOnesIncludedEachBeforeWhatIsBelowIt) {
  disk::make_file(root + "/.hidden.tmp");
  disk::make_dir(root + "/.config");
  disk::make_file(root + "/.config/x.old");
  disk::make_dir(root + "/a");
  disk::make_dir(root + "/a/b");
  disk::make_file(root + "/a/b/c");
  disk::make_file(root + "/plain", "", 0444);

  const Record r = walk(root);
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(r.kinds, (std::map<std::string, int>{{root, FTW_D},
                                                 {root + "/.hidden.tmp", FTW_F},
                                                 {root + "/.config", FTW_D},
                                                 {root + "/.config/x.old", FTW_F},
                                                 {root + "/a", FTW_D},
                                                 {root + "/a/b", FTW_D},
                                                 {root + "/a/b/c", FTW_F},
                                                 {root + "/plain", FTW_F}}));
  EXPECT_EQ(r.order.size(), r.kinds.size()) << "each entry once";
  const auto at = [&](const std::string& p) {
    return std::find(r.order.begin(), r.order.end(), p) - r.order.begin();
  };
  EXPECT_EQ(at(root), 0);
  EXPECT_LT(at(root + "/a"), at(root + "/a/b"));
  EXPECT_LT(at(root + "/a/b"), at(root + "/a/b/c"));
  EXPECT_EQ(at(root + "/a/b") + 1, at(root + "/a/b/c")) << "a directory is walked to its end";
}

TEST_F(DiskWalkTest, LinksAreReportedAsFilesAndNeverEntered) {
  if (disk::under_wine()) GTEST_SKIP() << kWineFollowsLinks;
  const std::string outside = tmp / "outside";
  disk::make_dir(outside);
  disk::make_file(outside + "/victim.tmp");
  disk::make_dir(root + "/inner");
  disk::make_file(root + "/inner/f");
  disk::make_symlink(outside, root + "/to-outside-dir");
  disk::make_symlink("inner", root + "/to-inner-dir");
  disk::make_symlink(outside + "/victim.tmp", root + "/to-outside-file");
  disk::make_symlink("nowhere", root + "/dangling");

  const Record r = walk(root);
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(r.kinds, (std::map<std::string, int>{{root, FTW_D},
                                                 {root + "/inner", FTW_D},
                                                 {root + "/inner/f", FTW_F},
                                                 {root + "/to-outside-dir", FTW_F},
                                                 {root + "/to-inner-dir", FTW_F},
                                                 {root + "/to-outside-file", FTW_F},
                                                 {root + "/dangling", FTW_F}}));
}

TEST_F(DiskWalkTest, StartPathMayBeALinkToADirectory) {
  if (disk::under_wine()) GTEST_SKIP() << kWineFollowsLinks;
  disk::make_file(root + "/f");
  const std::string link = tmp / "link";
  disk::make_symlink(root, link);
  const Record r = walk(link);
  ASSERT_EQ(r.result, 0);
  EXPECT_THAT(r.order, ElementsAre(link, link + "/f"));
}

TEST_F(DiskWalkTest, StartPathThatIsNotAWalkableDirectoryFailsWithoutCallback) {
  disk::make_file(root + "/file");
  struct Case {
    std::string start;
    int code;
  };
  const std::vector<Case> cases = {
      {root + "/file", host::err::kNotDirectory},
      {root + "/file/", host::err::kNotDirectory},
      {root + "/missing", host::err::kNoEntry},
      {"", host::err::kNoEntry},
  };
  for (const auto& c : cases) {
    const Record r = walk(c.start);
    EXPECT_EQ(r.result, -1) << c.start;
    EXPECT_EQ(r.error, c.code) << c.start;
    EXPECT_THAT(r.order, IsEmpty()) << c.start;
  }
}

// Makes a directory whose path is exactly `length` bytes, below `base`.
std::string directory_of_length(const std::string& base, std::size_t length) {
  std::string path = base;
  while (path.size() < length) {
    const std::size_t room = length - path.size() - 1;  // after the '/'
    // Keep every component short enough for the host, and never leave a one-byte remainder.
    std::size_t part = std::min<std::size_t>(room, 200);
    if (room > 200 && room - part < 2) part -= 2;
    path += "/" + std::string(part, 'd');
    disk::make_dir(path);
  }
  return path;
}

TEST_F(DiskWalkTest, PathLimitOf259Bytes) {
  ASSERT_LT(root.size(), 200u) << "the temporary directory's path is too long for this test";

  // 259 bytes: accepted, reported, and then its own "." no longer fits below it.
  const std::string longest = directory_of_length(root, 259);
  Record r = walk(longest);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.error, host::err::kNameTooLong);
  EXPECT_THAT(r.order, ElementsAre(longest));

  // 260 bytes: refused before any callback.
  r = walk(longest + "x");
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.error, host::err::kNameTooLong);
  EXPECT_THAT(r.order, IsEmpty());
}

TEST_F(DiskWalkTest, BelowA257ByteDirectoryOnlyOneByteNamesFitSoItsDotDotEndsTheWalk) {
  const std::string parent = directory_of_length(root, 255);
  disk::make_file(parent + "/ab");         // 258 bytes: fits
  const std::string deep = parent + "/d";  // 257 bytes
  disk::make_dir(deep);
  disk::make_file(deep + "/x");  // 259 bytes: fits, but ".." (260) is listed in there too

  const Record r = walk(parent);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.error, host::err::kNameTooLong);
  EXPECT_THAT(r.order, Contains(parent + "/ab"));
  EXPECT_THAT(r.order, Contains(deep));
  // Whether x comes before ".." is the file system's listing order; nothing is below x anyway.
  EXPECT_EQ(r.order.back().rfind(deep, 0), 0u) << "the walk ended inside " << deep;
}

TEST_F(DiskWalkTest, CallbackThatDeletesItsEntryDoesNotDisturbTheWalk) {
  for (int i = 0; i < 50; ++i) disk::make_file(root + "/f" + std::to_string(i));
  const Record r = walk(root, [](Entry& e) {
    if (e.kind() == FTW_F) ::unlink(e.path());
  });
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.order.size(), 51u);
  EXPECT_THAT(disk::snapshot(root), IsEmpty());
}

TEST_F(DiskWalkTest, CallbackValueIsReturnedAtOnce) {
  for (const char* name : {"a", "b", "c", "d", "e"}) disk::make_file(root + "/" + name);
  int calls = 0;
  EXPECT_EQ(ftw(
                root.c_str(), [&](Entry&) { return ++calls == 3 ? 5 : 0; }, 10, system_walk_host()),
            5);
  EXPECT_EQ(calls, 3);
}

TEST_F(DiskWalkTest, DepthArgumentHasNoEffect) {
  disk::make_dir(root + "/a");
  disk::make_dir(root + "/a/b");
  disk::make_file(root + "/a/b/c");
  std::vector<std::string> shallow, deep;
  ftw(
      root.c_str(),
      [&](Entry& e) {
        shallow.push_back(e.path());
        return 0;
      },
      1, system_walk_host());
  ftw(
      root.c_str(),
      [&](Entry& e) {
        deep.push_back(e.path());
        return 0;
      },
      10, system_walk_host());
  EXPECT_EQ(shallow, deep);
  EXPECT_EQ(shallow.size(), 4u);
}

// Windows has no modes that keep a directory from being read (and wine enforces no access control
// lists): the fake host tries that there.
#ifndef _WIN32
TEST_F(DiskWalkTest, UnreadableDirectoryIsWalkedAsEmpty) {
  disk::make_dir(root + "/locked");
  disk::make_file(root + "/locked/inside.tmp");
  disk::make_file(root + "/after");
  disk::set_mode(root + "/locked", 0);
  const auto check = [&]() {
    const Record r = walk(root);
    const std::map<std::string, int> expected = {
        {root, FTW_D}, {root + "/locked", FTW_D}, {root + "/after", FTW_F}};
    return r.result == 0 && r.kinds == expected ? 0 : 1;
  };
  if (disk::running_as_root()) {
    disk::set_mode(tmp.path(), 0755);
    disk::give_to_nobody(root);
    EXPECT_EQ(disk::run_as_nobody(check), 0);
  } else {
    EXPECT_EQ(check(), 0);
  }
}
#endif

// A tree of projects, modules and packages, with files to pass over and files to keep.
void make_project_tree(const std::string& root) {
  for (int p = 0; p < 3; ++p) {
    const std::string project = root + "/proj" + std::to_string(p);
    disk::make_dir(project);
    for (int m = 0; m < 4; ++m) {
      const std::string module = project + "/mod" + std::to_string(m);
      disk::make_dir(module);
      for (int k = 0; k < 12; ++k) {
        const std::string package = module + "/pkg" + std::to_string(k);
        disk::make_dir(package);
        disk::make_file(package + "/main.cpp");
        disk::make_file(package + "/build.tmp");
      }
    }
  }
#ifndef _WIN32
  disk::make_symlink(root + "/proj0", root + "/proj1/link");  // wine makes none
#endif
}

bool tmp_only(std::string_view name, host::EntryType /*type*/) {
  return name.ends_with(".tmp");
}

TEST_F(DiskWalkTest, ReadingAheadWalksTheSameEntriesInTheSameOrder) {
  make_project_tree(root);
  const Record alone = walk(root, nullptr, read_ahead(kNever));
  ASSERT_EQ(alone.result, 0);
  ASSERT_GE(alone.order.size(), 1 + 3 * (1 + 4 * (1 + 12 * 3)));
  [[maybe_unused]] const int before = open_descriptors();
  const Record ahead = walk(root, nullptr, read_ahead(kAlways));
  EXPECT_EQ(ahead.result, 0);
  EXPECT_EQ(ahead.order, alone.order);
  EXPECT_EQ(ahead.kinds, alone.kinds);
#ifndef _WIN32
  EXPECT_EQ(open_descriptors(), before);  // under wine, wine's own files come and go
#endif

  const Record filtered = walk(root, nullptr, read_ahead(kAlways, tmp_only));
  std::vector<std::string> expected;
  std::copy_if(alone.order.begin(), alone.order.end(), std::back_inserter(expected),
               [&](const std::string& path) {
                 return alone.kinds.at(path) == FTW_D || path.ends_with(".tmp");
               });
  EXPECT_EQ(filtered.order, expected);
}

// Counted in /proc: on Windows the descriptors are handles, and wine's own files come and go.
#ifndef _WIN32
// A tree shaped like a source or home tree, made from a seed: most directories have none to two
// subdirectories, chains of single ones run deep, a few have many; each holds a few files.
void make_random_tree(const std::string& root, unsigned seed, int directories) {
  std::mt19937 random(seed);
  std::vector<std::string> made{root};
  std::vector<int> depths{0};
  for (int i = 0; i < directories; ++i) {
    // Half of them below the last one made, the others below any: deep chains and a few hubs.
    std::size_t parent = random() % 2 == 0 ? made.size() - 1 : random() % made.size();
    if (depths[parent] >= 24) parent = 0;
    const std::string dir = made[parent] + "/d" + std::to_string(i);
    disk::make_dir(dir);
    for (unsigned f = random() % 4; f-- > 0;) {
      disk::make_file(dir + "/f" + std::to_string(f) + (f % 3 == 0 ? ".tmp" : ".c"));
    }
    made.push_back(dir);
    depths.push_back(depths[parent] + 1);
  }
}

TEST_F(DiskWalkTest, ReadingAheadHoldsAFewDescriptorsMoreAtMost) {
  make_project_tree(root);
  int most_alone = 0;
  walk(
      root, [&](Entry&) { most_alone = std::max(most_alone, open_descriptors()); },
      read_ahead(kNever));
  int most_ahead = 0;
  walk(
      root, [&](Entry&) { most_ahead = std::max(most_ahead, open_descriptors()); },
      read_ahead(kAlways));
  // The bound of 5 listings, and the directory the count itself has open.
  EXPECT_LE(most_ahead, most_alone + 5);
}

// Read ahead below directories that the walk has yet to reach, a deep tree of few siblings is
// still walked in the same order, entry for entry, within the bound: no more threads and no more
// descriptors than the limits allow, however small they are.
TEST_F(DiskWalkTest, ReadingAheadADeepRandomTreeWalksTheSameWithinItsBound) {
  make_random_tree(root, 28, 400);
  int most_alone = 0;
  const Record alone = walk(
      root, [&](Entry&) { most_alone = std::max(most_alone, count_in_proc("fd")); },
      read_ahead(kNever));
  ASSERT_EQ(alone.result, 0);
  const int threads_alone = count_in_proc("task");
  for (const ReadAhead::Limits limits :
       {ReadAhead::Limits{1, 2}, ReadAhead::Limits{3, 5}, ReadAhead::Limits{}}) {
    SCOPED_TRACE(::testing::Message() << limits.threads << " threads, " << limits.listings);
    int most_fds = 0;
    int most_threads = 0;
    const Record ahead = walk(
        root,
        [&](Entry&) {
          most_fds = std::max(most_fds, count_in_proc("fd"));
          most_threads = std::max(most_threads, count_in_proc("task"));
        },
        WalkOptions{.read_ahead = kAlways, .read_ahead_limits = limits});
    EXPECT_EQ(ahead.result, 0);
    EXPECT_EQ(ahead.order, alone.order);
    EXPECT_EQ(ahead.kinds, alone.kinds);
    EXPECT_LE(most_fds, most_alone + static_cast<int>(limits.listings));
    EXPECT_LE(most_threads, threads_alone + static_cast<int>(limits.threads));
  }
}
#endif

TEST_F(DiskWalkTest, ReadingAheadDeletesOnTheWalkingThreadAndStopsBetweenTwoFiles) {
  make_project_tree(root);
  const std::thread::id walking = std::this_thread::get_id();
  int deleted = 0;
  const int result = ftw(
      root.c_str(),
      [&](Entry& e) {
        EXPECT_EQ(std::this_thread::get_id(), walking);
        if (e.kind() != FTW_F || !std::string_view(e.path()).ends_with(".tmp")) return 0;
        EXPECT_EQ(host::system_host().files.remove_at(e.directory(), e.entry_name()), 0);
        return ++deleted == 40 ? 3 : 0;  // as the cleaning step does when a signal came
      },
      10, system_walk_host(), read_ahead(kAlways, tmp_only));
  EXPECT_EQ(result, 3);
  std::size_t left = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    left += entry.path().extension() == ".tmp" ? 1u : 0u;
  }
  EXPECT_EQ(left, 3u * 4 * 12 - 40);
}

#ifndef _WIN32
// Whether one of this process's descriptors has `path` open: read ahead, a worker's.
bool held_open(const std::string& path) {
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(fd.path(), error).string() == path) return true;
  }
  return false;
}

// Read ahead, a directory is opened and read long before the walk comes to it. Moved out of the
// tree by another process meanwhile, it must not be walked where it went, as it is not without
// reading ahead. Each directory d0 to d7 of the root holds `files` files and a directory "sub"
// with a file; in the first directory with a file, the walk waits until a worker holds another
// of them, moves that one out of the tree, and hands it to `then` where it went. Answers the
// directory moved, as its path in the tree. (POSIX only: /proc tells which directories the
// workers hold open.)
std::string move_out_one_read_ahead(const std::string& root, const std::string& outside, int files,
                                    Record& r,
                                    const std::function<void(const std::string&)>& then) {
  for (int i = 0; i < 8; ++i) {
    const std::string dir = root + "/d" + std::to_string(i);
    disk::make_dir(dir);
    for (int j = 0; j < files; ++j) disk::make_file(dir + "/f" + std::to_string(j));
    disk::make_dir(dir + "/sub");
    disk::make_file(dir + "/sub/g");
  }
  std::string moved;
  r = walk(
      root,
      [&](Entry& e) {
        const std::string path = e.path();
        if (!moved.empty() || e.kind() != FTW_F) return;
        // The walk holds the directories of the path it is in; the others held are a worker's.
        const auto on_path = [&](const std::string& dir) { return path.rfind(dir + "/", 0) == 0; };
        for (int attempt = 0; attempt < 5000 && moved.empty(); ++attempt) {
          for (int i = 0; i < 8 && moved.empty(); ++i) {
            const std::string dir = root + "/d" + std::to_string(i);
            if (!on_path(dir) && held_open(dir)) moved = dir;
          }
          if (moved.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_FALSE(moved.empty()) << "no directory was read ahead";
        ASSERT_EQ(::rename(moved.c_str(), (outside + "/gone").c_str()), 0);
        if (then) then(outside + "/gone");
      },
      read_ahead(kAlways));
  return moved;
}

TEST_F(DiskWalkTest, DirectoryMovedOutOfTheTreeAfterItWasReadAheadIsNotWalked) {
  const std::string outside = tmp / "outside";
  disk::make_dir(outside);
  Record r;
  const std::string moved = move_out_one_read_ahead(root, outside, 5, r, nullptr);
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(r.result, 0);
  // Nothing but a directory below it may have been reported, and none of its files; the other
  // directories are walked whole. The directory itself is reported as what the walk found when
  // it came to it: read ahead and entered, or gone.
  std::size_t files = 0;
  for (const auto& [path, kind] : r.kinds) {
    if (kind == FTW_D || path == moved) continue;
    EXPECT_NE(path.rfind(moved + "/", 0), 0u) << path << " was walked where it went";
    ++files;
  }
  EXPECT_EQ(files, 7u * 6);
}

// Where the directory went, an entry that its listing gave as a directory is now a file: the
// walk can no longer open it, and its status says file. Nothing of the directory may be
// reported as a file, whatever its listing said of the entry: the file would be deleted outside
// the tree. A worker may have read the entry ahead while it was still a directory, before it was
// swapped; reported as a directory it is acted on by nothing, and nothing below it is reported
// before its place is checked.
TEST_F(DiskWalkTest, EntryListedAsADirectoryIsNotReportedWhereADirectoryReadAheadWent) {
  const std::string outside = tmp / "outside";
  disk::make_dir(outside);
  Record r;
  const std::string moved =
      move_out_one_read_ahead(root, outside, 0, r, [&](const std::string& gone) {
        ASSERT_EQ(::rename((gone + "/sub").c_str(), (outside + "/sub").c_str()), 0);
        disk::make_file(gone + "/sub");
      });
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(r.result, 0);
  std::size_t inside = 0;
  for (const auto& [path, kind] : r.kinds) {
    if (path.rfind(moved + "/", 0) != 0) {
      ++inside;
      continue;
    }
    EXPECT_EQ(kind, FTW_D) << path << " was reported where it went";
    EXPECT_EQ(path, moved + "/sub") << "only the entry read ahead before it was swapped";
  }
  EXPECT_EQ(inside, 1u + 7u * 3 + 1u) << "the root, the other directories whole, the one moved";
}
#endif

#ifndef _WIN32
// Read ahead, a directory's listing shows its subdirectories before the walk comes to it, and they
// are read ahead in turn, relative to it: "deep" in d<K>/mid/deep may be open long before the walk
// reaches d<K>. Moved out of the tree meanwhile, or swapped for a link, at either level above
// "deep", nothing below what moved is reported, as the walk without reading ahead would not find
// it; what stayed in the tree is walked whole. Each d<K> holds 20 files, mid/m and mid/deep/g0 to
// g4.
TEST_F(DiskWalkTest, DirectoryReadAheadBelowOneNotYetReachedIsNotWalkedOnceMovedOut) {
  struct Case {
    const char* what;
    const char* moved;  // below d<K>: "" for d<K> itself
    bool link;          // a link to where it went stands in its place
    std::size_t files;  // reported in d<K>
  };
  const Case cases[] = {
      {"the directory not yet reached", "", false, 0},
      {"its subdirectory", "/mid", false, 20},
      {"its subdirectory, swapped for a link", "/mid", true, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    disk::TempDir scratch;
    const std::string tree = scratch / "tree";
    const std::string outside = scratch / "outside";
    disk::make_dir(tree);
    disk::make_dir(outside);
    for (int i = 0; i < 8; ++i) {
      const std::string dir = tree + "/d" + std::to_string(i);
      disk::make_dir(dir);
      for (int j = 0; j < 20; ++j) disk::make_file(dir + "/f" + std::to_string(j));
      disk::make_dir(dir + "/mid");
      disk::make_file(dir + "/mid/m");
      disk::make_dir(dir + "/mid/deep");
      for (int j = 0; j < 5; ++j) disk::make_file(dir + "/mid/deep/g" + std::to_string(j));
    }
    std::string top;  // d<K>, once something of it moved
    const Record r = walk(
        tree,
        [&](Entry& e) {
          const std::string path = e.path();
          if (!top.empty() || e.kind() != FTW_F) return;
          const auto on_path = [&](const std::string& dir) {
            return path.rfind(dir + "/", 0) == 0;
          };
          // A while at each file, until a worker holds "deep" of a directory not reached yet.
          for (int attempt = 0; attempt < 20 && top.empty(); ++attempt) {
            for (int i = 0; i < 8 && top.empty(); ++i) {
              const std::string dir = tree + "/d" + std::to_string(i);
              if (!on_path(dir) && held_open(dir + "/mid/deep")) top = dir;
            }
            if (top.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          if (top.empty()) return;
          const std::string moved = top + c.moved;
          ASSERT_EQ(::rename(moved.c_str(), (outside + "/gone").c_str()), 0);
          if (c.link) disk::make_symlink(outside + "/gone", moved);
        },
        WalkOptions{.read_ahead = kAlways, .read_ahead_limits = {3, 5}});
    ASSERT_FALSE(top.empty()) << "nothing was read ahead two levels below the walk";
    EXPECT_EQ(r.result, 0);
    std::size_t in_top = 0;
    std::size_t elsewhere = 0;
    for (const auto& [path, kind] : r.kinds) {
      if (kind == FTW_D) continue;
      const bool below_moved = path.rfind(top + c.moved + "/", 0) == 0;
      EXPECT_FALSE(below_moved) << path << " was walked where it went";
      (path.rfind(top + "/", 0) == 0 ? in_top : elsewhere) += 1;
    }
    EXPECT_EQ(in_top, c.files);
    EXPECT_EQ(elsewhere, 7u * 26);
  }
}
#endif

// Another process replaces directories by links while the walk runs: nothing outside the tree may
// be reported, whether the walk is already inside the directory or has yet to reach it.
TEST_F(DiskWalkTest, DirectoryReplacedByALinkDuringTheWalkLeadsNowhereOutside) {
  if (disk::under_wine()) GTEST_SKIP() << kWineFollowsLinks;
  const std::string outside = tmp / "outside";
  disk::make_dir(outside);
  disk::make_file(outside + "/secret.tmp");
  disk::make_dir(outside + "/deeper");
  disk::make_dir(root + "/inside");
  for (int i = 0; i < 20; ++i) disk::make_file(root + "/inside/f" + std::to_string(i));
  disk::make_dir(root + "/inside/later");
  disk::make_file(root + "/inside/later/x");

  bool swapped = false;
  const Record r = walk(root, [&](Entry& e) {
    const std::string path = e.path();
    if (!swapped && path.rfind(root + "/inside/", 0) == 0) {
      // Inside "inside" now: swap it, and its subdirectory "later", for links to outside.
      ::rename((root + "/inside").c_str(), (root + "/moved").c_str());
      disk::make_symlink(outside, root + "/inside");
      ::rename((root + "/moved/later").c_str(), (root + "/moved/later.gone").c_str());
      disk::make_symlink(outside, root + "/moved/later");
      swapped = true;
    }
  });
  ASSERT_TRUE(swapped);
  for (const auto& [path, kind] : r.kinds) {
    EXPECT_EQ(path.find("secret"), std::string::npos) << path;
    EXPECT_EQ(path.find("deeper"), std::string::npos) << path;
  }
  // "later" was either not yet listed as a link (then it is one now: reported as a file) or was
  // refused on opening; either way nothing below it was reported.
  EXPECT_EQ(r.kinds.count(root + "/inside/later/x"), 0u);
  EXPECT_TRUE(disk::exists(outside + "/secret.tmp"));
}

}  // namespace
}  // namespace fstree
