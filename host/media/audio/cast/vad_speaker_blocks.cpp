// The virtual speaker source's handling of the driver's blocks: parse, resample, convert.
#include <cstdio>

#include "host/media/audio/cast/read_speaker_block.h"
#include "host/media/audio/cast/vad_speaker_source.h"
#include "host/process_log.h"
#include "platform/base/perf_counter.h"

extern "C" {
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace host {

// Takes one driver block through to the callback: parse, count, match the resampler to its format,
// widen 24-bit samples, resample, deliver. An unusable block is dropped at the step that finds it.
void VadSpeakerSource::HandleBlock(const uint8_t* data, size_t n) {
  ReadSpeakerBlock b;
  if (!ParseReadSpeakerBlock(data, n, &b)) return;
  // Counted before the empty check, so a block that only carries flags still shows in the report.
  if (b.flags & kSpeakerFlagGap) ++stats_.gaps;
  if (b.flags & kSpeakerFlagProtected) ++stats_.protectedBlocks;
  if (b.pcmBytes == 0 || b.channels == 0 || b.bitsPerSample == 0) return;
  if (b.captureTime != 0 && counterFrequency_ > 0) {
    const int64_t now = platform::QueryPerformanceCounter();
    // Ticks to milliseconds: 50000 ticks at 10000000 per second are 5 ms. Taken as doubles so a
    // capture time ahead of now turns negative rather than wrapping, and the range test then
    // leaves it out.
    const double age = (static_cast<double>(now) - static_cast<double>(b.captureTime)) * 1000.0 /
                       static_cast<double>(counterFrequency_);
    if (age >= 0 && age < 10000) {
      stats_.ageSumMs += age;
      if (age > stats_.ageMaxMs) stats_.ageMaxMs = age;
    }
  }
  ++stats_.blocks;
  const bool isFloat = (b.flags & kSpeakerFlagFloat) != 0;
  // Called for each block, as the driver's format may change between two of them; an unchanged one
  // returns at once. It also refuses the bit depths that the frame arithmetic below could not
  // handle.
  if (!PrepareResampler(b.formatSerial, b.sampleRate, b.channels, b.bitsPerSample, isFloat)) return;

  const size_t frameBytes = static_cast<size_t>(b.channels) * (b.bitsPerSample / 8);
  // Whole frames only: 24-bit stereo has 6 bytes a frame, so 1925 bytes give 320 frames and the
  // last 5 bytes are left out.
  const size_t frames = frameBytes ? b.pcmBytes / frameBytes : 0;
  if (frames == 0) return;
  const uint8_t* in = b.pcm;
  if (!isFloat && b.bitsPerSample == 24) {
    // Packed 24-bit: the three bytes as the upper three of a signed 32-bit value.
    const size_t count = frames * b.channels;
    // The resampler has no packed 24-bit input format. Placing the bytes at the top also carries
    // the sign: 00 00 80 becomes 0x80000000, the most negative value. widened_ must stay untouched
    // until Resample has read it.
    widened_.resize(count);
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* s = b.pcm + 3 * i;
      widened_[i] = static_cast<int32_t>((static_cast<uint32_t>(s[0]) << 8) | (static_cast<uint32_t>(s[1]) << 16) |
                                         (static_cast<uint32_t>(s[2]) << 24));
    }
    in = reinterpret_cast<const uint8_t*>(widened_.data());
  }
  const int out = Resample(swr_, in, static_cast<int>(frames));
  if (out > 0 && callback_) Deliver(floats_.data(), out);
}

// Makes swr_ fit the block's format and keeps it while nothing changes, since a rebuild drops the
// samples it still holds. A new serial forces a rebuild even when the other fields are equal.
// After a failure swr_ is null, so the next block tries again.
bool VadSpeakerSource::PrepareResampler(uint32_t serial, uint32_t rate, uint16_t channels, uint16_t bits,
                                        bool isFloat) {
  if (swr_ && swrSerial_ == static_cast<int64_t>(serial) && swrRate_ == rate && swrChannels_ == channels &&
      swrBits_ == bits && swrFloat_ == isFloat)
    return true;
  FreeResampler();
  int format = -1;
  // A rate no sound device runs at would make the resampler's output unbounded: not taken.
  if (rate >= 8000 && rate <= 384000) {
    if (isFloat && bits == 32) {
      format = AV_SAMPLE_FMT_FLT;
    } else if (!isFloat && bits == 16) {
      format = AV_SAMPLE_FMT_S16;
    } else if (!isFloat && (bits == 24 || bits == 32)) {
      // 24 bits share the 32-bit format because HandleBlock widens them before resampling.
      format = AV_SAMPLE_FMT_S32;
    }
  }
  if (format < 0) {
    Log().Line("[audio] READ_SPEAKER dinh dang la: " + std::to_string(rate) + "Hz/" + std::to_string(bits) +
               "bit float=" + (isFloat ? "1" : "0"));
    return false;
  }
  swr_ = MakeResampler(channels, format, static_cast<int>(rate));
  if (!swr_) {
    Log().Line("[audio] READ_SPEAKER swresample init loi");
    return false;
  }
  // Recorded only once the context exists, so the comparison at the top describes a working
  // resampler.
  swrSerial_ = serial;
  swrRate_ = rate;
  swrChannels_ = channels;
  swrBits_ = bits;
  swrFloat_ = isFloat;
  Log().Line("[audio] READ_SPEAKER nguon " + std::to_string(rate) + "Hz/" + std::to_string(bits) + "bit/" +
             std::to_string(channels) + "ch" + (isFloat ? " float" : "") + " -> gui " +
             std::to_string(format_.sampleRate) + "Hz/" + std::to_string(format_.bitsPerSample) + "bit/" +
             std::to_string(format_.channels) + "ch (serial " + std::to_string(serial) + ")");
  return true;
}

// swr_free also sets the pointer to null. The serial is held in 64 bits, so -1 equals no 32-bit
// serial from a driver.
void VadSpeakerSource::FreeResampler() {
  swr_free(&swr_);
  swrSerial_ = -1;
}

// Logs the totals gathered since the last report and starts over. An interval without blocks or
// silence writes no line.
void VadSpeakerSource::Report() {
  if (stats_.blocks > 0 || stats_.silenceMs > 0) {
    // The test avoids a division by zero in an interval that had only silence.
    const double mean = stats_.blocks ? stats_.ageSumMs / stats_.blocks : 0.0;
    char line[200];
    std::snprintf(line, sizeof line, "[audio] READ_SPEAKER 10s: goi=%u tuoi TB=%.1fms max=%.1fms dut=%u im_lang=%ums%s",
                  stats_.blocks, mean, stats_.ageMaxMs, stats_.gaps, stats_.silenceMs,
                  stats_.protectedBlocks ? " (noi dung co bao ve -> im lang)" : "");
    Log().Line(line);
  }
  stats_ = {};
}

}  // namespace host
