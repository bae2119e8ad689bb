// The hook thread: installs and removes the low-level mouse hook, watches that the system has
// not dropped it, writes the statistics line, and shows the edge lights while the ruler is on.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "host/cursor_router/core/cursor_router_state.h"
#include "host/cursor_router/router_log.h"
#include "platform/desktop/windows/layered_windows.h"
#include "platform/desktop/pointer/low_level_hooks.h"
#include "platform/desktop/windows/thread_messages.h"
#include "platform/process/thread_priority.h"

namespace host {
namespace desk = platform::desktop;

namespace {

constexpr uint32_t kHousekeepingMs = 1000;
// Fifteen characters, the most a Linux thread name can hold besides its terminating null; with a
// longer one pthread_setname_np fails and the thread keeps its old name.
constexpr const char* kHookThreadName = "qel-cursor-hook";
constexpr uint32_t kLedMs = 60;
constexpr uint64_t kWatchdogGapMs = 5000;
// A move still on its way to the hook: how long the watchdog waits for it, and how often it looks.
constexpr int kMoveOnItsWayMs = 300;
constexpr int kMoveOnItsWayStepMs = 10;
// Counted in housekeeping ticks: ten ticks of 1000 ms make a statistics line due about every ten
// seconds.
constexpr uint32_t kStatsTicks = 10;
constexpr uint32_t kStartWaitMs = 2000;
constexpr const char* kLedClass = "QelEdgeLed";

constexpr uint32_t kWmPaint = 0x000F;
constexpr uint32_t kWmEraseBkgnd = 0x0014;
constexpr uint32_t kWmMouseActivate = 0x0021;
constexpr uint32_t kWmDpiChanged = 0x02E0;
constexpr intptr_t kMaNoActivate = 3;
constexpr intptr_t kHtTransparent = -1;

intptr_t LedWindowProc(desk::WindowHandle, uint32_t message, uint64_t, int64_t) {
  switch (message) {
    case kWmPaint: return 0;
    case kWmEraseBkgnd: return 1;
    case kWmMouseActivate: return kMaNoActivate;
    case desk::kWmNcHitTest: return kHtTransparent;  // the pointer goes through the light
    case kWmDpiChanged: return 0;
    default: return 0;
  }
}

}  // namespace

// The handshake between EnsureHookThread and the new thread; ready is written and read under mu.
struct CursorRouterState::HookThreadStart {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
};

// Does nothing while a thread is there to be joined. It holds threadStartMu_ during the wait, so a
// StopHookThread called meanwhile waits too.
void CursorRouterState::EnsureHookThread() {
  std::lock_guard lock(threadStartMu_);
  if (hookThread_.joinable()) return;
  quitRequested_.store(false);
  // Shared with the thread: it stays valid should the wait below give up first.
  auto start = std::make_shared<HookThreadStart>();
  try {
    hookThread_ = std::thread([this, start] { HookThreadBody(start); });
  } catch (const std::system_error& e) {
    // Without the thread nothing routes, lights or reports; the next call tries again.
    CursorRouterLog("hook thread: cannot start (%s)", e.what());
    return;
  }
  std::unique_lock wait(start->mu);
  // The predicate is tested under the mutex, so a thread that became ready before this line is not
  // missed. After a timeout the thread still counts as started, though HookThreadId may still be
  // 0.
  start->cv.wait_for(wait, std::chrono::milliseconds(kStartWaitMs), [&] { return start->ready; });
}

// Must not be called on the hook thread, which cannot join itself. The flag is set before the id
// is read: a thread that has not published its id yet finds the flag at its loop condition.
void CursorRouterState::StopHookThread() {
  std::lock_guard lock(threadStartMu_);
  if (!hookThread_.joinable()) return;
  quitRequested_.store(true);
  // The thread either sees the request before its loop or gets the message in it.
  while (hookThreadId_.load() != 0 && !PostHookMessage(WM_HOOK_QUIT))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  hookThread_.join();
}

void CursorRouterState::HookThreadBody(const std::shared_ptr<HookThreadStart>& start) {
  desk::Message msg;
  desk::PeekMessage(&msg, false);  // makes the queue
  pthread_setname_np(pthread_self(), kHookThreadName);
  // Published only after the queue exists, so a message posted to this id finds a queue to land
  // in.
  hookThreadId_.store(desk::GetCurrentThreadId());
  {
    std::lock_guard lock(start->mu);
    start->ready = true;
  }
  start->cv.notify_all();
  // Raised after the starter was let go: asking RealtimeKit is a bus call.
  CursorRouterLog("hook thread priority: %s",
                  platform::process::SetCurrentThreadPriority(platform::process::ThreadPriority::Highest).text.c_str());
  housekeepingTimer_ = desk::SetTimer(0, 0, kHousekeepingMs);

  // GetMessage blocks until something arrives, so the flag alone cannot end a waiting loop;
  // StopHookThread therefore posts WM_HOOK_QUIT as well.
  while (!quitRequested_.load() && desk::GetMessage(&msg)) {
    if (msg.window == 0 && msg.message == WM_HOOK_QUIT) break;
    if (msg.window == 0 && msg.message == WM_HOOK_APPLY) {
      ApplyHook();
    } else if (msg.message == desk::kWmTimer && msg.window != 0) {
      // Timers that belong to a window go to its procedure. Taking them out first keeps a window's
      // timer id from being mistaken for one of the two thread timers compared below.
      desk::TranslateMessage(msg);
      desk::DispatchMessage(msg);
    } else if (msg.message == desk::kWmTimer && ledTimer_ != 0 && msg.wParam == ledTimer_) {
      // One pulse value for the whole pass, so the lights brighten and fade in step.
      const double x = GlowPulse(desk::GetTickCount64());
      for (size_t i = 0; i < lights_.size(); ++i) ShowGlow(i, x);
    } else if (msg.message == desk::kWmTimer && msg.wParam == housekeepingTimer_) {
      HousekeepingTick();
    } else if (msg.window == 0 && msg.message == WM_HOOK_REFRESH) {
      RefreshLights();
    } else {
      desk::TranslateMessage(msg);
      desk::DispatchMessage(msg);
    }
  }

  desk::KillTimer(0, housekeepingTimer_);
  housekeepingTimer_ = 0;
  // Windows and hook are torn down here because this thread made them. The id is cleared last, so
  // it stays non-zero while the teardown runs.
  DestroyLights();
  RemoveHook();
  hookThreadId_.store(0);
}

// Brings the hook in line with the switch and the layout, and may be asked repeatedly. An
// installed hook stays when only the layout changes, since RouteMouseMove loads the current layout
// for each move.
void CursorRouterState::ApplyHook() {
  const auto layout = currentLayout_.load();
  if (enabled_.load() && layout && layout->zones.size() >= 2) {
    if (hook_ != 0) return;
    if (desk::DesktopHasMouseHooks()) {
      InstallHook();
    } else if (!noHooksSaid_) {
      // Not a failure: this desktop moves the pointer across its monitors itself.
      noHooksSaid_ = true;
      CursorRouterLog("router off: this desktop has no pointer hook; the pointer crosses as the desktop moves it");
    }
  } else {
    RemoveHook();
  }
}

void CursorRouterState::InstallHook() {
  int error = 0;
  hook_ = desk::SetWindowsHookEx(&CursorRouterState::LowLevelMouseProc, &error);
  hookInstalled_.store(hook_ != 0);
  // A refusal is said once, not at every layout that asks again.
  if (hook_ != 0 || error != lastInstallError_)
    CursorRouterLog("install hook -> %s (err %lu)", hook_ != 0 ? "OK" : "FAIL", static_cast<unsigned long>(error));
  if (hook_ == 0 && error != lastInstallError_)
    CursorRouterLog("router off: the system refuses the pointer hook; the pointer crosses as the system moves it");
  lastInstallError_ = hook_ != 0 ? 0 : error;
  // Gives the watchdog a fresh baseline, so movement from before the installation is not taken for
  // moves the hook missed.
  eventsAtTick_ = counters_.events.load();
  desk::GetCursorPos(&lastX_, &lastY_);
}

void CursorRouterState::RemoveHook() {
  if (hook_ == 0) return;
  CursorRouterLog("uninstall hook");
  desk::UnhookWindowsHookEx(hook_);
  hook_ = 0;
  hookInstalled_.store(false);
}

// Blocks the hook thread while it looks: up to 30 rounds of 10 ms, then one last look after the
// final sleep. It returns as soon as the counter changes.
bool CursorRouterState::MoveArrives(uint64_t events) {
  // On the X desktop the hook hears of a move after the server made it (a warp by another
  // program once the barriers' thread looked): one made in the last moments may be on its way.
  desk::Message msg;
  for (int i = 0; i * kMoveOnItsWayStepMs < kMoveOnItsWayMs; ++i) {
    desk::PeekMessage(&msg, false);  // runs the hook calls that wait
    if (counters_.events.load() != events) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(kMoveOnItsWayStepMs));
  }
  desk::PeekMessage(&msg, false);
  return counters_.events.load() != events;
}

// Runs about once a second: the watchdog and the statistics only while a hook is installed, the
// report of failed placements and the raising of the windows on every tick.
void CursorRouterState::HousekeepingTick() {
  if (hook_ != 0) {
    // Seeded with the last position, so a read that leaves them untouched counts as a pointer at
    // rest.
    int32_t x = lastX_, y = lastY_;
    desk::GetCursorPos(&x, &y);
    const uint64_t events = counters_.events.load();
    const uint64_t now = desk::GetTickCount64();
    // The pointer moved for a whole second and no move reached the hook: the system dropped it.
    bool silent = (x != lastX_ || y != lastY_) && events == eventsAtTick_ && now - lastReinstall_ > kWatchdogGapMs;
    // The costly wait is made only once the cheap signs agree: the pointer is elsewhere, the
    // counter stands still and the last reinstall is more than 5000 ms ago.
    if (silent) silent = !MoveArrives(events);
    if (silent) {
      CursorRouterLog("watchdog: hook im lang ma con tro doi -> cai lai");
      RemoveHook();
      InstallHook();
      lastReinstall_ = now;
      counters_.reinstalls.fetch_add(1);
    }
    lastX_ = x;
    lastY_ = y;
    // Stores the count read at the start of the tick. Moves that came in during MoveArrives thus
    // show as progress at the next tick.
    eventsAtTick_ = events;
    if (++tickCount_ >= kStatsTicks) {
      tickCount_ = 0;
      // With no new events since the last line nothing is written, so an idle desktop does not
      // fill the log.
      if (events != eventsAtLastStats_) {
        eventsAtLastStats_ = events;
        char line[512];
        int n = std::snprintf(line, sizeof line, "stats events=%llu crosses=%llu walls=%llu maxCb=%lldus pass:",
                              static_cast<unsigned long long>(events),
                              static_cast<unsigned long long>(counters_.crosses.load()),
                              static_cast<unsigned long long>(counters_.walls.load()),
                              static_cast<long long>(counters_.maxCallbackUs.load()));
        // snprintf returns the length it wanted, which may exceed the space left. Stopping at 488
        // keeps line + n inside the 512 bytes whenever another word is added.
        for (int i = 0; i < kPassReasonCount && n >= 0 && n < 488; ++i)
          n += std::snprintf(line + n, sizeof line - n, " %s=%llu", PassReasonWord(static_cast<PassReason>(i)),
                             static_cast<unsigned long long>(counters_.pass[i].load()));
        CursorRouterLog("%s", line);
      }
    }
  }
  // Moves that would have put the pointer off the desktop were failed on the move path.
  const uint64_t bad = counters_.badPlacements.load();
  // However many moves failed since the last tick, they give one line with the latest point and
  // the running total.
  if (bad != badPlacementsLogged_) {
    badPlacementsLogged_ = bad;
    CursorRouterLog("placement outside the desktop at (%ld,%ld): move failed (%llu so far)",
                    static_cast<long>(badX_.load()), static_cast<long>(badY_.load()),
                    static_cast<unsigned long long>(bad));
  }
  constexpr uint32_t kRaise = desk::kSwpNoSize | desk::kSwpNoMove | desk::kSwpNoActivate | desk::kSwpNoOwnerZOrder;
  // The lights are raised before the pills, so the pills end up above them.
  for (desk::WindowHandle w : ledWindows_) desk::SetWindowPos(w, desk::kHwndTopmost, 0, 0, 0, 0, kRaise);
  if (auto pills = Pills()) pills->RaisePills();
}

// Works in two stages: windows are rebuilt only when the set of lit edges changed, and a glow is
// rendered only when its cache key changed. A refresh that alters nothing visible therefore costs
// little.
void CursorRouterState::RefreshLights() {
  const auto layout = currentLayout_.load();
  if (!rulerEnabled.load() || suspended_.load() || !layout || layout->zones.size() < 2) {
    DestroyLights();
    return;
  }
  if (!desk::IsClassRegistered(kLedClass) && !desk::RegisterClass(kLedClass, &LedWindowProc)) return;

  std::vector<PixelRect> interactive;
  std::vector<RulerLabel> names;
  {
    // Copied so that the lock is held only briefly; the platform thread need not wait for the
    // window and rendering work below.
    std::lock_guard lock(rulerMu);
    interactive = interactiveRects;
    names = labels;
  }
  std::vector<EdgeLight> lights = FindEdgeLights(*layout, interactive, names);

  bool same = lights.size() == lights_.size();
  for (size_t i = 0; same && i < lights.size(); ++i)
    same = lights[i].zone.Pixels() == lights_[i].zone.Pixels() && lights[i].side == lights_[i].side;
  if (same) {
    // The windows stay, but the new lights are taken over because segments, names and the active
    // flag may have changed.
    lights_ = std::move(lights);
  } else {
    for (desk::WindowHandle w : ledWindows_) desk::DestroyWindowEx(w);
    ledWindows_.clear();
    lights_.clear();
    cacheKeys_.clear();
    glows_.clear();
    constexpr uint32_t kExStyle = desk::kWsExTopmost | desk::kWsExTransparent | desk::kWsExToolWindow |
                                  desk::kWsExLayered | desk::kWsExNoActivate;
    for (EdgeLight& light : lights) {
      const PixelRect& s = light.strip;
      const desk::WindowHandle w =
          desk::CreateWindowEx(kExStyle, kLedClass, "QEL led", desk::kWsPopup, {s.l, s.t, s.r, s.b});
      // A light without a window is dropped, which keeps lights_ and ledWindows_ matched by index.
      // The next refresh then finds a different number of lights, rebuilds them and tries again.
      if (w == 0) continue;
      ledWindows_.push_back(w);
      lights_.push_back(std::move(light));
    }
  }
  cacheKeys_.resize(lights_.size());
  glows_.resize(lights_.size());

  const double x = GlowPulse(desk::GetTickCount64());
  for (size_t i = 0; i < lights_.size(); ++i) {
    std::string key = LightCacheKey(lights_[i]);
    if (key == cacheKeys_[i]) continue;
    cacheKeys_[i] = std::move(key);
    RenderGlow(lights_[i], &glows_[i]);
    glowRenders_.fetch_add(1);
    ShowGlow(i, x);
    // Shown only after ShowGlow has given the window its picture, so it does not come up without
    // one.
    desk::SetWindowPos(ledWindows_[i], desk::kHwndTopmost, 0, 0, 0, 0,
                       desk::kSwpShowWindow | desk::kSwpNoActivate | desk::kSwpNoMove | desk::kSwpNoSize);
  }

  if (!ledWindows_.empty() && ledTimer_ == 0) ledTimer_ = desk::SetTimer(0, 0, kLedMs);
  if (ledWindows_.empty() && ledTimer_ != 0) {
    desk::KillTimer(0, ledTimer_);
    ledTimer_ = 0;
  }
  if (auto pills = Pills()) pills->RefreshPills(lights_);
}

// Also serves when nothing is shown: the lists are empty and the timer is 0. The pills go first,
// while the lights they belong to still exist.
void CursorRouterState::DestroyLights() {
  if (auto pills = Pills()) pills->DestroyPills();
  for (desk::WindowHandle w : ledWindows_) desk::DestroyWindowEx(w);
  ledWindows_.clear();
  lights_.clear();
  cacheKeys_.clear();
  glows_.clear();
  if (ledTimer_ != 0) {
    desk::KillTimer(0, ledTimer_);
    ledTimer_ = 0;
  }
}

void CursorRouterState::ShowGlow(size_t i, double x) {
  if (i >= lights_.size() || i >= glows_.size() || i >= ledWindows_.size()) return;
  const EdgeLight& light = lights_[i];
  const GlowImage& glow = glows_[i];
  const int32_t w = light.strip.r - light.strip.l, h = light.strip.b - light.strip.t;
  // BlendGlow writes as many bytes as the glow holds, so a glow of another size than the strip
  // must not reach frame_.
  if (glow.w != w || glow.h != h || w < 1 || h < 1) return;
  frame_.resize(static_cast<size_t>(w) * h * 4);
  BlendGlow(glow, x, frame_.data());
  desk::UpdateLayeredWindow(ledWindows_[i], light.strip.l, light.strip.t, static_cast<uint32_t>(w),
                            static_cast<uint32_t>(h), frame_.data(), static_cast<uint32_t>(w) * 4);
}

}  // namespace host
