#pragma once
// Faults a test can give the software GPU (process-local; each stays until cleared).
#include <string>

#include "platform/base/win_error.h"

namespace platform::gpu {

// CreateDevice answers hr (0 clears).
void SetDeviceCreationFailure(HResult hr);

enum class EventQueryFault {
  kNone,
  kNeverDone,    // GetData keeps answering S_FALSE
  kCreateFails,  // CreateQuery of an event query fails with E_OUTOFMEMORY
};
void SetEventQueryFault(EventQueryFault fault);

// CompileShader fails with this message (empty clears).
void SetShaderCompileFailure(const std::string& message);

// Clears every fault above.
void ResetGpuFaults();

namespace detail {
HResult DeviceCreationFailure();
EventQueryFault CurrentEventQueryFault();
std::string ShaderCompileFailure();
}  // namespace detail

}  // namespace platform::gpu
