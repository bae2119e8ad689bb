/*
 * Runs a thread that sets an event at a steady pace, until the stop flag, guarded by the mutex, is
 * raised and the condition variable cuts the wait short.
 */
#include "platform/audio/period_timer.h"

namespace platform::audio {

void PeriodTimer::Start(AudioEvent* event, std::chrono::nanoseconds period) {
  Stop();
  stop_ = false;
  thread_ = std::thread([this, event, period] {
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lock(mu_);
    while (!stop_) {
      lock.unlock();
      event->Set();
      lock.lock();
      next += period;
      const auto now = std::chrono::steady_clock::now();
      // With a 10 ms period, a delay beyond 100 ms restarts the schedule.
      if (next < now - 10 * period) next = now;  // after a stall, no burst of catch-up signals
      cv_.wait_until(lock, next, [this] { return stop_; });
    }
  });
}

void PeriodTimer::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace platform::audio
