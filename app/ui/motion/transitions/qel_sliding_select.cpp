/*
 * Lays items out in a row and paints a pill beneath them from the geometry the layout gives them.
 * A new selection, an item's move or resize and the row's own resize lead to measure(), which
 * compares the selected item's rectangle with the current target and then snaps or starts a slide.
 * pillRect() blends from_ and to_ by the eased tween value, both for painting and as the start of
 * the next slide.
 */
#include "app/ui/motion/transitions/qel_sliding_select.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace app {

QelSlidingSelect::QelSlidingSelect(const QList<QWidget*>& items, int selected, const Options& options, QWidget* parent)
    : QWidget(parent), selected_(selected), options_(options) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(std::max(0, options.gap));
  row->setSizeConstraint(QLayout::SetMinimumSize);
  for (QWidget* item : items) {
    items_.append(item);
    row->addWidget(item, options.expand ? 1 : 0);
    item->installEventFilter(this);
  }
  if (!options.expand) row->addStretch(1);
  anim_.onChange([this] { update(); });
}

void QelSlidingSelect::setSelected(int index) {
  if (index == selected_) return;
  selected_ = index;
  measure();
}

void QelSlidingSelect::setPillColor(const QColor& color) {
  options_.pillColor = color;
  update();
}

bool QelSlidingSelect::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Move || event->type() == QEvent::Resize) measure();
  return QWidget::eventFilter(watched, event);
}

void QelSlidingSelect::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  measure();
}

void QelSlidingSelect::measure() {
  // With an index outside the row the pill stays where it was. The items are QPointers, so a
  // deleted one reads as null here.
  if (selected_ < 0 || selected_ >= items_.size() || !items_[selected_]) return;
  const QRectF rect = items_[selected_]->geometry();
  if (to_ && *to_ == rect) return;
  // An unchanged lastIndex_ means the layout moved the item, not the user's choice.
  if (!to_ || QelMotion::reduced() || selected_ == lastIndex_) {
    from_ = to_ = rect;
    anim_.set(1);
  } else {
    // Taken before to_ and the tween change, so a selection made in mid-slide departs from the
    // pill's present place.
    from_ = pillRect();
    to_ = rect;
    anim_.set(0);
    anim_.animateTo(1, 200);
  }
  lastIndex_ = selected_;
  update();
}

std::optional<QRectF> QelSlidingSelect::pillRect() const {
  if (!to_) return std::nullopt;
  const QRectF a = from_.value_or(*to_), b = *to_;
  const qreal t = QelCurves::standard(anim_.value());
  auto lerp = [t](qreal x, qreal y) { return x + (y - x) * t; };
  return QRectF(QPointF(lerp(a.left(), b.left()), lerp(a.top(), b.top())),
                QSizeF(lerp(a.width(), b.width()), lerp(a.height(), b.height())));
}

void QelSlidingSelect::paintEvent(QPaintEvent*) {
  const auto rect = pillRect();
  if (!rect) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(options_.pillColor);
  p.drawRoundedRect(*rect, options_.pillRadius, options_.pillRadius);
}

}  // namespace app
