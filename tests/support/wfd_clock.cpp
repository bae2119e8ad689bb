/*
 * Lets threads sleep and wait on a clock that moves only when told to, or by itself once all
 * workers are blocked in it. SleepUnless and WaitFor both register an Entry through Block;
 * Advance, Step and the advancing thread move now_. epoch_ ties them together under mu_: raising
 * it sends blocked threads back to test their conditions and makes their blockedAt stale. An entry
 * counts as blocked only while its blockedAt equals epoch_.
 */
#include "tests/support/wfd_clock.h"

#include <algorithm>
#include <chrono>

namespace testing_support {

// advancer_ is declared last, so the members its loop reads are set before the thread starts.
ManualWfdClock::ManualWfdClock(uint64_t startMs) : now_(startMs), advancer_([this] { AdvanceLoop(); }) {}

ManualWfdClock::~ManualWfdClock() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    ++epoch_;
  }
  cv_.notify_all();
  advancer_.join();
}

uint64_t ManualWfdClock::NowMs() {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualWfdClock::SleepUnless(uint64_t ms, const std::function<bool()>& stop) { return Block(ms, stop, false); }

bool ManualWfdClock::WaitFor(const std::function<bool()>& done, uint64_t limitMs) { return Block(limitMs, done, true); }

void ManualWfdClock::Notify() {
  {
    std::lock_guard lock(mu_);
    ++epoch_;
  }
  cv_.notify_all();
}

void ManualWfdClock::Advance(uint64_t ms) {
  {
    std::lock_guard lock(mu_);
    now_ += ms;
    ++epoch_;
  }
  cv_.notify_all();
}

void ManualWfdClock::SetAutoAdvance(bool on, bool timeOutWaits) {
  {
    std::lock_guard lock(mu_);
    auto_ = on;
    timeOutWaits_ = timeOutWaits;
    ++epoch_;
  }
  cv_.notify_all();
}

int ManualWfdClock::Blocked() {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [id, e] : entries_) n += e.blockedAt == epoch_ ? 1 : 0;
  return n;
}

bool ManualWfdClock::WaitBlocked(int n, int64_t limitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (Blocked() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

uint64_t ManualWfdClock::NextWake() {
  std::lock_guard lock(mu_);
  uint64_t earliest = 0;
  for (const auto& [id, e] : entries_)
    if (e.blockedAt == epoch_ && (earliest == 0 || e.wake < earliest)) earliest = e.wake;
  return earliest;
}

bool ManualWfdClock::WaitQuiet(bool outsideToo, int64_t limitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      int blocked = 0;
      bool outside = false;
      for (const auto& [id, e] : entries_) {
        if (e.blockedAt != epoch_) continue;
        ++blocked;
        outside = outside || e.outside;
      }
      const int running = host::Workers().Running();
      // Matching the running count means no worker is busy outside the clock; matching the entry
      // count means no thread is still testing its condition. With no worker running, this goes on
      // to the limit.
      if (running > 0 && blocked == running && blocked == static_cast<int>(entries_.size()) &&
          (outsideToo || !outside))
        return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool ManualWfdClock::Step(bool outsideToo) {
  if (!WaitQuiet(outsideToo)) return false;
  {
    std::lock_guard lock(mu_);
    uint64_t earliest = UINT64_MAX;
    // With now_ at 1000 and wake-ups at 1050 and 1200, time moves to 1050: the first wait ends and
    // the second blocks again.
    for (const auto& [id, e] : entries_) earliest = std::min(earliest, e.wake);
    if (earliest != UINT64_MAX && earliest > now_) now_ = earliest;
    ++epoch_;
  }
  cv_.notify_all();
  return true;
}

// The condition is tested without the clock's lock (it may call into the air, whose threads
// call Notify); a Notify or an advance between the test and the wait is seen through epoch_.
bool ManualWfdClock::Block(uint64_t ms, const std::function<bool()>& cond, bool outside) {
  std::unique_lock lock(mu_);
  const uint64_t id = nextEntry_++;
  // epoch_ starts at 1 and only grows, so a blockedAt of 0 keeps the entry from counting as
  // blocked before its first test fails.
  entries_[id] = Entry{now_ + ms, outside, 0};
  for (;;) {
    const uint64_t seen = epoch_;
    lock.unlock();
    const bool met = cond && cond();
    lock.lock();
    // Tested before the limit, so a condition met just as time runs out still returns true.
    if (met) {
      entries_.erase(id);
      // A finished wait makes the other entries stale, so time cannot jump until those threads
      // have tested again.
      ++epoch_;
      cv_.notify_all();
      return true;
    }
    if (now_ >= entries_[id].wake) {
      entries_.erase(id);
      ++epoch_;
      cv_.notify_all();
      return false;
    }
    if (epoch_ != seen) continue;
    entries_[id].blockedAt = epoch_;
    cv_.wait(lock, [&] { return epoch_ != seen; });
  }
}

void ManualWfdClock::AdvanceLoop() {
  std::unique_lock lock(mu_);
  uint64_t stableEpoch = 0;
  auto stableSince = std::chrono::steady_clock::now();
  while (!quit_) {
    // Wakes each millisecond by itself, because a thread that starts to block does not notify cv_.
    cv_.wait_for(lock, std::chrono::milliseconds(1));
    if (quit_) break;
    if (!auto_ || entries_.empty()) continue;
    int blocked = 0;
    bool outside = false;
    uint64_t earliest = UINT64_MAX;
    for (const auto& [id, e] : entries_) {
      if (e.blockedAt != epoch_) continue;
      ++blocked;
      outside = outside || e.outside;
      earliest = std::min(earliest, e.wake);
    }
    // One stale entry is enough to hold time still: its thread may be about to find its condition
    // met.
    if (blocked == 0 || blocked != static_cast<int>(entries_.size())) continue;
    if (outside && !timeOutWaits_) continue;
    if (outside) {
      // Let the air finish what it may be delivering before an outside wait is timed out.
      const auto t = std::chrono::steady_clock::now();
      // epoch_ must stay the same for 20 ms of real time; a Notify within that span starts the
      // count again.
      if (stableEpoch != epoch_) {
        stableEpoch = epoch_;
        stableSince = t;
        continue;
      }
      if (t - stableSince < std::chrono::milliseconds(20)) continue;
    }
    // The workers count is read under the clock's lock: no worker start or end takes it.
    if (blocked != host::Workers().Running()) continue;
    if (earliest > now_) now_ = earliest;
    ++epoch_;
    cv_.notify_all();
  }
}

}  // namespace testing_support
