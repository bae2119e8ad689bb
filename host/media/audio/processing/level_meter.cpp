/*
 * Measures 16-bit audio as it arrives and hands the results to a reader on request. Push mixes
 * each frame to mono, writes it to a ring and updates the running sums, the peak and the current
 * history block, working in runs that cross neither a ring end nor a block end. ReadLevels turns
 * the sums into dBFS, restarts them, copies the history and has SpectrumAnalyzer read the ring.
 * All of this happens under one mutex, held for the whole of each Push and for the gathering in
 * ReadLevels.
 */
#include "host/media/audio/processing/level_meter.h"

#include <algorithm>
#include <cmath>

#include "host/media/audio/processing/spectrum_analyzer.h"

namespace host {

float LevelDbfs(double level) {
  // The negated test also sends NaN to -90. A level of 0.1 gives -20.
  if (!(level > 0.000001)) return -90.0f;
  return static_cast<float>(std::clamp(20.0 * std::log10(level), -90.0, 0.0));
}

void LevelMeter::SetFormat(int sampleRate, int blockLength) {
  std::lock_guard lock(mutex_);
  // A value of zero or less leaves that setting as it was, so either one can be changed alone.
  if (sampleRate > 0) sampleRate_ = sampleRate;
  if (blockLength > 0) blockLength_ = blockLength;
}

int LevelMeter::sampleRate() const {
  std::lock_guard lock(mutex_);
  return sampleRate_;
}

namespace {

// One run of frames that stays inside the ring and the history block: the mono mix into the
// ring, its peak and its sum of squares. For one or two channels the mix is a whole number of
// 1/65536 steps, so its squares add up exactly as integers; other counts keep four sums, so the
// additions do not wait on each other.
template <int kChannels>
float MixRun(const int16_t* samples, int frames, int channels, float scale, float* ring, double* squares) {
  if constexpr (kChannels > 0) {
    // A run has at most 4096 frames and a stereo sum is at most 65536 in size, so the total stays
    // within 2^44 and cannot overflow.
    int64_t sum2 = 0;
    int peak = 0;
    for (int f = 0; f < frames; ++f) {
      const int16_t* frame = samples + static_cast<size_t>(f) * kChannels;
      int sum = 0;
      for (int c = 0; c < kChannels; ++c) sum += frame[c];
      ring[f] = static_cast<float>(sum) * scale;
      sum2 += int64_t{sum} * sum;
      peak = std::max(peak, sum < 0 ? -sum : sum);
    }
    *squares = static_cast<double>(sum2) * (static_cast<double>(scale) * scale);
    return static_cast<float>(peak) * scale;
  } else {
    auto mono = [&](int f) {
      const int16_t* frame = samples + static_cast<size_t>(f) * static_cast<size_t>(channels);
      int sum = 0;
      for (int c = 0; c < channels; ++c) sum += frame[c];
      return static_cast<float>(sum) * scale;
    };
    float peak = 0;
    double s[4] = {0, 0, 0, 0};
    int f = 0;
    // Whole groups of four go to the four sums; the loop after this one adds the remaining 0 to 3
    // frames to the first sum.
    for (; f + 4 <= frames; f += 4) {
      for (int k = 0; k < 4; ++k) {
        const float m = mono(f + k);
        ring[f + k] = m;
        peak = std::max(peak, std::fabs(m));
        s[k] += static_cast<double>(m) * m;
      }
    }
    for (; f < frames; ++f) {
      const float m = mono(f);
      ring[f] = m;
      peak = std::max(peak, std::fabs(m));
      s[0] += static_cast<double>(m) * m;
    }
    *squares = (s[0] + s[1]) + (s[2] + s[3]);
    return peak;
  }
}

}  // namespace

void LevelMeter::Push(const int16_t* samples, int count, int channels) {
  if (!samples || count <= 0 || channels <= 0) return;
  const int frames = count / channels;
  // Averages the channels and maps full scale to 1: two channels at 16384 sum to 32768, and 32768
  // / 65536 = 0.5.
  const float scale = 1.0f / (static_cast<float>(channels) * 32768.0f);
  std::lock_guard lock(mutex_);
  for (int f = 0; f < frames;) {
    // With blocks of 480 and writeIndex_ at 3840, the ring has 256 places left, so the run is 256
    // frames and the next one is 224, which ends the block. SetFormat may shrink the block below
    // blockCount_; the minimum of 1 then keeps the loop moving and the block closes after one
    // frame.
    const int n = std::min({frames - f, std::max(1, blockLength_ - blockCount_), kMeterRingSize - writeIndex_});
    const int16_t* at = samples + static_cast<size_t>(f) * static_cast<size_t>(channels);
    float* ring = ring_.data() + writeIndex_;
    double squares = 0;
    const float peak = channels == 2   ? MixRun<2>(at, n, channels, scale, ring, &squares)
                       : channels == 1 ? MixRun<1>(at, n, channels, scale, ring, &squares)
                                       : MixRun<0>(at, n, channels, scale, ring, &squares);
    writeIndex_ = (writeIndex_ + n) % kMeterRingSize;
    sampleCount_ += static_cast<uint64_t>(n);
    sumSquares_ += squares;
    peak_ = std::max(peak_, peak);
    blockPeak_ = std::max(blockPeak_, peak);
    blockCount_ += n;
    if (blockCount_ >= blockLength_) {
      history_[historyIndex_] = blockPeak_;
      historyIndex_ = (historyIndex_ + 1) % kMeterHistorySize;
      blockPeak_ = 0;
      blockCount_ = 0;
    }
    f += n;
  }
}

void LevelMeter::Reset() {
  std::lock_guard lock(mutex_);
  // The rate and block length survive a reset; only measured data is cleared.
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
  // Restarting here makes the next RMS and peak cover only the samples pushed after this read.
  sumSquares_ = 0;
  sampleCount_ = 0;
  peak_ = 0;
  // historyIndex_ is the next slot to be overwritten, hence the oldest entry. The 1.4 factor makes
  // block peaks from about 0.71 upwards read as 1.
  for (int k = 0; k < kMeterHistorySize; ++k)
    out[2 + kSpectrumBands + k] = std::min(1.4f * history_[(historyIndex_ + k) % kMeterHistorySize], 1.0f);
  // The mutex is already held and is not recursive, so Compute reads the fields directly instead
  // of calling sampleRate().
  SpectrumAnalyzer::Compute(*this, out.data() + 2);
  return out;
}

}  // namespace host
