// The timings given to the modes of an X output.
#include "platform/display/x11/outputs/x_modes.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::display;
using namespace platform::display::x11;

// What `cvt -r` gives for these sizes at 60 Hz.
TEST(XModesTest, ReducedBlankingMatchesCvt) {
  struct Case {
    uint32_t w, h;
    Timing t;
  };
  const Case cases[] = {
      {1920, 1080, {138500, 1920, 1968, 2000, 2080, 1080, 1083, 1088, 1111}},
      {1280, 800, {71000, 1280, 1328, 1360, 1440, 800, 803, 809, 823}},
      {2560, 1600, {268500, 2560, 2608, 2640, 2720, 1600, 1603, 1609, 1646}},
      {1024, 768, {56000, 1024, 1072, 1104, 1184, 768, 771, 775, 790}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const Timing t = CvtReducedBlanking(c.w, c.h, 60);
    EXPECT_EQ(t, c.t);
    EXPECT_EQ(RefreshHz(t), 60u);
  }
  // A rate the clock's 0.25 MHz steps would miss keeps its exact clock.
  for (uint32_t hz : {24u, 30u, 50u, 75u, 90u, 120u, 144u}) {
    EXPECT_EQ(RefreshHz(CvtReducedBlanking(2000, 1200, hz)), hz) << hz;
    EXPECT_EQ(RefreshHz(CvtReducedBlanking(640, 480, hz)), hz) << hz;
  }
}

// A detailed timing of the EDID wins over CVT for its mode; other modes get CVT.
TEST(XModesTest, TheEdidsDetailedTimingServesItsMode) {
  std::vector<uint8_t> edid(128, 0);
  // 2000x1200 at 60 Hz: 162 MHz, 2200 x 1227, +hsync -vsync.
  const uint8_t dtd[18] = {0x48, 0x3F, 0xD0, 0xC8, 0x70, 0xB0, 0x1B, 0x40, 0x30, 0x20, 0x36, 0x00, 0, 0, 0, 0, 0, 0x1A};
  std::copy(dtd, dtd + 18, edid.begin() + 54);
  const uint8_t name[18] = {0, 0, 0, 0xFC, 0, 'Q', 'E', 'L', ' ', 'T', 'a', 'b', '\n', ' ', ' ', ' ', ' ', ' '};
  std::copy(name, name + 18, edid.begin() + 72);
  const auto timings = EdidDetailedTimings(edid);
  ASSERT_EQ(timings.size(), 1u);
  const Timing want{162000, 2000, 2048, 2080, 2200, 1200, 1203, 1209, 1227, false, true, false};
  EXPECT_EQ(timings[0], want);
  EXPECT_EQ(TimingFor({2000, 1200, 60}, edid), want);
  EXPECT_EQ(TimingFor({2000, 1200, 30}, edid), CvtReducedBlanking(2000, 1200, 30));
  EXPECT_EQ(TimingFor({1280, 800, 60}, {}), CvtReducedBlanking(1280, 800, 60));
  Mode interlaced{1920, 1080, 60};
  interlaced.interlaced = true;
  EXPECT_EQ(TimingFor(interlaced, edid), std::nullopt);
  EXPECT_EQ(TimingFor({0, 1080, 60}, edid), std::nullopt);
  EXPECT_EQ(EdidMonitorName(edid), "QEL Tab");
  EXPECT_EQ(EdidMonitorName({}), "");
}

}  // namespace
