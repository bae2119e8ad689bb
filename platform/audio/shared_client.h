#pragma once
// The shared-mode stream both back-ends' clients derive from: the order of the calls (Initialize
// once, Start and Stop, one packet held at a time), the buffer size, the event and its period
// timer, with what reads and writes the endpoint left to the back-end.
#include <cstdint>
#include <vector>

#include "platform/audio/audio_client.h"
#include "platform/audio/period_timer.h"
#include "platform/audio/standin_controls.h"
#include "platform/process/com.h"

namespace platform::audio::detail {

class SharedClient : public IAudioClient {
 public:
  ~SharedClient() override;

  HResult GetMixFormat(WaveFormat* format) final;
  HResult Initialize(StreamKind kind, bool eventDriven, int64_t bufferDuration100ns, const WaveFormat& format) final;
  HResult SetEventHandle(AudioEvent* event) final;
  HResult GetBufferSize(uint32_t* frames) final;
  HResult GetCurrentPadding(uint32_t* frames) final;
  HResult GetService(StreamKind kind) final;
  HResult Start() final;
  HResult Stop() final;
  HResult GetNextPacketSize(uint32_t* frames) final;
  HResult GetBuffer(const uint8_t** data, uint32_t* frames, uint32_t* flags) final;
  HResult ReleaseBuffer(uint32_t frames) final;
  HResult GetRenderBuffer(uint32_t frames, uint8_t** data) final;
  HResult ReleaseRenderBuffer(uint32_t frames, uint32_t flags) final;

 protected:
  // `period` frames make one packet and one event period.
  SharedClient(Flow flow, const WaveFormat& mix, uint32_t period);

  // The endpoint went away: every later call fails with AUDCLNT_E_DEVICE_INVALIDATED.
  virtual bool Gone() const = 0;
  // A failure the back-end makes the step return; S_OK to go on.
  virtual HResult Fault(AudioStep) { return S_OK; }
  // Initialize, before it looks at its arguments.
  virtual HResult BeforeInitialize() { return S_OK; }
  // Opens the stream for a checked Initialize; `frames` comes in as the asked buffer and may be
  // changed (capture and loopback round it up to whole periods afterwards).
  virtual HResult OpenStream(StreamKind kind, uint32_t* frames) = 0;
  // Start after its checks: the stream runs from now; a failure leaves it stopped.
  virtual HResult StartStream() = 0;
  // Stop of a running stream, after it counts as stopped.
  virtual void StopStream() {}
  // Render: frames queued and not played. Capture and loopback: frames recorded, not read.
  virtual uint32_t Queued() = 0;
  virtual uint32_t Recorded() = 0;
  // The next period's frames in the mix format, valid until Consume; AUDCLNT_S_BUFFER_EMPTY
  // while a period has not been recorded.
  virtual HResult ReadPacket(const uint8_t** data, bool* silent) = 0;
  // The held packet was released; `frames` is 0 or the period.
  virtual void Consume(uint32_t frames) = 0;
  // Plays the released frames of renderBuffer().
  virtual HResult WritePacket(uint32_t frames, bool silent) = 0;

  // The period timer stops before a back-end closes its stream.
  void StopTimer() { timer_.Stop(); }

  const WaveFormat& mix() const { return mix_; }
  uint32_t period() const { return period_; }
  StreamKind kind() const { return kind_; }
  bool started() const { return started_; }
  uint32_t bufferFrames() const { return bufferFrames_; }
  uint8_t* renderBuffer() { return render_.data(); }

 private:
  const Flow flow_;
  const WaveFormat mix_;
  const uint32_t period_;
  PeriodTimer timer_;

  bool initialized_ = false;
  bool started_ = false;
  StreamKind kind_ = StreamKind::Render;
  bool eventDriven_ = false;
  AudioEvent* event_ = nullptr;
  uint32_t bufferFrames_ = 0;
  bool held_ = false;  // capture and loopback: a packet is out
  // Render.
  bool renderHeld_ = false;
  uint32_t renderFrames_ = 0;
  std::vector<uint8_t> render_;
};

}  // namespace platform::audio::detail
