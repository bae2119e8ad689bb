#pragma once
// Puts the virtual monitor into a colour mode for a cast.
#include <chrono>
#include <functional>

namespace host {

// wanted: 0 SDR, 1 WCG 10-bit, 2 HDR. Returns the mode in effect afterwards (0 when there is
// no virtual monitor). May take a few seconds: it waits for the monitor and for the switch.
int ApplyVirtualMonitorColour(int wanted);
// The same with the waits going through sleep, which answers false when casting stopped
// meanwhile: the switch then ends at once, unconfirmed and without a line.
int ApplyVirtualMonitorColour(int wanted, const std::function<bool(std::chrono::milliseconds)>& sleep);

}  // namespace host
