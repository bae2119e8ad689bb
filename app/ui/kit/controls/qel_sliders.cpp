/*
 * Draws a slider track and builds two controls on it: a labelled row with readout and reset, and a
 * vertical one with plus and minus buttons. Values make a round trip: a press, drag, key or button
 * only reports a wanted value through onChanged, and nothing moves until the owner hands a value
 * back through setValue(). Out-of-range values are stored as given and limited where they are
 * drawn or stepped.
 */
#include "app/ui/kit/controls/qel_sliders.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/common/ui_language.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/slider_shapes.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/kit/surfaces/labels.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {
namespace {

constexpr char32_t kResetGlyph = 0xE531;
constexpr char32_t kPlusGlyph = 0xE047;
constexpr char32_t kMinusGlyph = 0xE516;
// Room at each end of the track for the thumb.
constexpr double kEndRoom = 8;
constexpr int kCross = 22;

// NaN becomes the lower bound. The bounds are sorted because std::clamp is undefined when they are
// reversed, so a range of 10 to 0 still works.
double clampTo(double v, double lo, double hi) {
  if (std::isnan(v)) return lo;
  return std::clamp(v, std::min(lo, hi), std::max(lo, hi));
}

}  // namespace

QelSliderTheme QelSliderTheme::of(const QColor& colour) {
  return {colour, app::QelColors::glassBorderStrong(), colour};
}

QelSliderTrack::QelSliderTrack(Qt::Orientation orientation, double min, double max, double value,
                               std::function<void(double)> onChanged, const QColor& accent, QWidget* parent)
    : QWidget(parent),
      orientation_(orientation),
      min_(min),
      max_(max),
      value_(value),
      onChanged_(std::move(onChanged)),
      accent_(accent) {
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  // Stretches along its own axis and stays fixed across it.
  if (orientation_ == Qt::Horizontal)
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  else
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
}

// The value is left alone even when it falls outside the new range; fraction() limits it, so a
// wider range later shows it again.
void QelSliderTrack::setRange(double min, double max) {
  min_ = min;
  max_ = max;
  update();
}

// Does not call onChanged, so an owner may call it from inside that callback without a loop.
void QelSliderTrack::setValue(double value) {
  if (value == value_) return;
  value_ = value;
  update();
}

void QelSliderTrack::setAccent(const QColor& accent) {
  accent_ = accent;
  update();
}

void QelSliderTrack::setActive(bool active) {
  active_ = active;
  // Ends a drag under way, so switching back on with the button still held does not resume it.
  if (!active_) dragging_ = false;
  setCursor(active_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
  setFocusPolicy(active_ ? Qt::StrongFocus : Qt::NoFocus);
  update();
}

double QelSliderTrack::fraction() const {
  // Written as a negation so that equal, reversed and NaN bounds all give 0 rather than a division
  // by zero.
  if (!(max_ > min_)) return 0;
  return (clampTo(value_, min_, max_) - min_) / (max_ - min_);
}

// The distance the thumb's centre can travel: 104 px for a 120 px track.
double QelSliderTrack::length() const {
  const double full = orientation_ == Qt::Horizontal ? width() : height();
  return std::max(0.0, full - 2 * kEndRoom);
}

// Vertical tracks count from the bottom. At a quarter of a 120 px track, along is 8 + 0.25 * 104 =
// 34, so the thumb is at x = 34 or y = 86.
double QelSliderTrack::thumbPos() const {
  const double along = kEndRoom + fraction() * length();
  return orientation_ == Qt::Horizontal ? along : height() - along;
}

// The inverse of thumbPos(): 34 px along a 120 px track is 26 / 104 = 0.25, or 150 in a range of
// 100 to 300. Points in the end room or beyond give the nearest end, and a track with no length
// gives the minimum.
double QelSliderTrack::valueAt(const QPoint& p) const {
  const double along = orientation_ == Qt::Horizontal ? p.x() : height() - p.y();
  const double len = length();
  const double f = len > 0 ? std::clamp((along - kEndRoom) / len, 0.0, 1.0) : 0.0;
  return min_ + f * (max_ - min_);
}

QSize QelSliderTrack::sizeHint() const {
  return orientation_ == Qt::Horizontal ? QSize(120, kCross) : QSize(kCross, 120);
}

QSize QelSliderTrack::minimumSizeHint() const {
  return orientation_ == Qt::Horizontal ? QSize(int(2 * kEndRoom) + 8, kCross) : QSize(kCross, int(2 * kEndRoom) + 8);
}

void QelSliderTrack::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QelSliderTheme theme = QelSliderTheme::of(active_ ? accent_ : app::QelColors::textMuted());
  double along = width(), cross = height();
  if (orientation_ == Qt::Vertical) {
    // Drawn as a horizontal slider turned a quarter left: its minimum at the bottom.
    p.translate(0, height());
    p.rotate(-90);
    // In the turned frame the widget's height is the track's length. A thumb at 34 there lands at
    // height() - 34 on the widget, in agreement with thumbPos().
    std::swap(along, cross);
  }
  const QRectF box(kEndRoom, 0, std::max(0.0, along - 2 * kEndRoom), cross);
  const double thumb = kEndRoom + fraction() * length();
  QelDotTrackShape(QelSliderTheme::kDot, QelSliderTheme::kGap)
      .paint(p, box, thumb, theme.active, theme.inactive, QelSliderTheme::kTrackHeight);
  QelDotThumbShape::paint(p, QPointF(thumb, cross / 2), theme.thumb, app::QelColors::glassStrong());
}

// Only tells the owner; value_ changes when setValue() comes back, so an owner that ignores the
// call leaves the thumb where it is.
void QelSliderTrack::moveTo(double v) {
  if (onChanged_) onChanged_(v);
}

void QelSliderTrack::mousePressEvent(QMouseEvent* e) {
  if (!active_ || e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  // A press anywhere on the track asks for that point at once, with no need to grab the thumb.
  dragging_ = true;
  moveTo(valueAt(e->position().toPoint()));
}

void QelSliderTrack::mouseMoveEvent(QMouseEvent* e) {
  if (!active_ || !dragging_) return QWidget::mouseMoveEvent(e);
  moveTo(valueAt(e->position().toPoint()));
}

// Reports nothing, since the press or the last move already gave the value.
void QelSliderTrack::mouseReleaseEvent(QMouseEvent* e) {
  if (!dragging_) return QWidget::mouseReleaseEvent(e);
  dragging_ = false;
}

void QelSliderTrack::keyPressEvent(QKeyEvent* e) {
  if (!active_) return QWidget::keyPressEvent(e);
  // One hundredth of the range per arrow.
  const double unit = (max_ - min_) / 100.0;
  // Steps start from the value as drawn, so one stored beyond the range moves from the nearest
  // end. In 100 to 300 an arrow is worth 2, and 150 becomes 152.
  const double shown = clampTo(value_, min_, max_);
  switch (e->key()) {
    case Qt::Key_Left:
    case Qt::Key_Down: moveTo(clampTo(shown - unit, min_, max_)); break;
    case Qt::Key_Right:
    case Qt::Key_Up: moveTo(clampTo(shown + unit, min_, max_)); break;
    case Qt::Key_Home: moveTo(min_); break;
    case Qt::Key_End: moveTo(max_); break;
    default: return QWidget::keyPressEvent(e);
  }
}

// ---- QelStepperSlider ----

QelStepperSlider::QelStepperSlider(Options options, QWidget* parent) : QWidget(parent), o_(std::move(options)) {
  setMinimumHeight(kMinHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  auto* labelBox = new QWidget;
  // Fixed, so that rows stacked above each other start their tracks at the same x when they agree
  // on having a tip.
  labelBox->setFixedWidth(o_.info.isEmpty() ? kLabelWidth : kLabelWidthWithInfo);
  auto* labelRow = new QHBoxLayout(labelBox);
  labelRow->setContentsMargins(0, 0, 0, 0);
  labelRow->setSpacing(0);
  label_ = new QelElidedText(o_.label, app::QelType::body(13).font(), app::QelColors::textTitle());
  label_->setObjectName(QStringLiteral("slider-label"));
  labelRow->addWidget(label_, 1);
  if (!o_.info.isEmpty()) {
    tip_ = new QelInfoTip(o_.info);
    labelRow->addWidget(tip_);
  }
  row->addWidget(labelBox);

  track_ = new QelSliderTrack(Qt::Horizontal, o_.min, o_.max, o_.value, [this](double v) {
    if (o_.enabled && o_.onChanged) o_.onChanged(v);
  }, o_.accent);
  track_->setAccessibleName(o_.label);
  row->addWidget(track_, 1);
  row->addSpacing(6);

  readout_ = new QelElidedText({}, app::QelType::mono(11).font(), app::QelColors::textTitle());
  readout_->setObjectName(QStringLiteral("slider-readout"));
  readout_->setFixedWidth(kReadoutWidth);
  readout_->setAlignment(Qt::AlignRight);
  row->addWidget(readout_);

  // The slot keeps its size while the button is hidden, so the track does not change width when
  // the reset comes and goes.
  resetSlot_ = new QWidget;
  resetSlot_->setFixedSize(kResetSlot, kResetSlot);
  reset_ = new HoverIconButton(StockIcon{kResetGlyph}, 13, app::QelColors::textMuted(), [this] {
    // Asks for the default like any other change; the button hides once the owner sets that value.
    if (o_.onChanged) o_.onChanged(o_.defaultValue);
  }, app::tr(QStringLiteral("Đặt lại"), QStringLiteral("Reset")), kResetSlot, resetSlot_);
  reset_->setObjectName(QStringLiteral("slider-reset"));
  row->addWidget(resetSlot_);
  refresh();
}

// Half a step of tolerance hides the button for rounding noise: with a step of 0.1 and a default
// of 1.0, 1.04 hides it and 1.1 shows it.
bool QelStepperSlider::resetShown(const Options& o) {
  return o.showReset && o.enabled && std::abs(o.value - o.defaultValue) > o.step / 2;
}

void QelStepperSlider::setValue(double value) {
  o_.value = value;
  refresh();
}

// Works through the options and not through QWidget's enabled state: the track turns inactive, the
// text is muted and the reset goes away.
void QelStepperSlider::setEnabled(bool enabled) {
  o_.enabled = enabled;
  refresh();
}

QString QelStepperSlider::readout() const { return readout_->text(); }

QColor QelStepperSlider::readoutColour() const { return readout_->colour(); }

// Visibility is asked relative to the slot, so the answer is right even before the window is
// shown.
HoverIconButton* QelStepperSlider::resetButton() const { return reset_->isVisibleTo(resetSlot_) ? reset_ : nullptr; }

// The one place that copies the options into the child widgets; any change to them must end here
// to be seen.
void QelStepperSlider::refresh() {
  const QColor text = o_.enabled ? app::QelColors::textTitle() : app::QelColors::textMuted();
  label_->setColour(text);
  readout_->setColour(text);
  const QString shown = o_.format ? o_.format(o_.value) : QString::number(o_.value);
  readout_->setText(shown);
  track_->setRange(o_.min, o_.max);
  track_->setValue(o_.value);
  track_->setAccent(o_.accent);
  track_->setActive(o_.enabled);
  reset_->setVisible(resetShown(o_));
}

// ---- QelVSlider ----

QelVSlider::QelVSlider(Options options, QWidget* parent) : QWidget(parent), o_(std::move(options)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  readout_ = new QelElidedText({}, app::QelType::display(12).font(), app::QelColors::textTitle());
  readout_->setObjectName(QStringLiteral("vslider-readout"));
  column->addWidget(readout_, 0, Qt::AlignHCenter);
  column->addSpacing(4);
  // Plus stands above the track and minus below it, matching a vertical track whose minimum is at
  // the bottom.
  plus_ = new StepButton(StockIcon{kPlusGlyph}, [this] { step(o_.step); });
  plus_->setObjectName(QStringLiteral("vslider-plus"));
  column->addWidget(plus_, 0, Qt::AlignHCenter);
  track_ = new QelSliderTrack(Qt::Vertical, o_.min, o_.max, o_.value, [this](double v) {
    if (o_.onChanged) o_.onChanged(v);
  }, o_.accent);
  // The only stretching item, so the track takes all the height the readout and buttons leave.
  column->addWidget(track_, 1, Qt::AlignHCenter);
  minus_ = new StepButton(StockIcon{kMinusGlyph}, [this] { step(-o_.step); });
  minus_->setObjectName(QStringLiteral("vslider-minus"));
  column->addWidget(minus_, 0, Qt::AlignHCenter);
  reset_ = new HoverIconButton(StockIcon{kResetGlyph}, 13, app::QelColors::textMuted(), [this] {
    // These options hold no default to return to, so the owner decides what a reset means.
    if (o_.onReset) o_.onReset();
  }, app::tr(QStringLiteral("Đặt lại zoom"), QStringLiteral("Reset zoom")), 22);
  reset_->setObjectName(QStringLiteral("vslider-reset"));
  column->addWidget(reset_, 0, Qt::AlignHCenter);
  // The readout was made empty; this fills it with the first value.
  setValue(o_.value);
}

// Stored without limits, so the readout can show a value past the end where the track's thumb
// stops.
void QelVSlider::setValue(double value) {
  o_.value = value;
  readout_->setText(o_.format ? o_.format(value) : QString::number(value));
  track_->setValue(value);
}

QString QelVSlider::readout() const { return readout_->text(); }

// Counts from the last value the owner set, so clicks before it answers do not add up. From 3.8 in
// a range of 1 to 4, a step of 0.5 gives 4.3, limited to 4.
void QelVSlider::step(double by) {
  if (o_.onChanged) o_.onChanged(clampTo(o_.value + by, o_.min, o_.max));
}

}  // namespace app::ui
