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

// Without a table the stand-in has "Speakers (stand-in)" (the default output) and
// "Microphone (stand-in)" (the default input); the virtual driver's "QEL Speaker" and
// "QEL Mic" are listed only while the driver shows them (SetVirtualEndpointPresent in
// audio_client.h). The list is in the enumerator's order; a default that goes away
// moves to the first remaining endpoint of its flow.
std::optional<std::string> GetDefaultEndpointId(Flow flow, Role role);
std::vector<Endpoint> ListEndpoints(Flow flow);
// S_OK; E_NOTFOUND for an unknown id; CO_E_NOTINITIALIZED outside COM.
HResult SetDefaultEndpoint(const std::string& id, Role role);

// Stand-in (tests): replaces the table, whatever the active back-end; the default of
// each flow (all roles) is the given id, or none when it is empty or not an endpoint
// of that flow. Every endpoint gets the default mix format, full volume, unmuted
// (standin_controls.h sets more).
void SetAudioEndpoints(const std::vector<Endpoint>& endpoints, const std::string& defaultRenderId,
                       const std::string& defaultCaptureId);

}  // namespace platform
