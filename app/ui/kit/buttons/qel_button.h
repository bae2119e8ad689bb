#pragma once
// The kit's buttons: the pill button in four kinds, the round hover icon button and the small
// step button of the vertical slider.
#include <QColor>
#include <QPainter>
#include <QWidget>

#include <functional>
#include <optional>

#include "app/ui/kit/glyph_icons.h"

namespace app {
class QelPress;
}

namespace app::ui {

enum class QelButtonKind { primary, secondary, danger, text };

// Paints a stock icon's glyph into rect (nothing when the icon has no glyph).
void paintStockIcon(QPainter& painter, const QRectF& rect, const StockIcon& icon, const QColor& colour);

// A pill 36 high; enabled exactly when it has a tap action.
class QelButton : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 36;
  static constexpr int kIconSize = 15;
  static constexpr int kIconGap = 8;
  static constexpr qreal kDisabledOpacity = 0.38;

  QelButton(const QString& label, std::function<void()> onTap, QelButtonKind kind = QelButtonKind::primary,
            std::optional<StockIcon> icon = std::nullopt, bool expand = false, QWidget* parent = nullptr);

  void setLabel(const QString& label);
  void setOnTap(std::function<void()> onTap);
  void setKind(QelButtonKind kind);
  void setIcon(std::optional<StockIcon> icon);
  void setExpand(bool expand);

  QString label() const { return label_; }
  QelButtonKind kind() const { return kind_; }
  QColor labelColour() const;
  std::optional<QColor> fillColour() const;
  std::optional<QColor> borderColour() const;
  int sideInset() const { return kind_ == QelButtonKind::text ? 10 : 18; }
  qreal paintOpacity() const { return onTap_ ? 1.0 : kDisabledOpacity; }
  // The label as drawn at the current width (cut with an ellipsis when it does not fit).
  QString shownLabel() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void rebuild();
  QFont labelFont() const;
  int contentWidth() const;

  QString label_;
  std::function<void()> onTap_;
  QelButtonKind kind_;
  std::optional<StockIcon> icon_;
  bool expand_;
  bool down_ = false;
  QelPress* press_;
};

// A round icon button filled with the chip colour while the mouse is over it.
class HoverIconButton : public QWidget {
  Q_OBJECT
 public:
  // The icon is drawn at iconSize in colour, centred in the square.
  HoverIconButton(const StockIcon& icon, double iconSize, const QColor& colour, std::function<void()> onTap = {},
                  const QString& tooltip = {}, int size = 28, QWidget* parent = nullptr);

  void setOnTap(std::function<void()> onTap) { onTap_ = std::move(onTap); }
  void setIcon(const StockIcon& icon, double iconSize, const QColor& colour);
  bool hovered() const { return hovered_; }
  QColor fillColour() const;

  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  StockIcon icon_;
  double iconSize_;
  QColor colour_;
  std::function<void()> onTap_;
  int size_;
  bool hovered_ = false;
  bool down_ = false;
};

// The plus and minus of the vertical slider: a 22-pixel hover button with a 12-pixel icon.
class StepButton : public HoverIconButton {
  Q_OBJECT
 public:
  StepButton(const StockIcon& icon, std::function<void()> onTap, QWidget* parent = nullptr);
};

}  // namespace app::ui
