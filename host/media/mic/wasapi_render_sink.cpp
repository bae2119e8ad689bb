/*
 * Converts 48000 Hz mono blocks to an output device's format and plays them, with a ring between
 * the pace of arrival and that of the device. Open starts a thread that sets up device, resampler
 * and ring before it reports success, and Write drops blocks until then. A device failure ends
 * that thread and makes Write drop blocks again; the next Open cleans up through Close before it
 * starts anew.
 */
#include "host/media/mic/wasapi_render_sink.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "platform/audio/audio_client.h"
#include "platform/audio/audio_endpoints.h"
#include "platform/process/com.h"

namespace host {

namespace {

using platform::Succeeded;
using platform::audio::WaveFormat;

constexpr int kMicRate = 48000;

// The device's sample format as the mix format names it; anything unknown counts as float.
AVSampleFormat DeviceSampleFormat(const WaveFormat& mix, int* bytesPerSample) {
  if (mix.formatTag == 1 && mix.bitsPerSample == 16) {
    *bytesPerSample = 2;
    return AV_SAMPLE_FMT_S16;
  }
  if (mix.formatTag == 1 && mix.bitsPerSample == 32) {
    *bytesPerSample = 4;
    return AV_SAMPLE_FMT_S32;
  }
  *bytesPerSample = 4;
  // Tag 1 with 24 bits, for example, matches neither case above and comes out as float with 4
  // bytes per sample.
  return AV_SAMPLE_FMT_FLT;
}

}  // namespace

WasapiRenderSink::WasapiRenderSink(const std::string& endpointId) : endpointId_(endpointId) {}

WasapiRenderSink::~WasapiRenderSink() { Close(); }

std::string WasapiRenderSink::Describe() {
  std::lock_guard lock(statusMu_);
  return status_;
}

void WasapiRenderSink::SetStatus(std::string text) {
  std::lock_guard lock(statusMu_);
  status_ = std::move(text);
}

bool WasapiRenderSink::Open() {
  if (running_) return true;
  // A render thread that ended on its own is reaped first.
  if (thread_.joinable()) Close();
  ready_ = false;
  ok_ = false;
  event_ = std::make_unique<platform::audio::AudioEvent>(false);
  // Set before the thread exists, because its loop ends as soon as it reads false.
  running_ = true;
  thread_ = std::thread([this] { RenderThread(); });
  // Waits at most about 2 s (200 polls of 10 ms) for the thread's result.
  for (int i = 0; i < kRenderReadyPolls && !ready_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ok_;
}

void WasapiRenderSink::Close() {
  running_ = false;
  // Wakes the render thread at once instead of after its wait of up to 200 ms; running_ is already
  // false, so it leaves the loop.
  if (event_) event_->Set();
  if (thread_.joinable()) thread_.join();
  ReleaseDevice();
  ok_ = false;
  if (resampler_) swr_free(&resampler_);
  event_.reset();
}

void WasapiRenderSink::ReleaseDevice() {
  if (client_) {
    client_->Stop();
    client_.reset();
  }
}

bool WasapiRenderSink::InitDevice() {
  if (!Succeeded(platform::audio::CreateDeviceEnumerator())) {
    SetStatus("loi: CoCreateInstance enumerator that bai");
    return false;
  }
  std::unique_ptr<platform::audio::IAudioClient> client;
  // An empty id, or one that cannot be activated, leads to the default console output below.
  bool opened = !endpointId_.empty() && Succeeded(platform::audio::ActivateAudioClient(endpointId_, &client)) && client;
  if (!opened) {
    const auto fallback = platform::GetDefaultEndpointId(platform::Flow::Render, platform::Role::Console);
    opened = fallback && !fallback->empty() && Succeeded(platform::audio::ActivateAudioClient(*fallback, &client)) &&
             client;
  }
  if (!opened) {
    SetStatus("loi: khong mo duoc thiet bi output");
    return false;
  }
  WaveFormat mix;
  if (!Succeeded(client->GetMixFormat(&mix)) || mix.rate <= 0 || mix.channels <= 0) {
    SetStatus("loi: GetMixFormat that bai");
    return false;
  }
  int bytesPerSample = 4;
  const AVSampleFormat sampleFormat = DeviceSampleFormat(mix, &bytesPerSample);
  // The stream takes the format the conversion writes: the mix format itself, or a float one
  // (which the engine refuses) when the mix format was of another kind.
  WaveFormat device = mix;
  if (sampleFormat == AV_SAMPLE_FMT_FLT) {
    device.formatTag = 3;
    device.bitsPerSample = 32;
  }
  if (!Succeeded(client->Initialize(platform::audio::StreamKind::Render, true, 0, device))) {
    SetStatus("loi: IAudioClient::Initialize render that bai");
    return false;
  }
  if (!Succeeded(client->SetEventHandle(event_.get())) || !Succeeded(client->GetBufferSize(&bufferFrames_)) ||
      bufferFrames_ == 0 || !Succeeded(client->GetService(platform::audio::StreamKind::Render))) {
    SetStatus("loi: GetService render client that bai");
    return false;
  }
  AVChannelLayout in = AV_CHANNEL_LAYOUT_MONO;
  AVChannelLayout out{};
  av_channel_layout_default(&out, mix.channels);
  SwrContext* swr = nullptr;
  // The output side comes first in this call, then the input side.
  const int made = swr_alloc_set_opts2(&swr, &out, sampleFormat, mix.rate, &in, AV_SAMPLE_FMT_S16, kMicRate, 0, nullptr);
  av_channel_layout_uninit(&out);
  if (made < 0 || !swr || swr_init(swr) < 0) {
    if (swr) swr_free(&swr);
    SetStatus("loi: swresample init that bai");
    return false;
  }
  resampler_ = swr;
  bytesPerFrame_ = mix.channels * bytesPerSample;
  rate_ = mix.rate;
  {
    std::lock_guard lock(ringMu_);
    // A fifth of a second: 48000 Hz with 8 bytes per frame gives 48000 * 8 / 5 = 76800 bytes.
    ring_.Reset(size_t(rate_) * size_t(bytesPerFrame_) / 5);
  }
  if (!Succeeded(client->Start())) {
    SetStatus("loi: IAudioClient::Start render that bai");
    return false;
  }
  // Handed over only once started, so ReleaseDevice stops only a started stream; on the earlier
  // returns the local pointer releases the client.
  client_ = std::move(client);
  SetStatus("render OK (" + std::to_string(rate_) + "Hz " + std::to_string(mix.channels) + "ch)");
  std::printf("[mic] WASAPI render started: %s\n", Describe().c_str());
  std::fflush(stdout);
  return true;
}

void WasapiRenderSink::RenderThread() {
  // Declared first so that it ends last: both ways out of this function release client_ while COM
  // is still initialised on this thread.
  platform::ComScope com(platform::Apartment::Mta);
  const bool ok = InitDevice();
  // Stored before ready_, since Open reads ok_ as soon as it sees ready_; the other order could
  // report a working device as failed.
  ok_ = ok;
  ready_ = true;
  if (!ok) {
    running_ = false;
    ReleaseDevice();
    return;
  }
  while (running_) {
    event_->Wait(kRenderWaitMs);
    if (!running_) break;
    uint32_t held = 0;
    if (!Succeeded(client_->GetCurrentPadding(&held))) break;
    const uint32_t free = held < bufferFrames_ ? bufferFrames_ - held : 0;
    if (free == 0) continue;
    uint8_t* data = nullptr;
    if (!Succeeded(client_->GetRenderBuffer(free, &data)) || !data) break;
    const size_t want = size_t(free) * size_t(bytesPerFrame_);
    size_t copied = 0;
    {
      std::lock_guard lock(ringMu_);
      copied = ring_.Read(data, want);
    }
    // The whole requested buffer must be filled. With 480 free frames of 8 bytes, want is 3840; if
    // the ring gave 2000, the last 1840 bytes become zeros, which is silence in all three sample
    // formats.
    std::memset(data + copied, 0, want - copied);
    client_->ReleaseRenderBuffer(free, 0);
  }
  // A device failure ends the rendering: Write does nothing until Close.
  running_ = false;
  ReleaseDevice();
}

void WasapiRenderSink::Write(const uint8_t* pcm, size_t bytes) {
  if (!pcm || bytes < 2 || !running_ || !ok_) return;
  SwrContext* swr = resampler_;
  if (!swr) return;
  const int inSamples = int(bytes / 2);
  // An upper bound that includes samples the resampler still holds; the count actually written
  // comes from swr_convert and may be smaller.
  const int outFrames = swr_get_out_samples(swr, inSamples);
  if (outFrames < 1) return;
  thread_local std::vector<uint8_t> scratch;
  const size_t need = size_t(outFrames) * size_t(bytesPerFrame_);
  if (scratch.size() < need) scratch.resize(need);
  const uint8_t* inPlanes[1] = {pcm};
  uint8_t* outPlanes[1] = {scratch.data()};
  const int converted = swr_convert(swr, outPlanes, outFrames, inPlanes, inSamples);
  if (converted < 1) return;
  // Taken only after the conversion, so the render thread waits for a copy at most, not for
  // resampling.
  std::lock_guard lock(ringMu_);
  ring_.Write(scratch.data(), size_t(converted) * size_t(bytesPerFrame_));
}

size_t WasapiRenderSink::RingBytes() {
  std::lock_guard lock(ringMu_);
  return ring_.size();
}

void PcmRing::Reset(size_t bytes) {
  ring_.assign(bytes, 0);
  // From here on writePos_ equals (readPos_ + fill_) modulo the size; fill_ tells a full ring from
  // an empty one, as both have equal positions.
  readPos_ = writePos_ = fill_ = 0;
}

void PcmRing::Write(const uint8_t* data, size_t length) {
  const size_t n = ring_.size();
  if (n == 0 || length == 0) return;
  // A block larger than the ring keeps only its tail: 10 bytes into a ring of 8 skip the first 2.
  if (length > n) {
    data += length - n;
    length = n;
  }
  // Makes room by moving the read position past the oldest bytes. With size 8, fill 6 and length
  // 4, it advances by 2 and fill becomes 4, then 8 after the copy.
  if (fill_ + length > n) {
    readPos_ = (readPos_ + (fill_ + length - n)) % n;
    fill_ = n - length;
  }
  const size_t first = std::min(length, n - writePos_);
  std::memcpy(ring_.data() + writePos_, data, first);
  std::memcpy(ring_.data(), data + first, length - first);
  writePos_ = (writePos_ + length) % n;
  fill_ += length;
}

size_t PcmRing::Read(uint8_t* out, size_t length) {
  const size_t n = ring_.size();
  const size_t taken = std::min(length, fill_);
  // Also catches a ring that was never sized, where the modulo below would divide by zero.
  if (taken == 0) return 0;
  const size_t first = std::min(taken, n - readPos_);
  std::memcpy(out, ring_.data() + readPos_, first);
  std::memcpy(out + first, ring_.data(), taken - first);
  readPos_ = (readPos_ + taken) % n;
  fill_ -= taken;
  return taken;
}

std::vector<uint8_t> PcmRing::Content() const {
  std::vector<uint8_t> out(fill_);
  const size_t n = ring_.size();
  for (size_t i = 0; i < fill_; ++i) out[i] = ring_[(readPos_ + i) % n];
  return out;
}

}  // namespace host
