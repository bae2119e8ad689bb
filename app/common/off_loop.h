#pragma once
// Work that may block (files, folders) run on a worker thread of its own, so the event loop
// never waits for it; the result comes back to the loop as a posted event. Work past its time
// limit is left to end on its worker and its result is dropped, as is a result that comes after
// the application has ended.
#include "app/common/async.h"
#include "app/common/clock.h"
#include "app/common/shared_wait.h"

#include <QCoreApplication>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace app {

namespace detail {
template <typename T>
struct OffLoopRun {
  SharedWait done;
  std::optional<T> value;
  std::exception_ptr error;
};

template <typename T>
QCoro::Task<T> awaitOffLoop(std::shared_ptr<OffLoopRun<T>> run) {
  co_await run->done;
  if (run->error) std::rethrow_exception(run->error);
  co_return std::move(*run->value);
}
}  // namespace detail

// The work's value when it ends within limitMs on the clock; none when the time runs out
// first. An exception of the work is passed on.
template <typename T>
QCoro::Task<std::optional<T>> runOffLoop(Clock& clock, std::function<T()> work, qint64 limitMs) {
  auto run = std::make_shared<detail::OffLoopRun<T>>();
  QCoreApplication* loop = openWorkerGate();
  auto job = [run, work = std::move(work), loop]() mutable {
    std::optional<T> value;
    std::exception_ptr error;
    try {
      value.emplace(work());
    } catch (...) {
      error = std::current_exception();
    }
    auto finish = [run, value = std::move(value), error]() mutable {
      run->value = std::move(value);
      run->error = error;
      run->done.finish();
    };
    if (loop) {
      // Dropped when the application has gone meanwhile.
      (void)postFromWorker(std::move(finish));
    } else {
      finish();
    }
  };
  if (loop) {
    runningWorkers().fetch_add(1);
    std::thread([job = std::move(job)]() mutable {
      job();
      runningWorkers().fetch_sub(1);
    }).detach();
  } else {
    job();
  }
  // Named first: GCC 12 destroys a temporary made in a co_await expression twice.
  auto wait = detail::awaitOffLoop<T>(run);
  co_return co_await withTimeout(clock, std::move(wait), limitMs);
}

}  // namespace app
