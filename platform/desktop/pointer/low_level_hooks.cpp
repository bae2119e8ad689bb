/*
 * Keeps the process's low-level mouse hooks and runs pointer moves past them: the position is
 * confined, then the hooks are asked from newest to oldest until one refuses. On the X desktop,
 * server barriers are wanted while hooks are installed. Hooks, clip and timeout share one mutex,
 * released before a hook runs or the barriers change; the Ctrl flag is a separate atomic.
 */
#include "platform/desktop/pointer/low_level_hooks.h"

#include <xcb/xproto.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/desktop/pointer/x_barriers.h"
#include "platform/desktop/windows/desktop_internal.h"
#include "platform/desktop/windows/window_input.h"
#include "platform/desktop/x11/x_layered.h"
#include "platform/display/desktop_backend.h"
#include "platform/display/monitor_info.h"
#include "platform/display/x11/frames/x_pointer.h"

namespace platform::desktop {
namespace {

struct Hook {
  HookHandle handle = 0;
  uint32_t thread = 0;
  LowLevelMouseProc proc = nullptr;
};

struct State {
  std::mutex mu;
  std::vector<Hook> hooks;  // installation order
  HookHandle next = 1;
  bool clipped = false;
  display::Rect clip;
  uint32_t timeoutMs = 300;
};

State& S() {
  // Never freed, so a thread still running while statics are destroyed at exit can go on using the
  // mutex and the list.
  static auto* s = new State();
  return *s;
}

std::atomic<bool> gCtrlDown{false};

display::Rect VirtualRect() {
  const auto v = display::VirtualScreenMetrics();
  return {v.left, v.top, v.left + v.width, v.top + v.height};
}

// Keeps a point inside the clip (or the virtual screen while free).
void Confine(int32_t* x, int32_t* y) {
  display::Rect r;
  {
    State& s = S();
    std::lock_guard lock(s.mu);
    if (s.clipped) r = s.clip;
  }
  if (r.right <= r.left || r.bottom <= r.top) r = VirtualRect();
  // With no area to confine to, the point stays as it is: left 0 and right 0 would give std::clamp
  // the bounds 0 and -1, which is undefined. Right and bottom are exclusive, so a width of 1920
  // from 0 ends at 1919.
  if (r.right <= r.left || r.bottom <= r.top) return;
  *x = std::clamp(*x, r.left, r.right - 1);
  *y = std::clamp(*y, r.top, r.bottom - 1);
}

// On the X desktop, barriers on the server bring the device's moves to the hooks while any is
// installed.
void FollowHooks(bool any) {
  // Only the request for barriers is limited to X11; giving them up is passed on under any
  // backend.
  if (any && display::DesktopBackend() != display::Desktop::X11) return;
  WantXBarriers(any);
}

}  // namespace

bool DesktopHasMouseHooks() { return display::DesktopBackend() != display::Desktop::Mutter; }

int MouseHookRefusal() {
  // mutter gives a client no pointer barriers: no device move would reach a hook there.
  constexpr int kAccessDenied = 5;
  return !DesktopHasMouseHooks() ? kAccessDenied : internal::RefusedMouseHookError();
}

HookHandle SetWindowsHookEx(LowLevelMouseProc proc, int* win32Error) {
  const int refused = MouseHookRefusal();
  if (refused != 0 || !proc) {
    // A refusal outranks a null proc: when both apply, its code is the one reported.
    if (win32Error) *win32Error = refused != 0 ? refused : 87;
    return 0;
  }
  Hook h;
  {
    State& s = S();
    std::lock_guard lock(s.mu);
    // The installing thread is kept because MouseHooksPass has the proc called there. Handles
    // count up from 1, which leaves 0 to mean failure.
    h = {s.next++, GetCurrentThreadId(), proc};
    s.hooks.push_back(h);
  }
  FollowHooks(true);
  if (win32Error) *win32Error = 0;
  return h.handle;
}

bool UnhookWindowsHookEx(HookHandle hook) {
  bool removed = false, any = false;
  {
    State& s = S();
    std::lock_guard lock(s.mu);
    removed = std::erase_if(s.hooks, [&](const Hook& h) { return h.handle == hook; }) > 0;
    any = !s.hooks.empty();
  }
  if (!any) FollowHooks(false);
  return removed;
}

bool DeviceMouseMove(int32_t x, int32_t y, uint64_t extraInfo, uint32_t flags) {
  if (!MouseHooksPass(&x, &y, extraInfo, flags)) return false;
  display::MoveCursor(x, y);
  WindowsSeePointerMove(x, y);
  return true;
}

// The confined position is written back even when a hook then refuses the move, so callers check
// the result before using it.
bool MouseHooksPass(int32_t* px, int32_t* py, uint64_t extraInfo, uint32_t flags) {
  Confine(px, py);
  const int32_t x = *px, y = *py;
  std::vector<Hook> hooks;
  uint32_t timeoutMs = 0;
  {
    State& s = S();
    std::lock_guard lock(s.mu);
    // The hooks run from a copy with the mutex free, so one may install or remove hooks without a
    // deadlock. A hook removed meanwhile is still in this copy.
    hooks = s.hooks;
    timeoutMs = s.timeoutMs;
  }
  MouseHookData data{x, y, 0, flags, extraInfo};
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    intptr_t answer = 0;
    // A hook that does not answer in time is passed by.
    if (!internal::CallHookOnThread(it->thread, it->proc, kWmMouseMove, data, timeoutMs, &answer)) continue;
    if (answer != 0) return false;
  }
  return true;
}

bool GetCursorPos(int32_t* x, int32_t* y) {
  const display::Cursor c = display::ReadCursorPlace();
  *x = c.x;
  *y = c.y;
  return true;
}

// Unlike DeviceMouseMove, this asks no hook: the position is only confined, then set.
bool SetCursorPos(int32_t x, int32_t y) {
  Confine(&x, &y);
  display::MoveCursor(x, y);
  if (display::DesktopBackend() == display::Desktop::X11) XPointerWarped(x, y);
  return true;
}

bool ClipCursor(const display::Rect* rect) {
  bool clipped = false;
  {
    State& s = S();
    std::lock_guard lock(s.mu);
    // A null, empty or inverted rectangle frees the pointer: left 100 with right 100 is no clip.
    // The old rectangle then stays stored but is ignored.
    s.clipped = clipped = rect != nullptr && rect->left < rect->right && rect->top < rect->bottom;
    if (s.clipped) s.clip = *rect;
  }
  // The X server's pointer is held in while a layered window has it grabbed.
  x11::ConfineLayeredCapture(clipped ? rect : nullptr);
  return true;
}

bool GetClipCursor(display::Rect* rect) {
  {
    State& s = S();
    std::lock_guard lock(s.mu);
    if (s.clipped) {
      *rect = s.clip;
      return true;
    }
  }
  *rect = VirtualRect();
  return true;
}

int16_t GetAsyncKeyState(int virtualKey) {
  if (virtualKey != kVkControl) return 0;
  // Down is the top bit alone, which makes the 16-bit result -32768.
  if (gCtrlDown.load()) return static_cast<int16_t>(0x8000);
  // On the X desktop the server's keyboard holds the key.
  uint16_t mods = 0;
  if (display::DesktopBackend() == display::Desktop::X11 && display::x11::ReadModifiers(&mods) &&
      (mods & XCB_MOD_MASK_CONTROL))
    return static_cast<int16_t>(0x8000);
  return 0;
}

void SetKeyDown(int virtualKey, bool down) {
  if (virtualKey == kVkControl) gCtrlDown.store(down);
}

void SetLowLevelHooksTimeout(uint32_t ms) {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.timeoutMs = ms;
}

// The owners are not told: their handles stay nonzero, but UnhookWindowsHookEx now returns false
// for them.
void DropMouseHooksSilently() {
  {
    State& s = S();
    std::lock_guard lock(s.mu);
    s.hooks.clear();
  }
  FollowHooks(false);
}

int InstalledMouseHookCount() {
  State& s = S();
  std::lock_guard lock(s.mu);
  return static_cast<int>(s.hooks.size());
}

// Frees the clip and the Ctrl flag but leaves the hooks and their timeout as they are.
void ResetPointerInput() {
  {
    State& s = S();
    std::lock_guard lock(s.mu);
    s.clipped = false;
  }
  gCtrlDown.store(false);
}

}  // namespace platform::desktop
