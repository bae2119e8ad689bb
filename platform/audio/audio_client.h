#pragma once
// Sound streams and endpoint controls of the system's audio engine, shaped after what the
// callers of a shared-mode audio client expect: open an endpoint, read its mix format,
// initialise a loopback, capture or render stream, move packets, read and set the master
// volume, set the device format.
//
// Two back-ends sit behind these calls (ActiveBackend below picks one per process):
// - the stand-in engine: the endpoint table of audio_endpoints.h, with one real-time ring per
//   endpoint in shared memory below the system root, so that every process on one root plays
//   into and records from the same endpoints;
// - a PulseAudio server (also PipeWire's pulse server): endpoint = sink (render) or source
//   (capture, monitors left out), loopback = recording "<sink>.monitor", render = a playback
//   stream, capture = a recording stream.
//
// Every call that opens something needs the calling thread in a COM apartment
// (platform/process/com.h), as the system's interfaces do; outside one it fails with
// CO_E_NOTINITIALIZED. Objects may be used from any thread afterwards, one call at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_endpoints.h"
#include "platform/base/win_error.h"

namespace platform::audio {

// Results of the audio engine.
inline constexpr HResult AUDCLNT_E_NOT_INITIALIZED = static_cast<HResult>(0x88890001u);
inline constexpr HResult AUDCLNT_E_ALREADY_INITIALIZED = static_cast<HResult>(0x88890002u);
inline constexpr HResult AUDCLNT_E_WRONG_ENDPOINT_TYPE = static_cast<HResult>(0x88890003u);
inline constexpr HResult AUDCLNT_E_DEVICE_INVALIDATED = static_cast<HResult>(0x88890004u);
inline constexpr HResult AUDCLNT_E_NOT_STOPPED = static_cast<HResult>(0x88890005u);
inline constexpr HResult AUDCLNT_E_BUFFER_TOO_LARGE = static_cast<HResult>(0x88890006u);
inline constexpr HResult AUDCLNT_E_OUT_OF_ORDER = static_cast<HResult>(0x88890007u);
inline constexpr HResult AUDCLNT_E_UNSUPPORTED_FORMAT = static_cast<HResult>(0x88890008u);
inline constexpr HResult AUDCLNT_E_BUFFER_ERROR = static_cast<HResult>(0x88890018u);
inline constexpr HResult AUDCLNT_E_SERVICE_NOT_RUNNING = static_cast<HResult>(0x88890010u);
inline constexpr HResult AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED = static_cast<HResult>(0x88890011u);
inline constexpr HResult AUDCLNT_E_EVENTHANDLE_NOT_SET = static_cast<HResult>(0x88890014u);
inline constexpr HResult AUDCLNT_E_INVALID_SIZE = static_cast<HResult>(0x88890019u);
inline constexpr HResult AUDCLNT_S_BUFFER_EMPTY = static_cast<HResult>(0x08890001u);

// Buffer flags of a captured packet.
inline constexpr uint32_t kBufferFlagSilent = 0x2;
// Flags of a released render buffer.
inline constexpr uint32_t kRenderFlagSilent = 0x2;

enum class SampleFormat { Float32 = 0, Int16 = 1, Int32 = 2, Int24Packed = 3 };

// A wave format as the engine reports it. `formatTag` is what the format tag (or, in the
// extensible layout, the first 16 bits of its sub-format) says: 1 integer PCM, 3 IEEE float.
struct WaveFormat {
  int rate = 48000;
  int channels = 2;
  int bitsPerSample = 32;  // container bits
  int formatTag = 3;
  int BytesPerFrame() const { return channels * bitsPerSample / 8; }
  bool operator==(const WaveFormat&) const = default;
};

enum class StreamKind {
  Render,    // the caller plays into a render endpoint
  Capture,   // the caller records a capture endpoint
  Loopback,  // the caller records what a render endpoint plays (before its volume)
};

// A manual or auto-reset event the engine signals for event-driven streams; any thread may
// wait on it or signal it.
class AudioEvent {
 public:
  explicit AudioEvent(bool manualReset = false);
  ~AudioEvent();
  AudioEvent(const AudioEvent&) = delete;
  AudioEvent& operator=(const AudioEvent&) = delete;
  void Set();
  void Reset();
  // True when signalled within the time (an auto-reset event is then cleared).
  bool Wait(int timeoutMs);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One stream on one endpoint. Made by ActivateAudioClient; Initialize once; Start and Stop
// any number of times. Capture and loopback streams hand out packets, render streams take
// them. An endpoint that goes away (hidden, removed, its format changed) makes every later
// call fail with AUDCLNT_E_DEVICE_INVALIDATED.
class IAudioClient {
 public:
  virtual ~IAudioClient() = default;
  virtual HResult GetMixFormat(WaveFormat* format) = 0;
  // bufferDuration100ns 0 lets the engine choose (100 ms; event-driven streams are signalled
  // every 10 ms period). The format must be the mix format (shared mode converts nothing).
  virtual HResult Initialize(StreamKind kind, bool eventDriven, int64_t bufferDuration100ns, const WaveFormat& format) = 0;
  virtual HResult SetEventHandle(AudioEvent* event) = 0;  // the event outlives the client's use of it
  virtual HResult GetBufferSize(uint32_t* frames) = 0;
  virtual HResult GetCurrentPadding(uint32_t* frames) = 0;  // render: frames queued, not yet played
  // The capture or render service of an initialised stream, as callers ask for it once after
  // Initialize; AUDCLNT_E_NOT_INITIALIZED before, AUDCLNT_E_WRONG_ENDPOINT_TYPE for the other
  // direction's service. The packet calls below do not depend on it.
  virtual HResult GetService(StreamKind kind) = 0;
  virtual HResult Start() = 0;
  virtual HResult Stop() = 0;

  // Capture and loopback.
  virtual HResult GetNextPacketSize(uint32_t* frames) = 0;
  // The next packet: its frames in the mix format, valid until ReleaseBuffer.
  virtual HResult GetBuffer(const uint8_t** data, uint32_t* frames, uint32_t* flags) = 0;
  virtual HResult ReleaseBuffer(uint32_t frames) = 0;

  // Render.
  virtual HResult GetRenderBuffer(uint32_t frames, uint8_t** data) = 0;
  virtual HResult ReleaseRenderBuffer(uint32_t frames, uint32_t flags) = 0;
};

// The device enumerator and the policy-configuration object: the first calls a client makes.
// S_OK when the engine answers; CO_E_NOTINITIALIZED outside COM, AUDCLNT_E_SERVICE_NOT_RUNNING
// without an engine. Nothing is kept: the calls below stand on their own.
HResult CreateDeviceEnumerator();
HResult CreatePolicyConfig();

// E_NOTFOUND for an id that names no active endpoint, E_INVALIDARG for an empty id,
// CO_E_NOTINITIALIZED outside COM, AUDCLNT_E_SERVICE_NOT_RUNNING without an engine. A stream
// of the wrong flow (capture on a render endpoint, loopback on a capture endpoint) fails at
// Initialize with AUDCLNT_E_WRONG_ENDPOINT_TYPE.
HResult ActivateAudioClient(const std::string& endpointId, std::unique_ptr<IAudioClient>* client);

// The endpoint's master volume and mute.
class IEndpointVolume {
 public:
  virtual ~IEndpointVolume() = default;
  virtual HResult GetMasterVolumeLevelScalar(float* level) = 0;  // 0..1
  virtual HResult SetMasterVolumeLevelScalar(float level) = 0;
  virtual HResult GetMute(bool* muted) = 0;
  virtual HResult SetMute(bool muted) = 0;
};
HResult ActivateEndpointVolume(const std::string& endpointId, std::unique_ptr<IEndpointVolume>* volume);

// The policy object's format operation: the endpoint's device format (integer PCM, bits 16 or
// 24, 2 channels) and its shared mix format (float, the same rate). Endpoints that cannot
// change refuse with AUDCLNT_E_UNSUPPORTED_FORMAT; an endpoint that takes it restarts (its
// streams are invalidated) and its mix rate follows after a moment.
HResult SetEndpointFormat(const std::string& endpointId, const WaveFormat& deviceFormat, const WaveFormat& mixFormat);

// ---- back-end ----

enum class Backend { StandIn, Pulse };
// Chosen once per process: QEL_AUDIO_BACKEND=standin or =pulse forces one; otherwise the
// PulseAudio server of the session (PULSE_SERVER or the default socket, never autospawned)
// when it answers within a short wait, else the stand-in engine. The test programs force the
// stand-in unless a test asks for a private server.
Backend ActiveBackend();

// ---- the virtual audio driver's side ----
// The driver stand-in (the \\.\QELAudioCtl control device) uses these for its two endpoints,
// "QEL Speaker" (render) and "QEL Mic" (capture). On the stand-in engine they add and remove
// table entries (an added endpoint shows up after a short delay, as a real device's arrival
// does); on PulseAudio they load and unload our own modules (a null sink for the speaker; a
// remapped source over a null sink that the feed plays into for the microphone).
// A driver is no COM client: these calls need no apartment.

enum class VirtualEndpoint { Speaker = 0, Mic = 1 };
HResult SetVirtualEndpointPresent(VirtualEndpoint which, bool present);
// The endpoint id while present, else empty.
std::string VirtualEndpointId(VirtualEndpoint which);

// PCM for the virtual microphone (48000 Hz, signed 16-bit, mono): what its recorders get, in
// real time, after a short buffer. Written blocks queue; a writer that runs ahead by more than
// a second loses its oldest audio.
class IMicFeed {
 public:
  virtual ~IMicFeed() = default;
  virtual HResult Write(const int16_t* samples, size_t count) = 0;
};
HResult OpenMicFeed(std::unique_ptr<IMicFeed>* feed);

}  // namespace platform::audio
