// A cast session capturing through the display driver's own capture of the virtual monitor,
// with the driver host running as the system runs it.
#include <gtest/gtest.h>

#include "host/cast/capture/capture_driver.h"
#include "host/cast/encode/access_unit.h"
#include "platform/devices/device_io.h"
#include "platform/devices/vdd_interface.h"
#include "tests/cast_loop/session_harness.h"
#include "tests/support/display_driver_fixture.h"

namespace {

using namespace cast_loop_test;
using namespace platform::vdd;

// Opens the control device anew for each request and passes no output buffer. The error code is
// dropped, so false means either that the device could not be opened or that the request failed.
bool Send(uint32_t code, const void* in = nullptr, uint32_t inLen = 0) {
  auto h = host::OpenVddControl();
  if (!h) return false;
  uint32_t got = 0;
  int error = 0;
  return platform::DeviceIoControl(*h, code, in, inLen, nullptr, 0, &got, &error);
}

class CastDriverSessionTest : public DisplayDriverTest, public SessionHarness {
 protected:
  void SetUp() override {
    DisplayDriverTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the set-up would carry on after a failure.
    if (HasFatalFailure()) return;
    OpenLog(dir_);
  }
  void TearDown() override {
    CloseLog();
    DisplayDriverTest::TearDown();
  }
};

TEST_F(CastDriverSessionTest, FramesOfTheVirtualMonitorComeThroughTheDriver) {
  ASSERT_TRUE(Send(kIoctlPlug));
  // The plug request succeeding is not taken as proof that the monitor is on the desktop;
  // dereferencing the optional below relies on this wait.
  ASSERT_TRUE(WaitFor([] { return testing_support::VirtualMonitorOnDesktop().has_value(); }, kWaitMs));
  const auto monitor = *testing_support::VirtualMonitorOnDesktop();

  // Set before the supervisor starts, so that the first session already asks for the driver.
  settings_.driverCapture = true;
  StartSupervisor();
  ASSERT_TRUE(WaitForLines("CastLoop ready. Entering capture loop.")) << Dump();
  EXPECT_EQ(Count("[capture] nguon khung: driver"), 1) << Dump();
  // This line is logged when a session falls back to desktop duplication; its absence shows the
  // frames really come from the driver.
  EXPECT_EQ(Count("[capture] driver QelVDD khong dung duoc"), 0);

  VideoReceiver rx(static_cast<uint16_t>(settings_.videoPort.load()), kKeyScreen);
  ASSERT_TRUE(rx.connected());
  emu::media::VideoDecoder decoder;
  auto first = rx.Next();
  ASSERT_TRUE(first) << Dump();
  // Bit 0x20 marks a repeated picture, which the first frame cannot be.
  EXPECT_EQ(first->flags & 0x20, 0);
  const std::string types =
      host::NalTypeList(host::kCodecH264, reinterpret_cast<const uint8_t*>(first->unit.data()), first->unit.size());
  // H.264 types 7 and 8 are the sequence and picture parameter sets, which a decoder needs before
  // it can decode the first picture.
  EXPECT_EQ(types.rfind("7,8,", 0), 0u) << types;
  auto pictures = decoder.Decode(first->unit);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_TRUE(pictures[0].key);
  EXPECT_EQ(pictures[0].width, static_cast<int>(monitor.mode.width));
  EXPECT_EQ(pictures[0].height, static_cast<int>(monitor.mode.height));
  for (int i = 0; i < 5; ++i) {
    // Packets go through the same decoder in order, since later frames may refer to earlier ones.
    auto p = rx.Next();
    ASSERT_TRUE(p);
    EXPECT_EQ(decoder.Decode(p->unit).size(), 1u);
  }
  // The first packet and the five from the loop make six.
  EXPECT_GE(settings_.framesSent.load(), 6u);

  StopSupervisor();
  EXPECT_TRUE(host::InputResetRequest.load());
}

}  // namespace
