#pragma once
// What every object of the camera source shares: its class id, the count of live objects that
// decides DllCanUnloadNow, and the diagnostics written to the debugger's output.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/process/com.h"
#include "platform/process/console.h"

namespace qelvcam {

using platform::HResult;
using platform::Failed;
using platform::Succeeded;
using platform::S_OK;
using platform::S_FALSE;
using platform::com::ComPtr;
using platform::com::Guid;
using platform::com::IUnknown;

inline constexpr Guid kCameraClassId = platform::com::MakeGuid("A1B2C3D4-5E6F-4A7B-8C9D-E0F1A2B3C4D5");

inline std::atomic<uint32_t> g_liveObjects{0};

// Objects of the server alive now.
inline uint32_t LiveObjects() { return g_liveObjects.load(); }

// A member of every object of the server: counts it while it lives.
class ObjectCount {
 public:
  ObjectCount() { g_liveObjects.fetch_add(1); }
  ~ObjectCount() { g_liveObjects.fetch_sub(1); }
  ObjectCount(const ObjectCount&) = delete;
  ObjectCount& operator=(const ObjectCount&) = delete;
};

inline constexpr size_t kDiagnosticChars = 260;

// "platform::HResult qelvcam::SimpleMediaSource::Start(...)" -> "SimpleMediaSource::Start".
inline std::string OperationName(const char* pretty) {
  std::string s(pretty);
  const size_t paren = s.find('(');
  if (paren != std::string::npos) s.resize(paren);
  const size_t space = s.rfind(' ');
  if (space != std::string::npos) s.erase(0, space + 1);
  const std::string ns = "qelvcam::";
  if (s.rfind(ns, 0) == 0) s.erase(0, ns.size());
  return s;
}

// One diagnostic line: "[<operation>@<line>] ", the text, "\n", each formatted into at most
// 260 characters.
__attribute__((format(printf, 3, 4))) inline void DiagnosticLine(const char* prettyFunction, int line,
                                                                 const char* format, ...) {
  char buf[kDiagnosticChars];
  std::snprintf(buf, sizeof buf, "[%s@%d] ", OperationName(prettyFunction).c_str(), line);
  platform::OutputDebugText(buf);
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  platform::OutputDebugText(buf);
  platform::OutputDebugText("\n");
}

// A failing step: "<file>(<line>): failed, hr=0x<hr>\n".
inline void ReportFailure(const char* file, int line, HResult hr) {
  const char* slash = std::strrchr(file, '/');
  char buf[kDiagnosticChars];
  std::snprintf(buf, sizeof buf, "%s(%d): failed, hr=0x%08X\n", slash ? slash + 1 : file, line, unsigned(hr));
  platform::OutputDebugText(buf);
}
using platform::com::GuidText;

}  // namespace qelvcam

#define QELV_DIAG(...) ::qelvcam::DiagnosticLine(__PRETTY_FUNCTION__, __LINE__, __VA_ARGS__)
// Returns a failed HRESULT at once, after reporting it.
#define QELV_RETURN_IF_FAILED(expr)                           \
  do {                                                        \
    const ::platform::HResult hr_ = (expr);                   \
    if (::platform::Failed(hr_)) {                            \
      ::qelvcam::ReportFailure(__FILE__, __LINE__, hr_);      \
      return hr_;                                             \
    }                                                         \
  } while (0)
// Returns a failure HRESULT, after reporting it.
#define QELV_FAIL(hr)                                          \
  do {                                                        \
    ::qelvcam::ReportFailure(__FILE__, __LINE__, (hr));       \
    return (hr);                                              \
  } while (0)
