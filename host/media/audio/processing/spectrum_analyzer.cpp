/*
 * Turns the meter's ring of samples into smoothed band levels between 0 and 1. Compute copies the
 * ring in time order through a Hann window, transforms it in place, averages the power of the bins
 * in each logarithmic band and maps the result from dBFS. The smoothed values stay in the meter,
 * so each call builds on the one before and the fall speed depends on how often it is called.
 */
#include "host/media/audio/processing/spectrum_analyzer.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <utility>
#include <vector>

#include "host/media/audio/processing/level_meter.h"

namespace host {
namespace {

constexpr int kFftSize = kMeterRingSize;

// Radix 2, in place: bit-reversal permutation, then butterflies of size 2..n. `re`/`im`
// interleaved as 2 × n floats.
void Fft(float* data, int n) {
  // j counts in bit-reversed order: for n = 8, i = 1 pairs with j = 4. Swapping only when i < j
  // exchanges each pair once instead of undoing it.
  for (int i = 1, j = 0; i < n; ++i) {
    int bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(data[2 * i], data[2 * j]);
      std::swap(data[2 * i + 1], data[2 * j + 1]);
    }
  }
  for (int size = 2; size <= n; size <<= 1) {
    const int half = size / 2;
    const float step = static_cast<float>(-2.0 * std::numbers::pi / size);
    for (int start = 0; start < n; start += size) {
      for (int k = 0; k < half; ++k) {
        const float wr = std::cos(step * static_cast<float>(k));
        const float wi = std::sin(step * static_cast<float>(k));
        float* a = data + 2 * (start + k);
        float* b = data + 2 * (start + k + half);
        const float tr = b[0] * wr - b[1] * wi;
        const float ti = b[0] * wi + b[1] * wr;
        b[0] = a[0] - tr;
        b[1] = a[1] - ti;
        a[0] += tr;
        a[1] += ti;
      }
    }
  }
}

}  // namespace

void SpectrumAnalyzer::Compute(LevelMeter& meter, float* output) {
  thread_local std::vector<float> scratch(2 * kFftSize);
  float* x = scratch.data();
  for (int i = 0; i < kFftSize; ++i) {
    const double w = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / (kFftSize - 1)));
    // writeIndex_ points at the oldest sample, so the copy runs from oldest to newest and the
    // window fades out the seam between them.
    x[2 * i] = static_cast<float>(meter.ring_[(meter.writeIndex_ + i) % kMeterRingSize] * w);
    x[2 * i + 1] = 0.0f;
  }
  Fft(x, kFftSize);

  const double rate = meter.sampleRate_;
  // Bands end at 20 kHz, or at 0.45 of the rate when that is lower: 7200 Hz for a rate of 16000.
  const double top = std::min(0.45 * rate, 20000.0);
  const double L = std::log(top / 20.0);
  const double binWidth = rate / kFftSize;
  for (int b = 0; b < kSpectrumBands; ++b) {
    const double lo = 20.0 * std::exp(b * L / kSpectrumBands);
    const double hi = 20.0 * std::exp((b + 1) * L / kSpectrumBands);
    // Bin 0 is left out as it holds the constant offset. At 48000 Hz a bin is 11.72 Hz wide, so
    // band 0 (20 to 23.1 Hz) gives f = 1 and g = 1, and g is raised to 2 to take in one bin.
    int f = std::max(1, static_cast<int>(lo / binWidth));
    int g = static_cast<int>(hi / binWidth);
    if (g <= f) g = f + 1;
    g = std::min(g, kFftSize / 2);
    double sum = 0;
    int bins = 0;
    for (int k = f; k < g; ++k) {
      const double mag = std::hypot(static_cast<double>(x[2 * k]), static_cast<double>(x[2 * k + 1])) / 2048.0;
      sum += mag * mag;
      ++bins;
    }
    const double level = bins > 0 ? std::sqrt(sum / bins) : 0.0;
    // Maps -70 dBFS to 0, -35 to 0.5 and 0 to 1.
    const float v = std::clamp((LevelDbfs(level) + 70.0f) / 70.0f, 0.0f, 1.0f);
    float& band = meter.bands_[b];
    // Rises at once and falls slowly: after a value of 1, silence gives 0.8, then 0.64.
    band = v > band ? v : 0.8f * band + 0.2f * v;
    output[b] = band;
  }
}

}  // namespace host
