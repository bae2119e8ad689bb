#pragma once
// The card every dialog is drawn in, and its row of actions.
#include <QList>
#include <QWidget>

#include <optional>

#include "app/ui/kit/glyph_icons.h"

class QLabel;

namespace app::ui {

// Actions side by side, each an equal share of the width, 12 pixels apart, first at the left.
class QelDialogActions : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kGap = 12;

  explicit QelDialogActions(const QList<QWidget*>& actions, QWidget* parent = nullptr);

  // The (x, width) of each of count actions in a row of this width.
  static QList<QPair<int, int>> shares(int width, int count);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void place();
  QList<QWidget*> actions_;
};

// A glass card centred in its space, at most 420 wide: title (with an optional icon), then the
// message, the content and the actions when given.
class QelDialogCard : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMaxWidth = 420;
  static constexpr int kMargin = 16;
  static constexpr int kInset = 24;

  QelDialogCard(const QString& title, const QString& message = {}, QWidget* content = nullptr,
                std::optional<StockIcon> icon = std::nullopt, const QList<QWidget*>& actions = {},
                int maxWidth = kMaxWidth, QWidget* parent = nullptr);

  QWidget* card() const { return card_; }
  QLabel* titleLabel() const { return title_; }
  QLabel* messageLabel() const { return message_; }
  QelDialogActions* actions() const { return actions_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  bool event(QEvent* e) override;

 private:
  void place();
  int cardHeight(int width) const;

  int maxWidth_;
  QWidget* card_;
  QLabel* title_;
  QLabel* message_ = nullptr;
  QelDialogActions* actions_ = nullptr;
};

}  // namespace app::ui
