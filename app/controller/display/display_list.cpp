/*
 * Keeps a snapshot of the PC's displays with their modes and scales, and applies mode and scale
 * changes. refreshDisplays() rebuilds the snapshot, and the lookups answer from it without asking
 * the system. A change is sent first, and when it succeeds the snapshot is read again. Refreshes
 * can overlap, so each takes a generation number and an overtaken one does not publish its modes.
 * The device holding the screen function decides which modes the virtual display offers and whose
 * choice is remembered.
 */
#include "app/controller/display/display_list.h"

#include "app/common/ui_language.h"
#include "app/controller/core/notice_queue.h"
#include "app/controller/display/display_physical.h"
#include "app/controller/display/virtual_display.h"
#include "app/controller/streams/screen_stream.h"
#include "app/link/session/session_manager.h"
#include "app/link/transport/transport.h"
#include "app/services/desktop/devices/display_control_client.h"
#include "app/services/desktop/devices/input_injector_client.h"
#include "app/services/display/driver_manager.h"

#include <algorithm>

namespace app {
namespace {

QString displayLabel(const DisplayInfo& d) {
  return d.isVirtual ? QStringLiteral("màn ảo") : QStringLiteral("màn ") + d.gdiName;
}

}  // namespace

DisplayList::DisplayList(ControllerContext& ctx) : ctx_(ctx) {}

// Turns portrait modes on their side and removes the duplicates this creates, keeping first-seen
// order. 1080×1920 at 60 Hz becomes 1920×1080 and merges with an existing one of equal colour
// depth; a different refresh rate or depth stays separate.
QList<DisplayMode> DisplayList::landscapeModes(const QList<DisplayMode>& modes) {
  QList<DisplayMode> out;
  for (DisplayMode m : modes) {
    if (m.width < m.height) std::swap(m.width, m.height);
    const bool seen = std::any_of(out.begin(), out.end(), [&](const DisplayMode& o) {
      return o.width == m.width && o.height == m.height && o.refreshHz == m.refreshHz && o.bpp == m.bpp;
    });
    if (!seen) out.append(m);
  }
  return out;
}

QCoro::Task<void> DisplayList::refreshDisplays() {
  const auto guard = ctx_.lifetime.guard();
  // A later call raises generation_ above g, which tells this one after its waits that it has been
  // overtaken.
  const qint64 g = ++generation_;
  try {
    const QList<DisplayInfo> list = co_await ctx_.display->listDisplays();
    if (!guard || generation_ != g || ctx_.disposed) co_return;
    // Published before modes and scales are known. Until they are, a newly attached display is
    // found by displayByGdi() but modesFor() returns an empty list for it.
    displays_ = list;

    const auto vd = std::find_if(list.begin(), list.end(), [](const DisplayInfo& d) { return d.isVirtual; });
    std::optional<ModeSet> set;
    if (const auto holder = ctx_.sessions->holder(StreamFunction::screen))
      set = ctx_.vdisplay->driverManager().modesFor(*holder);

    // Collected in locals, so a failed or overtaken refresh leaves the earlier modes and scales
    // whole.
    std::map<QString, QList<DisplayMode>> modesBy;
    std::map<QString, DisplayScaleInfo> scaleBy;
    for (const DisplayInfo& d : list) {
      QList<DisplayMode> modes = landscapeModes(co_await ctx_.display->getModes(d.gdiName));
      if (!guard) co_return;
      // Only the virtual display is narrowed, and only when the driver has a non-empty set for the
      // device holding the screen. Width, height and refresh rate must match; colour depth is not
      // compared.
      if (vd != list.end() && d.gdiName == vd->gdiName && set && !set->modes.isEmpty()) {
        QList<DisplayMode> kept;
        for (const DisplayMode& m : modes) {
          const bool inSet = std::any_of(set->modes.begin(), set->modes.end(), [&](const VddMode& v) {
            return m.width == v.width && m.height == v.height && m.refreshHz == v.refreshHz;
          });
          if (inSet) kept.append(m);
        }
        // If no reported mode is in the set, the full list stays, so the choice is not left empty.
        if (!kept.isEmpty()) modes = kept;
      }
      modesBy[d.gdiName] = modes;
      scaleBy[d.gdiName] = co_await ctx_.display->getScale(d.gdiName);
      if (!guard) co_return;
    }
    // The loop waits twice per display, so a newer refresh may have begun meanwhile; its data must
    // not be overwritten with this older reading.
    if (generation_ != g || ctx_.disposed) co_return;
    modesByGdi_ = std::move(modesBy);
    scaleByGdi_ = std::move(scaleBy);
    // Read from the member map, since the local one has just been moved from. Without a virtual
    // display both virtual members are cleared, so nothing of a removed display remains.
    virtualModes_ = vd != list.end() ? modesByGdi_[vd->gdiName] : QList<DisplayMode>{};
    virtualScale_ = vd != list.end() ? std::optional(scaleByGdi_[vd->gdiName]) : std::nullopt;

    if (vd != list.end()) {
      // Points the input injector at the virtual display's pixel rectangle. This is repeated on
      // each refresh because the display may have moved or changed size.
      co_await ctx_.injector->setTarget(static_cast<int>(vd->posX), static_cast<int>(vd->posY),
                                        static_cast<int>(vd->width), static_cast<int>(vd->height));
      if (!guard || ctx_.disposed) co_return;
    }
    const QString scale = virtualScale_ && virtualScale_->supported
                              ? QString::number(virtualScale_->current) + QStringLiteral("%")
                              : QStringLiteral("n/a");
    ctx_.addLog(QStringLiteral("Màn active: %1 (ảo: %2, %3 mode, scale %4)")
                    .arg(list.size())
                    .arg(vd != list.end() ? vd->gdiName : QStringLiteral("không thấy"))
                    .arg(virtualModes_.size())
                    .arg(scale));
    for (const DisplayInfo& d : list)
      ctx_.addLog(QStringLiteral("  • ") + d.summary() + QStringLiteral(" · ") + ctx_.phys->physLabelOf(d));
    // The physical layout is reconciled and the frame-rate cap applied before notify(), so
    // listeners see the finished state.
    co_await ctx_.phys->reconcile();
    if (!guard || ctx_.disposed) co_return;
    co_await ctx_.screen->applyFpsCap();
    if (!guard || ctx_.disposed) co_return;
    ctx_.notify();
  } catch (...) {
    // The error ends here, so a change that succeeded still returns its result when the refresh
    // after it fails.
    if (guard) ctx_.addLog(QStringLiteral("Lỗi liệt kê màn hình: ") + logSafe(currentExceptionText()));
  }
}

std::optional<DisplayInfo> DisplayList::virtualDisplay() const {
  for (const auto& d : displays_)
    if (d.isVirtual) return d;
  return std::nullopt;
}

// The name is stored without checking that such a display exists; selectedDisplay() deals with a
// missing one.
void DisplayList::selectDisplay(const QString& gdiName) {
  if (selectedGdiName_ == gdiName) return;
  selectedGdiName_ = gdiName;
  ctx_.notify();
}

std::optional<DisplayInfo> DisplayList::displayByGdi(const std::optional<QString>& gdiName) const {
  if (!gdiName) return std::nullopt;
  for (const auto& d : displays_)
    if (d.gdiName == *gdiName) return d;
  return std::nullopt;
}

// Falls back from the chosen display to the virtual one, then to the first in the list, and gives
// nothing only when the list is empty. The chosen name is kept while its display is absent, so the
// choice returns with it.
std::optional<DisplayInfo> DisplayList::selectedDisplay() const {
  if (auto d = displayByGdi(selectedGdiName_)) return d;
  if (auto d = virtualDisplay()) return d;
  if (!displays_.isEmpty()) return displays_.first();
  return std::nullopt;
}

QList<DisplayMode> DisplayList::modesFor(const QString& gdiName) const {
  const auto it = modesByGdi_.find(gdiName);
  return it == modesByGdi_.end() ? QList<DisplayMode>{} : it->second;
}

std::optional<DisplayScaleInfo> DisplayList::scaleFor(const QString& gdiName) const {
  const auto it = scaleByGdi_.find(gdiName);
  if (it == scaleByGdi_.end()) return std::nullopt;
  return it->second;
}

QList<ResFit> DisplayList::displayFits(const QString& gdiName) const { return ctx_.phys->displayFits(gdiName); }

// Returns nullopt when the change was not attempted or the controller ended during it, and
// otherwise the system's result, success or not. The name is taken by value because the coroutine
// may outlive the caller's string.
QCoro::Task<std::optional<SetModeResult>> DisplayList::applyDisplayMode(int width, int height, int refreshHz, QString gdiName) {
  const auto guard = ctx_.lifetime.guard();
  const auto d = displayByGdi(gdiName);
  if (!d) {
    ctx_.addLog(QStringLiteral("Không thấy màn ") + gdiName + QStringLiteral(" để đổi mode"));
    co_return std::nullopt;
  }
  // A cloned display is refused with a notice before anything is sent.
  if (d->cloned) {
    ctx_.showNotice(tr(QStringLiteral("Đang phản chiếu màn hình — độ phân giải theo màn chính của máy tính."),
                       QStringLiteral("Mirroring — resolution follows the PC main display.")),
                    NoticeQueue::kDefaultDurMs, false);
    co_return std::nullopt;
  }
  // The longer side goes first, so 1080×1920 is sent as 1920×1080, in line with landscapeModes();
  // rotation travels separately as the current orientation.
  const int w = std::max(width, height);
  const int h = std::min(width, height);
  // Noted before the wait so it can be compared afterwards; otherwise a device that took over the
  // screen meanwhile would be given a choice it did not make.
  const auto holder = ctx_.sessions->holder(StreamFunction::screen);
  const SetModeResult result =
      co_await ctx_.display->setMode(gdiName, w, h, static_cast<int>(d->orientation), refreshHz);
  if (!guard || ctx_.disposed) co_return std::nullopt;
  const QString size = QStringLiteral("%1×%2@%3Hz").arg(w).arg(h).arg(refreshHz);
  const QString name = displayLabel(*d);
  if (!result.success) {
    ctx_.addLog(QStringLiteral("Đổi mode ") + name + QStringLiteral(" thất bại (") + size + QStringLiteral("): ") +
                result.message);
    co_return result;
  }
  ctx_.addLog(QStringLiteral("Đổi mode ") + name + QStringLiteral(" → ") + size + QStringLiteral(": ") + result.message);
  // The choice of the device that held the screen when it was made, if it still does.
  if (d->isVirtual && holder && ctx_.sessions->holder(StreamFunction::screen) == holder) {
    ctx_.vdisplay->vddModeOf[*holder] = PanelTriple{w, h, refreshHz};
    ctx_.vdisplay->saveDeviceDisplayState();
  }
  // Runs after the choice is saved and reads back what the system really set, so the snapshot does
  // not rest on the requested values.
  co_await refreshDisplays();
  co_return result;
}

QCoro::Task<std::optional<SetModeResult>> DisplayList::applyDisplayScale(int percent, QString gdiName) {
  const auto guard = ctx_.lifetime.guard();
  const auto d = displayByGdi(gdiName);
  if (!d) {
    ctx_.addLog(QStringLiteral("Không thấy màn ") + gdiName + QStringLiteral(" để đổi scale"));
    co_return std::nullopt;
  }
  // Refused without a log line or notice, and only for a cloned virtual display; a cloned real one
  // goes on to setScale().
  if (d->isVirtual && d->cloned) co_return std::nullopt;
  const SetModeResult result = co_await ctx_.display->setScale(gdiName, percent);
  if (!guard || ctx_.disposed) co_return std::nullopt;
  const QString name = displayLabel(*d);
  if (!result.success) {
    ctx_.addLog(QStringLiteral("Đổi scale ") + name + QStringLiteral(" thất bại (") + QString::number(percent) +
                QStringLiteral("%): ") + result.message);
    co_return result;
  }
  ctx_.addLog(QStringLiteral("Đổi scale ") + name + QStringLiteral(" → ") + QString::number(percent) +
              QStringLiteral("%: ") + result.message);
  // Only a successful change is followed by a refresh, since a failed one has already returned.
  // Unlike a mode, the scale is not stored per device here.
  co_await refreshDisplays();
  co_return result;
}

}  // namespace app
