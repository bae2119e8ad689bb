/*
 * Loads the AMF library, resolves its two entry points and gathers factory, trace and version in
 * one plain struct that the process keeps. A failed step puts its reason in error and leaves
 * factory null, so factory is what tells a usable runtime from a failed one, not library. The
 * other functions turn version numbers, wide strings and result codes into log text.
 */
#include "host/cast/encode/amf/amf_runtime.h"

#include <mutex>

#include "platform/base/system_library.h"

namespace host {

using namespace ::amf;

AmfRuntime OpenAmfRuntime(const std::string& library) {
  AmfRuntime rt;
  int err = 0;
  rt.library = platform::LoadSystemLibrary(library, &err);
  if (!rt.library) {
    rt.error = "khong tai duoc amfrt64.dll (may khong co driver AMD?) err=" + std::to_string(err);
    return rt;
  }
  auto queryVersion = reinterpret_cast<AmfQueryVersionFn>(platform::LibraryEntry(rt.library, kAmfQueryVersionEntry));
  auto init = reinterpret_cast<AmfInitFn>(platform::LibraryEntry(rt.library, kAmfInitEntry));
  if (!queryVersion || !init) {
    rt.error = "amfrt64.dll thieu AMFInit/AMFQueryVersion";
    return rt;
  }
  uint64_t version = 0;
  // A failed version query is not fatal: the version falls back to 0 and the factory is still
  // requested.
  if (queryVersion(&version) != AMF_OK) version = 0;
  rt.version = version;
  AmfFactory* factory = nullptr;
  const AmfResult res = init(AMF_FULL_VERSION, &factory);
  if (res != AMF_OK || !factory) {
    rt.error = "AMFInit that bai, AMF_RESULT=" + std::to_string(res);
    return rt;
  }
  rt.factory = factory;
  AmfTrace* trace = nullptr;
  if (factory->GetTrace(&trace) == AMF_OK && trace) {
    rt.trace = trace;
    trace->EnableWriter(L"Console", false);
    trace->EnableWriter(L"DebugOutput", false);
  }
  return rt;
}

const AmfRuntime& LoadAmfRuntime() {
  static std::once_flag once;
  static AmfRuntime runtime;
  // Threads that arrive during the first call wait here until the attempt is over, so none of them
  // sees a half-filled struct.
  std::call_once(once, [] { runtime = OpenAmfRuntime(); });
  return runtime;
}

std::string FormatAmfVersion(uint64_t v) {
  return std::to_string((v >> 48) & 0xFFFF) + "." + std::to_string((v >> 32) & 0xFFFF) + "." +
         std::to_string((v >> 16) & 0xFFFF) + "." + std::to_string(v & 0xFFFF);
}

std::string AmfNarrow(const wchar_t* text) {
  std::string out;
  if (!text) return out;
  // The lower bound matters where wchar_t is signed.
  for (; *text; ++text) out += (*text >= 0 && *text <= 127) ? static_cast<char>(*text) : '?';
  return out;
}

std::string AmfResultText(AmfTrace* trace, AmfResult result) {
  std::string text = "AMF_RESULT=" + std::to_string(result);
  if (trace) {
    if (const wchar_t* t = trace->GetResultText(result); t && *t) text += " (" + AmfNarrow(t) + ")";
  }
  return text;
}

}  // namespace host
