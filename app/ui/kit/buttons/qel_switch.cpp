/*
 * Draws a switch whose colours and thumb place all derive from one animated position, so they move
 * in step. A click only calls onChanged_ with the opposite of value_; nothing moves until the
 * owner answers with setValue(), which starts the glide.
 */
#include "app/ui/kit/buttons/qel_switch.h"

#include <QMouseEvent>
#include <QPainter>

#include "app/ui/theme/qel_colors.h"

namespace app::ui {

QelSwitch::QelSwitch(bool value, std::function<void(bool)> onChanged, std::optional<QColor> accent, QWidget* parent)
    : QWidget(parent), value_(value), onChanged_(std::move(onChanged)), accent_(std::move(accent)), pos_(value ? 1 : 0) {
  setFixedSize(kWidth, kHeight);
  setCursor(Qt::PointingHandCursor);
  // Each step of the tween asks for a repaint; without this the thumb would not be seen moving.
  pos_.onChange([this] { update(); });
}

void QelSwitch::setValue(bool value) {
  // Owners may set the same value on every pass; returning here leaves a running glide
  // undisturbed.
  if (value == value_) return;
  value_ = value;
  // With reduced motion the duration is 0 instead of 160.
  pos_.animateTo(value ? 1 : 0, app::QelMotion::reduced() ? 0 : kAnimMs, &app::QelCurves::standard);
  update();
}

void QelSwitch::setAccent(std::optional<QColor> accent) {
  accent_ = std::move(accent);
  update();
}

QColor QelSwitch::accent() const { return accent_.value_or(app::QelColors::accent()); }

QColor QelSwitch::trackColour() const {
  // The off end is the accent itself at alpha 0, so the track fades in without passing through
  // another hue.
  QColor clear = accent();
  clear.setAlpha(0);
  return app::qelLerpColor(clear, accent(), pos_.value());
}

QColor QelSwitch::borderColour() const {
  return app::qelLerpColor(app::QelColors::glassBorderStrong(), accent(), pos_.value());
}

QColor QelSwitch::thumbColour() const {
  return app::qelLerpColor(app::QelColors::textMuted(), app::QelColors::onAccent(), pos_.value());
}

// The thumb's left edge runs from 3 + 1 = 4 to 40 - 3 - 1 - 14 = 22, so halfway it is at 13; its
// top stays at (22 - 14) / 2 = 4.
QRectF QelSwitch::thumbRect() const {
  const qreal left = kMargin + 1;
  const qreal right = kWidth - kMargin - 1 - kThumb;
  return {left + (right - left) * pos_.value(), (kHeight - kThumb) / 2.0, kThumb, kThumb};
}

void QelSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(0, 0, kWidth, kHeight).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(borderColour(), 1));
  p.setBrush(trackColour());
  p.drawRoundedRect(track, 11, 11);
  p.setPen(Qt::NoPen);
  p.setBrush(thumbColour());
  p.drawEllipse(thumbRect());
}

void QelSwitch::mousePressEvent(QMouseEvent* e) {
  down_ = e->button() == Qt::LeftButton;
  e->accept();
}

void QelSwitch::mouseReleaseEvent(QMouseEvent* e) {
  const bool wasDown = down_;
  down_ = false;
  if (wasDown && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onChanged_)
    onChanged_(!value_);
  e->accept();
}

}  // namespace app::ui
