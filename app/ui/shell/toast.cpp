/*
 * Shows a short message at the top of a window, one at a time, with slot() pointing to the view on
 * show. The view lays out its text, slides in on a tween and starts a timer; the timer, the close
 * target and an upward swipe all lead to dismiss(), which runs the tween backwards and then calls
 * the done callback once. follow() turns the tween's value into a position and paintEvent() turns
 * it into opacity.
 */
#include "app/ui/shell/toast.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

#include "app/common/ui_language.h"
#include "app/ui/kit/glyph_icons.h"
#include "app/ui/kit/surfaces/backdrop_blur.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {

namespace {

constexpr int kPadLeft = 14, kPadRight = 4, kPadV = 8, kIcon = 16, kIconGap = 10, kCloseGap = 4, kClose = 32;
constexpr double kLineHeight = 1.35;

// A QPointer, so it becomes null by itself when the window deletes the toast along with its other
// children.
QPointer<QelToastView>& slot() {
  static QPointer<QelToastView> current;
  return current;
}

// Rounded up to whole pixels: 13 × 1.35 = 17.55 gives 18.
double lineHeight() { return std::ceil(13 * kLineHeight); }

// The close target: a 32 px square the toast paints; it only takes the click.
class CloseTarget : public QWidget {
 public:
  CloseTarget(std::function<void()> onTap, QWidget* parent) : QWidget(parent), onTap_(std::move(onTap)) {
    setFixedSize(kClose, kClose);
    setCursor(Qt::PointingHandCursor);
    setObjectName(QStringLiteral("qel-toast-close"));
    setAccessibleName(app::tr(QStringLiteral("Đóng"), QStringLiteral("Close")));
  }

 protected:
  // The press stays accepted and does not reach the toast, so a click on the target cannot begin a
  // swipe.
  void mousePressEvent(QMouseEvent* e) override { down_ = e->button() == Qt::LeftButton; }
  void mouseReleaseEvent(QMouseEvent* e) override {
    const bool was = down_;
    down_ = false;
    // Letting go outside the square cancels the click.
    if (was && rect().contains(e->position().toPoint())) onTap_();
  }

 private:
  std::function<void()> onTap_;
  bool down_ = false;
};

}  // namespace

// ---- slot ----

void QelToast::show(QWidget* context, const QString& text) {
  if (!context) return;
  QWidget* overlay = context->window();
  if (!overlay) return;
  // The previous toast disappears at once, without sliding out.
  removeNow();
  // Without a done callback of its own the view removes itself and clears the slot while the
  // slot still holds it.
  auto* view = new QelToastView(overlay, text, {});
  slot() = view;
  // A child added to a window already visible stays hidden until shown, and dismiss() ignores a
  // hidden toast.
  view->show();
  view->raise();
}

QelToastView* QelToast::current() { return slot().data(); }

// Empties the slot before deleting, so it does not point to a view under destruction. The done
// callback is not called on this path.
void QelToast::removeNow() {
  QPointer<QelToastView> old = slot();
  slot() = nullptr;
  delete old.data();
}

// ---- view ----

QelToastView::QelToastView(QWidget* overlay, const QString& text, std::function<void()> done)
    : QWidget(overlay), text_(text), done_(std::move(done)), overlay_(overlay) {
  if (!done_) {
    done_ = [this] {
      // A newer toast may hold the slot by now and must keep it. The deletion is deferred because
      // this runs inside the view's own tween callback.
      if (slot() == this) slot() = nullptr;
      deleteLater();
    };
  }
  close_ = new CloseTarget([this] { dismiss(); }, this);
  overlay->installEventFilter(this);
  tween_.onChange([this] { follow(); });
  // Has to come before the tween starts: each change calls follow(), which needs the card's size
  // and the close target.
  relayout();
  tween_.forward(kInMs);
  // The stay is counted from here, so it includes the slide in.
  timer_ = QelMotion::clock().schedule(kStayMs, false, [this] { dismiss(); });
  follow();
}

QelToastView::~QelToastView() {
  // The timer and the tween hold callbacks that capture this. The tween's callback is removed
  // before stop(), so that stopping cannot call into a view being destroyed.
  timer_.reset();
  tween_.onChange(nullptr);
  tween_.stop();
  if (overlay_) overlay_->removeEventFilter(this);
}

QFont QelToastView::textFont() { return QelType::body(13).font(); }

QStringList QelToastView::layoutLines(const QString& text, const QFont& font, int width, int maxLines) {
  QString t = text;
  // QTextLayout breaks at the line separator and not at a newline. One character replaces one, so
  // positions in the text stay the same.
  t.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(t, font);
  QTextOption opt;
  opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  // The text is a sentence of the interface: a name from outside at its start does not turn it.
  opt.setTextDirection(Qt::LeftToRight);
  layout.setTextOption(opt);
  QStringList out;
  const QFontMetrics fm(font);
  layout.beginLayout();
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    QString own = t.mid(line.textStart(), line.textLength());
    own.remove(QChar::LineSeparator);
    // With maxLines 2, the second line gets the ellipsis only if text remains after it; text that
    // ends exactly there is left whole.
    if (out.size() + 1 == maxLines && line.textStart() + line.textLength() < t.size()) {
      // More follows: the last shown line ends in an ellipsis.
      const QString withDots = own.trimmed() + QChar(0x2026);
      // If the line has no room for the dots, elidedText() cuts more of it away.
      out << (fm.horizontalAdvance(withDots) <= width ? withDots : fm.elidedText(own + QChar(0x2026), Qt::ElideRight, width));
      break;
    }
    out << own;
  }
  layout.endLayout();
  return out;
}

void QelToastView::relayout() {
  if (!overlay_) return;
  const int outer = std::min(kMaxWidth, overlay_->width() - 2 * kSide);
  // Everything but the text: 14 + 16 + 10 + 4 + 32 + 4 = 80 px.
  const int fixed = kPadLeft + kIcon + kIconGap + kCloseGap + kClose + kPadRight;
  const int textMax = std::max(1, outer - fixed);
  const QFont font = textFont();
  lines_ = layoutLines(text_, font, textMax, kMaxLines);
  const QFontMetrics fm(font);
  int textW = 0;
  for (const QString& l : lines_) textW = std::max(textW, fm.horizontalAdvance(l));
  // A wrapped line keeps its trailing space and can measure wider than the width it was broken at.
  textW = std::min(textW, textMax);
  const int textH = int(lineHeight() * std::max<qsizetype>(1, lines_.size()));
  // The close target sets the least height: one line (18) gives 32 + 16 = 48, two lines (36) give
  // 36 + 16 = 52.
  card_ = QSize(fixed + textW, std::max(kClose, textH) + 2 * kPadV);
}

QRect QelToastView::restingRect() const {
  const int W = overlay_ ? overlay_->width() : card_.width();
  return QRect((W - card_.width()) / 2, kTop, card_.width(), card_.height());
}

void QelToastView::follow() {
  const double c = QelCurves::standard(tween_.value());
  QRect r = restingRect();
  // With c at 0 the toast sits 40 % of its height above its resting place, 19 px for a height of
  // 48; at 1 it is at rest.
  r.translate(0, -qRound(0.4 * r.height() * (1 - c)));
  setGeometry(r);
  // Follows setGeometry(), because it uses the new size.
  close_->move(width() - kPadRight - kClose, (height() - kClose) / 2);
  update();
}

void QelToastView::dismiss() {
  if (hiding_ || !isVisible()) return;
  hiding_ = true;
  timer_.reset();
  tween_.onChange([this] {
    follow();
    if (tween_.value() <= 0 && done_) {
      // Moved out and cleared first, so that it runs once even if the tween reports again, and
      // stays alive while it runs.
      auto done = std::move(done_);
      done_ = nullptr;
      done();
    }
  });
  tween_.reverse(kOutMs);
  // Covers a tween already at 0, which may have no change to report. If the handler has run, done_
  // is null and this is skipped.
  if (tween_.value() <= 0 && done_) {
    auto done = std::move(done_);
    done_ = nullptr;
    done();
  }
}

bool QelToastView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == overlay_ && event->type() == QEvent::Resize) {
    // The width left for the text depends on the window, so the lines are broken again before the
    // toast is moved.
    relayout();
    follow();
  }
  return false;
}

void QelToastView::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  pressed_ = true;
  track_.clear();
  // Global coordinates, so that the toast's own movement does not count as a swipe.
  track_.push_back({QelMotion::clock().nowMs(), e->globalPosition().y()});
}

void QelToastView::mouseMoveEvent(QMouseEvent* e) {
  if (!pressed_) return;
  track_.push_back({QelMotion::clock().nowMs(), e->globalPosition().y()});
  // Only the end of the swipe counts.
  while (track_.size() > 2 && track_.back().ms - track_.front().ms > kSwipeWindowMs) track_.pop_front();
}

void QelToastView::mouseReleaseEvent(QMouseEvent* e) {
  if (!pressed_ || e->button() != Qt::LeftButton) return;
  pressed_ = false;
  const qint64 now = QelMotion::clock().nowMs();
  const double y = e->globalPosition().y();
  // Copied before the release is added, since back() would then be the release itself.
  const Sample last = track_.back();
  track_.push_back({now, y});
  // The 1 is added because qFuzzyCompare is of no use near zero.
  if (qFuzzyCompare(last.y + 1, y + 1) && now - last.ms > kStoppedMs) return;  // it stopped before it let go
  // The speed over the swipe's last stretch (at most kSwipeWindowMs).
  const Sample* from = &track_.front();
  for (const Sample& s : track_)
    if (now - s.ms <= kSwipeWindowMs) {
      from = &s;
      break;
    }
  // No older sample lies within the window, so there is no time to divide by.
  if (from->ms == now) return;
  // Upward is positive: from y 100 to 70 in 100 ms is 300 px per second. A downward swipe comes
  // out negative.
  const double speed = (from->y - y) / ((now - from->ms) / 1000.0);
  if (speed > kSwipeSpeed) dismiss();
}

void QelToastView::paintEvent(QPaintEvent*) {
  const double c = std::clamp(QelCurves::standard(tween_.value()), 0.0, 1.0);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(c);
  // Inset by half a pixel so that the 1 px border falls on whole pixels inside the widget.
  const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  // Frosted: what lies behind, blurred, under the surface colour at 62 %.
  const QImage backdrop = BackdropBlur::behind(this, kBlurSigma);
  if (!backdrop.isNull()) {
    QPainterPath shape;
    shape.addRoundedRect(card, 12, 12);
    p.save();
    p.setClipPath(shape);
    p.drawImage(QRectF(rect()), backdrop);
    // Ends the clip, which would otherwise cut the outer half of the border.
    p.restore();
  }
  QColor fill = QelColors::bgSurface();
  fill.setAlphaF(0.62);
  p.setPen(QPen(QelColors::glassBorder(), 1));
  p.setBrush(fill);
  p.drawRoundedRect(card, 12, 12);

  const QColor main = QelColors::textBody();
  if (auto g = QelGlyphs::glyph(QStringLiteral("check")))
    paintGlyph(p, QRectF(kPadLeft, (height() - kIcon) / 2.0, kIcon, kIcon), *g, main, QelGlyphs::strokeWidthFor(kIcon));

  p.setFont(textFont());
  p.setPen(main);
  const double lh = lineHeight();
  const double textLeft = kPadLeft + kIcon + kIconGap;
  const double textW = width() - textLeft - kCloseGap - kClose - kPadRight;
  // Centres the block of lines: one line in 48 px starts at 15, two lines in 52 px at 8.
  double y = (height() - lh * lines_.size()) / 2;
  for (const QString& line : lines_) {
    p.drawText(QRectF(textLeft, y, textW, lh),
               Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextForceLeftToRight,
               line);
    y += lh;
  }

  if (auto g = QelGlyphs::glyph(QStringLiteral("x"))) {
    // Taken from the target's geometry, so the cross lies where the click is taken. Painted here,
    // it fades with the rest of the toast.
    const QRectF target(close_->geometry());
    paintGlyph(p, QRectF(target.center().x() - 7, target.center().y() - 7, 14, 14), *g, QelColors::textMuted(),
               QelGlyphs::strokeWidthFor(14));
  }
}

}  // namespace app::ui
