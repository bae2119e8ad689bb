/*
 * Counts the library's live objects in an atomic and turns diagnostics into text for the
 * debugger's output. The count follows the lifetime of ObjectCount members, so it needs no calls
 * of its own. Diagnostics are built in fixed buffers on the stack.
 */
#include "camera_source/src/server.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/process/console.h"

namespace qelvcam {

namespace {

std::atomic<uint32_t> g_live{0};
constexpr size_t kLineChars = 260;

// "platform::HResult qelvcam::SimpleMediaSource::Start(...)" -> "SimpleMediaSource::Start".
std::string OperationName(const char* pretty) {
  std::string s(pretty);
  // The parameter list goes first, because it may hold spaces: in "int A::F(int b)" the last space
  // would otherwise leave "b)" instead of "A::F".
  const size_t paren = s.find('(');
  if (paren != std::string::npos) s.resize(paren);
  const size_t space = s.rfind(' ');
  if (space != std::string::npos) s.erase(0, space + 1);
  const std::string ns = "qelvcam::";
  if (s.rfind(ns, 0) == 0) s.erase(0, ns.size());
  return s;
}

}  // namespace

uint32_t LiveObjects() { return g_live.load(); }
ObjectCount::ObjectCount() { g_live.fetch_add(1); }
ObjectCount::~ObjectCount() { g_live.fetch_sub(1); }

void DiagnosticLine(const char* prettyFunction, int line, const char* format, ...) {
  char buf[kLineChars];
  std::snprintf(buf, sizeof buf, "[%s@%d] ", OperationName(prettyFunction).c_str(), line);
  platform::OutputDebugText(buf);
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  platform::OutputDebugText(buf);
  // Written apart from the text, so a message cut off at the buffer's end still ends its line.
  platform::OutputDebugText("\n");
}

void ReportFailure(const char* file, int line, HResult hr) {
  const char* slash = std::strrchr(file, '/');
  char buf[kLineChars];
  std::snprintf(buf, sizeof buf, "%s(%d): failed, hr=0x%08X\n", slash ? slash + 1 : file, line, unsigned(hr));
  platform::OutputDebugText(buf);
}

}  // namespace qelvcam
