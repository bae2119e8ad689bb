#pragma once
// Loopback capture of a render endpoint (what it plays, before its volume), in shared mode,
// polled on the capture thread.
//
// Lifetime: the capture thread opens the endpoint and its stream and releases them when it
// ends; Stop (and the destructor) clears running, joins the thread and releases what is left.
#include <memory>
#include <string>

#include "host/media/audio/cast/audio_source.h"
#include "platform/audio/audio_client.h"

namespace host {

class WasapiLoopbackSource : public CastSourceBase {
 public:
  // endpointId: the render endpoint to capture; empty = the default output.
  WasapiLoopbackSource(std::string endpointId, const CastFormat& format);
  ~WasapiLoopbackSource() override;
  WasapiLoopbackSource(const WasapiLoopbackSource&) = delete;
  WasapiLoopbackSource& operator=(const WasapiLoopbackSource&) = delete;

  // Waits up to 2 s for the set-up; false when it failed or had not finished (the thread then
  // goes on until Stop).
  bool Start(Callback callback) override;
  void Stop() override;

  // The poll interval chosen from the stream's buffer (10 until set up).
  int pollMs() const { return pollMs_.load(); }

 private:
  enum class DeviceSample { Int16, Int32, Float32 };
  void CaptureThread();
  bool Initialize();
  void Release();

  const std::string endpointId_;
  std::unique_ptr<platform::audio::IAudioClient> client_;
  SwrContext* swr_ = nullptr;
  int deviceChannels_ = 2;
  int deviceRate_ = 48000;
  DeviceSample deviceSample_ = DeviceSample::Float32;
  int deviceBytesPerSample_ = 4;
  std::atomic<int> pollMs_{10};
  std::vector<uint8_t> zeros_;
};

}  // namespace host
