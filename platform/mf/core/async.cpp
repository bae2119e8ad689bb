/*
 * Pairs a callback with its operation's object, state and status, and runs such callbacks one
 * after another on a single background thread. MFInvokeCallback looks up the result's callback and
 * queues a closure through PutWorkItem, so the callback runs on the queue's thread and not inside
 * the caller's call. A slow item delays those behind it.
 */
#include "platform/mf/core/async.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace platform::mf {

namespace {

class AsyncResult final : public com::Object<IMFAsyncResult> {
 public:
  AsyncResult(IUnknown* object, IMFAsyncCallback* callback, IUnknown* state)
      : object_(object), callback_(callback), state_(state) {}
  HResult GetState(IUnknown** state) override {
    if (!state) return E_POINTER;
    *state = nullptr;
    if (!state_) return E_POINTER;
    return state_.CopyTo(state);
  }
  HResult GetStatus() override { return status_.load(); }
  HResult SetStatus(HResult status) override {
    status_.store(status);
    return S_OK;
  }
  HResult GetObject(IUnknown** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!object_) return E_POINTER;
    return object_.CopyTo(object);
  }
  const ComPtr<IMFAsyncCallback>& callback() const { return callback_; }

 private:
  ComPtr<IUnknown> object_;
  ComPtr<IMFAsyncCallback> callback_;
  ComPtr<IUnknown> state_;
  // Atomic because the operation may set the status on one thread while the callback reads it on
  // another; the other fields are set once, at construction.
  std::atomic<HResult> status_{S_OK};
};

// One thread, started at the first item, joined when the process ends.
class WorkQueue {
 public:
  ~WorkQueue() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void Put(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    // Work that arrives once shutdown has begun is dropped without an error.
    if (stop_) return;
    items_.push_back(std::move(work));
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !items_.empty(); });
      // Reached with an empty queue only when stopping, so items queued before the stop still run
      // before the join returns.
      if (items_.empty()) return;
      auto work = std::move(items_.front());
      items_.pop_front();
      // The item runs unlocked, so it can queue more work without deadlocking.
      lock.unlock();
      work();
      // Destroys the closure's captures before relocking, since releasing the last reference to an
      // object may run code that queues work.
      work = nullptr;
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> items_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

void PutWorkItem(std::function<void()> work) {
  static WorkQueue queue;
  queue.Put(std::move(work));
}

HResult MFCreateAsyncResult(IUnknown* object, IMFAsyncCallback* callback, IUnknown* state, IMFAsyncResult** result) {
  if (!result) return E_POINTER;
  *result = new (std::nothrow) AsyncResult(object, callback, state);
  return *result ? S_OK : E_OUTOFMEMORY;
}

ComPtr<IMFAsyncCallback> CallbackOf(IMFAsyncResult* result) {
  // Results of another class fail the cast and count as having no callback, which MFInvokeCallback
  // reports as E_INVALIDARG.
  auto* r = dynamic_cast<AsyncResult*>(result);
  return r ? r->callback() : nullptr;
}

HResult MFInvokeCallback(IMFAsyncResult* result) {
  if (!result) return E_POINTER;
  ComPtr<IMFAsyncCallback> callback = CallbackOf(result);
  if (!callback) return E_INVALIDARG;
  // Holds the result until the queued call has run, even if the caller releases its own reference
  // at once.
  ComPtr<IMFAsyncResult> keep(result);
  PutWorkItem([callback, keep] { callback->Invoke(keep.Get()); });
  return S_OK;
}

}  // namespace platform::mf
