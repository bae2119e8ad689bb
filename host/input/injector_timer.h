#pragma once
// The injector's tick: a periodic timer of the platform thread. The product runs it on the
// platform thread's event loop; tests drive the injector's Tick themselves.
#include <cstdint>
#include <functional>
#include <memory>

namespace host {

class InjectorTimer {
 public:
  virtual ~InjectorTimer() = default;
  // Runs fn every periodMs on the platform thread until Stop.
  virtual void Start(uint32_t periodMs, std::function<void()> fn) = 0;
  virtual void Stop() = 0;
  virtual bool Running() const = 0;
};

// A timer of the calling (platform) thread's event loop.
std::unique_ptr<InjectorTimer> MakePlatformThreadTimer();

}  // namespace host
