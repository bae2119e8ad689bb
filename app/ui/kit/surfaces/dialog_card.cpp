/*
 * Lays out a dialog as a glass card of limited width, centred in its widget, with the actions
 * sharing one row equally. The constructor stacks title, message, content and actions in a column
 * and hands it to the card. No layout manages the card or the actions: the place() methods set
 * their geometry by hand, and the size hints are computed to match. cardHeight() serves both
 * sizeHint() and place(), so the height asked for and the height given follow the same rule.
 */
#include "app/ui/kit/surfaces/dialog_card.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

#include "app/ui/kit/surfaces/glass_card.h"
#include "app/ui/kit/surfaces/labels.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {
namespace {

QLabel* plainLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent) {
  return plainTextLabel(text, font, colour, true, parent);
}

}  // namespace

QelDialogActions::QelDialogActions(const QList<QWidget*>& actions, QWidget* parent)
    : QWidget(parent), actions_(actions) {
  for (QWidget* a : actions_) a->setParent(this);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Each width is the difference of two running totals rounded down. For width 125 and three actions
// the room is 101, the totals are 33, 67 and 101, and the shares are 33, 34 and 34 at x = 0, 45
// and 91, ending exactly at 125. A row narrower than its gaps gives zero widths, not negative
// ones.
QList<QPair<int, int>> QelDialogActions::shares(int width, int count) {
  QList<QPair<int, int>> out;
  if (count <= 0) return out;
  const int room = std::max(0, width - kGap * (count - 1));
  int x = 0;
  for (int i = 0; i < count; ++i) {
    // Spread the remainder so the shares add up to the room exactly.
    const int w = room * (i + 1) / count - room * i / count;
    out.append({x, w});
    x += w + kGap;
  }
  return out;
}

QSize QelDialogActions::sizeHint() const {
  int w = 0, h = 0;
  for (QWidget* a : actions_) {
    w = std::max(w, a->sizeHint().width());
    h = std::max(h, a->sizeHint().height());
  }
  const int n = static_cast<int>(actions_.size());
  // Shares are equal, so the row needs the widest action's width for each of them: hints of 60 and
  // 100 ask for 2 * 100 + 12 = 212, not 172.
  return {n * w + std::max(0, n - 1) * kGap, h};
}

QSize QelDialogActions::minimumSizeHint() const { return {0, sizeHint().height()}; }

void QelDialogActions::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  place();
}

void QelDialogActions::place() {
  // shares() returns one entry per action, so the index below is valid for both lists; with no
  // actions both are empty.
  const auto s = shares(width(), static_cast<int>(actions_.size()));
  for (int i = 0; i < actions_.size(); ++i) actions_[i]->setGeometry(s[i].first, 0, s[i].second, height());
}

QelDialogCard::QelDialogCard(const QString& title, const QString& message, QWidget* content,
                             std::optional<StockIcon> icon, const QList<QWidget*>& actions, int maxWidth,
                             QWidget* parent)
    : QWidget(parent), maxWidth_(maxWidth) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* inner = new QWidget;
  auto* column = new QVBoxLayout(inner);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* top = new QHBoxLayout;
  top->setSpacing(0);
  if (icon) {
    top->addWidget(new QelIcon(icon, 18, app::QelColors::textTitle(), inner), 0, Qt::AlignTop);
    top->addSpacing(10);
  }
  title_ = plainLabel(title, app::QelType::heading(15).font(), app::QelColors::textTitle(), inner);
  top->addWidget(title_, 1);
  column->addLayout(top);

  // Without a message no label is made and message_ stays null, so callers of messageLabel() must
  // check it. The same holds for actions_ when the list is empty.
  if (!message.isEmpty()) {
    column->addSpacing(10);
    message_ = plainLabel(message, app::QelType::body(13).font(), app::QelColors::textBody(), inner);
    column->addWidget(message_);
  }
  if (content) {
    column->addSpacing(14);
    column->addWidget(content);
  }
  if (!actions.isEmpty()) {
    column->addSpacing(20);
    actions_ = new QelDialogActions(actions, inner);
    column->addWidget(actions_);
  }

  card_ = new GlassCard(inner, QMargins(kInset, kInset, kInset, kInset), 18, std::nullopt, std::nullopt, this);
  card_->setObjectName(QStringLiteral("qel-dialog-card"));
  place();
}

int QelDialogCard::cardHeight(int width) const {
  const int h = card_->hasHeightForWidth() ? card_->heightForWidth(width) : -1;
  // Falls back to the size hint when the card has no height-for-width rule or returns nothing
  // usable.
  return h > 0 ? h : card_->sizeHint().height();
}

QSize QelDialogCard::sizeHint() const {
  // The width is limited first and the height asked for at that width, since wrapped text gets
  // taller as it narrows. A card hint of 600 with the default limit gives 420, so the dialog asks
  // for 452 with its margins.
  const int w = std::min(maxWidth_, card_->sizeHint().width());
  return {w + 2 * kMargin, cardHeight(w) + 2 * kMargin};
}

QSize QelDialogCard::minimumSizeHint() const { return {2 * kMargin + 2 * kInset, sizeHint().height()}; }

void QelDialogCard::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  place();
}

bool QelDialogCard::event(QEvent* e) {
  // When the card's content changes size, the request ends up here; with no layout on this widget,
  // the card would keep its old geometry if place() weren't called.
  if (e->type() == QEvent::LayoutRequest) place();
  return QWidget::event(e);
}

// Centred, as wide as allowed, as high as the content at that width.
void QelDialogCard::place() {
  const int w = std::max(0, std::min(maxWidth_, width() - 2 * kMargin));
  const int h = cardHeight(w);
  // In a widget 500 wide the default card is 420 wide at x = 40. The top is held at kMargin or
  // lower, so a card too tall for the space keeps its title in view.
  card_->setGeometry((width() - w) / 2, std::max(kMargin, (height() - h) / 2), w, h);
}

}  // namespace app::ui
