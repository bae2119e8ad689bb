/*
 * Paints a busy mark whose phase is computed from the clock and not counted in ticks, so the
 * repeating timer just asks for repaints and a late tick does not slow the cycle. refresh()
 * creates or drops that timer according to reduced motion, and has to be called again for a living
 * spinner to follow a change of that setting. paintEvent() turns the phase into a lit dot or a
 * ring head and fades the rest.
 */
#include "app/ui/motion/feedback/qel_spinner.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

#include "app/ui/motion/core/qel_motion.h"

namespace app {

QelSpinner::QelSpinner(const QColor& color, bool ring, QWidget* parent)
    : QWidget(parent), color_(color), ring_(ring), start_(QelMotion::clock().nowMs()) {
  refresh();
}

void QelSpinner::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  update();
}

void QelSpinner::refresh() {
  if (QelMotion::reduced()) {
    if (timer_) {
      timer_.reset();
      update();
    }
  } else if (!timer_) {
    timer_ = QelMotion::clock().schedule(QelMotion::kFrameMs, true, [this] { update(); });
    update();
  }
}

qreal QelSpinner::cyclePosition() const {
  const qint64 period = ring_ ? kRingPeriodMs : kDotsPeriodMs;
  // The second modulo keeps the phase non-negative if the clock reads earlier than start_: -100
  // with a period of 1000 gives 900.
  const qint64 t = ((QelMotion::clock().nowMs() - start_) % period + period) % period;
  return static_cast<qreal>(t) / period;
}

int QelSpinner::dotCount(qreal width) { return width >= 30 ? 5 : 3; }

qreal QelSpinner::dotDiameter(qreal width, qreal height) {
  const int n = dotCount(width);
  // The row is n + 0.8(n - 1) diameters long: a width of 36 has 5 dots, so 36 / 8.2 gives about
  // 4.39.
  return std::min({height / 2, 6.0, width / (n + 0.8 * (n - 1))});
}

int QelSpinner::litDot(qreal position) { return std::clamp(static_cast<int>(std::floor(5 * position)), 0, 4); }

int QelSpinner::ringHead(qreal position) { return std::clamp(static_cast<int>(std::floor(12 * position)), 0, 11); }

qreal QelSpinner::arcAlpha(int arc, int head) {
  static constexpr qreal kTail[] = {1.0, 0.62, 0.38, 0.22};
  // Steps behind the head, wrapped round the ring: head 1 and arc 11 give -10, so k is 2 and the
  // alpha 0.38.
  const int k = ((head - arc) % 12 + 12) % 12;
  return k < 4 ? kTail[k] : 0.22 * 0.7;
}

void QelSpinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool still = QelMotion::reduced();
  const qreal pos = cyclePosition();
  auto faded = [this](qreal factor) {
    QColor c = color_;
    c.setAlphaF(c.alphaF() * factor);
    return c;
  };
  if (!ring_) {
    const int n = dotCount(width());
    const qreal d = dotDiameter(width(), height());
    const qreal gap = 0.8 * d;
    const qreal rowWidth = n * d + (n - 1) * gap;
    const qreal x0 = (width() - rowWidth) / 2, y = (height() - d) / 2;
    const int lit = litDot(pos);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < n; ++i) {
      p.setBrush(still || i == lit ? color_ : faded(0.2));
      p.drawEllipse(QRectF(x0 + i * (d + gap), y, d, d));
    }
    return;
  }
  const qreal s = std::min(width(), height());
  const qreal w = std::max(s / 14, 1.2);
  const qreal side = s - 2 * w;
  const QRectF box((width() - side) / 2, (height() - side) / 2, side, side);
  const int head = ringHead(pos);
  for (int i = 0; i < 12; ++i) {
    QPen pen(still ? color_ : faded(arcAlpha(i, head)), w);
    pen.setCapStyle(Qt::FlatCap);
    p.setPen(pen);
    // Qt counts angles anticlockwise from three o'clock in 1/16 degree.
    const qreal startCw = i * 30 - 90 + 6;
    // Each 30 degree slot holds an 18 degree arc with 6 free on either side. Arc 0 has startCw
    // -84, just past twelve o'clock, and the negative span draws clockwise.
    p.drawArc(box, qRound(-startCw * 16), -18 * 16);
  }
}

}  // namespace app
