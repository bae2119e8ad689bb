#pragma once
// The trace level of the programs' logs: routine lines that only help when looking into a fault
// (a thread's priority, a place clamped to a monitor, a repeat of what was said before). Off
// unless QEL_TRACE_LOG begins with "1" in the environment.
namespace platform::trace {

inline constexpr const char* kTraceLogVariable = "QEL_TRACE_LOG";

// Read from the environment at each call (cheap; callers are not on a per-frame path).
bool TraceLogOn();

}  // namespace platform::trace
