/*
 * Two small painted widgets. ElidedLine keeps the full text and works out the cut form from its
 * current width on each paint, so a resize needs no stored result. SwitchPill lays such a line and
 * a QelSwitch side by side over a rounded background that it paints itself. Its set() passes the
 * whole state to both children at once, and dims the pill through a graphics effect while it is
 * not working.
 */
#include "app/ui/display/arrangement_parts.h"

#include "app/ui/kit/controls/qel_switch.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QTextOption>

namespace app::ui {

ElidedLine::ElidedLine(QFont font, QColor colour, QWidget* parent)
    : QWidget(parent), font_(std::move(font)), colour_(std::move(colour)) {
  // Mouse events pass through to the widget beneath, so the line never takes a press meant for its
  // parent.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLine::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  // The size hint follows the text's width, so the layout has to ask again; a colour or alignment
  // change needs only a repaint.
  updateGeometry();
  update();
}

void ElidedLine::setColour(const QColor& colour) {
  if (colour == colour_) return;
  colour_ = colour;
  update();
}

void ElidedLine::setAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  update();
}

QString ElidedLine::shownText() const {
  // A line break would make a second line: the line shows it as a blank.
  QString line = text_;
  line.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return QFontMetrics(font_).elidedText(line, Qt::ElideRight, std::max(0, width()));
}

QSize ElidedLine::sizeHint() const {
  const QFontMetrics fm(font_);
  return {fm.horizontalAdvance(text_) + 2, fm.height() + 2};
}

// Zero width lets a layout squeeze the line as far as it must, and shownText() then shortens the
// text to match.
QSize ElidedLine::minimumSizeHint() const { return {0, QFontMetrics(font_).height() + 2}; }

void ElidedLine::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(font_);
  p.setPen(colour_);
  QTextOption option(alignment_);
  // Without this the text could break at a blank and lose its second half below the fixed height.
  option.setWrapMode(QTextOption::NoWrap);
  p.drawText(QRectF(rect()), shownText(), option);
}

SwitchPill::SwitchPill(const QString& key, std::function<void(bool)> onChanged, QWidget* parent) : QWidget(parent) {
  setObjectName(key + QStringLiteral("-pill"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 5, 6, 5);
  row->setSpacing(8);
  label_ = new ElidedLine(QelType::body(12, 500).font(), QelColors::textTitle(), this);
  label_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  row->addWidget(label_);
  // The switch starts off; the real value arrives with the first set().
  switch_ = new QelSwitch(false, std::move(onChanged), std::nullopt, this);
  switch_->setObjectName(key);
  row->addWidget(switch_);
}

void SwitchPill::set(const QString& label, bool value, bool inForce, bool working, const QString& tooltip) {
  label_->setText(label);
  label_->setColour(inForce ? QelColors::textTitle() : QelColors::textMuted());
  switch_->setValue(value);
  setToolTip(tooltip);
  switch_->setToolTip(tooltip);
  // The effect is replaced only when the state flips, or when a pill that is not working has none
  // yet, so repeated calls do not build a new one each time. Qt deletes the old effect on
  // replacement, and nullptr removes it.
  if (working != working_ || (!working && !graphicsEffect())) {
    working_ = working;
    if (working) {
      setGraphicsEffect(nullptr);
    } else {
      auto* fade = new QGraphicsOpacityEffect(this);
      fade->setOpacity(0.45);
      setGraphicsEffect(fade);
    }
  }
  adjustSize();
}

void SwitchPill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QelColors::glassBorder(), 1));
  p.setBrush(QelColors::chipBg());
  // A 1-pixel pen is centred on its path, so the half-pixel inset keeps the whole stroke inside: a
  // width of 100 is drawn from 0.5 to 99.5.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
}

}  // namespace app::ui
