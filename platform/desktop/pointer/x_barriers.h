#pragma once
// The low-level hooks on the X desktop: while one is installed, XFixes pointer barriers lie
// along every display edge inside the desktop's bounds (where two displays touch, and where one
// faces a gap between them), on a thread with a connection of its own. Each barrier hit
// (XInput 2.3) is a device move the hooks see before it happens, at the place the move takes the
// pointer from where it was before it (known from the pointer's last place when nothing moved it
// since; else the stop at the barrier, as for a pointer pushed on from the edge, plus the hit's
// motion): when they pass it the pointer is released through
// the barrier and moved there; when one swallows it the pointer stays (or is where the hook put
// it). A hit that waited while an earlier one was decided is dropped once the pointer has left
// the place it stopped at. A device's move that meets no barrier reaches the hooks after the
// server made it (XInput 2 raw motion, at the pointer's new place; their answer cannot hold it),
// so that the hooks see the pointer's moves as they happen. The server stops only relative
// motion (mice); absolute devices cross freely. The barriers follow the displays (RandR events)
// and go when no hook is left.
// Needs XFixes 5 and XInput 2.3; without them, or without a server, there are no barriers.
#include <cstdint>
#include <vector>

namespace platform::desktop {

// The barriers are wanted (a hook is installed) or not. Returns at once; the thread builds or
// drops them.
void WantXBarriers(bool wanted);
// True while barriers are up on the server (wanted, and built for the current displays).
bool XBarriersUp();
// This process warped the pointer to (x, y) after its hooks heard of the move (or decided it):
// the barriers' thread reads the new place, without telling the hooks of it again.
void XPointerWarped(int32_t x, int32_t y);

// ---- tests ----

// Number of barriers up now.
int XBarrierCount();
// Number of barrier hits handed to the hooks so far.
uint64_t XBarrierHits();
// The barriers up now, end points included, in root coordinates.
struct XBarrierLine {
  int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  bool operator==(const XBarrierLine&) const = default;
};
std::vector<XBarrierLine> XBarrierLines();
// The thread has read the pointer at (x, y) and no device moved it since.
bool XBarriersKnowPointerAt(int32_t x, int32_t y);

}  // namespace platform::desktop
