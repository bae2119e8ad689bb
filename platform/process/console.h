#pragma once
// The process's console streams and debugger.
namespace platform {

// True when the process has its parent's terminal streams: standard output
// or standard error is an open descriptor.
bool AttachParentConsole();

// True when a debugger (tracer) is attached to the process.
bool DebuggerPresent();

// Gives the process console streams for debug output.
void OpenDebugConsole();

}  // namespace platform
