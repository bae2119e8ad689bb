// The platform thread's one-shot timers on the Qt event loop: a timer fires with its id and may
// kill itself from its procedure; a killed timer does not fire.
#include "host/media/audio/cast/one_shot_timer.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/qt_app.h"

namespace {

TEST(OneShotTimerTest, FiresOnTheLoopWithItsIdAndIsKilledByItsProcedure) {
  testing_support::qtApp();
  auto timers = host::MakePlatformOneShotTimer();
  std::vector<uintptr_t> fired;
  const uintptr_t killed = timers->Set(1, [&](uintptr_t id) { fired.push_back(id); });
  ASSERT_NE(killed, 0u);
  timers->Kill(killed);
  const uintptr_t id = timers->Set(5, [&](uintptr_t id) {
    fired.push_back(id);
    timers->Kill(id);
  });
  ASSERT_NE(id, 0u);
  EXPECT_NE(id, killed);
  ASSERT_TRUE(testing_support::runUntil([&] { return !fired.empty(); }));
  testing_support::spin();
  EXPECT_EQ(fired, std::vector<uintptr_t>{id});
  timers->Kill(12345);  // unknown: ignored
}

}  // namespace
