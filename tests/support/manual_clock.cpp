#include "tests/support/manual_clock.h"

#include <algorithm>

namespace testing_support {

class ManualClock::Handle : public app::TimerHandle {
 public:
  Handle(ManualClock* clock, quint64 id) : clock_(clock), id_(id) {}
  ~Handle() override { clock_->timers_.erase(id_); }

 private:
  ManualClock* clock_;
  quint64 id_;
};

std::unique_ptr<app::TimerHandle> ManualClock::schedule(qint64 ms, bool repeat, std::function<void()> fn) {
  const quint64 id = nextId_++;
  ms = std::max<qint64>(ms, 0);
  timers_[id] = Entry{now_ + ms, repeat ? std::max<qint64>(ms, 1) : 0,
                      std::make_shared<std::function<void()>>(std::move(fn))};
  return std::make_unique<Handle>(this, id);
}

void ManualClock::advance(qint64 ms) {
  const qint64 end = now_ + ms;
  for (;;) {
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.due <= end && (next == timers_.end() || it->second.due < next->second.due)) next = it;
    }
    if (next == timers_.end()) break;
    now_ = std::max(now_, next->second.due);
    auto fn = next->second.fn;
    if (next->second.period > 0) {
      next->second.due += next->second.period;
    } else {
      timers_.erase(next);
    }
    (*fn)();
  }
  now_ = end;
}

}  // namespace testing_support
