/*
 * Runs a cascade of peaking filters over audio in place, one filter per band that is switched on.
 * Writers store gains and the enabled flag as atomics and then move a change counter. Process
 * compares that counter, the rate and the channel count with the values it last applied, and calls
 * Recompute only when one differs. ProcessInt16 wraps Process with a conversion to float and back.
 * The filter memory in state_ carries over between calls, so consecutive buffers join without a
 * break.
 */
#include "host/media/audio/processing/equalizer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace host {

Equalizer::Equalizer() {
  for (auto& g : gains_) g.store(0.0f);
}

void Equalizer::StoreGain(int band, float gainDb) {
  if (band < 0 || band >= kEqBands) return;
  if (!std::isfinite(gainDb)) gainDb = 0.0f;
  gains_[band].store(std::clamp(gainDb, -12.0f, 12.0f));
}

void Equalizer::StoreEnabled(bool enabled) { enabled_.store(enabled ? 1 : 0); }

void Equalizer::BumpChangeCounter() { changeCounter_.fetch_add(1); }

void Equalizer::SetSettings(bool enabled, const std::array<float, kEqBands>& gainsDb) {
  for (int k = 0; k < kEqBands; ++k) StoreGain(k, gainsDb[k]);
  BumpChangeCounter();
  StoreEnabled(enabled);
  BumpChangeCounter();
}

void Equalizer::Recompute(int channels, int rate) {
  // Filter memory from another rate or channel layout does not fit the new signal, so it is
  // cleared in every band.
  if (rate != appliedRate_ || channels != appliedChannels_) {
    for (auto& band : state_) band = {};
  }
  const bool enabled = enabled_.load() != 0;
  anyActive_ = 0;
  for (int k = 0; k < kEqBands; ++k) {
    const double f0 = kEqBandCentres[k];
    const double gain = gains_[k].load();
    // A gain under 0.05 dB counts as flat, and a centre near half the rate is skipped: at 32000 Hz
    // the limit is 14400, so the 16000 Hz band stays off.
    const bool active = enabled && std::fabs(gain) >= 0.05 && f0 < 0.45 * rate;
    if (!active) {
      bandActive_[k] = 0;
      continue;
    }
    // Dividing by 40 gives the square root of the linear gain, because b0 multiplies by A and a0
    // divides by it: 12 dB gives A = 1.995 and a centre gain of A * A = 3.98.
    const double A = std::pow(10.0, gain / 40.0);
    const double w0 = 2.0 * std::numbers::pi * f0 / rate;
    const double alpha = std::sin(w0) / 2.82;
    const double a0 = 1.0 + alpha / A;
    Coefficients& c = filterCoefficients_[k];
    c.b0 = (1.0 + alpha * A) / a0;
    c.b1 = -2.0 * std::cos(w0) / a0;
    c.b2 = (1.0 - alpha * A) / a0;
    c.a1 = -2.0 * std::cos(w0) / a0;
    c.a2 = (1.0 - alpha / A) / a0;
    // Only a band that was off starts from zero; one already running keeps its memory, so a gain
    // change does not cut the sound.
    if (!bandActive_[k]) state_[k] = {};
    bandActive_[k] = 1;
    anyActive_ = 1;
  }
  appliedRate_ = rate;
  appliedChannels_ = channels;
}

void Equalizer::Process(float* samples, int frames, int channels, int rate) {
  if (!samples || (channels != 1 && channels != 2) || rate <= 0) return;
  // Read before the settings, so a bump that lands during Recompute still differs from
  // appliedCounter_ on the next call and triggers another pass.
  const int32_t counter = changeCounter_.load();
  if (counter != appliedCounter_ || rate != appliedRate_ || channels != appliedChannels_) {
    Recompute(channels, rate);
    appliedCounter_ = counter;
  }
  if (!anyActive_ || frames <= 0) return;
  for (int k = 0; k < kEqBands; ++k) {
    if (!bandActive_[k]) continue;
    const Coefficients c = filterCoefficients_[k];
    for (int ch = 0; ch < channels; ++ch) {
      double z1 = state_[k][ch].z1;
      double z2 = state_[k][ch].z2;
      float* s = samples + ch;
      for (int i = 0; i < frames; ++i, s += channels) {
        const double x = *s;
        const double y = c.b0 * x + z1;
        z1 = c.b1 * x - c.a1 * y + z2;
        z2 = c.b2 * x - c.a2 * y;
        *s = static_cast<float>(y);
      }
      state_[k][ch].z1 = z1;
      state_[k][ch].z2 = z2;
    }
  }
}

void Equalizer::ProcessInt16(int16_t* samples, int count, int channels, int rate) {
  if (!samples || count <= 0) return;
  // After switching off, anyActive_ is still set, so one more call reaches Process, which
  // recomputes and clears it. Later calls return here.
  if (enabled_.load() == 0 && !anyActive_) return;
  if (channels <= 0) return;
  work_.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) work_[i] = static_cast<float>(samples[i]) * (1.0f / 32768.0f);
  Process(work_.data(), count / channels, channels, rate);
  for (int i = 0; i < count; ++i) {
    const float v = std::clamp(work_[i] * 32768.0f, -32768.0f, 32767.0f);
    samples[i] = static_cast<int16_t>(v);  // truncates towards zero
  }
}

}  // namespace host
