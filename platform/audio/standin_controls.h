#pragma once
// Controls of the stand-in audio engine, for tests: the endpoint table with each endpoint's mix
// format, volume and format behaviour, the arrival and rate delays, and failures injected per
// step. Everything lives in the system root's state (SystemRoot()/audio), so a control set in
// one process holds in every process on that root (the driver host's included).
#include <string>
#include <vector>

#include "platform/audio/audio_client.h"
#include "platform/audio/audio_endpoints.h"

namespace platform::audio {

// What an endpoint does with SetEndpointFormat.
enum class FormatHold {
  None = 0,     // takes the format: restarts, its mix rate follows after the rate delay
  Refuse = 1,   // AUDCLNT_E_UNSUPPORTED_FORMAT, nothing changes
  KeepMix = 2,  // answers S_OK and restarts, but the mix format stays
};

struct StandInEndpoint {
  Endpoint endpoint;
  WaveFormat mix{};  // 48000 Hz, 2 channels, 32-bit float unless set
  float volume = 1.0f;
  bool muted = false;
  FormatHold hold = FormatHold::None;
};

// Replaces the table, as SetAudioEndpoints does, with the endpoints' attributes. Streams of
// endpoints that go or change their mix format are invalidated.
void SetStandInEndpoints(const std::vector<StandInEndpoint>& endpoints, const std::string& defaultRenderId,
                         const std::string& defaultCaptureId);
// The table entry of an active endpoint (mix format as it reads now); false when there is none.
bool GetStandInEndpoint(const std::string& id, StandInEndpoint* out);
// Changes one endpoint's mix format at once (as its settings page would): its streams are
// invalidated. E_NOTFOUND for an unknown id, E_INVALIDARG for a format the engine has no
// samples for (float 32, PCM 16, 24 or 32 bits; 1..8 channels; 8000..384000 Hz).
HResult SetStandInMixFormat(const std::string& id, const WaveFormat& mix);
HResult SetStandInFormatHold(const std::string& id, FormatHold hold);
// Delay before a shown virtual endpoint is listed (default 150 ms) and before a taken format's
// mix rate follows (default 100 ms).
void SetStandInArrivalDelayMs(int ms);
void SetStandInRateFollowDelayMs(int ms);

// Steps a failure can be injected into.
enum class AudioStep {
  CreateEnumerator,
  Activate,
  GetMixFormat,
  Initialize,
  GetService,
  Start,
  GetNextPacketSize,  // mid-stream, as when the endpoint is removed
  GetBuffer,
  GetCurrentPadding,
  GetRenderBuffer,
  SetDefaultConsole,
  SetDefaultMultimedia,
  SetDefaultCommunications,
  CreatePolicyConfig,
  SetEndpointFormat,
  ActivateEndpointVolume,
  GetVolume,
  SetVolume,
  GetMute,
  SetMute,
};

// From now on the step answers hr (a failure) for the endpoint (empty: any endpoint), `times`
// times (negative: until cleared). Holds for every process on the root.
void InjectAudioFailure(AudioStep step, HResult hr, const std::string& endpointId = {}, int times = -1);
void ClearAudioFailures();

// Tests: forgets the chosen back-end and the PulseAudio connection, so that the next call
// chooses again from QEL_AUDIO_BACKEND and PULSE_SERVER.
void ResetAudioBackendForTest();

}  // namespace platform::audio
