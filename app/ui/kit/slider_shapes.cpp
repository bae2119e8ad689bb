/*
 * Paints a slider as a ringed dot over a strip of small dots. The track's paint asks preferredRect
 * for the strip and dotCount for how many dots fit, then picks each dot's colour by comparing its
 * centre with thumbX. Both paint methods save and restore the painter around their changes, so the
 * caller's pen, brush and hints survive.
 */
#include "app/ui/kit/slider_shapes.h"

#include <QPainter>

#include <cmath>

namespace app::ui {

void QelDotThumbShape::paint(QPainter& painter, QPointF centre, const QColor& thumb, const QColor& disc) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(disc);
  painter.drawEllipse(centre, 7.5, 7.5);
  painter.setBrush(Qt::NoBrush);
  // The stroke is centred on its radius, so 1.5 at 6.5 covers 5.75 to 7.25: inside the 7.5 disc,
  // with disc colour showing between ring and inner dot.
  painter.setPen(QPen(thumb, 1.5));
  painter.drawEllipse(centre, 6.5, 6.5);
  painter.setPen(Qt::NoPen);
  painter.setBrush(thumb);
  painter.drawEllipse(centre, 3.5, 3.5);
  painter.restore();
}

QRectF QelDotTrackShape::preferredRect(const QRectF& box, std::optional<double> trackHeight) const {
  const double t = trackHeight.value_or(4);
  const double inset = dot_ / 2;
  const double top = box.y() + (box.height() - t) / 2;
  return QRectF(QPointF(box.x() + inset, top), QPointF(box.x() + box.width() - inset, top + t));
}

int QelDotTrackShape::dotCount(const QRectF& track) const {
  const double pitch = dot_ + gap_;
  if (pitch <= 0) return 0;
  // n dots need only n - 1 gaps, hence the added gap. With the defaults a box 100 wide gives a
  // track of 96, and (96 + 4) / 8 = 12.5 gives 12 dots.
  return std::max(0, static_cast<int>(std::floor((track.width() + gap_) / pitch)));
}

void QelDotTrackShape::paint(QPainter& painter, const QRectF& box, double thumbX, std::optional<QColor> active,
                             std::optional<QColor> inactive, std::optional<double> trackHeight) const {
  const QRectF track = preferredRect(box, trackHeight);
  const int n = dotCount(track);
  if (n == 0) return;
  const QColor on = active.value_or(QColor(Qt::white));
  const QColor off = inactive.value_or(QColor::fromRgba(kInactive));
  const double r = dot_ / 2;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  for (int i = 0; i < n; ++i) {
    const double x = track.left() + r + (dot_ + gap_) * i;
    painter.setBrush(x <= thumbX ? on : off);
    painter.drawEllipse(QPointF(x, track.center().y()), r, r);
  }
  painter.restore();
}

}  // namespace app::ui
