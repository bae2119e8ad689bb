#pragma once
// The AMD media runtime, loaded once per process from the system's library
// folder and never unloaded.
#include <cstdint>
#include <string>

#include "host/cast/encode/amf/amf_interfaces.h"

namespace host {

inline constexpr const char* kAmfRuntimeLibrary = "amfrt64.dll";

struct AmfRuntime {
  void* library = nullptr;
  ::amf::AmfFactory* factory = nullptr;  // null when loading failed
  ::amf::AmfTrace* trace = nullptr;      // may be null
  uint64_t version = 0;                  // 0 when the query failed
  std::string error;                     // why there is no factory
};

// One load attempt of library (a file name in the system's library folder or a
// full path): entries, version query, factory for AMF_FULL_VERSION, trace
// writers "Console" and "DebugOutput" switched off.
AmfRuntime OpenAmfRuntime(const std::string& library = kAmfRuntimeLibrary);

// The process-wide runtime: the first call makes the one attempt, every later
// call gives the same outcome.
const AmfRuntime& LoadAmfRuntime();

// "major.minor.release.build" in decimal.
std::string FormatAmfVersion(uint64_t version);

// "AMF_RESULT=" + result, then " (" + the runtime's text + ")" when the trace gives one.
std::string AmfResultText(::amf::AmfTrace* trace, ::amf::AmfResult result);

// A wide text for the log, characters above 127 as "?".
std::string AmfNarrow(const wchar_t* text);

}  // namespace host
