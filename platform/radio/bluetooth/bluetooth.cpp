// The handles of bluetooth.h over the shared objects, the event threads and the choice of
// back-end.
#include <pthread.h>

#include <cstdlib>
#include <thread>

#include "platform/radio/bluetooth.h"
#include "platform/radio/bluetooth/backend.h"

namespace platform::ble {
namespace detail {

// ---- threads ------------------------------------------------------------------------------

void SerialThread::Post(std::function<void()> fn) { PostDelayed(0, std::move(fn)); }

// The queue is a multimap keyed by due time, and equal keys keep their insertion order, so Post
// calls from one thread run in the order they were made. A negative delay counts as 0. The first
// call starts the thread: started_ turns true under the lock, so two callers racing here start it
// once.
void SerialThread::PostDelayed(int ms, std::function<void()> fn) {
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
  bool start = false;
  {
    std::lock_guard lock(mu_);
    queue_.emplace(due, std::move(fn));
    start = !started_;
    started_ = true;
  }
  cv_.notify_one();
  // The thread is detached and uses this object without end, so a SerialThread must never be
  // destroyed. EventThread and OperationThread keep to that by allocating theirs with new and
  // never deleting them.
  if (start) std::thread([this] { Run(); }).detach();
}

// threadId_ stays 0 until Run has begun, so before the first post this is false for a caller on
// some other thread.
bool SerialThread::OnThisThread() const {
  return threadId_.load() == static_cast<uint64_t>(pthread_self());
}

// Takes the earliest entry, runs it without the lock, then looks at the queue again from the
// start. Both waits go back to the top instead of trusting the wake-up, which covers spurious
// wake-ups and a newly posted entry that is due sooner than the one waited for.
void SerialThread::Run() {
  threadId_.store(static_cast<uint64_t>(pthread_self()));
  pthread_setname_np(pthread_self(), name_);
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = queue_.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      cv_.wait_until(lock, first->first);
      continue;
    }
    // The function is moved out before erase, which destroys the map node that first points at.
    std::function<void()> fn = std::move(first->second);
    queue_.erase(first);
    // Unlocked while fn runs, because fn may itself post to this thread and mu_ is not recursive.
    lock.unlock();
    try {
      fn();
    } catch (...) {
      // A handler's failure ends that handler only.
    }
    // Dropping the captures here, still unlocked, matters: they may hold the last reference to an
    // object whose destructor posts work to this same thread, and that would deadlock if mu_ were
    // already taken again.
    fn = nullptr;
    lock.lock();
  }
}

SerialThread& EventThread() {
  static SerialThread* thread = new SerialThread("ble-events");
  return *thread;
}

SerialThread& OperationThread() {
  static SerialThread* thread = new SerialThread("ble-ops");
  return *thread;
}

// ---- shared objects -------------------------------------------------------------------------

void SessionImpl::Close() {
  // The exchange lets one caller through, so handlers hear of the closing once even when two
  // threads close the session together.
  if (closed_.exchange(true)) return;
  auto handlers = handlers_.Snapshot();
  if (handlers.empty()) return;
  GattSession sender(shared_from_this());
  // The captured sender keeps the session alive until the handlers have run. The handler list was
  // copied when the session closed: one added later is not called, and one removed in the meantime
  // still is.
  EventThread().Post([sender, handlers] {
    for (const auto& h : handlers) (*h)(sender, GattSessionStatus::Closed);
  });
}

// The sink is moved out under the lock and called after it is released, so the sink may take other
// locks or call back into the request. Later answers find answered_ set and are dropped without an
// error to the caller.
void RequestImpl::Respond(Answer answer) {
  Sink sink;
  {
    std::lock_guard lock(mu_);
    if (answered_) return;
    answered_ = true;
    sink = std::move(sink_);
  }
  if (sink) sink(answer);
}

void RequestImpl::Hold() {
  std::lock_guard lock(mu_);
  ++holds_;
}

// Respond takes mu_ again, so it is called after the locked block has ended. If another thread
// answers in between, its answer wins, because Respond checks answered_ once more. A default
// Answer has the kind Unanswered.
void RequestImpl::Release() {
  bool unanswered = false;
  {
    std::lock_guard lock(mu_);
    if (holds_ > 0 && --holds_ == 0 && !answered_) unanswered = true;
  }
  if (unanswered) Respond(Answer{});
}

// Checks the request against the characteristic's properties on the calling thread, so a forbidden
// one is answered without reaching the event thread. A write is matched by its option: a
// characteristic with Write but not WriteWithoutResponse refuses a write without response with
// WriteNotPermitted.
void CharacteristicImpl::Deliver(const std::shared_ptr<CharacteristicImpl>& self,
                                 const std::shared_ptr<SessionImpl>& session,
                                 const std::shared_ptr<RequestImpl>& request, bool nullRequest) {
  using P = GattCharacteristicProperties;
  const P props = self->params_.CharacteristicProperties;
  const bool allowed = request->write()
                           ? HasFlag(props, request->option() == GattWriteOption::WriteWithResponse
                                                ? P::Write
                                                : P::WriteWithoutResponse)
                           : HasFlag(props, P::Read);
  if (!allowed) {
    request->Respond({RequestImpl::Answer::Kind::ProtocolError, {},
                      request->write() ? GattProtocolError::WriteNotPermitted : GattProtocolError::ReadNotPermitted});
    return;
  }
  // Held before it is posted, so the count is 1 when a handler starts. A deferral taken there
  // makes it 2, Release after the handlers brings it back to 1, and completing the deferral to 0.
  // If nobody has answered by then, the device gets Unanswered.
  request->Hold();
  EventThread().Post([self, session, request, nullRequest] {
    GattLocalCharacteristic sender(self);
    GattSession s(session);
    bool handled = false;
    if (request->write()) {
      // Each registered handler gets the same request through its own args object, and the first
      // to answer decides. The loop walks a snapshot, so a handler may add or remove handlers
      // without disturbing it.
      for (const auto& h : self->write_.Snapshot()) {
        GattWriteRequestedEventArgs args(s, request, nullRequest);
        (*h)(sender, args);
        handled = true;
      }
    } else {
      for (const auto& h : self->read_.Snapshot()) {
        GattReadRequestedEventArgs args(s, request, nullRequest);
        (*h)(sender, args);
        handled = true;
      }
    }
    // With no handler registered the request is answered at once with UnlikelyError; otherwise
    // Release would report it as Unanswered.
    if (!handled) request->Respond({RequestImpl::Answer::Kind::ProtocolError, {}, GattProtocolError::UnlikelyError});
    request->Release();
  });
}

void ServiceImpl::Add(std::shared_ptr<CharacteristicImpl> c) {
  std::lock_guard lock(mu_);
  characteristics_.push_back(std::move(c));
}

// Returns a copy, so the caller can walk the list while another thread adds to it.
std::vector<std::shared_ptr<CharacteristicImpl>> ServiceImpl::characteristics() const {
  std::lock_guard lock(mu_);
  return characteristics_;
}

std::shared_ptr<CharacteristicImpl> ServiceImpl::Find(const std::string& uuid) const {
  std::lock_guard lock(mu_);
  for (const auto& c : characteristics_)
    if (c->uuid() == uuid) return c;
  return nullptr;
}

// The new status is visible to status() and OnStatus before any handler runs. The event carries
// its own copy of status and error, so handlers see each transition in turn even if the status has
// moved on by the time they are called.
void ProviderImpl::SetStatus(GattServiceProviderAdvertisementStatus status, BluetoothError error, bool event) {
  status_.store(status);
  OnStatus(status);
  if (!event) return;
  // The lock fails when no shared_ptr owns the provider any more, as during its destruction. The
  // status is then stored but no event is posted.
  auto self = weak_from_this().lock();
  if (!self) return;
  auto handlers = statusHandlers_.Snapshot();
  if (handlers.empty()) return;
  GattServiceProviderAdvertisementStatusChangedEventArgs args{status, error};
  EventThread().Post([self, handlers, args] {
    GattServiceProvider sender(self);
    for (const auto& h : handlers) (*h)(sender, args);
  });
}

// Accepts exactly 8-4-4-4-12 hex digits with dashes at positions 8, 13, 18 and 23.
// "0000180F-0000-1000-8000-00805F9B34FB" comes back in lower case, while the same text in braces
// has 38 characters and gives none. Lower case lets ServiceImpl::Find compare plain strings.
std::optional<std::string> NormalUuid(const std::string& text) {
  if (text.size() != 36) return std::nullopt;
  std::string out = text;
  for (size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return out;
}

// The static initializer runs once, so a later change of the environment variable has no effect.
// "bluez" forces BlueZ even without an adapter. An unset or unknown value probes for an adapter
// and falls back to the simulation, and that probe blocks the first caller.
Backend& TheBackend() {
  static Backend* backend = [] {
    const char* forced = std::getenv("QEL_BLE_BACKEND");
    const std::string choice = forced ? forced : "";
    if (choice == "sim") return MakeSimBackend();
    if (choice == "bluez") return MakeBluezBackend(false);
    if (Backend* b = MakeBluezBackend(true)) return b;
    return MakeSimBackend();
  }();
  return *backend;
}

}  // namespace detail

namespace {

// 0x80004003 is the HRESULT E_POINTER. The cast keeps its bits in a signed 32-bit value, so it
// reads as the negative number -2147467261.
[[noreturn]] void NullHandle() { throw RuntimeError(static_cast<int32_t>(0x80004003u), "Invalid pointer"); }

}  // namespace

// ---- buffers --------------------------------------------------------------------------------

const std::string& Buffer::Bytes() const {
  // The result is a reference, so a null buffer needs an empty string that outlives the call; this
  // one is never freed.
  static const std::string* empty = new std::string();
  return bytes_ ? *bytes_ : *empty;
}

std::string DataReader::ReadBytes(uint32_t count) {
  // Checked before anything is read, so a failed read leaves the position where it was. 0x8000000B
  // is the HRESULT E_BOUNDS.
  if (count > UnconsumedBufferLength()) throw RuntimeError(static_cast<int32_t>(0x8000000Bu), "The operation attempted to access data outside the valid range");
  std::string out = buffer_.Bytes().substr(at_, count);
  at_ += count;
  return out;
}

// ---- sessions and requests ------------------------------------------------------------------

BluetoothDeviceId GattSession::DeviceId() const {
  if (!impl_) NullHandle();
  if (!impl_->deviceId()) throw RuntimeError(kHrDeviceNotAvailable, "The device is not available.");
  return BluetoothDeviceId(*impl_->deviceId());
}

GattSessionStatus GattSession::SessionStatus() const {
  if (!impl_) NullHandle();
  return impl_->status();
}

EventToken GattSession::SessionStatusChanged(
    std::function<void(const GattSession& sender, GattSessionStatus status)> handler) {
  if (!impl_) NullHandle();
  return impl_->handlers().Add(std::move(handler));
}

void GattSession::RemoveSessionStatusChanged(EventToken token) {
  if (impl_) impl_->handlers().Remove(token);
}

Deferral::~Deferral() { Complete(); }

void Deferral::Complete() {
  // Moving the pointer out leaves request_ empty, so a second Complete, or the destructor after an
  // explicit one, does not release the hold twice.
  if (auto r = std::move(request_)) r->Release();
}

uint32_t GattReadRequest::Offset() const {
  if (!impl_) NullHandle();
  return impl_->offset();
}

// Hands over the whole value whatever the request's offset is; the BlueZ sink cuts off the part
// before the offset itself.
void GattReadRequest::RespondWithValue(const Buffer& value) {
  if (!impl_) NullHandle();
  impl_->Respond({detail::RequestImpl::Answer::Kind::Value, value.Bytes(), 0});
}

void GattReadRequest::RespondWithProtocolError(uint8_t error) {
  if (!impl_) NullHandle();
  impl_->Respond({detail::RequestImpl::Answer::Kind::ProtocolError, {}, error});
}

Buffer GattWriteRequest::Value() const {
  if (!impl_) NullHandle();
  return Buffer(impl_->value());
}

uint32_t GattWriteRequest::Offset() const {
  if (!impl_) NullHandle();
  return impl_->offset();
}

GattWriteOption GattWriteRequest::Option() const {
  if (!impl_) NullHandle();
  return impl_->option();
}

void GattWriteRequest::Respond() {
  if (!impl_) NullHandle();
  impl_->Respond({detail::RequestImpl::Answer::Kind::Done, {}, 0});
}

void GattWriteRequest::RespondWithProtocolError(uint8_t error) {
  if (!impl_) NullHandle();
  impl_->Respond({detail::RequestImpl::Answer::Kind::ProtocolError, {}, error});
}

Deferral GattReadRequestedEventArgs::GetDeferral() {
  // The hold is taken before the Deferral exists, because the Deferral releases one when it
  // completes or is destroyed. The two must stay paired.
  request_->Hold();
  return Deferral(request_);
}

AsyncOp<GattReadRequest> GattReadRequestedEventArgs::GetRequestAsync() {
  // Completed at once, so a handler may wait for it on the event thread without depending on
  // another thread.
  return AsyncOp<GattReadRequest>::Completed(null_ ? GattReadRequest() : GattReadRequest(request_));
}

Deferral GattWriteRequestedEventArgs::GetDeferral() {
  request_->Hold();
  return Deferral(request_);
}

AsyncOp<GattWriteRequest> GattWriteRequestedEventArgs::GetRequestAsync() {
  return AsyncOp<GattWriteRequest>::Completed(null_ ? GattWriteRequest() : GattWriteRequest(request_));
}

// ---- the GATT server ------------------------------------------------------------------------

std::string GattLocalCharacteristic::Uuid() const {
  if (!impl_) NullHandle();
  return impl_->uuid();
}

GattCharacteristicProperties GattLocalCharacteristic::CharacteristicProperties() const {
  if (!impl_) NullHandle();
  return impl_->params().CharacteristicProperties;
}

EventToken GattLocalCharacteristic::ReadRequested(
    std::function<void(const GattLocalCharacteristic& sender, GattReadRequestedEventArgs& args)> handler) {
  if (!impl_) NullHandle();
  return impl_->readHandlers().Add(std::move(handler));
}

EventToken GattLocalCharacteristic::WriteRequested(
    std::function<void(const GattLocalCharacteristic& sender, GattWriteRequestedEventArgs& args)> handler) {
  if (!impl_) NullHandle();
  return impl_->writeHandlers().Add(std::move(handler));
}

void GattLocalCharacteristic::RemoveReadRequested(EventToken token) {
  if (impl_) impl_->readHandlers().Remove(token);
}

void GattLocalCharacteristic::RemoveWriteRequested(EventToken token) {
  if (impl_) impl_->writeHandlers().Remove(token);
}

std::string GattLocalService::Uuid() const {
  if (!impl_) NullHandle();
  return impl_->uuid();
}

// A bad UUID or a provider that is gone throws here, in the caller; failures found later arrive
// through the operation. The service holds its provider weakly, so keeping a service handle alone
// does not keep the provider alive.
AsyncOp<GattLocalCharacteristicResult> GattLocalService::CreateCharacteristicAsync(
    const std::string& uuid, const GattLocalCharacteristicParameters& parameters) {
  if (!impl_) NullHandle();
  auto provider = impl_->provider().lock();
  if (!provider) throw RuntimeError(kHrIllegalCall, "A method was called at an unexpected time.");
  const auto normal = detail::NormalUuid(uuid);
  if (!normal) throw RuntimeError(static_cast<int32_t>(0x80070057u), "The parameter is incorrect.");
  return provider->CreateCharacteristic(*normal, parameters);
}

std::vector<GattLocalCharacteristic> GattLocalService::Characteristics() const {
  std::vector<GattLocalCharacteristic> out;
  // A null handle gives an empty list here, unlike the other accessors of the service, which
  // throw.
  if (!impl_) return out;
  for (auto& c : impl_->characteristics()) out.emplace_back(c);
  return out;
}

AsyncOp<GattServiceProviderResult> GattServiceProvider::CreateAsync(const std::string& serviceUuid) {
  const auto normal = detail::NormalUuid(serviceUuid);
  if (!normal) throw RuntimeError(static_cast<int32_t>(0x80070057u), "The parameter is incorrect.");
  return detail::TheBackend().CreateProvider(*normal);
}

GattLocalService GattServiceProvider::Service() const {
  if (!impl_) NullHandle();
  return GattLocalService(impl_->service());
}

GattServiceProviderAdvertisementStatus GattServiceProvider::AdvertisementStatus() const {
  if (!impl_) NullHandle();
  return impl_->ReadStatus();
}

EventToken GattServiceProvider::AdvertisementStatusChanged(
    std::function<void(const GattServiceProvider& sender,
                       const GattServiceProviderAdvertisementStatusChangedEventArgs& args)>
        handler) {
  if (!impl_) NullHandle();
  return impl_->statusHandlers().Add(std::move(handler));
}

void GattServiceProvider::RemoveAdvertisementStatusChanged(EventToken token) {
  if (impl_) impl_->statusHandlers().Remove(token);
}

void GattServiceProvider::StartAdvertising(const GattServiceProviderAdvertisingParameters& parameters) {
  if (!impl_) NullHandle();
  impl_->Start(parameters);
}

void GattServiceProvider::StopAdvertising() {
  if (!impl_) NullHandle();
  impl_->Stop();
}

// ---- radios ---------------------------------------------------------------------------------

AsyncOp<RadioAccessStatus> Radio::RequestAccessAsync() { return detail::TheBackend().RequestAccess(); }

AsyncOp<std::vector<Radio>> Radio::GetRadiosAsync() { return detail::TheBackend().GetRadios(); }

RadioKind Radio::Kind() const {
  if (!impl_) NullHandle();
  return impl_->Kind();
}

RadioState Radio::State() const {
  if (!impl_) NullHandle();
  return impl_->State();
}

std::string Radio::Name() const {
  if (!impl_) NullHandle();
  return impl_->Name();
}

AsyncOp<RadioAccessStatus> Radio::SetStateAsync(RadioState state) {
  if (!impl_) NullHandle();
  return impl_->SetState(state);
}

std::string BackendName() { return detail::TheBackend().Name(); }

}  // namespace platform::ble
