#pragma once
// One pending operation that several coroutines wait for.
#include <QString>

#include <coroutine>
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

}  // namespace app
