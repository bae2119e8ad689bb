#include "host/media/audio/processing/level_meter.h"

#include <algorithm>
#include <cmath>

#include "host/media/audio/processing/spectrum_analyzer.h"

namespace host {

float LevelDbfs(double level) {
  if (!(level > 0.000001)) return -90.0f;
  return static_cast<float>(std::clamp(20.0 * std::log10(level), -90.0, 0.0));
}

void LevelMeter::SetFormat(int sampleRate, int blockLength) {
  std::lock_guard lock(mutex_);
  if (sampleRate > 0) sampleRate_ = sampleRate;
  if (blockLength > 0) blockLength_ = blockLength;
}

int LevelMeter::sampleRate() const {
  std::lock_guard lock(mutex_);
  return sampleRate_;
}

void LevelMeter::Push(const int16_t* samples, int count, int channels) {
  if (!samples || count <= 0 || channels <= 0) return;
  const int frames = count / channels;
  const float scale = 1.0f / (static_cast<float>(channels) * 32768.0f);
  std::lock_guard lock(mutex_);
  for (int f = 0; f < frames; ++f) {
    int sum = 0;
    const int16_t* frame = samples + static_cast<size_t>(f) * channels;
    for (int c = 0; c < channels; ++c) sum += frame[c];
    const float m = static_cast<float>(sum) * scale;
    ring_[writeIndex_] = m;
    writeIndex_ = (writeIndex_ + 1) % kMeterRingSize;
    ++sampleCount_;
    sumSquares_ += static_cast<double>(m) * m;
    const float a = std::fabs(m);
    if (a > peak_) peak_ = a;
    if (a > blockPeak_) blockPeak_ = a;
    if (++blockCount_ >= blockLength_) {
      history_[historyIndex_] = blockPeak_;
      historyIndex_ = (historyIndex_ + 1) % kMeterHistorySize;
      blockPeak_ = 0;
      blockCount_ = 0;
    }
  }
}

void LevelMeter::Reset() {
  std::lock_guard lock(mutex_);
  ring_.fill(0);
  writeIndex_ = 0;
  history_.fill(0);
  historyIndex_ = 0;
  bands_.fill(0);
  blockPeak_ = 0;
  blockCount_ = 0;
  sumSquares_ = 0;
  sampleCount_ = 0;
  peak_ = 0;
}

std::vector<float> LevelMeter::ReadLevels() {
  std::vector<float> out(kLevelsCount, 0.0f);
  out[0] = -90.0f;
  out[1] = -90.0f;
  std::lock_guard lock(mutex_);
  if (sampleCount_ > 0) {
    out[0] = LevelDbfs(std::sqrt(sumSquares_ / static_cast<double>(sampleCount_)));
    out[1] = LevelDbfs(peak_);
  }
  sumSquares_ = 0;
  sampleCount_ = 0;
  peak_ = 0;
  for (int k = 0; k < kMeterHistorySize; ++k)
    out[2 + kSpectrumBands + k] = std::min(1.4f * history_[(historyIndex_ + k) % kMeterHistorySize], 1.0f);
  SpectrumAnalyzer::Compute(*this, out.data() + 2);
  return out;
}

}  // namespace host
