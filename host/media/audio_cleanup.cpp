/*
 * Moves the default playback device away from a virtual speaker and asks the audio driver to show
 * or hide its endpoints. RestoreRealDefaultOutput reads the default and the endpoint list,
 * recognises virtual speakers by name and sets the first other endpoint for three roles. The
 * visibility functions share one helper that opens the control device and sends a single request.
 * Failures come back as return values with a short text or a log line.
 */
#include "host/media/audio_cleanup.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "host/process_log.h"
#include "platform/audio/audio_endpoints.h"
#include "platform/process/com.h"
#include "platform/devices/device_io.h"

namespace host {
namespace {

bool NamesVirtualSpeaker(std::string name) {
  // Lower-casing first makes the name match ignore case; the unsigned char parameter keeps bytes
  // above 127 valid for tolower.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name.find("qel") != std::string::npos;
}

std::pair<bool, std::string> SetEndpointVisible(uint32_t endpoint, bool visible) {
  int error = 0;
  auto device = platform::OpenDevice(kAudioControlDevice, &error);
  if (!device) {
    // A missing device and a refused open get their own texts; any other error is reported by
    // number.
    if (error == platform::ERROR_FILE_NOT_FOUND) return {false, "driver chua cai"};
    if (error == platform::ERROR_ACCESS_DENIED) return {false, "driver tu choi truy cap"};
    return {false, "mo control device loi " + std::to_string(error)};
  }
  // The request is two 32-bit words: the endpoint index, then 1 to show or 0 to hide.
  const uint32_t in[2] = {endpoint, visible ? 1u : 0u};
  uint32_t returned = 0;
  if (!platform::DeviceIoControl(*device, kIoctlSetEndpointVisible, in, sizeof in, nullptr, 0, &returned, &error)) {
    return {false, "IOCTL loi " + std::to_string(error)};
  }
  return {true, visible ? "endpoint hien" : "endpoint an"};
}

}  // namespace

bool RestoreRealDefaultOutput() {
  std::string defaultId;
  {
    platform::ComScope com(platform::Apartment::Sta);
    defaultId = platform::GetDefaultEndpointId(platform::Flow::Render, platform::Role::Console).value_or("");
  }
  if (defaultId.empty()) return false;
  std::vector<platform::Endpoint> outputs;
  {
    platform::ComScope com(platform::Apartment::Sta);
    outputs = platform::ListEndpoints(platform::Flow::Render);
  }
  auto current = std::find_if(outputs.begin(), outputs.end(), [&](const auto& e) { return e.id == defaultId; });
  // A default that is not in the list, or that is not a virtual speaker, is left untouched, and
  // the result is false although nothing failed.
  if (current == outputs.end() || !NamesVirtualSpeaker(current->friendlyName)) return false;
  auto real = std::find_if(outputs.begin(), outputs.end(), [](const auto& e) { return !NamesVirtualSpeaker(e.friendlyName); });
  if (real == outputs.end()) {
    Log().Line("[audio] default dang la loa ao nhung KHONG co endpoint that nao khac de chuyen sang");
    return false;
  }
  bool all = true;
  {
    platform::ComScope com(platform::Apartment::Sta);
    // A failed role does not end the loop, so the remaining roles are still switched while the
    // result becomes false.
    for (auto role : {platform::Role::Console, platform::Role::Multimedia, platform::Role::Communications}) {
      if (!platform::Succeeded(platform::SetDefaultEndpoint(real->id, role))) all = false;
    }
  }
  Log().Line(std::string("[audio] default dang la loa ao -> chuyen sang endpoint that: ") + (all ? "OK" : "THAT BAI"));
  return all;
}

// Index 0 selects the speaker endpoint and index 1 the microphone.
std::pair<bool, std::string> SetSpeakerEndpointVisible(bool visible) { return SetEndpointVisible(0, visible); }
std::pair<bool, std::string> SetMicEndpointVisible(bool visible) { return SetEndpointVisible(1, visible); }

}  // namespace host
