/*
 * Pure arithmetic on fractions of the frame: zoom and pan become a crop window, and a rectangle is
 * mapped by sending two opposite corners through the point map.
 */
#include "app/controller/camera/camera_pan_math.h"

#include <algorithm>

namespace app {

QRectF cropWindowDisplay(double zoom, double panX, double panY) {
  const double z = zoom < 1.0 ? 1.0 : zoom;
  const double px = std::clamp(panX, -1.0, 1.0);
  const double py = std::clamp(panY, -1.0, 1.0);
  // Half of what the crop leaves free, so pan -1..1 slides it from edge to edge: zoom 2 with pan 1
  // gives f 0.25 and left 0.5.
  const double f = (1.0 - 1.0 / z) / 2.0;
  const double left = (px + 1.0) * f;
  const double top = (py + 1.0) * f;
  return QRectF(QPointF(left, top), QPointF(left + 1.0 / z, top + 1.0 / z));
}

QPointF displayPointToSensor(QPointF point, int quarter, bool flipH, bool flipV) {
  const double x = flipH ? 1.0 - point.x() : point.x();
  const double y = flipV ? 1.0 - point.y() : point.y();
  switch (((quarter % 4) + 4) % 4) {
    case 1:
      return {y, 1.0 - x};
    case 2:
      return {1.0 - x, 1.0 - y};
    case 3:
      return {1.0 - y, x};
    default:
      return {x, y};
  }
}

QRectF displayRectToSensor(const QRectF& rect, int quarter, bool flipH, bool flipV) {
  const QPointF a = displayPointToSensor(rect.topLeft(), quarter, flipH, flipV);
  const QPointF b = displayPointToSensor(rect.bottomRight(), quarter, flipH, flipV);
  // Turns and flips can swap the corners, so they are sorted again.
  return QRectF(QPointF(std::min(a.x(), b.x()), std::min(a.y(), b.y())),
                QPointF(std::max(a.x(), b.x()), std::max(a.y(), b.y())));
}

}  // namespace app
