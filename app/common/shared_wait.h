#pragma once
// One pending operation that several coroutines wait for.
#include <QString>

#include <coroutine>
#include <memory>
#include <vector>

namespace app {

class SharedWait {
 public:
  bool done() const { return done_; }

  // Marks the operation finished and resumes every waiter in arrival order.
  void finish() {
    done_ = true;
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto h : waiters) h.resume();
  }

  struct Awaiter {
    SharedWait* wait;
    bool await_ready() const noexcept { return wait->done_; }
    void await_suspend(std::coroutine_handle<> h) { wait->waiters_.push_back(h); }
    void await_resume() const noexcept {}
  };
  Awaiter operator co_await() { return Awaiter{this}; }

  // Why the operation failed; empty on success.
  QString error;

 private:
  bool done_ = false;
  std::vector<std::coroutine_handle<>> waiters_;
};

// At most one run of an operation at a time; callers that arrive while it runs
// wait for that same run.
class SharedRun {
 public:
  // The run in progress, or a new one handed to start(wait) when there is none.
  template <typename Start>
  std::shared_ptr<SharedWait> join(Start&& start) {
    std::shared_ptr<SharedWait> wait = pending_;
    if (!wait) {
      wait = std::make_shared<SharedWait>();
      pending_ = wait;
      start(wait);
    }
    return wait;
  }

  // Called by the run as it ends (before done->finish()): later callers start anew.
  void release(const std::shared_ptr<SharedWait>& done) {
    if (pending_ == done) pending_.reset();
  }

 private:
  std::shared_ptr<SharedWait> pending_;
};

}  // namespace app
