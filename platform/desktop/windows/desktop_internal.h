#pragma once
// Seams between the stand-in's message queues, hooks and windows (not for callers).
#include <cstdint>
#include <string>

#include "platform/desktop/windows/layered_windows.h"
#include "platform/desktop/pointer/low_level_hooks.h"
#include "platform/desktop/windows/thread_messages.h"

namespace platform::desktop::internal {

// Runs proc on the thread's message loop and waits up to timeoutMs for its answer. False when
// the thread has no queue or did not answer in time (the call is then dropped or ignored).
bool CallHookOnThread(uint32_t threadId, LowLevelMouseProc proc, uint32_t message, const MouseHookData& data,
                      uint32_t timeoutMs, intptr_t* answer);

// The thread that owns a window of this process and its procedure; false when unknown.
bool WindowOwner(WindowHandle window, uint32_t* threadId, WindowProc* proc);
// The error hooks are refused with now (0: accepted).
int RefusedMouseHookError();

// Windows with extended styles in the shared window list (created hidden).
WindowHandle CreateStyledWindow(const std::string& windowClass, const std::string& title, uint32_t exStyle,
                                const display::Rect& rect);
bool GetStyledWindow(WindowHandle window, uint32_t* exStyle, std::string* title);
// Moves (rect not null), raises to the top of the topmost band, shows.
bool PlaceWindow(WindowHandle window, const display::Rect* rect, bool raiseTop, bool show);

// Drops the timers of a window from its thread's queue.
void ForgetWindowTimers(uint32_t threadId, WindowHandle window);

}  // namespace platform::desktop::internal
