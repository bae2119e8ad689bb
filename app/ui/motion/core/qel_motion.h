#pragma once
// Shared pieces of the kit's animations: the reduced-motion flag, the clock they run on, the
// curves, and a tween of one value driven by frame ticks of that clock.
#include <QtGlobal>

#include <functional>
#include <memory>

#include "app/common/clock.h"

namespace app {

class QelMotion {
 public:
  // True when animations should jump to their end state. Starts from QEL_REDUCED_MOTION=1.
  static bool reduced();
  static void setReduced(bool on);
  // The clock every animation of the kit runs on (the system clock unless replaced).
  static Clock& clock();
  static void setClock(Clock* clock);  // null restores the system clock
  // Milliseconds between animation frames.
  static constexpr qint64 kFrameMs = 16;
};

struct QelCurves {
  static qreal standard(qreal t);  // cubic (0.2, 0, 0, 1)
  static qreal easeIn(qreal t);    // cubic (0.42, 0, 1, 1)
  static qreal cubic(qreal x1, qreal y1, qreal x2, qreal y2, qreal t);
};

// A value moved towards a target over a time, sampled on every frame of the motion clock.
class QelTween {
 public:
  explicit QelTween(qreal value = 0);
  ~QelTween();
  QelTween(const QelTween&) = delete;
  QelTween& operator=(const QelTween&) = delete;

  qreal value() const { return value_; }
  qreal target() const { return to_; }
  bool running() const { return static_cast<bool>(timer_); }
  // Called after every change of the value.
  void onChange(std::function<void()> fn) { onChange_ = std::move(fn); }

  // Stops and jumps.
  void set(qreal v);
  // Moves from the current value to target in exactly ms (0 or less: jumps), along the curve
  // (linear when none).
  void animateTo(qreal target, qint64 ms, qreal (*curve)(qreal) = nullptr);
  // Moves to 1 (or 0) at the speed that covers 0..1 in fullMs.
  void forward(qint64 fullMs);
  void reverse(qint64 fullMs);
  void stop();

 private:
  void tick();

  qreal value_;
  qreal from_ = 0, to_ = 0;
  qint64 start_ = 0, duration_ = 0;
  qreal (*curve_)(qreal) = nullptr;
  std::unique_ptr<TimerHandle> timer_;
  std::function<void()> onChange_;
};

}  // namespace app
