/*
 * Converts between pointer height, gain in dB and read-out text, and paints one equaliser band
 * from the results. A press or drag on the track becomes a gain that goes out through the
 * callback; the track does not store it. The thumb moves when a gain comes back in through
 * EqBand::setGain(), whose refresh() hands value and colour to the read-out and the track
 * together. Painting and pointer handling share one geometry, so the thumb lands under the
 * pointer.
 */
#include "app/ui/audio/workspace/eq_band.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {

double EqBandMath::gainAt(double y, double h) {
  // The negated test also returns 0 for a NaN height, and it keeps the divisor below positive.
  if (!(h > 2 * kInset)) return 0;
  // With h = 218 the travel is 200, so y = 59 gives 12 - 24 * 50 / 200 = 6 dB. The clamp holds a
  // drag past either end at +12 or -12.
  return kMaxDb - 2 * kMaxDb * std::clamp((y - kInset) / (h - 2 * kInset), 0.0, 1.0);
}

// Inverse of gainAt(), but without its clamp: 6 dB at h = 218 gives 59 again, and a gain beyond 12
// dB lands outside the travel.
double EqBandMath::thumbY(double gain, double h) { return (kMaxDb - gain) / (2 * kMaxDb) * (h - 2 * kInset) + kInset; }

double EqBandMath::zeroY(double h) { return (h - 2 * kInset) / 2 + kInset; }

QString EqBandMath::gainText(double gain, bool* muted) {
  // Smaller gains would print as "+0.0" or "-0.0" at one decimal. The negated test sends NaN here
  // too.
  const bool zero = !(std::abs(gain) >= 0.05);
  if (muted) *muted = zero;
  if (zero) return QStringLiteral("0");
  QString text = QString::number(gain, 'f', 1);
  if (text.endsWith(QStringLiteral(".0"))) text.chop(2);
  return gain > 0 ? QStringLiteral("+") + text : text;
}

std::vector<EqBandMath::Dot> EqBandMath::dots(double gain, double w, double h) {
  std::vector<Dot> out;
  if (!(h - 2 * kInset > 0)) return out;
  const double thumb = thumbY(gain, h);
  const double zero = zeroY(h);
  // At 0 dB the thumb covers the zero line, and without this test a dot lying on that line would
  // light up.
  const bool apart = std::abs(thumb - zero) > 0.5;
  const double lo = std::min(thumb, zero) - 0.01;
  const double hi = std::max(thumb, zero) + 0.01;
  // The 0.01 margins absorb rounding error. At h = 45 and +12 dB the dots run from 10.5 to 34.5,
  // the thumb is at 9 and zero at 22.5, so the top three of five are lit.
  for (double y = 10.5; y <= h - 10.49; y += 6) out.push_back({QPointF(w / 2, y), apart && y >= lo && y <= hi});
  return out;
}

EqBandText::EqBandText(const QString& text, const QFont& font, const QColor& colour, QWidget* parent)
    : QWidget(parent), text_(text), font_(font), colour_(colour) {
  setMinimumWidth(0);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void EqBandText::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  update();
}

void EqBandText::setColour(const QColor& colour) {
  if (colour == colour_) return;
  colour_ = colour;
  update();
}

double EqBandText::scale() const {
  const double natural = QFontMetricsF(font_).horizontalAdvance(text_);
  // A pixel and a half stays free at each side, so neighbouring texts never touch.
  const double room = std::max(0.0, width() - 3.0);
  // Text 40 wide in a box 33 wide has room 30 and is drawn at 0.75.
  return natural <= room || natural <= 0 ? 1.0 : room / natural;
}

void EqBandText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setFont(font_);
  p.setPen(colour_);
  const double k = scale();
  const QPointF centre(width() / 2.0, height() / 2.0);
  // Scaling about the centre keeps shrunken text centred; scaling from the origin would pull it to
  // the top left.
  p.translate(centre);
  p.scale(k, k);
  p.translate(-centre);
  const double natural = QFontMetricsF(font_).horizontalAdvance(text_);
  // Uses the unscaled text width, since the painter's scale already shrinks the box to the widget.
  const QRectF box(centre.x() - natural / 2 - 1, 0, natural + 2, height());
  p.drawText(box, Qt::AlignCenter | Qt::TextSingleLine, text_);
}

EqBandTrack::EqBandTrack(std::function<void(double)> onChanged, QWidget* parent)
    : QWidget(parent), onChanged_(std::move(onChanged)) {
  setCursor(Qt::SizeVerCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // The thumb's radius of 6 plus half its 2 px outline makes 14 across.
  setMinimumWidth(14);
}

// Does not call onChanged_, so an owner can write a reported gain back without a loop.
void EqBandTrack::setGain(double gain) {
  if (gain == gain_) return;
  gain_ = gain;
  update();
}

void EqBandTrack::setColour(const QColor& colour) {
  if (colour == colour_) return;
  colour_ = colour;
  update();
}

void EqBandTrack::paintEvent(QPaintEvent*) {
  const double w = width(), h = height();
  if (!(h - 2 * EqBandMath::kInset > 0)) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  for (const auto& dot : EqBandMath::dots(gain_, w, h)) {
    p.setBrush(dot.lit ? colour_ : app::QelColors::glassBorderStrong());
    p.drawEllipse(dot.centre, 1.5, 1.5);
  }
  const double zero = EqBandMath::zeroY(h);
  p.fillRect(QRectF(w / 2 - 7, zero - 0.5, 14, 1), app::QelColors::hairline());
  const QPointF thumb(w / 2, EqBandMath::thumbY(gain_, h));
  // The filled disc hides the dots and tick beneath the thumb before the outline is drawn.
  p.setBrush(app::QelColors::bgSurface());
  p.drawEllipse(thumb, 6, 6);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(colour_, 2));
  p.drawEllipse(thumb, 6, 6);
}

void EqBandTrack::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  dragging_ = true;
  if (onChanged_) onChanged_(EqBandMath::gainAt(e->position().y(), height()));
}

void EqBandTrack::mouseMoveEvent(QMouseEvent* e) {
  if (!dragging_) return QWidget::mouseMoveEvent(e);
  if (onChanged_) onChanged_(EqBandMath::gainAt(e->position().y(), height()));
}

void EqBandTrack::mouseReleaseEvent(QMouseEvent* e) {
  if (!dragging_) return QWidget::mouseReleaseEvent(e);
  dragging_ = false;
}

void EqBandTrack::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(e);
  // The first press of the double click has already reported a gain, which the 0 below replaces.
  // Ending the drag stops movement before the last release from shifting it again.
  dragging_ = false;
  if (onChanged_) onChanged_(0);
}

EqBand::EqBand(const QString& label, std::function<void(double)> onChanged, QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  gain_ = new EqBandText({}, app::QelType::mono(9.5).font(), app::QelColors::textMuted());
  gain_->setObjectName(QStringLiteral("eq-gain"));
  gain_->setFixedHeight(kTextHeight);
  column->addWidget(gain_);
  track_ = new EqBandTrack(std::move(onChanged));
  track_->setObjectName(QStringLiteral("eq-track"));
  track_->setAccessibleName(label);
  column->addWidget(track_, 1);
  label_ = new EqBandText(label, app::QelType::mono(9).font(), app::QelColors::textMuted());
  label_->setObjectName(QStringLiteral("eq-label"));
  label_->setFixedHeight(kTextHeight);
  column->addWidget(label_);
  // Runs last because it writes to gain_ and track_.
  refresh();
}

void EqBand::setGain(double gain) {
  value_ = gain;
  refresh();
}

void EqBand::setColour(const QColor& colour) {
  colour_ = colour;
  refresh();
}

QString EqBand::gainShown() const { return gain_->text(); }

QColor EqBand::gainColour() const { return gain_->colour(); }

void EqBand::refresh() {
  bool muted = false;
  gain_->setText(EqBandMath::gainText(value_, &muted));
  gain_->setColour(muted ? app::QelColors::textMuted() : colour_);
  track_->setGain(value_);
  track_->setColour(colour_);
}

}  // namespace app::ui
