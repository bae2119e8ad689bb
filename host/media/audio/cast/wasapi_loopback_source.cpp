/*
 * Captures what a render endpoint plays by polling its loopback stream, resampling each packet and
 * delivering the result. Start launches the capture thread and polls for the outcome of
 * Initialize, which picks the endpoint, reads its format, and builds the stream and the resampler
 * to match. CaptureThread then drains the queued packets, or keeps silence going when there are
 * none, and sleeps for the poll interval. Release runs at the thread's end and again in Stop,
 * where it finds nothing left to free.
 */
#include "host/media/audio/cast/wasapi_loopback_source.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/audio/audio_endpoints.h"
#include "platform/base/perf_counter.h"
#include "platform/process/com.h"

extern "C" {
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace host {
namespace {

namespace audio = platform::audio;
constexpr int64_t kLoopbackBuffer100ns = 2'000'000;  // 200 ms

}  // namespace

WasapiLoopbackSource::WasapiLoopbackSource(std::string endpointId, const CastFormat& format)
    : CastSourceBase(format), endpointId_(std::move(endpointId)) {}

WasapiLoopbackSource::~WasapiLoopbackSource() { Stop(); }

bool WasapiLoopbackSource::Start(Callback callback) {
  if (running_) return true;
  if (thread_.joinable()) thread_.join();  // a set-up that failed on its own
  callback_ = std::move(callback);
  initDone_ = false;
  initOk_ = false;
  // Set before the thread starts, since the thread loops on it and clears it when the set-up
  // fails.
  running_ = true;
  thread_ = std::thread([this] { CaptureThread(); });
  for (int i = 0; i < 200 && !initDone_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return initOk_;
}

void WasapiLoopbackSource::Stop() {
  running_ = false;
  // The thread uses client_, swr_ and callback_ without a lock, so they are cleared only after it
  // has ended.
  if (thread_.joinable()) thread_.join();
  Release();
  callback_ = nullptr;
}

void WasapiLoopbackSource::CaptureThread() {
  // Declared first so it is left last: the client is created, used and released inside this
  // thread's COM apartment.
  platform::ComScope com(platform::Apartment::Mta);
  const bool ok = Initialize();
  // Stored before initDone_, so that Start never sees the set-up finished with an old result.
  initOk_ = ok;
  initDone_ = true;
  if (!ok) {
    running_ = false;
    Release();
    return;
  }
  while (running_) {
    uint32_t packet = 0;
    if (!platform::Succeeded(client_->GetNextPacketSize(&packet))) {
      if (running_) ReportEnded("loopback: thiet bi phat khong con doc duoc");
      break;
    }
    if (packet > 0) {
      EndSilence();
      // Empties the whole queue before sleeping. A failed call here leaves just this inner loop;
      // the next GetNextPacketSize in the outer loop decides whether the endpoint is gone.
      while (running_) {
        const uint8_t* data = nullptr;
        uint32_t frames = 0;
        uint32_t flags = 0;
        if (!platform::Succeeded(client_->GetBuffer(&data, &frames, &flags))) break;
        const uint8_t* in = data;
        if (flags & audio::kBufferFlagSilent) {
          // With the silent flag the packet's data is to be ignored, so zeros of the same size
          // replace it: 480 frames of 2 channels at 4 bytes make 3840 bytes.
          zeros_.assign(static_cast<size_t>(frames) * deviceChannels_ * deviceBytesPerSample_, 0);
          in = zeros_.data();
        }
        // Must come before ReleaseBuffer, after which data is no longer valid. Delivery can wait
        // until afterwards because it reads the resampled copy in floats_.
        const int out = frames > 0 ? Resample(swr_, in, static_cast<int>(frames)) : 0;
        client_->ReleaseBuffer(frames);
        if (out > 0 && callback_) Deliver(floats_.data(), out);
        if (!platform::Succeeded(client_->GetNextPacketSize(&packet)) || packet == 0) break;
      }
    } else {
      // A loopback stream yields no packets while nothing plays, so the receiver's sound is kept
      // going from here.
      KeepSilence(platform::QueryPerformanceCounter());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs_.load()));
  }
  Release();
}

// Each failing step sets a description and returns at once, leaving what was already built for
// CaptureThread to release.
bool WasapiLoopbackSource::Initialize() {
  if (!platform::Succeeded(audio::CreateDeviceEnumerator())) {
    SetDescription("loi: CoCreateInstance enumerator that bai");
    return false;
  }
  // The endpoint by id, else (or when it is gone) the default output.
  const auto outputs = platform::ListEndpoints(platform::Flow::Render);
  // Points into outputs, which must therefore stay alive and unchanged while endpoint is in use.
  const platform::Endpoint* endpoint = nullptr;
  auto find = [&](const std::string& id) -> const platform::Endpoint* {
    for (const auto& e : outputs)
      if (!id.empty() && e.id == id) return &e;
    return nullptr;
  };
  if (!endpointId_.empty()) endpoint = find(endpointId_);
  if (!endpoint) {
    endpoint = find(platform::GetDefaultEndpointId(platform::Flow::Render, platform::Role::Console).value_or(""));
  }
  if (!endpoint) {
    SetDescription("loi: khong mo duoc thiet bi phat (Default Output Device?)");
    return false;
  }
  const std::string name = endpoint->hasFriendlyName ? endpoint->friendlyName : "";
  const std::string id = endpoint->id;

  if (!platform::Succeeded(audio::ActivateAudioClient(id, &client_)) || !client_) {
    SetDescription("loi: Activate IAudioClient that bai (" + name + ")");
    return false;
  }
  audio::WaveFormat mix;
  // The rate divides below and both values size buffers, so zero or negative ones are refused
  // here.
  if (!platform::Succeeded(client_->GetMixFormat(&mix)) || mix.channels <= 0 || mix.rate <= 0) {
    SetDescription("loi: GetMixFormat that bai (" + name + ")");
    return false;
  }
  deviceChannels_ = mix.channels;
  deviceRate_ = mix.rate;
  int inFormat = AV_SAMPLE_FMT_FLT;
  // Tag 1 is integer PCM. The byte width and inFormat must be changed together: one sizes the
  // silent packets, the other tells the resampler how to read them.
  if (mix.formatTag == 1 && mix.bitsPerSample == 16) {
    deviceSample_ = DeviceSample::Int16;
    deviceBytesPerSample_ = 2;
    inFormat = AV_SAMPLE_FMT_S16;
  } else if (mix.formatTag == 1 && mix.bitsPerSample == 32) {
    deviceSample_ = DeviceSample::Int32;
    deviceBytesPerSample_ = 4;
    inFormat = AV_SAMPLE_FMT_S32;
  } else {
    deviceSample_ = DeviceSample::Float32;
    deviceBytesPerSample_ = 4;
  }
  if (!platform::Succeeded(client_->Initialize(audio::StreamKind::Loopback, false, kLoopbackBuffer100ns, mix))) {
    SetDescription("loi: IAudioClient::Initialize loopback that bai (" + name + ")");
    return false;
  }
  uint32_t bufferFrames = 0;
  client_->GetBufferSize(&bufferFrames);
  const int64_t bufferMs = static_cast<int64_t>(bufferFrames) * 1000 / deviceRate_;
  // Half the buffer, at most 15 ms, so packets are fetched before it fills: 200 ms gives 15, 10 ms
  // gives 5, and 4 ms or less gives 2. A failed GetBufferSize leaves 0 frames and so also gives 2.
  pollMs_ = bufferMs <= 4 ? 2 : static_cast<int>(std::min<int64_t>(bufferMs / 2, 15));

  if (!platform::Succeeded(client_->GetService(audio::StreamKind::Capture))) {
    SetDescription("loi: GetService capture client that bai (" + name + ")");
    return false;
  }
  swr_ = MakeResampler(deviceChannels_, inFormat, deviceRate_);
  if (!swr_) {
    SetDescription("loi: swresample init that bai (" + name + ")");
    return false;
  }
  // Started last, so no packets queue up before the capture service and the resampler are ready.
  if (!platform::Succeeded(client_->Start())) {
    SetDescription("loi: IAudioClient::Start that bai (" + name + ")");
    return false;
  }
  const std::string description = name + " (" + std::to_string(deviceRate_) + "Hz " + std::to_string(deviceChannels_) +
                                  "ch -> gui " + std::to_string(format_.sampleRate) + "Hz/" +
                                  std::to_string(format_.bitsPerSample) + "bit/" + std::to_string(format_.channels) +
                                  "ch)";
  SetDescription(description);
  std::printf("[audio] WASAPI loopback started: %s poll=%dms\n", description.c_str(), pollMs_.load());
  std::fflush(stdout);
  return true;
}

// May be called repeatedly and after a partial set-up: swr_free accepts a null context and nulls
// the pointer, and client_ is checked first.
void WasapiLoopbackSource::Release() {
  if (client_) client_->Stop();
  swr_free(&swr_);
  client_.reset();
}

}  // namespace host
