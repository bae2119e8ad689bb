#pragma once
// The display topology of a GNOME session: topology.h's calls answered from mutter's
// org.gnome.Mutter.DisplayConfig. Read lists mutter's monitors in its order as
// "\\.\DISPLAY<n>" (one that no logical monitor shows, as inactive), with the logical
// monitors' positions, transforms and the primary; changes go to mutter in one
// ApplyMonitorsConfig on the serial they were read with (read again once when mutter says the
// configuration moved on meanwhile). Every new configuration any process sees counts once.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/display/mutter/monitors_state.h"
#include "platform/display/topology.h"

namespace platform::display::mutter {

// Reaches DisplayConfig on the session bus; false with why.
bool Start(std::string* why);
void Stop();

// generation is left 0 (the caller adds the desktop's activity). polled: for loops that look
// many times a second; the displays as last read until mutter said its monitors changed
// (MonitorsChanged) or the virtual monitors' records did.
Topology Read(bool polled = false);
bool UpdateDisplay(const Display& d);
bool ChangeTopology(const std::function<bool(Topology&)>& change);
// Returns after MonitorsChanged or ms.
void WaitForEvent(uint32_t ms);
// A stamp that moves with every MonitorsChanged the process's connection receives (the watch
// starts with the first call); 0 while it is not known (a new connection): read the state then.
uint64_t MonitorsChangedSeen();

// mutter's state as last asked for; none with why.
std::optional<MonitorsState> CurrentState(std::string* why);
// The displays of a state (what Read lists).
std::vector<Display> DisplaysOf(const MonitorsState& s);
// The connector of a device name in a state; empty when none.
std::string ConnectorOf(const MonitorsState& s, const std::string& deviceName);

}  // namespace platform::display::mutter
