#pragma once
// A colour that glides to each new value over 200 ms (shown at once the first time).
#include <QColor>

#include <functional>

#include "app/ui/motion/core/qel_motion.h"

namespace app {

class QelAnimatedColor {
 public:
  QelAnimatedColor();
  void setColor(const QColor& color);
  // The colour to show now.
  QColor current() const;
  void onChange(std::function<void()> fn) { onChange_ = std::move(fn); }

 private:
  bool set_ = false;
  QColor from_, to_;
  QelTween tween_{1};
  std::function<void()> onChange_;
};

}  // namespace app
