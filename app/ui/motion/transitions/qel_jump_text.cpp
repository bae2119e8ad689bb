/*
 * Keeps the real text (text_) apart from the text on screen (shown_) and brings the second to the
 * first through scrambled frames. setText() starts jump() at once or defers it on a timer; jump()
 * shows the first scramble and starts the repeating timer that drives step(). At most one of the
 * two timers is pending, and while one is, setText() just stores the text unless motion is
 * reduced. Sizing and painting use shown_, set between the optional leading and trailing spans.
 */
#include "app/ui/motion/transitions/qel_jump_text.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QRandomGenerator>

#include "app/ui/motion/core/qel_motion.h"

namespace app {
namespace {

constexpr qint64 kMinGapMs = 250;
constexpr qint64 kStepMs = 40;
constexpr int kSteps = 3;

}  // namespace

QelJumpText::QelJumpText(const QString& text, const QelTextStyle& style, QWidget* parent)
    : QWidget(parent), text_(text), shown_(text), style_(style) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QString QelJumpText::scramble(const QString& text) {
  QString out = text;
  for (QChar& c : out) {
    if (c >= u'0' && c <= u'9') c = QChar(u'0' + QRandomGenerator::global()->bounded(10));
  }
  return out;
}

void QelJumpText::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  if (QelMotion::reduced()) {
    jumpTimer_.reset();
    deferTimer_.reset();
    show(text_);
    return;
  }
  if (jumpTimer_ || deferTimer_) return;  // the running jump ends on the newest text
  const qint64 now = QelMotion::clock().nowMs();
  if (!lastJump_ || now - *lastJump_ >= kMinGapMs) {
    jump();
  } else {
    // Waits out the rest of the gap: 100 ms after the last jump leaves 150 ms.
    deferTimer_ = QelMotion::clock().schedule(kMinGapMs - (now - *lastJump_), false, [this] { jump(); });
  }
}

void QelJumpText::jump() {
  deferTimer_.reset();
  // During the wait the text may have gone back to what is already shown, which leaves nothing to
  // animate.
  if (text_ == shown_) return;
  lastJump_ = QelMotion::clock().nowMs();
  steps_ = 0;
  show(scramble(text_));
  jumpTimer_ = QelMotion::clock().schedule(kStepMs, true, [this] { step(); });
}

void QelJumpText::step() {
  ++steps_;
  if (steps_ < kSteps) {
    // Reads text_ afresh, which is how a text set during the jump is picked up without a restart.
    show(scramble(text_));
    return;
  }
  jumpTimer_.reset();
  show(text_);
}

void QelJumpText::show(const QString& s) {
  if (s == shown_) return;
  // A scramble keeps its text's length, so scrambling the same text again repaints without
  // troubling the layout.
  const bool resize = s.size() != shown_.size();
  shown_ = s;
  if (resize) updateGeometry();
  update();
}

void QelJumpText::setStyle(const QelTextStyle& style) {
  style_ = style;
  updateGeometry();
  update();
}

void QelJumpText::setLeading(std::optional<QelSpan> span) {
  leading_ = std::move(span);
  updateGeometry();
  update();
}

void QelJumpText::setTrailing(std::optional<QelSpan> span) {
  trailing_ = std::move(span);
  updateGeometry();
  update();
}

QSize QelJumpText::sizeHint() const {
  qreal w = 0, h = 0;
  auto add = [&](const QString& s, const QelTextStyle& st) {
    const QFontMetricsF fm(st.font());
    w += fm.horizontalAdvance(s);
    h = std::max(h, fm.height() * (st.height ? *st.height : 1.0));
  };
  if (leading_) add(leading_->text, leading_->style);
  add(shown_, style_);
  if (trailing_) add(trailing_->text, trailing_->style);
  return QSize(qCeil(w), qCeil(h));
}

void QelJumpText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  qreal x = 0;
  const qreal right = width();
  // One line, cut with an ellipsis where it runs out of room.
  auto draw = [&](const QString& s, const QelTextStyle& st) {
    // Spans share one running x, so a long one can use up the room and leave those after it
    // undrawn.
    if (x >= right || s.isEmpty()) return;
    p.setFont(st.font());
    p.setPen(st.color);
    const QFontMetricsF fm(st.font());
    const QString fitted = fm.elidedText(s, Qt::ElideRight, right - x);
    p.drawText(QRectF(x, 0, right - x, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, fitted);
    x += fm.horizontalAdvance(fitted);
  };
  if (leading_) draw(leading_->text, leading_->style);
  draw(shown_, style_);
  if (trailing_) draw(trailing_->text, trailing_->style);
}

}  // namespace app
