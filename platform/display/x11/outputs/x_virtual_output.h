#pragma once
// The virtual monitor as a real X output: a free output (without a CRTC: the VIRTUAL-n of
// modesetting or intel and the DUMMYn of the dummy driver first, else a disconnected one) is given the
// monitor's modes, its EDID and a CRTC, and the screen grows to hold it; taking it away
// undoes all of that. The caller holds the state lock and passes the state it will save.
#include <string>
#include <vector>

#include "platform/display/topology.h"
#include "platform/display/x11/x_connection.h"
#include "platform/display/x11/outputs/x_modes.h"
#include "platform/display/x11/outputs/x_randr.h"
#include "platform/display/x11/outputs/x_state.h"

namespace platform::display::x11 {

// Turns the output on for d (at its mode, right of the rightmost display unless placed by
// the caller), records it in state and sets d->deviceName. False with why: no free output or
// CRTC, a mode without timings, or the server refused.
bool AddVirtualOutput(Connection& c, XState* state, Display* d, bool placeExplicitly, std::string* why);

// Turns the recorded output off, deletes the modes added for it and its EDID, shrinks the
// screen to the displays left, moves the windows that were on it onto them, and drops the
// record (and the output's settings).
bool RemoveVirtualOutput(Connection& c, XState* state, const std::string& output, std::string* why);

// Gives the output the mode of this timing (made when the server lacks it, named "QEL-...");
// its id, or 0 with why. name gets the mode's name.
xcb_randr_mode_t EnsureOutputMode(Connection& c, const XScreen& screen, const XOutput& output, const Timing& t,
                                  std::string* name, std::string* why);

// Takes the named modes from the output and deletes them (a mode still in use stays).
void DeleteOutputModes(Connection& c, const XScreen& screen, const XOutput& output,
                       const std::vector<std::string>& names);

}  // namespace platform::display::x11
