/*
 * Runs the injector's tick on a QTimer, which fires only while its thread's event loop runs.
 */
#include "host/input/injector_timer.h"

#include <QTimer>

namespace host {
namespace {

class LoopTimer : public InjectorTimer {
 public:
  LoopTimer() {
    // Qt's default coarse timer may drift by about 5 percent; the precise type aims at millisecond
    // accuracy.
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (fn_) fn_();
    });
  }
  void Start(uint32_t periodMs, std::function<void()> fn) override {
    fn_ = std::move(fn);
    timer_.start(static_cast<int>(periodMs));
  }
  void Stop() override { timer_.stop(); }
  bool Running() const override { return timer_.isActive(); }

 private:
  QTimer timer_;
  std::function<void()> fn_;
};

}  // namespace

std::unique_ptr<InjectorTimer> MakePlatformThreadTimer() { return std::make_unique<LoopTimer>(); }

}  // namespace host
