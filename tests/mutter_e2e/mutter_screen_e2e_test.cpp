// The screen from end to end on a private headless mutter: a trusted device takes the screen and
// the display driver's virtual monitor becomes a monitor of mutter's, at the panel's mode beside
// the first; the device decodes its frames. The monitor goes when the device gives the screen
// back, when QEL renews the lease no more, and with the driver host killed outright; a new driver
// host plugs it again.
#include <signal.h>

#include "tests/emulator/media/screen_reports.h"
#include "tests/mutter_e2e/mutter_e2e_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/lease_lapse.h"

namespace {

using namespace mutter_e2e;

TEST_F(MutterScreenE2E, TheTabletsMonitorIsAMonitorOfMutterThatItDecodesUntilItLeaves) {
  DeviceEmulator dev(TrustedTablet());
  const auto m = TakeScreen(dev);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(m) << Describe(ListMonitors());
  const GnomeMonitor& first = before_[0];
  EXPECT_EQ(m->width, kPanelW);
  EXPECT_EQ(m->height, kPanelH);
  EXPECT_NEAR(m->refresh, 60, 0.5);
  EXPECT_EQ(m->x, first.x + first.width) << "right of the first monitor";
  EXPECT_EQ(m->y, first.y);
  // QEL lists it as the virtual monitor (its markers), beside the first.
  const auto listed = platform::display::Read().displays;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_FALSE(listed[0].virtualMonitor);
  EXPECT_TRUE(listed[1].virtualMonitor);
  EXPECT_NE(listed[1].monitorId.find("QEL"), std::string::npos) << listed[1].monitorId;

  auto ro = e2e_test::ScreenReceiverOptions(dev, MediaPorts(dev));
  ASSERT_TRUE(ro);
  auto receiver = std::make_unique<emu::media::ScreenReceiver>(*ro);
  std::string got = "no picture";
  EXPECT_TRUE(pump([&] {
    const auto s = receiver->stats();
    if (s.lastPicture) got = std::to_string(s.lastPicture->width) + "x" + std::to_string(s.lastPicture->height);
    return s.lastPicture && s.lastPicture->width == kPanelW && s.lastPicture->height == kPanelH;
  }, 30'000)) << got;
  EXPECT_EQ(receiver->stats().decodeErrors, 0);

  // The tablet gives the screen back: the monitor goes.
  dev.sendCommand("STOP_SCREEN_STREAM");
  EXPECT_TRUE(WaitForMonitorGone(30'000)) << Describe(ListMonitors());
  EXPECT_TRUE(pump([&] { return receiver->videoEnded(); }));
  receiver.reset();
}

// QEL stops with the tablet holding the screen and renews the lease no more (frozen: nothing of
// it runs, as when it is killed outright): the driver's lease runs out and mutter's monitor goes.
TEST_F(MutterScreenE2E, WhenQelStopsRenewingTheLeaseTheMonitorGoesWithinIt) {
  DeviceEmulator dev(TrustedTablet());
  const auto m = TakeScreen(dev);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(m) << Describe(ListMonitors());
  EXPECT_TRUE(WaitForMonitorGone(testing_support::kLeaseLapseMs, true)) << Describe(ListMonitors());
}

// mutter ends the sessions of a bus client that went away: the driver host killed outright takes
// the monitor with it, and once a new one runs QEL plugs the tablet's monitor again.
TEST_F(MutterScreenE2E, ADriverHostKilledTakesTheMonitorAndANewOnePlugsItAgain) {
  DeviceEmulator dev(TrustedTablet());
  const auto m = TakeScreen(dev);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(m) << Describe(ListMonitors());
  // The tablet shows and reports what it gets, as one does: however slow the restart, its screen
  // stays taken.
  auto ro = e2e_test::ScreenReceiverOptions(dev, MediaPorts(dev));
  ASSERT_TRUE(ro);
  emu::media::ScreenReceiver receiver(*ro);
  emu::media::ScreenReports reports(dev, receiver);
  EachSecond reporting(*this, [&] { reports.report(); });
  ASSERT_TRUE(pump([&] { return receiver.stats().lastPicture.has_value(); }, 30'000));
  ASSERT_EQ(::kill(host_, SIGKILL), 0);
  testing_support::WaitExit(host_, 10'000);  // none: it was killed
  host_ = -1;
  EXPECT_TRUE(WaitForMonitorGone(10'000)) << Describe(ListMonitors());
  StartHost();
  const auto again = WaitForSecondMonitor();
  ASSERT_TRUE(again) << Describe(ListMonitors());
  EXPECT_EQ(again->width, kPanelW);
  EXPECT_EQ(again->height, kPanelH);
  EXPECT_EQ(again->x, before_[0].x + before_[0].width) << "right of the first monitor";
}

}  // namespace
