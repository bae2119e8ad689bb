#pragma once
// The PC's sound to the device, channel "com.qel/audio_caster": shows the virtual speaker, makes
// the captured endpoint the default output for the time of a cast, captures it (straight from
// the virtual audio driver, else by loopback), equalises and meters it and sends it sealed on
// stream channel 4 (TCP or the USB mux), each format announced by a "QELA" header.
//
// Lifetime: one plugin for the life of the process, owned by the plugin registrar. Calls run on
// the platform thread; the running source's capture thread calls SendPcm, which touches only
// its own context, the stream server and the meter. StopCast joins the source before the stream
// server goes, so no send outlives the server. The hide timer's procedure finds the plugin
// through one process-wide pointer, cleared when that plugin is destroyed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "host/links/media/stream_server.h"
#include "host/media/audio/cast/cast_format.h"
#include "host/media/audio/cast/one_shot_timer.h"
#include "host/media/audio/driver/audio_driver_client.h"
#include "host/media/audio/processing/equalizer.h"
#include "host/media/audio/processing/level_meter.h"

namespace host {

class IAudioSource;
class MuxLink;

inline constexpr int kAudioDefaultPort = 8185;
inline constexpr uint8_t kAudioChannel = 4;
inline constexpr uint32_t kSpeakerHideMs = 120000;
inline constexpr const char* kQelSpeakerDeviceId = "qel:speaker";

// The process-wide audio TCP port: 8185 until a startCast gives another.
std::atomic<int>& AudioCastPort();

// What a buffer's send needs; one per source start, touched only by the capture thread.
struct PcmSendContext {
  StreamServer* server = nullptr;
  LevelMeter* meter = nullptr;
  CastFormat format;
  std::array<uint8_t, kAudioStreamHeaderBytes> header{};
  int lastClients = 0;
  int64_t lastHeaderMs = 0;
  bool headerSent = false;
  std::vector<int16_t> samples;
  double sumSquares = 0;
  uint64_t sampleCount = 0;
};

class AudioCasterPlugin : public engine::Plugin {
 public:
  struct Options {
    MuxLink* mux = nullptr;         // the process's link by default
    OneShotTimer* timer = nullptr;  // the platform thread's timers by default
    std::chrono::milliseconds sendWait = kStreamSendWait;
    // Where the plugin's events ("castEnded") go out on its channel; Register gives the
    // registrar's messenger.
    engine::BinaryMessenger* messenger = nullptr;
  };

  static void Register(engine::PluginRegistrar* registrar);

  AudioCasterPlugin();
  explicit AudioCasterPlugin(const Options& options);
  ~AudioCasterPlugin() override;
  AudioCasterPlugin(const AudioCasterPlugin&) = delete;
  AudioCasterPlugin& operator=(const AudioCasterPlugin&) = delete;

  void HandleMethodCall(const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result);

  bool StartCast(std::string deviceId, bool useVirtualSpeaker, const CastFormat& format, bool usb);
  bool StartSource(const CastFormat& format);
  void StopCast();
  void HideSpeakerNow();
  static void OnHideTimer(uintptr_t id);
  // On the platform thread, after the source of generation ended by itself: a cast still
  // running on that source stops, and the application layer is told "castEnded" with the
  // reason. A later start or stop makes it a no-op.
  void OnSourceEnded(uint64_t generation, const std::string& reason);
  CastFormat NegotiateSpeakerFormat(const CastFormat& format);
  static void SendPcm(PcmSendContext& context, const uint8_t* data, size_t bytes);

  bool casting() const { return casting_; }
  std::string status() const;
  // The TCP port the running cast listens on (0 when none).
  uint16_t boundPort() const;

 private:
  struct RateBits {
    int rate = -1;
    int bits = -1;
    bool operator==(const RateBits&) const = default;
  };
  void SetStatus(std::string text);
  void AppendStatus(const std::string& text);
  bool ShowVolumeOsd();

  std::unique_ptr<engine::MethodChannel> channel_;
  MuxLink* mux_;
  std::unique_ptr<OneShotTimer> ownTimer_;
  OneShotTimer* timer_;
  const std::chrono::milliseconds sendWait_;

  std::unique_ptr<StreamServer> server_;
  std::vector<uint8_t> key_;
  std::string peerAddress_;
  Equalizer equalizer_;
  bool useVirtualSpeaker_ = false;
  RateBits lastSpeakerFormat_;
  RateBits refusedSpeakerFormat_;
  uintptr_t hideTimer_ = 0;
  bool speakerShownByCast_ = false;
  CastFormat format_;
  std::unique_ptr<IAudioSource> source_;
  std::string captureDeviceId_;
  EndpointVolumeHolder endpointVolume_;
  std::string previousDefaultOutput_;
  LevelMeter meter_;
  bool casting_ = false;
  // Moves with every source start and every stop, so an end reported late finds its cast gone.
  uint64_t sourceGeneration_ = 0;
  // Posted work of the capture threads finds the plugin through it, or nothing once it is gone.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  mutable std::mutex statusMu_;  // the capture thread names a source that ended
  std::string status_;
};

// Waits up to 60 × 50 ms for the virtual speaker among the active outputs; its id, or empty.
std::string WaitForSpeakerEndpoint();

}  // namespace host
