#pragma once
// Mouse input for the stand-in's windows with a procedure (layered_windows.h): the capture,
// button, wheel and move messages a device's input brings to the window under the pointer (or
// to the window holding the capture), the pointer shape a window sets in answer to
// kWmSetCursor, and a pointer-sized user value per window. All of it lives in this process;
// messages travel through the owning thread's queue (thread_messages.h).
#include <cstdint>

#include "platform/desktop/windows/window_system.h"

namespace platform::desktop {

inline constexpr uint32_t kWmPaint = 0x000F;
inline constexpr uint32_t kWmEraseBkgnd = 0x0014;
inline constexpr uint32_t kWmSetCursor = 0x0020;
inline constexpr uint32_t kWmMouseActivate = 0x0021;
inline constexpr uint32_t kWmCaptureChanged = 0x0215;
inline constexpr uint32_t kWmDpiChanged = 0x02E0;
inline constexpr intptr_t kMaNoActivate = 3;

// Packs a desktop point as the messages carry it: signed 16-bit x low, y high.
inline int64_t PointParam(int32_t x, int32_t y) {
  return static_cast<int64_t>((static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16) |
                              static_cast<uint16_t>(static_cast<int16_t>(x)));
}
inline int32_t ParamX(int64_t lParam) { return static_cast<int16_t>(static_cast<uint64_t>(lParam) & 0xFFFF); }
inline int32_t ParamY(int64_t lParam) { return static_cast<int16_t>((static_cast<uint64_t>(lParam) >> 16) & 0xFFFF); }
// The signed wheel delta in a wheel message's wParam.
inline int32_t WheelDelta(uint64_t wParam) { return static_cast<int16_t>((wParam >> 16) & 0xFFFF); }

// ---- user value ----

// Stores a value with a window of this process; false for an unknown window.
bool SetWindowUserData(WindowHandle window, intptr_t value);
// 0 when none was stored.
intptr_t GetWindowUserData(WindowHandle window);

// ---- capture ----

// Every mouse message goes to the window from now on; the window that held the capture before
// gets kWmCaptureChanged (lParam: the new holder). Returns the previous holder.
WindowHandle SetCapture(WindowHandle window);
// The holder gets kWmCaptureChanged with lParam 0; false when none held it.
bool ReleaseCapture();
WindowHandle GetCapture();

// ---- pointer shape ----

inline constexpr uint32_t kIdcArrow = 32512;
inline constexpr uint32_t kIdcSizeNwse = 32642;
inline constexpr uint32_t kIdcSizeNesw = 32643;
inline constexpr uint32_t kIdcSizeWe = 32644;
inline constexpr uint32_t kIdcSizeNs = 32645;
// The handle of a system pointer shape; 0 for an unknown id.
uint64_t LoadCursor(uint32_t systemId);
// Shows the shape; returns the previous one.
uint64_t SetCursor(uint64_t cursor);
uint64_t GetCursor();

// ---- device input ----

// The window that takes mouse input at a point: the top visible window there that is not
// transparent to the pointer; 0 when none.
WindowHandle MouseWindowFromPoint(int32_t x, int32_t y);

// The pointer has moved to (x, y): the capture holder, or the window under the pointer, gets
// kWmSetCursor (when it does not hold the capture) and kWmMouseMove.
void WindowsSeePointerMove(int32_t x, int32_t y);
// A button (kWmLButtonDown ...) or wheel (kWmMouseWheel, delta in wParam's high word) of the
// mouse at the pointer's present position: the low-level hooks see it, then the capture holder
// or the window under the pointer. The window thread's procedure runs on its next message.
void DeviceMouseButton(uint32_t message, int32_t wheelDelta = 0);

// Tests: drops the capture, the shape and the user values.
void ResetWindowInput();

}  // namespace platform::desktop
