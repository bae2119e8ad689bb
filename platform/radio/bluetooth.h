#pragma once
// Bluetooth LE: a GATT server (service provider, local service and characteristics, read and
// write requests with the writer's session) and the radios, shaped like the system's runtime
// calls. Texts are UTF-8; values are byte strings.
//
// Two back-ends stand behind these calls, chosen once per process: the simulated air
// (bluetooth_air.h), shared by every process on one system root, and BlueZ over D-Bus.
// QEL_BLE_BACKEND=sim or =bluez forces one; otherwise BlueZ is used when org.bluez on the
// system bus has an adapter, the simulated air when not.
//
// Events (status changes, read and write requests, session changes) and the completions of
// asynchronous operations come on the back-end's own threads, never inside the caller's call.
// Objects are reference handles (copies share one object); a default-constructed handle is
// "null" and tests false.
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ble {

// A failed runtime call. hr is the HRESULT, what() its message.
class RuntimeError : public std::runtime_error {
 public:
  RuntimeError(int32_t hr, const std::string& message) : std::runtime_error(message), hr_(hr) {}
  int32_t hr() const { return hr_; }

 private:
  int32_t hr_;
};

inline constexpr int32_t kHrTimeout = static_cast<int32_t>(0x800705B4u);        // ERROR_TIMEOUT
inline constexpr int32_t kHrIllegalCall = static_cast<int32_t>(0x8000000Eu);    // E_ILLEGAL_METHOD_CALL
inline constexpr int32_t kHrDeviceNotAvailable = static_cast<int32_t>(0x800710DFu);
inline constexpr int32_t kHrAccessDenied = static_cast<int32_t>(0x80070005u);
inline constexpr int32_t kHrFail = static_cast<int32_t>(0x80004005u);

using EventToken = int64_t;  // 0 is no subscription

// Numbers as the runtime's.
enum class BluetoothError : int32_t {
  Success = 0,
  RadioNotAvailable = 1,
  ResourceInUse = 2,
  DeviceNotConnected = 3,
  OtherError = 4,
  DisabledByPolicy = 5,
  NotSupported = 6,
  DisabledByUser = 7,
  ConsentRequired = 8,
  TransportNotSupported = 9,
};

enum class GattServiceProviderAdvertisementStatus : int32_t {
  Created = 0,
  Stopped = 1,
  Started = 2,
  Aborted = 3,
  StartedWithoutAllAdvertisementData = 4,
};

// Flags.
enum class GattCharacteristicProperties : uint32_t {
  None = 0,
  Broadcast = 1,
  Read = 2,
  WriteWithoutResponse = 4,
  Write = 8,
  Notify = 0x10,
  Indicate = 0x20,
};
constexpr GattCharacteristicProperties operator|(GattCharacteristicProperties a, GattCharacteristicProperties b) {
  return static_cast<GattCharacteristicProperties>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr bool HasFlag(GattCharacteristicProperties set, GattCharacteristicProperties flag) {
  return (static_cast<uint32_t>(set) & static_cast<uint32_t>(flag)) != 0;
}

enum class GattProtectionLevel : int32_t {
  Plain = 0,
  AuthenticationRequired = 1,
  EncryptionRequired = 2,
  EncryptionAndAuthenticationRequired = 3,
};
enum class GattWriteOption : int32_t { WriteWithResponse = 0, WriteWithoutResponse = 1 };
enum class GattSessionStatus : int32_t { Closed = 0, Active = 1 };

// ATT protocol error codes a request may be answered with.
namespace GattProtocolError {
inline constexpr uint8_t InvalidHandle = 0x01;
inline constexpr uint8_t ReadNotPermitted = 0x02;
inline constexpr uint8_t WriteNotPermitted = 0x03;
inline constexpr uint8_t InvalidOffset = 0x07;
inline constexpr uint8_t AttributeNotFound = 0x0A;
inline constexpr uint8_t InvalidAttributeValueLength = 0x0D;
inline constexpr uint8_t UnlikelyError = 0x0E;
inline constexpr uint8_t InsufficientResources = 0x11;
}  // namespace GattProtocolError

// ---- asynchronous operations ------------------------------------------------------------

// Longest wait of get(): an operation that has not ended by then fails with kHrTimeout, so
// no caller waits for ever on a back-end that lost its way.
inline constexpr int kAwaitLimitMs = 60000;

// One asynchronous runtime operation, ended by the back-end on one of its threads.
template <class T>
class AsyncOp {
 public:
  AsyncOp() : state_(std::make_shared<State>()) {}

  static AsyncOp Completed(T value) {
    AsyncOp op;
    op.Complete(std::move(value));
    return op;
  }

  bool Done() const {
    std::lock_guard lock(state_->mu);
    return state_->done;
  }
  // Waits for the end: the result, or the operation's RuntimeError.
  T get() const {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_for(lock, std::chrono::milliseconds(kAwaitLimitMs), [&] { return state_->done; }))
      throw RuntimeError(kHrTimeout, "This operation returned because the timeout period expired.");
    // A new error object for every waiter: none is shared between threads.
    if (state_->failed) throw RuntimeError(state_->hr, state_->message);
    return *state_->value;
  }

  // Back-ends: end the operation (the first end counts).
  void Complete(T value) const {
    {
      std::lock_guard lock(state_->mu);
      if (state_->done) return;
      state_->value = std::move(value);
      state_->done = true;
    }
    state_->cv.notify_all();
  }
  void Fail(int32_t hr, const std::string& message) const {
    {
      std::lock_guard lock(state_->mu);
      if (state_->done) return;
      state_->failed = true;
      state_->hr = hr;
      state_->message = message;
      state_->done = true;
    }
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> value;
    bool failed = false;
    int32_t hr = 0;
    std::string message;
  };
  std::shared_ptr<State> state_;
};

// ---- buffers ----------------------------------------------------------------------------

// A runtime buffer of bytes; a default one is absent.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::string bytes) : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
  uint32_t Length() const { return bytes_ ? static_cast<uint32_t>(bytes_->size()) : 0; }
  // The bytes; empty for an absent buffer.
  const std::string& Bytes() const;
  explicit operator bool() const { return bytes_ != nullptr; }

 private:
  std::shared_ptr<const std::string> bytes_;
};

// Reads bytes out of a buffer, front to back.
class DataReader {
 public:
  static DataReader FromBuffer(const Buffer& buffer) { return DataReader(buffer); }
  uint32_t UnconsumedBufferLength() const { return buffer_.Length() - at_; }
  // Throws RuntimeError when fewer bytes are left.
  std::string ReadBytes(uint32_t count);

 private:
  explicit DataReader(Buffer buffer) : buffer_(std::move(buffer)) {}
  Buffer buffer_;
  uint32_t at_ = 0;
};

// Collects bytes into a new buffer.
class DataWriter {
 public:
  void WriteBytes(std::string_view bytes) { bytes_.append(bytes); }
  Buffer DetachBuffer() { return Buffer(std::move(bytes_)); }

 private:
  std::string bytes_;
};

namespace detail {
class SessionImpl;
class RequestImpl;
class CharacteristicImpl;
class ServiceImpl;
class ProviderImpl;
class RadioImpl;
}  // namespace detail

// ---- sessions and requests ----------------------------------------------------------------

class BluetoothDeviceId {
 public:
  explicit BluetoothDeviceId(std::string id) : id_(std::move(id)) {}
  const std::string& Id() const { return id_; }

 private:
  std::string id_;
};

// The connection of one remote device (a central) to this GATT server.
class GattSession {
 public:
  GattSession() = default;
  explicit GattSession(std::shared_ptr<detail::SessionImpl> impl) : impl_(std::move(impl)) {}

  // Throws RuntimeError when the device's id cannot be read.
  BluetoothDeviceId DeviceId() const;
  GattSessionStatus SessionStatus() const;
  // Runs on a back-end thread when the session closes. A handler added after the close is
  // not called.
  EventToken SessionStatusChanged(std::function<void(const GattSession& sender, GattSessionStatus status)> handler);
  void RemoveSessionStatusChanged(EventToken token);

  explicit operator bool() const { return impl_ != nullptr; }
  bool operator==(const GattSession& other) const { return impl_ == other.impl_; }
  // The same session for every copy; for comparisons after the handle is gone.
  const void* Identity() const { return impl_.get(); }

 private:
  std::shared_ptr<detail::SessionImpl> impl_;
};

// Keeps a request open after its handler returned, until Complete.
class Deferral {
 public:
  Deferral() = default;
  explicit Deferral(std::shared_ptr<detail::RequestImpl> request) : request_(std::move(request)) {}
  Deferral(Deferral&& other) noexcept = default;
  Deferral& operator=(Deferral&& other) noexcept = default;
  Deferral(const Deferral&) = delete;
  Deferral& operator=(const Deferral&) = delete;
  ~Deferral();
  // Idempotent. A request that was not answered when its last hold goes is failed to the
  // device (it sees no value).
  void Complete();

 private:
  std::shared_ptr<detail::RequestImpl> request_;
};

class GattReadRequest {
 public:
  GattReadRequest() = default;
  explicit GattReadRequest(std::shared_ptr<detail::RequestImpl> impl) : impl_(std::move(impl)) {}
  uint32_t Offset() const;
  // The first answer counts; later ones are ignored.
  void RespondWithValue(const Buffer& value);
  void RespondWithProtocolError(uint8_t error);
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  std::shared_ptr<detail::RequestImpl> impl_;
};

class GattWriteRequest {
 public:
  GattWriteRequest() = default;
  explicit GattWriteRequest(std::shared_ptr<detail::RequestImpl> impl) : impl_(std::move(impl)) {}
  Buffer Value() const;
  uint32_t Offset() const;
  GattWriteOption Option() const;
  // A write with response is answered once; a write without response has no answer (the
  // calls are ignored).
  void Respond();
  void RespondWithProtocolError(uint8_t error);
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  std::shared_ptr<detail::RequestImpl> impl_;
};

class GattReadRequestedEventArgs {
 public:
  GattReadRequestedEventArgs(GattSession session, std::shared_ptr<detail::RequestImpl> request, bool null)
      : session_(std::move(session)), request_(std::move(request)), null_(null) {}
  GattSession Session() const { return session_; }
  Deferral GetDeferral();
  // Completes on a back-end thread; a null request when the runtime has none to give.
  AsyncOp<GattReadRequest> GetRequestAsync();

 private:
  GattSession session_;
  std::shared_ptr<detail::RequestImpl> request_;
  bool null_;
};

class GattWriteRequestedEventArgs {
 public:
  GattWriteRequestedEventArgs(GattSession session, std::shared_ptr<detail::RequestImpl> request, bool null)
      : session_(std::move(session)), request_(std::move(request)), null_(null) {}
  GattSession Session() const { return session_; }
  Deferral GetDeferral();
  AsyncOp<GattWriteRequest> GetRequestAsync();

 private:
  GattSession session_;
  std::shared_ptr<detail::RequestImpl> request_;
  bool null_;
};

// ---- the GATT server --------------------------------------------------------------------

struct GattLocalCharacteristicParameters {
  GattCharacteristicProperties CharacteristicProperties = GattCharacteristicProperties::None;
  GattProtectionLevel ReadProtectionLevel = GattProtectionLevel::Plain;
  GattProtectionLevel WriteProtectionLevel = GattProtectionLevel::Plain;
};

// A characteristic of a local service. Requests of devices come as events on a back-end
// thread; a characteristic without a handler for a request answers it with an error.
class GattLocalCharacteristic {
 public:
  GattLocalCharacteristic() = default;
  explicit GattLocalCharacteristic(std::shared_ptr<detail::CharacteristicImpl> impl) : impl_(std::move(impl)) {}

  std::string Uuid() const;
  GattCharacteristicProperties CharacteristicProperties() const;
  EventToken ReadRequested(
      std::function<void(const GattLocalCharacteristic& sender, GattReadRequestedEventArgs& args)> handler);
  EventToken WriteRequested(
      std::function<void(const GattLocalCharacteristic& sender, GattWriteRequestedEventArgs& args)> handler);
  void RemoveReadRequested(EventToken token);
  void RemoveWriteRequested(EventToken token);

  explicit operator bool() const { return impl_ != nullptr; }
  const std::shared_ptr<detail::CharacteristicImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<detail::CharacteristicImpl> impl_;
};

struct GattLocalCharacteristicResult {
  BluetoothError Error = BluetoothError::OtherError;
  GattLocalCharacteristic Characteristic;  // null unless Error is Success
};

class GattLocalService {
 public:
  GattLocalService() = default;
  explicit GattLocalService(std::shared_ptr<detail::ServiceImpl> impl) : impl_(std::move(impl)) {}

  std::string Uuid() const;
  AsyncOp<GattLocalCharacteristicResult> CreateCharacteristicAsync(const std::string& uuid,
                                                                   const GattLocalCharacteristicParameters& parameters);
  std::vector<GattLocalCharacteristic> Characteristics() const;

  explicit operator bool() const { return impl_ != nullptr; }

 private:
  std::shared_ptr<detail::ServiceImpl> impl_;
};

struct GattServiceProviderAdvertisingParameters {
  bool IsConnectable = false;
  bool IsDiscoverable = false;
};

struct GattServiceProviderAdvertisementStatusChangedEventArgs {
  GattServiceProviderAdvertisementStatus Status = GattServiceProviderAdvertisementStatus::Created;
  BluetoothError Error = BluetoothError::Success;
};

class GattServiceProvider;

struct GattServiceProviderResult;

// One primary service this program offers, and its advertisement. The service can be reached
// by devices while the advertisement runs (Started or StartedWithoutAllAdvertisementData).
// Dropping the last handle withdraws it.
class GattServiceProvider {
 public:
  GattServiceProvider() = default;
  explicit GattServiceProvider(std::shared_ptr<detail::ProviderImpl> impl) : impl_(std::move(impl)) {}

  // The UUID as text, "5b3e4f10-9d8c-4a7b-b1e2-000000000001" (lower case).
  static AsyncOp<GattServiceProviderResult> CreateAsync(const std::string& serviceUuid);

  GattLocalService Service() const;
  // Throws RuntimeError when the status cannot be read.
  GattServiceProviderAdvertisementStatus AdvertisementStatus() const;
  EventToken AdvertisementStatusChanged(
      std::function<void(const GattServiceProvider& sender,
                         const GattServiceProviderAdvertisementStatusChangedEventArgs& args)>
          handler);
  void RemoveAdvertisementStatusChanged(EventToken token);
  // Starting reports its outcome as status events; both calls throw RuntimeError when the
  // runtime refuses them.
  void StartAdvertising(const GattServiceProviderAdvertisingParameters& parameters);
  void StopAdvertising();

  explicit operator bool() const { return impl_ != nullptr; }
  bool operator==(const GattServiceProvider& other) const { return impl_ == other.impl_; }

 private:
  std::shared_ptr<detail::ProviderImpl> impl_;
};

struct GattServiceProviderResult {
  BluetoothError Error = BluetoothError::OtherError;
  GattServiceProvider ServiceProvider;  // null unless Error is Success
};

// ---- radios -----------------------------------------------------------------------------

enum class RadioAccessStatus : int32_t { Unspecified = 0, Allowed = 1, DeniedByUser = 2, DeniedBySystem = 3 };
enum class RadioKind : int32_t { Other = 0, WiFi = 1, MobileBroadband = 2, Bluetooth = 3, FM = 4 };
enum class RadioState : int32_t { Unknown = 0, On = 1, Off = 2, Disabled = 3 };

class Radio {
 public:
  Radio() = default;
  explicit Radio(std::shared_ptr<detail::RadioImpl> impl) : impl_(std::move(impl)) {}

  // Whether this program may switch the radios.
  static AsyncOp<RadioAccessStatus> RequestAccessAsync();
  static AsyncOp<std::vector<Radio>> GetRadiosAsync();

  RadioKind Kind() const;
  RadioState State() const;
  std::string Name() const;
  AsyncOp<RadioAccessStatus> SetStateAsync(RadioState state);

  explicit operator bool() const { return impl_ != nullptr; }

 private:
  std::shared_ptr<detail::RadioImpl> impl_;
};

// "sim" or "bluez": the back-end this process uses (chosen on the first call).
std::string BackendName();

}  // namespace platform::ble
