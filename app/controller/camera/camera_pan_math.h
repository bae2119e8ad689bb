#pragma once
// The camera preview's crop window and the maps from preview (display) fractions to the
// fractions of the frame as the device's sensor produces it.
#include <QPointF>
#include <QRectF>

namespace app {

// The part of the full frame that digital zoom (raised to 1) and pan (each clamped to -1..1)
// select, in display fractions.
QRectF cropWindowDisplay(double zoom, double panX, double panY);

// A display point on the sensor, undoing the preview's mirroring, then its quarter turns.
QPointF displayPointToSensor(QPointF point, int quarter, bool flipH, bool flipV);

// The sensor rectangle spanned by the two mapped corners.
QRectF displayRectToSensor(const QRectF& rect, int quarter, bool flipH, bool flipV);

}  // namespace app
