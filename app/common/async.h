#pragma once
// Small tools for the coroutines of the application layer: detached tasks that log their
// failures, work posted to a later turn of the loop, a lifetime flag to check after every
// await, a queue that runs steps one after another, and time limits on the injectable clock.
#include "app/common/clock.h"
#include "app/common/shared_wait.h"

#include <QCoreApplication>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace app {

using ErrorSink = std::function<void(const QString& error)>;

// Runs the task to its end without an owner. An exception it throws is handed to onError,
// without one to the uncaught-error hook, and never reaches the event loop.
void spawn(QCoro::Task<> task, ErrorSink onError = {});

// Takes the errors of detached tasks that have no handler of their own and answers whether it
// handled them; an error it leaves unhandled (or every error while there is no hook) is printed
// to the debug output. Installing returns the hook installed before.
using UncaughtErrorHook = std::function<bool(const QString& error)>;
UncaughtErrorHook setUncaughtErrorHook(UncaughtErrorHook hook);

namespace detail {
template <typename T>
QCoro::Task<> discard(QCoro::Task<T> task) {
  (void)co_await std::move(task);
}
}  // namespace detail

// The same for a task with a value, which is dropped.
template <typename T>
  requires(!std::is_void_v<T>)
void spawn(QCoro::Task<T> task, ErrorSink onError = {}) {
  spawn(detail::discard(std::move(task)), std::move(onError));
}

// Runs fn on a later turn of the event loop, after the current event; nothing when context
// is destroyed first.
void postToLoop(QObject* context, std::function<void()> fn);

// Hands results from worker threads to the application's loop. openWorkerGate, on the loop's
// thread before a worker starts: the current application (null without one). postFromWorker,
// from the worker: queues fn on that loop and answers true, or answers false when the
// application has gone meanwhile (its end closes the gate), so nothing is posted to a loop that
// no longer exists.
QCoreApplication* openWorkerGate();
bool postFromWorker(std::function<void()> fn);
// Worker threads started and not yet ended (their results may still be on their way).
std::atomic<int>& runningWorkers();

// The text of the exception being handled, for log lines.
QString currentExceptionText();

// A flag that coroutines copy before they suspend and test after they resume: false once
// the owner has ended (disposed or destroyed).
class Lifetime {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit operator bool() const { return alive_ && *alive_; }

   private:
    friend class Lifetime;
    explicit Guard(std::shared_ptr<const bool> alive) : alive_(std::move(alive)) {}
    std::shared_ptr<const bool> alive_;
  };

  Lifetime() = default;
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;
  ~Lifetime() { end(); }

  Guard guard() const { return Guard(alive_); }
  bool alive() const { return *alive_; }
  void end() { *alive_ = false; }

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Runs the steps given to it one at a time, in the order they arrive. A step that fails
// fails only for its own caller; the next step runs as usual.
class SerialQueue {
 public:
  template <typename Step>
  auto run(Step step) -> decltype(step()) {
    auto previous = tail_;
    auto mine = std::make_shared<SharedWait>();
    tail_ = mine;
    return runAfter(std::move(previous), std::move(mine), std::move(step));
  }

  // True while a step runs or waits.
  bool busy() const { return tail_ && !tail_->done(); }

 private:
  template <typename Step>
  auto runAfter(std::shared_ptr<SharedWait> previous, std::shared_ptr<SharedWait> mine, Step step)
      -> decltype(step()) {
    if (previous) co_await *previous;
    struct Finish {
      SerialQueue* queue;
      std::shared_ptr<SharedWait> wait;
      std::shared_ptr<SharedWait>* tail;
      ~Finish() {
        if (*tail == wait) tail->reset();
        wait->finish();
      }
    } finish{this, mine, &tail_};
    co_return co_await step();
  }

  std::shared_ptr<SharedWait> tail_;
};

namespace detail {
template <typename T>
struct TimedState {
  SharedWait done;
  std::optional<T> value;
  std::exception_ptr error;
  std::unique_ptr<TimerHandle> timer;
};

template <typename T>
QCoro::Task<> runTimed(std::shared_ptr<TimedState<T>> state, QCoro::Task<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      state->value = co_await std::move(task);
    }
  } catch (...) {
    state->error = std::current_exception();
  }
  if (!state->done.done()) {
    if constexpr (std::is_void_v<T>) state->value.emplace();
    state->timer.reset();
    state->done.finish();
  }
}
}  // namespace detail

// The task's value when it ends within ms on the clock; none when the time runs out first
// (the task then goes on by itself and its result is dropped). Its exception is passed on.
template <typename T>
QCoro::Task<std::optional<T>> withTimeout(Clock& clock, QCoro::Task<T> task, qint64 ms) {
  auto state = std::make_shared<detail::TimedState<T>>();
  std::weak_ptr<detail::TimedState<T>> weak = state;
  state->timer = clock.schedule(ms, false, [weak] {
    if (auto s = weak.lock(); s && !s->done.done()) s->done.finish();
  });
  spawn(detail::runTimed<T>(state, std::move(task)));
  co_await state->done;
  state->timer.reset();
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(state->value);
}

// For a task without a value: true when it ended within ms.
QCoro::Task<bool> withTimeout(Clock& clock, QCoro::Task<void> task, qint64 ms);

}  // namespace app
