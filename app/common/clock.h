#pragma once
// Time source and timers of the application layer, replaceable in tests.
#include <QtGlobal>
#include <functional>
#include <memory>

namespace app {

// Cancels its timer when reset or destroyed.
class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic milliseconds.
  virtual qint64 nowMs() const = 0;
  // Milliseconds since the epoch.
  virtual qint64 wallMs() const = 0;
  // Runs fn on the event loop after ms, once or every ms.
  virtual std::unique_ptr<TimerHandle> schedule(qint64 ms, bool repeat, std::function<void()> fn) = 0;

  // The real clock, driven by the Qt event loop.
  static Clock& system();
};

}  // namespace app
