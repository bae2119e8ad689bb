/*
 * Lays out and animates pages whose heights differ. PageSwitcher wraps each page in a SwitchSlot
 * and reports the height of the current slot alone, while earlier slots fade out on top of nothing
 * but their own geometry. MaybeAnimatedSize can wrap such content: it listens for layout requests,
 * works out the child's height for the present width and moves its reported height there, at once
 * or through a tween. Both measure children with the same height helper, and both place them by
 * hand, since neither has a layout.
 */
#include "app/ui/connection/parts/page_switch.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>

#include <algorithm>
#include <cmath>

namespace app {

namespace {

int naturalHeight(const QWidget* w, int width) {
  if (!w) return 0;
  // A layout that wraps lays its items out by their heights for the width; its minimum is
  // reckoned without the width and would leave room for lines that are not there.
  if (w->hasHeightForWidth()) return std::max({w->heightForWidth(width), w->minimumHeight(), 0});
  // A widget without a layout or its own hint reports -1, so the 0 in the list keeps the height
  // from going negative.
  return std::max({w->sizeHint().height(), w->minimumSizeHint().height(), w->minimumHeight(), 0});
}

void setOpacity(QWidget* w, qreal v) {
  if (!w) return;
  // Full opacity removes the effect altogether, and Qt deletes it with that call; a page at rest
  // is then painted directly instead of through an offscreen image.
  if (v >= 1) {
    w->setGraphicsEffect(nullptr);
    return;
  }
  auto* e = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect());
  if (!e) {
    e = new QGraphicsOpacityEffect(w);
    w->setGraphicsEffect(e);
  }
  e->setOpacity(v);
}

}  // namespace

// ---- animated size ----

MaybeAnimatedSize::MaybeAnimatedSize(QWidget* child, bool animate, QWidget* parent)
    : QWidget(parent), child_(child), animate_(animate) {
  child_->setParent(this);
  child_->installEventFilter(this);
  height_.onChange([this] {
    updateGeometry();
    Q_EMIT sizeChanged();
  });
  // Starts at the child's height, so the first showing does not grow from 0.
  height_.set(targetHeight());
  started_ = true;
}

int MaybeAnimatedSize::targetHeight() const {
  // Before the first layout the width can be 0, which would make wrapped text absurdly tall; the
  // child's preferred width stands in.
  const int w = width() > 0 ? width() : child_->sizeHint().width();
  return naturalHeight(child_, w);
}

QSize MaybeAnimatedSize::sizeHint() const {
  return {child_->sizeHint().width(), int(std::lround(height_.value()))};
}

QSize MaybeAnimatedSize::minimumSizeHint() const { return {0, int(std::lround(height_.value()))}; }

bool MaybeAnimatedSize::event(QEvent* e) {
  // With no layout here, Qt posts this event to the parent when the child's size hint changes.
  // Changes inside the child's own layout arrive at the child and are caught by eventFilter().
  if (e->type() == QEvent::LayoutRequest) follow();
  return QWidget::event(e);
}

bool MaybeAnimatedSize::eventFilter(QObject* watched, QEvent* e) {
  if (watched == child_ && e->type() == QEvent::LayoutRequest) follow();
  return false;
}

void MaybeAnimatedSize::resizeEvent(QResizeEvent*) {
  // The child gets its full height even while this widget is still gliding: with a target of 400
  // and a height of 250 it is laid out at 400 and cut off at 250, not squeezed.
  child_->setGeometry(0, 0, width(), std::max(targetHeight(), height()));
  follow();
}

void MaybeAnimatedSize::follow() {
  const int target = targetHeight();
  if (child_->width() != width() || child_->height() < target) child_->setGeometry(0, 0, width(), std::max(target, height()));
  // Stops when the tween already heads for this target or rests on it, so repeated layout requests
  // and resizes neither restart the glide nor announce a size again. The 1 is added because
  // qFuzzyCompare does not work against 0.
  if (qFuzzyCompare(height_.target() + 1, target + 1.0) && (height_.running() || qFuzzyCompare(height_.value() + 1, target + 1.0)))
    return;
  if (animate_ && started_ && !QelMotion::reduced())
    height_.animateTo(target, kMs, &QelCurves::standard);
  else
    height_.set(target);
  updateGeometry();
  Q_EMIT sizeChanged();
}

// ---- slot ----

SwitchSlot::SwitchSlot(QWidget* child, bool sized, QWidget* parent) : QWidget(parent), child_(child), sized_(sized) {
  if (child_) child_->setParent(this);
  setAttribute(Qt::WA_TransparentForMouseEvents, !sized_);
}

void SwitchSlot::setSized(bool on) {
  if (on == sized_) return;
  sized_ = on;
  setAttribute(Qt::WA_TransparentForMouseEvents, !sized_);
  updateGeometry();
}

int SwitchSlot::childHeight(int width) const { return naturalHeight(child_, width); }

QSize SwitchSlot::sizeHint() const {
  if (!child_) return {0, 0};
  const QSize s = child_->sizeHint().expandedTo(child_->minimumSize()).expandedTo(QSize(0, 0));
  return {s.width(), sized_ ? s.height() : 0};
}

int SwitchSlot::heightForWidth(int width) const { return sized_ ? childHeight(width) : 0; }

void SwitchSlot::resizeEvent(QResizeEvent*) {
  if (child_) child_->setGeometry(0, 0, width(), std::max(height(), childHeight(width())));
}

// ---- switcher ----

PageSwitcher::PageSwitcher(QWidget* parent) : QWidget(parent) {
  fade_.onChange([this] { this->fade(); });
}

QWidget* PageSwitcher::current() const { return current_ ? current_->child() : nullptr; }

QList<SwitchSlot*> PageSwitcher::outgoing() const {
  QList<SwitchSlot*> out;
  for (const auto& s : leaving_)
    if (s) out << s;
  return out;
}

void PageSwitcher::showPage(const QString& key, QWidget* page, bool animate) {
  auto* slot = new SwitchSlot(page, true, this);
  if (current_ && key == key_) {
    // The same page built again: swap without a fade.
    current_->hide();
    current_->deleteLater();
  } else if (current_) {
    // From here the old page no longer counts towards the height and lets clicks through.
    current_->setSized(false);
    if (animate && !QelMotion::reduced()) {
      leaving_ << current_;
    } else {
      current_->hide();
      current_->deleteLater();
    }
  }
  key_ = key;
  current_ = slot;
  // A child added to a parent that is already visible stays hidden until it is shown.
  slot->show();
  if (!leaving_.isEmpty() && animate && !QelMotion::reduced()) {
    fade_.set(0);
    fade_.animateTo(1, kFadeMs);
  } else {
    fade_.set(1);
  }
  place();
  updateGeometry();
}

void PageSwitcher::fade() {
  const qreal v = fade_.value();
  setOpacity(current_, v);
  // Every leaving page takes the complement: at v = 0.25 the new page has 0.25 and the old ones
  // 0.75. A quick series of switches can leave several here, and they end together.
  for (const auto& s : leaving_) setOpacity(s, 1 - v);
  if (v >= 1) {
    for (const auto& s : leaving_)
      if (s) {
        s->hide();
        s->deleteLater();
      }
    leaving_.clear();
  }
}

QSize PageSwitcher::sizeHint() const { return current_ ? current_->sizeHint() : QSize(0, 0); }

int PageSwitcher::heightForWidth(int width) const { return current_ ? current_->heightForWidth(width) : 0; }

void PageSwitcher::resizeEvent(QResizeEvent*) { place(); }

void PageSwitcher::place() {
  // A leaving page keeps its own height up to that of the switcher: in a switcher 300 high, a page
  // of 500 gets 300 and one of 200 keeps 200.
  for (const auto& s : leaving_)
    if (s) s->setGeometry(0, 0, width(), std::max(1, std::min(height(), s->childHeight(width()))));
  if (current_) {
    current_->setGeometry(0, 0, width(), std::max(height(), current_->heightForWidth(width())));
    // Keeps the new page above those still fading out.
    current_->raise();
  }
}

}  // namespace app
