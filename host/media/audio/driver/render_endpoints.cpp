#include "host/media/audio/driver/render_endpoints.h"

#include "platform/audio/audio_endpoints.h"
#include "platform/process/com.h"

namespace host {

std::vector<RenderEndpointInfo> ListRenderEndpoints() {
  platform::ComScope com(platform::Apartment::Sta);
  std::vector<RenderEndpointInfo> out;
  // The endpoint calls answer nothing outside an apartment, as the enumerator cannot be made.
  if (!platform::CurrentApartment(nullptr)) return out;
  const std::string defaultId =
      platform::GetDefaultEndpointId(platform::Flow::Render, platform::Role::Console).value_or("");
  for (const auto& e : platform::ListEndpoints(platform::Flow::Render)) {
    RenderEndpointInfo info;
    info.id = e.id;
    info.name = e.hasFriendlyName ? e.friendlyName : "?";
    info.isDefault = !e.id.empty() && e.id == defaultId;
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace host
