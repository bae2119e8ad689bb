/*
 * Checks the COM apartment bookkeeping and the recorded power throttling state. ComEnter and
 * ComLeave must balance on each thread, and ComScope does this by lifetime. The COM tests leave
 * every apartment they enter, because later tests can run on the same thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/process/com.h"
#include "platform/process/power.h"

using namespace platform;

namespace {

TEST(ComTest, EnterLeavePerThread) {
  EXPECT_FALSE(CurrentApartment(nullptr));
  EXPECT_EQ(ComEnter(Apartment::Sta), S_OK);
  EXPECT_EQ(ComEnter(Apartment::Sta), S_FALSE);
  // The refused entry does not count: two successful entries are undone by two ComLeave calls
  // further down.
  EXPECT_EQ(ComEnter(Apartment::Mta), RPC_E_CHANGED_MODE);

  std::thread([] {
    EXPECT_FALSE(CurrentApartment(nullptr));
    EXPECT_EQ(ComEnter(Apartment::Mta), S_OK);
    ComLeave();
  }).join();

  ComLeave();
  Apartment a = Apartment::Mta;
  ASSERT_TRUE(CurrentApartment(&a));  // the S_FALSE entry still counts
  EXPECT_EQ(a, Apartment::Sta);
  ComLeave();
  EXPECT_FALSE(CurrentApartment(nullptr));
  EXPECT_EQ(ComEnter(Apartment::Mta), S_OK);  // a left thread may pick the other apartment
  ComLeave();
}

TEST(ComTest, ScopeLeavesOnlyWhatItEntered) {
  ASSERT_EQ(ComEnter(Apartment::Mta), S_OK);
  {
    ComScope other(Apartment::Sta);
    EXPECT_FALSE(other.entered());
    EXPECT_EQ(other.result(), RPC_E_CHANGED_MODE);
    ComScope same(Apartment::Mta);
    EXPECT_TRUE(same.entered());
    // At the end of the block this scope leaves once and the refused one not at all, so the outer
    // entry remains.
    EXPECT_EQ(same.result(), S_FALSE);
  }
  EXPECT_TRUE(CurrentApartment(nullptr));
  ComLeave();
  {
    ComScope first(Apartment::Sta);
    EXPECT_EQ(first.result(), S_OK);
  }
  EXPECT_FALSE(CurrentApartment(nullptr));
}

TEST(PowerTest, ThrottlingRecordedOnlyWhenValid) {
  int err = -1;
  EXPECT_TRUE(SetProcessPowerThrottling(1, kThrottleExecutionSpeed | kThrottleIgnoreTimerResolution, 0, &err));
  EXPECT_EQ(err, ERROR_SUCCESS);

  struct Case {
    uint32_t version, control, state;
  };
  // In turn: two unknown versions, a control bit outside the known mask 5, and state bit 4 that
  // control mask 1 does not cover.
  for (const Case& c : {Case{2, 5, 0}, Case{0, 5, 0}, Case{1, 8, 0}, Case{1, 1, 4}}) {
    err = 0;
    EXPECT_FALSE(SetProcessPowerThrottling(c.version, c.control, c.state, &err));
    EXPECT_EQ(err, ERROR_INVALID_PARAMETER);
  }
  auto s = ProcessPowerThrottling();  // the refused calls changed nothing
  EXPECT_TRUE(s.set);
  EXPECT_EQ(s.version, 1u);
  EXPECT_EQ(s.controlMask, 5u);
  EXPECT_EQ(s.stateMask, 0u);
}

}  // namespace
