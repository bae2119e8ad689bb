/*
 * Queues media events and gives each to one taker, either a thread blocked in GetEvent or a
 * callback left by BeginGetEvent. QueueEvent appends under mutex_, then dispatches to the pending
 * callback or, without one, wakes a waiter. A dispatched event travels inside an async result,
 * from which EndGetEvent takes it out. The two ways of waiting exclude each other through
 * callback_ and waiters_. Shutdown is final: it drops queued events and ends both kinds of wait.
 */
#include "platform/mf/core/events.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace platform::mf {

namespace {

// The fields are set in the constructor and only copied out afterwards, so the getters take no
// lock.
class MediaEvent final : public AttributesObject<IMFMediaEvent> {
 public:
  MediaEvent(MediaEventType type, const Guid& ext, HResult status, const PropVariant* value)
      : type_(type), ext_(ext), status_(status) {
    // Without a value, value_ stays VT_EMPTY.
    if (value) value_ = *value;
  }
  HResult GetType(MediaEventType* type) override {
    if (!type) return E_POINTER;
    *type = type_;
    return S_OK;
  }
  HResult GetExtendedType(Guid* type) override {
    if (!type) return E_POINTER;
    *type = ext_;
    return S_OK;
  }
  HResult GetStatus(HResult* status) override {
    if (!status) return E_POINTER;
    *status = status_;
    return S_OK;
  }
  HResult GetValue(PropVariant* value) override {
    if (!value) return E_POINTER;
    *value = value_;
    return S_OK;
  }

 private:
  const MediaEventType type_;
  const Guid ext_;
  const HResult status_;
  PropVariant value_;
};

class EventQueue final : public com::Object<IMFMediaEventQueue> {
 public:
  HResult GetEvent(uint32_t flags, IMFMediaEvent** event) override {
    if (!event) return E_POINTER;
    *event = nullptr;
    std::unique_lock lock(mutex_);
    if (shutdown_) return MF_E_SHUTDOWN;
    if (callback_) return MF_E_MULTIPLE_SUBSCRIBERS;
    if (events_.empty() && (flags & MF_EVENT_FLAG_NO_WAIT)) return MF_E_NO_EVENTS_AVAILABLE;
    // The wait gives up the mutex, so this count is how BeginGetEvent learns of a blocked thread
    // and refuses. Otherwise its callback could take the event that thread was woken for.
    ++waiters_;
    // The predicate is tested again after each wake-up, since another GetEvent may have taken the
    // event first.
    cv_.wait(lock, [this] { return shutdown_ || !events_.empty(); });
    --waiters_;
    // Shutdown has emptied the queue, so front() must not be reached.
    if (shutdown_) return MF_E_SHUTDOWN;
    *event = events_.front().Detach();
    events_.pop_front();
    return S_OK;
  }

  HResult BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override {
    if (!callback) return E_INVALIDARG;
    std::unique_lock lock(mutex_);
    if (shutdown_) return MF_E_SHUTDOWN;
    if (callback_) return MF_E_MULTIPLE_BEGIN;
    if (waiters_ > 0) return MF_E_MULTIPLE_SUBSCRIBERS;
    callback_ = callback;
    state_ = state;
    // An event may already be queued; without this call the callback would sit idle until the next
    // QueueEvent.
    DispatchLocked();
    return S_OK;
  }

  HResult EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override {
    if (!result || !event) return E_POINTER;
    *event = nullptr;
    // This is the status Invoke set: S_OK with an event, or MF_E_SHUTDOWN with no object.
    HResult status = result->GetStatus();
    if (Failed(status)) return status;
    ComPtr<IUnknown> object;
    HResult hr = result->GetObject(object.Put());
    if (Failed(hr)) return E_INVALIDARG;
    return object->QueryInterface(IMFMediaEvent::kIid, reinterpret_cast<void**>(event));
  }

  HResult QueueEvent(IMFMediaEvent* event) override {
    if (!event) return E_POINTER;
    std::lock_guard lock(mutex_);
    if (shutdown_) return MF_E_SHUTDOWN;
    events_.emplace_back(event);
    if (callback_) {
      DispatchLocked();
    } else {
      cv_.notify_one();
    }
    return S_OK;
  }

  HResult QueueEventParamVar(MediaEventType type, const Guid& ext, HResult status, const PropVariant* value) override {
    ComPtr<IMFMediaEvent> event;
    HResult hr = MFCreateMediaEvent(type, ext, status, value, event.Put());
    if (Failed(hr)) return hr;
    return QueueEvent(event.Get());
  }

  HResult QueueEventParamUnk(MediaEventType type, const Guid& ext, HResult status, IUnknown* value) override {
    const PropVariant v = PropVariant::Unknown(value);
    return QueueEventParamVar(type, ext, status, &v);
  }

  HResult Shutdown() override {
    // Outlives the lock below, so the dropped events are released with the mutex free.
    std::deque<ComPtr<IMFMediaEvent>> gone;
    std::lock_guard lock(mutex_);
    if (shutdown_) return S_OK;
    shutdown_ = true;
    gone.swap(events_);
    if (callback_) Invoke(MF_E_SHUTDOWN, nullptr);
    cv_.notify_all();
    return S_OK;
  }

 private:
  // Hands the oldest event to the pending callback, if both are there.
  void DispatchLocked() {
    if (!callback_ || events_.empty()) return;
    ComPtr<IMFMediaEvent> event = std::move(events_.front());
    events_.pop_front();
    Invoke(S_OK, event.Get());
  }
  void Invoke(HResult status, IUnknown* object) {
    ComPtr<IMFAsyncResult> result;
    // Taking out callback and state ends the request, which relies on a moved-from ComPtr being
    // empty. One BeginGetEvent thus yields at most one callback, and the client must ask again for
    // the next event.
    ComPtr<IMFAsyncCallback> callback = std::move(callback_);
    ComPtr<IUnknown> state = std::move(state_);
    if (Failed(MFCreateAsyncResult(object, callback.Get(), state.Get(), result.Put()))) return;
    result->SetStatus(status);
    // mutex_ is still held here, so the callback has to run on the work queue. Run inline, its
    // next BeginGetEvent would lock mutex_ a second time.
    MFInvokeCallback(result.Get());
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<ComPtr<IMFMediaEvent>> events_;
  ComPtr<IMFAsyncCallback> callback_;
  ComPtr<IUnknown> state_;
  int waiters_ = 0;
  bool shutdown_ = false;
};

}  // namespace

HResult MFCreateMediaEvent(MediaEventType type, const Guid& extendedType, HResult status, const PropVariant* value,
                           IMFMediaEvent** event) {
  if (!event) return E_POINTER;
  *event = new (std::nothrow) MediaEvent(type, extendedType, status, value);
  return *event ? S_OK : E_OUTOFMEMORY;
}

HResult MFCreateEventQueue(IMFMediaEventQueue** queue) {
  if (!queue) return E_POINTER;
  *queue = new (std::nothrow) EventQueue;
  return *queue ? S_OK : E_OUTOFMEMORY;
}

}  // namespace platform::mf
