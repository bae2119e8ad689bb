#pragma once
// The device's microphone as a PC microphone, channel "com.qel/mic_receiver": receives the
// sealed PCM stream (48000 Hz, 16-bit, mono) on a TCP port or on mux channel 5, denoises,
// equalises, amplifies and meters it, and writes it into "QEL Mic" of the virtual audio driver
// (shown while receiving), or plays it on a PC output device when the driver cannot be opened.
//
// Calls, start, stop and the input-volume holder run on the platform thread. While receiving,
// exactly one receive path runs: the receive thread (TCP) or the mux reader calling the handler
// under the receiver mutex (gate_). ProcessPcm, the denoiser and the echo statistics belong to
// that path; start and stop touch them only while it is not running. The stop clears running,
// removes the mux handler, passes through the receiver mutex, shuts the sockets (waking a
// blocked accept or read) and joins the thread before it closes the sink, so no block reaches a
// closed sink.
//
// The TCP port is bound by the start, so that a port that cannot be had is its answer. One
// connection is served at a time; one that has not delivered a whole frame for kMicIdleReplaceMs
// gives way when another from the device's address waits, so neither a silent nor a trickling
// client can hold the port.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "host/links/media/media_frame.h"
#include "host/links/media/one_client_listener.h"
#include "host/media/audio/driver/audio_driver_client.h"
#include "host/media/audio/processing/equalizer.h"
#include "host/media/audio/processing/level_meter.h"
#include "host/media/mic/audio_sink.h"
#include "host/media/mic/mic_denoiser.h"
#include "host/media/mic/mic_frame_reader.h"

namespace host {

class MuxLink;

inline constexpr uint8_t kMicChannel = 5;
inline constexpr int kMicDefaultPort = 8186;
inline constexpr uint64_t kMicMaxFrame = 1048576;  // 1 MiB
inline constexpr int kMicRate = 48000;
inline constexpr uint64_t kEchoWindowSamples = 96000;  // 2 s
inline constexpr int64_t kMicIdleReplaceMs = 5000;
inline constexpr int64_t kInVolumeRetryMs = 500;
inline constexpr float kMicSilenceDb = -60.0f;
inline constexpr float kMicMaxGainDb = 60.0f;

// The process-wide microphone port (8186 until a start gives another above 0).
int MicPort();

class MicReceiverPlugin : public engine::Plugin {
 public:
  static void Register(engine::PluginRegistrar* registrar);

  // mux: the link whose channel 5 carries the microphone on USB (the process's link by default).
  explicit MicReceiverPlugin(MuxLink* mux = nullptr);
  ~MicReceiverPlugin() override;
  MicReceiverPlugin(const MicReceiverPlugin&) = delete;
  MicReceiverPlugin& operator=(const MicReceiverPlugin&) = delete;

  void HandleMethodCall(const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result);

  bool StartReceiver(const std::string& deviceId, bool usb);
  void StopReceiver();
  bool EnsureInVolume();

  // The receive path (mic_receive_path.cpp).
  void ReceiveLoop();
  void OnMuxPayload(const uint8_t* data, uint64_t length);
  // Processes one block in place (a trailing odd byte is ignored) and hands it to the sink.
  void ProcessPcm(int16_t* samples, size_t bytes);
  void ResetDsp();

  // The port listened on while receiving over TCP (0 otherwise).
  int boundPort() const { return boundPort_.load(); }
  std::string status() const { return status_; }
  bool started() const { return started_; }
  float gain() const { return gain_.load(); }
  bool noiseSuppression() const { return noiseSuppression_.load(); }
  const Equalizer& equalizer() const { return eq_; }
  // Samples waiting for the denoiser's next frame (receive path's thread, or while stopped).
  size_t pendingSamples() const { return pending_.size(); }

 private:
  // Binds and listens on the microphone port; false with *error when it cannot.
  bool Listen(std::string* error);
  void ServeConnection(int fd);

  MuxLink* mux_;
  std::unique_ptr<engine::MethodChannel> channel_;

  std::unique_ptr<IAudioSink> sink_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  OneClientListener tcp_{running_, kMicIdleReplaceMs};
  std::atomic<int> boundPort_{0};
  MicFrameReader reader_;

  std::string status_;
  bool started_ = false;
  bool usb_ = false;
  MediaFrameOpener opener_;
  std::string allowedPeer_;    // the receive thread's copy
  std::string requestedPeer_;  // from the last accepted start

  // The receiver mutex, shared with the mux handler: a handler call the link started before the
  // handler was removed finds the plugin gone and returns.
  struct MuxGate {
    std::mutex mu;
    MicReceiverPlugin* plugin = nullptr;
  };
  std::shared_ptr<MuxGate> gate_ = std::make_shared<MuxGate>();
  void OnMuxPayloadLocked(const uint8_t* data, uint64_t length);
  std::vector<uint8_t> muxPlain_;
  // The receive path's: the opened block as samples, the denoiser and its buffers.
  std::vector<int16_t> block_;
  MicDenoiser denoiser_;
  std::vector<int16_t> pending_;
  std::vector<int16_t> denoised_;
  double echoSum_ = 0;
  uint64_t echoCount_ = 0;

  std::atomic<float> gain_{1.0f};
  std::atomic<bool> noiseSuppression_{false};
  LevelMeter meter_;
  Equalizer eq_;

  EndpointVolumeHolder inVolume_;
  uint64_t inVolumeRetryAt_ = 0;
};

}  // namespace host
