#pragma once
// The process's console streams and debugger.
#include <functional>
#include <string>

namespace platform {

// True when the process has its parent's terminal streams: standard output
// or standard error is an open descriptor.
bool AttachParentConsole();

// True when a debugger (tracer) is attached to the process.
bool DebuggerPresent();

// Gives the process console streams for debug output.
void OpenDebugConsole();

// The debugger's output channel. Text written there reaches the listener of this process (a
// debugger's stand-in, e.g. a test) and, when QEL_DEBUG_OUTPUT names a file, is appended to
// that file; it never reaches the console streams.
void OutputDebugText(const std::string& text);
using DebugOutputListener = std::function<void(const std::string& text)>;
// Replaces the listener (null removes it).
void SetDebugOutputListener(DebugOutputListener listener);

}  // namespace platform
