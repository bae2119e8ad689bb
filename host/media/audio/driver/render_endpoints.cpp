/*
 * Takes a snapshot of the render endpoints, with the console role's default marked; the list is
 * empty when the device enumerator cannot be created.
 */
#include "host/media/audio/driver/render_endpoints.h"

#include "platform/audio/audio_client.h"
#include "platform/audio/audio_endpoints.h"
#include "platform/process/com.h"

namespace host {

std::vector<RenderEndpointInfo> ListRenderEndpoints() {
  platform::ComScope com(platform::Apartment::Sta);
  std::vector<RenderEndpointInfo> out;
  if (!platform::Succeeded(platform::audio::CreateDeviceEnumerator())) return out;
  const std::string defaultId =
      platform::GetDefaultEndpointId(platform::Flow::Render, platform::Role::Console).value_or("");
  for (const auto& e : platform::ListEndpoints(platform::Flow::Render)) {
    RenderEndpointInfo info;
    info.id = e.id;
    info.name = e.hasFriendlyName ? e.friendlyName : "?";
    // When there is no default, defaultId is empty, and the first test keeps an endpoint without
    // an id from matching it.
    info.isDefault = !e.id.empty() && e.id == defaultId;
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace host
