/*
 * Holds process-wide state objects as function-local statics, built on first call, and gives a
 * monotonic millisecond clock that wall-clock changes don't move.
 */
#include "host/runtime.h"

#include <chrono>

#include "host/power_resume.h"

namespace host {

HostRuntime& Runtime() {
  static HostRuntime runtime;
  return runtime;
}

PowerResumeStats& ResumeStats() {
  static PowerResumeStats stats;
  return stats;
}

uint64_t TickCountMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace host
