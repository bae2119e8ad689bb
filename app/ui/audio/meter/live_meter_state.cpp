/*
 * Turns incoming levels into targets and eases the shown values towards them, one tick at a time.
 * onLevels() sets only targets and flags; onTick() does all the movement, so a level change is not
 * visible before the next tick. The sum built during a tick decides whether another one is needed.
 */
#include "app/ui/audio/meter/live_meter_state.h"

#include <algorithm>
#include <cmath>

#include "app/services/audio/audio_levels.h"

namespace app::ui {
namespace {

// A band or history value that is not a finite number counts as 0 (an infinite one would
// leave no number in between, or keep the sum above silence for ever).
double finiteOrZero(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace

LiveMeterState::Points LiveMeterState::upsample(const std::vector<double>& bands) {
  Points out{};
  const int n = int(bands.size());
  if (n == 0) return out;
  for (int i = 0; i < kPoints; ++i) {
    // The ends map exactly: with 3 bands, point 0 is at 0 and point 95 at 2, where j + 1 is capped
    // to the last band.
    const double pos = double(n - 1) * i / (kPoints - 1);
    const int j = int(std::floor(pos));
    const double a = finiteOrZero(bands[size_t(j)]);
    const double b = finiteOrZero(bands[size_t(std::min(j + 1, n - 1))]);
    const double v = a + (b - a) * (pos - j);
    out[size_t(i)] = std::clamp(v, 0.0, 1.0);
  }
  return out;
}

void LiveMeterState::onLevels(const AudioLevels& levels) {
  target_ = upsample(levels.bands());
  historyTarget_ = levels.history();
  if (historyShown_.size() != historyTarget_.size()) historyShown_.assign(historyTarget_.size(), 0.0);
  quiet_ = false;
  if (!running_) {
    // 0 marks that no tick has run, which selects the fixed first step.
    lastTick_ = 0;
    running_ = true;
  }
}

void LiveMeterState::onTick(double elapsed) {
  const double dt = lastTick_ == 0 ? kFirstStepSeconds : std::clamp(elapsed - lastTick_, 0.0, kMaxStepSeconds);
  lastTick_ = elapsed;
  const double now = elapsed;
  // Exponential easing keeps the speed independent of the frame rate: a step of 1/60 s covers
  // about 43% of the gap upwards and 11% downwards.
  const double rise = 1 - std::exp(-dt / kRiseSeconds);
  const double fall = 1 - std::exp(-dt / kFallSeconds);
  double sum = 0;
  for (int i = 0; i < kPoints; ++i) {
    double& s = shown_[size_t(i)];
    const double t = target_[size_t(i)];
    s += (t - s) * (t > s ? rise : fall);
    double& p = peak_[size_t(i)];
    if (s >= p) {
      p = s;
      holdUntil_[size_t(i)] = now + kPeakHoldSeconds;
    } else if (now > holdUntil_[size_t(i)]) {
      p = std::max(s, p - kPeakFallPerSecond * dt);
    }
    sum += s + p;
  }
  for (size_t j = 0; j < historyShown_.size(); ++j) {
    const double t = j < historyTarget_.size() ? finiteOrZero(historyTarget_[j]) : 0.0;
    historyShown_[j] += (t - historyShown_[j]) * rise;
    sum += historyShown_[j];
  }
  ++repaint_;
  if (sum < kSilence) {
    if (quiet_) running_ = false;
    quiet_ = true;
  }
}

}  // namespace app::ui
