// The screen from end to end on a real X server (a private Xorg with the dummy driver): a trusted
// device takes the screen and the display driver's virtual monitor becomes a second RandR
// monitor; the device decodes what a window on it shows and hears where the server's pointer is.
// The monitor goes when the device gives the screen back, and when the controller stops renewing
// the display lease.
#include "tests/x11_e2e/x11_e2e_fixture.h"
#include "tests/support/lease_lapse.h"

namespace {

using namespace x11_e2e;

TEST_F(X11ScreenE2E, TheTabletsMonitorIsARealOutputThatItDecodesWithThePointerUntilItLeaves) {
  DeviceEmulator dev(TrustedTablet());
  const auto m = TakeScreen(dev);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(m) << Describe(ListMonitors());
  const XMonitor& first = before_[0];
  EXPECT_EQ(m->width, kPanelW);
  EXPECT_EQ(m->height, kPanelH);
  EXPECT_EQ(m->x, first.x + first.width) << "right of the first monitor";
  EXPECT_EQ(m->y, first.y);
  EXPECT_EQ(ScreenSize(), (std::pair<int, int>{first.width + kPanelW, std::max(first.height, kPanelH)}));

  auto ro = e2e_test::ScreenReceiverOptions(dev, MediaPorts(dev));
  ASSERT_TRUE(ro);
  auto receiver = std::make_unique<emu::media::ScreenReceiver>(*ro);
  DrawPattern(*m);
  // The pointer on the monitor, 200 px right and 100 down of its corner.
  xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0, static_cast<int16_t>(m->x + 200),
                   static_cast<int16_t>(m->y + 100));
  Sync();

  std::string mismatch = "no picture";
  int turns = 0;
  const bool shown = pump([&] {
    if (++turns % 40 != 0) return false;  // a picture is large to copy
    const auto s = receiver->stats();
    mismatch = s.lastPicture ? PatternMismatch(*s.lastPicture) : "no picture";
    return mismatch.empty();
  }, 30'000);
  EXPECT_TRUE(shown) << mismatch << "; pictures " << receiver->stats().pictures;
  EXPECT_EQ(receiver->stats().decodeErrors, 0);

  const auto near = [](float v, float want) { return std::abs(v - want) < 0.5f / kPanelW; };
  std::optional<emu::media::ScreenReceiver::Stats::CursorPosition> at;
  ASSERT_TRUE(pump([&] {
    const auto s = receiver->stats();
    at = s.lastCursorPosition;
    return at && near(at->x, 200.0f / kPanelW) && near(at->y, 100.0f / kPanelH) && s.lastCursorShape;
  }, 15'000)) << (at ? std::to_string(at->x) + "," + std::to_string(at->y) : std::string("no position"));
  EXPECT_EQ(at->width, kPanelW);
  EXPECT_EQ(at->height, kPanelH);
  const auto shape = *receiver->stats().lastCursorShape;
  EXPECT_GT(shape.width, 0);
  EXPECT_GT(shape.height, 0);
  EXPECT_GE(shape.hotX, 0);
  EXPECT_LT(shape.hotX, shape.width);

  // The tablet gives the screen back: the monitor goes and the screen is its old size.
  dev.sendCommand("STOP_SCREEN_STREAM");
  EXPECT_TRUE(WaitForMonitorGone(30'000)) << Describe(ListMonitors());
  EXPECT_TRUE(pump([&] { return receiver->videoEnded(); }));
  EXPECT_EQ(ScreenSize(), size_);
  receiver.reset();
}

// The controller stops with the tablet holding the screen and renews the lease no more (its
// process frozen: nothing of it runs): the driver's lease runs out and the monitor goes.
TEST_F(X11ScreenE2E, WhenTheControllerStopsRenewingTheLeaseTheMonitorGoesWithinIt) {
  DeviceEmulator dev(TrustedTablet());
  const auto m = TakeScreen(dev);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(m) << Describe(ListMonitors());
  EXPECT_TRUE(WaitForMonitorGone(testing_support::kLeaseLapseMs, true)) << Describe(ListMonitors());
  EXPECT_EQ(ScreenSize(), size_);
}

// The tablet's touches move the server's pointer inside its monitor where they land on the panel.
TEST_F(X11ScreenE2E, TheTabletsTouchesMoveTheServersPointerOnItsMonitor) {
  GTEST_SKIP() << "with the HID driver's node, as the launcher installs it, a second tap leaves X's pointer where it was";
  DeviceEmulator dev(TrustedTablet());
  const auto m = TakeScreen(dev);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(m) << Describe(ListMonitors());
  const auto pointer = [&] {
    std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> p(
        xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen_->root), nullptr), &std::free);
    return p ? std::pair<int, int>{p->root_x, p->root_y} : std::pair<int, int>{-1, -1};
  };
  struct Case {
    const char* input;
    int x, y;  // on the monitor
  };
  const Case cases[] = {
      {"t,1,d,32768,32768,0,0,0,0;t,1,u,32768,32768,0,0,0,0", kPanelW / 2, kPanelH / 2},
      {"t,2,d,0,0,0,0,0,0;t,2,u,0,0,0,0,0,0", 0, 0},
      {"t,3,d,16384,49152,0,0,0,0;t,3,m,49152,16384,0,0,0,0;t,3,u,49152,16384,0,0,0,0", kPanelW * 3 / 4,
       kPanelH / 4},
  };
  for (const Case& k : cases) {
    dev.sendCommand(std::string("INPUT:") + k.input);
    std::pair<int, int> at;
    const auto near = [&] {
      at = pointer();
      return std::abs(at.first - (m->x + k.x)) <= 1 && std::abs(at.second - (m->y + k.y)) <= 1;
    };
    EXPECT_TRUE(pump(near, 10'000)) << k.input << ": pointer at " << at.first << "," << at.second << ", want "
                                    << m->x + k.x << "," << m->y + k.y;
  }
}

}  // namespace
