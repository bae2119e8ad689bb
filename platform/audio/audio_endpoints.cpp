/*
 * Hands the public endpoint calls to the active back-end once the calling thread is known to be in
 * a COM apartment; outside one the queries come back empty and the setter reports
 * CO_E_NOTINITIALIZED.
 */
#include "platform/audio/audio_endpoints.h"

#include "platform/audio/engine.h"
#include "platform/audio/standin_controls.h"
#include "platform/process/com.h"

namespace platform {
namespace {

bool InCom() { return CurrentApartment(nullptr); }

}  // namespace

std::optional<std::string> GetDefaultEndpointId(Flow flow, Role role) {
  if (!InCom()) return std::nullopt;
  return audio::detail::CurrentEngine().DefaultEndpoint(flow, role);
}

std::vector<Endpoint> ListEndpoints(Flow flow) {
  if (!InCom()) return {};
  return audio::detail::CurrentEngine().List(flow);
}

HResult SetDefaultEndpoint(const std::string& id, Role role) {
  if (!InCom()) return CO_E_NOTINITIALIZED;
  // An empty id is answered before an engine is looked up for it.
  if (id.empty()) return E_NOTFOUND;
  return audio::detail::CurrentEngine().SetDefault(id, role);
}

void SetAudioEndpoints(const std::vector<Endpoint>& endpoints, const std::string& defaultRenderId,
                       const std::string& defaultCaptureId) {
  std::vector<audio::StandInEndpoint> list;
  for (const auto& e : endpoints) {
    audio::StandInEndpoint s;
    s.endpoint = e;
    list.push_back(s);
  }
  audio::SetStandInEndpoints(list, defaultRenderId, defaultCaptureId);
}

}  // namespace platform
