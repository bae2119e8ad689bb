/*
 * Keeps timers in a map by id and fires them on the calling thread as the test moves now_. advance
 * steps from one due time to the next, while stall jumps to the end first. Both reschedule or
 * remove a timer before running its callback, so the callback may schedule or cancel timers
 * freely. A Handle reaches the clock through the shared self_ pointer, which the clock's
 * destructor sets to null.
 */
#include "tests/support/manual_clock.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace testing_support {

class ManualClock::Handle : public app::TimerHandle {
 public:
  Handle(std::shared_ptr<ManualClock*> clock, quint64 id) : clock_(std::move(clock)), id_(id) {}
  ~Handle() override {
    // Dropping the handle cancels the timer; for a one-shot timer that already fired the erase
    // finds nothing.
    if (ManualClock* clock = *clock_) clock->timers_.erase(id_);
  }

 private:
  std::shared_ptr<ManualClock*> clock_;
  quint64 id_;
};

std::unique_ptr<app::TimerHandle> ManualClock::schedule(qint64 ms, bool repeat, std::function<void()> fn) {
  const quint64 id = nextId_++;
  ms = std::max<qint64>(ms, 0);
  // A repeating timer of 0 ms gets a period of 1, since 0 marks a one-shot and would keep advance
  // from ever getting past that moment.
  timers_[id] = Entry{now_ + ms, repeat ? std::max<qint64>(ms, 1) : 0,
                      std::make_shared<std::function<void()>>(std::move(fn))};
  return std::make_unique<Handle>(self_, id);
}

void ManualClock::advance(qint64 ms) {
  const qint64 end = now_ + ms;
  for (;;) {
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      // The strict comparison lets the lower id win a tie, so timers due together fire in the
      // order they were scheduled.
      if (it->second.due <= end && (next == timers_.end() || it->second.due < next->second.due)) next = it;
    }
    if (next == timers_.end()) break;
    now_ = std::max(now_, next->second.due);
    // Shares ownership of the callback, which stays alive while it runs even if it drops its own
    // handle.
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

namespace testing_support {

// With a timer repeating every 10 ms from 0, stall(25) fires it once at 25 and sets it to 35,
// where advance(25) fires it at 10 and at 20.
void ManualClock::stall(qint64 ms) {
  now_ += ms;
  std::vector<std::pair<qint64, quint64>> due;
  for (const auto& [id, entry] : timers_)
    if (entry.due <= now_) due.emplace_back(entry.due, id);
  std::sort(due.begin(), due.end());
  for (const auto& [when, id] : due) {
    const auto it = timers_.find(id);
    // A callback that ran earlier in this loop may have cancelled this timer.
    if (it == timers_.end()) continue;
    auto fn = it->second.fn;
    if (it->second.period > 0) {
      it->second.due = now_ + it->second.period;
    } else {
      timers_.erase(it);
    }
    (*fn)();
  }
}

}  // namespace testing_support
