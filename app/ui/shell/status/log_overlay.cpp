/*
 * Shows a list of log lines in a card of fixed height. LogLines joins the lines into one string
 * and lays it out with a single QTextLayout; measuring and painting both go through layOut(),
 * which keeps the last layout with its width and height and redoes it only for another width or
 * new text. LogOverlay builds the header, a rule and a stack of two pages, and its setLines()
 * feeds the text and picks the page: a note when the list is empty, the scrolled text otherwise.
 */
#include "app/ui/shell/status/log_overlay.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QtMath>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <algorithm>

#include "app/common/ui_language.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/glyph_icons.h"
#include "app/ui/kit/scroll_view.h"
#include "app/ui/kit/surfaces/glass_card.h"
#include "app/ui/kit/surfaces/labels.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {
namespace {

constexpr char32_t kCloseGlyph = 0xE16A;

}  // namespace

LogLines::LogLines(const QFont& font, const QColor& colour, QWidget* parent)
    : QWidget(parent), font_(font), colour_(colour) {
  QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void LogLines::setLines(const QStringList& lines) {
  // A line's own breaks do not start new rows.
  QStringList rows;
  rows.reserve(lines.size());
  // l is a copy, as replace() edits in place. A CR LF pair becomes two spaces.
  for (QString l : lines) rows << l.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
  // QTextLayout starts a new line at U+2028 but not at a plain newline, so one layout can hold all
  // the rows.
  const QString text = rows.join(QChar(QChar::LineSeparator));
  if (text == text_) return;
  text_ = text;
  layout_.reset();
  // -1 matches no width, since layOut() raises its width to at least 1, so the next call lays out
  // afresh.
  laidWidth_ = -1;
  updateGeometry();
  update();
}

void LogLines::layOut(int width) const {
  width = std::max(width, 1);
  if (layout_ && laidWidth_ == width) return;
  layout_ = std::make_unique<QTextLayout>(text_, font_);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout_->setTextOption(option);
  layout_->setCacheEnabled(true);
  qreal y = 0;
  layout_->beginLayout();
  for (QTextLine line = layout_->createLine(); line.isValid(); line = layout_->createLine()) {
    // The width decides how much text this line takes, so it must be set before height() is read
    // and before the next createLine().
    line.setLineWidth(width);
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout_->endLayout();
  laidWidth_ = width;
  height_ = y;
}

int LogLines::heightForWidth(int width) const {
  if (text_.isEmpty()) return 0;
  layOut(width);
  // Rounded up so the last row is not cut: 41.2 gives 42.
  return qCeil(height_);
}

QSize LogLines::sizeHint() const { return {0, heightForWidth(width() > 0 ? width() : 400)}; }

qreal LogLines::widestLine() const {
  // Laying out first makes sure layout_ is not null below. The loop then measures the text's own
  // width, not the width each line was given.
  layOut(width());
  qreal widest = 0;
  for (int i = 0; i < layout_->lineCount(); ++i) widest = std::max(widest, layout_->lineAt(i).naturalTextWidth());
  return widest;
}

void LogLines::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // The height depends on the width, so the parent layout is told to ask again unless the text is
  // already laid out for this width. The max matches the lower bound in layOut().
  if (laidWidth_ != std::max(width(), 1)) updateGeometry();
}

void LogLines::paintEvent(QPaintEvent* e) {
  if (text_.isEmpty()) return;
  // heightForWidth() may have left the cache at a width that was only being tried, so the real one
  // is laid out before drawing.
  layOut(width());
  QPainter p(this);
  p.setPen(colour_);
  // Only the rows in view are drawn.
  layout_->draw(&p, QPointF(0, 0), {}, QRectF(e->rect()));
}

LogOverlay::LogOverlay(const QStringList& lines, std::function<void()> close, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("log-overlay"));
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(0, 0, 0, 0);
  header->setSpacing(8);
  header->addWidget(new QelGlyphBox(QStringLiteral("term"), 15, [] { return app::QelColors::textTitle(); }));
  header->addWidget(plainTextLabel(QStringLiteral("Log dev"), app::QelType::heading(13).font(),
                                   app::QelColors::textTitle(), false));
  header->addStretch(1);
  close_ = new HoverIconButton(StockIcon{kCloseGlyph}, 15, app::QelColors::textBody(), std::move(close),
                               app::tr(QStringLiteral("Đóng log"), QStringLiteral("Close log")), 26);
  close_->setObjectName(QStringLiteral("log-close"));
  header->addWidget(close_);
  column->addLayout(header);

  auto* line = new QWidget;
  line->setFixedHeight(1);
  line->setAutoFillBackground(true);
  QPalette pal = line->palette();
  pal.setColor(QPalette::Window, app::QelColors::glassBorder());
  line->setPalette(pal);
  column->addWidget(line);

  const QFont font = app::QelType::mono(11, app::QelColors::textBody()).font();
  empty_ = plainTextLabel(app::tr(QStringLiteral("Chưa có log."), QStringLiteral("No log yet.")), font,
                          app::QelColors::textMuted(), false);
  empty_->setObjectName(QStringLiteral("log-empty"));
  empty_->setAlignment(Qt::AlignCenter);
  // One text per line; long lines wrap anywhere so nothing runs past the card.
  text_ = new LogLines(font, app::QelColors::textBody());
  text_->setObjectName(QStringLiteral("log-lines"));
  scroll_ = new QelScrollView(text_, app::QelColors::textMuted(), QMargins(0, 0, 6, 0), 0, {}, app::QelMotion::clock());
  scroll_->setObjectName(QStringLiteral("log-scroll"));
  auto* stackBox = new QWidget;
  stack_ = new QStackedLayout(stackBox);
  // The first page added becomes the current one, so setLines() returns at once when the overlay
  // starts with an empty list.
  stack_->addWidget(empty_);
  stack_->addWidget(scroll_);
  column->addWidget(stackBox, 1);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  outer->setSpacing(0);
  auto* card = new GlassCard(content, QMargins(16, 12, 12, 12), 18);
  card->setFixedHeight(kCardHeight);
  outer->addWidget(card);
  setFixedHeight(kCardHeight + 2 * kMargin);
  // Comes last because it needs text_ and the filled stack_.
  setLines(lines);
}

void LogOverlay::setLines(const QStringList& lines) {
  QWidget* page = lines.isEmpty() ? static_cast<QWidget*>(empty_) : scroll_;
  if (lines == lines_ && stack_->currentWidget() == page) return;
  lines_ = lines;
  text_->setLines(lines);
  stack_->setCurrentWidget(page);
}

bool LogOverlay::showsEmptyNote() const { return stack_->currentWidget() == empty_; }

}  // namespace app::ui
