#pragma once
// Process power-throttling information. The stand-in keeps what the process
// asked for; nothing on this machine throttles it.
#include <cstdint>

namespace platform {

inline constexpr uint32_t kPowerThrottlingVersion = 1;
inline constexpr uint32_t kThrottleExecutionSpeed = 1;
inline constexpr uint32_t kThrottleIgnoreTimerResolution = 4;

struct PowerThrottlingState {
  bool set = false;  // false until a call succeeded
  uint32_t version = 0;
  uint32_t controlMask = 0;
  uint32_t stateMask = 0;
};

// Version must be 1; the masks may only hold the two known bits and the state
// mask only bits of the control mask. Otherwise false with
// ERROR_INVALID_PARAMETER in *error (error may be null).
bool SetProcessPowerThrottling(uint32_t version, uint32_t controlMask, uint32_t stateMask, int* error);

// The last accepted setting of this process.
PowerThrottlingState ProcessPowerThrottling();

}  // namespace platform
