/*
 * Checks the timing and ordering rules of NoticeQueue and InAppLog on a manual clock, so limits
 * are tested to the millisecond without real waiting. Callbacks passed to each object count
 * changes or collect forwarded lines, and the tests compare those with the visible state.
 */
#include "app/controller/core/in_app_log.h"
#include "app/controller/core/notice_queue.h"
#include "tests/support/manual_clock.h"

#include <gtest/gtest.h>

using namespace app;

namespace {

class NoticeQueueTest : public ::testing::Test {
 protected:
  testing_support::ManualClock clock;
  int changes = 0;
  NoticeQueue queue{clock, [this] { ++changes; }};

  QString shown() const { return queue.current() ? queue.current()->text : QStringLiteral("(none)"); }
  QStringList waiting() const {
    QStringList out;
    for (const auto& n : queue.queued()) out << n.text;
    return out;
  }
};

TEST_F(NoticeQueueTest, TheSameTextKeepsOneNoticeWithTheLongerTimeAndRestartsIt) {
  queue.show("A", 5'000);
  clock.advance(4'000);
  // The shorter time loses to the 5 s already held, while the important flag is still taken over.
  queue.show("A", 3'000, true);
  EXPECT_EQ(changes, 1);  // the banner text did not change
  EXPECT_EQ(queue.current()->durMs, 5'000);
  EXPECT_TRUE(queue.current()->important);
  // The repeat came at 4 s, so the notice lasts until 9 s: at 8.999 s it is still shown.
  clock.advance(4'999);  // restarted at 4 s with 5 s
  EXPECT_EQ(shown(), "A");
  clock.advance(1);
  EXPECT_EQ(shown(), "(none)");
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST_F(NoticeQueueTest, AnOrdinaryNoticeReplacesAnOrdinaryOne) {
  queue.show("first");
  queue.show("second");
  EXPECT_EQ(shown(), "second");
  EXPECT_TRUE(waiting().isEmpty());
  clock.advance(NoticeQueue::kDefaultDurMs);
  EXPECT_EQ(shown(), "(none)");
}

TEST_F(NoticeQueueTest, BehindAnImportantNoticeOrdinaryOnesAreBoundedAndImportantOnesGoFirst) {
  queue.show("X", NoticeQueue::kDefaultDurMs, true);
  for (const char* t : {"A", "B", "C", "D", "E"}) queue.show(t);
  queue.show("F", NoticeQueue::kDefaultDurMs, true);
  queue.show("C", 60'000);  // same text as a waiting one: dropped, even when longer
  // Of the five ordinary notices the oldest two, A and B, were dropped; F is important and waits
  // beyond those three.
  EXPECT_EQ(waiting(), (QStringList{"C", "D", "E", "F"}));
  QStringList order;
  // The first advance ends X and brings up F, although F stands last in the waiting list; the
  // fifth leaves nothing.
  for (int i = 0; i < 5; ++i) {
    clock.advance(NoticeQueue::kDefaultDurMs);
    order << shown();
  }
  EXPECT_EQ(order, (QStringList{"F", "C", "D", "E", "(none)"}));
  EXPECT_EQ(queue.current(), std::nullopt);
}

TEST_F(NoticeQueueTest, DismissWithNothingShownSignalsNothingAndDisposeStopsTheTimer) {
  queue.dismiss();
  EXPECT_EQ(changes, 0);
  queue.show("A");
  queue.dismiss();
  EXPECT_EQ(shown(), "(none)");
  // One change for showing A and one for dismissing it.
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(clock.pendingTimers(), 0);
  queue.show("B");
  queue.dispose();
  EXPECT_EQ(clock.pendingTimers(), 0);
  clock.advance(60'000);
  // dispose() stops the timer but leaves the current notice in place, so B outlasts its time.
  EXPECT_EQ(shown(), "B");
}

TEST(InAppLogTest, EveryLineIsKeptButARepeatReachesTheProcessLogOncePerTwoSeconds) {
  testing_support::ManualClock clock;
  QStringList forwarded;
  int changes = 0;
  InAppLog log(clock, [&](const QString& l) { forwarded << l; }, [&] { ++changes; });
  // Seven repeats, at 0 s to 6 s. The one at 2 s is held back, so a gap of exactly 2 s is not
  // enough and the next goes out at 3 s.
  for (int s = 0; s <= 6; ++s) {
    log.add("same");
    clock.advance(1'000);
  }
  log.add("other");
  log.add("same");
  EXPECT_EQ(log.lines().size(), 9);
  // Lines are listed newest first.
  EXPECT_EQ(log.lines().first(), "same");
  EXPECT_EQ(log.lines().at(1), "other");
  EXPECT_EQ(changes, 9);
  // Sent at 0 s, 3 s and 6 s; "other" breaks the run, so the last repeat is sent again.
  EXPECT_EQ(forwarded, (QStringList{"[ui] same", "[ui] same", "[ui] same", "[ui] other", "[ui] same"}));
  log.dispose();
  log.add("late");
  EXPECT_EQ(log.lines().size(), 9);
  EXPECT_EQ(forwarded.size(), 5);
}

TEST(InAppLogTest, TheOldestLinesGoPastTheBound) {
  testing_support::ManualClock clock;
  InAppLog log(clock, {}, {});
  // Numbers 0 to 9 fall out, so the oldest line left is "10". Both callbacks are empty here, and
  // add() has to cope with that.
  for (int i = 0; i < InAppLog::kMaxLines + 10; ++i) log.add(QString::number(i));
  ASSERT_EQ(log.lines().size(), InAppLog::kMaxLines);
  EXPECT_EQ(log.lines().first(), QString::number(InAppLog::kMaxLines + 9));
  EXPECT_EQ(log.lines().last(), "10");
}

}  // namespace
