#pragma once
// Desktop pixel positions that follow the millimetre layout: displays touching in millimetres
// touch in pixels on the same side, and the middle of each shared edge falls on the same
// physical point of both panels. Pure functions of their inputs.
#include "app/link/display/display_models.h"
#include "app/link/display/display_planning.h"
#include "app/link/display/physical_layout.h"

#include <QList>
#include <QString>

#include <optional>

namespace app {

struct PixelMove {
  QString blocker;
  PhysPoint d;  // pixels
  QString moved;
  bool pushed = false;
  bool operator==(const PixelMove&) const = default;
};

struct PixelPlacementReport {
  QList<PixelMove> entries;
  QList<PixelMove> involving(const QString& id) const;
};

// The verdict for one resolution of a display.
struct ResFit {
  QString resKey;  // "1920x1080"
  double shiftPx = 0;
  bool pushed = false;
  // "ResFit(1920x1080, lệch 186 px, đẩy)".
  QString toString() const;
  bool operator==(const ResFit&) const = default;
};

// Each display's new top-left, the root at (0, 0), in placement order. The layout holds a
// rectangle for every display and the list is not empty. Coordinates beyond ±2^53 saturate.
DisplayPositions pixelsFromPhysical(const QList<PhysMonitor>& monitors, const PhysLayout& layout,
                                    PixelPlacementReport* report = nullptr);
// None with fewer than two displays, a display without rectangle, or nothing to move.
std::optional<DisplayPositions> pixelsToResync(const QList<PhysMonitor>& monitors, const PhysLayout& layout);
// One verdict per distinct resolution, in the modes' order.
QList<ResFit> resolutionFits(const QList<PhysMonitor>& monitors, const PhysLayout& layout, const QString& id,
                             const QList<DisplayMode>& modes, bool portrait);
// The key the display panel suggests: with a first verdict that pushes, the first one that does
// not; else none.
std::optional<QString> suggestedResKey(const QList<ResFit>& fits);

}  // namespace app
