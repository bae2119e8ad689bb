#pragma once
// Faults a test can give the software GPU (process-local; each stays until cleared).
#include <string>

#include "platform/base/win_error.h"
#include "platform/gpu/shader.h"

namespace platform::gpu {

// CreateDevice answers hr (0 clears).
void SetDeviceCreationFailure(HResult hr);

enum class EventQueryFault {
  kNone,
  kNeverDone,    // GetData keeps answering S_FALSE
  kCreateFails,  // CreateQuery of an event query fails with E_OUTOFMEMORY
};
void SetEventQueryFault(EventQueryFault fault);

// Clears every fault above and the compiler's (shader.h).
void ResetGpuFaults();

namespace detail {
HResult DeviceCreationFailure();
EventQueryFault CurrentEventQueryFault();
std::string ShaderCompileFailure();
}  // namespace detail

}  // namespace platform::gpu
