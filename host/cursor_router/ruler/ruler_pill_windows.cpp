/*
 * Keeps one small topmost window per pill and turns mouse input on those windows into ruler
 * events. The free functions store rectangles, labels and the switch in the router state and then
 * post a refresh to the hook thread. RefreshPills takes the lit edges, lays out the pills and
 * pairs them with the existing windows by index. Window messages come in through the static
 * procedure, which takes the pill from the window's user data and passes it to Handle. Windows and
 * pill records sit in two vectors of equal length and order, so both must change together.
 */
#include "host/cursor_router/ruler/ruler_pill_windows.h"

#include <atomic>

#include "platform/desktop/windows/layered_windows.h"
#include "platform/desktop/pointer/low_level_hooks.h"
#include "platform/desktop/windows/window_input.h"

namespace host {
namespace {

namespace pd = platform::desktop;

std::atomic<RulerPillWindows*> g_owner{nullptr};

// Layered is needed for UpdateLayeredWindow; no-activate keeps a click on a pill from taking the
// focus from the window in use.
constexpr uint32_t kPillExStyle = pd::kWsExTopmost | pd::kWsExToolWindow | pd::kWsExLayered | pd::kWsExNoActivate;

bool EnsureClass() {
  if (pd::IsClassRegistered(kPillWindowClass)) return true;
  // Registration fails if the class came into being after the check above, so a failure counts
  // only when the class is still absent.
  return pd::RegisterClass(kPillWindowClass, &RulerPillWindows::PillWindowProc) ||
         pd::IsClassRegistered(kPillWindowClass);
}

void PushEvent(const RulerEvent& e) { RulerShared::Instance().Push(e); }

}  // namespace

void SetInteractiveRects(std::vector<PixelRect> rects) {
  CursorRouterState& state = CursorRouterState::Instance();
  state.EnsureHookThread();
  {
    // The lock covers just the swap and is released before the message is posted, so a woken hook
    // thread does not have to wait for it.
    std::lock_guard lock(state.rulerMu);
    state.interactiveRects = std::move(rects);
  }
  if (state.HookThreadId() != 0) state.PostHookMessage(WM_HOOK_REFRESH);
}

void SetRulerLabels(bool on, std::vector<RulerLabel> labels) {
  CursorRouterState& state = CursorRouterState::Instance();
  state.EnsureHookThread();
  {
    std::lock_guard lock(state.rulerMu);
    state.labels = std::move(labels);
  }
  // Set after the labels and before the message, so a refresh started by the message finds both
  // the new names and the new switch.
  state.rulerEnabled.store(on);
  state.PostHookMessage(WM_HOOK_REFRESH);
}

int32_t WorkAreaBand(const CursorZone& z, int32_t side) {
  // Summed in 64 bits because two large 32-bit edges could overflow; l = 1920 and r = 3840 give
  // 2880.
  const int32_t cx = static_cast<int32_t>((static_cast<int64_t>(z.l) + z.r) / 2);
  const int32_t cy = static_cast<int32_t>((static_cast<int64_t>(z.t) + z.b) / 2);
  pd::MonitorInfo info;
  const std::string name = pd::MonitorFromPointNearest(cx, cy);
  if (name.empty() || !pd::GetMonitorInfo(name, &info)) return 0;
  switch (side) {
    case kSideLeft: return info.work.left - info.monitor.left;
    case kSideRight: return info.monitor.right - info.work.right;
    case kSideTop: return info.work.top - info.monitor.top;
    // A monitor bottom of 1080 and a work bottom of 1040 give 40. A side value other than the
    // three above also lands here.
    default: return info.monitor.bottom - info.work.bottom;
  }
}

RulerPillWindows::RulerPillWindows() { g_owner.store(this); }

RulerPillWindows::~RulerPillWindows() {
  RulerPillWindows* self = this;
  // Clears the pointer only while it still names this object, so a newer instance keeps its place.
  // The local copy is needed because a failed exchange writes into it. Windows are not destroyed
  // here; DestroyPills does that.
  g_owner.compare_exchange_strong(self, nullptr);
}

std::vector<RulerPill> RulerPillWindows::Pills() const {
  std::vector<RulerPill> out;
  for (const auto& p : pills_) out.push_back(*p);
  return out;
}

void RulerPillWindows::RefreshPills(const std::vector<EdgeLight>& lights) {
  std::vector<RulerPill> fresh;
  for (const EdgeLight& light : lights) {
    if (!light.active) continue;
    auto placed = PlacePills(light, WorkAreaBand(light.zone, light.side), &MeasurePillText);
    for (auto& p : placed) fresh.push_back(std::move(p));
  }
  // A different count breaks the pairing by index, so a running drag is closed and the windows are
  // built anew. If a window could not be created the count stays short, and the next refresh with
  // the same pills comes back here to try again.
  if (fresh.size() != pills_.size()) {
    EndDrag();
    DropWindows();
    if (!EnsureClass()) return;
    for (RulerPill& p : fresh) {
      const platform::display::Rect r{p.rect.l, p.rect.t, p.rect.r, p.rect.b};
      const pd::WindowHandle w = pd::CreateWindowEx(kPillExStyle, kPillWindowClass, kPillWindowTitle, pd::kWsPopup, r);
      if (w == 0) continue;
      // Held by pointer because the window stores the record's address, which must not move when
      // the vector grows.
      pills_.push_back(std::make_unique<RulerPill>(std::move(p)));
      windows_.push_back(w);
      pd::SetWindowUserData(w, reinterpret_cast<intptr_t>(pills_.back().get()));
      // Drawn while the window is still hidden; the call after it shows the window, so it does not
      // flash up empty.
      Render(pills_.size() - 1);
      pd::SetWindowPos(w, pd::kHwndTopmost, 0, 0, 0, 0, pd::kSwpShowWindow | pd::kSwpNoActivate | pd::kSwpNoMove | pd::kSwpNoSize);
    }
    return;
  }
  for (size_t i = 0; i < fresh.size(); ++i) {
    RulerPill& old = *pills_[i];
    const bool redraw = old.name != fresh[i].name || old.rect.r - old.rect.l != fresh[i].rect.r - fresh[i].rect.l ||
                        old.rect.b - old.rect.t != fresh[i].rect.b - fresh[i].rect.t;
    const bool moved = !(old.rect == fresh[i].rect);
    // Overwrites the record in place, so the address in the window's user data stays valid and a
    // drag in progress keeps its window.
    old = std::move(fresh[i]);
    if (redraw) {
      // Render hands over the position along with the picture, so no separate move is needed.
      Render(i);
    } else if (moved) {
      pd::SetWindowPos(windows_[i], pd::kHwndTopmost, old.rect.l, old.rect.t, 0, 0, pd::kSwpNoActivate | pd::kSwpNoSize);
    }
  }
}

void RulerPillWindows::DestroyPills() {
  EndDrag();
  DropWindows();
}

void RulerPillWindows::RaisePills() {
  for (pd::WindowHandle w : windows_) {
    pd::SetWindowPos(w, pd::kHwndTopmost, 0, 0, 0, 0,
                     pd::kSwpNoSize | pd::kSwpNoMove | pd::kSwpNoActivate | pd::kSwpNoOwnerZOrder);
  }
}

void RulerPillWindows::DropWindows() {
  for (pd::WindowHandle w : windows_) {
    // Cuts the link first: messages sent while the window is being destroyed then find no pill.
    pd::SetWindowUserData(w, 0);
    pd::DestroyWindowEx(w);
  }
  windows_.clear();
  pills_.clear();
}

void RulerPillWindows::Render(size_t i) {
  const RulerPill& p = *pills_[i];
  const QImage image = DrawPill(p);
  if (image.isNull()) return;
  ++renders_;
  pd::UpdateLayeredWindow(windows_[i], p.rect.l, p.rect.t, static_cast<uint32_t>(image.width()),
                          static_cast<uint32_t>(image.height()), image.constBits(),
                          static_cast<uint32_t>(image.bytesPerLine()));
}

void RulerPillWindows::StartDrag(pd::WindowHandle window, const RulerPill& p) {
  dragging_ = true;
  dragWindow_ = window;
  pd::GetCursorPos(&dragStartX_, &dragStartY_);
  // Target, direction and scale are copied, so a refresh that rewrites the pill during the drag
  // does not change what the drag reports.
  dragTarget_ = p.target;
  dragVertical_ = !p.horizontal;
  dragScale_ = DragScale(p);
  pd::SetCapture(window);
  const platform::display::Rect clip{p.zone.l, p.zone.t, p.zone.r, p.zone.b};
  pd::ClipCursor(&clip);
  PushEvent(DragEvent(0, dragTarget_, dragVertical_, dragScale_, 0));
}

void RulerPillWindows::DragUpdate(int32_t phase) {
  if (!dragging_) return;
  // Starting from the press position makes the travel 0 if the call leaves the values unwritten.
  int32_t x = dragStartX_, y = dragStartY_;
  pd::GetCursorPos(&x, &y);
  // Total travel since the press, not since the last event. The difference is taken in 64 bits,
  // which is why DragEvent gets 0 and dMm is set afterwards: 10 pixels to the right at 0.25 mm a
  // pixel give -2.5 mm.
  const int64_t delta = dragVertical_ ? int64_t{y} - dragStartY_ : int64_t{x} - dragStartX_;
  RulerEvent e = DragEvent(phase, dragTarget_, dragVertical_, dragScale_, 0);
  e.dMm = -static_cast<double>(delta) * dragScale_;
  PushEvent(e);
}

void RulerPillWindows::EndDrag() {
  if (!dragging_) return;
  // The closing event must go out while dragging_ is still true, or DragUpdate would drop it. The
  // flag then falls before the capture is released, because the release sends a capture-changed
  // message that calls EndDrag again.
  DragUpdate(2);
  dragging_ = false;
  pd::ClipCursor(nullptr);
  if (pd::GetCapture() == dragWindow_) pd::ReleaseCapture();
  dragWindow_ = 0;
}

intptr_t RulerPillWindows::PillWindowProc(pd::WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam) {
  RulerPillWindows* owner = g_owner.load();
  auto* pill = reinterpret_cast<RulerPill*>(pd::GetWindowUserData(window));
  if (!owner) pill = nullptr;
  switch (message) {
    case pd::kWmPaint:
      return 0;
    case pd::kWmEraseBkgnd:
      return 1;
    case pd::kWmMouseActivate:
      // The click does not activate the window but is still delivered, so the press reaches
      // StartDrag.
      return pd::kMaNoActivate;
    case pd::kWmDpiChanged:
      return 0;
    default:
      break;
  }
  if (!owner) return 0;
  return owner->Handle(window, pill, message, wParam, lParam);
}

intptr_t RulerPillWindows::Handle(pd::WindowHandle window, RulerPill* pill, uint32_t message, uint64_t wParam,
                                  int64_t lParam) {
  switch (message) {
    case pd::kWmSetCursor:
      // The low word of lParam is the hit-test code; 1 is the client area.
      if (pill && (static_cast<uint64_t>(lParam) & 0xFFFF) == 1) {
        pd::SetCursor(pd::LoadCursor(pill->horizontal ? pd::kIdcSizeWe : pd::kIdcSizeNs));
        return 1;
      }
      pd::SetCursor(pd::LoadCursor(pd::kIdcArrow));
      return 0;
    case pd::kWmLButtonDown:
      if (pill) StartDrag(window, *pill);
      return 0;
    case pd::kWmMouseMove:
      DragUpdate(1);
      return 0;
    case pd::kWmLButtonUp:
      EndDrag();
      return 0;
    case pd::kWmCaptureChanged:
      // lParam names the window that gains the capture; when it is this one, nothing was lost.
      if (static_cast<pd::WindowHandle>(lParam) == window) return 0;
      EndDrag();
      return 0;
    case pd::kWmMouseWheel: {
      // A turn during a drag is dropped before it can change the remainder.
      if (!pill || dragging_) return 0;
      RulerEvent e;
      if (WheelEvent(*pill, pd::WheelDelta(wParam), pd::ParamX(lParam), pd::ParamY(lParam), &wheelRemainder_, &e)) {
        PushEvent(e);
      }
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace host
