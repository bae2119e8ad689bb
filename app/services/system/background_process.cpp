#include "app/services/system/background_process.h"

#include "app/common/async.h"
#include "app/common/shared_wait.h"

#include <QCoreApplication>

#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace app {
namespace {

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
  QCoreApplication* loop = openWorkerGate();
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
      (void)postFromWorker(std::move(finish));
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
