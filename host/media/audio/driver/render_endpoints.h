#pragma once
// The system's active playback devices, as the audio screens list them.
#include <string>
#include <vector>

namespace host {

struct RenderEndpointInfo {
  std::string id;
  std::string name;  // "?" when the endpoint has no friendly name
  bool isDefault = false;
};

// In the enumerator's order; empty when the endpoints cannot be enumerated. Joins a
// single-threaded apartment for the call.
std::vector<RenderEndpointInfo> ListRenderEndpoints();

}  // namespace host
