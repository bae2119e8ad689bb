/*
 * Controls the virtual audio driver through short-lived handles on its control device, and the
 * system's audio endpoints through Core Audio. The functions that take an endpoint id refuse an
 * empty one and open what they need for that call alone. The volume holders are the exception: a
 * caller keeps one open to avoid activating the control on every read or write. Both volume paths
 * end in PercentOf and SetPercentOn, so clamping, rounding and muting are the same for each.
 */
#include "host/media/audio/driver/audio_driver_client.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "host/media/audio/driver/render_endpoints.h"
#include "host/process_log.h"
#include "platform/audio/audio_endpoints.h"
#include "platform/base/text_case.h"
#include "platform/devices/device_io.h"
#include "platform/process/com.h"

namespace host {
namespace {

// The calls come from the window's thread: a hung driver host is given up on after this long.
constexpr uint32_t kControlWaitMs = 1000;

using platform::audio::WaveFormat;

// Eight hex digits with the prefix and terminator take 11 characters. The unsigned cast prints a
// failure code, which is negative, in its usual form: -1 becomes 0xffffffff.
std::string HexHr(platform::HResult hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(hr));
  return text;
}

int PercentOf(EndpointVolume& volume) {
  float level = 0;
  // The finite check comes first because NaN passes both clamps below and converting it to int is
  // undefined.
  if (!platform::Succeeded(volume.GetMasterVolumeLevelScalar(&level)) || !std::isfinite(level)) return -1;
  if (level < 0) level = 0;
  if (level > 1) level = 1;
  // Adding a half before truncation rounds to the nearest percent: 0.375 gives 38.0 and so 38,
  // while 0.5 gives 50.5 and so 50.
  return static_cast<int>(static_cast<double>(level) * 100.0 + 0.5);
}

// Sets the level first and then brings the mute into line with it: 0 mutes, and 30 unmutes even an
// endpoint that was muted by other means. A percent of 150 is written as 1.0.
bool SetPercentOn(EndpointVolume& volume, int percent) {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  if (!platform::Succeeded(volume.SetMasterVolumeLevelScalar(static_cast<float>(percent) / 100.0f))) return false;
  const bool wantMuted = percent == 0;
  bool muted = false;
  // Mute is written only when it differs. A failure here does not change the result, which speaks
  // for the level alone.
  if (platform::Succeeded(volume.GetMute(&muted)) && muted != wantMuted) volume.SetMute(wantMuted);
  return true;
}

}  // namespace

bool IsVirtualEndpointName(const std::string& name) {
  // A name under three characters cannot contain the marker, so it is rejected before the
  // lower-casing.
  return name.size() >= 3 && platform::LowerText(name).find("qel") != std::string::npos;
}

bool IsAudioDriverPresent() {
  int error = 0;
  // A host that does not answer still has the device.
  return platform::OpenDevice(kAudioControlDevice, &error, 0, kControlWaitMs) != nullptr ||
         error == platform::ERROR_SEM_TIMEOUT;
}

// Opens the control device, sends one request and closes it again. The text explains the outcome
// either way, with the usual open errors told apart so that a missing driver does not look like a
// refused one.
EndpointVisibilityResult SetEndpointVisible(uint32_t endpoint, bool visible) {
  int error = 0;
  auto device = platform::OpenDevice(kAudioControlDevice, &error, 0, kControlWaitMs);
  if (!device) {
    if (error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_PATH_NOT_FOUND)
      return {false, "driver chua cai"};
    if (error == platform::ERROR_ACCESS_DENIED) return {false, "driver tu choi truy cap"};
    return {false, "mo control device loi " + std::to_string(error)};
  }
  // The request is eight bytes: the endpoint in little-endian order, the visible flag, then three
  // zeros. Showing the mic sends 01 00 00 00 01 00 00 00.
  const uint8_t in[8] = {static_cast<uint8_t>(endpoint),
                         static_cast<uint8_t>(endpoint >> 8),
                         static_cast<uint8_t>(endpoint >> 16),
                         static_cast<uint8_t>(endpoint >> 24),
                         static_cast<uint8_t>(visible ? 1 : 0),
                         0,
                         0,
                         0};
  uint32_t returned = 0;
  int ioError = 0;
  const bool done =
      platform::DeviceIoControl(*device, kIoctlSetEndpointVisible, in, sizeof in, nullptr, 0, &returned, &ioError);
  device.reset();
  if (!done) return {false, "IOCTL loi " + std::to_string(ioError)};
  return {true, visible ? "endpoint hien" : "endpoint an"};
}

EndpointVisibilityResult SetSpeakerEndpointVisible(bool visible) {
  return SetEndpointVisible(kSpeakerEndpoint, visible);
}
EndpointVisibilityResult SetMicEndpointVisible(bool visible) { return SetEndpointVisible(kMicEndpoint, visible); }

std::string GetDefaultRenderEndpointId() {
  platform::ComScope com(platform::Apartment::Sta);
  if (!platform::Succeeded(platform::audio::CreateDeviceEnumerator())) return {};
  return platform::GetDefaultEndpointId(platform::Flow::Render, platform::Role::Console).value_or("");
}

std::string FindMicEndpointId() {
  platform::ComScope com(platform::Apartment::Sta);
  if (!platform::Succeeded(platform::audio::CreateDeviceEnumerator())) return {};
  for (const auto& e : platform::ListEndpoints(platform::Flow::Capture)) {
    // Endpoints without a friendly name are skipped, since the name is the only thing that
    // identifies the driver's own.
    if (e.hasFriendlyName && IsVirtualEndpointName(e.friendlyName)) return e.id;
  }
  return {};
}

// One pass over the list finds out whether the default is virtual and remembers the first real
// endpoint. With the virtual speaker as default, followed by a headset and a monitor, the headset
// is chosen.
bool RestoreRealDefaultOutput() {
  platform::ComScope com(platform::Apartment::Sta);
  const std::string defaultId = GetDefaultRenderEndpointId();
  if (defaultId.empty()) return false;
  bool defaultIsVirtual = false;
  std::string replacement;
  for (const auto& e : ListRenderEndpoints()) {
    // The default is tested by id first, so it can never be picked as its own replacement. If it
    // is not in the list, defaultIsVirtual stays false and nothing is changed.
    if (e.id == defaultId) {
      defaultIsVirtual = IsVirtualEndpointName(e.name);
    } else if (replacement.empty() && !IsVirtualEndpointName(e.name)) {
      replacement = e.id;
    }
  }
  if (!defaultIsVirtual) return false;
  if (replacement.empty()) {
    Log().Line("[audio] default dang la loa ao nhung KHONG co endpoint that nao khac de chuyen sang");
    return false;
  }
  const bool ok = SetDefaultEndpoint(replacement);
  Log().Line(std::string("[audio] default dang la loa ao -> chuyen sang endpoint that: ") + (ok ? "OK" : "THAT BAI"));
  return ok;
}

bool SetDefaultEndpoint(const std::string& id) {
  if (id.empty()) return false;
  platform::ComScope com(platform::Apartment::Sta);
  const platform::HResult created = platform::audio::CreatePolicyConfig();
  if (!platform::Succeeded(created)) {
    Log().Line("[audio] khong tao duoc IPolicyConfig (hr=" + HexHr(created) + ") -> khong tu doi output");
    return false;
  }
  bool all = true;
  // A failed role does not stop the loop, so the remaining roles are still set; a false result can
  // therefore leave the default changed for some of them.
  for (auto role : {platform::Role::Console, platform::Role::Multimedia, platform::Role::Communications}) {
    if (!platform::Succeeded(platform::SetDefaultEndpoint(id, role))) all = false;
  }
  return all;
}

bool SetDeviceFormat(const std::string& id, int rate, int bits) {
  if (id.empty() || (bits != 16 && bits != 24)) return false;
  platform::ComScope com(platform::Apartment::Sta);
  if (!platform::Succeeded(platform::audio::CreatePolicyConfig())) return false;
  // Two formats go out together, stereo and at the same rate: for 48000 and 24, the device gets
  // 24-bit integer PCM (tag 1) and the mix 32-bit float (tag 3).
  WaveFormat device;
  device.rate = rate;
  device.channels = 2;
  device.bitsPerSample = bits;
  device.formatTag = 1;
  WaveFormat mix;
  mix.rate = rate;
  mix.channels = 2;
  mix.bitsPerSample = 32;
  mix.formatTag = 3;
  const platform::HResult hr = platform::audio::SetEndpointFormat(id, device, mix);
  if (!platform::Succeeded(hr)) {
    Log().Line("[audio] SetDeviceFormat " + std::to_string(rate) + "Hz/" + std::to_string(bits) +
               "bit that bai (hr=" + HexHr(hr) + ")");
    return false;
  }
  return true;
}

int GetMixSampleRate(const std::string& id) {
  if (id.empty()) return -1;
  platform::ComScope com(platform::Apartment::Sta);
  // Declared after the COM scope so that it is released before the apartment is left. The mix
  // format can be read without initializing a stream.
  std::unique_ptr<platform::audio::IAudioClient> client;
  if (!platform::Succeeded(platform::audio::ActivateAudioClient(id, &client)) || !client) return -1;
  WaveFormat format;
  if (!platform::Succeeded(client->GetMixFormat(&format))) return -1;
  return format.rate > 0 ? format.rate : -1;
}

// No COM scope is opened here: it would end on return, while the holder lives on with the caller.
EndpointVolumeHolder OpenEndpointVolume(const std::string& id) {
  if (id.empty()) return nullptr;
  EndpointVolumeHolder volume;
  if (!platform::Succeeded(platform::audio::ActivateEndpointVolume(id, &volume))) return nullptr;
  return volume;
}

bool CacheEndpointVolume(EndpointVolumeHolder& holder, const std::string& id) {
  // Released before the new open, so a failure leaves an empty holder and later calls cannot act
  // on the previous endpoint.
  holder.reset();
  if (!id.empty()) holder = OpenEndpointVolume(id);
  return holder != nullptr;
}

void ReleaseEndpointVolume(EndpointVolumeHolder& holder) { holder.reset(); }

int GetEndpointVolumePercent(const std::string& id) {
  if (id.empty()) return -1;
  platform::ComScope com(platform::Apartment::Sta);
  // Destroyed before the COM scope above it, as the control needs the apartment until its release.
  auto volume = OpenEndpointVolume(id);
  return volume ? PercentOf(*volume) : -1;
}

int GetCachedVolumePercent(const EndpointVolumeHolder& holder) { return holder ? PercentOf(*holder) : -1; }

bool SetEndpointVolumePercent(const std::string& id, int percent) {
  if (id.empty()) return false;
  platform::ComScope com(platform::Apartment::Sta);
  auto volume = OpenEndpointVolume(id);
  return volume && SetPercentOn(*volume, percent);
}

bool SetCachedVolumePercent(EndpointVolumeHolder& holder, int percent) {
  // An empty holder gives false, so callers need not test it first.
  return holder && SetPercentOn(*holder, percent);
}

}  // namespace host
