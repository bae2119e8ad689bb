/*
 * Draws wrapped plain text, laying it out afresh with QTextLayout whenever a height, a list of
 * lines or a paint is needed. These go through layOut() with the same text, font and wrap rule, so
 * the height reported for a width matches the lines painted at it. QTextLayout decides where lines
 * break, while their vertical places come from lineStep(). A second, smaller widget fills a thin
 * rule.
 */
#include "app/ui/shell/about/about_parts.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <memory>

#include "app/ui/theme/qel_colors.h"

namespace app::ui {
namespace {

// The text laid out at a width (ended, ready to draw).
std::unique_ptr<QTextLayout> layOut(const QString& text, const QFont& font, int width) {
  QString flow = text;
  // QTextLayout breaks at the Unicode line separator and not at a newline. The swap is one
  // character for one, so text positions stay the same.
  flow.replace(QLatin1Char('\n'), QChar::LineSeparator);
  auto layout = std::make_unique<QTextLayout>(flow, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout->setTextOption(option);
  layout->beginLayout();
  // Each line needs its width before the next is created, because that fixes where the next one
  // starts. The loop ends when the text is used up and createLine() returns an invalid line.
  for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine())
    line.setLineWidth(std::max(width, 1));
  layout->endLayout();
  return layout;
}

}  // namespace

ParagraphText::ParagraphText(const QString& text, const QFont& font, QColor colour, qreal lineHeight,
                             Qt::Alignment align, QWidget* parent)
    : QWidget(parent), text_(text), font_(font), colour_(colour), lineHeight_(lineHeight), align_(align) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setAccessibleName(text);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ParagraphText::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  setAccessibleName(text);
  updateGeometry();
  update();
}

void ParagraphText::setColour(const QColor& colour) {
  colour_ = colour;
  update();
}

int ParagraphText::lineStep() const {
  // pixelSize() is -1 for a font sized in points, so the font's height stands in.
  const qreal px = font_.pixelSize() > 0 ? font_.pixelSize() : QFontMetricsF(font_).height();
  // 12 px at 1.55 is 18.6, rounded up to 19. The font's own height is the floor, so a small factor
  // cannot push lines into each other.
  return std::max(int(std::ceil(px * lineHeight_)), QFontMetrics(font_).height());
}

QStringList ParagraphText::linesFor(int width) const {
  QStringList out;
  const auto layout = layOut(text_, font_, width);
  for (int i = 0; i < layout->lineCount(); ++i) {
    const QTextLine line = layout->lineAt(i);
    QString shown = layout->text().mid(line.textStart(), line.textLength());
    shown.remove(QChar::LineSeparator);
    out << shown;
  }
  if (out.isEmpty()) out << QString();
  return out;
}

int ParagraphText::heightForWidth(int width) const {
  return lineStep() * std::max(1, layOut(text_, font_, width)->lineCount());
}

QSize ParagraphText::sizeHint() const {
  // Wide enough for a short text on one line; the layout gives it the column's width anyway.
  const int w = std::min(QFontMetrics(font_).horizontalAdvance(text_.left(400)) + 1, 340);
  return {w, heightForWidth(w)};
}

QSize ParagraphText::minimumSizeHint() const { return {0, lineStep()}; }

void ParagraphText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(font_);
  p.setPen(colour_);
  const int step = lineStep();
  const QFontMetrics m(font_);
  const auto layout = layOut(text_, font_, width());
  // Half of the spare height goes above the text: a step of 19 and a font 15 high give 2.
  const qreal lead = (step - m.height()) / 2.0;
  for (int i = 0; i < layout->lineCount(); ++i) {
    const QTextLine line = layout->lineAt(i);
    qreal x = 0;
    if (align_ & Qt::AlignHCenter)
      x = (width() - line.naturalTextWidth()) / 2.0;
    else if (align_ & Qt::AlignRight)
      x = width() - line.naturalTextWidth();
    // draw() adds the line's own position to the point, so it is taken off here.
    line.draw(&p, QPointF(x - line.x(), i * step + lead - line.y()));
  }
}

GlassRule::GlassRule(QWidget* parent) : QWidget(parent) {
  setFixedHeight(1);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void GlassRule::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), QelColors::glassBorder()); }

}  // namespace app::ui
