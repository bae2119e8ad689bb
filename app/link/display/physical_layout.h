#pragma once
// The displays arranged in millimetres: a layout derived from the pixel arrangement, a saved
// layout reconciled with the displays present now, the adjacency rules, and the geometry the
// rulers use while the user edits. Millimetres and pixels are doubles, x to the right and y
// downwards; rectangles are (left, top, right, bottom). Pure functions of their inputs.
#include "app/link/display/physical_display.h"

#include <QList>
#include <QString>

#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace app {

struct PhysPoint {
  double x = 0;
  double y = 0;
  bool operator==(const PhysPoint&) const = default;
};

// Id to rectangle, in insertion order; setting an id already present keeps its place.
class PhysLayout {
 public:
  using Entry = std::pair<QString, PhysRect>;

  PhysLayout() = default;
  PhysLayout(std::initializer_list<Entry> entries);

  const PhysRect* find(const QString& id) const;
  bool contains(const QString& id) const { return find(id) != nullptr; }
  void set(const QString& id, const PhysRect& rect);
  // False when the id was not there.
  bool remove(const QString& id);
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  QList<QString> ids() const;
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  // Same ids in the same order with equal rectangles.
  bool operator==(const PhysLayout&) const = default;

 private:
  std::vector<Entry> entries_;
};

// One display as the layout sees it.
struct PhysMonitor {
  QString id;   // GDI name
  QString key;  // under which its saved rectangle is kept
  PhysRect pixelRect;
  PhysSize sizeMm;
  PhysRect imageMm;  // panel-relative, never empty
  bool isPrimary = false;
  bool operator==(const PhysMonitor&) const = default;
};

enum class PhysSide { left, right, top, bottom };

// "PhysSide.left" and so on.
QString toString(PhysSide side);

struct PhysEdge {
  QString from;
  QString to;
  PhysSide side = PhysSide::left;  // the side of `from` on which `to` lies
  // "A→B(right)".
  QString toString() const;
  bool operator==(const PhysEdge&) const = default;
};

struct PhysReconcile {
  bool changed = false;
  PhysLayout layout;
  bool rederived = false;
};

struct PhysAnchor {
  QString anchor;
  PhysSide side = PhysSide::left;
  PhysPoint topLeft;
  bool operator==(const PhysAnchor&) const = default;
};

struct PhysSlideRange {
  double lo = 0;
  double hi = 0;
};

// Pixel width and height of a display.
using PixelSizes = std::map<QString, std::pair<double, double>>;

// Tolerance of millimetre adjacency.
inline constexpr double kPhysTouchTolMm = 1.0;

// Ids compared by their UTF-16 code units.
bool physIdLess(const QString& a, const QString& b);

// The first primary display's id, else the smallest id; empty for an empty list.
QString physRootId(const QList<PhysMonitor>& monitors);

std::optional<PhysSide> touchingSide(const PhysRect& a, const PhysRect& b, double tol = 0);
std::vector<PhysEdge> spanningTree(const PhysLayout& layout, const QList<QString>& roots);
// Needs a non-empty list.
PhysLayout physicalFromPixels(const QList<PhysMonitor>& monitors, const PhysLayout& fixed = {});
// saved: key to rectangle.
PhysReconcile reconcilePhysicalLayout(const QList<PhysMonitor>& monitors, const PhysLayout& saved);
PhysLayout normalizePhysical(const QList<PhysMonitor>& monitors, const PhysLayout& layout);
bool pixelSizesChanged(const PixelSizes& remembered, const QList<PhysMonitor>& monitors);
std::optional<PhysAnchor> centerOnAnchor(const QString& id, const PhysLayout& layout,
                                         const std::optional<QString>& preferred = std::nullopt);
PhysSlideRange slideRange(const PhysLayout& layout, const QString& id, bool vertical);
PhysRect resizeAround(const PhysRect& rect, const PhysSize& size, const PhysPoint& point);

}  // namespace app
