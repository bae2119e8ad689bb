/*
 * Reads the trace switch from the environment on each call.
 */
#include "platform/trace/trace_log.h"

#include <cstdlib>

namespace platform::trace {

bool TraceLogOn() {
  const char* v = std::getenv(kTraceLogVariable);
  return v != nullptr && v[0] == '1';
}

}  // namespace platform::trace
