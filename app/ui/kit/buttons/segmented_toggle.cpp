/*
 * Builds a single-choice row from nested widgets: segments inside a sliding selector, that inside
 * a painted track, and the track inside a fit box that fills the toggle. A tap travels from a
 * segment through tapped() to onChanged_ and does not alter the selection. The owner answers with
 * setSelected(), which recolours the segments and moves the pill, and which never calls
 * onChanged_, so it cannot loop back.
 */
#include "app/ui/kit/buttons/segmented_toggle.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>

#include "app/ui/kit/surfaces/fit_box.h"
#include "app/ui/motion/feedback/qel_press.h"
#include "app/ui/motion/transitions/qel_sliding_select.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {
namespace {

// One sink for the whole process, made on first use. It is returned by reference so that setSink()
// can assign through it.
std::function<void()>& hapticSink() {
  static std::function<void()> sink;
  return sink;
}

// The chip-coloured pill behind the segments.
class Track : public QWidget {
 public:
  explicit Track(QWidget* content) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(2, 2, 2, 2);
    row->setSpacing(0);
    // Ties the track to its content's size hint plus the 2-pixel margins, so the pill shape hugs
    // the segments and is not stretched.
    row->setSizeConstraint(QLayout::SetFixedSize);
    row->addWidget(content);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(app::QelColors::chipBg());
    p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
  }
};

}  // namespace

void QelHaptics::selectionClick() {
  // The sink is empty until one is set, and calling an empty std::function throws.
  if (hapticSink()) hapticSink()();
}

void QelHaptics::setSink(std::function<void()> sink) { hapticSink() = std::move(sink); }

// One option's text and tap area. It paints no background, and its text colour is animated through
// colour_, whose changes trigger repaints.
class SegmentedToggle::Segment : public QWidget {
 public:
  Segment(const QString& text, std::function<void()> onTap) : text_(text), onTap_(std::move(onTap)) {
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(text);
    colour_.onChange([this] { update(); });
    new app::QelPress(this);
  }

  void setSelected(bool on) { colour_.setColor(on ? app::QelColors::onAccent() : app::QelColors::textBody()); }
  QColor colour() const { return colour_.current(); }

  QSize sizeHint() const override {
    const QFontMetrics m(textFont());
    // The 20 and 6 are the paddings of 10 and 3 per side that paintEvent() takes off again; a text
    // 30 wide gives a segment 50 wide. Change both places together.
    return {m.horizontalAdvance(text_) + 20, m.height() + 6};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  QFont textFont() const { return app::QelType::body(12).font(); }

  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setFont(textFont());
    p.setPen(colour_.current());
    p.drawText(rect().adjusted(10, 3, -10, -3), Qt::AlignCenter | Qt::TextSingleLine, text_);
  }
  void mousePressEvent(QMouseEvent* e) override {
    down_ = e->button() == Qt::LeftButton;
    e->accept();
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    const bool wasDown = down_;
    down_ = false;
    // Called without a check for an empty function: whoever makes a segment must pass an action,
    // as the toggle's constructor does.
    if (wasDown && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) onTap_();
    e->accept();
  }

 private:
  QString text_;
  std::function<void()> onTap_;
  app::QelAnimatedColor colour_;
  bool down_ = false;
};

SegmentedToggle::SegmentedToggle(const QStringList& options, int selected, std::function<void(int)> onChanged,
                                 std::optional<QColor> accent, QWidget* parent)
    : QWidget(parent), selected_(selected), onChanged_(std::move(onChanged)), accent_(std::move(accent)) {
  QList<QWidget*> items;
  for (int i = 0; i < options.size(); ++i) {
    // The index is captured by value, so each segment keeps reporting its own position after the
    // loop ends.
    auto* s = new Segment(options[i], [this, i] { tapped(i); });
    s->setSelected(i == selected_);
    segments_.append(s);
    items.append(s);
  }
  app::QelSlidingSelect::Options opts;
  // The this-> is needed: the parameter accent hides the method, and its value has already been
  // moved into accent_.
  opts.pillColor = this->accent();
  opts.pillRadius = 999;
  slider_ = new app::QelSlidingSelect(items, selected_, opts);
  fit_ = new QelFitBox(new Track(slider_), Qt::AlignLeft, this);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(fit_);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize SegmentedToggle::sizeHint() const { return fit_->sizeHint(); }

void SegmentedToggle::setSelected(int index) {
  if (index == selected_) return;
  selected_ = index;
  // Every segment is told its state, so the old one fades back as the new one lights up.
  for (int i = 0; i < segments_.size(); ++i) segments_[i]->setSelected(i == selected_);
  slider_->setSelected(index);
}

void SegmentedToggle::setAccent(std::optional<QColor> accent) {
  accent_ = std::move(accent);
  slider_->setPillColor(this->accent());
}

QColor SegmentedToggle::accent() const { return accent_.value_or(app::QelColors::accent()); }

// An index out of range gives null here, and an invalid QColor from segmentTextColour().
QWidget* SegmentedToggle::segment(int index) const {
  return index >= 0 && index < segments_.size() ? segments_[index] : nullptr;
}

QColor SegmentedToggle::segmentTextColour(int index) const {
  return index >= 0 && index < segments_.size() ? segments_[index]->colour() : QColor();
}

void SegmentedToggle::tapped(int index) {
  // Tapping the current option gives no haptic click, but onChanged_ is still called with its
  // index.
  if (index != selected_) QelHaptics::selectionClick();
  if (onChanged_) onChanged_(index);
}

}  // namespace app::ui
