/*
 * Keeps process-wide failure settings for device creation, event queries and shader compilation.
 * Setters store them, the detail functions read them, and each lasts until replaced or reset.
 */
#include "platform/gpu/faults.h"

#include <atomic>
#include <mutex>

namespace platform::gpu {
namespace {

std::atomic<HResult> deviceFailure{0};
std::atomic<EventQueryFault> queryFault{EventQueryFault::kNone};
std::mutex compileMu;
std::string& CompileFailure() {
  static std::string message;
  return message;
}

}  // namespace

void SetDeviceCreationFailure(HResult hr) { deviceFailure.store(hr); }
void SetEventQueryFault(EventQueryFault fault) { queryFault.store(fault); }

void SetShaderCompileFailure(const std::string& message) {
  std::lock_guard lock(compileMu);
  CompileFailure() = message;
}

// Clears three settings one after another, so a concurrent reader may see only some cleared.
void ResetGpuFaults() {
  SetDeviceCreationFailure(0);
  SetEventQueryFault(EventQueryFault::kNone);
  SetShaderCompileFailure({});
}

namespace detail {

HResult DeviceCreationFailure() { return deviceFailure.load(); }
EventQueryFault CurrentEventQueryFault() { return queryFault.load(); }

// Returns a copy made under the lock, so a later setter cannot change it.
std::string ShaderCompileFailure() {
  std::lock_guard lock(compileMu);
  return CompileFailure();
}

}  // namespace detail
}  // namespace platform::gpu
