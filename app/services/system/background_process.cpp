#include "app/services/system/background_process.h"

#include "app/common/async.h"
#include "app/common/shared_wait.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace app {
namespace {

// The loop that workers hand their results to, while it exists: the application's destructor
// clears it, so a worker that ends during or after the exit drops its result instead of posting
// to a loop that is gone. Never destroyed, so it outlives every worker.
struct LoopGate {
  std::mutex mutex;
  QCoreApplication* loop = nullptr;
};

LoopGate& loopGate() {
  static LoopGate* gate = new LoopGate();
  return *gate;
}

void closeLoopGate() {
  LoopGate& gate = loopGate();
  std::lock_guard<std::mutex> lock(gate.mutex);
  gate.loop = nullptr;
}

// On the loop's thread: the current application, registered once.
QCoreApplication* openLoopGate() {
  QCoreApplication* app = QCoreApplication::instance();
  LoopGate& gate = loopGate();
  std::lock_guard<std::mutex> lock(gate.mutex);
  if (app && gate.loop != app) {
    gate.loop = app;
    qAddPostRoutine(closeLoopGate);
  }
  return app;
}

// From a worker: runs fn on the loop when it still exists; false when it is gone.
bool postToGate(std::function<void()> fn) {
  LoopGate& gate = loopGate();
  std::lock_guard<std::mutex> lock(gate.mutex);
  if (!gate.loop) return false;
  QMetaObject::invokeMethod(gate.loop, std::move(fn), Qt::QueuedConnection);
  return true;
}

// The outcome of a program run on a worker thread, handed back to the loop.
struct ProcessRun {
  SharedWait done;
  platform::ProcessResult result;
};

QCoro::Task<platform::ProcessResult> waitFor(std::shared_ptr<ProcessRun> run) {
  co_await run->done;
  co_return run->result;
}

// Starts the request on a thread of its own; the run finishes on the loop.
std::shared_ptr<ProcessRun> startProcess(platform::ProcessRequest request) {
  auto run = std::make_shared<ProcessRun>();
  QCoreApplication* loop = openLoopGate();
  auto work = [run, request = std::move(request), loop]() mutable {
    platform::ProcessResult result;
    try {
      result = platform::RunProcess(request);
    } catch (const std::exception& e) {
      result.error = e.what();
    } catch (...) {
      result.error = "?";
    }
    auto finish = [run, result = std::move(result)]() mutable {
      run->result = std::move(result);
      run->done.finish();
    };
    if (loop) {
      (void)postToGate(std::move(finish));
    } else {
      finish();
    }
  };
  if (loop) {
    std::thread(std::move(work)).detach();
  } else {
    work();
  }
  return run;
}

}  // namespace

QCoro::Task<std::optional<platform::ProcessResult>> runProcessOffLoop(Clock& clock, platform::ProcessRequest request,
                                                                      qint64 limitMs) {
  auto run = startProcess(std::move(request));
  auto wait = waitFor(run);
  co_return co_await withTimeout(clock, std::move(wait), limitMs);
}

}  // namespace app
