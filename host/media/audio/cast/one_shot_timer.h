#pragma once
// One-shot timers of the platform thread (a thread timer without a window). The product runs
// them on the platform thread's event loop; tests hand the plugin their own clock.
#include <cstdint>
#include <functional>
#include <memory>

namespace host {

class OneShotTimer {
 public:
  using Proc = std::function<void(uintptr_t id)>;
  virtual ~OneShotTimer() = default;
  // Runs proc(id) on the platform thread once ms have passed; the id is above 0, or 0 when the
  // timer cannot be made.
  virtual uintptr_t Set(uint32_t ms, Proc proc) = 0;
  // Forgets the timer; an unknown id is ignored.
  virtual void Kill(uintptr_t id) = 0;
};

// Timers of the calling (platform) thread's event loop.
std::unique_ptr<OneShotTimer> MakePlatformOneShotTimer();

}  // namespace host
