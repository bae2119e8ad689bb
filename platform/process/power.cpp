/*
 * Checks a throttling request and keeps the last accepted one under a mutex, so readers get a
 * consistent copy.
 */
#include "platform/process/power.h"

#include <mutex>

#include "platform/base/win_error.h"

namespace platform {
namespace {

std::mutex g_mutex;
PowerThrottlingState g_state;

}  // namespace

bool SetProcessPowerThrottling(uint32_t version, uint32_t controlMask, uint32_t stateMask, int* error) {
  constexpr uint32_t kValid = kThrottleExecutionSpeed | kThrottleIgnoreTimerResolution;
  // The valid bits are 1 | 4 = 5. Control 5 with state 1 passes; control 1 with state 4 fails, as
  // 4 & ~1 is 4.
  if (version != kPowerThrottlingVersion || (controlMask & ~kValid) != 0 || (stateMask & ~controlMask) != 0) {
    if (error) *error = ERROR_INVALID_PARAMETER;
    return false;
  }
  {
    std::lock_guard lock(g_mutex);
    g_state = {true, version, controlMask, stateMask};
  }
  if (error) *error = ERROR_SUCCESS;
  return true;
}

PowerThrottlingState ProcessPowerThrottling() {
  std::lock_guard lock(g_mutex);
  return g_state;
}

}  // namespace platform
