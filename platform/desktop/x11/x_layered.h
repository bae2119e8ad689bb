#pragma once
// The stand-in's layered windows on the X desktop: each one also is a window on the X server,
// override-redirect, of a 32-bit ARGB visual where the screen has one, showing the last
// premultiplied BGRA bitmap handed to UpdateLayeredWindow (kept as the window's background, so
// the server repaints it by itself). A window transparent to the pointer has an empty input
// region; any other takes input only where its bitmap is not fully transparent, and its
// pointer input (buttons, wheel, moves, entering) comes from the server's events as the
// messages the stand-in's procedures know, posted to the thread that owns the window. Without
// a compositing manager (no owner of _NET_WM_CM_S<n>) alpha cannot blend: the window is cut
// to its pixels of at least half coverage. A capture is a grab of the pointer, a clip during
// it confines the grab, and the pointer shape a procedure sets is that of the X window under
// the pointer.
// Lifetime: one connection of the process, opened with the first window (again after the
// server went away or DISPLAY changed) and a thread reading its events; the X windows go with
// the connection, so a killed process leaves none behind.
#include <cstdint>
#include <string>

#include "platform/display/topology.h"

namespace platform::desktop::x11 {

using WindowHandle = uint64_t;

// Whether layered windows are X windows (the X desktop runs).
bool LayeredOnX();

// The X window of a new layered window (created unmapped at rect); false when the server
// cannot make it.
bool CreateLayered(WindowHandle window, uint32_t exStyle, const std::string& windowClass, const std::string& title,
                   const display::Rect& rect);
void DestroyLayered(WindowHandle window);
bool IsLayeredOnX(WindowHandle window);
// Moves (rect not null), raises above every other window, maps (show) or unmaps (hide).
void PlaceLayered(WindowHandle window, const display::Rect* rect, bool raise, bool show, bool hide);
// Shows the bitmap at (x, y), the window taking its size.
void UpdateLayered(WindowHandle window, int32_t x, int32_t y, uint32_t width, uint32_t height, const uint8_t* bgra,
                   uint32_t pitch);

// The pointer's events go to the window (0: back to the windows under the pointer).
void CaptureToLayered(WindowHandle window);
// Keeps the pointer inside rect while a window holds the capture (null: free).
void ConfineLayeredCapture(const display::Rect* rect);
// The pointer shape over the X window under the pointer (a system shape of window_input.h).
void ShowLayeredPointerShape(uint64_t cursor);

// ---- tests ----

// The X window of a layered window; 0 when none.
uint32_t XWindowOf(WindowHandle window);

}  // namespace platform::desktop::x11
