#pragma once
// The ten-band peaking equaliser of the audio caster and the microphone receiver.
//
// The platform thread writes the settings (SetGain, SetEnabled, or SetSettings in the order the
// owners use); one audio thread at a time runs Process / ProcessInt16 and recomputes its filters
// when the change counter, the rate or the channel count moved. No lock: a Process call that
// overlaps a settings write may use part of the new gains until the next call.
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace host {

inline constexpr int kEqBands = 10;
// 31.25 × 2^k Hz.
inline constexpr std::array<double, kEqBands> kEqBandCentres = {31.25, 62.5, 125,  250,  500,
                                                                1000,  2000, 4000, 8000, 16000};

class Equalizer {
 public:
  Equalizer();

  // Platform thread. Each gain is clamped to -12..12 dB (non-finite gains become 0); the change
  // counter is bumped around the enabled store, as the owners' setEq does.
  void SetSettings(bool enabled, const std::array<float, kEqBands>& gainsDb);
  // Raw stores (no counter change): for owners that sequence the writes themselves.
  void StoreGain(int band, float gainDb);
  void StoreEnabled(bool enabled);
  void BumpChangeCounter();

  bool enabled() const { return enabled_.load(); }
  float gain(int band) const { return gains_[band].load(); }
  int32_t changeCounter() const { return changeCounter_.load(); }

  // Audio thread. In place on interleaved float samples; nothing for null samples, channels other
  // than 1 or 2, or a rate <= 0.
  void Process(float* samples, int frames, int channels, int rate);
  // In place on interleaved 16-bit samples (count = all samples of all channels).
  void ProcessInt16(int16_t* samples, int count, int channels, int rate);

  // Audio thread, for tests: whether band k is active after the last Process.
  bool bandActive(int band) const { return bandActive_[band] != 0; }
  bool anyActive() const { return anyActive_ != 0; }

 private:
  struct Coefficients {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  };
  struct State {
    double z1 = 0, z2 = 0;
  };
  void Recompute(int channels, int rate);

  // Settings (platform thread writes).
  std::atomic<uint8_t> enabled_{0};
  std::array<std::atomic<float>, kEqBands> gains_;
  std::atomic<int32_t> changeCounter_{1};

  // Processing state (audio thread).
  int32_t appliedCounter_ = 0;
  int appliedRate_ = 0;
  int appliedChannels_ = 0;
  uint8_t anyActive_ = 0;
  std::array<uint8_t, kEqBands> bandActive_{};
  std::array<Coefficients, kEqBands> filterCoefficients_{};
  std::array<std::array<State, 2>, kEqBands> state_{};
  std::vector<float> work_;
};

}  // namespace host
