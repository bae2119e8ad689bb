#pragma once
// A high-resolution waitable timer: armed once for a relative due time, waited on with a bound.
#include <cstdint>
#include <memory>

#include "platform/mf/errors.h"

namespace platform::mf {

class WaitableTimer {
 public:
  // Null with *error set (a Win32 error number) when the system has no timer to give.
  static std::unique_ptr<WaitableTimer> Create(int* error = nullptr);
  ~WaitableTimer();
  WaitableTimer(const WaitableTimer&) = delete;
  WaitableTimer& operator=(const WaitableTimer&) = delete;

  // Arms the timer to fire once, dueIn 100 ns units from now (at least 100 ns); false on failure.
  bool Arm(int64_t dueIn);
  // Waits until the timer fired or timeoutMs passed; true when it fired (and resets it).
  bool Wait(uint32_t timeoutMs);

 private:
  explicit WaitableTimer(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace platform::mf
