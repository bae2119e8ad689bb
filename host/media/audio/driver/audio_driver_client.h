#pragma once
// The one client of the virtual audio driver and of the endpoints it exposes: shows and hides
// "QEL Speaker" and "QEL Mic" through the control device, finds them by name, moves the default
// output to and away from the speaker, sets the speaker's format and reads and sets volumes.
//
// Free functions without state of their own; any thread. The Core Audio calls join the calling
// thread to a single-threaded apartment for their duration (a thread already in the
// multi-threaded one keeps it), except the volume-holder calls, which rely on the caller's
// thread having COM already.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/audio/audio_client.h"

namespace host {

inline constexpr const char* kAudioControlDevice = "\\\\.\\QELAudioCtl";
inline constexpr uint32_t kIoctlSetEndpointVisible = 0x22A000;
inline constexpr uint32_t kIoctlInjectMic = 0x22A004;
inline constexpr uint32_t kIoctlReadSpeaker = 0x226008;

inline constexpr uint32_t kSpeakerEndpoint = 0;
inline constexpr uint32_t kMicEndpoint = 1;

struct EndpointVisibilityResult {
  bool ok = false;
  std::string text;
};

// A friendly name of one of the driver's endpoints: lower-cased, it contains "qel".
bool IsVirtualEndpointName(const std::string& name);

// ---- control device ----

bool IsAudioDriverPresent();
EndpointVisibilityResult SetEndpointVisible(uint32_t endpoint, bool visible);
EndpointVisibilityResult SetSpeakerEndpointVisible(bool visible);
EndpointVisibilityResult SetMicEndpointVisible(bool visible);

// ---- endpoints ----

// The default render endpoint of the console role; empty on any failure.
std::string GetDefaultRenderEndpointId();
// The first active capture endpoint whose name holds "qel"; empty when none.
std::string FindMicEndpointId();
// When the default output is the virtual speaker, makes the first real output the default.
// True only when it changed the default.
bool RestoreRealDefaultOutput();
// The default for all three roles; false when the id is empty or any role failed.
bool SetDefaultEndpoint(const std::string& id);
// Device format (integer PCM, 16 or 24 bits) and mix format (float) at the rate.
bool SetDeviceFormat(const std::string& id, int rate, int bits);
// The shared mix format's rate; -1 when the id is empty or any step fails.
int GetMixSampleRate(const std::string& id);

// ---- volumes ----

using EndpointVolume = platform::audio::IEndpointVolume;
// What a caller holds between volume calls.
using EndpointVolumeHolder = std::unique_ptr<EndpointVolume>;

EndpointVolumeHolder OpenEndpointVolume(const std::string& id);
// Releases what the holder holds, then opens the endpoint's control into it (when id is not
// empty); true when the holder holds one afterwards.
bool CacheEndpointVolume(EndpointVolumeHolder& holder, const std::string& id);
void ReleaseEndpointVolume(EndpointVolumeHolder& holder);
// Master volume in percent (scalar × 100 + 0.5, truncated); -1 on any failure.
int GetEndpointVolumePercent(const std::string& id);
int GetCachedVolumePercent(const EndpointVolumeHolder& holder);
// Percent clamped to 0..100; muted exactly at 0. True when the volume was set.
bool SetEndpointVolumePercent(const std::string& id, int percent);
bool SetCachedVolumePercent(EndpointVolumeHolder& holder, int percent);

}  // namespace host
