#pragma once
// Wi-Fi Direct runtime: device information and pairing, the device watcher, Wi-Fi Direct
// devices (links), the advertisement publisher and the connection listener. Shaped like the
// system's runtime calls; backed by the simulated air (wifi_direct_air.h), shared by every
// process on one system root. Events are delivered on the air's own threads, never inside
// the caller's call. Texts are UTF-8.
//
// Objects are reference handles (copies share one object); a default-constructed handle is
// "null" (the runtime's null result) and tests false; calls on a null handle throw
// RuntimeError (E_POINTER). Each object keeps the air of the system root it was made on.
// Tests script what these calls see through wifi_direct_air.h.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::wfd {

// A failed runtime call. hr is the HRESULT, what() its message.
class RuntimeError : public std::runtime_error {
 public:
  RuntimeError(int32_t hr, const std::string& message) : std::runtime_error(message), hr_(hr) {}
  int32_t hr() const { return hr_; }

 private:
  int32_t hr_;
};

using EventToken = int64_t;  // 0 is no subscription

// ---- asynchronous operations ------------------------------------------------------------

enum class AsyncStatus { Started = 0, Completed = 1, Canceled = 2, Error = 3 };

namespace detail {
struct AsyncState;  // shared between the operation's handles and the air
}

// One asynchronous runtime operation. It never blocks by itself: callers wait with their own
// clock (poll Status, or subscribe Completed). Cancel on an operation still Started makes it
// Canceled; later completions of the air are then dropped.
template <class T>
class AsyncOp {
 public:
  AsyncOp() = default;
  explicit AsyncOp(std::shared_ptr<detail::AsyncState> state) : state_(std::move(state)) {}

  AsyncStatus Status() const;
  void Cancel();
  // Completed: the result. Error: throws its RuntimeError. Started or Canceled: throws
  // RuntimeError (E_ILLEGAL_METHOD_CALL).
  T GetResults() const;
  // Runs once on an air thread when the operation leaves Started (at once, on an air thread,
  // when it already has). A second handler replaces the first.
  void Completed(std::function<void(AsyncStatus)> handler);

  explicit operator bool() const { return state_ != nullptr; }
  const std::shared_ptr<detail::AsyncState>& state() const { return state_; }

 private:
  std::shared_ptr<detail::AsyncState> state_;
};

// ---- devices and pairing ----------------------------------------------------------------

enum class DeviceInformationKind { Unknown = 0, AssociationEndpoint = 5 };
enum class DeviceSelectorType { DeviceInterface = 0, AssociationEndpoint = 1 };

// Status numbers as the runtime's (0 Paired, 3 AlreadyPaired, others refusals).
enum class DevicePairingResultStatus : int32_t {
  Paired = 0,
  NotReadyToPair = 1,
  NotPaired = 2,
  AlreadyPaired = 3,
  ConnectionRejected = 4,
  TooManyConnections = 5,
  HardwareFailure = 6,
  AuthenticationTimeout = 7,
  AuthenticationNotAllowed = 8,
  AuthenticationFailure = 9,
  NoSupportedProfiles = 10,
  ProtectionLevelCouldNotBeMet = 11,
  AccessDenied = 12,
  InvalidCeremonyData = 13,
  PairingCanceled = 14,
  OperationAlreadyInProgress = 15,
  RequiredHandlerNotRegistered = 16,
  RejectedByHandler = 17,
  RemoteDeviceHasAssociation = 18,
  Failed = 19,
};
enum class DeviceUnpairingResultStatus : int32_t {
  Unpaired = 0,
  AlreadyUnpaired = 1,
  OperationAlreadyInProgress = 2,
  AccessDenied = 3,
  Failed = 4,
};

// Flags.
enum class DevicePairingKinds : uint32_t {
  None = 0,
  ConfirmOnly = 1,
  DisplayPin = 2,
  ProvidePin = 4,
  ConfirmPinMatch = 8,
  PushButton = 0x10,
};
enum class DevicePairingProtectionLevel { Default = 0, None = 1, Encryption = 2, EncryptionAndAuthentication = 3 };

enum class PreferredPairingProcedure { GroupOwnerNegotiation = 0, Invitation = 1 };

struct ConnectionParameters {
  int16_t GroupOwnerIntent = 0;  // 0..15
  wfd::PreferredPairingProcedure PreferredPairingProcedure = wfd::PreferredPairingProcedure::GroupOwnerNegotiation;
};

class PairingRequestedEventArgs {
 public:
  DevicePairingKinds PairingKind() const;
  // Accepts the request (no PIN).
  void Accept();

  explicit PairingRequestedEventArgs(std::shared_ptr<struct PairingRequestState> state);

 private:
  std::shared_ptr<struct PairingRequestState> state_;
};

struct DevicePairingResult {
  DevicePairingResultStatus Status = DevicePairingResultStatus::Failed;
};
struct DeviceUnpairingResult {
  DeviceUnpairingResultStatus Status = DeviceUnpairingResultStatus::Failed;
};

class DeviceInformationImpl;

// The pairing of one device; its Custom pairing carries the PairingRequested event.
class DeviceInformationPairing {
 public:
  DeviceInformationPairing() = default;
  explicit DeviceInformationPairing(std::shared_ptr<DeviceInformationImpl> device) : device_(std::move(device)) {}

  bool IsPaired() const;
  bool CanPair() const;

  // The custom pairing: handlers of PairingRequested run on an air thread while PairAsync
  // runs; a pairing whose handler does not accept fails with RejectedByHandler (or
  // RequiredHandlerNotRegistered without a handler).
  EventToken PairingRequested(std::function<void(PairingRequestedEventArgs&)> handler);
  void RemovePairingRequested(EventToken token);
  AsyncOp<DevicePairingResult> PairAsync(DevicePairingKinds kinds, DevicePairingProtectionLevel minProtection,
                                         const ConnectionParameters& settings);

  AsyncOp<DeviceUnpairingResult> UnpairAsync();

 private:
  std::shared_ptr<DeviceInformationImpl> device_;
};

class DeviceInformation {
 public:
  DeviceInformation() = default;
  explicit DeviceInformation(std::shared_ptr<DeviceInformationImpl> impl) : impl_(std::move(impl)) {}

  std::string Id() const;
  std::string Name() const;
  DeviceInformationKind Kind() const;
  DeviceInformationPairing Pairing() const { return DeviceInformationPairing(impl_); }

  // Null result when the air knows no such device (or by script).
  static AsyncOp<DeviceInformation> CreateFromIdAsync(const std::string& id,
                                                      const std::vector<std::string>& additionalProperties,
                                                      DeviceInformationKind kind);
  // The devices that match an AQS text (the Wi-Fi Direct selector, optionally with
  // " AND System.Devices.Aep.IsPaired:=System.StructuredQueryType.Boolean#True").
  static AsyncOp<std::vector<DeviceInformation>> FindAllAsync(const std::string& aqs);

  explicit operator bool() const { return impl_ != nullptr; }
  const std::shared_ptr<DeviceInformationImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<DeviceInformationImpl> impl_;
};

struct DeviceInformationUpdate {
  std::string Id;
};

enum class DeviceWatcherStatus { Created = 0, Started = 1, EnumerationCompleted = 2, Stopping = 3, Stopped = 4, Aborted = 5 };

class DeviceWatcherImpl;

// Watches the air's Wi-Fi Direct peers in range. Added for every peer in range at Start and
// for each one that comes later; Removed when one leaves.
class DeviceWatcher {
 public:
  DeviceWatcher() = default;
  explicit DeviceWatcher(std::shared_ptr<DeviceWatcherImpl> impl) : impl_(std::move(impl)) {}

  static DeviceWatcher Create(const std::string& aqsFilter, const std::vector<std::string>& additionalProperties,
                              DeviceInformationKind kind);

  EventToken Added(std::function<void(const DeviceInformation&)> handler);
  EventToken Removed(std::function<void(const DeviceInformationUpdate&)> handler);
  EventToken Updated(std::function<void(const DeviceInformationUpdate&)> handler);
  EventToken EnumerationCompleted(std::function<void()> handler);
  void RemoveHandler(EventToken token);

  // Start on a started watcher throws RuntimeError (E_ILLEGAL_STATE_CHANGE).
  void Start();
  void Stop();
  DeviceWatcherStatus Status() const;

  explicit operator bool() const { return impl_ != nullptr; }

 private:
  std::shared_ptr<DeviceWatcherImpl> impl_;
};

// ---- Wi-Fi Direct devices (links) -------------------------------------------------------

enum class ConnectionStatus { Disconnected = 0, Connected = 1 };

// A host name as the runtime shows it (an IPv4 or IPv6 address text).
struct HostName {
  std::string DisplayName;
};
struct EndpointPair {
  std::optional<HostName> LocalHostName;
  std::optional<HostName> RemoteHostName;
};

class WiFiDirectDeviceImpl;

// One Wi-Fi Direct link to a peer. Close ends the link (the peer sees it drop).
class WiFiDirectDevice {
 public:
  WiFiDirectDevice() = default;
  explicit WiFiDirectDevice(std::shared_ptr<WiFiDirectDeviceImpl> impl) : impl_(std::move(impl)) {}

  static std::string GetDeviceSelector(DeviceSelectorType type);
  // Opens the link to a peer (joins its group, or lets it join the PC's group as the
  // parameters' group-owner intent decides). Null result when the link cannot be made.
  static AsyncOp<WiFiDirectDevice> FromIdAsync(const std::string& deviceId);
  static AsyncOp<WiFiDirectDevice> FromIdAsync(const std::string& deviceId, const ConnectionParameters& parameters);

  std::string DeviceId() const;
  wfd::ConnectionStatus ConnectionStatus() const;
  // Runs on an air thread with the device whose status changed.
  EventToken ConnectionStatusChanged(std::function<void(const WiFiDirectDevice& sender)> handler);
  void RemoveConnectionStatusChanged(EventToken token);
  // Throws RuntimeError by script (and after Close).
  std::vector<EndpointPair> GetConnectionEndpointPairs() const;
  // Idempotent; throws RuntimeError only by script.
  void Close();

  explicit operator bool() const { return impl_ != nullptr; }
  bool operator==(const WiFiDirectDevice& other) const { return impl_ == other.impl_; }

 private:
  std::shared_ptr<WiFiDirectDeviceImpl> impl_;
};

// ---- the PC's own group: publisher and listener ------------------------------------------

// Addresses in the PC's own group begin so; the PC's end is the first ("192.168.137.1").
inline constexpr const char* kPcGroupPrefix = "192.168.137.";

enum class PublisherStatus : int32_t { Created = 0, Started = 1, Stopped = 2, Aborted = 3 };
enum class WiFiDirectError : int32_t { Success = 0, RadioNotAvailable = 1, ResourceInUse = 2 };
enum class ListenStateDiscoverability { None = 0, Normal = 1, Intensive = 2 };
enum class ConfigurationMethod { ProvidePin = 0, DisplayPin = 1, PushButton = 2 };

struct LegacySettings {
  bool IsEnabled = false;
  std::string Ssid;        // the system's choice unless set
  std::string Passphrase;  // the system's choice unless set
};

class PublisherImpl;

// The advertisement of one publisher (a view of its settings; changes apply at Start).
class WiFiDirectAdvertisement {
 public:
  explicit WiFiDirectAdvertisement(std::shared_ptr<PublisherImpl> publisher) : publisher_(std::move(publisher)) {}

  bool IsAutonomousGroupOwnerEnabled() const;
  void IsAutonomousGroupOwnerEnabled(bool value);
  wfd::ListenStateDiscoverability ListenStateDiscoverability() const;
  void ListenStateDiscoverability(enum ListenStateDiscoverability value);
  std::vector<ConfigurationMethod> SupportedConfigurationMethods() const;
  void ClearSupportedConfigurationMethods();
  void AppendSupportedConfigurationMethod(ConfigurationMethod method);
  // After a Started status the system's generated name and passphrase are readable.
  wfd::LegacySettings LegacySettings() const;
  void LegacyEnabled(bool enabled);

 private:
  std::shared_ptr<PublisherImpl> publisher_;
};

struct PublisherStatusChangedEventArgs {
  PublisherStatus Status = PublisherStatus::Created;
  WiFiDirectError Error = WiFiDirectError::Success;
};

class WiFiDirectAdvertisementPublisher {
 public:
  WiFiDirectAdvertisementPublisher();  // a new publisher in Created
  // Another handle of the same publisher (the sender of its events).
  explicit WiFiDirectAdvertisementPublisher(std::shared_ptr<PublisherImpl> impl) : impl_(std::move(impl)) {}

  WiFiDirectAdvertisement Advertisement() const;
  PublisherStatus Status() const;
  EventToken StatusChanged(std::function<void(const WiFiDirectAdvertisementPublisher& sender,
                                              const PublisherStatusChangedEventArgs& args)> handler);
  void RemoveStatusChanged(EventToken token);
  // Start throws RuntimeError by script (radio absent or in use).
  void Start();
  void Stop();

  bool operator==(const WiFiDirectAdvertisementPublisher& other) const { return impl_ == other.impl_; }

 private:
  std::shared_ptr<PublisherImpl> impl_;
};

class ConnectionRequestImpl;

// A peer's request to join the PC's group. Close declines it.
class WiFiDirectConnectionRequest {
 public:
  explicit WiFiDirectConnectionRequest(std::shared_ptr<ConnectionRequestImpl> impl) : impl_(std::move(impl)) {}
  wfd::DeviceInformation DeviceInformation() const;
  void Close();

 private:
  std::shared_ptr<ConnectionRequestImpl> impl_;
};

class ConnectionRequestedEventArgs {
 public:
  explicit ConnectionRequestedEventArgs(std::shared_ptr<ConnectionRequestImpl> impl) : impl_(std::move(impl)) {}
  WiFiDirectConnectionRequest GetConnectionRequest() const;

 private:
  std::shared_ptr<ConnectionRequestImpl> impl_;
};

class ListenerImpl;

// Receives the peers' connection requests while a publisher of this process is started.
class WiFiDirectConnectionListener {
 public:
  WiFiDirectConnectionListener();
  EventToken ConnectionRequested(std::function<void(const ConnectionRequestedEventArgs&)> handler);
  void RemoveConnectionRequested(EventToken token);

 private:
  std::shared_ptr<ListenerImpl> impl_;
};

extern template class AsyncOp<DeviceInformation>;
extern template class AsyncOp<std::vector<DeviceInformation>>;
extern template class AsyncOp<DevicePairingResult>;
extern template class AsyncOp<DeviceUnpairingResult>;
extern template class AsyncOp<WiFiDirectDevice>;

}  // namespace platform::wfd
