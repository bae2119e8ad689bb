// The ruler event queue: which events merge, its bound, and one announcement per batch.
#include <gtest/gtest.h>

#include <atomic>

#include "host/cursor_router/ruler/ruler_events.h"

namespace host {
namespace {

RulerEvent Drag(int32_t phase, double dMm, int32_t l = 1920) {
  RulerEvent e;
  e.phase = phase;
  e.l = l;
  e.r = l + 100;
  e.b = 100;
  e.dMm = dMm;
  return e;
}

RulerEvent Wheel(int32_t notches, int32_t l = 1920) {
  RulerEvent e = Drag(0, 0, l);
  e.wheel = true;
  e.notches = notches;
  e.alongMm = notches * 10.0;
  return e;
}

class RulerQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RulerShared::Instance().ResetForTest();
    RulerShared::Instance().SetNotify([this] { ++announced; });
  }
  void TearDown() override { RulerShared::Instance().ResetForTest(); }
  RulerShared& q = RulerShared::Instance();
  std::atomic<int> announced{0};
};

TEST_F(RulerQueueTest, ConsecutiveDragMovesMergeNothingElseDoes) {
  q.Push(Drag(0, 0));
  q.Push(Drag(1, -1));
  q.Push(Drag(1, -2));
  q.Push(Drag(1, -3));
  q.Push(Wheel(1));
  q.Push(Wheel(1));
  q.Push(Drag(1, -4));
  q.Push(Drag(2, -5));
  q.Push(Drag(0, 0));
  q.Push(Drag(2, 0));
  const auto events = q.Take();
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[0], Drag(0, 0));
  EXPECT_EQ(events[1], Drag(1, -3));  // three moves, the last value
  EXPECT_EQ(events[2], Wheel(1));
  EXPECT_EQ(events[3], Wheel(1));
  EXPECT_EQ(events[4], Drag(1, -4));
  EXPECT_EQ(events[5], Drag(2, -5));
  EXPECT_EQ(events[6], Drag(0, 0));
  EXPECT_EQ(events[7], Drag(2, 0));
  EXPECT_TRUE(q.Take().empty());
}

TEST_F(RulerQueueTest, OneAnnouncementPerUndeliveredBatch) {
  q.Push(Drag(0, 0));
  q.Push(Drag(1, -1));
  q.Push(Drag(1, -2));
  EXPECT_EQ(announced.load(), 1);
  EXPECT_EQ(q.Take().size(), 2u);
  q.Push(Drag(2, -2));
  EXPECT_EQ(announced.load(), 2);
  // Without a listener nothing is announced; a new listener hears of what waits.
  q.SetNotify({});
  q.Take();
  q.Push(Wheel(1));
  EXPECT_EQ(announced.load(), 2);
  q.SetNotify([this] { ++announced; });
  EXPECT_EQ(announced.load(), 3);
  EXPECT_EQ(q.Take().size(), 1u);
}

TEST_F(RulerQueueTest, BoundedWhenNobodyDrains) {
  for (size_t i = 0; i < kRulerQueueLimit; ++i) ASSERT_TRUE(q.Push(Wheel(1, static_cast<int32_t>(i))));
  // Full: a wheel turn over the last neighbour adds up, another neighbour's is dropped.
  EXPECT_TRUE(q.Push(Wheel(2, static_cast<int32_t>(kRulerQueueLimit - 1))));
  EXPECT_FALSE(q.Push(Wheel(1, 5)));
  // A drag starting now is dropped whole, and the next one too while full.
  EXPECT_FALSE(q.Push(Drag(0, 0)));
  EXPECT_FALSE(q.Push(Drag(1, -1)));
  EXPECT_FALSE(q.Push(Drag(2, -1)));
  EXPECT_EQ(q.Waiting(), kRulerQueueLimit);
  EXPECT_EQ(q.Dropped(), 4u);
  auto events = q.Take();
  EXPECT_EQ(events.back().notches, 3);

  // A drag that started before the queue filled still ends, its moves merging.
  q.Push(Drag(0, 0));
  for (size_t i = 1; i < kRulerQueueLimit; ++i) q.Push(Wheel(1, static_cast<int32_t>(i)));
  EXPECT_TRUE(q.Push(Drag(1, -1)));
  EXPECT_TRUE(q.Push(Drag(1, -2)));
  EXPECT_TRUE(q.Push(Drag(2, -3)));
  events = q.Take();
  ASSERT_EQ(events.size(), kRulerQueueLimit + 2);
  EXPECT_EQ(events[kRulerQueueLimit], Drag(1, -2));
  EXPECT_EQ(events.back(), Drag(2, -3));
}

}  // namespace
}  // namespace host
