/*
 * Draws and handles the marks used in dialogs: a tick box, a row that pairs it with text, and a
 * radio-style option. The row and the option turn a left click or an activating key into a call of
 * onTap_ and do not change their own mark. The owner answers by calling setTicked() or
 * setSelected(), which repaints when the value differs. Both share activates() for the keys and
 * paintFocus() for the focus border.
 */
#include "app/ui/shell/dialogs/dialog_marks.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "app/ui/kit/glyph_icons.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {
namespace {

// Key_Return is the main Enter key and Key_Enter the one on the keypad, so both are tested.
bool activates(const QKeyEvent* e) {
  return e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
}

// The keyboard focus shows as a strong border round the row.
void paintFocus(QWidget* w, qreal radius) {
  // QWidget asks for a repaint when focus comes or goes, so the border follows without extra code.
  if (!w->hasFocus()) return;
  QPainter p(w);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QelColors::glassBorderStrong(), 1));
  p.setBrush(Qt::NoBrush);
  // The half-pixel inset centres the 1-pixel pen inside the widget: at a width of 100 the line
  // runs from 0.5 to 99.5 and is not clipped.
  p.drawRoundedRect(QRectF(w->rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

}  // namespace

QelTickBox::QelTickBox(QWidget* parent) : QWidget(parent) {
  setFixedSize(kSide, kSide);
  // Presses on the box go to the widget beneath it, so a click on the box counts as a click on its
  // QelTickRow.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void QelTickBox::setTicked(bool ticked) {
  if (ticked == ticked_) return;
  ticked_ = ticked;
  update();
}

void QelTickBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Inset by half the 1.5 pen width so the outline stays within the widget. The filled shape uses
  // the same rectangle.
  const QRectF r = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
  if (ticked_) {
    p.setPen(Qt::NoPen);
    p.setBrush(QelColors::accent());
    p.drawRoundedRect(r, 4, 4);
    // If the glyph is not found, the ticked box is still filled, just without the check mark.
    if (auto g = QelGlyphs::glyph(QStringLiteral("check")))
      paintGlyph(p, QRectF(2, 2, 12, 12), *g, QelColors::onAccent(), 2.4);
  } else {
    p.setPen(QPen(QelColors::glassBorderStrong(), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r, 4, 4);
  }
}

QelTickRow::QelTickRow(const QString& text, const QFont& font, const QColor& colour, std::function<void()> onTap,
                       QWidget* parent)
    : QWidget(parent), onTap_(std::move(onTap)) {
  setCursor(Qt::PointingHandCursor);
  // Focus comes by Tab and not by clicking, so a mouse click does not bring up the focus border.
  setFocusPolicy(Qt::TabFocus);
  setAccessibleName(text);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 3, 6, 3);
  row->setSpacing(8);
  box_ = new QelTickBox(this);
  text_ = new QelElidedText(text, font, colour, 1, this);
  text_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  row->addWidget(box_, 0, Qt::AlignVCenter);
  row->addWidget(text_, 1, Qt::AlignVCenter);
  // Maximum keeps the row no wider than its content needs, so empty space beside it does not react
  // to clicks.
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

void QelTickRow::mousePressEvent(QMouseEvent* e) {
  // Pressing another button clears the flag, so only a left press can lead to a tap.
  down_ = e->button() == Qt::LeftButton;
  e->accept();
}

void QelTickRow::mouseReleaseEvent(QMouseEvent* e) {
  // The flag is cleared before the callback runs, so one press gives at most one tap. Dragging off
  // the row and releasing there cancels it, as the rectangle test then fails.
  const bool was = std::exchange(down_, false);
  e->accept();
  if (was && rect().contains(e->position().toPoint()) && onTap_) onTap_();
}

void QelTickRow::keyPressEvent(QKeyEvent* e) {
  if (activates(e) && onTap_) return onTap_();
  // Other keys go to QWidget, which ignores them, so a key such as Escape can still reach the
  // parent.
  QWidget::keyPressEvent(e);
}

void QelTickRow::paintEvent(QPaintEvent*) { paintFocus(this, 6); }

QelChoiceOption::QelChoiceOption(const QString& label, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), onTap_(std::move(onTap)) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setAccessibleName(label);
  auto* row = new QHBoxLayout(this);
  // The left margin leaves room for the painted mark: 12 before it, kMark for the mark and 10 up
  // to the label. The 12 must match the one in paintEvent().
  row->setContentsMargins(12 + kMark + 10, 10, 12, 10);
  label_ = new QelElidedText(label, QelType::body(13, 500).font(), QelColors::textTitle(), 1, this);
  // Ignored leaves the label's text width out of the layout, so a long label does not force the
  // option wider.
  label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  row->addWidget(label_);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void QelChoiceOption::setSelected(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  update();
}

void QelChoiceOption::mousePressEvent(QMouseEvent* e) {
  down_ = e->button() == Qt::LeftButton;
  e->accept();
}

void QelChoiceOption::mouseReleaseEvent(QMouseEvent* e) {
  const bool was = std::exchange(down_, false);
  e->accept();
  if (was && rect().contains(e->position().toPoint()) && onTap_) onTap_();
}

void QelChoiceOption::keyPressEvent(QKeyEvent* e) {
  if (activates(e) && onTap_) return onTap_();
  QWidget::keyPressEvent(e);
}

void QelChoiceOption::paintEvent(QPaintEvent*) {
  {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (selected_) {
      p.setPen(Qt::NoPen);
      p.setBrush(QelColors::chipBg());
      p.drawRoundedRect(box, kRadius, kRadius);
    }
    // Centred vertically. The 0.75 offset and the 1.5 taken off the size keep the whole outline
    // inside a kMark square that starts at x = 12.
    const QRectF mark(12 + 0.75, (height() - kMark) / 2.0 + 0.75, kMark - 1.5, kMark - 1.5);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(selected_ ? QelColors::accent() : QelColors::glassBorderStrong(), 1.5));
    p.drawEllipse(mark);
    if (selected_) {
      p.setPen(Qt::NoPen);
      p.setBrush(QelColors::accent());
      p.drawEllipse(mark.center(), 4, 4);
    }
  }
  // Called after the block above has ended its painter, because Qt allows one active painter on a
  // widget at a time and paintFocus() opens its own.
  paintFocus(this, kRadius);
}

}  // namespace app::ui
