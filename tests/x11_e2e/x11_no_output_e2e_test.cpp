// An X server with no free output (Xvfb: one output, in use): the tablet asks for the screen,
// the virtual monitor cannot be plugged, and the window says why while the device hears the
// refusal. Nothing of a monitor is left behind.
#include <string>

#include <gtest/gtest.h>

#include "host/cast/screen_caster_plugin.h"
#include "host/display/display_manager_plugin.h"
#include "platform/display/desktop_backend.h"
#include "tests/cast_e2e/qel_e2e_fixture.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_env.h"
#include "tests/support/xorg_dummy.h"

namespace {

using emu::DeviceEmulator;
using e2e_test::TrustedTablet;

// Runs QEL in-process against a private Xvfb, with the display manager and screen caster but no
// input injector. SetUp points the environment at that server before the base fixture and QEL
// start, the test drives one emulated device, and TearDown unwinds in the reverse order.
class X11NoOutputE2E : public e2e_test::QelE2E {
 protected:
  void SetUp() override {
    std::string why;
    if (!xvfb_.StartXvfb(&why)) GTEST_SKIP() << "no private Xvfb: " << why;
    display_.emplace("DISPLAY", xvfb_.display().c_str());
    desktop_.emplace("QEL_DESKTOP", "x11");
    // Drops any backend chosen earlier in this process, so the choice is made again under the two
    // variables just set.
    platform::display::ResetDesktopBackendForTest();
    QelE2E::SetUp();
    // A fatal failure inside the base SetUp returns only from that function, so it has to be
    // checked here.
    if (HasFatalFailure()) return;
    ASSERT_EQ(platform::display::DesktopBackend(), platform::display::Desktop::X11);
    startQel("qel_x11_no_output.log", {{"DisplayManagerPlugin", host::DisplayManagerPlugin::Register},
                                       {"ScreenCasterPlugin", host::ScreenCasterPlugin::Register}});
  }

  void TearDown() override {
    // gtest runs TearDown after a skipped SetUp too; with no server started there is only the
    // environment to restore.
    if (xvfb_.pid() > 0) {
      stopQel();
      QelE2E::TearDown();
      // The log is printed while the server object still runs, before Stop.
      if (HasFailure()) std::cerr << "X server log:\n" << xvfb_.Log();
      platform::display::ResetDesktopBackendForTest();
      xvfb_.Stop();
    }
    desktop_.reset();
    display_.reset();
    platform::display::ResetDesktopBackendForTest();
  }

  testing_support::PrivateXServer xvfb_;
  std::optional<testing_support::EnvGuard> display_, desktop_;
};

TEST_F(X11NoOutputE2E, TheWindowSaysNoOutputIsFreeAndTheDeviceIsRefused) {
  testing_support::English english;
  DeviceEmulator dev(TrustedTablet());
  connectTrusted(dev);
  if (HasFatalFailure()) return;
  // The panel size is entered by hand under the device's id, before the command that asks for the
  // screen.
  fixture_->ctx().vdisplay->panelOf[e2e_test::qs(dev.id())] = {1280, 800, 60};
  dev.sendCommand("START_SCREEN_STREAM");
  ASSERT_TRUE(pump([&] { return dev.hasSealedCommand("STREAM_REJECT:screen:error"); }, 30'000));
  EXPECT_TRUE(pump([&] {
    return fixture_->noticeText().contains(QStringLiteral("no display output is free for the virtual monitor"));
  })) << fixture_->noticeText().toStdString();
  EXPECT_TRUE(fixture_->hasLog(QStringLiteral("Không cắm được màn ảo")));
  // The output in use counts as one monitor, so a count of 1 means none was added.
  const auto monitors = testing_support::RunXTool("xrandr", {"--listmonitors"});
  EXPECT_NE(monitors.out.find("Monitors: 1"), std::string::npos) << monitors.out;
}

}  // namespace
