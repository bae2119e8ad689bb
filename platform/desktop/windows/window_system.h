#pragma once
// The stand-in window system's shell and input pieces: top-level windows (class, rectangle,
// visibility, whether the window's thread is in a move/size loop), the foreground window,
// the pointer's showing state and shape handle, and low-level mouse hooks.
// The window list lives in SystemRoot()/desktop/windows.json, read afresh on every call and
// changed under a folder lock, so every process sees the same windows. The pointer is the
// display topology's (platform/display/topology.h): moving it is mouse input.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/display/topology.h"
#include "platform/sync/event.h"

namespace platform::desktop {

using WindowHandle = uint64_t;  // 0 = none

// ---- windows: scripted by whoever plays the shell (tests) ----

// Adds a top-level window after the others; returns its handle.
WindowHandle CreateWindow(const std::string& windowClass, const display::Rect& rect, bool visible);
// False when the window does not exist.
bool DestroyWindow(WindowHandle window);
bool SetWindowRect(WindowHandle window, const display::Rect& rect);
bool ShowWindow(WindowHandle window, bool visible);
bool SetForegroundWindow(WindowHandle window);
// Enters or leaves the move/size loop of the window's thread.
bool SetMoveSizeLoop(WindowHandle window, bool active);

// ---- windows: what programs ask ----

// The first top-level window of the class; 0 when none.
WindowHandle FindWindow(const std::string& windowClass);
// The first top-level window of the class after `after` (0: from the start); 0 when none.
WindowHandle FindWindowEx(WindowHandle after, const std::string& windowClass);
// False when the window does not exist.
bool GetWindowRect(WindowHandle window, display::Rect* rect);
bool IsWindowVisible(WindowHandle window);
WindowHandle GetForegroundWindow();

// The topmost visible window at a desktop point (windows of the topmost band above the others,
// a later window above an earlier one; windows transparent to the pointer are passed by);
// 0 when none.
WindowHandle WindowFromPoint(int32_t x, int32_t y);

inline constexpr uint32_t kGaParent = 1;
inline constexpr uint32_t kGaRoot = 2;
// Every window here is top-level: its root is itself. 0 for a window that does not exist.
WindowHandle GetAncestor(WindowHandle window, uint32_t flags);

// Scripted by whoever plays the windows' programs (tests): the window's title bar in desktop
// coordinates (an empty rectangle: none), and whether its thread has stopped answering.
bool SetCaptionRect(WindowHandle window, const display::Rect& rect);
bool SetWindowHung(WindowHandle window, bool hung);

inline constexpr uint32_t kWmNcHitTest = 0x0084;
inline constexpr intptr_t kHtNowhere = 0;
inline constexpr intptr_t kHtClient = 1;
inline constexpr intptr_t kHtCaption = 2;
inline constexpr uint32_t kSmtoAbortIfHung = 0x0002;
inline constexpr int kErrorTimeout = 1460;

// Sends a message to the window and waits at most timeoutMs for its answer. The window answers
// the non-client hit test from its rectangle and title bar (caption, client or nowhere) and
// every other message with 0. False with *win32Error: ERROR_INVALID_HANDLE for a window that
// does not exist; kErrorTimeout when its thread does not answer (at once with kSmtoAbortIfHung,
// else after the time-out).
bool SendMessageTimeout(WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam, uint32_t flags,
                        uint32_t timeoutMs, intptr_t* result, int* win32Error);

inline constexpr uint32_t kGuiInMoveSize = 0x00000002;
// The GUI state flags of the window's thread; false when the window does not exist.
bool GetGuiThreadInfo(WindowHandle window, uint32_t* flags);

// ---- pointer ----

inline constexpr uint32_t kCursorShowing = 0x00000001;

struct CursorInfo {
  uint32_t flags = 0;   // kCursorShowing while the pointer is shown
  uint64_t cursor = 0;  // handle of the current shape (0 while hidden)
  int32_t x = 0, y = 0; // desktop coordinates
};

bool GetCursorInfo(CursorInfo* info);

// ---- low-level mouse hooks ----

inline constexpr int kHcAction = 0;
inline constexpr uint32_t kWmMouseMove = 0x0200;
inline constexpr uint32_t kWmLButtonDown = 0x0201;
inline constexpr uint32_t kWmLButtonUp = 0x0202;
inline constexpr uint32_t kWmRButtonDown = 0x0204;
inline constexpr uint32_t kWmRButtonUp = 0x0205;
inline constexpr uint32_t kWmMButtonDown = 0x0207;
inline constexpr uint32_t kWmMButtonUp = 0x0208;
inline constexpr uint32_t kWmMouseWheel = 0x020A;
inline constexpr uint32_t kWmMouseHWheel = 0x020E;
// Event flag: the event was synthesised by a program, not made by a device.
inline constexpr uint32_t kLlmhfInjected = 0x00000001;

struct MouseHookData {
  int32_t x = 0, y = 0;    // where the pointer is (moved to)
  uint32_t mouseData = 0;  // wheel delta in the high word
  uint32_t flags = 0;      // kLlmhfInjected
  uint64_t extraInfo = 0;  // the event's extra information
};

// The hook procedure: (code, message, data). There is no hook chain to pass on to.
using MouseHookProc = std::function<void(int, uint32_t, const MouseHookData&)>;

// A low-level mouse hook of the thread that installed it: its procedure runs only on that
// thread, inside PumpMessages: first for every button and wheel event posted since the last
// pump (PostMouseEvent), in order, then once when the pointer has moved (moves between two
// pumps are coalesced into the latest position). Removed on destruction, which must happen on
// the installing thread.
class MouseHook {
 public:
  // None with *win32Error set when hooks are refused (see RefuseMouseHooks).
  static std::unique_ptr<MouseHook> Install(MouseHookProc proc, int* win32Error);
  ~MouseHook();
  MouseHook(const MouseHook&) = delete;
  MouseHook& operator=(const MouseHook&) = delete;

 private:
  MouseHook() = default;
  friend int PumpMessages();
  friend bool InputPending();
  friend void PostMouseEvent(uint32_t, const MouseHookData&);
  MouseHookProc proc_;
  int32_t lastX_ = 0, lastY_ = 0;
  std::vector<std::pair<uint32_t, MouseHookData>> events_;  // under the hooks' lock
  Event* posted_ = nullptr;                                  // the installing thread's mark
};

// A button or wheel event of the mouse (a device's, or input a program synthesised): every
// low-level hook of this process sees it on its thread's next pump (a hook with 4096 events
// waiting misses the newer ones).
void PostMouseEvent(uint32_t message, const MouseHookData& data);

// Whether input for the calling thread's hooks is waiting.
bool InputPending();
// Waits for one of the objects or for input for the calling thread's hooks: WAIT_OBJECT_0 + i
// for the first signalled object, WAIT_OBJECT_0 + objects.size() for input, WAIT_TIMEOUT.
uint32_t MsgWaitForMultipleObjects(const std::vector<Waitable*>& objects, uint32_t ms);
// Dispatches what is waiting for the calling thread: runs its hooks for the pointer's
// movement. Returns the number of hook calls made.
int PumpMessages();

// ---- desktops ----

// The name of the desktop that receives input ("Default" normally; the secure desktop of the
// sign-in or elevation prompt otherwise); none when it cannot be opened.
std::optional<std::string> InputDesktopName();
// Scripted by whoever plays the system (tests): the desktop that receives input from now on;
// an empty name makes it impossible to open.
bool SwitchInputDesktop(const std::string& name);

// Tests: hooks installed from now on are refused with this error (0 accepts them again).
void RefuseMouseHooks(int win32Error);

}  // namespace platform::desktop
