#pragma once
// An on/off switch 40 x 22. A tap reports the opposite value; the switch shows only what its
// owner sets, gliding to it over 160 ms.
#include <QColor>
#include <QWidget>

#include <functional>
#include <optional>

#include "app/ui/motion/core/qel_motion.h"

namespace app::ui {

class QelSwitch : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 40;
  static constexpr int kHeight = 22;
  static constexpr int kThumb = 14;
  static constexpr int kMargin = 3;
  static constexpr qint64 kAnimMs = 160;

  // Without an accent the theme's default accent is used.
  QelSwitch(bool value, std::function<void(bool)> onChanged, std::optional<QColor> accent = std::nullopt,
            QWidget* parent = nullptr);

  void setValue(bool value);
  bool value() const { return value_; }
  void setOnChanged(std::function<void(bool)> fn) { onChanged_ = std::move(fn); }
  void setAccent(std::optional<QColor> accent);

  // 0 = off, 1 = on; in between while gliding (eased).
  qreal position() const { return pos_.value(); }
  bool animating() const { return pos_.running(); }
  QColor trackColour() const;
  QColor borderColour() const;
  QColor thumbColour() const;
  QRectF thumbRect() const;

  QSize sizeHint() const override { return {kWidth, kHeight}; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  QColor accent() const;

  bool value_;
  std::function<void(bool)> onChanged_;
  std::optional<QColor> accent_;
  app::QelTween pos_;
  bool down_ = false;
};

}  // namespace app::ui
