/*
 * Draws the logo as one stroked path plus a filled rounded square, both in a box 10 units high.
 * The widget fixes its size from the height and hands its painting to the static paint(), which
 * works on other painters too.
 */
#include "app/ui/kit/logo.h"

#include "app/ui/kit/icon_path.h"

#include <QPainter>
#include <QtMath>

namespace app::ui {
namespace {

// Brackets, then Q (a loop with corners of radius 3 and a tail), E and L; cap height y 1..9,
// letters at x 13..20, 23..30 and 33..40.
constexpr const char* kStrokeData =
    "M4 1H9V6M1 4V9H6"
    "M16 1H17A3 3 0 0 1 20 4V6A3 3 0 0 1 17 9H16A3 3 0 0 1 13 6V4A3 3 0 0 1 16 1ZM17 6L20 9"
    "M30 1H23V9H30M23 5H29"
    "M33 1V9H40";

}  // namespace

QelLogo::QelLogo(double height, QColor ink, QWidget* parent) : QWidget(parent), height_(height), ink_(ink) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAccessibleName(QStringLiteral("QEL"));
  setFixedSize(sizeHint());
}

void QelLogo::setInk(const QColor& ink) {
  if (ink == ink_) return;
  ink_ = ink;
  update();
}

// The tiny subtraction keeps rounding error from adding a pixel; a height of 21 gives 87 × 21.
QSize QelLogo::sizeHint() const { return QSize(qCeil(logoWidth() - 1e-9), qCeil(height_ - 1e-9)); }

const QPainterPath& QelLogo::strokes() {
  static const QPainterPath path = parseSvgPath(QString::fromLatin1(kStrokeData));
  return path;
}

void QelLogo::paint(QPainter& painter, QPointF origin, double height, const QColor& ink, const QColor& accent) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(origin);
  painter.scale(height / 10.0, height / 10.0);
  // The width is in logo units: at height 20 it comes out as 4 pixels. Half of it lies outside the
  // path, which brings strokes at y 1 and 9 to the box edges 0 and 10.
  painter.setPen(QPen(ink, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(strokes());
  QPainterPath square;
  square.addRoundedRect(QRectF(3, 3, 4, 4), 1, 1);
  painter.fillPath(square, accent);
  painter.restore();
}

void QelLogo::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paint(p, QPointF(0, 0), height_, ink_, QColor::fromRgba(kAccent));
}

}  // namespace app::ui
