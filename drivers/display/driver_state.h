#pragma once
// Driver-wide state of the display driver: one instance per driver host.
#include <atomic>
#include <cstdint>

#include "platform/trace/trace.h"

namespace qelvdd {

struct Counters {
  std::atomic<uint32_t> plug{0}, unplug{0}, assigned{0}, setDeviceFailed{0}, acquireFailed{0}, hotUpdateOk{0},
      fallback{0}, ioctlFailed{0}, lastAdapterInit{0}, lastPlug{0}, d0Entry{0}, adapterInitFinished{0},
      monitorCreated{0}, monitorDestroyed{0}, d0Exit{0}, leaseExpired{0};
};

struct DriverState {
  std::atomic<bool> modes2{false};
  std::atomic<uint32_t> color{0};  // 0 8-bit SDR, 1 10-bit HDR
  Counters counters;
  // Back to the state of a freshly loaded driver.
  void Reset();
};

DriverState& Driver();

inline constexpr const char* kTraceProviderName = "QEL.VirtualDisplay";
inline constexpr const char* kTraceProviderGuid = "{7D3C2F91-6B4E-4A58-9C1D-0E5F8A2B6C47}";
platform::trace::Provider& Trace();

// Field helpers for trace events.
inline platform::trace::Field U32(const char* name, uint32_t v) { return {name, uint64_t(v), false}; }
inline platform::trace::Field Hex(const char* name, uint64_t v) { return {name, v, true}; }
inline platform::trace::Field I32(const char* name, int32_t v) { return {name, int64_t(v), false}; }
inline platform::trace::Field U64(const char* name, uint64_t v) { return {name, v, false}; }
inline platform::trace::Field Bool(const char* name, bool v) { return {name, v, false}; }
inline platform::trace::Field Status(uint32_t v, const char* name = "Status") { return {name, uint64_t(v), true}; }

}  // namespace qelvdd
