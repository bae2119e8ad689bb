#pragma once
// The virtual audio driver's trace provider.
#include "platform/trace/trace.h"

namespace qelaudio {

inline constexpr const char* kTraceProviderName = "QEL.VirtualAudio";
inline constexpr const char* kTraceProviderGuid = "{3C8E2A61-9B47-4D15-A6F2-7E0D14B95C28}";
platform::trace::Provider& Trace();

}  // namespace qelaudio
