#pragma once
// The top-level windows of a monitor that goes away move onto the displays left, as they do when
// a monitor is unplugged on Windows: a window whose centre lay on the monitor goes to the primary
// display (else the nearest one), at the same place relative to the monitor's corner, pulled in
// as far as it takes to lie whole on that display (its top-left corner on it when it is larger).
// Under a window manager the move is asked of it (_NET_MOVERESIZE_WINDOW, else a configure
// request of the client window), so its frame goes where the window was wanted.
#include <xcb/xcb.h>

#include <cstdint>
#include <vector>

#include "platform/display/x11/x_connection.h"

namespace platform::display::x11 {

struct XRect {
  int32_t x = 0, y = 0;
  int32_t width = 0, height = 0;
  bool operator==(const XRect&) const = default;
};

struct XTopWindow {
  xcb_window_t top = 0;     // the root's child: the frame under a window manager
  xcb_window_t client = 0;  // the application's window (top itself without a frame)
  XRect outer;              // top's rectangle on the root, borders included
};

// The top-level windows whose centre lies in monitor: mapped ones, and the iconic ones a window
// manager keeps; never override-redirect windows (menus, tooltips, the program's own overlays).
std::vector<XTopWindow> WindowsOn(Connection& c, const XRect& monitor);

// Where a window of outer on gone lands among left: on primary when it is one of them, else on
// the display whose centre is nearest gone's. The outer rectangle unchanged when left is empty.
XRect PlaceOnRemaining(const XRect& outer, const XRect& gone, const std::vector<XRect>& left, const XRect* primary);

// Moves each window's outer top-left corner to where PlaceOnRemaining puts it.
void MoveWindowsOff(Connection& c, const std::vector<XTopWindow>& windows, const XRect& gone,
                    const std::vector<XRect>& left, const XRect* primary);

}  // namespace platform::display::x11
