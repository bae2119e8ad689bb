#pragma once
// Audio endpoints and the default endpoint per flow and role, on the active back-end
// (audio_client.h). The stand-in's table lives in SystemRoot()/audio/endpoints.json and is
// read afresh on every call; on PulseAudio the three roles share the server's one default.
// Like the system's audio interfaces, every call needs the calling thread to
// be in a COM apartment (platform/process/com.h).
#include <optional>
#include <string>
#include <vector>

#include "platform/base/win_error.h"

namespace platform {

enum class Flow { Render = 0, Capture = 1 };
enum class Role { Console = 0, Multimedia = 1, Communications = 2 };

struct Endpoint {
  std::string id;
  std::string friendlyName;
  Flow flow = Flow::Render;
  bool hasFriendlyName = true;  // an endpoint may have no friendly-name property
};

// Without a table the system has "Speakers (stand-in)" as the default output,
// the virtual driver's "QEL Speaker" output and "QEL Mic" input (the default
// input).
std::optional<std::string> GetDefaultEndpointId(Flow flow, Role role);
std::vector<Endpoint> ListEndpoints(Flow flow);
// S_OK; E_NOTFOUND for an unknown id; CO_E_NOTINITIALIZED outside COM.
HResult SetDefaultEndpoint(const std::string& id, Role role);

// Replaces the table; the default of each flow (all roles) is the given id,
// or none when it is empty or not an endpoint of that flow.
void SetAudioEndpoints(const std::vector<Endpoint>& endpoints, const std::string& defaultRenderId,
                       const std::string& defaultCaptureId);

}  // namespace platform
