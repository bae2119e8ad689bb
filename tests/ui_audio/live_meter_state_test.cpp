// The live meter's state: resampling to 96 points, the rise and fall of the shown points, peak
// hold, the ticker that stops itself and the capped frame step; and the meter painter's grid
// and dot matrix.
#include "app/services/audio/audio_levels.h"
#include "app/ui/audio/meter/live_meter_state.h"
#include "app/ui/audio/meter/meter_painter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using app::AudioLevels;
using app::ui::LiveMeterState;
using app::ui::MeterPainter;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

AudioLevels levels(std::vector<double> bands, double history = 0) {
  std::vector<double> payload{-20.0, -10.0};
  bands.resize(AudioLevels::kBands, bands.empty() ? 0.0 : bands.back());
  payload.insert(payload.end(), bands.begin(), bands.end());
  payload.insert(payload.end(), AudioLevels::kHistory, history);
  return AudioLevels::fromPayload(payload);
}

AudioLevels full() { return levels(std::vector<double>(AudioLevels::kBands, 1.0)); }

struct UpsampleCase {
  const char* name;
  std::vector<double> bands;
  // (point, expected value)
  std::vector<std::pair<int, double>> expect;
};

TEST(LiveMeterState, UpsampleTable) {
  const std::vector<UpsampleCase> cases{
      {"no bands", {}, {{0, 0.0}, {47, 0.0}, {95, 0.0}}},
      {"one band", {0.4}, {{0, 0.4}, {50, 0.4}, {95, 0.4}}},
      {"two bands interpolate", {0.0, 1.0}, {{0, 0.0}, {19, 0.2}, {95, 1.0}}},
      {"first and last band at the ends", {0.1, 0.5, 0.9}, {{0, 0.1}, {95, 0.9}}},
      {"not a number counts as 0", {kNaN, 1.0}, {{0, 0.0}, {95, 1.0}}},
      {"not a number at the end", {1.0, kNaN}, {{0, 1.0}, {95, 0.0}}},
      {"clamped above 1 and below 0", {3.0, -2.0}, {{0, 1.0}, {95, 0.0}}},
      {"infinite counts as 0", {std::numeric_limits<double>::infinity(), 0.5}, {{0, 0.0}, {95, 0.5}}},
  };
  for (const auto& c : cases) {
    const auto out = LiveMeterState::upsample(c.bands);
    for (const auto& [i, v] : c.expect) EXPECT_NEAR(out[size_t(i)], v, 1e-12) << c.name << " point " << i;
    for (double v : out) {
      EXPECT_GE(v, 0.0) << c.name;
      EXPECT_LE(v, 1.0) << c.name;
    }
  }
  // 48 bands: point 95 is band 47, point 0 band 0.
  std::vector<double> ramp;
  for (int i = 0; i < 48; ++i) ramp.push_back(i / 47.0);
  const auto out = LiveMeterState::upsample(ramp);
  for (int i = 0; i < 96; ++i) EXPECT_NEAR(out[size_t(i)], i / 95.0, 1e-12);
}

TEST(LiveMeterState, RisesWithThirtyAndFallsWithOneHundredFortyMilliseconds) {
  LiveMeterState s;
  s.onLevels(full());
  ASSERT_TRUE(s.tickerRunning());
  // The first frame after a start steps 1/60 s whatever the elapsed time says.
  s.onTick(0.5);
  const double rise = 1 - std::exp(-(1.0 / 60) / 0.03);
  EXPECT_NEAR(s.shown()[0], rise, 1e-12);
  EXPECT_NEAR(s.peak()[0], rise, 1e-12);
  s.onTick(0.52);
  const double second = rise + (1 - rise) * (1 - std::exp(-0.02 / 0.03));
  EXPECT_NEAR(s.shown()[95], second, 1e-12);

  s.onLevels(levels({0.0}));
  s.onTick(0.57);
  EXPECT_NEAR(s.shown()[10], second * std::exp(-0.05 / 0.14), 1e-12);
  // The peak holds while the shown points fall.
  EXPECT_NEAR(s.peak()[10], second, 1e-12);
}

TEST(LiveMeterState, FrameStepIsCappedAndNeverNegative) {
  LiveMeterState a, b;
  a.onLevels(full());
  b.onLevels(full());
  a.onTick(1.0);
  b.onTick(1.0);
  // A stalled frame of 2 s moves as far as one of 0.1 s.
  a.onTick(3.0);
  b.onTick(1.1);
  EXPECT_NEAR(a.shown()[3], b.shown()[3], 1e-12);
  // A clock that went back steps 0: nothing moves.
  const double before = a.shown()[3];
  a.onTick(2.0);
  EXPECT_EQ(a.shown()[3], before);
}

TEST(LiveMeterState, PeaksHoldForOnePointTwoSecondsThenFallAtPointNinePerSecond) {
  LiveMeterState s;
  s.onLevels(full());
  double t = 0;
  for (int i = 0; i < 60; ++i) s.onTick(t += 1.0 / 60);
  ASSERT_GT(s.shown()[0], 0.999);
  const double peak = s.peak()[0];
  const double heldUntil = s.peakHoldUntil()[0];
  EXPECT_NEAR(heldUntil, t + 1.2, 1e-9);

  // Silence: the shown points fall, the peak stays until its hold time.
  s.onLevels(levels({0.0}));
  while (t + 0.05 <= heldUntil) {
    s.onTick(t += 0.05);
    EXPECT_EQ(s.peak()[0], peak) << "at " << t;
  }
  // Past it: 0.9 of full scale a second.
  const double before = t;
  s.onTick(t = heldUntil + 0.01);
  EXPECT_NEAR(s.peak()[0], peak - 0.9 * (t - before), 1e-12);
  const double p1 = s.peak()[0];
  s.onTick(t += 0.1);
  EXPECT_NEAR(s.peak()[0], std::max(s.shown()[0], p1 - 0.09), 1e-12);
  // Never below the shown point.
  LiveMeterState low;
  low.onLevels(levels({0.5}));
  low.onTick(0.1);
  low.onLevels(levels({0.0}));
  for (double u = 0.2; u < 5; u += 0.1) {
    low.onTick(u);
    EXPECT_GE(low.peak()[5], low.shown()[5]);
  }
}

TEST(LiveMeterState, TickerStopsOnTheSecondSilentFrameAndNewLevelsRestartIt) {
  LiveMeterState s;
  // An empty spectrum: the first frame is silent already, the second stops the ticker.
  s.onLevels(levels({}));
  s.onTick(0.016);
  EXPECT_TRUE(s.tickerRunning());
  EXPECT_TRUE(s.quiet());
  s.onTick(0.032);
  EXPECT_FALSE(s.tickerRunning());
  EXPECT_EQ(s.repaintCounter(), 2);

  // New levels restart it and clear quiet; silent levels again stop it two frames later.
  s.onLevels(levels({}));
  EXPECT_TRUE(s.tickerRunning());
  EXPECT_FALSE(s.quiet());
  s.onTick(0.016);
  s.onLevels(levels({}));  // quiet is cleared again by every new value
  s.onTick(0.032);
  EXPECT_TRUE(s.tickerRunning());
  s.onTick(0.048);
  EXPECT_FALSE(s.tickerRunning());

  // History counts towards the sum.
  LiveMeterState h;
  h.onLevels(levels({}, 0.5));
  for (double t = 0.016; t < 1; t += 0.016) h.onTick(t);
  EXPECT_TRUE(h.tickerRunning());
  EXPECT_NEAR(h.historyShown()[63], 0.5, 1e-6);
}

TEST(LiveMeterState, AfterAFullScaleBurstTheTickerStopsAboutTwoPointThreeSecondsLater) {
  LiveMeterState s;
  s.onLevels(full());
  double t = 0;
  for (int i = 0; i < 30; ++i) s.onTick(t += 1.0 / 60);
  const double silentFrom = t;
  s.onLevels(levels({0.0}));
  int frames = 0;
  while (s.tickerRunning() && frames < 10'000) {
    s.onTick(t += 1.0 / 60);
    ++frames;
  }
  ASSERT_FALSE(s.tickerRunning());
  EXPECT_NEAR(t - silentFrom, 2.3, 0.1);
  for (int i = 0; i < 96; ++i) EXPECT_LT(s.shown()[size_t(i)] + s.peak()[size_t(i)], 0.002);
}

TEST(MeterPainter, GridLinesAndDotMatrix) {
  // With 200 wide the lines sit at about 26.5, 66.7, 113.3, 159.9 and 191.7.
  const auto lines = MeterPainter::gridLines(200);
  ASSERT_EQ(lines.size(), 5u);
  const double expect[] = {26.5, 66.7, 113.3, 159.9, 191.7};
  for (size_t i = 0; i < 5; ++i) EXPECT_NEAR(lines[i].x, expect[i], 0.05);
  // Lines at the edges are left out.
  EXPECT_EQ(MeterPainter::gridLines(10).size(), 4u);  // 15 kHz lands past width - 1

  LiveMeterState::Points shown{};
  shown.fill(1.0);
  // Less than 21 high or 4 wide: no dots.
  EXPECT_TRUE(MeterPainter::dots(200, 20.9, shown).empty());
  EXPECT_TRUE(MeterPainter::dots(3.9, 100, shown).empty());
  // 4 wide, 21 high: one column of one dot at the matrix's centre, 14 above the bottom.
  const auto one = MeterPainter::dots(4, 21, shown);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_DOUBLE_EQ(one[0].x(), 2.0);
  EXPECT_DOUBLE_EQ(one[0].y(), 7.0);

  // Each column takes the largest of its points and lights round(level x rows) dots.
  shown.fill(0.0);
  shown[0] = 0.5;
  shown[95] = 0.26;
  const auto levels = MeterPainter::columnLevels(94, 75, shown);  // 16 columns, 10 rows
  ASSERT_EQ(levels.size(), 16u);
  EXPECT_EQ(levels[0], 5);
  EXPECT_EQ(levels[15], 3);
  for (int i = 1; i < 15; ++i) EXPECT_EQ(levels[size_t(i)], 0);
  // More columns than points: every column still covers one point.
  shown.fill(0.5);
  for (int v : MeterPainter::columnLevels(1000, 75, shown)) EXPECT_EQ(v, 5);
}

}  // namespace
