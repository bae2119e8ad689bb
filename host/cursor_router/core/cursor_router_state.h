#pragma once
// The cursor router's process-wide state, reached through CursorRouterState::Instance (made on
// first use, never destroyed): the published layouts, the switches, the counters, the hook
// thread with its hook, edge lights and housekeeping, and the ruler data the pills draw from.
//
// Lifetimes: a published layout is shared-owned; readers hold it for as long as they use it, so
// publication never frees a layout under a reader (the last four stay alive regardless). The
// hook thread is started by the first EnsureHookThread and stopped and joined by
// StopHookThread (the plugin's destructor); it owns the hook, its timers, the light windows and
// whatever the pill hooks make on it.
// Threads: the setters run on the platform thread; RouteMouseMove and LowLevelMouseProc on the
// hook thread, without locks.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/cursor_router/core/cursor_layout.h"
#include "host/cursor_router/lights/edge_lights.h"
#include "platform/desktop/windows/window_system.h"

namespace host {

// Thread messages of the hook thread.
inline constexpr uint32_t WM_HOOK_APPLY = 0x8001;
inline constexpr uint32_t WM_HOOK_QUIT = 0x8002;
inline constexpr uint32_t WM_HOOK_REFRESH = 0x8003;

// The ruler pills' side on the hook thread; every call arrives there.
class RulerPillHooks {
 public:
  virtual ~RulerPillHooks() = default;
  // Last step of a refresh that shows lights: the present lights (active ones carry pills),
  // the ruler data as copied under the ruler lock for this refresh.
  virtual void RefreshPills(const std::vector<EdgeLight>& lights) = 0;
  // The lights go (ruler off, suspension, fewer than two zones, thread end): end a running
  // drag with its final event and destroy every pill.
  virtual void DestroyPills() = 0;
  // Housekeeping tick: raise every pill window to the top.
  virtual void RaisePills() = 0;
};

// What getStats reports, plus the pass counters in PassReason order.
struct RouterStats {
  bool installed = false;
  bool enabled = false;
  bool suspended = true;
  int32_t zones = 0;
  uint64_t events = 0, crosses = 0, walls = 0;
  bool easy = true;
  uint64_t easyCrosses = 0, reinstalls = 0, maxCallbackUs = 0;
  bool ruler = false;
  bool offered = true;  // the system offers pointer hooks (without them the router is off)
  uint64_t pass[kPassReasonCount] = {};
};

class CursorRouterState {
 public:
  static CursorRouterState& Instance();

  // ---- layouts and switches (platform thread) ----

  // A layout of the given zones (invalid ones already dropped) with the virtual screen read
  // from the system metrics now.
  static CursorLayout MakeLayout(std::vector<CursorZone> zones);
  void ApplyLayout(CursorLayout layout);
  void SetEnabled(bool on);
  void SetEasyCursor(bool on);
  // The desktop changed: every move passes as "disabled" until the next layout.
  void SuspendForDisplayChange();

  // The layout in force, or none; hold it while using it.
  std::shared_ptr<const CursorLayout> CurrentLayout() const { return currentLayout_.load(); }
  // Layouts kept alive by publication (at most four, the current one last).
  size_t KeptLayoutCount() const;

  bool Enabled() const { return enabled_.load(); }
  bool Easy() const { return easy_.load(); }
  bool Suspended() const { return suspended_.load(); }
  bool HookInstalled() const { return hookInstalled_.load(); }

  RouterStats Stats() const;
  RouterCounters& Counters() { return counters_; }

  // ---- routing (hook thread) ----

  // The decision for one move: true swallows it. Counts the decision.
  bool RouteMouseMove(const platform::desktop::MouseHookData& data);
  // The hook procedure.
  static intptr_t LowLevelMouseProc(int code, uint32_t message, const platform::desktop::MouseHookData& data);

  // ---- hook thread (platform thread) ----

  // Starts the hook thread once; waits up to 2000 ms for it to run.
  void EnsureHookThread();
  // Posts WM_HOOK_QUIT and joins the thread; a later EnsureHookThread starts a new one.
  void StopHookThread();
  // 0 until the thread runs.
  uint32_t HookThreadId() const { return hookThreadId_.load(); }
  // Posts a thread message to the hook thread; false when it does not run.
  bool PostHookMessage(uint32_t message);

  // ---- ruler (data shared with the platform thread) ----

  std::mutex rulerMu;                        // guards the two lists below
  std::vector<PixelRect> interactiveRects;   // monitors whose edges carry pills
  std::vector<RulerLabel> labels;            // names matched by rectangle
  std::atomic<bool> rulerEnabled{false};
  // Installed by the pills before the ruler is switched on; called on the hook thread.
  void SetRulerPillHooks(std::shared_ptr<RulerPillHooks> hooks);
  // The plugin's notify window, for the hook thread to post ruler events to.
  std::atomic<platform::desktop::WindowHandle> notifyWindow{0};

  // The edge lights shown now and their windows (hook thread; tests read them when it is idle).
  const std::vector<EdgeLight>& Lights() const { return lights_; }
  const std::vector<platform::desktop::WindowHandle>& LightWindows() const { return ledWindows_; }
  bool LightTimerRunning() const { return ledTimer_ != 0; }
  uint64_t GlowRenders() const { return glowRenders_.load(); }

  // Tests: stops the thread and forgets layouts, switches, ruler data and counters.
  void ResetForTest();

 private:
  CursorRouterState();
  struct HookThreadStart;

  void HookThreadBody(const std::shared_ptr<HookThreadStart>& start);
  void ApplyHook();
  void InstallHook();
  void RemoveHook();
  void HousekeepingTick();
  // True when a move reaches the hook within a moment (the events counter leaves `events`).
  bool MoveArrives(uint64_t events);
  void RefreshLights();
  void DestroyLights();
  void ShowGlow(size_t i, double x);
  std::shared_ptr<RulerPillHooks> Pills() const;

  // layouts
  std::atomic<std::shared_ptr<const CursorLayout>> currentLayout_;
  mutable std::mutex layoutMu_;
  std::vector<std::shared_ptr<const CursorLayout>> keptLayouts_;  // oldest first

  std::atomic<bool> enabled_{false};
  std::atomic<bool> easy_{true};
  std::atomic<bool> suspended_{true};
  std::atomic<bool> hookInstalled_{false};
  int64_t counterFrequency_ = 1;
  RouterCounters counters_;

  // hook thread
  std::mutex threadStartMu_;
  std::thread hookThread_;
  std::atomic<uint32_t> hookThreadId_{0};
  std::atomic<bool> quitRequested_{false};
  uint64_t hook_ = 0;  // hook thread only
  int lastInstallError_ = 0;  // hook thread only: the last refusal's error, 0 after a success
  bool noHooksSaid_ = false;  // hook thread only: a desktop without hooks was said
  uintptr_t housekeepingTimer_ = 0;
  uintptr_t ledTimer_ = 0;
  int32_t lastX_ = 0, lastY_ = 0;
  uint64_t eventsAtTick_ = 0;
  uint64_t lastReinstall_ = 0;
  uint32_t tickCount_ = 0;
  uint64_t eventsAtLastStats_ = 0;
  uint64_t badPlacementsLogged_ = 0;
  std::atomic<int32_t> badX_{0}, badY_{0};  // the last landing point outside the desktop

  // lights (hook thread)
  std::vector<platform::desktop::WindowHandle> ledWindows_;
  std::vector<EdgeLight> lights_;
  std::vector<std::string> cacheKeys_;
  std::vector<GlowImage> glows_;
  std::vector<uint8_t> frame_;  // the blended frame being shown
  std::atomic<uint64_t> glowRenders_{0};

  mutable std::mutex pillsMu_;
  std::shared_ptr<RulerPillHooks> pills_;
};

}  // namespace host
