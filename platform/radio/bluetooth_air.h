#pragma once
// The simulated Bluetooth LE air: what bluetooth.h sees when the simulated back-end runs.
// Shared by every process on one system root (state below SystemRoot()/ble), so a test, QEL
// and the device emulator meet on it. The PC's side is whatever uses bluetooth.h; the other
// side is a Central (a tablet, e.g. in the device emulator, or a test).
//
// Each process that offers a GATT service has an endpoint on the air; a central connects to
// it, and that connection is the host's GattSession of the central. A process that dies
// leaves the air: its advertisements and services disappear (a central's pending request
// fails at once) and its centrals' sessions close.
//
// Scripts are kept in the shared state and consumed by whichever process makes the call they
// name, so a test can script a child process (QEL).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/radio/bluetooth.h"

namespace platform::ble::air {

// Empties the air of this system root: radio back to present, on and allowed; scripts and
// journal emptied. Live endpoints stay.
void Reset();

// Waits (bounded) until the events and operation completions posted so far on this process's
// air threads have run. False when they did not within the limit.
bool Settle(int limitMs = 10000);

// ---- the radio -----------------------------------------------------------------------------

struct RadioSpec {
  bool present = true;  // false: no Bluetooth radio in the list
  RadioState state = RadioState::On;
  RadioAccessStatus access = RadioAccessStatus::Allowed;
  bool otherRadioFirst = false;  // a Wi-Fi radio comes first in the list
};
RadioSpec GetRadio();
// Sets the radio as a user or the system would: when it goes off (or away) every running
// advertisement on the air is Aborted (RadioNotAvailable) and every session closes.
void SetRadio(const RadioSpec& radio);

// ---- scripts of the PC's side ----------------------------------------------------------------

// The error of the next provider creations (one per call; default Success).
void ScriptProviderCreation(BluetoothError error);
// The error of the next creation of the characteristic with that UUID (one per call).
void ScriptCharacteristicCreation(const std::string& uuid, BluetoothError error);

enum class Call {
  CreateProvider,        // the operation ends in the error
  CreateCharacteristic,  // the operation ends in the error
  StartAdvertising,      // throws
  StopAdvertising,       // throws
  AdvertisementStatus,   // reading the status throws
  RequestAccess,         // the operation ends in the error
  GetRadios,             // the operation ends in the error
  SetRadioState,         // the operation ends in the error
};
// After `skip` such calls that pass, the next `times` fail with the HRESULT and message.
void ScriptThrow(Call call, int32_t hr, const std::string& message, int times = 1, int skip = 0);

// Status steps of one StartAdvertising: each takes effect delayMs of real time after the
// previous one; event false changes the status silently (for the watchdog to find). One list
// per call, consumed in order; without a list a start gives Started (or Aborted with
// RadioNotAvailable while the radio is off or absent).
struct AdvertiseStep {
  GattServiceProviderAdvertisementStatus status = GattServiceProviderAdvertisementStatus::Started;
  BluetoothError error = BluetoothError::Success;
  int delayMs = 0;
  bool event = true;
};
void ScriptAdvertising(const std::vector<AdvertiseStep>& steps);

// A spontaneous status of every running advertisement on the air (any process), e.g. the
// stack aborting it. Returns once every live endpoint took it (it is then applied on the
// endpoint's own threads).
void AdvertisementEvent(GattServiceProviderAdvertisementStatus status, BluetoothError error, bool event = true);

// While set, the PC's side cannot read its centrals' device ids (DeviceId throws).
void SetDeviceIdUnreadable(bool unreadable);
// The next n requests reach the PC's handlers with a null request (GetRequestAsync).
void ScriptNullRequests(int n);

// Every call the PC's side made, in order, as short texts: "provider.create <uuid>",
// "char.create <uuid> props=<n>", "advertise.start conn=<0|1> disc=<0|1>", "advertise.stop",
// "radio.access", "radio.list", "radio.set <on|off>", "read <uuid> <device id>",
// "write <uuid> <device id> <bytes> resp=<0|1>". The journal keeps the last 2000 entries.
std::vector<std::string> Journal();
void ClearJournal();

// ---- the other side: centrals ----------------------------------------------------------------

// One service advertised on the air.
struct Advertisement {
  std::string endpoint;     // the host's endpoint (pass to Central::Connect)
  int pid = 0;              // the host's process
  std::string serviceUuid;  // lower case
};
// The running advertisements of live processes, optionally only of one service.
std::vector<Advertisement> Scan(const std::string& serviceUuid = {});

// A remote device's GATT client. One request at a time; every call is thread-safe and waits
// at most its own limit of real time, so a host that hangs or dies never wedges it.
class Central {
 public:
  // deviceId: the id the host's side reads from the session (any text up to 256 bytes).
  explicit Central(std::string deviceId);
  ~Central();
  Central(const Central&) = delete;
  Central& operator=(const Central&) = delete;

  const std::string& deviceId() const { return deviceId_; }

  // Opens a connection (the host's GattSession) to the advertisement's endpoint.
  bool Connect(const Advertisement& advertisement, int timeoutMs);
  // The host sees the session close.
  void Disconnect();
  bool Connected() const;

  struct Result {
    bool ok = false;
    std::string value;          // a read's value
    std::string error;          // "not connected", "timeout", "disconnected", "no attribute",
                                // "unanswered", "busy", "protocol error", "too long"
    uint8_t protocolError = 0;  // for "protocol error"
  };
  Result Read(const std::string& uuid, int timeoutMs, uint32_t offset = 0);
  // A write without response is done once it is sent (no answer comes).
  Result Write(const std::string& uuid, const std::string& value, bool withResponse, int timeoutMs);

 private:
  struct Link;
  Result Request(const std::string& frame, uint32_t id, bool awaitReply, int timeoutMs);

  const std::string deviceId_;
  mutable std::mutex mu_;
  std::unique_ptr<Link> link_;  // null while not connected
  uint32_t next_ = 1;
};

}  // namespace platform::ble::air
