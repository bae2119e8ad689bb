#pragma once
// The arrangement diagram's arithmetic: which rectangles it draws, how a dragged or nudged display
// snaps, where the diagram sits in the canvas, and the texts that describe a display.
#include "app/ui/display/arrangement/arrangement_source.h"

#include <QPointF>
#include <QRectF>
#include <QString>

#include <optional>

namespace app::ui {

// The rectangle of id in a layout; none when it has none.
std::optional<PhysRect> rectIn(const ArrangeLayout& layout, const QString& id);

// Pixel mode: every display with a positive size at its desktop rectangle. Real-size mode: the
// millimetre layout unchanged.
ArrangeLayout activeLayout(bool realSize, const QList<DisplayInfo>& displays, const ArrangeLayout& physLayout);

// Arrow-key step in layout units: 10 px or 1 mm.
inline double nudgeStep(bool realSize) { return realSize ? 1.0 : 10.0; }

// p docked against the nearest other display and, unless free, lined up with the others' edges
// and centres within 40 px (4 mm). Works on whole pixels or tenths of a millimetre. p unchanged
// when id has no rectangle or the position does not fit the arithmetic.
QPointF snapPosition(const QString& id, QPointF p, const ArrangeLayout& layout, bool realSize, bool free);

// Where the diagram goes in a W×H canvas: the layout's bounds grown by half the largest display
// on every side, scaled to leave 24 px free around, centred.
struct CanvasGeometry {
  double scale = 1;
  double originX = 0, originY = 0;  // layout point drawn at the offsets
  double offsetX = 0, offsetY = 0;

  QPointF toCanvas(QPointF layoutPoint) const;
  // A rectangle of the layout drawn with its top-left at p.
  QRectF place(QPointF p, const PhysRect& r) const;
};
// None when nothing is drawn.
std::optional<CanvasGeometry> canvasGeometry(const ArrangeLayout& drawn, double width, double height);

// The new top-left that centres id on the display it touches (the primary first), none when
// it touches none. The layout holds id at the position it is moving to.
std::optional<QPointF> centredPosition(const QString& id, const ArrangeLayout& layout,
                                       const std::optional<QString>& primary);

// "center +12 / −3 px" (or mm with one decimal): the centre of id's rectangle placed at p less
// the primary's centre. None for the primary or without both rectangles.
std::optional<QString> centerOffsetText(const DisplayInfo& display, QPointF p, const ArrangeLayout& layout,
                                        const QList<DisplayInfo>& displays, bool realSize);

// "Virtual display", or "Display " and its number ("?" when it has none).
QString displayNumberText(const QString& gdiName, const QList<DisplayInfo>& displays);
QString displayNameOf(const DisplayInfo& display, const QList<DisplayInfo>& displays);
// "EDID", "from tablet", "manual", "unknown".
QString physicalSourceLabel(PhysicalSource source);
// "27.0″ (597×336 mm · EDID)".
QString physicalText(const DisplayPhysical& phys);
// The diagonal with one decimal and "″".
QString inchesText(double inches);

}  // namespace app::ui
