// When the walk reads ahead (the pace of its listings), and the read-ahead's bound.
#include "fstree/readahead.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_walk_host.hpp"

namespace fstree {
namespace {

using namespace std::chrono_literals;

// Listings of `entries` entries that take `listing` each, with a close of `close` after each.
void feed(Pace& pace, int count, Pace::Duration listing, std::size_t entries,
          Pace::Duration close) {
  for (int i = 0; i < count; ++i) {
    pace.listed(listing, entries);
    pace.closed(close);
  }
}

TEST(Pace, ReadsAheadWhileListingsWaitForTheDiskAndStopsWhenTheyNoLongerDo) {
  Pace pace;
  feed(pace, 200, 10us, 12, 2us);  // a hot cache
  EXPECT_FALSE(pace.slow());
  feed(pace, 3, 120us, 12, 2us);
  EXPECT_FALSE(pace.slow()) << "a few slow listings are not a cold disk";
  feed(pace, 10, 120us, 12, 2us);
  EXPECT_TRUE(pace.slow());
  feed(pace, 3, 10us, 12, 2us);
  EXPECT_TRUE(pace.slow()) << "nor a few fast ones a hot cache";
  feed(pace, 30, 10us, 12, 2us);
  EXPECT_FALSE(pace.slow());
}

TEST(Pace, ListingsThatAreSlowForReasonsOtherThanTheDiskDoNotCount) {
  struct Case {
    const char* what;
    Pace::Duration listing;
    std::size_t entries;
    Pace::Duration close;
  };
  const Case cases[] = {
      {"large directories in a hot cache", 5ms, 10000, 2us},
      {"a directory of a million entries", 500ms, 1000000, 2us},
      {"every system call slow, as under a tracer", 150us, 12, 40us},
  };
  for (const Case& c : cases) {
    Pace pace;
    feed(pace, 100, c.listing, c.entries, c.close);
    EXPECT_FALSE(pace.slow()) << c.what;
  }
}

// What a listing takes without waiting is the host's to say: on Windows an opening passes through
// the file system's filters (a virus scanner's), which make every hot listing many closes long.
TEST(Pace, HostSaysWhatAListingTakesWithoutWaiting) {
  const host::ListingPace windows{.floor = 500us, .closes = 32, .per_entry = 1us};
  struct Case {
    const char* what;
    Pace::Duration listing;
    Pace::Duration close;
    bool waited_by_default;
    bool waited_on_windows;
  };
  const Case cases[] = {
      {"hot listings under wine, the slower tenth of them", 360us, 42us, true, false},
      {"a hot listing where a scanner looks at every opening", 150us, 4us, true, false},
      {"a cold disk", 6ms, 4us, true, true},
      {"a network share", 1500us, 4us, true, true},
  };
  for (const Case& c : cases) {
    Pace by_default;
    feed(by_default, 100, c.listing, 12, c.close);
    EXPECT_EQ(by_default.slow(), c.waited_by_default) << c.what;
    Pace on_windows(windows);
    feed(on_windows, 100, c.listing, 12, c.close);
    EXPECT_EQ(on_windows.slow(), c.waited_on_windows) << c.what;
  }
}

TEST(Pace, NothingIsSlowBeforeACloseHasToldWhatASystemCallCosts) {
  Pace pace;
  for (int i = 0; i < 20; ++i) pace.listed(150us, 12);
  EXPECT_FALSE(pace.slow());
  pace.closed(40us);  // a tracer: 150 us is only a few system calls
  pace.listed(150us, 12);
  EXPECT_FALSE(pace.slow());
}

// Listings that all wait start reading ahead as soon as a few have told so, also before the first
// close; a stray slow one among hot ones does not, and the walk stops timing every listing once
// the first few have decided.
TEST(Pace, TheFirstListingsDecideAtOnce) {
  struct Case {
    const char* what;
    std::vector<Pace::Duration> listings;  // before the first close, then after it
    bool slow;
  };
  const std::vector<Pace::Duration> hot(12, 10us);
  std::vector<Pace::Duration> stray = hot;
  stray[1] = 400us;
  const Case cases[] = {
      {"a network share", {4ms, 4ms, 4ms}, true},
      {"a network share, two listings only", {4ms, 4ms}, false},
      {"a hot cache", hot, false},
      {"a hot cache with one stray slow listing", stray, false},
  };
  for (const Case& c : cases) {
    for (const std::size_t before_close : {std::size_t{0}, std::size_t{2}, c.listings.size()}) {
      SCOPED_TRACE(::testing::Message() << c.what << ", " << before_close << " before a close");
      Pace pace;
      EXPECT_TRUE(pace.deciding());
      for (std::size_t i = 0; i < c.listings.size(); ++i) {
        if (i == before_close) pace.closed(2us);
        pace.listed(c.listings[i], 12);
      }
      if (before_close == c.listings.size()) pace.closed(2us);
      EXPECT_EQ(pace.slow(), c.slow);
      EXPECT_EQ(pace.deciding(), !c.slow && c.listings.size() < 8);
    }
  }
}

// A first close that took long (the thread lost the processor, the server was busy) would make
// every listing look as quick as a system call: the quickest close of the first ones counts.
TEST(Pace, ASlowFirstCloseHidesNoWait) {
  Pace pace;
  pace.listed(4ms, 12);
  pace.closed(2ms);
  for (int i = 0; i < 4; ++i) {
    pace.listed(4ms, 12);
    pace.closed(5us);
  }
  EXPECT_TRUE(pace.slow());
}

TEST(Window, GrowsWhileTheWalkWaitsAndShrinksWhileListingsAreReadBeforeItComes) {
  constexpr int kShrinkAfter = 64;
  Window window(16);
  EXPECT_EQ(window.size(), 4u);
  for (int i = 0; i < 3; ++i) window.taken(true);
  EXPECT_EQ(window.size(), 10u);
  for (int i = 0; i < kShrinkAfter - 1; ++i) window.taken(false);
  EXPECT_EQ(window.size(), 10u) << "a few listings read early say nothing";
  window.taken(true);
  for (int i = 0; i < kShrinkAfter * 3; ++i) window.taken(false);
  EXPECT_EQ(window.size(), 9u);
  for (int i = 0; i < 40; ++i) window.taken(true);
  EXPECT_EQ(window.size(), 16u) << "never beyond its bound";
  for (int i = 0; i < kShrinkAfter * 40; ++i) window.taken(false);
  EXPECT_EQ(window.size(), 2u) << "nor below two";
  for (const std::size_t most : {0u, 1u, 3u}) {
    Window small(most);
    for (int i = 0; i < 10; ++i) small.taken(true);
    EXPECT_EQ(small.size(), most);
    for (int i = 0; i < kShrinkAfter * 10; ++i) small.taken(false);
    EXPECT_EQ(small.size(), std::min<std::size_t>(most, 2));
  }
}

class ReadAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.files.mkdir("/t");
    for (int i = 0; i < 6; ++i) {
      host.files.mkdir("/t/d" + std::to_string(i));
      host.files.file("/t/d" + std::to_string(i) + "/f");
    }
    parent = host.files.open_directory("/t");
  }
  void TearDown() override { host.files.close(parent); }

  fake::WalkHost host;
  int parent = host::kNoDescriptor;
};

TEST_F(ReadAheadTest, AsksForNoMoreListingsThanItsBoundAndHandsThemOverWithTheirDirectory) {
  std::unique_ptr<Listing> listing = std::make_unique<Listing>(host.files);
  {
    ReadAhead ahead(host.faces(), ReadAhead::Limits{2, 3});
    std::vector<ReadAhead::Ticket> tickets;
    for (int i = 0; i < 3; ++i) {
      tickets.push_back(ahead.request(parent, "d" + std::to_string(i), 0, Keep{}, {}));
      ASSERT_NE(tickets.back(), ReadAhead::kNoTicket);
    }
    ahead.wake();
    EXPECT_TRUE(ahead.full());
    EXPECT_EQ(ahead.request(parent, "d3", 0, Keep{}, {}), ReadAhead::kNoTicket);

    ReadAhead::Reading reading;
    // Whether the worker had begun decides who reads it; either way it is the directory asked for.
    if (ahead.take(tickets[1], listing, reading)) {
      EXPECT_NE(listing->fd(), host::kNoDescriptor);
      EXPECT_EQ(reading.entries, 3u);
      std::vector<std::string> names;
      while (const Dirent* dirent = readdir(*listing)) names.emplace_back(dirent->name);
      EXPECT_EQ(names, (std::vector<std::string>{".", "..", "f"}));
      closedir(*listing);
    }
    EXPECT_FALSE(ahead.full());
    ahead.drop(tickets[0]);
    EXPECT_TRUE(ahead.busy());
    ahead.drop(tickets[2]);
    EXPECT_FALSE(ahead.busy());
    EXPECT_EQ(host.files.open_descriptors(), 1) << "only the parent is open";
  }
  EXPECT_EQ(host.files.open_descriptors(), 1);
}

// However the window grows (the walk takes every listing as soon as it asked for it, and so
// mostly waits), no more threads run and no more directories are open than the limits allow.
TEST_F(ReadAheadTest, HoldsNoMoreThanItsLimitsHoweverTheWindowGrows) {
  constexpr ReadAhead::Limits kLimits{3, 5};
  std::unique_ptr<Listing> listing = std::make_unique<Listing>(host.files);
  {
    ReadAhead ahead(host.faces(), kLimits);
    std::vector<ReadAhead::Ticket> tickets;
    for (int round = 0; round < 200; ++round) {
      while (!ahead.full()) {
        tickets.push_back(ahead.request(parent, "d" + std::to_string(round % 6), 0, Keep{}, {}));
        ASSERT_NE(tickets.back(), ReadAhead::kNoTicket);
      }
      ahead.wake();
      EXPECT_LE(tickets.size(), kLimits.listings);
      ReadAhead::Reading reading;
      if (ahead.take(tickets.front(), listing, reading)) listing->close();
      tickets.erase(tickets.begin());
    }
    EXPECT_LE(host.files.most_open_descriptors, 1 + static_cast<int>(kLimits.listings));
    EXPECT_LE(host.threads.started, static_cast<int>(kLimits.threads));
  }
  EXPECT_EQ(host.files.open_descriptors(), 1);
}

// The walk comes to directories depth first and in listing order, wherever in the tree they were
// seen: a worker takes the request whose place (the positions from the start down) comes first,
// a directory before what is below it, whenever it was asked for.
TEST_F(ReadAheadTest, WorkersReadInTheOrderTheWalkComesToThePlaces) {
  std::atomic<bool> waiting{false};
  std::atomic<bool> go{false};
  host.record.before = [&](const std::string& operation, const std::string& name) {
    if (operation != "open_directory_at" || name != "d0") return;
    waiting = true;
    while (!go) std::this_thread::yield();
  };
  const auto opened = [&] {
    const std::lock_guard lock(host.record.mutex);
    std::vector<std::string> names;
    for (const std::string& line : host.record.log) {
      if (line.starts_with("open_directory_at ")) names.push_back(line.substr(18));
    }
    return names;
  };
  {
    ReadAhead ahead(host.faces(), ReadAhead::Limits{1, 6});
    std::vector<ReadAhead::Ticket> tickets;
    const auto ask = [&](const std::string& name, std::vector<std::size_t> place) {
      tickets.push_back(ahead.request(parent, name, 0, Keep{}, place));
      ASSERT_NE(tickets.back(), ReadAhead::kNoTicket);
      ahead.wake();
    };
    ask("d0", {9});  // the one worker holds on to it while the others are asked for (the window
                     // allows four at first)
    while (!waiting) std::this_thread::yield();
    ask("d1", {3, 1});
    ask("d2", {3});
    ask("d3", {2, 7, 7});
    go = true;
    for (int i = 0; i < 10000 && opened().size() < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(opened(), (std::vector<std::string>{"d0", "d3", "d2", "d1"}));
    for (const ReadAhead::Ticket ticket : tickets) ahead.drop(ticket);
  }
  EXPECT_EQ(host.files.open_descriptors(), 1);
}

// Once read, a listing can be looked through before the walk takes it, so that what it shows is
// asked for relative to the directory its worker opened.
TEST_F(ReadAheadTest, ListingReadCanBeLookedThroughBeforeItIsTaken) {
  ReadAhead ahead(host.faces(), ReadAhead::Limits{1, 2});
  const ReadAhead::Ticket ticket = ahead.request(parent, "d2", 0, Keep{}, {});
  ASSERT_NE(ticket, ReadAhead::kNoTicket);
  ahead.wake();
  const Listing* read = nullptr;
  for (int i = 0; i < 10000 && (read = ahead.peek(ticket)) == nullptr; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(read, nullptr);
  ASSERT_NE(read->fd(), host::kNoDescriptor);
  std::vector<std::string> names;
  Listing::Ahead cursor;
  Dirent dirent{};
  while (cursor.next(*read, dirent)) names.emplace_back(dirent.name);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "f"}));
  ahead.drop(ticket);
  EXPECT_EQ(ahead.peek(ticket), nullptr);
  EXPECT_EQ(host.files.open_descriptors(), 1);
}

TEST_F(ReadAheadTest, ClosesWhatWasReadButNotTakenWhenItEnds) {
  {
    ReadAhead ahead(host.faces(), ReadAhead::Limits{1, 6});
    for (int i = 0; i < 6; ++i) ahead.request(parent, "d" + std::to_string(i), 0, Keep{}, {});
    ahead.wake();
  }
  EXPECT_EQ(host.files.open_descriptors(), 1);
}

TEST_F(ReadAheadTest, WithoutWorkersItTakesNoRequest) {
  ReadAhead ahead(host.faces(), ReadAhead::Limits{0, 4});
  EXPECT_EQ(ahead.request(parent, "d0", 0, Keep{}, {}), ReadAhead::kNoTicket);
  EXPECT_FALSE(ahead.busy());
}

}  // namespace
}  // namespace fstree
