// The walk against the in-memory host: order, kinds, laziness, name case and every failure.
#include "fstree/ftw.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fstree/nls.hpp"
#include "fstree/stat.hpp"
#include "support/fake_walk_host.hpp"

namespace fstree {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Visit {
  std::string path;
  int kind;
  bool operator==(const Visit&) const = default;
};

void PrintTo(const Visit& v, std::ostream* os) {
  *os << "{" << v.path << ", " << v.kind << "}";
}

class WalkTest : public ::testing::Test {
 protected:
  // Walks `start`, recording every entry with its kind; asks every kind unless `lazy`.
  int walk(const std::string& start, bool lazy = false) {
    visits.clear();
    return ftw(
        start.c_str(),
        [&](Entry& e) {
          visits.push_back({e.path(), lazy && !e.kind_known() ? -1 : e.kind()});
          return 0;
        },
        10, host.faces());
  }

  fake::WalkHost host;
  std::vector<Visit> visits;
};

TEST_F(WalkTest, ReportsDepthFirstPreOrderInListingOrderAndSkipsDotEntries) {
  host.files.mkdir("/t");
  host.files.file("/t/b.txt");
  host.files.mkdir("/t/sub");
  host.files.file("/t/sub/x");
  host.files.mkdir("/t/sub/deeper");
  host.files.file("/t/sub/deeper/y");
  host.files.file("/t/a");
  host.files.mkdir("/t/empty");

  EXPECT_EQ(walk("/t"), 0);
  EXPECT_THAT(visits, ElementsAre(Visit{"/t", FTW_D}, Visit{"/t/b.txt", FTW_F},
                                  Visit{"/t/sub", FTW_D}, Visit{"/t/sub/x", FTW_F},
                                  Visit{"/t/sub/deeper", FTW_D}, Visit{"/t/sub/deeper/y", FTW_F},
                                  Visit{"/t/a", FTW_F}, Visit{"/t/empty", FTW_D}));
  EXPECT_EQ(host.files.open_descriptors(), 0);
}

TEST_F(WalkTest, EntryPathsHaveExactlyOneSeparatorBeforeTheName) {
  host.files.mkdir("/t");
  host.files.file("/t/f");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/t", "/t/f"}, {"/t/", "/t/f"}, {"t", "t/f"}, {"t/", "t/f"}, {"/t//", "/t//f"}};
  for (const auto& [start, expected] : cases) {
    EXPECT_EQ(walk(start), 0) << start;
    EXPECT_THAT(visits, ElementsAre(Visit{start, FTW_D}, Visit{expected, FTW_F})) << start;
  }
}

// Where '\\' separates too (Windows), the entry path adds no '/' after one, nor after a bare
// drive; where it does not (POSIX), '\\' and ':' are name characters like any other.
TEST_F(WalkTest, EntryPathsFollowTheHostsPathRules) {
  host.files.mkdir("/c:");
  host.files.file("/c:/x.tmp");
  host.files.mkdir("/c:/sub");
  host.files.file("/c:/sub/y.tmp");
  host.files.mkdir("/c:\\");  // made under POSIX rules: a directory named "c:\\"
  host.files.file("/c:\\/x.tmp");
  struct Case {
    host::PathRules rules;
    std::string start;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {host::kWindowsPaths, "c:\\", {"c:\\", "c:\\x.tmp", "c:\\sub", "c:\\sub/y.tmp"}},
      {host::kWindowsPaths, "c:/", {"c:/", "c:/x.tmp", "c:/sub", "c:/sub/y.tmp"}},
      {host::kWindowsPaths, "c:", {"c:", "c:x.tmp", "c:sub", "c:sub/y.tmp"}},
      {host::kWindowsPaths, "/c:/sub\\", {"/c:/sub\\", "/c:/sub\\y.tmp"}},
      {host::kWindowsPaths, "\\c:\\sub", {"\\c:\\sub", "\\c:\\sub/y.tmp"}},
      {host::kPosixPaths, "c:\\", {"c:\\", "c:\\/x.tmp"}},
      {host::kPosixPaths, "c:", {"c:", "c:/x.tmp", "c:/sub", "c:/sub/y.tmp"}},
  };
  for (const auto& c : cases) {
    host.files.paths = c.rules;
    EXPECT_EQ(walk(c.start), 0) << c.start;
    std::vector<std::string> paths;
    for (const Visit& v : visits) paths.push_back(v.path);
    EXPECT_EQ(paths, c.paths) << c.start;
  }
}

TEST_F(WalkTest, AsksNoStatusForAListedFileUnlessTheCallbackDoes) {
  host.files.mkdir("/t");
  host.files.file("/t/one");
  host.files.symlink("/t/link", "/t/one");
  host.files.mkdir("/t/dir");
  host.files.file("/t/dir/two");

  EXPECT_EQ(walk("/t", /*lazy=*/true), 0);
  EXPECT_THAT(visits, ElementsAre(Visit{"/t", FTW_D}, Visit{"/t/one", -1}, Visit{"/t/link", -1},
                                  Visit{"/t/dir", FTW_D}, Visit{"/t/dir/two", -1}));
  EXPECT_EQ(host.record.calls["status_at"], 0) << "the directory is opened instead";
  EXPECT_EQ(host.record.calls["status_of"], 0) << "and nobody asked for its status";

  host.files.listing_types_unknown = true;  // a file system whose listings carry no type
  host.record.calls.clear();
  EXPECT_EQ(walk("/t", /*lazy=*/true), 0);
  EXPECT_EQ(host.record.calls["status_at"], 4);
}

TEST_F(WalkTest, LinksAreFilesAndAreNeverEnteredButTheStartMayBeOne) {
  host.files.mkdir("/outside");
  host.files.file("/outside/secret.tmp");
  host.files.mkdir("/t");
  host.files.symlink("/t/to-dir", "/outside");
  host.files.symlink("/start", "/t");

  EXPECT_EQ(walk("/start"), 0);
  EXPECT_THAT(visits, ElementsAre(Visit{"/start", FTW_D}, Visit{"/start/to-dir", FTW_F}));
}

TEST_F(WalkTest, CallbackValueStopsTheWalkAtOnceAndClosesEveryListing) {
  host.files.mkdir("/t");
  host.files.mkdir("/t/a");
  host.files.file("/t/a/1");
  host.files.file("/t/a/2");
  host.files.file("/t/a/3");
  host.files.file("/t/b");
  int calls = 0;
  const int result = ftw(
      "/t", [&](Entry&) { return ++calls == 3 ? 5 : 0; }, 1, host.faces());
  EXPECT_EQ(result, 5);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(host.files.open_descriptors(), 0);
}

TEST_F(WalkTest, StartCallbackValueStopsBeforeTheStartIsOpened) {
  host.files.mkdir("/t");
  EXPECT_EQ(ftw(
                "/t", [](Entry&) { return 7; }, 10, host.faces()),
            7);
  EXPECT_EQ(host.record.calls["open_directory"], 0);
}

TEST_F(WalkTest, StartPathFailuresMakeNoCallback) {
  host.files.mkdir("/t");
  host.files.file("/t/file");
  struct Case {
    std::string start;
    int code;
  };
  const std::vector<Case> cases = {
      {"/missing", host::err::kNoEntry},
      {"/t/file", host::err::kNotDirectory},
      {"/t/file/", host::err::kNotDirectory},
      {"", host::err::kNoEntry},
      {"/" + std::string(259, 'x'), host::err::kNameTooLong},
  };
  for (const auto& c : cases) {
    host::error_code = 0;
    EXPECT_EQ(walk(c.start), -1) << c.start;
    EXPECT_EQ(host::error_code, c.code) << c.start;
    EXPECT_THAT(visits, IsEmpty()) << c.start;
  }
}

TEST_F(WalkTest, EntryWhoseStatusFailsIsReportedAsNotStatableAndNotEntered) {
  host.files.mkdir("/t");
  host.files.mkdir("/t/gone");
  host.files.file("/t/gone/inside");
  host.files.file("/t/next");
  host.files.fail("open_directory_at", "gone", host::err::kNoEntry);  // gone since it was listed
  host.files.fail("status_at", "gone", host::err::kNoEntry);
  EXPECT_EQ(walk("/t"), 0);
  EXPECT_THAT(visits,
              ElementsAre(Visit{"/t", FTW_D}, Visit{"/t/gone", FTW_NS}, Visit{"/t/next", FTW_F}));
}

TEST_F(WalkTest, PathLimitIsTestedForEveryListedNameDotEntriesIncluded) {
  // A start path of 255 bytes: "/" + 254.
  const std::string start = "/" + std::string(254, 's');
  host.files.mkdir(start);
  host.files.file(start + "/ab");  // 255 + 1 + 2 = 258: fits
  host.files.mkdir(start + "/d");  // 257; inside it "." fits (259) and ".." does not (260)
  EXPECT_EQ(walk(start), -1);
  EXPECT_EQ(host::error_code, host::err::kNameTooLong);
  EXPECT_THAT(visits, ElementsAre(Visit{start, FTW_D}, Visit{start + "/ab", FTW_F},
                                  Visit{start + "/d", FTW_D}));
  EXPECT_EQ(host.files.open_descriptors(), 0);
}

TEST_F(WalkTest, StartPathOfTheLimitIsAcceptedAndOneMoreIsNot) {
  const std::string longest = "/" + std::string(258, 'x');
  host.files.mkdir(longest);
  EXPECT_EQ(walk(longest), -1) << "its own \".\" does not fit below it";
  EXPECT_EQ(host::error_code, host::err::kNameTooLong);
  EXPECT_THAT(visits, ElementsAre(Visit{longest, FTW_D}));

  EXPECT_EQ(walk(longest + "y"), -1);
  EXPECT_EQ(host::error_code, host::err::kNameTooLong);
  EXPECT_THAT(visits, IsEmpty());
}

TEST_F(WalkTest, CallbackMayDeleteItsEntryWithoutDisturbingTheListing) {
  host.files.mkdir("/t");
  for (const char* name : {"1", "2", "3"}) host.files.file(std::string("/t/") + name);
  std::vector<std::string> paths;
  const int result = ftw(
      "/t",
      [&](Entry& e) {
        paths.push_back(e.path());
        if (e.directory() != host::kNoDescriptor)
          host.files.remove_at(e.directory(), e.entry_name());
        return 0;
      },
      10, host.faces());
  EXPECT_EQ(result, 0);
  EXPECT_THAT(paths, ElementsAre("/t", "/t/1", "/t/2", "/t/3"));
  EXPECT_FALSE(host.files.exists("/t/2"));
}

// --- A directory that cannot be read ------------------------------------------------------------

using Fault = std::function<void(fake::WalkHost&)>;

struct Walked {
  int result;
  std::vector<std::string> paths;
  int left_open;  // descriptors still open after the walk
};

// Walks /t, which holds "sub" (x and y in it) and then z, after `fault` has been put in place:
// what is reported of sub shows what the fault left of its listing, and z whether the walk went
// on past it.
Walked walk_with(const Fault& fault) {
  fake::WalkHost tree;
  tree.files.mkdir("/t");
  tree.files.mkdir("/t/sub");
  tree.files.file("/t/sub/x");
  tree.files.file("/t/sub/y");
  tree.files.file("/t/z");
  fault(tree);
  Walked walked{0, {}, 0};
  walked.result = ftw(
      "/t",
      [&](Entry& e) {
        walked.paths.push_back(e.path());
        return 0;
      },
      10, tree.faces());
  walked.left_open = tree.files.open_descriptors();
  return walked;
}

Fault opening_fails(const std::string& name, int code) {
  return [=](fake::WalkHost& tree) {
    tree.record.fail(name == "/t" ? "open_directory" : "open_directory_at", name, code);
  };
}

Fault reading_fails(const std::string& name, std::size_t after_entries, int code) {
  return [=](fake::WalkHost& tree) { tree.files.fail_listing_after(name, after_entries, code); };
}

// A stale network handle: the message table has no code of its own for it.
constexpr int kStale = host::err::unknown_host_error(116);
constexpr int kPermission = 1;
constexpr int kNotSupported = 45;

TEST(UnreadableDirectory, FailureEndsOnlyItsOwnListingKeepingTheNamesReadBefore) {
  struct Case {
    std::string what;
    Fault fault;
    std::vector<std::string> paths;
  };
  const std::vector<std::string> past_sub = {"/t", "/t/sub", "/t/z"};
  const std::vector<Case> cases = {
      {"no permission", opening_fails("sub", host::err::kAccess), past_sub},
      {"not permitted", opening_fails("sub", kPermission), past_sub},
      {"I/O error on opening", opening_fails("sub", host::err::kIo), past_sub},
      {"stale handle", opening_fails("sub", kStale), past_sub},
      {"refused by the file system", opening_fails("sub", kNotSupported), past_sub},
      {"start directory", opening_fails("/t", host::err::kIo), {"/t"}},
      // Entries handed over before the failure, "." and ".." included.
      {"I/O error after x",
       reading_fails("sub", 3, host::err::kIo),
       {"/t", "/t/sub", "/t/sub/x", "/t/z"}},
      {"I/O error at once", reading_fails("sub", 0, host::err::kIo), past_sub},
      {"stale at the end",
       reading_fails("sub", 4, kStale),
       {"/t", "/t/sub", "/t/sub/x", "/t/sub/y", "/t/z"}},
      // Removed after it was opened: the host no longer reads a directory that is gone.
      {"removed", reading_fails("sub", 2, host::err::kNoEntry), past_sub},
      {"start directory after sub",
       reading_fails("t", 3, host::err::kIo),
       {"/t", "/t/sub", "/t/sub/x", "/t/sub/y"}},
  };
  for (const auto& c : cases) {
    const Walked walked = walk_with(c.fault);
    EXPECT_EQ(walked.result, 0) << c.what;
    EXPECT_EQ(walked.paths, c.paths) << c.what;
    EXPECT_EQ(walked.left_open, 0) << c.what;
  }
}

TEST(UnreadableDirectory, DirectoryThatVanishedOrCannotBeHeldEndsTheWholeWalk) {
  // Opening sub fails with an I/O error, and it changes after its status query said "directory",
  // before the walk tries to open it again.
  const auto changes = [](const Fault& change) -> Fault {
    return [change](fake::WalkHost& tree) {
      tree.files.fail("open_directory_at", "sub", host::err::kIo);
      tree.record.before = [&tree, change, opening = 0](const std::string& op,
                                                        const std::string& name) mutable {
        if (op == "open_directory_at" && name == "sub" && ++opening == 2) change(tree);
      };
    };
  };
  struct Case {
    std::string what;
    Fault fault;
    int code;
  };
  const std::vector<Case> cases = {
      {"became a file or a link", opening_fails("sub", host::err::kNotDirectory),
       host::err::kNotDirectory},
      {"vanished after its status query", opening_fails("sub", host::err::kNoEntry),
       host::err::kNoEntry},
      {"unopenable, then gone", changes([](fake::WalkHost& tree) { tree.files.remove("/t/sub"); }),
       host::err::kNoEntry},
      {"unopenable, then a file", changes([](fake::WalkHost& tree) {
         tree.files.remove("/t/sub");
         tree.files.file("/t/sub");
       }),
       host::err::kNotDirectory},
      {"no descriptor left", opening_fails("sub", host::err::kTooManyOpenFiles),
       host::err::kTooManyOpenFiles},
      {"no descriptor left in the system",
       opening_fails("sub", host::err::kTooManyOpenFilesInSystem),
       host::err::kTooManyOpenFilesInSystem},
      {"no memory to open it", opening_fails("sub", host::err::kNoMemory), host::err::kNoMemory},
      {"no memory to read it", reading_fails("sub", 3, host::err::kNoMemory), host::err::kNoMemory},
      {"a name the listing cannot hold",
       [](fake::WalkHost& tree) { tree.files.file("/t/sub/" + std::string(70000, 'n')); },
       host::err::kNameTooLong},
  };
  for (const auto& c : cases) {
    const Walked walked = walk_with(c.fault);
    EXPECT_EQ(walked.result, -1) << c.what;
    EXPECT_EQ(host::error_code, c.code) << c.what;
    EXPECT_THAT(walked.paths, ElementsAre("/t", "/t/sub")) << c.what << ": nothing after it";
    EXPECT_EQ(walked.left_open, 0) << c.what;
  }
}

// --- What the walk reads: a filter, read-ahead ------------------------------------------------

// Lets through the names that end in ".tmp".
bool tmp_only(std::string_view name, host::EntryType /*type*/) {
  return name.size() >= 4 && name.substr(name.size() - 4) == ".tmp";
}

struct Outcome {
  std::vector<Visit> visits;
  int result = 0;
  int error = 0;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "result " << o.result << ", error " << o.error << ", visits";
  for (const Visit& v : o.visits) *os << " " << v.path << ":" << v.kind;
}

// Walks `start` with `options`, stopping with 9 at the `stop_at`-th callback (0: never).
Outcome outcome_of(fake::WalkHost& host, const std::string& start, const WalkOptions& options,
                   int stop_at = 0) {
  Outcome outcome;
  int calls = 0;
  outcome.result = ftw(
      start.c_str(),
      [&](Entry& e) {
        outcome.visits.push_back({e.path(), e.kind()});
        return ++calls == stop_at ? 9 : 0;
      },
      10, host.faces(), options);
  outcome.error = outcome.result == -1 ? host::error_code : 0;
  return outcome;
}

std::vector<Visit> without_files_but_tmp(const std::vector<Visit>& visits) {
  std::vector<Visit> kept;
  for (const Visit& v : visits) {
    if (v.kind != FTW_F || tmp_only(v.path, host::EntryType::regular)) kept.push_back(v);
  }
  return kept;
}

TEST_F(WalkTest, FilterLeavesOutOnlyTheFilesItRefusesAndTheWalkFailsWhereItWouldWithout) {
  const std::string start = "/" + std::string(240, 's');
  host.files.mkdir(start);
  host.files.file(start + "/a.txt");
  host.files.file(start + "/b.tmp");
  host.files.symlink(start + "/link", start + "/b.tmp");
  host.files.mkdir(start + "/sub");
  host.files.file(start + "/sub/c.tmp");
  host.files.file(start + "/sub/" + std::string(15, 'x'));  // 246 + 15 = 261: too long
  host.files.file(start + "/sub/d.tmp");
  host.files.file(start + "/e.tmp");

  const Outcome every = outcome_of(host, start, WalkOptions{});
  EXPECT_EQ(every.result, -1);
  EXPECT_EQ(every.error, host::err::kNameTooLong);
  const Outcome filtered = outcome_of(host, start, WalkOptions{.filter = tmp_only});
  EXPECT_EQ(filtered.visits, without_files_but_tmp(every.visits));
  EXPECT_EQ(filtered.result, every.result);
  EXPECT_EQ(filtered.error, every.error);
  EXPECT_THAT(filtered.visits,
              ElementsAre(Visit{start, FTW_D}, Visit{start + "/b.tmp", FTW_F},
                          Visit{start + "/sub", FTW_D}, Visit{start + "/sub/c.tmp", FTW_F}));
  EXPECT_EQ(host.files.open_descriptors(), 0);
}

// A tree with something of everything the walk meets, and ways to end the walk early.
class ReadAheadWalkTest : public WalkTest {
 protected:
  void SetUp() override {
    host.files.mkdir("/t");
    for (int p = 0; p < 3; ++p) {
      const std::string project = "/t/p" + std::to_string(p);
      host.files.mkdir(project);
      host.files.file(project + "/readme.tmp");
      for (int m = 0; m < 7; ++m) {
        const std::string module = project + "/m" + std::to_string(m);
        host.files.mkdir(module);
        host.files.file(module + "/a.tmp");
        host.files.file(module + "/b.txt");
        host.files.mkdir(module + "/empty");
      }
    }
    host.files.mkdir("/t/p1/m3/locked");
    host.files.file("/t/p1/m3/locked/x.tmp");
    host.files.fail("open_directory_at", "locked", host::err::kAccess);
    host.files.symlink("/t/p2/m5/to-p0", "/t/p0");
    host.files.file("/t/last.tmp");
  }

  static constexpr ReadAhead::Limits kSmall{2, 3};
  static WalkOptions reading_ahead(ReadAhead::Limits limits = ReadAhead::Limits{}) {
    return WalkOptions{.read_ahead = WalkOptions::ReadAheadMode::always,
                       .read_ahead_limits = limits};
  }
  static WalkOptions never() {
    return WalkOptions{.read_ahead = WalkOptions::ReadAheadMode::never};
  }
};

TEST_F(ReadAheadWalkTest, ReportsTheSameEntriesInTheSameOrderAndEndsAlike) {
  const Outcome whole = outcome_of(host, "/t", never());
  ASSERT_EQ(whole.result, 0);
  ASSERT_GT(whole.visits.size(), 90u);
  const std::vector<ReadAhead::Limits> limits = {{}, kSmall, {1, 1}, {0, 4}};
  for (const ReadAhead::Limits& limit : limits) {
    SCOPED_TRACE(::testing::Message() << limit.threads << " threads, " << limit.listings);
    EXPECT_EQ(outcome_of(host, "/t", reading_ahead(limit)), whole);
    EXPECT_EQ(host.files.open_descriptors(), 0);
    // Stopped by the callback, early and late: nothing more is reported, nothing stays open.
    for (const int stop_at : {2, 17, 60}) {
      const Outcome stopped = outcome_of(host, "/t", reading_ahead(limit), stop_at);
      EXPECT_EQ(stopped, outcome_of(host, "/t", never(), stop_at)) << stop_at;
      EXPECT_EQ(stopped.result, 9);
      EXPECT_EQ(host.files.open_descriptors(), 0);
    }
  }
}

TEST_F(ReadAheadWalkTest, FailsWhereTheWalkWithoutItFails) {
  struct Case {
    std::string operation;
    std::string name;
    int code;
  };
  const std::vector<Case> cases = {
      {"open_directory_at", "m4", host::err::kNotDirectory},
      {"read_directory", "m2", host::err::kNoMemory},
      {"open_directory_at", "empty", host::err::kNoEntry},
  };
  for (const Case& c : cases) {
    fake::WalkHost fresh;
    fresh.files.mkdir("/t");
    for (int m = 0; m < 6; ++m) {
      const std::string module = "/t/m" + std::to_string(m);
      fresh.files.mkdir(module);
      fresh.files.file(module + "/a.tmp");
      if (m == 3) fresh.files.mkdir(module + "/empty");
    }
    fresh.record.fail(c.operation, c.name, c.code);
    const Outcome alone = outcome_of(fresh, "/t", never());
    EXPECT_EQ(alone.result, -1) << c.name;
    EXPECT_EQ(alone.error, c.code) << c.name;
    EXPECT_EQ(outcome_of(fresh, "/t", reading_ahead(kSmall)), alone) << c.name;
    EXPECT_EQ(fresh.files.open_descriptors(), 0);
  }
}

TEST_F(ReadAheadWalkTest, HoldsNoMoreDescriptorsAndThreadsThanItsBoundAbove) {
  outcome_of(host, "/t", never());
  const int alone = host.files.most_open_descriptors;
  EXPECT_EQ(host.threads.started, 0);
  for (const ReadAhead::Limits& limit : {ReadAhead::Limits{}, kSmall}) {
    host.files.most_open_descriptors = 0;
    host.threads.started = 0;
    outcome_of(host, "/t", reading_ahead(limit));
    EXPECT_LE(host.files.most_open_descriptors, alone + static_cast<int>(limit.listings));
    EXPECT_LE(host.threads.started, static_cast<int>(limit.threads));
  }
}

TEST_F(ReadAheadWalkTest, GivesItsDescriptorsBackRatherThanFailTheWalkForWantOfThem) {
  const Outcome whole = outcome_of(host, "/t", never());
  host.files.descriptor_limit = host.files.most_open_descriptors;  // all that the walk alone needs
  for (const ReadAhead::Limits& limit : {ReadAhead::Limits{}, kSmall}) {
    EXPECT_EQ(outcome_of(host, "/t", reading_ahead(limit)), whole);
    EXPECT_EQ(host.files.open_descriptors(), 0);
  }
}

// A worker that cannot be started (no thread or address space left) only reads less ahead: the
// walk goes on without it, reporting what it would have.
TEST_F(ReadAheadWalkTest, WorkersThatCannotBeStartedLeaveTheWalkAsItWouldBe) {
  const Outcome whole = outcome_of(host, "/t", never());
  for (const int most : {0, 1}) {
    SCOPED_TRACE(::testing::Message() << most << " threads to be had");
    host.threads.started = 0;
    host.threads.most = most;
    EXPECT_EQ(outcome_of(host, "/t", reading_ahead(kSmall)), whole);
    EXPECT_EQ(host.files.open_descriptors(), 0);
  }
}

// A listing a worker has read is not given up to make room for directories the walk comes to
// sooner, which its siblings' listings showed since (it would be read twice): they wait for places
// to free. Here the workers have read the two subdirectories of the start before the walk takes the
// first, whose three subdirectories then come before the second in walk order, with room for two.
TEST_F(ReadAheadWalkTest, NoDirectoryIsReadTwiceToMakeRoomForOnesTheWalkComesToSooner) {
  fake::WalkHost fresh;
  fresh.files.mkdir("/t");
  fresh.files.file("/t/f.txt");
  for (const char* dir : {"/t/a", "/t/a/a1", "/t/a/a2", "/t/a/a3", "/t/b"}) {
    fresh.files.mkdir(dir);
    fresh.files.file(std::string(dir) + "/x.tmp");
  }
  const auto opened = [&](const std::string& name) {
    const std::lock_guard lock(fresh.record.mutex);
    return std::count(fresh.record.log.begin(), fresh.record.log.end(),
                      "open_directory_at " + name);
  };
  const Outcome whole = outcome_of(fresh, "/t", never());
  fresh.record.log.clear();
  std::vector<Visit> reported;
  bool read_ahead = false;  // both were opened before the walk came to them
  const int result = ftw(
      "/t",
      [&](Entry& e) {
        reported.push_back({e.path(), e.kind()});
        for (int wait = 0; e.path() == std::string("/t/f.txt") && wait < 10'000; ++wait) {
          read_ahead = opened("a") != 0 && opened("b") != 0;
          if (read_ahead) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 0;
      },
      10, fresh.faces(), reading_ahead(kSmall));
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(read_ahead);
  EXPECT_EQ(reported, whole.visits);
  for (const char* name : {"a", "a1", "a2", "a3", "b"}) EXPECT_EQ(opened(name), 1) << name;
  EXPECT_EQ(fresh.files.open_descriptors(), 0);
}

// A directory read ahead whose name in its parent now leads to another directory (it was moved
// out of the tree and another put in its place) is walked no further. The one in its place has
// the same inode number on another device (a mount), so the check must hold the device too.
TEST_F(ReadAheadWalkTest, DirectoryReplacedAfterItWasReadAheadIsNotWalkedThoughItsInodeMatches) {
  fake::WalkHost fresh;
  fresh.files.mkdir("/t").dev = 1;
  fresh.files.file("/t/first.tmp");
  for (int d = 0; d < 8; ++d) {
    const std::string dir = "/t/d" + std::to_string(d);
    fresh.files.mkdir(dir);
    fresh.files.file(dir + "/old.tmp");
  }
  const std::thread::id walking = std::this_thread::get_id();
  std::set<std::string> replaced;  // guarded by the record's mutex, which `before` runs under
  fresh.record.before = [&](const std::string& op, const std::string& name) {
    if (op != "read_directory" || name.rfind("d", 0) != 0 || replaced.contains(name) ||
        walking == std::this_thread::get_id()) {
      return;
    }
    // Read by a worker: another directory, with the same inode number on another device,
    // takes its name; the one being read is outside the tree from now on.
    const std::uint64_t ino = fresh.files.find("/t/" + name)->ino;
    fresh.files.remove("/t/" + name);
    fake::FileSystem::Node& other = fresh.files.mkdir("/t/" + name);
    other.dev = 2;
    other.ino = ino;
    fresh.files.file("/t/" + name + "/new.tmp");
    replaced.insert(name);
  };
  std::vector<std::string> reported;
  const int result = ftw(
      "/t",
      [&](Entry& e) {
        reported.emplace_back(e.path());
        // The walk waits at its first file until a worker has read a directory ahead.
        for (int wait = 0; e.kind() == FTW_F && wait < 10'000; ++wait) {
          {
            const std::lock_guard lock(fresh.record.mutex);
            if (!replaced.empty()) break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 0;
      },
      10, fresh.faces(), reading_ahead(kSmall));
  EXPECT_EQ(result, 0);
  const std::lock_guard lock(fresh.record.mutex);
  ASSERT_FALSE(replaced.empty()) << "no directory was read ahead";
  for (const std::string& name : replaced) {
    for (const std::string& path : reported) {
      EXPECT_NE(path.rfind("/t/" + name + "/", 0), 0u) << path;
    }
  }
}

// A host that compares the listing's ids (on Windows, where an SMB server re-resolves a relative
// open by its path) takes an entry that was replaced since it was listed as gone: the walk hands
// it the listed id on every road to an entry, read ahead or not.
TEST(ListedIds, EntryReplacedSinceItWasListedIsTakenAsGoneOnEveryRoad) {
  struct Case {
    std::string name;
    bool types_unknown;
    WalkOptions options;
    std::vector<Visit> visits;
    int result;
  };
  const std::vector<Visit> passed_over = {{"/t", FTW_D}, {"/t/d", FTW_NS}, {"/t/f", FTW_NS}};
  const WalkOptions never{.read_ahead = WalkOptions::ReadAheadMode::never};
  const WalkOptions always{.read_ahead = WalkOptions::ReadAheadMode::always};
  const std::vector<Case> cases = {
      {"listed types", false, never, passed_over, 0},
      {"read ahead", false, always, passed_over, 0},
      // Its status was asked before it was replaced: the opening finds it gone, as a directory
      // that vanished before it was opened.
      {"unknown types", true, never, {{"/t", FTW_D}, {"/t/d", FTW_D}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::WalkHost tree;
    tree.files.compares_listed_ids = true;
    tree.files.listing_types_unknown = c.types_unknown;
    tree.files.mkdir("/t");
    tree.files.mkdir("/t/d");
    tree.files.file("/t/f");
    // Each is replaced, by another client as it were, just before the walk first acts on it.
    tree.record.before = [&tree, replaced = std::vector<std::string>()](
                             const std::string& op, const std::string& name) mutable {
      if (op == "read_directory" ||
          std::find(replaced.begin(), replaced.end(), name) != replaced.end()) {
        return;
      }
      if (name == "d" && op == "open_directory_at") {
        tree.files.remove("/t/d");
        tree.files.mkdir("/t/d");
        tree.files.file("/t/d/elsewhere");
      } else if (name == "f" && op == "status_at") {
        tree.files.remove("/t/f");
        tree.files.file("/t/f");
      } else {
        return;
      }
      replaced.push_back(name);
    };
    const Outcome outcome = outcome_of(tree, "/t", c.options);
    EXPECT_EQ(outcome.visits, c.visits);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.error, c.result != 0 ? host::err::kNoEntry : 0);
    EXPECT_EQ(tree.files.open_descriptors(), 0);
  }
}

// --- Name case ----------------------------------------------------------------------------------

class NameCaseTest : public WalkTest {
 protected:
  void SetUp() override { _nls_init_flag = false; }
  void TearDown() override { _nls_init_flag = false; }
};

TEST_F(NameCaseTest, NamesFromUpperCaseFileSystemsAreShownLoweredAndUsedAsStored) {
  for (const std::string filesystem : {"FAT", "CDFS", "EXT4", "FAT32", "fat"}) {
    fake::WalkHost fresh;
    fresh.files.mkdir("/C");
    fresh.files.set_filesystem("/C", filesystem);
    fresh.files.mkdir("/C/DOCS");
    fresh.files.file("/C/DOCS/README.TXT");
    std::vector<Visit> seen;
    const int result = ftw(
        "/C/DOCS",
        [&](Entry& e) {
          seen.push_back({e.path(), e.kind()});
          return 0;
        },
        10, fresh.faces());
    EXPECT_EQ(result, 0);
    const bool lowered = filesystem == "FAT" || filesystem == "CDFS";
    const std::string shown = lowered ? "/C/DOCS/readme.txt" : "/C/DOCS/README.TXT";
    EXPECT_THAT(seen, ElementsAre(Visit{"/C/DOCS", FTW_D}, Visit{shown, FTW_F})) << filesystem;
    EXPECT_NE(std::find(fresh.record.log.begin(), fresh.record.log.end(), "status_at README.TXT"),
              fresh.record.log.end())
        << filesystem << ": operations use the stored name";
  }
}

TEST_F(NameCaseTest, BaseNameIsTheNameAsShownAfterTheLastSeparatorOfThePath) {
  host.files.mkdir("/t");
  host.files.set_filesystem("/t", "FAT");
  host.files.mkdir("/t/SUB");
  host.files.file("/t/SUB/A.TMP");
  std::vector<std::pair<std::string, std::string>> seen;
  EXPECT_EQ(ftw(
                "/t/",
                [&](Entry& e) {
                  seen.emplace_back(e.path(), e.base_name());
                  return 0;
                },
                10, host.faces()),
            0);
  EXPECT_THAT(seen, ElementsAre(std::pair<std::string, std::string>{"/t/", "/t/"},
                                std::pair<std::string, std::string>{"/t/sub", "sub"},
                                std::pair<std::string, std::string>{"/t/sub/a.tmp", "a.tmp"}));
}

TEST_F(NameCaseTest, FileSystemNameIsAskedAgainWhileTheHostCannotTell) {
  host.files.mkdir("/t");
  host.files.set_filesystem("/t", "FAT");
  host.files.file("/t/ONE");
  host.files.file("/t/TWO");
  // The first three names ("." , ".." and ONE) find the host unable to tell.
  host.files.fail("filesystem_name", "", host::err::kIo, 3);
  EXPECT_EQ(walk("/t"), 0);
  EXPECT_THAT(visits,
              ElementsAre(Visit{"/t", FTW_D}, Visit{"/t/ONE", FTW_F}, Visit{"/t/two", FTW_F}));
  EXPECT_EQ(host.record.calls["filesystem_name"], 4);
}

TEST_F(NameCaseTest, LowerCaseTableKeepsTheHighestOfSharedFormsAndFixesAsciiCapitals) {
  host.files.to_upper = [](unsigned char c) -> unsigned char {
    if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 32);
    if (c == 0xE0 || c == 0xE1 || c == 0xE2) return 0xC0;  // three bytes share one capital
    if (c == 0xFF) return 'A';                             // a byte whose capital is ASCII
    return c;
  };
  _nls_init(host.files);
  EXPECT_TRUE(_nls_init_flag);
  EXPECT_EQ(_nls_toupper_tab[0xE1], 0xC0);
  EXPECT_EQ(_nls_tolower_tab[0xC0], 0xE2);
  EXPECT_EQ(_nls_tolower_tab[static_cast<unsigned char>('A')], 'a');
  EXPECT_EQ(_nls_tolower_tab[static_cast<unsigned char>('Z')], 'z');
  EXPECT_EQ(_nls_tolower_tab[0xE0], 0xE0);
  EXPECT_EQ(_nls_tolower_tab[static_cast<unsigned char>('1')], '1');
  EXPECT_EQ(host.record.calls["upper_case"], 1);
}

// --- Status query -------------------------------------------------------------------------------

TEST(StatusQuery, FinalSeparatorIsDroppedAndThenTheAnswerMustBeADirectory) {
  fake::WalkHost host;
  host.files.mkdir("/dir");
  host.files.file("/file");
  host.files.mkdir("/c:");
  host.files.mkdir("/c:/dir");
  struct Case {
    host::PathRules rules;
    std::string path;
    std::string asked;
    int code;  // 0 for success
  };
  const host::PathRules posix = host::kPosixPaths;
  const host::PathRules windows = host::kWindowsPaths;
  const std::vector<Case> cases = {
      {posix, "/dir/", "status /dir", 0},
      {posix, "/dir", "status /dir", 0},
      {posix, "/file", "status /file", 0},
      {posix, "/file/", "status /file", host::err::kNotDirectory},
      {posix, "/", "status /", 0},
      {posix, "/dir//", "status /dir//", 0},
      {posix, "c:/", "status c:", 0},  // the directory "c:"
      {posix, "/dir\\", "status /dir\\", host::err::kNoEntry},
      {windows, "/dir\\", "status /dir", 0},
      {windows, "/file\\", "status /file", host::err::kNotDirectory},
      {windows, "/dir/\\", "status /dir/\\", 0},
      {windows, "\\", "status \\", 0},
      {windows, "c:/", "status c:/", 0},  // a drive's root, asked as written
      {windows, "c:\\", "status c:\\", 0},
      {windows, "c:/dir\\", "status c:/dir", 0},
  };
  for (const auto& c : cases) {
    host.files.paths = c.rules;
    host.record.log.clear();
    host::Status status;
    const int result = fstree::stat(host.files, c.path.c_str(), status);
    EXPECT_EQ(result, c.code == 0 ? 0 : -1) << c.path;
    if (c.code != 0) {
      EXPECT_EQ(host::error_code, c.code) << c.path;
    }
    EXPECT_THAT(host.record.log, ElementsAre(c.asked)) << c.path;
  }
}

}  // namespace
}  // namespace fstree
