/*
 * Paints a circle clipped to a rounded rectangle, its radius driven by a tween that runs between 0
 * and 1. The constructor picks the starting value from a process-wide table of switches, and a
 * zero-delay timer then calls run() to play towards the on or off end. setOn() records the switch
 * and calls run() directly, dropping a first frame still pending. Tween changes pass through
 * changed(), which repaints and reports the eased progress.
 */
#include "app/ui/motion/feedback/qel_radial_fill.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <optional>

namespace app {
namespace {

struct Switch {
  std::optional<qint64> at;  // none: long ago
  bool on;
};

QHash<QString, Switch>& memory() {
  static QHash<QString, Switch> m;
  return m;
}

}  // namespace

QelRadialFill::QelRadialFill(const QString& memoryKey, bool on, const QColor& fill, qreal radius, QWidget* parent)
    : QWidget(parent), key_(memoryKey), on_(on), fill_(fill), radius_(radius) {
  anim_.onChange([this] { changed(); });
  const qint64 now = QelMotion::clock().nowMs();
  auto it = memory().find(key_);
  const bool missing = it == memory().end();
  // A key with no recorded time counts as switched a full duration ago, so it takes the settled
  // branch.
  const qint64 since = (!missing && it->at) ? now - *it->at : kDurationMs;
  if (missing || (it->on == on && since >= kDurationMs)) {
    anim_.set(on ? 1 : 0);
    if (missing) memory().insert(key_, Switch{std::nullopt, on});
  } else if (it->on == on) {
    // 60 ms after a switch x is 0.25: the value starts at 0.25 when on, 0.75 when off.
    const qreal x = static_cast<qreal>(since) / kDurationMs;
    anim_.set(on ? x : 1 - x);
    firstFrame_ = QelMotion::clock().schedule(0, false, [this] { run(); });
  } else {
    *it = Switch{now, on};
    anim_.set(on ? 0 : 1);
    firstFrame_ = QelMotion::clock().schedule(0, false, [this] { run(); });
  }
}

void QelRadialFill::run() {
  firstFrame_.reset();
  if (QelMotion::reduced()) {
    anim_.set(on_ ? 1 : 0);
  } else if (on_) {
    anim_.forward(kDurationMs);
  } else {
    anim_.reverse(kDurationMs);
  }
}

void QelRadialFill::setOn(bool on) {
  if (on == on_) return;
  on_ = on;
  memory().insert(key_, Switch{QelMotion::clock().nowMs(), on});
  firstFrame_.reset();
  run();
}

void QelRadialFill::setFillColor(const QColor& color) {
  fill_ = color;
  update();
}

qreal QelRadialFill::progress() const { return QelCurves::standard(anim_.value()); }

void QelRadialFill::changed() {
  update();
  if (onProgress_) onProgress_(progress());
}

void QelRadialFill::paintEvent(QPaintEvent*) {
  const qreal t = progress();
  if (t <= 0) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(rect()), radius_, radius_);
  p.setClipPath(clip);
  // Half the diagonal reaches the corners: 80 by 60 gives a full radius of 50.
  const qreal r = t * std::hypot(width(), height()) / 2;
  p.setPen(Qt::NoPen);
  p.setBrush(fill_);
  p.drawEllipse(QRectF(rect()).center(), r, r);
}

}  // namespace app
