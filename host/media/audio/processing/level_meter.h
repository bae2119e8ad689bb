#pragma once
// Levels of an audio stream for the meters: the last 4096 mono samples (for the spectrum), RMS
// and peak since the last read, and a 64-entry history of block peaks.
//
// Push runs on the audio thread; Reset, ReadLevels and the setters on the platform thread. One
// mutex guards every field.
#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

namespace host {

inline constexpr int kMeterRingSize = 4096;
inline constexpr int kMeterHistorySize = 64;
inline constexpr int kSpectrumBands = 48;
// RMS, peak, 48 bands, 64 history values.
inline constexpr int kLevelsCount = 2 + kSpectrumBands + kMeterHistorySize;

class SpectrumAnalyzer;

class LevelMeter {
 public:
  LevelMeter() = default;

  // Signed 16-bit interleaved samples; count = all samples of all channels.
  void Push(const int16_t* samples, int count, int channels);
  void Reset();
  // The 114 values: RMS and peak in dBFS (-90..0) since the last read, the 48 spectrum bands and
  // the 64 history values (oldest first), both 0..1. Resets RMS and peak.
  std::vector<float> ReadLevels();

  // The rate the spectrum assumes and the frames of one history block.
  void SetFormat(int sampleRate, int blockLength);
  int sampleRate() const;

 private:
  friend class SpectrumAnalyzer;

  mutable std::mutex mutex_;
  std::array<float, kMeterRingSize> ring_{};
  int writeIndex_ = 0;
  std::array<float, kMeterHistorySize> history_{};
  int historyIndex_ = 0;
  std::array<float, kSpectrumBands> bands_{};
  float blockPeak_ = 0;
  int32_t blockCount_ = 0;
  double sumSquares_ = 0;
  uint64_t sampleCount_ = 0;
  float peak_ = 0;
  int32_t sampleRate_ = 48000;
  int32_t blockLength_ = 480;
};

// dBFS of a linear level: -90 at or below 0.000001, else 20·log10 clamped to -90..0.
float LevelDbfs(double level);

}  // namespace host
