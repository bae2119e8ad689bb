// Desktop duplication of a physical output from end to end on a real X server: the tablet asks
// for the screen mirrored, its monitor clones DUMMY0, and the cast duplicates DUMMY0 itself (not
// the driver's frames): the device decodes what a window on DUMMY0 shows, at DUMMY0's size.
#include <fstream>

#include "tests/x11_e2e/x11_e2e_fixture.h"

namespace {

using namespace x11_e2e;

class X11DuplicationE2E : public X11ScreenE2E {};

// DUMMY0 taller than the tablet's panel, so the picture's shape tells whose pixels it carries.
constexpr int kOutputW = 1280, kOutputH = 1024;

TEST_F(X11DuplicationE2E, AMirroredPhysicalOutputArrivesThroughDesktopDuplication) {
  const auto mode = testing_support::RunXTool("xrandr", {"--output", "DUMMY0", "--mode", "1280x1024"});
  ASSERT_EQ(mode.code, 0) << mode.err;
  ASSERT_EQ(ScreenSize(), (std::pair<int, int>{kOutputW, kOutputH}));
  fixture_->ctx().vdisplay->screenMirror = true;

  DeviceEmulator dev(TrustedTablet());
  takeScreen(dev, kPanelW, kPanelH, 60);
  if (HasFatalFailure()) return;
  // The tablet's monitor shows DUMMY0's corner.
  std::vector<XMonitor> ms;
  ASSERT_TRUE(pump([&] {
    ms = ListMonitors();
    return ms.size() == 2 && ms[1].x == 0 && ms[1].y == 0;
  })) << Describe(ms);
  EXPECT_EQ(ms[0].name, "DUMMY0");
  EXPECT_EQ(ms[1].width, kPanelW);
  EXPECT_EQ(ScreenSize(), (std::pair<int, int>{kOutputW, kOutputH}));

  auto ro = e2e_test::ScreenReceiverOptions(dev, MediaPorts(dev));
  ASSERT_TRUE(ro);
  auto receiver = std::make_unique<emu::media::ScreenReceiver>(*ro);
  DrawPattern(ms[0]);

  // DUMMY0 whole, scaled into the panel: 1000 x 800.
  const int wantW = kOutputW * kPanelH / kOutputH, wantH = kPanelH;
  std::string mismatch = "no picture";
  int turns = 0;
  const bool shown = pump([&] {
    if (++turns % 40 != 0) return false;  // a picture is large to copy
    const auto s = receiver->stats();
    mismatch = s.lastPicture ? PatternMismatch(*s.lastPicture, wantW, wantH, 2) : "no picture";
    return mismatch.empty();
  }, 30'000);
  EXPECT_TRUE(shown) << mismatch << "; pictures " << receiver->stats().pictures;
  EXPECT_EQ(receiver->stats().decodeErrors, 0);

  // The frames came from duplicating DUMMY0, the display the virtual monitor mirrors.
  std::ifstream logFile(dir_ / logName_);
  const std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("DXGI Desktop Duplication Initialized. Resolution: 1280x1024 Offset: 0,0"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("[capture-driver]"), std::string::npos) << "no driver capture";

  dev.sendCommand("STOP_SCREEN_STREAM");
  EXPECT_TRUE(WaitForMonitorGone(30'000)) << Describe(ListMonitors());
  receiver.reset();
}

}  // namespace
