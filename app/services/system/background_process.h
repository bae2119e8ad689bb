#pragma once
// Runs a program on a worker thread of its own, so the event loop never waits for it (an
// elevation prompt waits for the user); its result comes back to the loop as a posted event.
// A run past its time limit is left to end on its worker; its result is then dropped.
#include "app/common/clock.h"
#include "platform/process/process_runner.h"

#include <qcoro/qcorotask.h>

#include <optional>

namespace app {

// The program's result; none when it did not end within limitMs.
QCoro::Task<std::optional<platform::ProcessResult>> runProcessOffLoop(Clock& clock, platform::ProcessRequest request,
                                                                      qint64 limitMs);

}  // namespace app
