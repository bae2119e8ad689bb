#pragma once

namespace host {

// The one orderly exit; callable from any thread; ends the process with code 0.
[[noreturn]] void ShutdownHost(bool side);

// Deletes the program-menu shortcut when it points to another copy of the program.
void RemoveStaleToastShortcut();

}  // namespace host
