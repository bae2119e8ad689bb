#include "app/ui/motion/core/qel_motion.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace app {
namespace {

bool reducedFromEnv() {
  const char* v = std::getenv("QEL_REDUCED_MOTION");
  return v && std::strcmp(v, "1") == 0;
}

bool& reducedFlag() {
  static bool flag = reducedFromEnv();
  return flag;
}

Clock*& clockSlot() {
  static Clock* slot = nullptr;
  return slot;
}

}  // namespace

bool QelMotion::reduced() { return reducedFlag(); }
void QelMotion::setReduced(bool on) { reducedFlag() = on; }
Clock& QelMotion::clock() { return clockSlot() ? *clockSlot() : Clock::system(); }
void QelMotion::setClock(Clock* clock) { clockSlot() = clock; }

qreal QelCurves::cubic(qreal x1, qreal y1, qreal x2, qreal y2, qreal t) {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  // Solve x(u) = t for u by bisection (x is monotonic for 0 <= x1, x2 <= 1), then give y(u).
  auto bez = [](qreal a, qreal b, qreal u) {
    const qreal v = 1 - u;
    return 3 * v * v * u * a + 3 * v * u * u * b + u * u * u;
  };
  qreal lo = 0, hi = 1, u = t;
  for (int i = 0; i < 40; ++i) {
    u = (lo + hi) / 2;
    if (bez(x1, x2, u) < t) lo = u;
    else hi = u;
  }
  return bez(y1, y2, (lo + hi) / 2);
}

qreal QelCurves::standard(qreal t) { return cubic(0.2, 0, 0, 1, t); }
qreal QelCurves::easeIn(qreal t) { return cubic(0.42, 0, 1, 1, t); }

QelTween::QelTween(qreal value) : value_(value), to_(value) {}
QelTween::~QelTween() = default;

void QelTween::set(qreal v) {
  timer_.reset();
  const bool changed = v != value_;
  value_ = to_ = from_ = v;
  if (changed && onChange_) onChange_();
}

void QelTween::stop() { timer_.reset(); }

void QelTween::animateTo(qreal target, qint64 ms, qreal (*curve)(qreal)) {
  if (ms <= 0 || target == value_) {
    set(target);
    return;
  }
  from_ = value_;
  to_ = target;
  start_ = QelMotion::clock().nowMs();
  duration_ = ms;
  curve_ = curve;
  timer_ = QelMotion::clock().schedule(QelMotion::kFrameMs, true, [this] { tick(); });
}

void QelTween::forward(qint64 fullMs) { animateTo(1, std::llround(fullMs * std::abs(1 - value_))); }
void QelTween::reverse(qint64 fullMs) { animateTo(0, std::llround(fullMs * std::abs(value_))); }

void QelTween::tick() {
  const qint64 elapsed = QelMotion::clock().nowMs() - start_;
  const qreal f = std::clamp(static_cast<qreal>(elapsed) / duration_, 0.0, 1.0);
  value_ = f >= 1 ? to_ : from_ + (to_ - from_) * (curve_ ? curve_(f) : f);
  if (f >= 1) timer_.reset();
  if (onChange_) onChange_();
}

}  // namespace app
