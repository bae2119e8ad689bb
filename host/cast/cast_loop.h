#pragma once
// The cast supervisor runs one cast session after another while casting is wanted; a session
// captures, converts, encodes and sends frame after frame on the supervisor's thread.
#include "host/cast/cast_settings.h"

namespace host {

// Thread body: sessions while settings.running, 500 ms apart.
void CastSupervisor(CastSettings& settings);
// One cast session; returns when it ends.
void CastLoop(CastSettings& settings);
// True as soon as the virtual monitor is attached; polls every 50 ms for at most ms.
bool WaitForVirtualMonitor(int ms);

}  // namespace host
