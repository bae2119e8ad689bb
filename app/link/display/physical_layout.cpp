/*
 * Arranges displays on a plane measured in millimetres. touchingSide decides which rectangles are
 * neighbours, and spanningTree walks those contacts breadth-first. physicalFromPixels grows a
 * layout outwards along pixel contacts from rectangles already fixed. reconcilePhysicalLayout uses
 * all three: it carries saved rectangles over to the current sizes, checks the result against the
 * pixel arrangement, and derives it afresh on a mismatch. Neighbours are tried in sorted id order,
 * so the order of listing does not decide which are found first.
 */
#include "app/link/display/physical_layout.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <set>

namespace app {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Shared edge a slid display keeps with a partner.
constexpr double kSlideKeepMm = 10;
// Saved sizes within this count as unchanged.
constexpr double kSameSizeMm = 0.05;

QList<QString> sortedIds(QList<QString> ids) {
  std::sort(ids.begin(), ids.end(), physIdLess);
  return ids;
}

PhysRect at(double left, double top, const PhysSize& size) {
  return PhysRect{left, top, left + size.width, top + size.height};
}

const PhysMonitor* monitorOf(const QList<PhysMonitor>& monitors, const QString& id) {
  for (const auto& m : monitors)
    if (m.id == id) return &m;
  return nullptr;
}

// The millimetre coordinate of pixel p on a display placed at r, along y (rows) or x (columns).
double pxToMm(const PhysMonitor& m, const PhysRect& r, double p, bool rows) {
  // Pixels map onto the image area, not the whole rectangle: with r.top 0, an image from 10 to 310
  // mm and 1080 rows starting at 0, row 540 gives 10 + 540 * 300 / 1080 = 160 mm.
  if (rows) return r.top + m.imageMm.top + (p - m.pixelRect.top) * m.imageMm.height() / m.pixelRect.height();
  return r.left + m.imageMm.left + (p - m.pixelRect.left) * m.imageMm.width() / m.pixelRect.width();
}

// m flush against a (placed at ra) on the side, slid so that pixel p lies at the same mm on both.
PhysRect placeByPixelPoint(const PhysMonitor& a, const PhysRect& ra, const PhysMonitor& m, PhysSide side, double p) {
  const PhysSize s = m.sizeMm;
  if (side == PhysSide::left || side == PhysSide::right) {
    const double left = side == PhysSide::right ? ra.right : ra.left - s.width;
    const double y = pxToMm(a, ra, p, true);
    // pxToMm solved for the top of m: with y = 160, p = 540 and an image starting 5 mm down, 200
    // mm high over 1080 rows, top = 160 - 5 - 100 = 55.
    const double top = y - m.imageMm.top - (p - m.pixelRect.top) * m.imageMm.height() / m.pixelRect.height();
    return at(left, top, s);
  }
  const double top = side == PhysSide::bottom ? ra.bottom : ra.top - s.height;
  const double x = pxToMm(a, ra, p, false);
  const double left = x - m.imageMm.left - (p - m.pixelRect.left) * m.imageMm.width() / m.pixelRect.width();
  return at(left, top, s);
}

// Goes flush to the parent's current edge but keeps the saved position along it. When the size
// changed, side-by-side displays keep their saved bottom and stacked ones their saved centre: rows
// 0 to 300 with a new height of 340 start at -40, columns 0 to 500 with a new width of 600 start
// at -50.
PhysRect reattach(const PhysRect& parent, const PhysRect& saved, const PhysSize& size, PhysSide side) {
  const bool same = std::abs(saved.width() - size.width) < kSameSizeMm &&
                    std::abs(saved.height() - size.height) < kSameSizeMm;
  if (side == PhysSide::left || side == PhysSide::right) {
    const double left = side == PhysSide::right ? parent.right : parent.left - size.width;
    const double top = same ? saved.top : saved.bottom - size.height;
    return at(left, top, size);
  }
  const double top = side == PhysSide::bottom ? parent.bottom : parent.top - size.height;
  const double left = same ? saved.left : (saved.left + saved.right) / 2 - size.width / 2;
  return at(left, top, size);
}

bool differs(const PhysRect& a, const PhysRect& b) {
  return std::abs(a.left - b.left) > kSameSizeMm || std::abs(a.top - b.top) > kSameSizeMm ||
         std::abs(a.width() - b.width()) > kSameSizeMm || std::abs(a.height() - b.height()) > kSameSizeMm;
}

}  // namespace

// ---- layout map ----

PhysLayout::PhysLayout(std::initializer_list<Entry> entries) {
  for (const auto& [id, rect] : entries) set(id, rect);
}

// The pointer leads into entries_, so a later set that appends, or a remove, can leave it
// dangling.
const PhysRect* PhysLayout::find(const QString& id) const {
  for (const auto& e : entries_)
    if (e.first == id) return &e.second;
  return nullptr;
}

void PhysLayout::set(const QString& id, const PhysRect& rect) {
  for (auto& e : entries_) {
    if (e.first == id) {
      e.second = rect;
      return;
    }
  }
  entries_.emplace_back(id, rect);
}

bool PhysLayout::remove(const QString& id) {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == id; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

QList<QString> PhysLayout::ids() const {
  QList<QString> out;
  for (const auto& e : entries_) out.append(e.first);
  return out;
}

// ---- names ----

QString toString(PhysSide side) {
  switch (side) {
    case PhysSide::left:
      return QStringLiteral("PhysSide.left");
    case PhysSide::right:
      return QStringLiteral("PhysSide.right");
    case PhysSide::top:
      return QStringLiteral("PhysSide.top");
    case PhysSide::bottom:
      return QStringLiteral("PhysSide.bottom");
  }
  return QString();
}

QString PhysEdge::toString() const {
  // mid(9) drops the nine characters of "PhysSide."; app:: is needed because the member toString
  // hides the free function.
  return from + QStringLiteral("→") + to + QStringLiteral("(") + app::toString(side).mid(9) + QStringLiteral(")");
}

bool physIdLess(const QString& a, const QString& b) {
  const auto* x = a.utf16();
  const auto* y = b.utf16();
  return std::lexicographical_compare(x, x + a.size(), y, y + b.size());
}

QString physRootId(const QList<PhysMonitor>& monitors) {
  for (const auto& m : monitors)
    if (m.isPrimary) return m.id;
  QString best;
  // Without this flag the empty best would sort before the ids and none would replace it.
  bool first = true;
  for (const auto& m : monitors) {
    if (first || physIdLess(m.id, best)) best = m.id;
    first = false;
  }
  return best;
}

// ---- adjacency ----

std::optional<PhysSide> touchingSide(const PhysRect& a, const PhysRect& b, double tol) {
  // The answer is the side of a on which b lies. A shared stretch of positive length is required,
  // so displays meeting only at a corner do not touch. With a tolerance of 1, a gap or overlap of
  // 0.6 still counts as contact.
  if (std::min(a.bottom, b.bottom) - std::max(a.top, b.top) > 0) {
    if (std::abs(b.left - a.right) <= tol) return PhysSide::right;
    if (std::abs(a.left - b.right) <= tol) return PhysSide::left;
  }
  if (std::min(a.right, b.right) - std::max(a.left, b.left) > 0) {
    if (std::abs(b.top - a.bottom) <= tol) return PhysSide::bottom;
    if (std::abs(a.top - b.bottom) <= tol) return PhysSide::top;
  }
  return std::nullopt;
}

// An edge is added as its child is queued, so the edge leading to a display precedes those leaving
// it and callers can rebuild positions in one pass. Displays that no root reaches appear in no
// edge.
std::vector<PhysEdge> spanningTree(const PhysLayout& layout, const QList<QString>& roots) {
  const QList<QString> ids = sortedIds(layout.ids());
  std::deque<QString> queue;
  std::set<QString> visited;
  for (const auto& r : roots) {
    if (!layout.contains(r) || visited.count(r)) continue;
    visited.insert(r);
    queue.push_back(r);
  }
  std::vector<PhysEdge> edges;
  while (!queue.empty()) {
    const QString from = queue.front();
    queue.pop_front();
    const PhysRect a = *layout.find(from);
    for (const auto& id : ids) {
      if (visited.count(id)) continue;
      const auto side = touchingSide(a, *layout.find(id), kPhysTouchTolMm);
      if (!side) continue;
      // Marked when queued rather than when taken out, so a display touching two others gets one
      // parent.
      visited.insert(id);
      queue.push_back(id);
      edges.push_back(PhysEdge{from, id, *side});
    }
  }
  return edges;
}

// ---- derivation ----

PhysLayout physicalFromPixels(const QList<PhysMonitor>& monitors, const PhysLayout& fixed) {
  PhysLayout placed;
  for (const auto& [id, rect] : fixed)
    if (monitorOf(monitors, id)) placed.set(id, rect);
  // With nothing fixed, the root display starts the walk at the origin.
  if (placed.empty()) {
    const QString root = physRootId(monitors);
    if (const PhysMonitor* m = monitorOf(monitors, root)) placed.set(root, at(0, 0, m->sizeMm));
  }
  QList<QString> all;
  for (const auto& m : monitors) all.append(m.id);
  all = sortedIds(all);

  std::deque<QString> queue;
  for (const auto& id : sortedIds(placed.ids())) queue.push_back(id);
  while (!queue.empty()) {
    const QString aid = queue.front();
    queue.pop_front();
    const PhysMonitor* a = monitorOf(monitors, aid);
    if (!a) continue;
    for (const auto& id : all) {
      if (placed.contains(id)) continue;
      const PhysMonitor* m = monitorOf(monitors, id);
      const auto side = touchingSide(a->pixelRect, m->pixelRect, 0);
      if (!side) continue;
      const bool vertical = *side == PhysSide::left || *side == PhysSide::right;
      // The middle of the shared stretch is the pixel lined up on both displays: rows 0 to 1080
      // beside rows 200 to 1400 share 200 to 1080, so p = 640.
      const double p =
          vertical ? (std::max(a->pixelRect.top, m->pixelRect.top) + std::min(a->pixelRect.bottom, m->pixelRect.bottom)) / 2
                   : (std::max(a->pixelRect.left, m->pixelRect.left) + std::min(a->pixelRect.right, m->pixelRect.right)) / 2;
      placed.set(id, placeByPixelPoint(*a, *placed.find(aid), *m, *side, p));
      queue.push_back(id);
    }
  }
  // Displays the walk did not reach line up to the right of everything, level with the highest
  // top. The limits are recomputed per display: with a right edge at 600, one 500 mm wide takes
  // 600 to 1100 and the next starts at 1100.
  for (const auto& id : all) {
    if (placed.contains(id)) continue;
    double right = -kInf, top = kInf;
    for (const auto& [pid, r] : placed) {
      right = std::max(right, r.right);
      top = std::min(top, r.top);
    }
    if (placed.empty()) right = top = 0;
    placed.set(id, at(right, top, monitorOf(monitors, id)->sizeMm));
  }
  return placed;
}

PhysLayout normalizePhysical(const QList<PhysMonitor>& monitors, const PhysLayout& layout) {
  const PhysRect* root = layout.find(physRootId(monitors));
  if (!root) return layout;
  // Shifting by the root's corner leaves distances alone: with the root at (100, 50), a neighbour
  // at left 600 ends at 500.
  const double dx = root->left, dy = root->top;
  PhysLayout out;
  for (const auto& [id, r] : layout) out.set(id, PhysRect{r.left - dx, r.top - dy, r.right - dx, r.bottom - dy});
  return out;
}

PhysReconcile reconcilePhysicalLayout(const QList<PhysMonitor>& monitors, const PhysLayout& saved) {
  PhysReconcile result;
  if (monitors.isEmpty()) return result;
  const QString root = physRootId(monitors);

  // saved goes by key, the working layouts by id; displays sharing a key start from the same
  // rectangle.
  PhysLayout known;
  for (const auto& m : monitors)
    if (const PhysRect* r = saved.find(m.key)) known.set(m.id, *r);

  PhysLayout layout;
  bool rederived = false;
  if (known.empty()) {
    layout = physicalFromPixels(monitors);
    rederived = true;
  } else {
    const QString start = known.contains(root) ? root : sortedIds(known.ids()).first();
    const PhysRect* s = known.find(start);
    layout.set(start, at(s->left, s->top, monitorOf(monitors, start)->sizeMm));
    // Contacts come from the saved rectangles, positions from parents already laid out, so a
    // parent 20 mm wider on the right carries its right-hand neighbour 20 mm along. The edge order
    // ensures that e.from is in layout.
    for (const auto& e : spanningTree(known, {start}))
      layout.set(e.to, reattach(*layout.find(e.from), *known.find(e.to), monitorOf(monitors, e.to)->sizeMm, e.side));
    for (const auto& id : sortedIds(known.ids())) {
      if (layout.contains(id)) continue;
      const PhysRect* r = known.find(id);
      layout.set(id, at(r->left, r->top, monitorOf(monitors, id)->sizeMm));
    }
    if (int(layout.size()) < monitors.size()) layout = physicalFromPixels(monitors, layout);

    const std::vector<PhysEdge> tree = spanningTree(layout, {root});
    const bool disagrees = std::any_of(tree.begin(), tree.end(), [&](const PhysEdge& e) {
      // A pair that does not touch in pixels gives nullopt, which differs from any side and so
      // counts as a disagreement too.
      return touchingSide(monitorOf(monitors, e.from)->pixelRect, monitorOf(monitors, e.to)->pixelRect, 0) != e.side;
    });
    if (disagrees) {
      layout = physicalFromPixels(monitors);
      rederived = true;
    } else if (int(tree.size()) < monitors.size() - 1) {
      // A tree joining n displays has n - 1 edges, so 3 displays with 1 edge leave one detached.
      // Those in the tree stay and the rest are placed anew from pixels; rederived stays false.
      PhysLayout fixed;
      if (const PhysRect* r = layout.find(root)) fixed.set(root, *r);
      for (const auto& e : tree) fixed.set(e.to, *layout.find(e.to));
      layout = physicalFromPixels(monitors, fixed);
    }
  }
  result.layout = normalizePhysical(monitors, layout);
  result.rederived = rederived;
  for (const auto& m : monitors) {
    const PhysRect* s = saved.find(m.key);
    const PhysRect* now = result.layout.find(m.id);
    // Compared after normalising, so a mere shift to the root's origin counts as a change.
    if (!s || !now || differs(*s, *now)) result.changed = true;
  }
  return result;
}

bool pixelSizesChanged(const PixelSizes& remembered, const QList<PhysMonitor>& monitors) {
  // Nothing remembered means nothing to compare. Below, a new display counts as a change but a
  // vanished one does not.
  if (remembered.empty()) return false;
  for (const auto& m : monitors) {
    const auto it = remembered.find(m.id);
    if (it == remembered.end()) return true;
    if (it->second.first != m.pixelRect.width() || it->second.second != m.pixelRect.height()) return true;
  }
  return false;
}

// ---- ruler geometry ----

std::optional<PhysAnchor> centerOnAnchor(const QString& id, const PhysLayout& layout,
                                         const std::optional<QString>& preferred) {
  // Centres on the first touching display along the shared edge and leaves the other coordinate
  // alone: beside an anchor spanning 0 to 300, a display 200 high gets top 50. A preferred display
  // that does not touch is passed over.
  const PhysRect* r = layout.find(id);
  if (!r) return std::nullopt;
  QList<QString> candidates = sortedIds(layout.ids());
  if (preferred && candidates.contains(*preferred)) {
    candidates.removeAll(*preferred);
    candidates.prepend(*preferred);
  }
  for (const auto& c : candidates) {
    if (c == id) continue;
    const PhysRect a = *layout.find(c);
    const auto side = touchingSide(a, *r, kPhysTouchTolMm);
    if (!side) continue;
    PhysPoint p;
    if (*side == PhysSide::left || *side == PhysSide::right)
      p = PhysPoint{r->left, (a.top + a.bottom) / 2 - r->height() / 2};
    else
      p = PhysPoint{(a.left + a.right) / 2 - r->width() / 2, r->top};
    return PhysAnchor{c, *side, p};
  }
  return std::nullopt;
}

// Limits for the display's top (vertical) or left. A partner spanning 0 to 300 beside a display
// 200 high gives -190 to 290; several partners widen the range to the outermost limits. With no
// partner on this axis the limits are infinite.
PhysSlideRange slideRange(const PhysLayout& layout, const QString& id, bool vertical) {
  const PhysRect* r = layout.find(id);
  if (!r) return {-kInf, kInf};
  double lo = kInf, hi = -kInf;
  bool any = false;
  for (const auto& [pid, p] : layout) {
    if (pid == id) continue;
    const auto side = touchingSide(p, *r, kPhysTouchTolMm);
    if (!side) continue;
    const bool sideBySide = *side == PhysSide::left || *side == PhysSide::right;
    if (sideBySide != vertical) continue;
    any = true;
    if (vertical) {
      lo = std::min(lo, p.top - r->height() + kSlideKeepMm);
      hi = std::max(hi, p.bottom - kSlideKeepMm);
    } else {
      lo = std::min(lo, p.left - r->width() + kSlideKeepMm);
      hi = std::max(hi, p.right - kSlideKeepMm);
    }
  }
  if (!any) return {-kInf, kInf};
  return {lo, hi};
}

// Keeps the point at the same relative place: with columns 0 to 500, the point at 250 and a new
// width of 600, left = 250 - 1.2 * 250 = -50. The old width and height are divisors and must not
// be zero.
PhysRect resizeAround(const PhysRect& rect, const PhysSize& size, const PhysPoint& point) {
  const double left = point.x - (size.width / rect.width()) * (point.x - rect.left);
  const double top = point.y - (size.height / rect.height()) * (point.y - rect.top);
  return at(left, top, size);
}

}  // namespace app
