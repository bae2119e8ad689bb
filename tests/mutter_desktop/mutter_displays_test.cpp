// The displays of a GNOME session read and changed through a private mutter's DisplayConfig.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/display/mutter/mutter_topology.h"
#include "platform/display/topology.h"
#include "tests/support/child_process.h"
#include "tests/support/private_mutter.h"
#include "tests/support/temp_env.h"

namespace platform::display::mutter {
namespace {

class MutterDisplaysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Two monitors side by side; the second has two rates.
    if (!gnome_.Start(&why, {"1920x1080", "1280x720"})) {
      if (gnome_.missing()) GTEST_SKIP() << why;
      FAIL() << why;
    }
    bus_.Set("DBUS_SESSION_BUS_ADDRESS", gnome_.busAddress().c_str());
    ASSERT_TRUE(Start(&why)) << why;
  }
  void TearDown() override {
    Stop();
    gnome_.Stop();
  }

  const Display* Find(const Topology& t, const std::string& name) {
    for (const auto& d : t.displays)
      if (d.deviceName == name) return &d;
    return nullptr;
  }

  testing_support::TempEnv env_;
  testing_support::PrivateMutter gnome_;
  testing_support::EnvGuard bus_;
};

TEST_F(MutterDisplaysTest, ListsMonitorsWithTheirModesAndPlaces) {
  const Topology t = Read();
  ASSERT_EQ(t.displays.size(), 2u) << LastError();
  const Display& a = t.displays[0];
  const Display& b = t.displays[1];
  EXPECT_EQ(a.mode, (Mode{1920, 1080, 60}));
  EXPECT_EQ(b.mode, (Mode{1280, 720, 60}));
  EXPECT_TRUE(a.active && b.active);
  EXPECT_EQ(a.primary + b.primary, 1);
  // Side by side, touching.
  EXPECT_TRUE((a.x == 0 && b.x == 1920) || (b.x == 0 && a.x == 1280)) << a.x << " " << b.x;
  EXPECT_EQ(a.y, 0);
  EXPECT_GT(t.configChanges, 0u);
}

TEST_F(MutterDisplaysTest, ChangesReachMutterAndAreCounted) {
  const Topology before = Read();
  ASSERT_EQ(before.displays.size(), 2u);
  // Changes are seen by a waiter woken by MonitorsChanged.
  std::atomic<uint64_t> seen{before.configChanges};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    while (!done && seen == before.configChanges) {
      WaitForEvent(200);
      seen = Read().configChanges;
    }
  });
  // The second to the left of the first, primary, turned by 90°.
  Display b = before.displays[1];
  b.x = -720;
  b.y = 0;
  b.rotation = 2;
  b.primary = true;
  const bool applied = mutter::UpdateDisplay(b);
  const std::string why = LastError();
  const bool woke = applied && testing_support::WaitFor([&] { return seen != before.configChanges; }, 10000);
  done = true;
  waiter.join();
  ASSERT_TRUE(applied) << why;
  ASSERT_TRUE(woke) << "serial " << Read().configChanges << " was " << before.configChanges;
  const Topology after = Read();
  const Display* a2 = Find(after, before.displays[0].deviceName);
  const Display* b2 = Find(after, b.deviceName);
  ASSERT_TRUE(a2 && b2);
  EXPECT_NE(after.configChanges, before.configChanges);
  // The desktop starts at (0, 0): the first moved right of the turned one.
  EXPECT_EQ(b2->x, 0);
  EXPECT_EQ(a2->x, 720);
  EXPECT_EQ(b2->rotation, 2u);
  EXPECT_TRUE(b2->primary);
  EXPECT_FALSE(a2->primary);
  // The same again changes nothing.
  ASSERT_TRUE(mutter::UpdateDisplay(*b2)) << LastError();
  EXPECT_EQ(Read().configChanges, after.configChanges);
}

TEST_F(MutterDisplaysTest, RefusalsSayWhy) {
  const Topology t = Read();
  ASSERT_EQ(t.displays.size(), 2u);
  // A mode the monitor does not have.
  Display a = t.displays[0];
  a.mode = {800, 600, 60};
  EXPECT_FALSE(mutter::UpdateDisplay(a));
  EXPECT_NE(LastError().find("has no mode 800 x 600 at 60 Hz"), std::string::npos) << LastError();
  // Apart from the other: mutter's own reason.
  Display b = t.displays[1];
  b.x = 5000;
  b.y = 5000;
  EXPECT_FALSE(mutter::UpdateDisplay(b));
  EXPECT_FALSE(LastError().empty());
  // A name it does not have.
  Display c = t.displays[0];
  c.deviceName = "\\\\.\\DISPLAY9";
  EXPECT_FALSE(mutter::UpdateDisplay(c));
  EXPECT_NE(LastError().find("no display is named"), std::string::npos);
  // Nothing changed.
  EXPECT_EQ(Read().configChanges, t.configChanges);
}

TEST_F(MutterDisplaysTest, TurningOneOffAndBackOn) {
  const Topology t = Read();
  ASSERT_EQ(t.displays.size(), 2u);
  Display b = t.displays[1];
  b.active = false;
  ASSERT_TRUE(mutter::UpdateDisplay(b)) << LastError();
  Topology off = Read();
  ASSERT_EQ(off.displays.size(), 2u);
  EXPECT_FALSE(off.displays[1].active);
  EXPECT_TRUE(off.displays[0].primary);
  b = off.displays[1];
  b.active = true;
  b.x = static_cast<int32_t>(off.displays[0].mode.width);
  ASSERT_TRUE(mutter::UpdateDisplay(b)) << LastError();
  EXPECT_TRUE(Read().displays[1].active);
}

// The loops that look many times a second read the displays as last read, without asking
// mutter (here stopped), until mutter says they changed.
TEST_F(MutterDisplaysTest, PolledReadsAnswerWithoutMutterAndFollowItsChanges) {
  // The first reads make the system root's folders, which the next one sees.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Read(true).displays.size(), 2u) << LastError();
  const Topology before = Read(true);
  ::kill(gnome_.mutterPid(), SIGSTOP);
  const Topology held = Read(true);
  ::kill(gnome_.mutterPid(), SIGCONT);
  ASSERT_EQ(held.displays.size(), 2u);
  EXPECT_EQ(held.configChanges, before.configChanges);
  EXPECT_EQ(held.displays[1].x, before.displays[1].x);
  // A change shows once mutter's notice of it has come.
  Display b = before.displays[1];
  b.x = -static_cast<int32_t>(b.mode.width);
  ASSERT_TRUE(mutter::UpdateDisplay(b)) << LastError();
  const Topology now = Read();
  Topology polled;
  EXPECT_TRUE(testing_support::WaitFor(
      [&] {
        polled = Read(true);
        return polled.configChanges == now.configChanges;
      },
      10000));
  ASSERT_EQ(polled.displays.size(), 2u);
  EXPECT_EQ(polled.displays[1].x, now.displays[1].x);
  EXPECT_EQ(polled.displays[0].x, now.displays[0].x);
  EXPECT_NE(polled.configChanges, before.configChanges);
}

}  // namespace
}  // namespace platform::display::mutter
