// The driver frame source against the display driver as the system runs it: frames of the
// virtual monitor with the compositor's advancing counter, a mode change, the driver's cursor.
#include <gtest/gtest.h>

#include <optional>

#include "host/cast/capture/capture_driver.h"
#include "host/cast/capture/capture_dxgi.h"
#include "platform/base/utf16.h"
#include "platform/devices/device_io.h"
#include "platform/devices/vdd_interface.h"
#include "platform/display/topology.h"
#include "tests/cast_capture/capture_log.h"
#include "tests/cast_capture/frame_counter.h"
#include "tests/support/child_process.h"
#include "tests/support/display_driver_fixture.h"

namespace {

using host::CaptureDriver;
using namespace platform;
using namespace platform::vdd;
using testing_support::WaitFor;

bool Send(uint32_t code, const void* in = nullptr, uint32_t inLen = 0) {
  auto h = host::OpenVddControl();
  if (!h) return false;
  uint32_t got = 0;
  int error = 0;
  return DeviceIoControl(*h, code, in, inLen, nullptr, 0, &got, &error);
}

std::optional<VddCaptureInfo> Capture() {
  auto h = host::OpenVddControl();
  if (!h) return std::nullopt;
  VddCaptureInfo c{};
  uint32_t got = 0;
  int error = 0;
  if (!DeviceIoControl(*h, kIoctlGetCapture, nullptr, 0, &c, sizeof c, &got, &error) || got != sizeof c)
    return std::nullopt;
  return c;
}


// Frames until one copies (the compositor paints at the display's rate).
int NextFrame(host::FrameSource& s) {
  int r = host::kFrameTimeout;
  for (int i = 0; i < 50 && r == host::kFrameTimeout; ++i) r = s.AcquireFrame(100);
  return r;
}

class CaptureDriverSystemTest : public DisplayDriverTest {
 protected:
  void PlugAndWarm() {
    ASSERT_TRUE(Send(kIoctlPlug));
    ASSERT_TRUE(WaitFor([] { return testing_support::VirtualMonitorOnDesktop().has_value(); }, 10000));
    // The driver makes its texture at the first present after a start; have it ready before
    // the source's own (bounded) wait.
    VddCaptureRequest start{1, 0};
    ASSERT_TRUE(Send(kIoctlStartCapture, &start, sizeof start));
    ASSERT_TRUE(WaitFor(
        [] {
          auto c = Capture();
          return c && c->state == kCaptureReady;
        },
        10000));
  }
  CaptureLines lines_;
};

TEST_F(CaptureDriverSystemTest, FramesOfTheVirtualMonitorAdvanceAndSurviveAModeChange) {
  PlugAndWarm();
  const auto monitor = *testing_support::VirtualMonitorOnDesktop();
  EXPECT_EQ(host::FindVirtualDisplayName(), Utf8ToUtf16(monitor.deviceName));
  {
    CaptureDriver source;
    ASSERT_TRUE(source.Initialize(true)) << ::testing::PrintToString(CaptureLines::All());
    EXPECT_EQ(source.FrameWidth(), static_cast<int>(monitor.mode.width));
    EXPECT_EQ(source.DesktopWidth(), static_cast<int>(monitor.mode.width));
    EXPECT_EQ(source.DesktopLeft(), monitor.x);
    EXPECT_FALSE(source.IsFp16());

    std::vector<uint64_t> seen;
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(NextFrame(source), host::kFrameCopied) << "frame " << i;
      auto n = capture_test::PaintedCounter(source);
      ASSERT_TRUE(n);
      seen.push_back(*n);
    }
    EXPECT_LT(seen[0], seen[1]);
    EXPECT_LT(seen[1], seen[2]);

    // The driver's cursor, at the hot spot on the virtual monitor.
    display::MoveCursor(monitor.x + 40, monitor.y + 30);
    bool visible = false;
    int x = -1, y = -1;
    EXPECT_TRUE(WaitFor([&] { return source.PollDriverCursor(&visible, &x, &y) && visible && x >= 40 && y >= 30; },
                        5000));
    EXPECT_TRUE(CaptureLines::Has("[capture-driver] con tro tu driver san sang (event co)"));

    // A new mode: the monitor changes size, the driver makes a new texture.
    VddModeListRequest modes{};
    modes.version = 1;
    modes.modeCount = 1;
    modes.modes[0] = {1280, 720, 60};
    ASSERT_TRUE(Send(kIoctlSetModes, &modes, sizeof modes));
    // The monitor's new size and the new texture surface apart; each ends in -1 and a re-init.
    for (int round = 0; round < 4 && source.FrameWidth() != 1280; ++round) {
      int r = host::kFrameCopied;
      for (int i = 0; i < 200 && r != host::kFramePathLost; ++i) r = source.AcquireFrame(50);
      ASSERT_EQ(r, host::kFramePathLost);
      ASSERT_TRUE(source.Reinitialize(3000));
    }
    EXPECT_EQ(source.FrameWidth(), 1280);
    EXPECT_EQ(source.DesktopWidth(), 1280);
    ASSERT_EQ(NextFrame(source), host::kFrameCopied);
    EXPECT_TRUE(capture_test::PaintedCounter(source).has_value());
  }
  // The source stops the capture it started.
  auto c = Capture();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->state, kCaptureOff);
}

// A capture the driver stopped on its own (nobody polled it for 5 s while the session was
// still starting) keeps its texture; the source starts it again instead of losing the path.
TEST_F(CaptureDriverSystemTest, ACaptureStoppedUnderTheSourceIsStartedAgain) {
  PlugAndWarm();
  CaptureDriver source;
  ASSERT_TRUE(source.Initialize(true)) << ::testing::PrintToString(CaptureLines::All());
  ASSERT_EQ(NextFrame(source), host::kFrameCopied);
  const auto before = Capture();
  ASSERT_TRUE(before);

  VddCaptureRequest stop{1, 0};
  ASSERT_TRUE(Send(kIoctlStopCapture, &stop, sizeof stop));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(NextFrame(source), host::kFrameCopied) << "frame " << i;
  const auto after = Capture();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, kCaptureReady);
  EXPECT_EQ(after->gen, before->gen);
  EXPECT_TRUE(CaptureLines::Has("[capture-driver] capture da tat (het han poll) -> bat lai, giu texture gen " +
                                std::to_string(before->gen)));
}

TEST_F(CaptureDriverSystemTest, DesktopDuplicationPrefersTheVirtualMonitor) {
  ASSERT_TRUE(Send(kIoctlPlug));
  ASSERT_TRUE(WaitFor([] { return testing_support::VirtualMonitorOnDesktop().has_value(); }, 10000));
  const auto monitor = *testing_support::VirtualMonitorOnDesktop();
  host::CaptureDXGI source;
  source.SetRequireVirtual(true);
  ASSERT_TRUE(source.Initialize(true));
  EXPECT_TRUE(source.IsVirtualMonitor());
  EXPECT_EQ(source.DisplayDeviceName(), Utf8ToUtf16(monitor.deviceName));
  ASSERT_EQ(NextFrame(source), host::kFrameCopied);
  auto first = capture_test::PaintedCounter(source);
  ASSERT_EQ(NextFrame(source), host::kFrameCopied);
  auto second = capture_test::PaintedCounter(source);
  ASSERT_TRUE(first && second);
  EXPECT_LT(*first, *second);
}

}  // namespace
