/*
 * Turns a press that lasts long enough into one call of the action, using the fill animation as
 * the clock. A press or key starts progress_ from 0 towards 1, each change comes back through
 * onProgress(), and reaching 1 while still held fires. Release, leaving the pill, lost focus or a
 * lost grab end the hold early and wind the fill back, while hiding or losing the action resets it
 * at once. holding_, fired_ and keyDown_ are shared by these paths; keyDown_ stops pointer events
 * from ending a hold begun on the keyboard.
 */
#include "app/ui/kit/buttons/hold_button.h"

#include <QAccessibleWidget>
#include <QEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {

namespace {

// Qt offers this factory class names of other objects too; returning null lets it go on looking.
// The match gives the pill the Button role for screen readers.
QAccessibleInterface* holdAccessible(const QString& key, QObject* object) {
  if (key == QLatin1String("app::ui::QelHoldButton") && object && object->isWidgetType())
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Button);
  return nullptr;
}

bool isHoldKey(int key) { return key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter; }

QColor withAlpha(QColor c, qreal alpha) {
  c.setAlphaF(float(alpha));
  return c;
}

}  // namespace

QelHoldButton::QelHoldButton(const QString& label, std::function<void()> action, const QString& accessibleLabel,
                             qint64 holdMs, bool compact, QWidget* parent)
    : QWidget(parent), label_(label), action_(std::move(action)), holdMs_(holdMs), compact_(compact) {
  // A function-local static runs its initialiser once, so the factory is installed by the first
  // button and not again by later ones.
  static const bool accessibleInstalled = [] {
    QAccessible::installFactory(&holdAccessible);
    return true;
  }();
  (void)accessibleInstalled;
  setAttribute(Qt::WA_TranslucentBackground);
  setAccessibleName(accessibleLabel);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  progress_.onChange([this] { onProgress(); });
  applyEnabled();
}

void QelHoldButton::setAction(std::function<void()> action) {
  action_ = std::move(action);
  applyEnabled();
}

void QelHoldButton::setLabel(const QString& label) {
  label_ = label;
  updateGeometry();
  update();
}

// An empty action cancels a hold in progress before the widget is disabled. With an action present
// the hold is left alone, so swapping one action for another mid-hold runs the new one at the end.
void QelHoldButton::applyEnabled() {
  const bool on = active();
  if (!on) {
    holding_ = false;
    keyDown_ = false;
    progress_.set(0);
  }
  setEnabled(on);
  setFocusPolicy(on ? Qt::StrongFocus : Qt::NoFocus);
  if (on) {
    setCursor(Qt::PointingHandCursor);
  } else {
    unsetCursor();
    if (hasFocus()) clearFocus();
  }
  update();
}

QColor QelHoldButton::borderColour() const {
  return active() ? withAlpha(QColor::fromRgba(kAccentRed), 0.55) : app::QelColors::glassBorder();
}

QColor QelHoldButton::fillColour() const { return withAlpha(QColor::fromRgba(kAccentRed), 0.22); }

QColor QelHoldButton::labelColour() const {
  return active() ? QColor::fromRgba(kAccentRed) : app::QelColors::textMuted();
}

// A pill 200 px wide at progress 0.25 is filled to 50 px.
QRectF QelHoldButton::fillRect() const { return {0, 0, width() * std::clamp(progress(), 0.0, 1.0), qreal(height())}; }

QFont QelHoldButton::labelFont() const { return app::QelType::label(labelColour(), compact_ ? 12 : 12.5).font(); }

QString QelHoldButton::shownLabel() const {
  const QFontMetricsF metrics(labelFont());
  const qreal room = std::max(0, width() - 2 * sideInset());
  if (metrics.horizontalAdvance(label_) <= room) return label_;
  return metrics.elidedText(label_, Qt::ElideRight, room);
}

QSize QelHoldButton::sizeHint() const {
  // Rounded up, since a width cut down to whole pixels would make shownLabel() elide a label that
  // should just fit: 61.2 becomes 62, plus 28 of insets gives 90.
  const int text = int(std::ceil(QFontMetricsF(labelFont()).horizontalAdvance(label_)));
  return {2 * sideInset() + text, compact_ ? kCompactHeight : kHeight};
}

QSize QelHoldButton::minimumSizeHint() const { return {2 * sideInset(), compact_ ? kCompactHeight : kHeight}; }

void QelHoldButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(paintOpacity());
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const qreal radius = box.height() / 2;
  QPainterPath pill;
  pill.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
  if (progress() > 0) {
    p.save();
    // The fill is a plain rectangle; clipping it to the pill rounds its left end, and its right
    // end when full.
    p.setClipPath(pill);
    p.fillRect(fillRect(), fillColour());
    p.restore();
  }
  p.setPen(QPen(borderColour(), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(box, radius, radius);
  p.setFont(labelFont());
  p.setPen(labelColour());
  p.drawText(QRectF(sideInset(), 0, std::max(0, width() - 2 * sideInset()), height()),
             Qt::AlignCenter | Qt::TextSingleLine, shownLabel());
}

void QelHoldButton::startHold() {
  if (!active()) return;
  holding_ = true;
  fired_ = false;
  // A wind-back may still be running. Starting from empty makes the new hold last the whole
  // holdMs_.
  progress_.set(0);
  // The fill is the hold's own timer, so it runs in full also with reduced motion.
  progress_.animateTo(1, holdMs_);
}

// One end can be reported by several events, such as a move outside and then the release, so calls
// after the first return early. With holding_ false, the wind-back cannot fire the action.
void QelHoldButton::endHold() {
  if (!holding_) return;
  holding_ = false;
  keyDown_ = false;
  if (progress_.running() && !fired_) progress_.animateTo(0, app::QelMotion::reduced() ? 0 : kWindBackMs);
}

void QelHoldButton::onProgress() {
  update();
  if (progress_.value() < 1 || fired_ || !holding_) return;
  // Marked before anything else, so that the action runs once per hold however often this is
  // called again.
  fired_ = true;
  // A finished hold leaves the pill empty at once; holding on does nothing more.
  progress_.set(0);
  if (!action_) return;
  // The action may delete the button or replace action_, which would destroy the function while it
  // runs; the local copy outlives both.
  const auto action = action_;
  action();
}

void QelHoldButton::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) startHold();
  e->accept();
}

void QelHoldButton::mouseReleaseEvent(QMouseEvent* e) {
  if (!keyDown_) endHold();
  e->accept();
}

void QelHoldButton::mouseMoveEvent(QMouseEvent* e) {
  // The pointer stays grabbed while down: leaving the pill is seen here.
  if (holding_ && !keyDown_ && !rect().contains(e->position().toPoint())) endHold();
  e->accept();
}

void QelHoldButton::leaveEvent(QEvent* e) {
  if (!keyDown_) endHold();
  QWidget::leaveEvent(e);
}

void QelHoldButton::keyPressEvent(QKeyEvent* e) {
  if (!active() || !isHoldKey(e->key())) {
    QWidget::keyPressEvent(e);
    return;
  }
  e->accept();
  // Auto-repeat presses would otherwise restart the fill again and again, and it would never get
  // to the end.
  if (e->isAutoRepeat() || holding_) return;
  keyDown_ = true;
  startHold();
}

void QelHoldButton::keyReleaseEvent(QKeyEvent* e) {
  if (!active() || !isHoldKey(e->key())) {
    QWidget::keyReleaseEvent(e);
    return;
  }
  e->accept();
  // Some platforms send repeat releases while the key stays down; taking them as real would cut
  // the hold short.
  if (e->isAutoRepeat() || !keyDown_) return;
  endHold();
}

void QelHoldButton::focusOutEvent(QFocusEvent* e) {
  // The key's release goes elsewhere now.
  if (keyDown_) endHold();
  QWidget::focusOutEvent(e);
}

void QelHoldButton::hideEvent(QHideEvent* e) {
  // Cleared before the progress is reset, with no wind-back since nobody sees it.
  holding_ = false;
  keyDown_ = false;
  progress_.set(0);
  QWidget::hideEvent(e);
}

bool QelHoldButton::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::TouchCancel:
    case QEvent::UngrabMouse:
      // Here the normal release may never arrive, so the hold ends now; the event still goes on to
      // QWidget.
      if (!keyDown_) endHold();
      break;
    default:
      break;
  }
  return QWidget::event(e);
}

}  // namespace app::ui
