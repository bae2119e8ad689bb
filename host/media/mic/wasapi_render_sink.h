#pragma once
// The microphone sink used when the virtual audio driver cannot be opened: plays the blocks on
// a PC output device (a monitor of the device's microphone).
//
// Open starts the render thread, which opens the device, converts nothing itself and is woken
// by the device event; Write (receive path's thread) converts a block to the device format and
// puts it in a ring that keeps the newest 200 ms; the render thread moves the ring into the
// device buffer and plays silence when it runs dry. The ring is shared under ringMu_ only.
// The resampler is made by the render thread before it reports ready and freed only by Close,
// after the join, so no Write can be using it then.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/media/mic/audio_sink.h"

struct SwrContext;

namespace platform::audio {
class AudioEvent;
class IAudioClient;
}  // namespace platform::audio

namespace host {

inline constexpr int kRenderReadyPolls = 200;   // × 10 ms
inline constexpr int kRenderWaitMs = 200;

// Device-format bytes between Write and the render thread: a fixed size; a write that does not
// fit drops the oldest bytes first, so the ring keeps the newest. No lock of its own.
class PcmRing {
 public:
  void Reset(size_t bytes);  // zero-filled, empty
  void Write(const uint8_t* data, size_t length);
  // Up to `length` of the oldest bytes; gives how many.
  size_t Read(uint8_t* out, size_t length);
  size_t size() const { return ring_.size(); }
  size_t fill() const { return fill_; }
  std::vector<uint8_t> Content() const;  // oldest first

 private:
  std::vector<uint8_t> ring_;
  size_t readPos_ = 0;
  size_t writePos_ = 0;
  size_t fill_ = 0;
};

class WasapiRenderSink : public IAudioSink {
 public:
  // endpointId: the output device's id (UTF-8, as the audio engine takes it); empty for the
  // default output device.
  explicit WasapiRenderSink(const std::string& endpointId);
  ~WasapiRenderSink() override;
  WasapiRenderSink(const WasapiRenderSink&) = delete;
  WasapiRenderSink& operator=(const WasapiRenderSink&) = delete;

  bool Open() override;
  void Write(const uint8_t* pcm, size_t bytes) override;
  void Close() override;
  std::string Describe() override;

  // The ring's size in bytes (200 ms of device audio once open).
  size_t RingBytes();
  int deviceRate() const { return rate_; }
  int bytesPerFrame() const { return bytesPerFrame_; }

 private:
  void RenderThread();
  bool InitDevice();
  void ReleaseDevice();
  void SetStatus(std::string text);

  std::string endpointId_;
  std::atomic<bool> running_{false};
  std::atomic<bool> ready_{false};
  std::atomic<bool> ok_{false};
  std::mutex statusMu_;
  std::string status_ = "chua khoi tao";
  std::thread thread_;

  std::unique_ptr<platform::audio::IAudioClient> client_;  // render thread's
  SwrContext* resampler_ = nullptr;
  std::unique_ptr<platform::audio::AudioEvent> event_;
  uint32_t bufferFrames_ = 0;
  int bytesPerFrame_ = 8;
  int rate_ = 0;

  std::mutex ringMu_;
  PcmRing ring_;
};

}  // namespace host
