/*
 * Draws text wrapped to a limited number of lines, with the last one elided. linesFor() does the
 * wrapping and cutting, and both heightForWidth() and paintEvent() go through it, so the height
 * measured and the lines drawn agree for a given width. A new text also announces new size hints
 * to the layout, while colour and alignment only repaint.
 */
#include "app/ui/kit/surfaces/elided_text.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>

namespace app::ui {

QelElidedText::QelElidedText(const QString& text, const QFont& font, const QColor& colour, int maxLines,
                             QWidget* parent)
    : QWidget(parent), text_(text), font_(font), colour_(colour), maxLines_(std::max(1, maxLines)) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // A single line has the same height at any width, so only multi-line text asks the layout for a
  // height by width.
  policy.setHeightForWidth(maxLines_ > 1);
  setSizePolicy(policy);
  setAccessibleName(text);
}

void QelElidedText::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  setAccessibleName(text);
  updateGeometry();
  update();
}

void QelElidedText::setColour(const QColor& colour) {
  if (colour == colour_) return;
  colour_ = colour;
  update();
}

void QelElidedText::setAlignment(Qt::Alignment side) {
  side_ = side;
  update();
}

QStringList QelElidedText::linesFor(int width) const {
  const int w = std::max(width, 1);
  const QFontMetrics m(font_);
  QString flow = text_;
  // QTextLayout doesn't break at a plain newline; the line separator character forces the break.
  flow.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(flow, font_);
  QTextOption option;
  option.setWrapMode(maxLines_ > 1 ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  QStringList out;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // The width has to be set before textLength() is read, as it decides where the line ends.
    line.setLineWidth(w);
    if (out.size() + 1 == maxLines_) {
      // The last line takes the rest of the text, cut.
      QString rest = flow.mid(line.textStart());
      // Later forced breaks become spaces here, so the text runs on: "one\ntwo\nthree" in two
      // lines gives "one" and "two three".
      rest.replace(QChar::LineSeparator, QLatin1Char(' '));
      out << m.elidedText(rest.trimmed(), Qt::ElideRight, w);
      break;
    }
    QString shown = flow.mid(line.textStart(), line.textLength());
    shown.remove(QChar::LineSeparator);
    out << shown.trimmed();
  }
  layout.endLayout();
  // At least one entry is returned, so empty text still takes up the height of one line.
  if (out.isEmpty()) out << QString();
  return out;
}

QSize QelElidedText::sizeHint() const {
  const QFontMetrics m(font_);
  // Measures the whole text as one line, even when more are allowed; the wrapped height comes from
  // heightForWidth().
  return {m.horizontalAdvance(text_) + 1, m.lineSpacing()};
}

QSize QelElidedText::minimumSizeHint() const { return {0, QFontMetrics(font_).lineSpacing()}; }

int QelElidedText::heightForWidth(int width) const {
  return QFontMetrics(font_).lineSpacing() * int(linesFor(width).size());
}

void QelElidedText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(font_);
  p.setPen(colour_);
  const QFontMetrics m(font_);
  // Only the default left side is turned round for right-to-left text; another alignment set by
  // the caller stays.
  const Qt::Alignment side = side_ == Qt::AlignLeft && text_.isRightToLeft() ? Qt::AlignRight : side_;
  // Centres the block: two lines of 18 in a height of 50 start at y = 7. If the lines don't fit,
  // they start at 0 so the first stays visible.
  int y = std::max(0, (height() - m.lineSpacing() * int(lines().size())) / 2);
  for (const QString& line : lines()) {
    p.drawText(QRect(0, y, width(), m.lineSpacing()), side | Qt::AlignVCenter | Qt::TextSingleLine, line);
    y += m.lineSpacing();
  }
}

}  // namespace app::ui
