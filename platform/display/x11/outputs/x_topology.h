#pragma once
// The display topology of an X session: topology.h's calls answered from RandR. Read lists
// every output that drives a CRTC (and a virtual monitor turned off, as inactive),
// with stable names "\\.\DISPLAY<n>" by the server's order of outputs; changes are applied
// within one grab of the server; the count of configurations goes up once for every new one
// any process sees, so a change made by another program (xrandr) counts too.
// Lifetime: Start opens the process's connection (kept until Stop); waits use a connection of
// their own thread.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/display/topology.h"

namespace platform::display::x11 {

// Connects to DISPLAY; false with why (see Connection::Open).
bool Start(std::string* why);
void Stop();
// The DISPLAY the desktop calls use (for units that open a connection of their own).
std::string ServerName();
// True while the server has gone away: the process's connection broke and none opens again.
bool ServerGone();

// generation is left 0 (the caller adds the desktop's activity). Without sync no round trip
// makes sure the server's notices have all arrived: a change shows a moment later.
Topology Read(bool sync = true);
std::string AddDisplay(Display d, bool placeExplicitly);
bool RemoveDisplay(const std::string& deviceName);
bool UpdateDisplay(const Display& d);
bool ChangeTopology(const std::function<bool(Topology&)>& change);
// Returns after a RandR event, a change in the display state folders, or ms.
void WaitForEvent(uint32_t ms);

}  // namespace platform::display::x11
