#pragma once
// A manual clock for the Wi-Fi Direct plugin's workers. Time moves only by Advance, or, with
// auto-advance on, by a thread of the clock: whenever every running worker (host::Workers())
// is blocked in the clock, time jumps to the earliest wake-up among them. Waits for outside
// events (WaitFor: runtime operations that the air completes on its own threads) hold time
// still unless the test lets them time out too, so an operation that the air completes at
// once is never timed out by a jump.
//
// Install with host::SetWfdClock(&clock) while no worker runs; the destructor stops the
// advancing thread (uninstall first).
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "host/links/wifi_direct/wifi_direct_state.h"

namespace testing_support {

class ManualWfdClock : public host::WfdClock {
 public:
  explicit ManualWfdClock(uint64_t startMs = 1'000'000);
  ~ManualWfdClock() override;
  ManualWfdClock(const ManualWfdClock&) = delete;
  ManualWfdClock& operator=(const ManualWfdClock&) = delete;

  uint64_t NowMs() override;
  bool SleepUnless(uint64_t ms, const std::function<bool()>& stop) override;
  bool WaitFor(const std::function<bool()>& done, uint64_t limitMs) override;
  void Notify() override;

  void Advance(uint64_t ms);
  // on: jump when every worker is blocked; timeOutWaits: outside waits may be jumped over too
  // (then only after the blocked set has stayed the same for a few ms of real time).
  void SetAutoAdvance(bool on, bool timeOutWaits = false);
  // Threads blocked in the clock right now (sleeps and waits).
  int Blocked();
  // Real-time wait (bounded) until n threads are blocked in the clock.
  bool WaitBlocked(int n, int64_t limitMs = 10000);
  // The earliest time a blocked thread waits for; 0 when none is blocked.
  uint64_t NextWake();
  // Waits (real time, bounded) until every running worker is blocked in the clock; false on
  // the limit, or when an outside wait is among them and outsideToo is false.
  bool WaitQuiet(bool outsideToo = false, int64_t limitMs = 10000);
  // Once every running worker is blocked: time moves to the earliest wake-up. False when the
  // workers did not settle, or none runs.
  bool Step(bool outsideToo = false);

 private:
  struct Entry {
    uint64_t wake;
    bool outside;
    uint64_t blockedAt;  // epoch at which its condition was last found false
  };
  bool Block(uint64_t ms, const std::function<bool()>& cond, bool outside);
  void AdvanceLoop();

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t now_;
  uint64_t epoch_ = 1;
  uint64_t nextEntry_ = 1;
  std::map<uint64_t, Entry> entries_;
  bool auto_ = false;
  bool timeOutWaits_ = false;
  bool quit_ = false;
  std::thread advancer_;
};

}  // namespace testing_support
