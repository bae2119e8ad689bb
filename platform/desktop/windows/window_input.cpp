/*
 * Turns pointer, button and wheel input into window messages, and keeps the capture, the pointer
 * shape and the user values in one state for the whole process. Input goes through Target, which
 * picks the capture holder or else the window under the point, and then through Send, which calls
 * the window's procedure or posts to its thread. The state's mutex is released before any
 * procedure or X server call runs, so a procedure may call back into these functions.
 */
#include "platform/desktop/windows/window_input.h"

#include <map>
#include <mutex>

#include "platform/desktop/windows/desktop_internal.h"
#include "platform/desktop/x11/x_layered.h"

namespace platform::desktop {
namespace {

// A capture of 0 means no holder. The stored handle can outlive its window, so GetCapture and
// Target check it with Known before using it.
struct InputState {
  std::mutex mu;
  std::map<WindowHandle, intptr_t> userData;
  WindowHandle capture = 0;
  uint64_t cursor = 0;
};

// Allocated once and never deleted, so threads still running while the process exits can go on
// using it.
InputState& S() {
  static InputState* s = new InputState();
  return *s;
}

bool Known(WindowHandle window) {
  uint32_t thread = 0;
  WindowProc proc = nullptr;
  return internal::WindowOwner(window, &thread, &proc);
}

// Runs the procedure at once on its own thread, else through the owner's queue.
void Send(WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam) {
  uint32_t thread = 0;
  WindowProc proc = nullptr;
  if (!internal::WindowOwner(window, &thread, &proc)) return;
  // On the owner's thread the procedure has finished when Send returns; for another thread the
  // message is only queued by then.
  if (thread == GetCurrentThreadId()) {
    if (proc) proc(window, message, wParam, lParam);
  } else {
    PostMessage(window, message, wParam, lParam);
  }
}

int64_t ClientParam(WindowHandle window, int32_t x, int32_t y) {
  display::Rect r;
  // With the window's corner at (100, 50), the point (130, 70) becomes (30, 20). Under capture the
  // result may be negative, which the signed 16-bit halves can carry. Without a rectangle the
  // desktop point is passed on.
  if (!GetWindowRect(window, &r)) return PointParam(x, y);
  return PointParam(x - r.left, y - r.top);
}

// The window a mouse message at (x, y) goes to. A window of the X server has its input from
// the server's events (*onX, 0 returned).
WindowHandle Target(int32_t x, int32_t y, bool* captured, bool* onX) {
  *onX = false;
  WindowHandle capture;
  {
    std::lock_guard lock(S().mu);
    capture = S().capture;
  }
  if (capture != 0 && !Known(capture)) {
    std::lock_guard lock(S().mu);
    // Compared again because the lock was released in between: another thread may have set a new
    // capture, which must survive.
    if (S().capture == capture) S().capture = 0;
    capture = 0;
  }
  *captured = capture != 0;
  const WindowHandle w = capture != 0 ? capture : MouseWindowFromPoint(x, y);
  if (!Known(w)) return 0;
  if (x11::IsLayeredOnX(w)) {
    *onX = true;
    return 0;
  }
  return w;
}

}  // namespace

bool SetWindowUserData(WindowHandle window, intptr_t value) {
  if (!Known(window)) return false;
  std::lock_guard lock(S().mu);
  S().userData[window] = value;
  return true;
}

intptr_t GetWindowUserData(WindowHandle window) {
  std::lock_guard lock(S().mu);
  auto it = S().userData.find(window);
  return it == S().userData.end() ? 0 : it->second;
}

WindowHandle SetCapture(WindowHandle window) {
  // Leaves the present capture alone. The 0 returned here looks the same as "no previous holder".
  if (window != 0 && !Known(window)) return 0;
  WindowHandle previous;
  {
    std::lock_guard lock(S().mu);
    previous = S().capture;
    S().capture = window;
  }
  // A window of the X server holds the capture as a grab of the server's pointer.
  if (x11::IsLayeredOnX(window) || x11::IsLayeredOnX(previous)) x11::CaptureToLayered(window);
  // Sent once the new holder is stored, so a procedure that asks GetCapture sees the change.
  // Capturing again for the same window sends nothing.
  if (previous != 0 && previous != window) Send(previous, kWmCaptureChanged, 0, static_cast<int64_t>(window));
  return previous;
}

bool ReleaseCapture() {
  WindowHandle previous;
  {
    std::lock_guard lock(S().mu);
    previous = S().capture;
    S().capture = 0;
  }
  if (previous == 0) return false;
  if (x11::IsLayeredOnX(previous)) x11::CaptureToLayered(0);
  Send(previous, kWmCaptureChanged, 0, 0);
  return true;
}

WindowHandle GetCapture() {
  WindowHandle capture;
  {
    std::lock_guard lock(S().mu);
    capture = S().capture;
  }
  return capture != 0 && Known(capture) ? capture : 0;
}

uint64_t LoadCursor(uint32_t systemId) {
  switch (systemId) {
    case kIdcArrow:
    case kIdcSizeNwse:
    case kIdcSizeNesw:
    case kIdcSizeWe:
    case kIdcSizeNs:
      // The arrow, 32512 or 0x7F00, becomes 0x17F00; a known shape is never 0, the answer for an
      // unknown id.
      return 0x10000 | systemId;
    default:
      return 0;
  }
}

uint64_t SetCursor(uint64_t cursor) {
  uint64_t previous;
  {
    std::lock_guard lock(S().mu);
    previous = S().cursor;
    S().cursor = cursor;
  }
  x11::ShowLayeredPointerShape(cursor);
  return previous;
}

uint64_t GetCursor() {
  std::lock_guard lock(S().mu);
  return S().cursor;
}

void WindowsSeePointerMove(int32_t x, int32_t y) {
  bool captured = false, onX = false;
  const WindowHandle target = Target(x, y, &captured, &onX);
  if (onX) return;
  if (target == 0) {
    // With no window to choose a shape, the arrow replaces whatever the last window had set.
    SetCursor(LoadCursor(kIdcArrow));
    return;
  }
  if (!captured) {
    // The shape is asked for before the move is reported, and the high word of lParam names the
    // message that caused the question.
    Send(target, kWmSetCursor, target, static_cast<int64_t>((static_cast<uint64_t>(kWmMouseMove) << 16) | 1));
  }
  Send(target, kWmMouseMove, 0, ClientParam(target, x, y));
}

void DeviceMouseButton(uint32_t message, int32_t wheelDelta) {
  int32_t x = 0, y = 0;
  GetCursorPos(&x, &y);
  MouseHookData data;
  data.x = x;
  data.y = y;
  if (message == kWmMouseWheel || message == kWmMouseHWheel) {
    // The delta is narrowed to 16 bits before the shift: -120 becomes 0xFF88, then 0xFF880000, and
    // WheelDelta reads -120 back.
    data.mouseData = static_cast<uint32_t>(static_cast<uint16_t>(static_cast<int16_t>(wheelDelta))) << 16;
  }
  // Hooks get the event first, and also when no window takes it.
  PostMouseEvent(message, data);
  bool captured = false, onX = false;
  const WindowHandle target = Target(x, y, &captured, &onX);
  if (target == 0) return;
  if (message == kWmMouseWheel || message == kWmMouseHWheel) {
    // Wheel messages carry the desktop point, button messages a point relative to the window.
    Send(target, message, data.mouseData, PointParam(x, y));
  } else {
    Send(target, message, 0, ClientParam(target, x, y));
  }
}

// Clears quietly: no holder is sent kWmCaptureChanged and the X server side is not told.
void ResetWindowInput() {
  std::lock_guard lock(S().mu);
  S().userData.clear();
  S().capture = 0;
  S().cursor = 0;
}

}  // namespace platform::desktop
