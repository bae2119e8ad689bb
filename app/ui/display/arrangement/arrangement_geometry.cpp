/*
 * Stateless functions that turn display records into rectangles, a canvas transform and label
 * texts. A layout keeps one unit throughout, desktop pixels or millimetres; the realSize flag
 * names that unit, so it must match the layout it is passed with. activeLayout picks the
 * rectangles, snapPosition and centredPosition propose a new top-left without changing the layout,
 * and canvasGeometry fits the drawn rectangles into the widget. Input that cannot be worked with
 * yields none or the position that came in.
 */
#include "app/ui/display/arrangement/arrangement_geometry.h"

#include "app/common/ui_language.h"
#include "app/link/display/display_planning.h"
#include "app/link/display/physical_layout.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

namespace app::ui {

namespace {

// Whole grid units of a layout value; none when it is not finite or too large.
std::optional<qint64> units(double v, double k) {
  // The range is checked on the double, because casting a NaN or an out-of-range value to qint64
  // is undefined. The 1e15 bound also stays below 2^53, up to which a double holds whole numbers
  // exactly.
  const double u = std::round(v * k);
  if (!std::isfinite(u) || std::abs(u) > 1e15) return std::nullopt;
  return static_cast<qint64>(u);
}

// The sign is written apart from the magnitude to get a real minus sign instead of a hyphen: 12 in
// pixels gives "+12", −3.5 in millimetres gives "−3.5".
QString signedValue(double v, bool realSize) {
  const QString sign = v >= 0 ? QStringLiteral("+") : QStringLiteral("\u2212");
  return sign + QString::number(std::abs(v), 'f', realSize ? 1 : 0);
}

}  // namespace

std::optional<PhysRect> rectIn(const ArrangeLayout& layout, const QString& id) {
  for (const auto& [key, rect] : layout)
    if (key == id) return rect;
  return std::nullopt;
}

ArrangeLayout activeLayout(bool realSize, const QList<DisplayInfo>& displays, const ArrangeLayout& physLayout) {
  if (realSize) return physLayout;
  ArrangeLayout out;
  for (const auto& d : displays) {
    // The first record of a gdiName wins, so each id appears once. Positions may be negative:
    // 1920×1080 at (−1920, 0) becomes left −1920, right 0, top 0, bottom 1080.
    if (d.width <= 0 || d.height <= 0 || rectIn(out, d.gdiName)) continue;
    const double x = double(d.posX), y = double(d.posY);
    out.emplace_back(d.gdiName, PhysRect{x, y, x + double(d.width), y + double(d.height)});
  }
  return out;
}

QPointF snapPosition(const QString& id, QPointF p, const ArrangeLayout& layout, bool realSize, bool free) {
  const auto self = rectIn(layout, id);
  if (!self) return p;
  // Snapping works on integers: with k = 10, 12.34 mm goes in as 123 units, and if nothing moves
  // it, it comes back as 12.3 mm.
  const double k = realSize ? 10.0 : 1.0;
  const auto w = units(self->width(), k), h = units(self->height(), k);
  const auto x = units(p.x(), k), y = units(p.y(), k);
  if (!w || !h || !x || !y) return p;
  QList<DisplayRect> others;
  for (const auto& [key, r] : layout) {
    // The moving display is left out, or it would be matched against its own old place. A
    // neighbour that does not convert is dropped alone and the rest still count.
    if (key == id) continue;
    const auto ox = units(r.left, k), oy = units(r.top, k), ow = units(r.width(), k), oh = units(r.height(), k);
    if (!ox || !oy || !ow || !oh) continue;
    others.append(DisplayRect{*ox, *oy, *ow, *oh});
  }
  try {
    SnapOptions options;
    options.guideThreshold = free ? 0 : 40;
    options.centerGuides = !free;
    const DisplayPoint s = snapDisplayPosition(*x, *y, *w, *h, others, options);
    return {double(s.x) / k, double(s.y) / k};
  } catch (const std::exception&) {
    // A refused position leaves the display where the pointer or key put it, so no exception
    // reaches the event handlers.
    return p;
  }
}

QPointF CanvasGeometry::toCanvas(QPointF lp) const {
  return {(lp.x() - originX) * scale + offsetX, (lp.y() - originY) * scale + offsetY};
}

QRectF CanvasGeometry::place(QPointF p, const PhysRect& r) const {
  return {toCanvas(p), QSizeF(r.width() * scale, r.height() * scale)};
}

std::optional<CanvasGeometry> canvasGeometry(const ArrangeLayout& drawn, double width, double height) {
  if (drawn.empty()) return std::nullopt;
  double minLeft = std::numeric_limits<double>::infinity(), minTop = minLeft;
  double maxRight = -minLeft, maxBottom = -minLeft;
  // Starting at 1 keeps both spans above zero for rectangles without size, since the scale divides
  // by them.
  double maxW = 1, maxH = 1;
  for (const auto& [id, r] : drawn) {
    minLeft = std::min(minLeft, r.left);
    minTop = std::min(minTop, r.top);
    maxRight = std::max(maxRight, r.right);
    maxBottom = std::max(maxBottom, r.bottom);
    maxW = std::max(maxW, r.width());
    maxH = std::max(maxH, r.height());
  }
  CanvasGeometry g;
  // Two 1920×1080 displays side by side: originX is −960, spanW 5760 and spanH 2160. In a 1200×600
  // canvas the fits are 1152/5760 = 0.2 and 552/2160 ≈ 0.256, so the scale is 0.2, offsetX 24 and
  // offsetY 84.
  g.originX = minLeft - maxW / 2;
  g.originY = minTop - maxH / 2;
  const double spanW = (maxRight + maxW / 2) - g.originX;
  const double spanH = (maxBottom + maxH / 2) - g.originY;
  // A canvas under 48 px gives a negative fit; clamped to 0, the cards shrink to nothing instead
  // of being drawn mirrored.
  g.scale = std::max(0.0, std::min((width - 48) / spanW, (height - 48) / spanH));
  if (!std::isfinite(g.scale)) return std::nullopt;
  g.offsetX = (width - spanW * g.scale) / 2;
  g.offsetY = (height - spanH * g.scale) / 2;
  return g;
}

std::optional<QPointF> centredPosition(const QString& id, const ArrangeLayout& layout,
                                       const std::optional<QString>& primary) {
  PhysLayout phys;
  for (const auto& [key, rect] : layout) phys.set(key, rect);
  const auto anchor = centerOnAnchor(id, phys, primary);
  if (!anchor) return std::nullopt;
  return QPointF(anchor->topLeft.x, anchor->topLeft.y);
}

std::optional<QString> centerOffsetText(const DisplayInfo& display, QPointF p, const ArrangeLayout& layout,
                                        const QList<DisplayInfo>& displays, bool realSize) {
  if (display.isPrimary) return std::nullopt;
  const auto r = rectIn(layout, display.gdiName);
  if (!r) return std::nullopt;
  std::optional<PhysRect> primary;
  for (const auto& d : displays)
    if (d.isPrimary) {
      primary = rectIn(layout, d.gdiName);
      break;
    }
  if (!primary) return std::nullopt;
  // Only the size comes from the layout; the corner is p, so the text follows a drag the layout
  // does not hold yet. A 1280×720 display at (1920, 0) beside a 1920×1080 primary at the origin
  // gives 2560 − 960 = +1600 and 360 − 540 = −180.
  const double dx = (p.x() + r->width() / 2) - (primary->left + primary->right) / 2;
  const double dy = (p.y() + r->height() / 2) - (primary->top + primary->bottom) / 2;
  const QString unit = realSize ? QStringLiteral("mm") : QStringLiteral("px");
  return S::t(QStringLiteral("tâm lệch "), QStringLiteral("center ")) + signedValue(dx, realSize) +
         QStringLiteral(" / ") + signedValue(dy, realSize) + QStringLiteral(" ") + unit;
}

QString displayNumberText(const QString& gdiName, const QList<DisplayInfo>& displays) {
  const auto numbers = displayNumbers(displays);
  const auto it = numbers.constFind(gdiName);
  return it == numbers.cend() ? QStringLiteral("?") : QString::number(*it);
}

QString displayNameOf(const DisplayInfo& display, const QList<DisplayInfo>& displays) {
  if (display.isVirtual) return S::t(QStringLiteral("Màn ảo"), QStringLiteral("Virtual display"));
  return S::t(QStringLiteral("Màn "), QStringLiteral("Display ")) + displayNumberText(display.gdiName, displays);
}

QString physicalSourceLabel(PhysicalSource source) {
  switch (source) {
    case PhysicalSource::edid: return QStringLiteral("EDID");
    case PhysicalSource::tablet: return S::t(QStringLiteral("tablet báo"), QStringLiteral("from tablet"));
    case PhysicalSource::user: return S::t(QStringLiteral("chỉnh tay"), QStringLiteral("manual"));
    case PhysicalSource::unknown: break;
  }
  return S::t(QStringLiteral("chưa rõ"), QStringLiteral("unknown"));
}

QString inchesText(double inches) { return QString::number(inches, 'f', 1) + QStringLiteral("″"); }

QString physicalText(const DisplayPhysical& phys) {
  return inchesText(phys.diagonalInch()) + QStringLiteral(" (") + QString::number(phys.sizeMm.width, 'f', 0) +
         QStringLiteral("×") + QString::number(phys.sizeMm.height, 'f', 0) + QStringLiteral(" mm · ") +
         physicalSourceLabel(phys.source) + QStringLiteral(")");
}

}  // namespace app::ui
