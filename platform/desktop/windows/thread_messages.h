#pragma once
// Thread message queues of the stand-in window system: posted thread and window messages,
// thread and window timers, and the tick clock those timers run on. A thread gets its queue
// with its first PeekMessage or GetMessage; the queue goes with the thread. Low-level mouse
// hooks (low_level_hooks.h) are called from inside GetMessage and PeekMessage of the thread
// that installed them, as the system does.
// The tick clock is the steady clock unless a test takes it over; timers are due on it.
#include <cstdint>

#include "platform/desktop/windows/window_system.h"

namespace platform::desktop {

// ---- tick clock ----

// Milliseconds of the tick clock.
uint64_t GetTickCount64();
// The high-resolution counter (always real time) and its ticks per second.
bool QueryPerformanceCounter(int64_t* value);
bool QueryPerformanceFrequency(int64_t* value);

// Tests: the tick clock stands at startMs and moves only by AdvanceTickClock.
void UseTestTickClock(uint64_t startMs);
// Moves the test clock on and wakes every thread waiting for a timer.
void AdvanceTickClock(uint64_t ms);
// Back to the steady clock.
void UseRealTickClock();

// ---- messages ----

inline constexpr uint32_t kWmNull = 0x0000;
inline constexpr uint32_t kWmDestroy = 0x0002;
inline constexpr uint32_t kWmQuit = 0x0012;
inline constexpr uint32_t kWmTimer = 0x0113;
inline constexpr uint32_t kWmApp = 0x8000;

struct Message {
  WindowHandle window = 0;  // 0: a thread message
  uint32_t message = 0;
  uint64_t wParam = 0;
  int64_t lParam = 0;
};

// This thread's id (never 0).
uint32_t GetCurrentThreadId();

// False when the thread has no queue (it has not asked for messages yet, or it has ended).
bool PostThreadMessage(uint32_t threadId, uint32_t message, uint64_t wParam, int64_t lParam);
// To the thread that created the window; false when the window is not one of this process's.
bool PostMessage(WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam);
void PostQuitMessage(int exitCode);

// Waits for the next message (calling the thread's low-level hooks meanwhile): false for
// kWmQuit, true otherwise. Due timers arrive as kWmTimer with the timer id in wParam.
bool GetMessage(Message* msg);
// The next message without waiting; false when none. Creates the thread's queue.
bool PeekMessage(Message* msg, bool remove);
void TranslateMessage(const Message& msg);
// Runs the window procedure of a window message; 0 for thread messages.
intptr_t DispatchMessage(const Message& msg);

// A timer of the calling thread. window 0: a thread timer, id chosen here and returned; else
// the window's timer with the given id. ms below 10 counts as 10. 0 on failure.
uintptr_t SetTimer(WindowHandle window, uintptr_t id, uint32_t ms);
bool KillTimer(WindowHandle window, uintptr_t id);

// Tests: waits until the thread sits in GetMessage with no message waiting, no timer due and no
// hook call pending; false after timeoutMs (real time) or when the thread has no queue.
bool WaitForThreadIdle(uint32_t threadId, uint32_t timeoutMs);

}  // namespace platform::desktop
