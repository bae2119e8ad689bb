#pragma once
// SIGTERM, SIGINT and SIGHUP as calls on the Qt loop: the handler only writes the signal
// number to a pipe, which a socket notifier reads on the loop's thread.
#include <functional>

namespace host {

// Installs the handlers once, before the Qt loop exists: a signal caught early waits in the
// pipe until HandleExitSignals reads it. False when the pipe or a handler cannot be set up
// (the signals keep their default).
bool CatchExitSignals();

// Catches the signals if not yet done; onSignal runs on the loop's thread for each signal,
// also for one caught before this call. Once only.
bool HandleExitSignals(std::function<void(int)> onSignal);

}  // namespace host
