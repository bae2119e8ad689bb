#pragma once
// The tick count and the sleeps of the Bluetooth LE supervision (restart ladder, watchdog,
// abort window, radio bounce). The product runs on the steady clock; tests hand their own.
#include <cstdint>
#include <memory>

namespace host {

class BleClock {
 public:
  virtual ~BleClock() = default;
  // Milliseconds, steady.
  virtual int64_t NowMs() = 0;
  // Sleeps the calling thread; false when the clock was closed meanwhile (the sleeper ends).
  virtual bool SleepMs(int64_t ms) = 0;
};

// The system's steady clock (never closed).
std::shared_ptr<BleClock> SteadyBleClock();

}  // namespace host
