#pragma once
// What the desktop's back-ends share: a display's record as the topology file keeps it, the
// owner check, and the calling thread's last failure text.
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/display/topology.h"

namespace platform::display::detail {

nlohmann::json DisplayToJson(const Display& d);
// Throws std::exception when the record does not read.
Display DisplayFromJson(const nlohmann::json& j);
// False once the process has ended (an unreaped one too); 0 is the machine, always alive.
bool ProcessAlive(uint32_t pid);
// Sets what LastError() gives on this thread (empty: the call succeeded).
void SetLastError(std::string text);
// Marks this thread's AddDisplay as failed for want of a free output.
void SetNoRoomForDisplay();
// The adapter a back-end's displays name: the first GPU's id and LUID (empty and 0 without one).
void FirstAdapter(std::string* id, uint64_t* luid);
// A back-end's UpdateDisplay through its ChangeTopology: the display named so takes d's place
// (the only primary when d is), or the call fails with the reason.
bool UpdateDisplayThrough(const Display& d, const std::function<bool(const std::function<bool(Topology&)>&)>& change);

}  // namespace platform::display::detail
