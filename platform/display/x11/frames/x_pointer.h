#pragma once
// The X desktop's pointer for topology.h's cursor calls: one connection of the process with an
// XCursor on it (opened on first use, again after the server went away). Its position is the
// server's (root coordinates are desktop coordinates), its shape XFixes' (fetched only after
// the server showed another one), and a hide lasts while this process's connection does.
// Calls are serialised inside and wait for the server: off the window's thread.
#include <cstdint>

#include "platform/display/topology.h"

namespace platform::display::x11 {

// The pointer now, its shape's bits left out unless withShape; false (out untouched) when the
// server did not answer.
bool ReadPointer(Cursor* out, bool withShape = true);
// Moves the pointer without a device; every client sees it moved once this returns.
bool WarpPointer(int32_t x, int32_t y);
bool ShowPointer(bool visible);
// The pointer moved without a device's motion (another program warped it): the next read asks
// the server.
void PointerMovedElsewhere();
// The keyboard's modifier state (the core protocol's mask: Shift 0x1, Control 0x4, ...); false
// (out untouched) when the server did not answer.
bool ReadModifiers(uint16_t* mask);
// Closes the connection (showing the cursor again if it was hidden).
void StopPointer();

}  // namespace platform::display::x11
