#pragma once
// What every object of the camera source shares: its class id, the count of live objects that
// decides DllCanUnloadNow, and the diagnostics written to the debugger's output.
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/process/com.h"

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

// Objects of the server alive now.
uint32_t LiveObjects();

// A member of every object of the server: counts it while it lives.
class ObjectCount {
 public:
  ObjectCount();
  ~ObjectCount();
  ObjectCount(const ObjectCount&) = delete;
  ObjectCount& operator=(const ObjectCount&) = delete;
};

// One diagnostic line: "[<operation>@<line>] ", the text, "\n", each formatted into at most
// 260 characters.
void DiagnosticLine(const char* prettyFunction, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// A failing step: "<file>(<line>): failed, hr=0x<hr>\n".
void ReportFailure(const char* file, int line, HResult hr);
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
