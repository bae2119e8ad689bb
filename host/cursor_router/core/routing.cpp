// The decision for every pointer move: pass, cross onto the monitor that physically touches
// the edge, or hold the pointer at the edge. Runs on the hook thread for every move of the
// desktop: no lock, no allocation, no log, no I/O beyond the pointer and key reads.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "host/cursor_router/core/cursor_router_state.h"
#include "host/input/injected_input_tag.h"
#include "platform/desktop/pointer/input_injection.h"
#include "platform/desktop/pointer/low_level_hooks.h"
#include "platform/desktop/windows/thread_messages.h"

namespace host {
namespace desk = platform::desktop;

namespace {

constexpr uint64_t kPenTouchMask = 0xFFFFFF00;
constexpr int64_t kJumpPx = 400;
constexpr double kEdgeTolMm = 1.0;
constexpr uint32_t kCursorSuppressed = 0x00000002;

template <typename T>
T Clamp(T v, T lo, T hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// Where a move leaves its zone, along one axis. Horizontal: the crossing is through the left
// or right edge; along = the millimetre height at which it leaves.
struct Exit {
  bool horizontal = true;
  bool forward = true;  // right or down
  double along = 0;     // G
  double edge = 0;      // S's panel edge
  double overshootMm = 0;
};

Exit ExitOf(const CursorZone& s, int64_t x, int64_t y, bool horizontal) {
  Exit e;
  e.horizontal = horizontal;
  if (horizontal) {
    const int32_t yc = static_cast<int32_t>(Clamp<int64_t>(y, s.t, static_cast<int64_t>(s.b) - 1));
    e.along = s.RowMm(yc);
    e.forward = x >= s.r;
    e.edge = e.forward ? s.panL + s.panW : s.panL;
    const int64_t a = e.forward ? x - s.r : s.l - x - 1;
    e.overshootMm = static_cast<double>(a) * s.imgW / (s.r - s.l);
  } else {
    const int32_t xc = static_cast<int32_t>(Clamp<int64_t>(x, s.l, static_cast<int64_t>(s.r) - 1));
    e.along = s.ColumnMm(xc);
    e.forward = y >= s.b;
    e.edge = e.forward ? s.panT + s.panH : s.panT;
    const int64_t a = e.forward ? y - s.b : s.t - y - 1;
    e.overshootMm = static_cast<double>(a) * s.imgH / (s.b - s.t);
  }
  return e;
}

double FacingEdge(const CursorZone& q, const Exit& e) {
  if (e.horizontal) return e.forward ? q.panL : q.panL + q.panW;
  return e.forward ? q.panT : q.panT + q.panH;
}

// The panel's extent along the edge.
void AlongRange(const CursorZone& q, const Exit& e, double* lo, double* hi) {
  *lo = e.horizontal ? q.panT : q.panL;
  *hi = *lo + (e.horizontal ? q.panH : q.panW);
}

}  // namespace

bool CursorRouterState::RouteMouseMove(const desk::MouseHookData& data) {
  auto pass = [this](PassReason r) {
    counters_.pass[static_cast<int>(r)].fetch_add(1);
    return false;
  };
  if (!enabled_.load() || suspended_.load()) return pass(PassReason::kDisabled);
  const std::shared_ptr<const CursorLayout> held = currentLayout_.load();
  if (!held) return pass(PassReason::kNoLayout);
  const CursorLayout& layout = *held;

  int32_t px = 0, py = 0;
  if (!desk::GetCursorPos(&px, &py)) return pass(PassReason::kNoZone);
  const int si = ZoneAt(layout, px, py);
  if (si < 0) return pass(PassReason::kNoZone);
  const CursorZone& s = layout.zones[si];

  const int64_t x = data.x, y = data.y;
  if (s.Pixels().Contains(data.x, data.y)) return pass(PassReason::kInside);
  if ((data.extraInfo & kPenTouchMask) == desk::kPenTouchSignature) return pass(PassReason::kTouch);
  if (data.extraInfo == InjectedInputTag) return pass(PassReason::kTag);
  if (desk::GetAsyncKeyState(desk::kVkControl) & 0x8000) return pass(PassReason::kCtrl);
  desk::CursorInfo info;
  if (desk::GetCursorInfo(&info) && !(info.flags & (desk::kCursorShowing | kCursorSuppressed)))
    return pass(PassReason::kHidden);
  platform::display::Rect clip;
  const PixelRect& vs = layout.virtualScreen;
  if (desk::GetClipCursor(&clip) &&
      !(clip.left <= vs.l && clip.top <= vs.t && clip.right >= vs.r && clip.bottom >= vs.b))
    return pass(PassReason::kClip);

  const int64_t dx = x < s.l ? x - s.l : (x >= s.r ? x - s.r + 1 : 0);
  const int64_t dy = y < s.t ? y - s.t : (y >= s.b ? y - s.b + 1 : 0);
  if (std::max(std::llabs(dx), std::llabs(dy)) > kJumpPx) return pass(PassReason::kJump);
  const Exit e = ExitOf(s, x, y, std::llabs(dx) >= std::llabs(dy));

  // The pointer goes only to a point of the desktop; a layout that does not match it fails
  // the move here and the hook thread logs it.
  auto place = [&](int32_t nx, int32_t ny, std::atomic<uint64_t>& counter) {
    if (!vs.Contains(nx, ny)) {
      counters_.badPlacements.fetch_add(1);
      badX_.store(nx);
      badY_.store(ny);
      return true;
    }
    desk::SetCursorPos(nx, ny);
    counter.fetch_add(1);
    return true;
  };

  // Cross onto the neighbour whose panel touches this edge at the height the pointer leaves.
  for (size_t i = 0; i < layout.zones.size(); ++i) {
    if (static_cast<int>(i) == si) continue;
    const CursorZone& q = layout.zones[i];
    if (std::fabs(FacingEdge(q, e) - e.edge) > kEdgeTolMm) continue;
    double lo = 0, hi = 0;
    AlongRange(q, e, &lo, &hi);
    if (!(lo <= e.along && e.along < hi)) continue;
    int32_t nx = 0, ny = 0;
    if (e.horizontal) {
      const int64_t in = std::llround(e.overshootMm * (q.r - q.l) / q.imgW);
      const int64_t cx = e.forward ? q.l + in : static_cast<int64_t>(q.r) - 1 - in;
      nx = static_cast<int32_t>(Clamp<int64_t>(cx, q.l, static_cast<int64_t>(q.r) - 1));
      ny = q.MmRow(e.along);
    } else {
      const int64_t in = std::llround(e.overshootMm * (q.b - q.t) / q.imgH);
      const int64_t cy = e.forward ? q.t + in : static_cast<int64_t>(q.b) - 1 - in;
      ny = static_cast<int32_t>(Clamp<int64_t>(cy, q.t, static_cast<int64_t>(q.b) - 1));
      nx = q.MmColumn(e.along);
    }
    return place(nx, ny, counters_.crosses);
  }

  // Easy crossing: the nearest neighbour along this edge, onto its first row or column.
  if (easy_.load()) {
    int best = -1;
    double bestGap = 0;
    for (size_t i = 0; i < layout.zones.size(); ++i) {
      if (static_cast<int>(i) == si) continue;
      const CursorZone& q = layout.zones[i];
      if (std::fabs(FacingEdge(q, e) - e.edge) > kEdgeTolMm) continue;
      double lo = 0, hi = 0;
      AlongRange(q, e, &lo, &hi);
      const double gap = e.along < lo ? lo - e.along : (e.along < hi ? 0 : e.along - hi);
      if (best < 0 || gap < bestGap) {
        best = static_cast<int>(i);
        bestGap = gap;
      }
    }
    if (best >= 0) {
      const CursorZone& q = layout.zones[best];
      int32_t nx = 0, ny = 0;
      if (e.horizontal) {
        nx = e.forward ? q.l : q.r - 1;
        ny = q.MmRow(Clamp(e.along, q.imgT, q.imgT + q.imgH));
      } else {
        ny = e.forward ? q.t : q.b - 1;
        nx = q.MmColumn(Clamp(e.along, q.imgL, q.imgL + q.imgW));
      }
      return place(nx, ny, counters_.easyCrosses);
    }
  }

  if (ZoneAt(layout, data.x, data.y) < 0 && !vs.Contains(data.x, data.y)) return pass(PassReason::kOuter);
  return place(static_cast<int32_t>(Clamp<int64_t>(x, s.l, static_cast<int64_t>(s.r) - 1)),
               static_cast<int32_t>(Clamp<int64_t>(y, s.t, static_cast<int64_t>(s.b) - 1)), counters_.walls);
}

intptr_t CursorRouterState::LowLevelMouseProc(int code, uint32_t message, const desk::MouseHookData& data) {
  CursorRouterState& st = Instance();
  if (code != desk::kHcAction || message != desk::kWmMouseMove)
    return desk::CallNextHookEx(st.hook_, code, message, data);
  int64_t t0 = 0, t1 = 0;
  desk::QueryPerformanceCounter(&t0);
  st.counters_.events.fetch_add(1);
  const bool swallow = st.RouteMouseMove(data);
  desk::QueryPerformanceCounter(&t1);
  const uint64_t us = static_cast<uint64_t>(std::max<int64_t>(t1 - t0, 0)) * 1000000ull /
                      static_cast<uint64_t>(st.counterFrequency_);
  uint64_t seen = st.counters_.maxCallbackUs.load();
  while (us > seen && !st.counters_.maxCallbackUs.compare_exchange_weak(seen, us)) {
  }
  if (swallow) return 1;
  return desk::CallNextHookEx(st.hook_, code, message, data);
}

}  // namespace host
