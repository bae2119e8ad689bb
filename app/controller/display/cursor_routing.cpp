/*
 * Turns the cursor switches and the ruler's gestures into calls on the cursor router client and
 * changes to the millimetre layout. Switches change local state and notify first, then send to the
 * router in a spawned task whose failure is dropped. The ruler is active only while both
 * calibration and the router are on, and events are ignored otherwise. An event is matched to a
 * display by its pixel edges, then a wheel step resizes that display and a press, move and release
 * slide it. Moves update the layout at once but reach the router through a short timer, and
 * leaving calibration saves the result if anything changed.
 */
#include "app/controller/display/cursor_routing.h"

#include "app/common/store/preferences.h"
#include "app/common/ui_language.h"
#include "app/controller/core/controller_prefs.h"
#include "app/controller/display/display_list.h"
#include "app/controller/display/display_physical.h"
#include "app/link/session/session_manager.h"
#include "app/services/desktop/devices/cursor_router_client.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace app {
namespace {

// A call whose failure is of no interest.
QCoro::Task<void> ignoringErrors(QCoro::Task<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
  }
}

// Compares position by position, so the same rectangles in another order count as a change.
bool sameRects(const QList<RulerRect>& a, const QList<RulerRect>& b) {
  if (a.size() != b.size()) return false;
  for (int i = 0; i < a.size(); ++i)
    if (a[i].l != b[i].l || a[i].t != b[i].t || a[i].r != b[i].r || a[i].b != b[i].b) return false;
  return true;
}

bool fitsInt(qint64 v) { return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max(); }

}  // namespace

CursorRouting::CursorRouting(ControllerContext& ctx) : ctx_(ctx) {}

CursorRouting::~CursorRouting() = default;

// Runs in two stages. Restoring the switches comes first, and a failure there is logged and ends
// start-up. Asking whether routing is offered comes second, and a failure there is silent and
// keeps the earlier value.
QCoro::Task<void> CursorRouting::loadCursorRouter() {
  const auto guard = ctx_.lifetime.guard();
  try {
    // The handler holds its own copy of the guard, so an event delivered after the controller has
    // ended does nothing.
    ctx_.cursor->listen([this, guard](const RulerEvent& event) {
      if (guard) onRulerEvent(event);
    });
    const Preferences* store = ctx_.deps.prefs;
    // Both switches default to on, whether the store is absent or holds no value for the key.
    cursorRouterEnabled = store ? store->getBool(kEnabledKey).value_or(true) : true;
    co_await ctx_.cursor->setEnabled(cursorRouterEnabled);
    if (!guard || ctx_.disposed) co_return;
    easyCursor = store ? store->getBool(kEasyKey).value_or(true) : true;
    co_await ctx_.cursor->setEasyCursor(easyCursor);
    if (!guard || ctx_.disposed) co_return;
    ctx_.notify();
  } catch (...) {
    if (guard)
      ctx_.addLog(QStringLiteral("Định tuyến con trỏ: lỗi khởi tạo (") + logSafe(currentExceptionText()) +
                  QStringLiteral(")"));
    co_return;
  }
  // Whether the system lets the router hold the pointer at all; unknown leaves it on.
  try {
    const bool offered = co_await ctx_.cursor->offered();
    if (!guard || ctx_.disposed) co_return;
    // Logged only when the value goes from offered to not offered; since routerOffered starts
    // true, a system that answers yes adds no line.
    if (!offered && routerOffered)
      ctx_.addLog(QStringLiteral("Con trỏ qua màn theo kích thước thật: KHÔNG DÙNG ĐƯỢC — màn hình này tự đưa con "
                                 "trỏ qua các màn, không cho chặn con trỏ"));
    if (offered == routerOffered) co_return;
    routerOffered = offered;
    ctx_.notify();
  } catch (...) {
  }
}

// Also resends and saves when the value is unchanged, unlike setEasyCursor().
void CursorRouting::setCursorRouterEnabled(bool on) {
  cursorRouterEnabled = on;
  ctx_.addLog(on ? QStringLiteral("Con trỏ qua màn theo kích thước thật: BẬT (giữ Ctrl để đi theo pixel)")
                 : QStringLiteral("Con trỏ qua màn theo kích thước thật: TẮT (theo pixel như Windows)"));
  ctx_.notify();
  ctx_.spawn(ignoringErrors(ctx_.cursor->setEnabled(on)));
  if (ctx_.prefs) ctx_.prefs->savePref([on](Preferences& p) { return p.setBool(kEnabledKey, on); });
  // A drag under way is dropped, so its later move and release events find no drag and are
  // ignored.
  rulerDrag.reset();
  if (!sizeCalibration) return;
  // Switching the router off also leaves calibration, which saves pending changes and, with the
  // flag already false, sends an inactive ruler. Switching it on during calibration needs a push,
  // because the ruler was held inactive until now.
  if (!on)
    setSizeCalibration(false);
  else
    pushRuler(true);
}

void CursorRouting::setEasyCursor(bool on) {
  if (easyCursor == on) return;
  easyCursor = on;
  ctx_.addLog(on ? QStringLiteral("Con trỏ dễ qua màn: BẬT (kẹt mép có màn kề ở đoạn khác → nhảy sang điểm gần nhất)")
                 : QStringLiteral("Con trỏ dễ qua màn: TẮT (chỉ qua đúng đoạn tiếp giáp vật lý)"));
  ctx_.notify();
  ctx_.spawn(ignoringErrors(ctx_.cursor->setEasyCursor(on)));
  if (ctx_.prefs) ctx_.prefs->savePref([on](Preferences& p) { return p.setBool(kEasyKey, on); });
}

void CursorRouting::setSizeCalibration(bool on) {
  if (sizeCalibration == on) return;
  sizeCalibration = on;
  rulerDrag.reset();
  if (on) {
    calibrationDirty = false;
    ctx_.addLog(QStringLiteral(
        "Cân chỉnh kích thước: SỬA — dải đèn ở đoạn mép các màn chạm nhau; kéo viên tên máy trên màn chính = dời "
        "màn kề, lăn chuột = đổi cỡ 1 mm; Lưu để xong"));
  } else {
    // Saves only if a drag or wheel step changed something since calibration began. The flag must
    // be read here before it is cleared.
    if (calibrationDirty) ctx_.phys->savePhysLayout();
    calibrationDirty = false;
    ctx_.addLog(QStringLiteral("Cân chỉnh kích thước: LƯU (thoát sửa)"));
  }
  ctx_.notify();
  // Forced because the comparison in pushRuler() covers rectangles and labels but not the active
  // flag.
  pushRuler(true);
}

// A virtual display is named after the device that holds the screen function, or by that device's
// id if it has no name. Without a holder it gets a generic label, as does a real display whose
// monitor name is blank.
QString CursorRouting::rulerName(const DisplayInfo& d) const {
  if (d.isVirtual) {
    const auto holder = ctx_.sessions ? ctx_.sessions->holder(StreamFunction::screen) : std::nullopt;
    if (!holder) return tr(QStringLiteral("Màn ảo"), QStringLiteral("Virtual display"));
    const QString name = ctx_.deviceName(*holder);
    return name.isEmpty() ? *holder : name;
  }
  const QString name = d.monitorName.trimmed();
  return name.isEmpty() ? tr(QStringLiteral("Màn hình"), QStringLiteral("Display")) : name;
}

void CursorRouting::pushRuler(bool force) {
  const bool active = sizeCalibration && cursorRouterEnabled;
  QList<RulerRect> rects;
  QList<RulerLabel> labels;
  try {
    const QList<DisplayInfo>& list = ctx_.displays->displays();
    if (active) {
      for (const auto& d : list) {
        if (!d.isPrimary) continue;
        // The position and size are checked first, so their 64-bit sums cannot overflow. Left
        // 2147483000 with width 1920 ends at 2147484920, above the int maximum of 2147483647, so
        // that display gets no rectangle.
        if (!fitsInt(d.posX) || !fitsInt(d.posY) || !fitsInt(d.width) || !fitsInt(d.height) ||
            !fitsInt(d.posX + d.width) || !fitsInt(d.posY + d.height))
          continue;
        rects.append(RulerRect{int(d.posX), int(d.posY), int(d.posX + d.width), int(d.posY + d.height)});
      }
    }
    labels = rulerLabels(active ? list : QList<DisplayInfo>{}, [this](const DisplayInfo& d) { return rulerName(d); });
  } catch (...) {
    // A display whose edges do not fit the desktop coordinates gets no ruler.
    return;
  }
  QStringList parts;
  // A label at 0,0,100,40 named A gives "0,0,100,40:A". The name is appended after the last arg(),
  // so a "%1" inside it is kept as text.
  for (const auto& l : labels)
    parts << QStringLiteral("%1,%2,%3,%4:").arg(l.l).arg(l.t).arg(l.r).arg(l.b) + l.name;
  const QString signature = parts.join(QLatin1Char('|'));
  // rulerSent_ lets the first call through even when everything is empty and so equals the initial
  // members. The early return above leaves these members alone, so they describe the last ruler
  // passed to the router.
  if (!force && rulerSent_ && sameRects(rects, lastRulerRects_) && signature == lastRulerSignature_) return;
  rulerSent_ = true;
  lastRulerRects_ = rects;
  lastRulerSignature_ = signature;
  ctx_.spawn(ignoringErrors(ctx_.cursor->setRuler(active, rects, labels)));
}

// ---- ruler events ----

void CursorRouting::onRulerEvent(const RulerEvent& event) {
  if (!sizeCalibration || !cursorRouterEnabled || ctx_.disposed) return;
  // A NaN would pass through the clamp below and end up in the stored layout.
  if (!std::isfinite(event.dMm) || !std::isfinite(event.alongMm) || !std::isfinite(event.edgeMm)) return;
  std::optional<DisplayInfo> display;
  for (const auto& d : ctx_.displays->displays()) {
    if (d.isPrimary) continue;
    // The event carries pixel edges, not a display name: l 1920 and r 3840 match posX 1920 with
    // width 1920. An event drawn for an older arrangement matches nothing and is dropped. The
    // subtraction is done in 64 bits so extreme edges cannot overflow.
    if (d.posX == event.l && d.posY == event.t && d.width == qint64(event.r) - event.l &&
        d.height == qint64(event.b) - event.t)
      display = d;
  }
  if (!display) return;
  const PhysRect* found = ctx_.phys->physLayout.find(display->gdiName);
  if (!found) return;
  // Copied, because find() points into the layout that the steps below replace.
  const PhysRect P = *found;

  if (event.wheel) {
    // Wheel steps are ignored during a drag, whose start point and range were taken for the
    // present size.
    if (!rulerDrag) resizePhysAround(*display, P, event);
    return;
  }
  // Phase 0 is the press. It fixes the start point and the permitted range for the whole drag,
  // although the layout changes with each move.
  if (event.phase == 0) {
    const PhysSlideRange range = slideRange(ctx_.phys->physLayout, display->gdiName, event.vertical);
    rulerDrag = RulerDrag{display->gdiName, range.lo, range.hi, PhysPoint{P.left, P.top}, event.vertical};
    return;
  }
  if ((event.phase != 1 && event.phase != 2) || !rulerDrag || rulerDrag->gdiName != display->gdiName) return;
  const RulerDrag drag = *rulerDrag;
  // The offset is applied to the start point, not to the last position, so moves do not add up.
  // From 300 with range 0 to 500, dMm 20 gives 280, and dMm 400 gives -100, held at 0.
  const double from = drag.vertical ? drag.start.y : drag.start.x;
  // An inverted range holds the coordinate at its lower end.
  const double coord = std::clamp(from - event.dMm, drag.min, std::max(drag.min, drag.max));
  const PhysPoint topLeft = drag.vertical ? PhysPoint{drag.start.x, coord} : PhysPoint{coord, drag.start.y};
  if (event.phase == 1) {
    setPhysRectMmOnly(drag.gdiName, PhysRect{topLeft.x, topLeft.y, topLeft.x + P.width(), topLeft.y + P.height()});
    return;
  }
  // Release, phase 2: the drag ends before the final position is applied, so wheel steps are
  // accepted again at once.
  rulerDrag.reset();
  calibrationDirty = true;
  const QString gdi = drag.gdiName;
  ctx_.spawn(ctx_.phys->applyDisplayPhysicalPosition(gdi, topLeft));
}

// Adds one millimetre per notch to the side along the shared edge and stores the result as a
// diagonal, so the proportions stay. A 200 mm side on a 10 inch display with one notch gives 10 *
// 201 / 200 = 10.05 inches, held between kMinInch and kMaxInch.
void CursorRouting::resizePhysAround(const DisplayInfo& display, const PhysRect& rect, const RulerEvent& event) {
  DisplayPhysicalLayout& phys = *ctx_.phys;
  const auto key = phys.physKey(display);
  if (!key) return;
  const DisplayPhysical now = phys.physicalOf(display);
  const double diagonal = now.diagonalInch();
  const PhysSize along = now.sizeForDiagonal(diagonal);
  const double span = event.vertical ? along.height : along.width;
  // Guards the division below and keeps non-finite sizes out of the overrides.
  if (!std::isfinite(span) || span <= 0 || !std::isfinite(diagonal) || diagonal <= 0) return;
  const double newSpan = span + event.notches;
  if (newSpan < kMinSpanMm) return;
  ctx_.vdisplay->physOverrides[*key] = std::clamp(diagonal * newSpan / span, kMinInch, kMaxInch);
  // "tablet:" is 7 characters long, so mid(7) leaves the device id.
  if (key->startsWith(QStringLiteral("tablet:"))) ctx_.vdisplay->applyDeviceEdid(key->mid(7));

  // Asked again after the override is stored; moving this up would give the size from before the
  // step.
  const PhysSize size = phys.physicalOf(display).sizeMm;
  // On a vertical edge the edge gives x and the place along it gives y; on a horizontal edge they
  // swap. This is the point the resize is made around.
  const PhysPoint anchor = event.vertical ? PhysPoint{event.edgeMm, event.alongMm} : PhysPoint{event.alongMm, event.edgeMm};
  const PhysRect resized = resizeAround(rect, size, anchor);
  PhysLayout copy = phys.physLayout;
  copy.set(display.gdiName, resized);
  phys.physLayout = copy;
  if (phys.persistable(display)) phys.physSaved.set(*key, resized);
  calibrationDirty = true;
  ctx_.spawn(phys.reconcile());
  phys.savePhysOverrides();
}

void CursorRouting::setPhysRectMmOnly(const QString& gdiName, const PhysRect& rect) {
  DisplayPhysicalLayout& phys = *ctx_.phys;
  const QList<PhysMonitor> mons = phys.monitors();
  if (mons.isEmpty()) return;
  PhysLayout copy = phys.physLayout;
  copy.set(gdiName, rect);
  phys.physLayout = normalizePhysical(mons, copy);
  // Normalizing can shift displays other than the dragged one, so every persistable display's
  // saved rectangle is refreshed.
  for (const auto& d : ctx_.displays->displays()) {
    const PhysRect* r = phys.physLayout.find(d.gdiName);
    if (r && phys.persistable(d)) phys.physSaved.set(*phys.physKey(d), *r);
  }
  calibrationDirty = true;
  ctx_.notify();
  // An armed timer is left running, not restarted, so a steady drag still sends updates: moves at
  // 0, 5 and 10 ms share one push at about 16 ms.
  if (!cursorPushTimer_)
    cursorPushTimer_ = ctx_.clock.schedule(kCursorPushMs, false, [this] { onCursorPushTimer(); });
}

void CursorRouting::onCursorPushTimer() {
  // Cleared first so the next move can arm a new timer. The layout is read now, not when the timer
  // was armed, so the push carries the newest position.
  cursorPushTimer_.reset();
  if (ctx_.disposed) return;
  const QList<PhysMonitor> mons = ctx_.phys->monitors();
  const PhysLayout layout = ctx_.phys->physLayout;
  ctx_.spawn(ctx_.phys->pushCursorLayout(mons, layout));
}

void CursorRouting::cancelTimers() { cursorPushTimer_.reset(); }

}  // namespace app
