/*
 * Keeps the cursor router's switches, layouts and counters in one process-wide object. Setters
 * store into atomics first and then, where the hook thread has to act, post it a message, so the
 * thread finds the new value when it wakes. A layout is published as a whole through a shared
 * pointer to const data and is not edited afterwards.
 */
#include "host/cursor_router/core/cursor_router_state.h"

#include "host/cursor_router/router_log.h"
#include "platform/desktop/pointer/low_level_hooks.h"
#include "platform/desktop/windows/thread_messages.h"
#include "platform/display/monitor_info.h"

namespace host {
namespace desk = platform::desktop;

namespace {
constexpr size_t kKeptLayouts = 4;
}

CursorRouterState& CursorRouterState::Instance() {
  // Allocated once and not deleted, so it outlives static destruction and a thread still running
  // at exit can go on using it.
  static CursorRouterState* state = new CursorRouterState();
  return *state;
}

CursorRouterState::CursorRouterState() {
  int64_t f = 0;
  // If the query fails, the member keeps its initial value.
  if (desk::QueryPerformanceFrequency(&f) && f > 0) counterFrequency_ = f;
}

CursorLayout CursorRouterState::MakeLayout(std::vector<CursorZone> zones) {
  CursorLayout layout;
  layout.zones = std::move(zones);
  const auto v = platform::display::VirtualScreenMetrics();
  layout.virtualScreen = {v.left, v.top, v.left + v.width, v.top + v.height};
  return layout;
}

void CursorRouterState::ApplyLayout(CursorLayout layout) {
  EnsureHookThread();
  auto published = std::make_shared<const CursorLayout>(std::move(layout));
  {
    std::lock_guard lock(layoutMu_);
    // Readers load one pointer and so see either the old layout or the new one, not a mixture. The
    // list keeps the last four alive: the first layout goes when the fifth is added.
    currentLayout_.store(published);
    keptLayouts_.push_back(published);
    while (keptLayouts_.size() > kKeptLayouts) keptLayouts_.erase(keptLayouts_.begin());
  }
  // Lifted only after the new layout is in place, so routing does not resume on the one from
  // before the display change.
  suspended_.store(false);
  const PixelRect& vs = published->virtualScreen;
  CursorRouterLog("setLayout zones=%d vscreen=(%ld,%ld)-(%ld,%ld) enabled=%d", static_cast<int>(published->zones.size()),
                  static_cast<long>(vs.l), static_cast<long>(vs.t), static_cast<long>(vs.r), static_cast<long>(vs.b),
                  enabled_.load() ? 1 : 0);
  for (const CursorZone& z : published->zones)
    CursorRouterLog("  zone px=(%ld,%ld)-(%ld,%ld) panel=(%.1f,%.1f %.1fx%.1f) img=(%.1f,%.1f %.1fx%.1f)",
                    static_cast<long>(z.l), static_cast<long>(z.t), static_cast<long>(z.r), static_cast<long>(z.b),
                    z.panL, z.panT, z.panW, z.panH, z.imgL, z.imgT, z.imgW, z.imgH);
  PostHookMessage(WM_HOOK_APPLY);
  PostHookMessage(WM_HOOK_REFRESH);
}

void CursorRouterState::SetEnabled(bool on) {
  EnsureHookThread();
  CursorRouterLog("setEnabled %d", on ? 1 : 0);
  enabled_.store(on);
  PostHookMessage(WM_HOOK_APPLY);
}

// Only a stored flag: no message is posted and the hook thread is not started for it.
void CursorRouterState::SetEasyCursor(bool on) {
  CursorRouterLog("setEasyCursor %d", on ? 1 : 0);
  easy_.store(on);
}

void CursorRouterState::SuspendForDisplayChange() {
  CursorRouterLog("suspend (WM_DISPLAYCHANGE)");
  // Lasts until ApplyLayout brings a new layout; the old one stays published meanwhile, so Stats
  // still counts its zones.
  suspended_.store(true);
  PostHookMessage(WM_HOOK_REFRESH);
}

size_t CursorRouterState::KeptLayoutCount() const {
  std::lock_guard lock(layoutMu_);
  return keptLayouts_.size();
}

// Each value is loaded on its own, so a snapshot taken while the pointer moves may mix
// neighbouring moments.
RouterStats CursorRouterState::Stats() const {
  RouterStats s;
  s.installed = hookInstalled_.load();
  s.enabled = enabled_.load();
  s.suspended = suspended_.load();
  const auto layout = currentLayout_.load();
  s.zones = layout ? static_cast<int32_t>(layout->zones.size()) : 0;
  s.events = counters_.events.load();
  s.crosses = counters_.crosses.load();
  s.walls = counters_.walls.load();
  s.easy = easy_.load();
  s.easyCrosses = counters_.easyCrosses.load();
  s.reinstalls = counters_.reinstalls.load();
  s.maxCallbackUs = counters_.maxCallbackUs.load();
  s.ruler = rulerEnabled.load();
  s.offered = desk::MouseHookRefusal() == 0;
  for (int i = 0; i < kPassReasonCount; ++i) s.pass[i] = counters_.pass[i].load();
  return s;
}

bool CursorRouterState::PostHookMessage(uint32_t message) {
  // An id of 0 means there is no thread to post to, and the result is false.
  const uint32_t id = hookThreadId_.load();
  return id != 0 && desk::PostThreadMessage(id, message, 0, 0);
}

void CursorRouterState::SetRulerPillHooks(std::shared_ptr<RulerPillHooks> hooks) {
  std::lock_guard lock(pillsMu_);
  pills_ = std::move(hooks);
}

std::shared_ptr<RulerPillHooks> CursorRouterState::Pills() const {
  std::lock_guard lock(pillsMu_);
  // Returns a shared copy, so hooks in use survive a replacement by SetRulerPillHooks.
  return pills_;
}

void CursorRouterState::ResetForTest() {
  // The thread stops before the state is cleared, so it cannot count or publish into the fresh
  // values.
  StopHookThread();
  {
    std::lock_guard lock(layoutMu_);
    currentLayout_.store(nullptr);
    keptLayouts_.clear();
  }
  enabled_.store(false);
  easy_.store(true);
  suspended_.store(true);
  hookInstalled_.store(false);
  counters_.events.store(0);
  counters_.crosses.store(0);
  counters_.walls.store(0);
  counters_.easyCrosses.store(0);
  counters_.reinstalls.store(0);
  counters_.maxCallbackUs.store(0);
  counters_.badPlacements.store(0);
  lastReinstall_ = 0;
  tickCount_ = 0;
  eventsAtTick_ = 0;
  eventsAtLastStats_ = 0;
  badPlacementsLogged_ = 0;
  lastInstallError_ = 0;
  noHooksSaid_ = false;
  glowRenders_.store(0);
  for (auto& p : counters_.pass) p.store(0);
  {
    std::lock_guard lock(rulerMu);
    interactiveRects.clear();
    labels.clear();
  }
  rulerEnabled.store(false);
  notifyWindow.store(0);
  SetRulerPillHooks(nullptr);
}

}  // namespace host
