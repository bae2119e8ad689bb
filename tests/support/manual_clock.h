#pragma once
// A clock that moves only when the test says so; due timers fire in time order.
#include "app/common/clock.h"

#include <map>
#include <memory>

namespace testing_support {

// A handle that outlives its clock (work of an ended test that comes back late) is inert, as a
// real clock's timer is.
class ManualClock : public app::Clock {
 public:
  ManualClock() = default;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;
  ~ManualClock() override { *self_ = nullptr; }
  qint64 nowMs() const override { return now_; }
  qint64 wallMs() const override { return wallBase_ + now_; }
  std::unique_ptr<app::TimerHandle> schedule(qint64 ms, bool repeat, std::function<void()> fn) override;

  // Moves time forward by ms, firing every timer that falls due on the way.
  void advance(qint64 ms);
  // A loop blocked for ms: time moves on and every timer that fell due fires once, late; a
  // repeating one then counts from now.
  void stall(qint64 ms);
  int pendingTimers() const { return static_cast<int>(timers_.size()); }

 private:
  struct Entry {
    qint64 due;
    qint64 period;  // 0 = once
    std::shared_ptr<std::function<void()>> fn;
  };
  class Handle;
  qint64 now_ = 0;
  qint64 wallBase_ = 1'700'000'000'000;
  quint64 nextId_ = 1;
  std::map<quint64, Entry> timers_;
  std::shared_ptr<ManualClock*> self_ = std::make_shared<ManualClock*>(this);
};

}  // namespace testing_support
