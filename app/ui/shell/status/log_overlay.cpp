#include "app/ui/shell/status/log_overlay.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStackedLayout>
#include <QVBoxLayout>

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
  text_ = plainTextLabel({}, font, app::QelColors::textBody(), true);
  text_->setObjectName(QStringLiteral("log-lines"));
  text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  text_->setWordWrap(true);
  text_->setTextInteractionFlags(Qt::NoTextInteraction);
  scroll_ = new QelScrollView(text_, app::QelColors::textMuted(), QMargins(0, 0, 6, 0), 0, {}, app::QelMotion::clock());
  scroll_->setObjectName(QStringLiteral("log-scroll"));
  auto* stackBox = new QWidget;
  stack_ = new QStackedLayout(stackBox);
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
  setLines(lines);
}

void LogOverlay::setLines(const QStringList& lines) {
  if (lines == lines_ && stack_->currentWidget() == (lines.isEmpty() ? static_cast<QWidget*>(empty_) : scroll_)) return;
  lines_ = lines;
  // Lines are shown as they are, one per row: no line break from the log text itself.
  QStringList shown;
  shown.reserve(lines.size());
  for (QString l : lines) shown << l.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
  text_->setText(shown.join(QLatin1Char('\n')));
  stack_->setCurrentWidget(lines.isEmpty() ? static_cast<QWidget*>(empty_) : scroll_);
}

bool LogOverlay::showsEmptyNote() const { return stack_->currentWidget() == empty_; }

}  // namespace app::ui
