/*
 * Places a dragged display edge to edge with its nearest neighbour and turns the whole arrangement
 * into integer desktop positions. planDisplayLayout separates the moving display from the others,
 * has snapDisplayPosition place it, merges the result with the unchanged positions, shifts them
 * through normalizeToPrimary and narrows to int last. The neighbour and the side are chosen in
 * floating point, but the coordinates come from checked 64-bit arithmetic, so an overflow throws
 * instead of wrapping. No state is kept between calls.
 */
#include "app/link/display/display_planning.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace app {
namespace {

[[noreturn]] void outOfRange() { throw std::out_of_range("a display position lies outside the coordinate range"); }

qint64 add(qint64 a, qint64 b) {
  qint64 r = 0;
  if (__builtin_add_overflow(a, b, &r)) outOfRange();
  return r;
}

qint64 sub(qint64 a, qint64 b) {
  qint64 r = 0;
  if (__builtin_sub_overflow(a, b, &r)) outOfRange();
  return r;
}

// |a - b| without overflow; beyond 64 bits it is certainly past any threshold.
std::optional<qint64> distance(qint64 a, qint64 b) {
  qint64 r = 0;
  // The minimum value is excluded because negating it below would itself overflow.
  if (__builtin_sub_overflow(a, b, &r) || r == std::numeric_limits<qint64>::min()) return std::nullopt;
  return r < 0 ? -r : r;
}

int desktopCoordinate(qint64 v) {
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    throw std::out_of_range("a planned display position lies outside the desktop coordinates");
  }
  return int(v);
}

// One axis of a placement beside the nearest rectangle: the wanted start clamped so that at
// least one unit of edge is shared, then moved to the nearest guide within the threshold.
// `pos`/`size` are the moving rectangle's, `nPos`/`nSize` the nearest one's along this axis.
qint64 alignAlong(qint64 pos, qint64 size, qint64 nPos, qint64 nSize, const QList<DisplayRect>& others,
                  bool vertical, const SnapOptions& options) {
  // A size of 1080 beside a neighbour at 0 of size 1440 gives lo = -1079 and hi = 1439, so a
  // wanted start of 2000 becomes 1439.
  const qint64 lo = add(sub(nPos, size), 1);
  const qint64 hi = sub(add(nPos, nSize), 1);
  // The range is empty when size + nSize is below 2, as with two zero heights.
  if (lo > hi) throw std::invalid_argument("the displays are too small to share an edge");
  const qint64 start = pos < lo ? lo : pos > hi ? hi : pos;

  std::optional<qint64> best;
  qint64 bestDistance = 0;
  auto consider = [&](qint64 guide) {
    const auto d = distance(guide, start);
    if (!d || *d > options.guideThreshold) return;
    // The strict comparison lets the earlier guide win a tie, so list order and the order of the
    // calls below matter.
    if (!best || *d < bestDistance) {
      best = guide;
      bestDistance = *d;
    }
  };
  for (const auto& o : others) {
    const qint64 oPos = vertical ? o.y : o.x;
    const qint64 oSize = vertical ? o.h : o.w;
    consider(oPos);
    // The start that lines up the far edges: oPos 0, oSize 1440 and size 1080 give 360.
    consider(sub(add(oPos, oSize), size));
    if (options.centerGuides) consider(add(oPos, sub(oSize, size) / 2));
  }
  return best.value_or(start);
}

}  // namespace

DisplayPoint snapDisplayPosition(qint64 x, qint64 y, qint64 w, qint64 h, const QList<DisplayRect>& others,
                                 SnapOptions options) {
  if (others.isEmpty()) return {x, y};
  // Centres as real numbers: no overflow, and halves kept.
  const double cx = double(x) + double(w) / 2;
  const double cy = double(y) + double(h) / 2;
  auto centreX = [](const DisplayRect& r) { return double(r.x) + double(r.w) / 2; };
  auto centreY = [](const DisplayRect& r) { return double(r.y) + double(r.h) / 2; };

  qsizetype nearest = 0;
  double nearestSq = 0;
  for (qsizetype i = 0; i < others.size(); ++i) {
    const double dx = centreX(others[i]) - cx;
    const double dy = centreY(others[i]) - cy;
    const double sq = dx * dx + dy * dy;
    if (i == 0 || sq < nearestSq) {
      nearest = i;
      nearestSq = sq;
    }
  }
  const DisplayRect& n = others[nearest];
  // Space between the facing edges, negative when they overlap on that axis. A 1920x1080 rectangle
  // dropped at (2000, 100) near an equal one at (0, 0) has gapX 80 and gapY -980, so it goes
  // beside it at x = 1920; with the default threshold y snaps to 0.
  const double gapX = std::abs(cx - centreX(n)) - (double(w) + double(n.w)) / 2;
  const double gapY = std::abs(cy - centreY(n)) - (double(h) + double(n.h)) / 2;

  if (gapX >= gapY) {
    const qint64 sx = cx >= centreX(n) ? add(n.x, n.w) : sub(n.x, w);
    return {sx, alignAlong(y, h, n.y, n.h, others, true, options)};
  }
  const qint64 sy = cy >= centreY(n) ? add(n.y, n.h) : sub(n.y, h);
  return {alignAlong(x, w, n.x, n.w, others, false, options), sy};
}

std::optional<std::pair<QList<DisplayPlacement>, DisplayPoint>> planDisplayLayout(
    const QList<DisplayInfo>& displays, const QString& gdiName, qint64 x, qint64 y) {
  const DisplayInfo* target = nullptr;
  std::optional<QString> primary;
  QList<DisplayRect> others;
  for (const auto& d : displays) {
    // Entries with the moved name stay out of the neighbours; if the name repeats, the last entry
    // supplies the size.
    if (d.gdiName == gdiName) {
      target = &d;
    } else {
      others << DisplayRect{d.posX, d.posY, d.width, d.height};
    }
    if (d.isPrimary) primary = d.gdiName;
  }
  if (!target) return std::nullopt;

  const DisplayPoint snapped = snapDisplayPosition(x, y, target->width, target->height, others);

  DisplayPositions positions;
  for (const auto& d : displays) {
    const DisplayPoint p = d.gdiName == gdiName ? snapped : DisplayPoint{d.posX, d.posY};
    auto it = std::find_if(positions.begin(), positions.end(), [&](const auto& e) { return e.first == d.gdiName; });
    if (it == positions.end()) {
      positions.emplace_back(d.gdiName, p);
    } else {
      // A repeated name keeps its first place in the order but takes the later position.
      it->second = p;
    }
  }
  // Moving the primary shows up as the others moving the opposite way: a primary snapped to
  // (-1920, 0) returns to (0, 0) and a display at (0, 0) goes to (1920, 0).
  positions = normalizeToPrimary(positions, primary);

  QList<DisplayPlacement> placements;
  DisplayPoint moved;
  for (const auto& [name, p] : positions) {
    // Narrowing waits for the shift, since the shifted values are the ones that must fit.
    placements << DisplayPlacement{name, desktopCoordinate(p.x), desktopCoordinate(p.y)};
    if (name == gdiName) moved = p;
  }
  return std::pair{placements, moved};
}

DisplayPositions normalizeToPrimary(const DisplayPositions& positions, const std::optional<QString>& primary) {
  if (!primary) return positions;
  auto it = std::find_if(positions.begin(), positions.end(), [&](const auto& e) { return e.first == *primary; });
  if (it == positions.end() || it->second == DisplayPoint{}) return positions;
  const DisplayPoint origin = it->second;
  DisplayPositions shifted;
  shifted.reserve(positions.size());
  for (const auto& [name, p] : positions) shifted.emplace_back(name, DisplayPoint{sub(p.x, origin.x), sub(p.y, origin.y)});
  return shifted;
}

}  // namespace app
