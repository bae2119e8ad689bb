#pragma once
// Low-level mouse hooks that see a move before the pointer does, and the pointer calls around
// them. A device move (a mouse's, or input a program synthesises) runs every installed hook,
// newest first, on the thread that installed it (inside that thread's GetMessage/PeekMessage)
// and waits for its answer: a hook that swallows the move keeps the pointer where it is, else
// the pointer moves, kept inside the clip rectangle. A hook whose thread does not answer within
// the time-out is skipped for that move. SetCursorPos moves the pointer without any hook.
// The clip and the hooks live in this process; the pointer is the desktop's, and so is the Ctrl
// key on the X desktop (the stand-in's lives here).
#include <cstdint>

#include "platform/desktop/windows/window_system.h"
#include "platform/display/topology.h"

namespace platform::desktop {

// Answer of a hook procedure: non-zero swallows the move.
using LowLevelMouseProc = intptr_t (*)(int code, uint32_t message, const MouseHookData& data);

using HookHandle = uint64_t;  // 0 = none

// Installs a hook of the calling thread; 0 with *win32Error when hooks are refused
// (RefuseMouseHooks, and always on the GNOME desktop: 5) or the procedure is null.
HookHandle SetWindowsHookEx(LowLevelMouseProc proc, int* win32Error);
// The error SetWindowsHookEx gives now whatever the procedure; 0 where hooks are offered.
int MouseHookRefusal();
// False on a desktop that has no pointer hooks at all by design (GNOME's: mutter gives a client
// no pointer barriers), where asking for one is pointless.
bool DesktopHasMouseHooks();
// False for a handle that is not installed (or that the system dropped).
bool UnhookWindowsHookEx(HookHandle hook);
// There is no chain behind a hook here: the move goes on.
inline intptr_t CallNextHookEx(HookHandle, int, uint32_t, const MouseHookData&) { return 0; }

// A move of the pointer to (x, y) as a device makes it: the hooks see it first. flags carries
// kLlmhfInjected for input a program synthesised; extraInfo is the event's extra information.
// True when the pointer moved (no hook swallowed it).
bool DeviceMouseMove(int32_t x, int32_t y, uint64_t extraInfo = 0, uint32_t flags = 0);
// The hooks' part of DeviceMouseMove alone, the point confined in place: true when no hook
// swallowed the move (the caller then moves the pointer and calls WindowsSeePointerMove).
bool MouseHooksPass(int32_t* x, int32_t* y, uint64_t extraInfo, uint32_t flags);

bool GetCursorPos(int32_t* x, int32_t* y);
// Moves the pointer (inside the clip) without any hook seeing it.
bool SetCursorPos(int32_t x, int32_t y);

// Confines the pointer; null frees it. GetClipCursor gives the clip, or the whole virtual
// screen while free.
bool ClipCursor(const display::Rect* rect);
bool GetClipCursor(display::Rect* rect);

inline constexpr int kVkControl = 0x11;
// High bit set while the key is down.
int16_t GetAsyncKeyState(int virtualKey);

// ---- tests ----

// Holds a key down or lets it go (in this process, beside the X server's keyboard).
void SetKeyDown(int virtualKey, bool down);
// How long a device move waits for one hook (300 ms unless set).
void SetLowLevelHooksTimeout(uint32_t ms);
// The system removes every installed hook without telling its thread: no move reaches them.
void DropMouseHooksSilently();
// Number of hooks installed and not dropped.
int InstalledMouseHookCount();
// Frees the clip and lets every key go.
void ResetPointerInput();

}  // namespace platform::desktop
