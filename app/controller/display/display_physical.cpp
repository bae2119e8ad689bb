/*
 * Turns the display list into rectangles in millimetres, gives them to the cursor router as zones,
 * and turns moves back into Windows pixel positions. reconcile combines monitors() with the saved
 * rectangles, keeps the outcome in physLayout and copies the displays it can identify into
 * physSaved, the form written to the preferences. Millimetre moves, pixel moves and the resync
 * share layoutApplyBusy: one of them holds it across its awaits, while a move requested meanwhile
 * waits in a one-entry slot that startPendingMove empties. ensureLayoutLoaded must run before
 * physSaved is changed and saved, or the save would leave out stored rectangles not read yet.
 */
#include "app/controller/display/display_physical.h"

#include "app/common/store/preferences.h"
#include "app/controller/core/controller_prefs.h"
#include "app/controller/display/cursor_routing.h"
#include "app/controller/display/display_list.h"
#include "app/controller/display/virtual_display.h"
#include "app/link/display/physical_layout_store.h"
#include "app/link/session/session_manager.h"
#include "app/services/desktop/devices/cursor_router_client.h"
#include "app/services/desktop/devices/display_control_client.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace app {
namespace {

// Guards the casts to int below: converting a double outside int's range, or a NaN, is undefined
// behaviour in C++. Both int limits are exact as doubles, so the comparisons do not round.
bool fitsInt(double v) {
  return std::isfinite(v) && v >= double(std::numeric_limits<int>::min()) &&
         v <= double(std::numeric_limits<int>::max());
}

bool finiteRect(const PhysRect& r) {
  return std::isfinite(r.left) && std::isfinite(r.top) && std::isfinite(r.right) && std::isfinite(r.bottom);
}

// Keeps the size and moves only the corner: a 600 × 340 rectangle moved to (100, 20) ends at right
// 700, bottom 360.
PhysRect movedTo(const PhysRect& r, PhysPoint topLeft) {
  return PhysRect{topLeft.x, topLeft.y, topLeft.x + r.width(), topLeft.y + r.height()};
}

// One placement per monitor in monitor order; throws std::out_of_range for a position outside
// the desktop coordinates, so that nothing goes to the display manager.
QList<DisplayPlacement> placementsOf(const QList<PhysMonitor>& monitors, const DisplayPositions& positions) {
  QList<DisplayPlacement> out;
  for (const auto& m : monitors) {
    const auto it =
        std::find_if(positions.begin(), positions.end(), [&](const auto& e) { return e.first == m.id; });
    // A monitor without a position is left out, so the result can be shorter than the monitor
    // list.
    if (it == positions.end()) continue;
    if (!fitsInt(double(it->second.x)) || !fitsInt(double(it->second.y)))
      throw std::out_of_range("a placement lies outside the desktop coordinates");
    out.append(DisplayPlacement{m.id, int(it->second.x), int(it->second.y)});
  }
  return out;
}

QString placementsText(const QList<DisplayPlacement>& placements) {
  QStringList parts;
  for (const auto& p : placements)
    parts << p.gdiName + QStringLiteral("(") + QString::number(p.x) + QStringLiteral(",") + QString::number(p.y) +
                 QStringLiteral(")");
  return parts.join(QLatin1Char(' '));
}

}  // namespace

DisplayPhysicalLayout::DisplayPhysicalLayout(ControllerContext& ctx) : ctx_(ctx) {}

DisplayPhysicalLayout::~DisplayPhysicalLayout() = default;

// ---- sizes and keys ----

std::optional<QString> DisplayPhysicalLayout::physKey(const DisplayInfo& d) const {
  // The virtual display takes its key from the device that holds the screen stream, so each tablet
  // keeps its own size and place. With no holder there is no key, and nothing can be looked up or
  // saved for it.
  if (d.isVirtual) {
    const auto holder = ctx_.sessions ? ctx_.sessions->holder(StreamFunction::screen) : std::nullopt;
    if (!holder) return std::nullopt;
    return QStringLiteral("tablet:") + *holder;
  }
  // The EDID key comes first; the monitor id serves only displays without EDID information.
  // Changing this order would change the keys and leave rectangles and diagonals saved under the
  // old ones unmatched.
  if (const auto edid = d.edidInfo()) return edid->key();
  if (!d.monitorId.isEmpty()) return QStringLiteral("mon:") + d.monitorId;
  return std::nullopt;
}

DisplayPhysical DisplayPhysicalLayout::physicalOf(const DisplayInfo& d) const {
  // The user's diagonal, when one is stored under this display's key, is handed to whichever
  // resolver runs below.
  std::optional<double> override;
  if (const auto key = physKey(d)) {
    const auto& overrides = ctx_.vdisplay->physOverrides;
    if (auto it = overrides.find(*key); it != overrides.end()) override = it->second;
  }
  if (d.isVirtual) {
    const auto holder = ctx_.sessions ? ctx_.sessions->holder(StreamFunction::screen) : std::nullopt;
    if (holder) {
      const auto& metrics = ctx_.vdisplay->tabletPhysOf;
      if (auto it = metrics.find(*holder); it != metrics.end()) return resolveTabletPhysical(it->second, override);
    }
    // No tablet metrics are known, so only the pixel size and a possible override are left to work
    // from.
    return resolveMonitorPhysical(std::nullopt, d.width, d.height, std::nullopt, override, false);
  }
  return resolveMonitorPhysical(d.ccd, d.width, d.height, d.edidInfo(), override,
                                d.orientation == 1 || d.orientation == 3);
}

bool DisplayPhysicalLayout::persistable(const DisplayInfo& d) const {
  // The key test comes first because callers dereference physKey without a check once this returns
  // true. A size of unknown source is refused, so that a rectangle built on it does not end up in
  // the preferences.
  if (!physKey(d)) return false;
  const auto& list = ctx_.displays->displays();
  const bool listed = std::any_of(list.begin(), list.end(), [&](const DisplayInfo& o) { return o.gdiName == d.gdiName; });
  return listed && physicalOf(d).source != PhysicalSource::unknown;
}

QString DisplayPhysicalLayout::physLabelOf(const DisplayInfo& d) const { return physLabel(physicalOf(d)); }

QMap<QString, DisplayPhysical> DisplayPhysicalLayout::displayPhysical() const {
  QMap<QString, DisplayPhysical> out;
  for (const auto& d : ctx_.displays->displays()) out.insert(d.gdiName, physicalOf(d));
  return out;
}

QList<PhysMonitor> DisplayPhysicalLayout::monitors() const {
  QList<PhysMonitor> out;
  for (const auto& d : ctx_.displays->displays()) {
    // A display without a pixel area is skipped, so the result may have fewer entries than the
    // display list and indexes in the two need not match.
    if (d.width < 1 || d.height < 1) continue;
    const DisplayPhysical p = physicalOf(d);
    PhysMonitor m;
    m.id = d.gdiName;
    // The "gdi:" fallback gives the layout code a key for a display that has none. It is not
    // saved: persistable asks physKey, which returns none for such a display.
    m.key = physKey(d).value_or(QStringLiteral("gdi:") + d.gdiName);
    m.pixelRect = PhysRect{double(d.posX), double(d.posY), double(d.posX) + double(d.width),
                           double(d.posY) + double(d.height)};
    m.sizeMm = p.sizeMm;
    // The image rectangle is relative to the panel's top left corner. When it has no area, the
    // image is taken to fill the panel, starting at 0,0.
    m.imageMm = p.imageMm.width() > 0 && p.imageMm.height() > 0 ? p.imageMm
                                                                 : PhysRect{0, 0, p.sizeMm.width, p.sizeMm.height};
    m.isPrimary = d.isPrimary;
    out.append(m);
  }
  return out;
}

// One cloned display is enough to suspend the millimetre layout for the whole desktop, in
// reconcile as well as in the resync.
bool DisplayPhysicalLayout::anyCloned() const {
  const auto& list = ctx_.displays->displays();
  return std::any_of(list.begin(), list.end(), [](const DisplayInfo& d) { return d.cloned; });
}

// ---- reconcile ----

QCoro::Task<void> DisplayPhysicalLayout::reconcile() {
  ensureLayoutLoaded();
  if (ctx_.disposed) co_return;
  // With a clone present the map is emptied and an empty zone list is pushed, so the router does
  // not go on using zones of the earlier arrangement. physSaved is untouched and serves again when
  // the cloning ends.
  if (anyCloned()) {
    physLayout = {};
    ctx_.notify();
    const QList<PhysMonitor> none;
    const PhysLayout empty;
    ctx_.spawn(pushCursorLayout(none, empty));
    co_return;
  }
  const QList<PhysMonitor> mons = monitors();
  if (mons.isEmpty()) {
    physLayout = {};
    co_return;
  }
  const PhysReconcile result = reconcilePhysicalLayout(mons, physSaved);
  physLayout = result.layout;

  bool stored = false;
  // Entries are set here but not removed, so the rectangle of a disconnected monitor stays in
  // physSaved under its key. Displays that are not persistable still get a place in physLayout for
  // now.
  for (const auto& d : ctx_.displays->displays()) {
    const PhysRect* r = physLayout.find(d.gdiName);
    if (!r || !persistable(d)) continue;
    const QString key = *physKey(d);
    const PhysRect* saved = physSaved.find(key);
    // An unchanged rectangle does not count as a change, so a reconcile that alters nothing writes
    // no preferences.
    if (saved && *saved == *r) continue;
    physSaved.set(key, *r);
    stored = true;
  }
  if (stored) savePhysLayout();
  if (result.rederived) ctx_.addLog(QStringLiteral("Bố cục vật lý: suy từ vị trí các màn trên desktop"));
  ctx_.notify();
  // The coroutine takes both arguments by value, so they outlive this function's locals and later
  // changes to physLayout do not reach the push.
  ctx_.spawn(pushCursorLayout(mons, physLayout));

  // Compared with the sizes of the previous reconcile, so this has to come before
  // rememberedPixelSizes is refilled below.
  if (ctx_.routing && ctx_.routing->cursorRouterEnabled && pixelSizesChanged(rememberedPixelSizes, mons))
    pixelResyncPending = true;
  // A layout just derived from the pixel positions already agrees with them, so there is nothing
  // to push back to Windows.
  if (result.rederived) pixelResyncPending = false;
  rememberedPixelSizes.clear();
  for (const auto& m : mons) rememberedPixelSizes[m.id] = {m.pixelRect.width(), m.pixelRect.height()};
  // The flag outlasts this call, so each further reconcile restarts the wait. With reconciles at 0
  // and 200 ms, the resync runs at 800 ms, once the changes have settled.
  if (pixelResyncPending) startResyncTimer(kResyncMs);
}

// ---- zones ----

QCoro::Task<void> DisplayPhysicalLayout::pushCursorLayout(QList<PhysMonitor> mons, PhysLayout layout) {
  // Failures of the router end here in the log, so a caller that awaits this goes on to its next
  // step. Monitors with no place in the layout, or with numbers that cannot be passed on, are left
  // out one by one.
  const auto guard = ctx_.lifetime.guard();
  QList<CursorZone> zones;
  for (const auto& m : mons) {
    const PhysRect* p = layout.find(m.id);
    if (!p) continue;
    const PhysRect& px = m.pixelRect;
    if (!fitsInt(px.left) || !fitsInt(px.top) || !fitsInt(px.right) || !fitsInt(px.bottom)) continue;
    CursorZone z;
    z.l = int(px.left);
    z.t = int(px.top);
    z.r = int(px.right);
    z.b = int(px.bottom);
    z.panL = p->left;
    z.panT = p->top;
    z.panW = p->width();
    z.panH = p->height();
    // The image offset is added to the panel's place: a panel at 600 mm with an image starting 5
    // mm in gives 605.
    z.imgL = p->left + m.imageMm.left;
    z.imgT = p->top + m.imageMm.top;
    z.imgW = m.imageMm.width();
    z.imgH = m.imageMm.height();
    // Only a carrier for the finite test: its right and bottom hold the image's width and height,
    // not edges.
    const PhysRect img{z.imgL, z.imgT, z.imgW, z.imgH};
    if (!finiteRect(*p) || !finiteRect(img)) continue;
    zones.append(z);
  }
  try {
    co_await ctx_.cursor->setLayout(zones);
    // The guard is tested before ctx_, because ctx_ is a member and the object may have gone
    // during the await.
    if (!guard || ctx_.disposed) co_return;
    if (ctx_.routing && ctx_.routing->sizeCalibration) ctx_.routing->pushRuler(false);
  } catch (...) {
    if (guard)
      ctx_.addLog(QStringLiteral("Định tuyến con trỏ: không đẩy được bố cục (") + logSafe(currentExceptionText()) +
                  QStringLiteral(")"));
  }
}

// ---- preview and moves ----

void DisplayPhysicalLayout::previewDisplayPhysicalPosition(const QString& gdiName, PhysPoint topLeft) {
  // The newest position replaces the waiting one, but a running timer is not restarted, so a long
  // drag still pushes regularly. Previews at 0, 10 and 20 ms give one push at 40 ms, with the
  // position from 20 ms.
  pendingPreview_ = MmMoveRequest{gdiName, topLeft};
  if (!previewTimer_) previewTimer_ = ctx_.clock.schedule(kPreviewMs, false, [this] { onPreviewTimer(); });
}

void DisplayPhysicalLayout::onPreviewTimer() {
  // The handle is cleared first, since a handle left set would stop later previews from being
  // scheduled.
  previewTimer_.reset();
  const auto request = std::exchange(pendingPreview_, std::nullopt);
  if (!request) return;
  const PhysRect* r = physLayout.find(request->gdiName);
  const QList<PhysMonitor> mons = monitors();
  if (!r || mons.isEmpty()) return;
  // The move is made on a copy: physLayout, the preferences and the Windows positions stay as they
  // were, and only the router sees the preview.
  PhysLayout copy = physLayout;
  copy.set(request->gdiName, movedTo(*r, request->topLeft));
  const PhysLayout preview = normalizePhysical(mons, copy);
  ctx_.spawn(pushCursorLayout(mons, preview));
}

QCoro::Task<void> DisplayPhysicalLayout::applyDisplayPhysicalPosition(QString gdiName, PhysPoint topLeft) {
  // A waiting preview is dropped, or it could fire after the final move and push zones from an
  // older drag position.
  previewTimer_.reset();
  pendingPreview_.reset();
  if (layoutApplyBusy) {
    // The slot holds one request and the latest wins: of three drops during a running move, only
    // the third is carried out. The caller's task finishes at once here, before its move has been
    // made.
    pendingMmMove_ = MmMoveRequest{gdiName, topLeft};
    co_return;
  }
  co_await runMmMove(std::move(gdiName), topLeft);
}

QCoro::Task<void> DisplayPhysicalLayout::runMmMove(QString gdi, PhysPoint topLeft) {
  const auto guard = ctx_.lifetime.guard();
  ensureLayoutLoaded();
  const PhysRect* r = physLayout.find(gdi);
  const QList<PhysMonitor> mons = monitors();
  if (!r || mons.isEmpty() || !std::isfinite(topLeft.x) || !std::isfinite(topLeft.y)) co_return;
  // No await lies between the caller's test of this flag and this line, so two moves cannot both
  // find it clear.
  layoutApplyBusy = true;
  // Holds the failure until after the try block, because C++ does not allow co_await inside a
  // catch handler and the recovery needs a refresh.
  std::optional<QString> error;
  try {
    PhysLayout copy = physLayout;
    copy.set(gdi, movedTo(*r, topLeft));
    copy = normalizePhysical(mons, copy);
    // Computed before any state changes: if it throws, physLayout and the saved rectangles keep
    // their old values. The pointer r refers into physLayout, so it is also used before the
    // assignment below.
    const DisplayPositions positions = pixelsFromPhysical(mons, copy);
    physLayout = copy;
    for (const auto& d : ctx_.displays->displays()) {
      const PhysRect* nr = physLayout.find(d.gdiName);
      if (nr && persistable(d)) physSaved.set(*physKey(d), *nr);
    }
    savePhysLayout();
    ctx_.notify();
    co_await pushCursorLayout(mons, physLayout);
    if (!guard || ctx_.disposed) co_return;

    const QList<DisplayPlacement> placements = placementsOf(mons, positions);
    // Compares the planned positions with the current pixel rectangles, since a small millimetre
    // move may leave the pixels unchanged. Then Windows is not asked and no refresh follows. A
    // monitor without a placement counts as a difference.
    const bool same = std::all_of(mons.begin(), mons.end(), [&](const PhysMonitor& m) {
      const auto it = std::find_if(placements.begin(), placements.end(),
                                   [&](const DisplayPlacement& p) { return p.gdiName == m.id; });
      return it != placements.end() && double(it->x) == m.pixelRect.left && double(it->y) == m.pixelRect.top;
    });
    if (same) {
      ctx_.addLog(QStringLiteral("Sắp xếp màn (mm): ") + gdi + QStringLiteral(" → vị trí pixel không đổi"));
    } else {
      const SetModeResult result = co_await ctx_.display->setLayout(placements);
      if (!guard || ctx_.disposed) co_return;
      if (result.success) {
        ctx_.addLog(QStringLiteral("Sắp xếp màn (mm): ") + gdi + QStringLiteral(" → (") +
                    QString::number(topLeft.x, 'f', 0) + QStringLiteral(", ") +
                    QString::number(topLeft.y, 'f', 0) + QStringLiteral(") mm, pixel ") +
                    placementsText(placements));
      } else {
        ctx_.addLog(QStringLiteral("Sắp xếp màn (mm) thất bại: ") + result.message);
      }
      // Runs after a refusal too, so the list shows what Windows really holds, not what was asked
      // for.
      co_await ctx_.displays->refreshDisplays();
      if (!guard) co_return;
    }
  } catch (...) {
    error = logSafe(currentExceptionText());
  }
  if (!guard) co_return;
  if (error) {
    ctx_.addLog(QStringLiteral("Sắp xếp màn (mm) lỗi: ") + *error);
    co_await ctx_.displays->refreshDisplays();
    if (!guard) co_return;
  }
  // Released only after the refresh, so the next move starts from the updated list. The exits on
  // disposal leave the flag set, and startPendingMove would start nothing then anyway.
  layoutApplyBusy = false;
  startPendingMove(MoveKind::mm);
}

QCoro::Task<void> DisplayPhysicalLayout::applyDisplayPosition(QString gdiName, int x, int y) {
  if (layoutApplyBusy) {
    pendingPixelMove_ = PixelMoveRequest{gdiName, x, y};
    co_return;
  }
  co_await runPixelMove(std::move(gdiName), x, y);
}

QCoro::Task<void> DisplayPhysicalLayout::runPixelMove(QString gdi, int x, int y) {
  const auto guard = ctx_.lifetime.guard();
  layoutApplyBusy = true;
  std::optional<QString> error;
  try {
    // The plan starts from a fresh reading, as the cached list may be behind Windows; the cached
    // one is used only when the reading comes back empty.
    QList<DisplayInfo> list = co_await ctx_.display->listDisplays();
    if (!guard || ctx_.disposed) co_return;
    if (list.isEmpty()) list = ctx_.displays->displays();
    const auto plan = planDisplayLayout(list, gdi, x, y);
    if (!plan) {
      ctx_.addLog(QStringLiteral("Sắp xếp màn: không thấy ") + gdi + QStringLiteral(" — đọc lại danh sách"));
      co_await ctx_.displays->refreshDisplays();
      if (!guard) co_return;
    } else {
      // The plan carries the point it settled on for this display. The log and the check after the
      // refresh use that point, not the x and y passed in.
      const DisplayPoint planned = plan->second;
      const SetModeResult result = co_await ctx_.display->setLayout(plan->first);
      if (!guard || ctx_.disposed) co_return;
      if (result.success) {
        ctx_.addLog(QStringLiteral("Sắp xếp lại màn (") + gdi + QStringLiteral(" → ") + QString::number(planned.x) +
                    QStringLiteral(",") + QString::number(planned.y) + QStringLiteral("): ") + result.message);
      } else {
        ctx_.addLog(QStringLiteral("Sắp xếp màn thất bại: ") + result.message);
      }
      co_await ctx_.displays->refreshDisplays();
      if (!guard || ctx_.disposed) co_return;
      // Windows may accept a layout and still place the display elsewhere. The difference is only
      // logged; no second attempt is made.
      if (const auto now = ctx_.displays->displayByGdi(gdi); now && (now->posX != planned.x || now->posY != planned.y)) {
        ctx_.addLog(QStringLiteral("Sắp xếp màn: Windows đặt ") + gdi + QStringLiteral(" tại (") +
                    QString::number(now->posX) + QStringLiteral(",") + QString::number(now->posY) +
                    QStringLiteral(") thay vì (") + QString::number(planned.x) + QStringLiteral(",") +
                    QString::number(planned.y) + QStringLiteral(")"));
      }
    }
  } catch (...) {
    error = logSafe(currentExceptionText());
  }
  if (!guard) co_return;
  if (error) {
    ctx_.addLog(QStringLiteral("Sắp xếp màn lỗi: ") + *error);
    co_await ctx_.displays->refreshDisplays();
    if (!guard) co_return;
  }
  layoutApplyBusy = false;
  startPendingMove(MoveKind::pixel);
}

// Starts at most one move, since the started one takes the flag and calls this again when it ends.
// If a pixel move ends with both slots full, the waiting pixel move runs first and the millimetre
// move after it.
void DisplayPhysicalLayout::startPendingMove(MoveKind finished) {
  if (ctx_.disposed || layoutApplyBusy) return;
  auto takeMm = [this] {
    if (!pendingMmMove_) return false;
    // The slot is emptied before the run starts, so a request that arrives during the run is kept
    // for the next turn.
    const MmMoveRequest next = *std::exchange(pendingMmMove_, std::nullopt);
    ctx_.spawn(runMmMove(next.gdiName, next.topLeft));
    return true;
  };
  auto takePixel = [this] {
    if (!pendingPixelMove_) return false;
    const PixelMoveRequest next = *std::exchange(pendingPixelMove_, std::nullopt);
    ctx_.spawn(runPixelMove(next.gdiName, next.x, next.y));
    return true;
  };
  if (finished == MoveKind::pixel) {
    if (!takePixel()) takeMm();
  } else {
    if (!takeMm()) takePixel();
  }
}

// ---- resync after a size change ----

void DisplayPhysicalLayout::startResyncTimer(qint64 ms) {
  // Storing the new handle releases the previous one, so at most one resync is waiting and a new
  // call restarts the delay.
  resyncTimer_ = ctx_.clock.schedule(ms, false, [this] {
    resyncTimer_.reset();
    if (!ctx_.disposed) ctx_.spawn(resyncPixelsFromPhysical());
  });
}

QCoro::Task<void> DisplayPhysicalLayout::resyncPixelsFromPhysical() {
  if (ctx_.disposed || !pixelResyncPending || !ctx_.routing || !ctx_.routing->cursorRouterEnabled) co_return;
  // The pending flag stays set while another change is running, so the retry 300 ms later still
  // finds its work.
  if (layoutApplyBusy) {
    startResyncTimer(kResyncRetryMs);
    co_return;
  }
  // Cleared before the awaits, so a size change that arrives while Windows is being asked can set
  // it again and get its own resync.
  pixelResyncPending = false;
  if (anyCloned()) co_return;
  const QList<PhysMonitor> mons = monitors();
  const auto positions = pixelsToResync(mons, physLayout);
  // No positions means no correction is needed, so the busy flag is not taken.
  if (!positions) co_return;
  const auto guard = ctx_.lifetime.guard();
  layoutApplyBusy = true;
  try {
    const QList<DisplayPlacement> placements = placementsOf(mons, *positions);
    const SetModeResult result = co_await ctx_.display->setLayout(placements);
    if (!guard || ctx_.disposed) co_return;
    if (result.success)
      ctx_.addLog(QStringLiteral("Sắp xếp màn: màn đổi cỡ → giữ bố cục mm, pixel ") + placementsText(placements));
    else
      ctx_.addLog(QStringLiteral("Sắp xếp màn sau đổi cỡ thất bại: ") + result.message);
    co_await ctx_.displays->refreshDisplays();
    if (!guard) co_return;
  } catch (...) {
    if (!guard) co_return;
    ctx_.addLog(QStringLiteral("Sắp xếp màn sau đổi cỡ lỗi: ") + logSafe(currentExceptionText()));
  }
  layoutApplyBusy = false;
  // The resync works from the millimetre layout, so it counts as that kind and a waiting
  // millimetre move goes first.
  startPendingMove(MoveKind::mm);
}

// ---- verdicts ----

QList<ResFit> DisplayPhysicalLayout::displayFits(const QString& gdiName) const {
  const auto& list = ctx_.displays->displays();
  const auto d = ctx_.displays->displayByGdi(gdiName);
  // A verdict compares a display with its neighbours, so a clone or a lone display gets an empty
  // list.
  if (!d || d->cloned || list.size() < 2) return {};
  const QList<DisplayMode> modes = ctx_.displays->modesFor(gdiName);
  if (modes.isEmpty()) return {};
  return resolutionFits(monitors(), physLayout, gdiName, modes, d->orientation == 1 || d->orientation == 3);
}

// ---- diagonals ----

QCoro::Task<void> DisplayPhysicalLayout::setDisplayDiagonal(QString gdiName, std::optional<double> inches) {
  std::optional<DisplayInfo> display;
  for (const auto& d : ctx_.displays->displays())
    if (d.gdiName == gdiName) display = d;
  if (!display) co_return;
  const auto key = physKey(*display);
  if (!key) co_return;
  // A value no panel has is refused, as the stored form would not read it back.
  if (inches && (!std::isfinite(*inches) || *inches > kMaxOverrideInch)) co_return;
  auto& overrides = ctx_.vdisplay->physOverrides;
  // Zero and negative values remove the override, as none does; NaN and infinity were already
  // refused above.
  if (inches && *inches > 0)
    overrides[*key] = *inches;
  else
    overrides.erase(*key);
  // The kept JSON is passed to the writer along with the overrides, so its entry under this key
  // goes too and cannot bring back a replaced or removed value.
  overridesKept_.erase(key->toStdString());
  // The prefix has 7 characters, so "tablet:abc" gives the device id "abc". The map has already
  // changed by now, so the EDID is applied with the new diagonal in place.
  if (key->startsWith(QStringLiteral("tablet:"))) ctx_.vdisplay->applyDeviceEdid(key->mid(7));
  ctx_.addLog(QStringLiteral("Kích thước thật ") + gdiName + QStringLiteral(": ") + physLabelOf(*display));
  ctx_.notify();
  // The display's size in millimetres may have changed, so the layout and the router's zones are
  // worked out again.
  ctx_.spawn(reconcile());
  savePhysOverrides();
}

// ---- persistence ----

void DisplayPhysicalLayout::savePhysLayout() {
  if (!ctx_.prefs) return;
  // Writes physSaved, not physLayout: its keys follow the hardware rather than the GDI name, and
  // it includes monitors that are not connected now. The text is built here, so the write stores
  // the state at this call.
  const QString text = writePhysLayout(physSaved, layoutKept_);
  ctx_.prefs->savePref([text](Preferences& p) { return p.setString(kLayoutKey, text); });
}

void DisplayPhysicalLayout::savePhysOverrides() {
  if (!ctx_.prefs) return;
  const QString text = writePhysOverrides(ctx_.vdisplay->physOverrides, overridesKept_);
  ctx_.prefs->savePref([text](Preferences& p) { return p.setString(kOverrideKey, text); });
}

void DisplayPhysicalLayout::ensureLayoutLoaded() {
  if (layoutLoaded_) return;
  // Set before reading, so a missing store or an unreadable text is met once and not tried again
  // on each call.
  layoutLoaded_ = true;
  const Preferences* store = ctx_.deps.prefs;
  if (!store) return;
  try {
    const auto text = store->getString(kLayoutKey);
    if (!text) return;
    SavedPhysLayout saved = readPhysLayout(*text);
    if (saved.error) {
      ctx_.addLog(QStringLiteral("Không đọc được bố cục vật lý đã lưu: ") + *saved.error);
      return;
    }
    for (const auto& [key, rect] : saved.rects)
      if (!physSaved.contains(key)) physSaved.set(key, rect);
    layoutKept_ = std::move(saved.kept);
  } catch (...) {
    ctx_.addLog(QStringLiteral("Không đọc được bố cục vật lý đã lưu: ") + logSafe(currentExceptionText()));
  }
}

void DisplayPhysicalLayout::loadPhysOverrides() {
  const Preferences* store = ctx_.deps.prefs;
  if (!store) return;
  try {
    const auto text = store->getString(kOverrideKey);
    if (!text) return;
    SavedPhysOverrides saved = readPhysOverrides(*text);
    if (saved.error) {
      ctx_.addLog(QStringLiteral("Không đọc được kích thước màn đã chỉnh: ") + *saved.error);
      return;
    }
    // emplace leaves an existing entry alone, so a diagonal the user set before loading is not
    // overwritten.
    for (const auto& [key, inches] : saved.inches) ctx_.vdisplay->physOverrides.emplace(key, inches);
    overridesKept_ = std::move(saved.kept);
    // The ids are copied out first, so the loop does not depend on edidSourceOf staying unchanged
    // while the EDIDs are applied.
    QList<QString> devices;
    for (const auto& entry : ctx_.vdisplay->edidSourceOf) devices.append(entry.first);
    for (const auto& id : devices) ctx_.vdisplay->applyDeviceEdid(id);
    ctx_.notify();
  } catch (...) {
    ctx_.addLog(QStringLiteral("Không đọc được kích thước màn đã chỉnh: ") + logSafe(currentExceptionText()));
  }
}

void DisplayPhysicalLayout::cancelTimers() { resyncTimer_.reset(); }

}  // namespace app
