/*
 * Turns a millimetre layout into whole-pixel display positions with the root display at (0, 0).
 * Placement puts down the root, hangs touching displays on it along the spanning tree, attaches
 * detached ones to their nearest neighbour, and only then clears overlaps. Each display but the
 * root remembers its parent and side, which later steers how it slides and what moves with it.
 * pixelsToResync compares such a result with the current positions, while resolutionFits repeats
 * the placement per mode and measures the corrections it took.
 */
#include "app/link/display/pixel_placement.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace app {
namespace {

// Shared edge, in pixels, that a child keeps with its parent when attached or slid; less when
// either is shorter than this.
constexpr double kContactPx = 64;
constexpr int kMaxPasses = 8;
// Beyond this a double no longer holds every whole number.
constexpr double kMaxWhole = 9007199254740992.0;

const PhysMonitor* monitorOf(const QList<PhysMonitor>& monitors, const QString& id) {
  for (const auto& m : monitors)
    if (m.id == id) return &m;
  return nullptr;
}

// The clamp keeps the cast within range, where it would otherwise be undefined; NaN passes through
// a clamp and so is caught first.
qint64 wholePx(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<qint64>(std::round(std::clamp(v, -kMaxWhole, kMaxWhole)));
}

// Clamped into [lo, hi]; NaN takes lo.
double clampPx(double v, double lo, double hi) { return std::isnan(v) ? lo : std::clamp(v, lo, hi); }

bool sideBySide(PhysSide side) { return side == PhysSide::left || side == PhysSide::right; }

// Strictly positive on both axes, so displays that merely share an edge do not overlap.
bool overlaps(const PhysRect& a, const PhysRect& b) {
  return std::min(a.right, b.right) - std::max(a.left, b.left) > 0 &&
         std::min(a.bottom, b.bottom) - std::max(a.top, b.top) > 0;
}

PhysRect moved(const PhysRect& r, double dx, double dy) {
  return PhysRect{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}

// Good for one run per object, since run adds to the members without clearing them. Both inputs
// are held by reference and must outlive it.
class Placement {
 public:
  Placement(const QList<PhysMonitor>& monitors, const PhysLayout& layout) : monitors_(monitors), layout_(layout) {}

  DisplayPositions run(PixelPlacementReport* report) {
    const QString root = physRootId(monitors_);
    const PhysMonitor* r = monitorOf(monitors_, root);
    if (!r) return {};
    // The root gets no parent, so the side passed here is not stored.
    place(root, PhysRect{0, 0, r->pixelRect.width(), r->pixelRect.height()}, std::nullopt, PhysSide::left);

    // Parents come before children in these edges. A layout entry without a monitor is skipped,
    // and whatever hangs on it is left for attachNearest.
    for (const auto& e : spanningTree(layout_, {root}))
      if (!rects_.count(e.to) && rects_.count(e.from) && monitorOf(monitors_, e.to)) attach(e.to, e.from, e.side);

    QList<QString> rest;
    for (const auto& m : monitors_)
      if (!rects_.count(m.id) && layout_.contains(m.id)) rest.append(m.id);
    std::sort(rest.begin(), rest.end(), physIdLess);
    for (const auto& id : rest) attachNearest(id);

    // Has to come last, because a free position can be judged only once all rectangles are down.
    resolveOverlaps(report);

    DisplayPositions out;
    for (const auto& id : order_) {
      const PhysRect& pr = rects_.at(id);
      out.emplace_back(id, DisplayPoint{wholePx(pr.left), wholePx(pr.top)});
    }
    return out;
  }

 private:
  struct Link {
    QString parent;
    PhysSide side;
  };

  void place(const QString& id, const PhysRect& rect, const std::optional<QString>& parent, PhysSide side) {
    rects_[id] = rect;
    if (parent) links_[id] = Link{*parent, side};
    order_.append(id);
  }

  // Picks a millimetre point v on the shared edge, finds its pixel on the parent, and places the
  // child so that v falls on the matching pixel there. Both ids need a monitor and a layout
  // rectangle, and the parent must already be placed.
  void attach(const QString& childId, const QString& parentId, PhysSide side) {
    const PhysMonitor& parent = *monitorOf(monitors_, parentId);
    const PhysMonitor& child = *monitorOf(monitors_, childId);
    const PhysRect P = *layout_.find(parentId);
    const PhysRect C = *layout_.find(childId);
    const PhysRect pp = rects_.at(parentId);
    const double w = child.pixelRect.width(), h = child.pixelRect.height();
    const bool across = sideBySide(side);
    // Along the shared edge: y for side-by-side displays, x for stacked ones.
    auto lo = [&](const PhysRect& r) { return across ? r.top : r.left; };
    auto hi = [&](const PhysRect& r) { return across ? r.bottom : r.right; };
    auto len = [&](const PhysRect& r) { return across ? r.height() : r.width(); };
    const double childLen = across ? h : w;

    const double spanLo = std::max(lo(P), lo(C)), spanHi = std::min(hi(P), hi(C));
    // The middle of the common stretch; without one, the child's centre pulled onto the parent. P
    // from 0 to 300 and C from 100 to 400 give v = 200.
    const double v = spanHi - spanLo >= 0 ? (spanLo + spanHi) / 2 : clampPx((lo(C) + hi(C)) / 2, lo(P), hi(P));
    const double parentImgLo = across ? parent.imageMm.top : parent.imageMm.left;
    const double childImgLo = across ? child.imageMm.top : child.imageMm.left;
    // With v = 160, a parent at 0 whose image starts 10 mm down, 300 mm high over 1080 px, gives
    // py = 540. A child at 55 with an image 5 mm down, 200 mm high over 1080 px, then gives cy =
    // 540 - 540 = 0.
    const double py = lo(pp) + (v - (lo(P) + parentImgLo)) * len(pp) / len(parent.imageMm);
    const double cy = py - (v - (lo(C) + childImgLo)) * childLen / len(child.imageMm);
    const double m = std::min({len(pp), childLen, kContactPx});
    // Leaves at least m pixels of edge shared: a parent from 0 to 1080 and a child 1200 long allow
    // -1136 to 1016. As m exceeds neither length, the lower limit cannot pass the upper one.
    const double along = std::round(clampPx(cy, lo(pp) - childLen + m, hi(pp) - m));

    double edge;
    if (across)
      edge = side == PhysSide::right ? pp.right : pp.left - w;
    else
      edge = side == PhysSide::bottom ? pp.bottom : pp.top - h;
    const PhysRect rect = across ? PhysRect{edge, along, edge + w, along + h} : PhysRect{along, edge, along + w, edge + h};
    place(childId, rect, parentId, side);
  }

  void attachNearest(const QString& id) {
    const PhysRect c = *layout_.find(id);
    const double cx = (c.left + c.right) / 2, cy = (c.top + c.bottom) / 2;
    QString best;
    double bestD = 0;
    bool first = true;
    for (const auto& pid : order_) {
      const PhysRect* n = layout_.find(pid);
      if (!n) continue;
      const double dx = (n->left + n->right) / 2 - cx, dy = (n->top + n->bottom) / 2 - cy;
      // Squared distance is enough for comparing, and on a tie the display placed earlier stays.
      const double d = dx * dx + dy * dy;
      if (first || d < bestD) {
        best = pid;
        bestD = d;
        first = false;
      }
    }
    if (first) return;
    const PhysRect n = *layout_.find(best);
    const double nx = (n.left + n.right) / 2, ny = (n.top + n.bottom) / 2;
    // Distance between facing edges, negative when the spans overlap. The axis with the larger gap
    // decides the side: centres 700 apart with widths 600 and 500 give gapX = 150, which beats a
    // gapY of -200.
    const double gapX = std::abs(cx - nx) - (c.width() + n.width()) / 2;
    const double gapY = std::abs(cy - ny) - (c.height() + n.height()) / 2;
    PhysSide side;
    if (gapX >= gapY)
      side = cx >= nx ? PhysSide::right : PhysSide::left;
    else
      side = cy >= ny ? PhysSide::bottom : PhysSide::top;
    attach(id, best, side);
  }

  // The offset that slides c past d along its parent's edge; none when no position is free.
  std::optional<PhysPoint> slidePast(const QString& cid, const QString& did) {
    // Throws for a display without a parent, so the root must not be passed in.
    const Link& link = links_.at(cid);
    const PhysRect c = rects_.at(cid), d = rects_.at(did), p = rects_.at(link.parent);
    const bool across = sideBySide(link.side);
    const double cLen = across ? c.height() : c.width();
    const double pLen = across ? p.height() : p.width();
    const double m = std::min({pLen, cLen, kContactPx});
    const double cur = across ? c.top : c.left;
    // The two positions flush with d, the nearer tried first: c at 0 with length 1080 against d
    // from 900 to 1980 gives -180 and 1980, so -180 comes first.
    const double above = (across ? d.top : d.left) - cLen;
    const double below = across ? d.bottom : d.right;
    std::vector<double> candidates{above, below};
    if (std::abs(below - cur) < std::abs(above - cur)) std::swap(candidates[0], candidates[1]);
    for (double pos : candidates) {
      const double delta = pos - cur;
      const PhysRect n = across ? moved(c, 0, delta) : moved(c, delta, 0);
      const double contact = across ? std::min(p.bottom, n.bottom) - std::max(p.top, n.top)
                                    : std::min(p.right, n.right) - std::max(p.left, n.left);
      // Sliding must not tear c from its parent; a position sharing less than m of the edge is
      // refused.
      if (!(contact >= m)) continue;
      const bool blocked = std::any_of(rects_.begin(), rects_.end(), [&](const auto& e) {
        return e.first != cid && overlaps(n, e.second);
      });
      if (blocked) continue;
      return across ? PhysPoint{0, delta} : PhysPoint{delta, 0};
    }
    return std::nullopt;
  }

  // Moves a display with everything attached to it, directly or through others, so their contacts
  // survive. seen keeps a display from being moved twice.
  void shiftSubtree(const QString& id, double dx, double dy, std::set<QString>& seen) {
    if (!seen.insert(id).second) return;
    rects_[id] = moved(rects_.at(id), dx, dy);
    for (const auto& child : order_) {
      const auto it = links_.find(child);
      if (it != links_.end() && it->second.parent == id) shiftSubtree(child, dx, dy, seen);
    }
  }

  void resolveOverlaps(PixelPlacementReport* report) {
    // One move can cause a new overlap, hence repeated passes; the loop ends at the first pass
    // without any, or at kMaxPasses.
    for (int pass = 0; pass < kMaxPasses; ++pass) {
      bool any = false;
      // Starts at 1 because the root is first in order_ and has no link. Of two overlapping
      // displays the one placed later moves.
      for (int k = 1; k < order_.size(); ++k) {
        for (int l = 0; l < k; ++l) {
          const QString kid = order_[k], lid = order_[l];
          // Read afresh for each pair, as an earlier move may have shifted either one.
          const PhysRect a = rects_.at(kid), b = rects_.at(lid);
          if (!overlaps(a, b)) continue;
          const double ix = std::min(a.right, b.right) - std::max(a.left, b.left);
          const double iy = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
          std::optional<PhysPoint> d = slidePast(kid, lid);
          const bool pushed = !d;
          if (pushed) {
            // With no free place along the edge, the display goes outwards from its parent by the
            // depth of the overlap: 200 px of shared width on the right side moves it 200 px
            // right.
            switch (links_.at(kid).side) {
              case PhysSide::left:
                d = PhysPoint{-ix, 0};
                break;
              case PhysSide::right:
                d = PhysPoint{ix, 0};
                break;
              case PhysSide::top:
                d = PhysPoint{0, -iy};
                break;
              case PhysSide::bottom:
                d = PhysPoint{0, iy};
                break;
            }
          }
          std::set<QString> seen;
          shiftSubtree(kid, d->x, d->y, seen);
          if (report) report->entries.append(PixelMove{lid, *d, kid, pushed});
          any = true;
        }
      }
      if (!any) break;
    }
  }

  const QList<PhysMonitor>& monitors_;
  const PhysLayout& layout_;
  std::map<QString, PhysRect> rects_;
  std::map<QString, Link> links_;
  // Order of placement, which puts parents before their children.
  QList<QString> order_;
};

bool complete(const QList<PhysMonitor>& monitors, const PhysLayout& layout) {
  return std::all_of(monitors.begin(), monitors.end(), [&](const PhysMonitor& m) { return layout.contains(m.id); });
}

}  // namespace

QList<PixelMove> PixelPlacementReport::involving(const QString& id) const {
  QList<PixelMove> out;
  for (const auto& e : entries)
    if (e.moved == id || e.blocker == id) out.append(e);
  return out;
}

QString ResFit::toString() const {
  QString s = QStringLiteral("ResFit(") + resKey + QStringLiteral(", lệch ") +
              QString::number(std::round(shiftPx) + 0.0, 'f', 0) + QStringLiteral(" px");
  if (pushed) s += QStringLiteral(", đẩy");
  return s + QStringLiteral(")");
}

DisplayPositions pixelsFromPhysical(const QList<PhysMonitor>& monitors, const PhysLayout& layout,
                                    PixelPlacementReport* report) {
  // attach reads the layout rectangle of each display unchecked, so a partial layout yields no
  // positions at all.
  if (monitors.isEmpty() || !complete(monitors, layout)) return {};
  return Placement(monitors, layout).run(report);
}

std::optional<DisplayPositions> pixelsToResync(const QList<PhysMonitor>& monitors, const PhysLayout& layout) {
  if (monitors.size() < 2 || !complete(monitors, layout)) return std::nullopt;
  DisplayPositions placed = pixelsFromPhysical(monitors, layout);
  const bool same = std::all_of(monitors.begin(), monitors.end(), [&](const PhysMonitor& m) {
    const auto it = std::find_if(placed.begin(), placed.end(), [&](const auto& e) { return e.first == m.id; });
    // An exact comparison. Since the root is always placed at (0, 0), an arrangement whose root
    // lies elsewhere counts as different.
    return it != placed.end() && double(it->second.x) == m.pixelRect.left && double(it->second.y) == m.pixelRect.top;
  });
  if (same) return std::nullopt;
  return placed;
}

QList<ResFit> resolutionFits(const QList<PhysMonitor>& monitors, const PhysLayout& layout, const QString& id,
                             const QList<DisplayMode>& modes, bool portrait) {
  QList<ResFit> out;
  if (monitors.size() < 2 || !monitorOf(monitors, id) || !complete(monitors, layout)) return out;
  std::set<std::pair<qint64, qint64>> seen;
  for (const DisplayMode& mode : modes) {
    // Only the size enters the trial, so of several modes with one size the first stands for all.
    if (!seen.insert({mode.width, mode.height}).second) continue;
    const double w = double(portrait ? mode.height : mode.width);
    const double h = double(portrait ? mode.width : mode.height);
    QList<PhysMonitor> trial = monitors;
    for (auto& m : trial) {
      if (m.id != id) continue;
      // Only the size matters to the placement, which does not read the old left and top.
      m.pixelRect = PhysRect{m.pixelRect.left, m.pixelRect.top, m.pixelRect.left + w, m.pixelRect.top + h};
    }
    PixelPlacementReport report;
    (void)pixelsFromPhysical(trial, layout, &report);
    // Moves are added up per display before measuring, so opposite ones cancel: (300, 0) and (0,
    // 400) give a shift of 500. The largest shift among the displays is reported.
    std::map<QString, PhysPoint> sums;
    bool pushed = false;
    for (const auto& e : report.involving(id)) {
      sums[e.moved].x += e.d.x;
      sums[e.moved].y += e.d.y;
      pushed = pushed || e.pushed;
    }
    double shift = 0;
    for (const auto& [moved, d] : sums) shift = std::max(shift, std::hypot(d.x, d.y));
    out.append(ResFit{mode.resKey(), shift, pushed});
  }
  return out;
}

std::optional<QString> suggestedResKey(const QList<ResFit>& fits) {
  // Nothing is suggested unless the first fit needed a push; then the first one without a push is
  // taken, so the order of the modes decides.
  if (fits.isEmpty() || !fits.first().pushed) return std::nullopt;
  for (const auto& f : fits)
    if (!f.pushed) return f.resKey;
  return std::nullopt;
}

}  // namespace app
