// Deletions beside the walk, over the in-memory host: every promise of the cleaning step holds with
// them, and they start only where deletions wait.
#include "deletions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cleaner.hpp"
#include "support/fake_file_system.hpp"
#include "support/fake_process.hpp"
#include "support/fake_record.hpp"
#include "support/fake_streams.hpp"

namespace cleaner {
namespace {

// The in-memory file system, where the deletion of some names waits until the test lets it go.
class HeldFileSystem final : public fake::FileSystem {
 public:
  using fake::FileSystem::FileSystem;

  std::set<std::string> held;
  // Asked again and again, with the name, while a held deletion waits.
  std::function<bool(const std::string& name)> let_go_when;
  std::function<void()> on_let_go;  // then called once by each held deletion

  int remove_at(int dir, host::EntryName entry) override {
    if (held.contains(entry.stored)) {
      // Only a guard against a broken program hanging the test: it never decides the outcome.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!let_go_when(entry.stored) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (on_let_go) on_let_go();
    }
    return fake::FileSystem::remove_at(dir, entry);
  }
};

struct Faces {
  fake::Record record;
  fake::Signals signals;
  HeldFileSystem files{record};
  fake::Streams streams{record, signals};
  fake::Threads threads;

  int calls(const std::string& operation) {
    const std::lock_guard lock(record.mutex);
    return record.calls[operation];
  }
  bool logged(const std::string& call) {
    const std::lock_guard lock(record.mutex);
    return std::find(record.log.begin(), record.log.end(), call) != record.log.end();
  }
};

// Cleans /t as the command does: standard output buffered, what it cannot write going to
// standard error, and the walk's answer after the deletions under way are named.
int clean_in(Faces& host, InFlight in_flight, Deletions::Limits limits = {}, bool buffered = true) {
  console::Output out(host.streams, host.signals, host::kStdout, buffered, /*terminal=*/false);
  console::Output err(host.streams, host.signals, host::kStderr, /*buffered=*/false,
                      /*terminal=*/false);
  out.send_unwritten_to(err);
  Walker walker(host.files, host.signals, out, {}, Walker::Action::remove,
                {.threads = &host.threads, .in_flight = in_flight, .limits = limits});
  fstree::WalkOptions options;
  options.filter = may_be_cleaned;
  options.give_back = [&walker] { return walker.give_back(); };
  options.close_timed = [&walker](std::chrono::nanoseconds took) { walker.close_took(took); };
  int result = fstree::ftw("/t", walker, 10, {host.files, host.threads, host.signals}, options);
  if (const int finished = walker.finish(); finished != 0 && result == 0) result = finished;
  out.flush();
  return result;
}

class InFlightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.files.mkdir("/t");
    host.signals.caught = true;
  }

  int clean(InFlight in_flight, Deletions::Limits limits = {}, bool buffered = true) {
    return clean_in(host, in_flight, limits, buffered);
  }

  // Lets the held deletions go once `calls` calls of `operation` were made.
  void let_go_after(const std::string& operation, int calls) {
    host.files.let_go_when = [this, operation, calls](const std::string&) {
      return host.calls(operation) >= calls;
    };
  }

  Faces host;
};

// A tree with every outcome of the cleaning step: files deleted, a read-only one deleted at the
// second try, refusals, a file gone before its deletion, the report file, and what is left alone.
void make_every_outcome(Faces& host) {
  auto& files = host.files;
  files.file("/t/keep.txt");
  files.file("/t/a.tmp");
  files.file("/t/ro.chk", 0444);
  files.fail("remove_at", "ro.chk", host::err::kAccess, 1);
  files.file("/t/io.old");
  files.fail("remove_at", "io.old", host::err::kIo);
  files.file("/t/busy.tmp");
  files.fail("remove_at", "busy.tmp", host::err::kBusy);
  files.file("/t/gone.tmp");
  files.fail("remove_at", "gone.tmp", host::err::kNoEntry);
  files.mkdir("/t/dir.tmp");
  files.file("/t/dir.tmp/inner.tmp");
  files.symlink("/t/link.tmp", "/t/keep.txt");
  files.file("/t/report.tmp");
  for (int d = 0; d < 4; ++d) {
    const std::string dir = "/t/d" + std::to_string(d);
    files.mkdir(dir);
    for (int f = 0; f < 6; ++f)
      files.file(dir + "/f" + std::to_string(f) + (f % 2 ? ".tmp" : ".c"));
  }
}

std::set<std::string> all_paths(fake::FileSystem& files, const std::string& dir) {
  std::set<std::string> paths;
  std::vector<std::string> pending{dir};
  while (!pending.empty()) {
    const std::string at = pending.back();
    pending.pop_back();
    for (const auto& child : files.find(at)->children) {
      paths.insert(at + "/" + child->name);
      if (host::mode::is_directory(child->mode)) pending.push_back(at + "/" + child->name);
    }
  }
  return paths;
}

TEST(InFlight, GivesTheReportAndTheTreeThatDeletionsOneAtATimeGive) {
  struct Outcome {
    int result;
    std::string out;
    std::set<std::string> left;
  };
  const auto outcome = [](InFlight in_flight, int& duplicates) {
    Faces host;
    host.signals.caught = true;
    host.files.mkdir("/t");
    make_every_outcome(host);
    const std::vector<Walker::FileIdentity> kept = {
        {host.files.target_of("/t/report.tmp").dev, host.files.target_of("/t/report.tmp").ino}};
    console::Output out(host.streams, host.signals, host::kStdout, true, false);
    Walker walker(host.files, host.signals, out, kept, Walker::Action::remove,
                  {.threads = &host.threads, .in_flight = in_flight, .limits = {.threads = 3}});
    fstree::WalkOptions options;
    options.filter = may_be_cleaned;
    int result = fstree::ftw("/t", walker, 10, {host.files, host.threads, host.signals}, options);
    if (walker.finish() != 0) result = kOutputFailed;
    out.flush();
    duplicates = host.calls("duplicate_directory");
    return Outcome{result, host.streams.output, all_paths(host.files, "/t")};
  };
  int duplicates = 0;
  const Outcome one_at_a_time = outcome(InFlight::never, duplicates);
  EXPECT_EQ(duplicates, 0);
  ASSERT_NE(one_at_a_time.out.find("Deleted:  /t/ro.chk\r\n"), std::string::npos);
  ASSERT_NE(one_at_a_time.out.find("Could not delete:\t/t/report.tmp\r\n"), std::string::npos);
  for (int round = 0; round < 20; ++round) {
    const Outcome beside = outcome(InFlight::always, duplicates);
    EXPECT_GT(duplicates, 0) << "no deletion was handed over";
    EXPECT_EQ(beside.result, one_at_a_time.result);
    EXPECT_EQ(beside.out, one_at_a_time.out);
    EXPECT_EQ(beside.left, one_at_a_time.left);
  }
}

TEST_F(InFlightTest, LinesComeInWalkOrderWhateverOrderTheDeletionsAnswerIn) {
  for (const char* name : {"a.tmp", "b.tmp", "c.tmp", "d.tmp"})
    host.files.file(std::string("/t/") + name);
  host.files.held = {"a.tmp", "b.tmp"};
  host.files.let_go_when = [this](const std::string&) { return host.logged("remove_at d.tmp"); };
  EXPECT_EQ(clean(InFlight::always, {.threads = 4}), 0);
  EXPECT_EQ(
      host.streams.output,
      "Deleted:  /t/a.tmp\r\nDeleted:  /t/b.tmp\r\nDeleted:  /t/c.tmp\r\nDeleted:  /t/d.tmp\r\n");
}

// The walk has closed the directory and given its descriptor to the next one by the time the
// deletion runs: it must still delete in the directory that the walk listed and checked.
TEST_F(InFlightTest, DeletionRunsInTheDirectoryTheWalkListedAfterItsDescriptorWasGivenAgain) {
  host.files.reuses_descriptors = true;
  host.files.mkdir("/t/a");
  host.files.mkdir("/t/b");
  host.files.file("/t/a/x.tmp");
  host.files.file("/t/b/keep.c");
  host.files.file("/t/b/x.tmp");
  host.files.held = {"x.tmp"};
  host.files.let_go_when = [this](const std::string&) {
    return host.logged("open_directory_at b");
  };
  EXPECT_EQ(clean(InFlight::always), 0);
  EXPECT_EQ(host.streams.output, "Deleted:  /t/a/x.tmp\r\nDeleted:  /t/b/x.tmp\r\n");
  EXPECT_FALSE(host.files.exists("/t/a/x.tmp"));
  EXPECT_FALSE(host.files.exists("/t/b/x.tmp"));
  EXPECT_TRUE(host.files.exists("/t/b/keep.c"));
}

TEST_F(InFlightTest, AtASignalNoDeletionStartsAndThoseUnderWayAreNamed) {
  for (const char* name : {"a.tmp", "b.tmp", "c.tmp", "d.tmp", "e.tmp"}) {
    host.files.file(std::string("/t/") + name);
  }
  host.files.held = {"a.tmp"};
  let_go_after("duplicate_directory", 4);
  host.files.on_let_go = [this] { host.signals.note(SIGINT); };
  clean(InFlight::always, {.threads = 1});
  EXPECT_EQ(host.streams.output, "Deleted:  /t/a.tmp\r\n");
  for (const char* name : {"b.tmp", "c.tmp", "d.tmp", "e.tmp"}) {
    EXPECT_TRUE(host.files.exists(std::string("/t/") + name)) << name;
  }
}

// Each line's room is made behind the lines of the deletions still under way: here two lines fit,
// and while the first deletion waits no third may begin.
TEST(InFlight, RoomIsMadeBehindTheLinesOfTheDeletionsUnderWay) {
  using Reserving = fake::Streams::Reserving;
  for (const Reserving reserving : {Reserving::predicted, Reserving::sets_aside}) {
    SCOPED_TRACE(static_cast<int>(reserving));
    Faces faces;
    faces.signals.caught = true;
    faces.files.mkdir("/t");
    for (const char* name : {"a.tmp", "b.tmp", "c.tmp", "d.tmp"}) {
      faces.files.file(std::string("/t/") + name);
    }
    faces.streams.reserving = reserving;
    const std::string longest_line = "Could not delete:\t/t/a.tmp\r\n";
    faces.streams.stdout_room = 2 * static_cast<std::int64_t>(longest_line.size());
    faces.streams.stderr_room = 0;
    faces.files.held = {"a.tmp"};
    // Let go once the walk has asked the third line's room, behind the first two.
    faces.files.let_go_when = [&faces](const std::string&) {
      return faces.calls("set_aside_room") >= 3;
    };
    EXPECT_EQ(clean_in(faces, InFlight::always, {.threads = 1}), kOutputFailed);
    EXPECT_EQ(faces.streams.output, "Deleted:  /t/a.tmp\r\nDeleted:  /t/b.tmp\r\n");
    EXPECT_TRUE(faces.files.exists("/t/c.tmp"));
    EXPECT_TRUE(faces.files.exists("/t/d.tmp"));
  }
}

// Standard output fails while deletions are under way: they are named on standard error, and none
// starts once the failure is known.
TEST_F(InFlightTest, WriteThatFailsLetsNoDeletionStartAndEveryDeletionIsNamedSomewhere) {
  for (const char* name : {"a.tmp", "b.tmp", "c.tmp", "d.tmp", "e.tmp", "f.tmp"}) {
    host.files.file(std::string("/t/") + name);
  }
  host.streams.fail("write", "1", host::err::kIo);
  host.streams.stdout_room = -1;
  host.files.held = {"a.tmp", "b.tmp"};
  // The first is let go once three are handed over; the second, under way by then, once the
  // walking thread found that the first one's line could not be written.
  host.files.let_go_when = [this](const std::string& name) {
    return name == "a.tmp" ? host.calls("duplicate_directory") >= 3 : host.calls("write") > 0;
  };
  EXPECT_EQ(clean(InFlight::always, {.threads = 1}, /*buffered=*/false), kOutputFailed);
  EXPECT_EQ(host.streams.errors, "Deleted:  /t/a.tmp\r\nDeleted:  /t/b.tmp\r\n");
  for (const char* name : {"c.tmp", "d.tmp", "e.tmp", "f.tmp"}) {
    EXPECT_TRUE(host.files.exists(std::string("/t/") + name)) << name;
  }
}

// Where only a write tells whether a line fits (a share that cannot set room aside), each line is
// written before the next deletion: none may be under way beside the walk.
TEST_F(InFlightTest, ReportWhoseRoomOnlyAWriteTellsKeepsDeletionsOneAtATime) {
  make_every_outcome(host);
  host.streams.reserving = fake::Streams::Reserving::cannot;
  host.streams.stdout_room = 1 << 20;
  EXPECT_EQ(clean(InFlight::always), 0);
  EXPECT_EQ(host.calls("duplicate_directory"), 0);
  EXPECT_NE(host.streams.output.find("Deleted:  /t/d3/f5.tmp\r\n"), std::string::npos);
}

TEST_F(InFlightTest, HotDeletionsStayOnTheWalkingThread) {
  make_every_outcome(host);
  host.files.pace.floor = std::chrono::hours(1);
  clean(InFlight::when_slow);
  EXPECT_EQ(host.calls("duplicate_directory"), 0);
  EXPECT_EQ(host.threads.started, 0);
}

TEST_F(InFlightTest, DeletionsThatWaitGoBesideTheWalk) {
  make_every_outcome(host);
  host.files.pace.floor = std::chrono::nanoseconds(0);
  clean(InFlight::when_slow);
  EXPECT_GT(host.calls("duplicate_directory"), 0);
  EXPECT_NE(host.streams.output.find("Deleted:  /t/d3/f5.tmp\r\n"), std::string::npos);
}

// Without a worker or a descriptor for one, each deletion is made on the walking thread.
TEST_F(InFlightTest, WithoutWorkersOrDescriptorsTheWalkDeletesItself) {
  for (const bool descriptors : {false, true}) {
    SCOPED_TRACE(descriptors ? "no descriptor" : "no thread");
    Faces faces;
    faces.files.mkdir("/t");
    faces.files.file("/t/a.tmp");
    faces.files.mkdir("/t/b");
    faces.files.file("/t/b/c.tmp");
    if (descriptors) {
      faces.files.fail("duplicate_directory", "", host::err::kTooManyOpenFiles);
    } else {
      faces.threads.most = 0;
    }
    EXPECT_EQ(clean_in(faces, InFlight::always), 0);
    EXPECT_EQ(faces.streams.output, "Deleted:  /t/a.tmp\r\nDeleted:  /t/b/c.tmp\r\n");
  }
}

// The descriptors of the deletions under way must not make the walk fail where it would not
// have without them: short of descriptors, the walk gets them back.
TEST_F(InFlightTest, ShortOfDescriptorsTheWalkTakesBackThoseOfTheDeletions) {
  host.files.mkdir("/t/d");
  host.files.file("/t/d/a.tmp");
  host.files.mkdir("/t/d/sub");
  host.files.file("/t/d/sub/x.tmp");
  host.files.descriptor_limit = 3;  // /t, d and sub: none left for a deletion's beside them
  host.files.held = {"a.tmp"};
  host.files.let_go_when = [this](const std::string&) {
    return host.logged("open_directory_at sub");
  };
  EXPECT_EQ(clean(InFlight::always, {.threads = 1}), 0);
  EXPECT_EQ(host.streams.output, "Deleted:  /t/d/a.tmp\r\nDeleted:  /t/d/sub/x.tmp\r\n");
}

TEST(DeletionPace, WaitingDeletionsTurnItOnAndAFewFastOnesAmongThemDoNotTurnItOff) {
  using std::chrono::microseconds;
  DeletionPace pace(microseconds(60));
  for (int i = 0; i < 50; ++i) pace.took(microseconds(5));
  EXPECT_FALSE(pace.slow());
  // A cold directory: its first deletion reads the inodes of the next two.
  for (int i = 0; i < 30; ++i) pace.took(microseconds(i % 3 == 0 ? 900 : 5));
  EXPECT_TRUE(pace.slow());
  for (int i = 0; i < 5; ++i) pace.took(microseconds(5));
  EXPECT_TRUE(pace.slow());
  for (int i = 0; i < 40; ++i) pace.took(microseconds(5));
  EXPECT_FALSE(pace.slow());
}

// Under a tracer every system call takes tens of microseconds, a deletion on a hot disk too: what
// a close takes tells it apart from one that waits for the device.
TEST(DeletionPace, DeletionsSlowedOnlyAsEverySystemCallIsDoNotWait) {
  using std::chrono::microseconds;
  DeletionPace traced(microseconds(60));
  traced.closed(microseconds(40));
  for (int i = 0; i < 30; ++i) traced.took(microseconds(90));
  EXPECT_FALSE(traced.slow());
  for (int i = 0; i < 30; ++i) traced.took(microseconds(2000));
  EXPECT_TRUE(traced.slow());

  DeletionPace plain(microseconds(60));
  plain.closed(microseconds(2));
  for (int i = 0; i < 30; ++i) plain.took(microseconds(90));
  EXPECT_TRUE(plain.slow());
}

}  // namespace
}  // namespace cleaner
