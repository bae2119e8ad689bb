/*
 * Holds one child at its natural size and shrinks its picture when the box is too narrow, instead
 * of laying it out again. place() gives the child its full natural geometry in both cases and adds
 * the scaling effect only when needed. It runs at construction, on each resize and whenever the
 * child requests a layout.
 */
#include "app/ui/kit/surfaces/fit_box.h"

#include <QEvent>
#include <QPainter>

#include <algorithm>

namespace app::ui {
namespace {

class AnchoredScale : public QGraphicsEffect {
 public:
  AnchoredScale(qreal scale, bool right) : scale_(scale), right_(right) {}

 protected:
  void draw(QPainter* painter) override {
    QPoint offset;
    const QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &offset);
    const QRectF box = sourceBoundingRect(Qt::LogicalCoordinates);
    // The edge the child is aligned to stays fixed while the rest shrinks towards it. For a child
    // 200 wide in a box of 150 the scale is 0.75: aligned right, it sits at x = -50, and its
    // scaled picture spans 0 to 150.
    const QPointF anchor(right_ ? box.right() : box.left(), box.center().y());
    painter->save();
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->translate(anchor);
    painter->scale(scale_, scale_);
    painter->translate(-anchor);
    painter->drawPixmap(offset, pixmap);
    painter->restore();
  }

 private:
  qreal scale_;
  bool right_;
};

}  // namespace

QelFitBox::QelFitBox(QWidget* child, Qt::Alignment side, QWidget* parent)
    : QWidget(parent), child_(child), side_(side) {
  child->setParent(this);
  child->installEventFilter(this);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  place();
}

// The maximum is applied last, so it wins over a larger hint or minimum.
QSize QelFitBox::naturalSize() const {
  if (!child_) return {};
  return child_->sizeHint()
      .expandedTo(child_->minimumSizeHint())
      .expandedTo(child_->minimumSize())
      .boundedTo(child_->maximumSize());
}

QSize QelFitBox::sizeHint() const { return naturalSize(); }

// A minimum width of 0 lets a layout make the box narrower than its child, which is what brings
// the scaling into play.
QSize QelFitBox::minimumSizeHint() const { return {0, naturalSize().height()}; }

void QelFitBox::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  place();
}

bool QelFitBox::eventFilter(QObject* watched, QEvent* event) {
  if (watched == child_ && event->type() == QEvent::LayoutRequest) {
    // The box's own hints come from the child, so the parent layout must be told before the child
    // is placed again.
    updateGeometry();
    place();
  }
  return QWidget::eventFilter(watched, event);
}

void QelFitBox::place() {
  if (!child_) return;
  const QSize natural = naturalSize();
  const int w = natural.width();
  const int h = std::max(natural.height(), 0);
  const int y = (height() - h) / 2;
  const bool right = side_.testFlag(Qt::AlignRight);
  if (w <= width() || w <= 0) {
    scale_ = 1;
    // Removing the effect also deletes it, as the widget owns its graphics effect.
    child_->setGraphicsEffect(nullptr);
    child_->setGeometry(right ? width() - w : 0, y, w, h);
    return;
  }
  scale_ = static_cast<qreal>(width()) / w;
  child_->setGeometry(right ? width() - w : 0, y, w, h);
  // The child takes ownership of the new effect and deletes the previous one, so repeated resizes
  // don't pile them up.
  child_->setGraphicsEffect(new AnchoredScale(scale_, right));
}

}  // namespace app::ui
