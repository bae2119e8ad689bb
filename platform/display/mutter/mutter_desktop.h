#pragma once
// The virtual monitor on the GNOME desktop: AddDisplay makes it with mutter (VirtualMonitor) in
// the calling process, which keeps it until RemoveDisplay or its exit; every process lists it
// with what the monitor's owner gave it (its ids, name, EDID, owner), kept in
// SystemRoot()/display/mutter/virtuals.json by mutter's connector. Its frames and its cursor
// are those of the monitor's stream, in its owner's process; the pointer on any other monitor is
// that of the recording a duplication of it keeps in this process.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/display/mutter/monitors_state.h"
#include "platform/display/topology.h"

namespace platform::display::mutter {

class MonitorRecording;
class VirtualMonitor;

// Makes the monitor at d's mode (its modes offered), waits until mutter lists it, places it
// (beside the others unless placed by the caller); its device name, empty with LastError().
std::string AddDisplay(Display d, bool placeExplicitly);
// Ends the monitor this process made (mutter removes it); false with LastError().
bool RemoveDisplay(const std::string& deviceName);

// When the monitor this process made for the display of monitorId is gone from the desktop (its
// mutter, the bus or PipeWire went away, or mutter ended its stream), forgets it (its stream,
// PipeWire consumer and sessions end, its record goes) and says why; empty otherwise.
// Its record says why, until it joins the desktop again or is removed.
std::string ForgetIfGone(const std::string& monitorId);
// Why a monitor that a live process made left the desktop (as its record says); None when none did.
MonitorLoss VirtualMonitorLoss();
// This process's monitor of monitorId, forgotten when it was gone, is not coming back.
void ForgetLoss(const std::string& monitorId);

// Gives the displays of s that are virtual monitors (of a live owner) what their owner recorded.
void MarkVirtualMonitors(const MonitorsState& s, std::vector<Display>* displays);
// Changes whenever what MarkVirtualMonitors gives may have changed: this process's monitors and
// recordings, or the records every process keeps of its own.
std::string VirtualsStamp();

// The monitor this process made for the display (by its monitor id); null when none.
std::shared_ptr<VirtualMonitor> OwnedMonitor(const Display& d);

// A recording of a monitor shown at bounds carries the pointer from Add to Remove.
void AddRecording(MonitorRecording* r, const Rect& bounds);
void RemoveRecording(MonitorRecording* r);

// The pointer as the streams of this process's monitors and recordings carry it, in desktop
// coordinates (as last listed); invisible when it is on none of them. withShape false: the
// shape's bits may be left out.
Cursor ReadCursor(bool withShape = true);
// Moves the pointer there when that is on one of this process's monitors; false otherwise.
bool MoveCursor(int32_t x, int32_t y);

// Tests: ends every monitor this process made.
void ForgetMonitorsForTest();

}  // namespace platform::display::mutter
