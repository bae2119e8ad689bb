/*
 * Blends between two colours with a tween as the mixing ratio, and calls the owner back on tween
 * changes so it can fetch current().
 */
#include "app/ui/motion/transitions/qel_animated_color.h"

#include "app/ui/theme/qel_colors.h"

namespace app {

QelAnimatedColor::QelAnimatedColor() {
  tween_.onChange([this] {
    if (onChange_) onChange_();
  });
}

void QelAnimatedColor::setColor(const QColor& color) {
  if (set_ && color == to_) return;
  if (!set_) {
    set_ = true;
    from_ = to_ = color;
    tween_.set(1);
    if (onChange_) onChange_();
    return;
  }
  // Read before the tween restarts, so a change in mid-blend continues from the colour on show.
  from_ = current();
  to_ = color;
  tween_.set(0);
  tween_.animateTo(1, QelMotion::reduced() ? 0 : 200, &QelCurves::standard);
}

QColor QelAnimatedColor::current() const { return qelLerpColor(from_, to_, tween_.value()); }

}  // namespace app
