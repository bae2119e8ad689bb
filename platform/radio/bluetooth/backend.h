#pragma once
// What the two Bluetooth LE back-ends share: the objects behind the handles of bluetooth.h,
// the event thread that delivers every event, and the back-end interface.
//
// Lifetimes: handles hold their objects; a back-end keeps what it needs of them (a provider
// weakly, its sessions strongly while they are open). The event and operation threads and the
// back-end itself are never destroyed, so that a worker still running while the process ends
// finds them in place.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/radio/bluetooth.h"

namespace platform::ble::detail {

// A serial thread that runs what is posted to it, in order; started on first use.
class SerialThread {
 public:
  explicit SerialThread(const char* name) : name_(name) {}
  void Post(std::function<void()> fn);
  // Runs fn after ms of real time (on this thread, in due-time order).
  void PostDelayed(int ms, std::function<void()> fn);
  bool OnThisThread() const;

 private:
  void Run();
  const char* name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> queue_;
  bool started_ = false;
  std::atomic<uint64_t> threadId_{0};
};

// Events of the GATT server and the radios.
SerialThread& EventThread();
// Completions of asynchronous operations (never the event thread, so that a handler may wait
// for an operation).
SerialThread& OperationThread();

// Handlers of one event, called outside any lock of the object that fires them.
template <class Fn>
class HandlerList {
 public:
  EventToken Add(Fn fn) {
    std::lock_guard lock(mu_);
    const EventToken token = ++next_;
    handlers_.emplace(token, std::make_shared<Fn>(std::move(fn)));
    return token;
  }
  void Remove(EventToken token) {
    std::lock_guard lock(mu_);
    handlers_.erase(token);
  }
  std::vector<std::shared_ptr<Fn>> Snapshot() const {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Fn>> out;
    for (const auto& [token, fn] : handlers_) out.push_back(fn);
    return out;
  }
  bool Empty() const {
    std::lock_guard lock(mu_);
    return handlers_.empty();
  }

 private:
  mutable std::mutex mu_;
  EventToken next_ = 0;
  std::map<EventToken, std::shared_ptr<Fn>> handlers_;
};

class SessionImpl : public std::enable_shared_from_this<SessionImpl> {
 public:
  using Handler = std::function<void(const GattSession&, GattSessionStatus)>;
  // deviceId: none when it cannot be read.
  explicit SessionImpl(std::optional<std::string> deviceId) : deviceId_(std::move(deviceId)) {}

  const std::optional<std::string>& deviceId() const { return deviceId_; }
  GattSessionStatus status() const { return closed_.load() ? GattSessionStatus::Closed : GattSessionStatus::Active; }
  HandlerList<Handler>& handlers() { return handlers_; }
  // Marks the session closed (once) and posts its handlers to the event thread.
  void Close();

 private:
  std::optional<std::string> deviceId_;
  std::atomic<bool> closed_{false};
  HandlerList<Handler> handlers_;
};

// One read or write of a device, answered once.
class RequestImpl : public std::enable_shared_from_this<RequestImpl> {
 public:
  struct Answer {
    enum class Kind { Value, Done, ProtocolError, Unanswered };
    Kind kind = Kind::Unanswered;
    std::string value;      // Value
    uint8_t protocolError = 0;
  };
  using Sink = std::function<void(const Answer&)>;

  RequestImpl(bool write, uint32_t offset, std::string value, GattWriteOption option, Sink sink)
      : write_(write), offset_(offset), value_(std::move(value)), option_(option), sink_(std::move(sink)) {}

  bool write() const { return write_; }
  uint32_t offset() const { return offset_; }
  const std::string& value() const { return value_; }
  GattWriteOption option() const { return option_; }

  // The first answer goes to the sink.
  void Respond(Answer answer);
  // A hold keeps the request open: one while the handler runs, one per deferral. When the last
  // goes and nothing was answered, the device is told so (Unanswered).
  void Hold();
  void Release();

 private:
  const bool write_;
  const uint32_t offset_;
  const std::string value_;
  const GattWriteOption option_;
  std::mutex mu_;
  Sink sink_;
  bool answered_ = false;
  int holds_ = 0;
};

class CharacteristicImpl {
 public:
  using ReadHandler = std::function<void(const GattLocalCharacteristic&, GattReadRequestedEventArgs&)>;
  using WriteHandler = std::function<void(const GattLocalCharacteristic&, GattWriteRequestedEventArgs&)>;

  CharacteristicImpl(std::string uuid, GattLocalCharacteristicParameters params)
      : uuid_(std::move(uuid)), params_(params) {}

  const std::string& uuid() const { return uuid_; }
  const GattLocalCharacteristicParameters& params() const { return params_; }
  HandlerList<ReadHandler>& readHandlers() { return read_; }
  HandlerList<WriteHandler>& writeHandlers() { return write_; }

  // Posts the request to the event thread. A request the characteristic does not allow, or
  // one without a handler, is answered with a protocol error; nullRequest: the handler's
  // GetRequestAsync gives a null request.
  static void Deliver(const std::shared_ptr<CharacteristicImpl>& self, const std::shared_ptr<SessionImpl>& session,
                      const std::shared_ptr<RequestImpl>& request, bool nullRequest);

 private:
  const std::string uuid_;
  const GattLocalCharacteristicParameters params_;
  HandlerList<ReadHandler> read_;
  HandlerList<WriteHandler> write_;
};

class ServiceImpl {
 public:
  ServiceImpl(std::string uuid, std::weak_ptr<ProviderImpl> provider)
      : uuid_(std::move(uuid)), provider_(std::move(provider)) {}
  const std::string& uuid() const { return uuid_; }
  std::weak_ptr<ProviderImpl> provider() const { return provider_; }
  void Add(std::shared_ptr<CharacteristicImpl> c);
  std::vector<std::shared_ptr<CharacteristicImpl>> characteristics() const;
  std::shared_ptr<CharacteristicImpl> Find(const std::string& uuid) const;

 private:
  const std::string uuid_;
  const std::weak_ptr<ProviderImpl> provider_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<CharacteristicImpl>> characteristics_;
};

// What both back-ends share of a provider: its service, its status and their events.
class ProviderImpl : public std::enable_shared_from_this<ProviderImpl> {
 public:
  using StatusHandler = std::function<void(const GattServiceProvider&,
                                           const GattServiceProviderAdvertisementStatusChangedEventArgs&)>;
  explicit ProviderImpl(std::string uuid) : uuid_(std::move(uuid)) {}
  virtual ~ProviderImpl() = default;
  // Made after construction (the service holds the provider weakly).
  void InitService() { service_ = std::make_shared<ServiceImpl>(uuid_, weak_from_this()); }

  const std::string& uuid() const { return uuid_; }
  const std::shared_ptr<ServiceImpl>& service() const { return service_; }
  GattServiceProviderAdvertisementStatus status() const { return status_.load(); }
  HandlerList<StatusHandler>& statusHandlers() { return statusHandlers_; }
  bool Advertising() const {
    const auto s = status_.load();
    return s == GattServiceProviderAdvertisementStatus::Started ||
           s == GattServiceProviderAdvertisementStatus::StartedWithoutAllAdvertisementData;
  }

  virtual AsyncOp<GattLocalCharacteristicResult> CreateCharacteristic(const std::string& uuid,
                                                                      const GattLocalCharacteristicParameters& p) = 0;
  virtual GattServiceProviderAdvertisementStatus ReadStatus() { return status(); }
  virtual void Start(const GattServiceProviderAdvertisingParameters& p) = 0;
  virtual void Stop() = 0;

  // Sets the status; with event, posts the handlers with it to the event thread.
  void SetStatus(GattServiceProviderAdvertisementStatus status, BluetoothError error, bool event = true);

 protected:
  // Called by SetStatus with the new status, before the event is posted.
  virtual void OnStatus(GattServiceProviderAdvertisementStatus status) {}

 private:
  const std::string uuid_;
  std::shared_ptr<ServiceImpl> service_;
  std::atomic<GattServiceProviderAdvertisementStatus> status_{GattServiceProviderAdvertisementStatus::Created};
  HandlerList<StatusHandler> statusHandlers_;
};

class RadioImpl {
 public:
  virtual ~RadioImpl() = default;
  virtual RadioKind Kind() const = 0;
  virtual RadioState State() const = 0;
  virtual std::string Name() const = 0;
  virtual AsyncOp<RadioAccessStatus> SetState(RadioState state) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string Name() const = 0;
  virtual AsyncOp<GattServiceProviderResult> CreateProvider(const std::string& uuid) = 0;
  virtual AsyncOp<RadioAccessStatus> RequestAccess() = 0;
  virtual AsyncOp<std::vector<Radio>> GetRadios() = 0;
};

// The process's back-end, chosen on first use (never destroyed).
Backend& TheBackend();
// The back-ends; null when BlueZ has no adapter (or no system bus answers).
Backend* MakeSimBackend();
Backend* MakeBluezBackend(bool requireAdapter);

// Lower-case UUID text; none when the text is not a UUID.
std::optional<std::string> NormalUuid(const std::string& text);

}  // namespace platform::ble::detail
