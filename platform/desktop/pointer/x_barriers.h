#pragma once
// The low-level hooks on the X desktop: while one is installed, XFixes pointer barriers lie
// along every edge where two displays touch, on a thread with a connection of its own. Each
// barrier hit (XInput 2.3) is a device move the hooks see before it happens, at the place the
// barrier stopped the pointer plus the hit's motion: when they pass it the pointer is released
// through the barrier and moved there; when one swallows it the pointer stays (or is where the
// hook put it). The server stops only relative motion (mice); absolute devices cross freely.
// The barriers follow the displays (RandR events) and go when no hook is left.
// Needs XFixes 5 and XInput 2.3; without them, or without a server, there are no barriers.
#include <cstdint>

namespace platform::desktop {

// The barriers are wanted (a hook is installed) or not. Returns at once; the thread builds or
// drops them.
void WantXBarriers(bool wanted);
// True while barriers are up on the server (wanted, and built for the current displays).
bool XBarriersUp();

// ---- tests ----

// Number of barriers up now.
int XBarrierCount();
// Number of barrier hits handed to the hooks so far.
uint64_t XBarrierHits();

}  // namespace platform::desktop
