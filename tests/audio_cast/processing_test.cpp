// The equaliser, the level meter and its spectrum, driven through the classes.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "host/media/audio/processing/equalizer.h"
#include "host/media/audio/processing/level_meter.h"

namespace {

using host::Equalizer;
using host::LevelMeter;

std::vector<float> Sine(double hz, int rate, int frames, int channels, double amplitude) {
  std::vector<float> s(static_cast<size_t>(frames) * channels);
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      s[static_cast<size_t>(i) * channels + c] =
          static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate));
  return s;
}

double Rms(const std::vector<float>& s, size_t from = 0) {
  double sum = 0;
  for (size_t i = from; i < s.size(); ++i) sum += double(s[i]) * s[i];
  return std::sqrt(sum / double(s.size() - from));
}

std::array<float, host::kEqBands> Gains(std::initializer_list<std::pair<int, float>> set) {
  std::array<float, host::kEqBands> g{};
  for (auto [k, v] : set) g[k] = v;
  return g;
}

TEST(EqualizerTest, InactiveBandsLeaveSamplesUntouched) {
  Equalizer eq;
  eq.SetSettings(true, Gains({}));
  auto s = Sine(1000, 48000, 480, 2, 0.5);
  const auto before = s;
  eq.Process(s.data(), 480, 2, 48000);
  EXPECT_EQ(s, before);
  EXPECT_FALSE(eq.anyActive());

  // Gains set but the equaliser off.
  eq.SetSettings(false, Gains({{5, 6.0f}}));
  eq.Process(s.data(), 480, 2, 48000);
  EXPECT_EQ(s, before);

  // Bad arguments do nothing.
  eq.SetSettings(true, Gains({{5, 6.0f}}));
  eq.Process(s.data(), 480, 3, 48000);
  eq.Process(s.data(), 480, 2, 0);
  eq.Process(nullptr, 480, 2, 48000);
  EXPECT_EQ(s, before);
}

TEST(EqualizerTest, BandActivityFollowsGainThresholdAndNyquistLimit) {
  struct Case {
    int band;
    float gain;
    int rate;
    bool active;
  };
  const Case cases[] = {
      {9, 6.0f, 32000, false},  // 16000 >= 0.45 × 32000
      {9, 6.0f, 48000, true},  {5, 0.04f, 48000, false}, {5, -0.05f, 48000, true}, {0, 12.0f, 44100, true},
  };
  for (const auto& c : cases) {
    Equalizer eq;
    eq.SetSettings(true, Gains({{c.band, c.gain}}));
    std::vector<float> s(96, 0.1f);
    eq.Process(s.data(), 48, 2, c.rate);
    EXPECT_EQ(eq.bandActive(c.band), c.active) << c.band << " " << c.gain << " " << c.rate;
  }
}

TEST(EqualizerTest, PeakingBandBoostsItsCentreAndLeavesFarFrequencies) {
  Equalizer eq;
  eq.SetSettings(true, Gains({{5, 12.0f}}));  // 1 kHz
  auto centre = Sine(1000, 48000, 48000, 1, 0.1);
  eq.Process(centre.data(), 48000, 1, 48000);
  EXPECT_NEAR(20 * std::log10(Rms(centre, 4800) / (0.1 / std::sqrt(2.0))), 12.0, 0.2);

  Equalizer eq2;
  eq2.SetSettings(true, Gains({{5, 12.0f}}));
  auto far = Sine(60, 48000, 48000, 1, 0.1);
  eq2.Process(far.data(), 48000, 1, 48000);
  EXPECT_NEAR(20 * std::log10(Rms(far, 4800) / (0.1 / std::sqrt(2.0))), 0.0, 0.3);
}

TEST(EqualizerTest, GainsAreClampedAndNonFiniteGainsIgnored) {
  Equalizer eq;
  eq.SetSettings(true, Gains({{0, 20.0f}, {1, -30.0f}, {2, std::nanf("")}, {3, INFINITY}}));
  EXPECT_EQ(eq.gain(0), 12.0f);
  EXPECT_EQ(eq.gain(1), -12.0f);
  EXPECT_EQ(eq.gain(2), 0.0f);
  EXPECT_EQ(eq.gain(3), 0.0f);
  for (int k = 4; k < host::kEqBands; ++k) EXPECT_EQ(eq.gain(k), 0.0f);
  // Two counter steps per write.
  EXPECT_EQ(eq.changeCounter(), 3);
}

// A gain change keeps the filter memory; a rate change clears it. Seen by comparing with a
// fresh equaliser run on the second block only.
TEST(EqualizerTest, GainChangeKeepsMemoryAndRateChangeClearsIt) {
  const auto first = Sine(100, 48000, 480, 2, 0.5);
  const auto second = Sine(100, 48000, 480, 2, 0.5);

  auto run = [&](bool changeRate) {
    Equalizer eq;
    eq.SetSettings(true, Gains({{2, 6.0f}, {3, 6.0f}}));
    auto a = first;
    eq.Process(a.data(), 480, 2, 48000);
    eq.SetSettings(true, Gains({{2, 6.0f}, {3, 3.0f}}));
    auto b = second;
    eq.Process(b.data(), 480, 2, changeRate ? 44100 : 48000);
    return b;
  };
  Equalizer fresh;
  fresh.SetSettings(true, Gains({{2, 6.0f}, {3, 3.0f}}));
  auto b44 = second;
  fresh.Process(b44.data(), 480, 2, 44100);
  EXPECT_EQ(run(true), b44);  // memory cleared: same as starting afresh

  Equalizer fresh48;
  fresh48.SetSettings(true, Gains({{2, 6.0f}, {3, 3.0f}}));
  auto b48 = second;
  fresh48.Process(b48.data(), 480, 2, 48000);
  EXPECT_NE(run(false), b48);  // memory kept
}

TEST(EqualizerTest, Int16EntryClampsAndTruncates) {
  Equalizer eq;
  std::vector<int16_t> s = {32767, -32768, 1000, -1000};
  auto before = s;
  eq.ProcessInt16(s.data(), 4, 2, 48000);  // off, never active: untouched
  EXPECT_EQ(s, before);

  eq.SetSettings(true, Gains({{0, 12.0f}, {1, 12.0f}, {2, 12.0f}}));
  std::vector<int16_t> loud(4800);
  for (size_t i = 0; i < loud.size(); ++i) loud[i] = (i / 2) % 100 < 50 ? 30000 : -30000;
  eq.ProcessInt16(loud.data(), int(loud.size()), 2, 48000);
  bool clipped = false;
  for (auto v : loud) clipped |= v == 32767 || v == -32768;
  EXPECT_TRUE(clipped);
}

TEST(LevelMeterTest, ConstantSignalReadsSixDbBelowFullScale) {
  LevelMeter m;
  std::vector<int16_t> s(4800 * 2, 16384);
  m.Push(s.data(), int(s.size()), 2);
  const auto levels = m.ReadLevels();
  ASSERT_EQ(levels.size(), 114u);
  EXPECT_NEAR(levels[0], -6.02, 0.01);
  EXPECT_NEAR(levels[1], -6.02, 0.01);
  // Ten full blocks of 480 frames: the ten newest history entries are 0.7.
  for (int k = 0; k < 64; ++k) EXPECT_FLOAT_EQ(levels[50 + k], k >= 54 ? 0.7f : 0.0f) << k;

  // Reading is destructive for RMS and peak, not for the history.
  const auto again = m.ReadLevels();
  EXPECT_EQ(again[0], -90.0f);
  EXPECT_EQ(again[1], -90.0f);
  EXPECT_FLOAT_EQ(again[113], 0.7f);
}

TEST(LevelMeterTest, ResetSilencesSpectrumAndHistory) {
  LevelMeter m;
  std::vector<int16_t> s(8192);
  for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(10000 * std::sin(2 * std::numbers::pi * 1000 * i / 48000.0));
  m.Push(s.data(), int(s.size()), 1);
  auto levels = m.ReadLevels();
  float maxBand = 0;
  for (int b = 0; b < 48; ++b) maxBand = std::max(maxBand, levels[2 + b]);
  EXPECT_GT(maxBand, 0.5f);
  m.Reset();
  levels = m.ReadLevels();
  for (int i = 2; i < 114; ++i) EXPECT_EQ(levels[i], 0.0f) << i;
  EXPECT_EQ(levels[0], -90.0f);

  // Bad input does nothing.
  m.Push(nullptr, 10, 2);
  m.Push(s.data(), 0, 2);
  m.Push(s.data(), 10, 0);
  EXPECT_EQ(m.ReadLevels()[0], -90.0f);
}

TEST(LevelMeterTest, SpectrumPeaksInTheBandOfTheTone) {
  LevelMeter m;
  std::vector<int16_t> s(4096);
  for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(16000 * std::sin(2 * std::numbers::pi * 1000 * i / 48000.0));
  m.Push(s.data(), int(s.size()), 1);
  const auto levels = m.ReadLevels();
  // Bands span 20 Hz .. 20 kHz logarithmically: 1 kHz lies in band floor(48 × ln(50) / ln(1000)).
  const int expected = int(48 * std::log(1000.0 / 20) / std::log(20000.0 / 20));
  int best = 0;
  for (int b = 1; b < 48; ++b)
    if (levels[2 + b] > levels[2 + best]) best = b;
  EXPECT_EQ(best, expected);
  EXPECT_LT(levels[2 + 5], 0.3f);  // far below the tone

  // Smoothing: after silence the band falls as 0.8 × old + 0.2 × new, not at once.
  std::vector<int16_t> quiet(4096, 0);
  m.Push(quiet.data(), int(quiet.size()), 1);
  const auto after = m.ReadLevels();
  EXPECT_NEAR(after[2 + best], 0.8f * levels[2 + best], 1e-5);
}

}  // namespace
