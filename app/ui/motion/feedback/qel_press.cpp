#include "app/ui/motion/feedback/qel_press.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace app {

QelPress::QelPress(QWidget* target) : QObject(target), target_(target) {
  target_->installEventFilter(this);
  tween_.onChange([this] { applied(); });
}

void QelPress::setEnabled(bool on) {
  enabled_ = on;
  if (!on && tween_.value() != 1) tween_.set(1);
}

qreal QelPress::targetScale(const QSizeF& size) {
  const qreal extent = size.isEmpty() ? 40.0 : std::max(size.width(), size.height());
  return 1 - std::min(6 / std::max(extent, 1.0), 0.04);
}

bool QelPress::eventFilter(QObject* watched, QEvent* event) {
  if (watched == target_) {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
        press();
        break;
      case QEvent::MouseButtonRelease:
      case QEvent::TouchCancel:
      case QEvent::UngrabMouse:
      case QEvent::Hide:
        release();
        break;
      default:
        break;
    }
  }
  return false;
}

void QelPress::press() {
  if (!enabled_ || QelMotion::reduced()) return;
  tween_.animateTo(targetScale(target_->size()), 80, &QelCurves::standard);
}

void QelPress::release() {
  if (tween_.value() != 1 || tween_.target() != 1) tween_.animateTo(1, 110, &QelCurves::easeIn);
}

void QelPress::applied() {
  const qreal s = tween_.value();
  auto* effect = qobject_cast<QelScaleEffect*>(target_->graphicsEffect());
  if (s == 1) {
    if (effect) target_->setGraphicsEffect(nullptr);
    return;
  }
  if (!effect) {
    if (target_->graphicsEffect()) return;  // the view has its own effect; it reads scale()
    effect = new QelScaleEffect;
    target_->setGraphicsEffect(effect);
  }
  effect->setScale(s);
}

void QelScaleEffect::setScale(qreal s) {
  if (s == scale_) return;
  scale_ = s;
  update();
}

void QelScaleEffect::draw(QPainter* painter) {
  QPoint offset;
  const QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::PadToEffectiveBoundingRect);
  const QRectF box = sourceBoundingRect(Qt::LogicalCoordinates);
  painter->save();
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  painter->translate(box.center());
  painter->scale(scale_, scale_);
  painter->translate(-box.center());
  painter->drawPixmap(offset, pixmap);
  painter->restore();
}

QelTapDetector::QelTapDetector(QWidget* child, QWidget* parent) : QWidget(parent), press_(new QelPress(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  press_->setEnabled(false);
  if (child) setChild(child);
}

void QelTapDetector::setChild(QWidget* child) {
  if (child_) delete child_.data();
  child_ = child;
  if (child) layout()->addWidget(child);
}

void QelTapDetector::setOnTap(std::function<void()> fn) {
  onTap_ = std::move(fn);
  press_->setEnabled(static_cast<bool>(onTap_));
  setCursor(onTap_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void QelTapDetector::mousePressEvent(QMouseEvent* e) {
  down_ = e->button() == Qt::LeftButton;
  e->accept();
}

void QelTapDetector::mouseReleaseEvent(QMouseEvent* e) {
  const bool wasDown = down_;
  down_ = false;
  if (wasDown && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) tap();
  e->accept();
}

void QelTapDetector::tap() {
  if (onTap_) onTap_();
}

PressRippleArea::PressRippleArea(QWidget* child, QWidget* parent) : QelTapDetector(child, parent) {
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover);
}

void PressRippleArea::enterEvent(QEnterEvent* e) {
  hovered_ = true;
  if (onHover_) onHover_(true);
  QelTapDetector::enterEvent(e);
}

void PressRippleArea::leaveEvent(QEvent* e) {
  hovered_ = false;
  if (onHover_) onHover_(false);
  QelTapDetector::leaveEvent(e);
}

void PressRippleArea::focusInEvent(QFocusEvent* e) {
  if (onFocus_) onFocus_(true);
  QelTapDetector::focusInEvent(e);
}

void PressRippleArea::focusOutEvent(QFocusEvent* e) {
  if (onFocus_) onFocus_(false);
  QelTapDetector::focusOutEvent(e);
}

void PressRippleArea::keyPressEvent(QKeyEvent* e) {
  const int k = e->key();
  if ((k == Qt::Key_Return || k == Qt::Key_Enter || k == Qt::Key_Space) && !e->isAutoRepeat()) {
    tap();
    e->accept();
    return;
  }
  QelTapDetector::keyPressEvent(e);
}

}  // namespace app
