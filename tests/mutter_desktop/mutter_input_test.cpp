// The injector's records on the GNOME desktop: they reach mutter through a remote-desktop
// session of their own, at the place of the desktop they name, in the stream pixels of the
// monitor under it; the virtual monitor's stream sees the pointer there.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

#include "platform/desktop/pointer/input_injection.h"
#include "platform/desktop/pointer/mutter_input.h"
#include "platform/display/desktop_backend.h"
#include "platform/display/mutter/mutter_topology.h"
#include "platform/display/mutter/virtual_monitor.h"
#include "platform/display/monitor_info.h"
#include "tests/support/child_process.h"
#include "tests/support/private_mutter.h"
#include "tests/support/temp_env.h"

namespace platform::display::mutter {
namespace {

namespace desk = platform::desktop;

class MutterInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!gnome_.Start(&why, {"1280x720"})) {
      if (gnome_.missing()) GTEST_SKIP() << why;
      FAIL() << why;
    }
    env_.Set("DBUS_SESSION_BUS_ADDRESS", gnome_.busAddress().c_str());
    env_.Set("XDG_RUNTIME_DIR", gnome_.runtimeDir().c_str());
    env_.Set("QEL_DESKTOP", "mutter");
    ResetDesktopBackendForTest();
    ASSERT_EQ(DesktopBackend(), Desktop::Mutter) << DesktopUnavailableReason();
    vm_ = VirtualMonitor::Create({{1920, 1080, 60}}, &why);
    ASSERT_TRUE(vm_) << why;
    ASSERT_TRUE(vm_->WaitListed(15000, &why)) << why << "\n" << gnome_.Log();
  }
  void TearDown() override {
    desk::mutter_input::Reset();
    desk::ResetInjection();
    vm_.reset();
    ResetDesktopBackendForTest();
    gnome_.Stop();
  }

  // Puts the virtual monitor at x of the layout (mutter moves the others so it starts at 0).
  void PlaceMonitor(int32_t x) {
    std::string why;
    auto s = CurrentState(&why);
    ASSERT_TRUE(s) << why;
    Topology t = mutter::Read();
    for (auto& d : t.displays) {
      if (ConnectorOf(*s, d.deviceName) != vm_->Connector()) continue;
      d.x = x;
      ASSERT_TRUE(mutter::UpdateDisplay(d)) << LastError();
      return;
    }
    FAIL() << "the virtual monitor is not listed";
  }

  // Puts the virtual monitor left of the first and waits for a frame of it: mutter paints a
  // monitor that moved, and one painted before its stream took frames is moved away and back.
  void PlaceLeftAndPaint() {
    for (int i = 0; i < 10 && vm_->FrameSequence() == 0; ++i) {
      if (i > 0) PlaceMonitor(1920 + 1280);
      PlaceMonitor(-1920);
      testing_support::WaitFor([&] { return vm_->FrameSequence() > 0; }, 1500);
    }
    ASSERT_GT(vm_->FrameSequence(), 0u) << gnome_.Log();
    ASSERT_EQ(MonitorLeft(), 0);
  }

  // Where the virtual monitor starts on the desktop now.
  int32_t MonitorLeft() {
    std::string why;
    auto s = CurrentState(&why);
    const LogicalMonitor* l = s ? s->LogicalOf(vm_->Connector()) : nullptr;
    return l ? l->x : -1;
  }

  // The stream's cursor reaches (x, y) of the virtual monitor. What a new input session sends
  // first may be lost on a busy machine (mutter says nothing of when its devices are ready):
  // resend, when given, is sent again every two seconds.
  ::testing::AssertionResult CursorAt(int32_t x, int32_t y, const std::function<void()>& resend = {}) {
    const int tries = resend ? 5 : 1;
    bool there = false;
    for (int i = 0; i < tries && !there; ++i) {
      if (i > 0) resend();
      there = testing_support::WaitFor(
          [&] {
            const StreamCursor c = vm_->Cursor();
            return c.visible && c.x == x && c.y == y;
          },
          resend ? 2000 : 10000);
    }
    if (there) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "cursor at " << vm_->Cursor().x << "," << vm_->Cursor().y << ", not "
                                         << x << "," << y;
  }

  // An absolute move over the whole desktop to its pixel (x, y).
  static desk::MouseInput MoveTo(int32_t x, int32_t y) {
    const auto v = VirtualScreenMetrics();
    desk::MouseInput in;
    in.flags = desk::kMouseEventMove | desk::kMouseEventAbsolute | desk::kMouseEventVirtualDesk;
    in.dx = static_cast<int32_t>(std::lround((x - v.left) * 65535.0 / std::max(v.width - 1, 1)));
    in.dy = static_cast<int32_t>(std::lround((y - v.top) * 65535.0 / std::max(v.height - 1, 1)));
    return in;
  }

  testing_support::TempEnv tmp_;
  testing_support::PrivateMutter gnome_;
  testing_support::EnvGuard env_;
  std::unique_ptr<VirtualMonitor> vm_;
};

// The mouse and the pen move the pointer of the monitor under the place, before and after the
// monitors moved; fingers and keys are taken by the session.
TEST_F(MutterInputTest, RecordsLandOnTheMonitorUnderThePlace) {
  // Once painted, its stream carries frames and the cursor.
  PlaceLeftAndPaint();
  if (HasFatalFailure()) return;

  const auto move = [](int32_t x, int32_t y) {
    return [x, y] { EXPECT_EQ(desk::SendInput(std::vector<desk::MouseInput>{MoveTo(x, y)}), 1u); };
  };
  move(500, 400)();
  EXPECT_TRUE(CursorAt(500, 400, move(500, 400)));
  desk::MouseInput click;
  click.flags = desk::kMouseEventLeftDown | desk::kMouseEventLeftUp;
  EXPECT_EQ(desk::SendInput(std::vector<desk::MouseInput>{click}), 1u);

  // A pen contact is the pointer with its left button.
  const auto pen = desk::LookupSyntheticPointerFunctions();
  ASSERT_TRUE(pen.create && pen.inject && pen.destroy);
  const desk::SyntheticPointerDevice device = pen.create(desk::kPointerTypePen, 1, 0);
  ASSERT_NE(device, 0u);
  desk::PenInfo p;
  p.pointer = {desk::kPointerTypePen, 1, desk::kPointerFlagDown | desk::kPointerFlagInRange | desk::kPointerFlagInContact,
               700, 300};
  ASSERT_TRUE(pen.inject(device, &p, 1));
  EXPECT_TRUE(CursorAt(700, 300));
  p.pointer.flags = desk::kPointerFlagUp | desk::kPointerFlagInRange;
  ASSERT_TRUE(pen.inject(device, &p, 1));
  pen.destroy(device);

  // The monitor back right of the first (now at 1920): the same records land in its new place.
  PlaceMonitor(1920 + 1280);
  ASSERT_EQ(MonitorLeft(), 1280);
  // Sent once: mutter ends the session when the monitors move, and what it refused goes through
  // the next one.
  move(1280 + 200, 300)();
  EXPECT_TRUE(CursorAt(200, 300));

  // Two fingers at once, then keys: mutter takes each.
  std::string why;
  EXPECT_TRUE(desk::mutter_input::TouchDown(0, 1280 + 100, 100, &why)) << why;
  EXPECT_TRUE(desk::mutter_input::TouchDown(1, 1280 + 300, 100, &why)) << why;
  EXPECT_TRUE(desk::mutter_input::TouchMotion(1, 1280 + 320, 120, &why)) << why;
  EXPECT_TRUE(desk::mutter_input::TouchUp(0, &why)) << why;
  EXPECT_TRUE(desk::mutter_input::TouchUp(1, &why)) << why;
  EXPECT_TRUE(desk::mutter_input::Keysym(0x61, true, &why)) << why;
  EXPECT_TRUE(desk::mutter_input::Keysym(0x61, false, &why)) << why;
  EXPECT_TRUE(desk::mutter_input::Keycode(30, true, &why)) << why;
  EXPECT_TRUE(desk::mutter_input::Keycode(30, false, &why)) << why;
  EXPECT_TRUE(desk::mutter_input::Flush(10000));
}

// The session ends with the monitor it streams; the next record makes a new one.
TEST_F(MutterInputTest, ANewSessionAfterTheMonitorWent) {
  PlaceLeftAndPaint();
  if (HasFatalFailure()) return;
  std::string why;
  ASSERT_TRUE(desk::mutter_input::MoveTo(100, 100, &why)) << why;
  EXPECT_TRUE(CursorAt(100, 100, [&] { EXPECT_TRUE(desk::mutter_input::MoveTo(100, 100, &why)) << why; }));
  const std::string connector = vm_->Connector();
  vm_.reset();
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        auto s = CurrentState(&why);
        return s && !s->FindMonitor(connector);
      },
      10000));
  // Only the first monitor is left, at 0: a point on it is taken.
  EXPECT_TRUE(desk::mutter_input::MoveTo(640, 360, &why)) << why;
  EXPECT_TRUE(desk::mutter_input::Button(0x110, true, &why)) << why;
  EXPECT_TRUE(desk::mutter_input::Button(0x110, false, &why)) << why;
  EXPECT_TRUE(desk::mutter_input::Wheel(false, 1, &why)) << why;
}

// Ending never waits on a mutter that stopped answering: what is queued is dropped, and the
// worker's last calls are bounded.
TEST_F(MutterInputTest, EndingDropsWhatIsQueuedForAMutterThatStoppedAnswering) {
  std::string why;
  ASSERT_TRUE(desk::mutter_input::MoveTo(100, 100, &why)) << why;
  ASSERT_TRUE(desk::mutter_input::Flush(10000));
  ASSERT_EQ(::kill(gnome_.mutterPid(), SIGSTOP), 0);
  // A press held and a flood behind it: the queue fills and refuses the rest.
  EXPECT_TRUE(desk::mutter_input::Button(0x110, true, &why)) << why;
  int refused = 0;
  for (int i = 0; i < 3000; ++i) {
    const bool taken = i % 2 ? desk::mutter_input::Button(0x110, i % 4 == 1, &why)
                             : desk::mutter_input::MoveTo(100 + i % 500, 100, &why);
    if (!taken) ++refused;
  }
  EXPECT_GT(refused, 0);
  EXPECT_NE(why.find("queue is full"), std::string::npos) << why;
  EXPECT_FALSE(desk::mutter_input::Flush(0));
  desk::mutter_input::Reset();  // returns: nothing waits on the stopped mutter
  EXPECT_EQ(desk::mutter_input::ProcessCounts().taken, 0u) << "the injector is gone";
  ASSERT_EQ(::kill(gnome_.mutterPid(), SIGCONT), 0);
}

}  // namespace
}  // namespace platform::display::mutter
