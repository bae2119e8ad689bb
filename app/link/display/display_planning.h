#pragma once
// Where a display moved on the desktop arrangement lands: edge to edge beside its nearest
// neighbour, lined up with the other displays' edges, the primary display kept at (0, 0).
// Coordinates are integers, x to the right and y downwards.
#include "app/link/display/display_models.h"

#include <QList>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace app {

struct DisplayRect {
  qint64 x = 0, y = 0, w = 0, h = 0;
  bool operator==(const DisplayRect&) const = default;
};

struct DisplayPoint {
  qint64 x = 0, y = 0;
  bool operator==(const DisplayPoint&) const = default;
};

// One display of a desktop layout change ("gdiName", "x", "y" of setLayout).
struct DisplayPlacement {
  QString gdiName;
  int x = 0;
  int y = 0;
  bool operator==(const DisplayPlacement&) const = default;
};

// Top-left positions by GDI name, in insertion order, each name once.
using DisplayPositions = std::vector<std::pair<QString, DisplayPoint>>;

struct SnapOptions {
  bool centerGuides = false;
  qint64 guideThreshold = 100;
};

// The top-left position for a w×h rectangle dropped at (x, y) among `others` (the moving one not
// among them). Throws std::invalid_argument when the rectangle and its nearest neighbour are
// both too small to share an edge unit (an empty clamping range), std::out_of_range when a
// position does not fit 64 bits.
DisplayPoint snapDisplayPosition(qint64 x, qint64 y, qint64 w, qint64 h, const QList<DisplayRect>& others,
                                 SnapOptions options = {});

// Every display's planned position after moving `gdiName` to (x, y), and the moved display's
// final position; none when no display has that name. Throws what snapping throws, and
// std::out_of_range when a planned position does not fit a desktop coordinate.
std::optional<std::pair<QList<DisplayPlacement>, DisplayPoint>> planDisplayLayout(
    const QList<DisplayInfo>& displays, const QString& gdiName, qint64 x, qint64 y);

// The positions shifted so that the primary's is (0, 0); unchanged without a primary entry.
DisplayPositions normalizeToPrimary(const DisplayPositions& positions, const std::optional<QString>& primary);

}  // namespace app
