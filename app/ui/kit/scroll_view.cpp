/*
 * Replaces the native vertical bar with a thin overlay that fades, and turns large wheel steps
 * into short glides. The scroll area's own QScrollBar stays the single source of the offset:
 * wheel, glide, thumb drag and track click all write to it, and its valueChanged and rangeChanged
 * signals drive the overlay's repaint and fade, as well as the saving and restoring of offsets
 * under a key. Both animations work out their progress from the injected clock, with a repeating
 * timer that drops itself once the end is reached.
 */
#include "app/ui/kit/scroll_view.h"

#include <QApplication>
#include <QEvent>
#include <QHash>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace app::ui {
namespace {

// Interval of both animations. Progress comes from elapsed time, not from a tick count, so a late
// tick skips ahead instead of lengthening the motion.
constexpr int kTickMs = 16;

// One table for the whole process: views with the same key read and write the same entry.
QHash<QString, int>& storedOffsets() {
  static QHash<QString, int> offsets;
  return offsets;
}

// Logical pixels of a wheel event, positive when the content moves up.
double wheelPixels(const QWheelEvent* e, int singleStep) {
  if (!e->pixelDelta().isNull()) return -e->pixelDelta().y();
  // A notch is 120 units. With 3 lines per notch and a single step of 20, a delta of -120 gives
  // +60 pixels.
  return -e->angleDelta().y() / 120.0 * QApplication::wheelScrollLines() * singleStep;
}

}  // namespace

// ---- QelScrollbar ----

QelScrollbar::QelScrollbar(QAbstractScrollArea* area, QColor muted, Clock& clock)
    : QWidget(area), area_(area), muted_(muted), clock_(clock) {
  setObjectName(QStringLiteral("qel-scrollbar"));
  area_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  viewport_ = area_->viewport();
  viewport_->installEventFilter(this);
  QScrollBar* vbar = area_->verticalScrollBar();
  connect(vbar, &QScrollBar::valueChanged, this, [this] { scrolled(); });
  connect(vbar, &QScrollBar::rangeChanged, this, [this] { rangeChanged(); });
  // Starts at the rest opacity directly, so a new bar shows no fade.
  opacity_ = fadeTarget_ = restOpacity();
  place();
  raise();
}

void QelScrollbar::setMuted(const QColor& muted) {
  muted_ = muted;
  update();
}

// The viewport's own events also arrive while its scroll area is being destroyed, so the
// filter reads only the viewport it was given.
bool QelScrollbar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == viewport_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) {
    place(static_cast<QWidget*>(watched)->geometry());
  }
  return QWidget::eventFilter(watched, event);
}

void QelScrollbar::place() { place(area_->viewport()->geometry()); }

void QelScrollbar::place(const QRect& vp) {
  // QRect::right() is left + width - 1, hence the + 1. For a viewport 300 wide at x 0 the bar
  // starts at 294: 4 px of thumb, then 2 px of margin.
  setGeometry(vp.right() + 1 - (kThickness + kCrossMargin), vp.top(), kThickness + kCrossMargin, vp.height());
  raise();
}

QRectF QelScrollbar::thumbRect() const {
  const QScrollBar* vbar = area_->verticalScrollBar();
  const double range = vbar->maximum() - vbar->minimum();
  if (range <= 0) return {};
  const double track = height() - 2 * kMainMargin;
  const double page = vbar->pageStep();
  // Height 206 gives a track of 200; with a page of 200 and a range of 600 the thumb is 50 long,
  // and at value 300 it sits at 3 + 150 * 0.5 = 78. The lower bound shrinks with a track under 24,
  // since std::clamp needs low <= high.
  const double len = std::clamp(track * page / (page + range), std::min<double>(kMinThumb, track), track);
  const double y = kMainMargin + (track - len) * (vbar->value() - vbar->minimum()) / range;
  return QRectF(0, y, kThickness, len);
}

double QelScrollbar::restOpacity() const {
  const QScrollBar* vbar = area_->verticalScrollBar();
  return vbar->maximum() > vbar->minimum() ? kRestOpacity : 0;
}

void QelScrollbar::scrolled() {
  update();
  active_ = true;
  if (fadeTarget_ != 1) fadeTo(1);
  // Each change replaces the pending timer, so the countdown starts over. During a drag the
  // callback leaves the thumb lit and active; the release starts a new countdown.
  hideTimer_ = clock_.schedule(kHideAfterMs, false, [this] {
    if (dragging_) return;
    active_ = false;
    fadeTo(restOpacity());
  });
}

// Content that grows past the view (or shrinks into it) shows (or drops) the faint thumb.
void QelScrollbar::rangeChanged() {
  update();
  // While active, the fade is left alone: the hide callback reads the rest opacity afresh when it
  // runs.
  if (!active_ && fadeTarget_ != restOpacity()) fadeTo(restOpacity());
}

// Starts from the opacity of the moment, so a fade reversed halfway doesn't jump. A running timer
// is kept, as tick() reads the new start and target.
void QelScrollbar::fadeTo(double target) {
  fadeFrom_ = opacity_;
  fadeTarget_ = target;
  fadeStart_ = clock_.nowMs();
  if (!fadeTimer_) fadeTimer_ = clock_.schedule(kTickMs, true, [this] { tick(); });
}

void QelScrollbar::tick() {
  const double t = std::clamp((clock_.nowMs() - fadeStart_) / double(kFadeMs), 0.0, 1.0);
  opacity_ = t >= 1 ? fadeTarget_ : fadeFrom_ + (fadeTarget_ - fadeFrom_) * t;
  update();
  if (t >= 1) fadeTimer_.reset();
}

void QelScrollbar::paintEvent(QPaintEvent*) {
  const QRectF thumb = thumbRect();
  if (thumb.isEmpty() || opacity_ <= 0) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor c = muted_;
  c.setAlphaF(c.alphaF() * 0.5 * opacity_);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawRoundedRect(thumb, 2, 2);
}

void QelScrollbar::mousePressEvent(QMouseEvent* e) {
  const QRectF thumb = thumbRect();
  if (thumb.isEmpty()) return e->ignore();
  QScrollBar* vbar = area_->verticalScrollBar();
  const double y = e->position().y();
  if (y >= thumb.top() && y <= thumb.bottom()) {
    dragging_ = true;
    dragOffset_ = y - thumb.top();
  } else {
    // Pages towards the click; setValue keeps the result within the range.
    vbar->setValue(vbar->value() + (y < thumb.top() ? -vbar->pageStep() : vbar->pageStep()));
  }
  e->accept();
}

void QelScrollbar::mouseMoveEvent(QMouseEvent* e) {
  if (!dragging_) return;
  QScrollBar* vbar = area_->verticalScrollBar();
  const QRectF thumb = thumbRect();
  const double free = height() - 2 * kMainMargin - thumb.height();
  if (free <= 0) return;
  // Subtracting the grab offset keeps the thumb from jumping under the pointer. With 150 px free,
  // a pointer at 88 and an offset of 10, (88 - 10 - 3) / 150 = 0.5, the middle of the range.
  const double frac = std::clamp((e->position().y() - dragOffset_ - kMainMargin) / free, 0.0, 1.0);
  vbar->setValue(vbar->minimum() + qRound(frac * (vbar->maximum() - vbar->minimum())));
}

void QelScrollbar::mouseReleaseEvent(QMouseEvent*) {
  if (!dragging_) return;
  dragging_ = false;
  scrolled();
}

QelScrollbar* QelScrollBehavior::apply(QAbstractScrollArea* area, Qt::Orientation axis, QColor muted, Clock& clock) {
  if (axis != Qt::Vertical) return nullptr;
  return new QelScrollbar(area, muted, clock);
}

// ---- QelScrollView ----

QelScrollView::QelScrollView(QWidget* child, QColor muted, QMargins padding, int extraRight, QString storageKey,
                             Clock& clock, QWidget* parent)
    : QScrollArea(parent), key_(std::move(storageKey)), clock_(clock) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWidgetResizable(true);
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  padding.setRight(padding.right() + extraRight);
  layout->setContentsMargins(padding);
  layout->setSpacing(0);
  if (child) layout->addWidget(child);
  setWidget(content);
  // setWidget turns the content's background fill on; the view is see-through.
  content->setAutoFillBackground(false);
  viewport()->setAutoFillBackground(false);
  bar_ = QelScrollBehavior::apply(this, Qt::Vertical, muted, clock_);

  curve_ = QEasingCurve(QEasingCurve::BezierSpline);
  // Fast at first and flat at the end. The last point must be (1, 1) for the curve to finish on
  // the target.
  curve_.addCubicBezierSegment(QPointF(0.215, 0.61), QPointF(0.355, 1), QPointF(1, 1));

  QScrollBar* vbar = verticalScrollBar();
  if (!key_.isEmpty()) {
    if (const auto it = storedOffsets().constFind(key_); it != storedOffsets().constEnd()) pendingRestore_ = *it;
    connect(vbar, &QScrollBar::valueChanged, this, [this](int v) {
      // Moves made by the restore itself are not saved, or an offset cut to a still short range
      // would overwrite the stored one. Any other move cancels the pending restore.
      if (!restoring_) {
        storedOffsets()[key_] = v;
        pendingRestore_ = -1;
      }
    });
    // The offset can only be applied once the content has a range, which may grow in steps. With
    // 500 stored, a maximum of 300 scrolls to 300 and keeps waiting; a later maximum of 800
    // reaches 500 and ends the restore.
    connect(vbar, &QScrollBar::rangeChanged, this, [this, vbar](int, int max) {
      if (pendingRestore_ < 0) return;
      restoring_ = true;
      vbar->setValue(std::min(pendingRestore_, max));
      restoring_ = false;
      if (max >= pendingRestore_) pendingRestore_ = -1;
    });
  }
}

QelScrollView::~QelScrollView() = default;

int QelScrollView::offset() const { return verticalScrollBar()->value(); }

bool QelScrollView::canScroll() const { return verticalScrollBar()->maximum() > verticalScrollBar()->minimum(); }

void QelScrollView::wheelEvent(QWheelEvent* e) {
  QScrollBar* vbar = verticalScrollBar();
  const double dy = wheelPixels(e, vbar->singleStep());
  // An ignored wheel event goes on to the parent widget, so an outer view can scroll instead.
  if (dy == 0 || !canScroll()) return e->ignore();
  e->accept();
  if (std::abs(dy) < kGlideMin) {
    // Ends a running glide first, as its next tick would pull the view back onto the old path.
    glideTimer_.reset();
    moveTo(offset() + dy);
    return;
  }
  glideBy(dy);
}

void QelScrollView::glideBy(double dy) {
  const QScrollBar* vbar = verticalScrollBar();
  // pos_ keeps the fraction that the integer bar loses. If the two disagree after rounding,
  // something else moved the bar, and its value wins.
  const double current = qRound(pos_) == vbar->value() ? pos_ : vbar->value();
  // Notches add up during a glide: a second +60 that arrives at 25 on the way from 0 to 60 aims
  // for 120, starting from 25 with a full new duration.
  const double base = gliding() ? target_ : current;
  const double next = std::clamp(base + dy, double(vbar->minimum()), double(vbar->maximum()));
  if (!gliding() && next == current) return;
  start_ = current;
  pos_ = current;
  target_ = next;
  glideStart_ = clock_.nowMs();
  glideTimer_ = clock_.schedule(kTickMs, true, [this] { tick(); });
}

void QelScrollView::tick() {
  const double t = std::clamp((clock_.nowMs() - glideStart_) / double(kGlideMs), 0.0, 1.0);
  const double desired = start_ + (target_ - start_) * curve_.valueForProgress(t);
  const double current = qRound(pos_) == verticalScrollBar()->value() ? pos_ : verticalScrollBar()->value();
  if (std::abs(desired - current) > 0.01) moveTo(desired);
  if (t >= 1) glideTimer_.reset();
}

void QelScrollView::moveTo(double pos) {
  QScrollBar* vbar = verticalScrollBar();
  pos_ = std::clamp(pos, double(vbar->minimum()), double(vbar->maximum()));
  vbar->setValue(qRound(pos_));
}

}  // namespace app::ui
