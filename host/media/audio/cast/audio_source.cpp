/*
 * Carries captured sound from a device's sample format to the cast's PCM bytes for the sources
 * built on it. Resample fills floats_, Deliver cleans, equalises and packs those samples into
 * bytes_ and calls back, and KeepSilence sends zero blocks through the same bytes_ when there is
 * no sound. The buffers and the silence clock have no lock, so these steps belong to the capture
 * thread alone; only the description is guarded for use across threads.
 */
#include "host/media/audio/cast/audio_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/media/audio/processing/equalizer.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace host {
namespace {

// Length of one silent block, and the longest gap that is still made up block by block, both in
// nanoseconds.
constexpr int64_t kBlockNs = 10'000'000;
constexpr int64_t kCatchUpNs = 200'000'000;

}  // namespace

// format_ is const and already normalised here, so the code below may count on 1 or 2 channels and
// on 16 or 24 bits.
CastSourceBase::CastSourceBase(const CastFormat& format) : format_(SourceOutputFormat(format)) {}

CastSourceBase::~CastSourceBase() = default;

std::string CastSourceBase::Describe() {
  std::lock_guard lock(descriptionMu_);
  return description_;
}

void CastSourceBase::SetDescription(std::string text) {
  std::lock_guard lock(descriptionMu_);
  description_ = std::move(text);
}

void CastSourceBase::Deliver(float* samples, int frames) {
  if (frames <= 0 || !callback_) return;
  const int channels = format_.channels;
  const size_t count = static_cast<size_t>(frames) * channels;
  // A device's float samples may hold NaN or infinities: silence, before they reach the
  // equaliser's filter memory.
  for (size_t i = 0; i < count; ++i)
    if (!std::isfinite(samples[i])) samples[i] = 0.0f;
  if (equalizer_) equalizer_->Process(samples, frames, channels, format_.sampleRate);
  const int width = BytesPerSample();
  bytes_.resize(count * width);
  uint8_t* out = bytes_.data();
  if (width == 2) {
    for (size_t i = 0; i < count; ++i) {
      // Clamped first, because the equaliser can push samples beyond full scale. Scaling by 32767
      // keeps both ends symmetrical: -1.0 gives -32767. 0.5 gives 16383.5, which lrint in its
      // default mode rounds to the even 16384, sent as bytes 00 40.
      const float v = std::clamp(samples[i], -1.0f, 1.0f);
      const long s = std::lrint(v * 32767.0f);
      out[2 * i] = static_cast<uint8_t>(s);
      out[2 * i + 1] = static_cast<uint8_t>(s >> 8);
    }
  } else {
    for (size_t i = 0; i < count; ++i) {
      const float v = std::clamp(samples[i], -1.0f, 1.0f);
      // Multiplied as a double, since a float product would be rounded to 24 significant bits
      // before lrint sees it. 1.0 gives 8388607, sent as FF FF 7F.
      const long s = std::lrint(static_cast<double>(v) * 8388607.0);
      out[3 * i] = static_cast<uint8_t>(s);
      out[3 * i + 1] = static_cast<uint8_t>(s >> 8);
      out[3 * i + 2] = static_cast<uint8_t>(s >> 16);
    }
  }
  callback_(out, bytes_.size());
}

int CastSourceBase::KeepSilence(int64_t nowNs) {
  // The first pass of a silent run only starts the clock. Begun at 0 ms, a pass at 25 ms sends two
  // blocks and moves the clock to 20, so one at 30 ms sends a third.
  if (!silenceRun_) {
    silenceRun_ = true;
    silenceSinceNs_ = nowNs;
    return 0;
  }
  // After a stall beyond 200 ms the clock jumps to one block before now: a gap of 500 ms sends one
  // block, not a burst of 50.
  if (nowNs - silenceSinceNs_ > kCatchUpNs) silenceSinceNs_ = nowNs - kBlockNs;
  int blocks = 0;
  while (nowNs - silenceSinceNs_ >= kBlockNs) {
    // The three allowed rates divide evenly by 100. 44100 Hz in 16-bit stereo gives 441 × 2 × 2 =
    // 1764 bytes.
    const size_t bytes = static_cast<size_t>(format_.sampleRate / 100) * format_.channels * BytesPerSample();
    if (bytes_.size() < bytes) bytes_.resize(bytes);
    std::memset(bytes_.data(), 0, bytes);
    if (callback_) callback_(bytes_.data(), bytes);
    // Advances by a block and not to now, so the remainder counts towards the next pass and the
    // silence keeps real time.
    silenceSinceNs_ += kBlockNs;
    ++blocks;
  }
  return blocks;
}

// The caller owns the context and releases it with swr_free.
SwrContext* CastSourceBase::MakeResampler(int inChannels, int inSampleFormat, int inRate) const {
  if (inChannels <= 0 || inRate <= 0) return nullptr;
  AVChannelLayout out;
  if (format_.channels == 2) {
    out = AV_CHANNEL_LAYOUT_STEREO;
  } else {
    out = AV_CHANNEL_LAYOUT_MONO;  // front centre
  }
  AVChannelLayout in;
  av_channel_layout_default(&in, inChannels);
  SwrContext* swr = nullptr;
  const int made = swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_FLT, format_.sampleRate, &in,
                                       static_cast<AVSampleFormat>(inSampleFormat), inRate, 0, nullptr);
  av_channel_layout_uninit(&in);
  // swr_free accepts a null context, so one path serves both a failed allocation and a failed
  // init.
  if (made < 0 || !swr || swr_init(swr) < 0) {
    swr_free(&swr);
    return nullptr;
  }
  return swr;
}

int CastSourceBase::Resample(SwrContext* swr, const uint8_t* in, int frames) {
  // An upper bound that includes samples still held in the resampler. An error is negative and
  // falls back to the input count.
  int capacity = swr_get_out_samples(swr, frames);
  if (capacity < 1) capacity = frames;
  if (capacity < 1) return 0;
  const size_t need = static_cast<size_t>(capacity) * format_.channels;
  if (floats_.size() < need) floats_.resize(need);
  uint8_t* out = reinterpret_cast<uint8_t*>(floats_.data());
  // One input plane, so the input must be interleaved; the output is interleaved float and needs
  // just one pointer too.
  const uint8_t* inputs[1] = {in};
  return swr_convert(swr, &out, capacity, inputs, frames);
}

void CastSourceBase::ReportEnded(const std::string& reason) {
  // The exchange lets the first caller through and turns later ones away, even if two arrive
  // together.
  if (endReported_.exchange(true)) return;
  if (endHandler_) endHandler_(reason);
}

}  // namespace host
