#include "app/common/clock.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <climits>

namespace app {
namespace {

class QtTimerHandle : public TimerHandle {
 public:
  QtTimerHandle(qint64 ms, bool repeat, std::function<void()> fn) {
    timer_.setSingleShot(!repeat);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [fn = std::move(fn)] { fn(); });
    timer_.start(static_cast<int>(std::clamp<qint64>(ms, 0, INT_MAX)));
  }

 private:
  QTimer timer_;
};

class SystemClock : public Clock {
 public:
  SystemClock() { elapsed_.start(); }
  qint64 nowMs() const override { return elapsed_.elapsed(); }
  qint64 wallMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
  std::unique_ptr<TimerHandle> schedule(qint64 ms, bool repeat, std::function<void()> fn) override {
    return std::make_unique<QtTimerHandle>(ms, repeat, std::move(fn));
  }

 private:
  QElapsedTimer elapsed_;
};

}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

}  // namespace app
