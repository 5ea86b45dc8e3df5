// When the writing thread's I/O may be cancelled after a console event: only inside an output
// write, at once for the write under way, after a while for a later one. The clock is the test's.
#include "host/write_watch.hpp"

#include <gtest/gtest.h>

namespace host {
namespace {

class WriteWatchTest : public ::testing::Test {
 protected:
  // Asks at `now`, and counts the cancels.
  bool ask(WriteWatch::Milliseconds now) {
    return watch.cancel_if_due(now, [this] { ++cancels; });
  }

  WriteWatch watch;
  int cancels = 0;
};

TEST_F(WriteWatchTest, NothingIsCancelledBeforeAnEventHoweverLongAWriteWaits) {
  watch.begin_write();
  for (const WriteWatch::Milliseconds now : {0U, 10U, 5000U, 100000U}) EXPECT_FALSE(ask(now));
  watch.end_write();
  EXPECT_EQ(cancels, 0);
}

// Opening, listing and deleting come between the writes: a cancel then would cut them short.
TEST_F(WriteWatchTest, OutsideAWriteNothingIsEverCancelled) {
  watch.event_noted(100);
  for (const WriteWatch::Milliseconds now : {100U, 200U, 5000U}) EXPECT_FALSE(ask(now));
  watch.begin_write();
  watch.end_write();
  EXPECT_FALSE(ask(9000)) << "after a write that ended";
  EXPECT_EQ(cancels, 0);
}

TEST_F(WriteWatchTest, WriteUnderWayAtAnEventIsCutShortAtOnceAndAgainUntilItEnds) {
  watch.begin_write();
  watch.event_noted(100);
  EXPECT_TRUE(ask(100));
  // The first cancel may have come before the write's system call began, and found nothing.
  EXPECT_TRUE(ask(110));
  EXPECT_TRUE(ask(120));
  watch.end_write();
  EXPECT_FALSE(ask(130));
  EXPECT_EQ(cancels, 3);
}

TEST_F(WriteWatchTest, LaterWriteIsCutShortOnlyOnceItHasWaitedForItsPatience) {
  watch.event_noted(100);
  // A write that ends in time is left alone.
  watch.begin_write();
  EXPECT_FALSE(ask(200));
  EXPECT_FALSE(ask(200 + WriteWatch::kPatience - 1));
  watch.end_write();
  // One that does not, is cut short from then on, while it lasts.
  watch.begin_write();
  EXPECT_FALSE(ask(2000));
  EXPECT_FALSE(ask(2000 + WriteWatch::kPatience - 1));
  EXPECT_TRUE(ask(2000 + WriteWatch::kPatience));
  EXPECT_TRUE(ask(2000 + WriteWatch::kPatience + 10));
  watch.end_write();
  EXPECT_FALSE(ask(5000));
  EXPECT_EQ(cancels, 2);
}

TEST_F(WriteWatchTest, EachEventCutsShortTheWriteUnderWayThen) {
  watch.event_noted(100);
  watch.begin_write();
  EXPECT_FALSE(ask(150));
  watch.event_noted(160);
  EXPECT_TRUE(ask(160)) << "a second event does not wait for the patience";
  watch.end_write();
  watch.begin_write();
  EXPECT_FALSE(ask(170)) << "the write after it waits as long as any";
  watch.end_write();
  EXPECT_EQ(cancels, 1);
}

}  // namespace
}  // namespace host
