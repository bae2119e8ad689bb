#pragma once
// The tablet's Bluetooth LE side: a GATT central on the simulated air that finds the host's
// pairing service, reads the host-info record and the pairing state, and writes the tablet's
// client requests (signed over nonce ‖ host key when the host trusts it).
//
// The service (one primary service, three characteristics, whole values, no notifications):
//   5b3e4f10-9d8c-4a7b-b1e2-000000000001  the service, advertised
//                              …000000000002  host info (read): {"id","name","pk","port","ips"}
//                              …000000000003  client request (write, with or without response)
//                              …000000000004  state (read): the host's pairing state JSON
//
// Every call waits at most its own limit of real time; a host that hangs or dies never wedges
// the central. One thread at a time uses a central.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/emulator/emu_crypto.h"

namespace platform::ble::air {
class Central;
}

namespace emu {

inline constexpr const char* kBleServiceUuid = "5b3e4f10-9d8c-4a7b-b1e2-000000000001";
inline constexpr const char* kBleHostInfoUuid = "5b3e4f10-9d8c-4a7b-b1e2-000000000002";
inline constexpr const char* kBleClientRequestUuid = "5b3e4f10-9d8c-4a7b-b1e2-000000000003";
inline constexpr const char* kBleStateUuid = "5b3e4f10-9d8c-4a7b-b1e2-000000000004";

// The host-info record.
struct BleHostInfo {
  std::string id;    // lower-case hex SHA-256 of the host's public key
  std::string name;
  Bytes pk;          // the host's Ed25519 public key (empty when "pk" is not base64)
  int64_t port = 0;  // the host's control port
  std::vector<std::string> ips;
  std::string raw;   // the text as read
  // None when the text is not a JSON object.
  static std::optional<BleHostInfo> parse(const std::string& text);
};

// The pairing state the host publishes.
struct BlePairingState {
  enum class Kind {
    none,       // empty text: nothing published
    cleared,    // {}
    comparing,  // "comparing": true (code entry or a trusted tablet's signature awaited)
    approved,   // "approved": true, no link address yet
    linkReady,  // "approved": true with "wdHostIp" and "port"
    failed,     // "failed": true, "reason"
    other,      // any other text
  };
  Kind kind = Kind::none;
  std::string raw;
  nlohmann::ordered_json json;  // null unless the text is a JSON object
  std::string nonce;
  std::string target;
  int64_t expiresAt = 0;
  int64_t staFreq = 0;
  bool trusted = false;
  std::string role;        // "wgo" for the PC-run group
  std::string phase;       // "approved"
  std::string hostWdName;  // the PC's Wi-Fi Direct name (PC-run group)
  bool hasGroup = false;
  std::string wdHostIp;    // the PC's address on the link
  int64_t port = 0;
  std::string reason;      // the failure text
  static BlePairingState parse(const std::string& text);
};

// One client request; every key is written ("rev" only when set).
struct BleRequest {
  std::string id;    // the tablet's device id
  std::string name;
  Bytes pk;          // the tablet's Ed25519 public key, written in base64
  std::string wdName;
  bool pair = true;
  std::string req;   // the tablet's request counter
  std::string auth;  // base64 signature (see BleCentral::signNonce), empty when none
  std::string nonce;
  std::vector<std::string> caps = {"wgo"};
  bool joined = false;
  std::string joinFail;
  std::string clientIp;
  struct Rev {
    int64_t port = 0;
    std::vector<std::string> ips;
  };
  std::optional<Rev> rev;  // asks the host to dial the tablet back
  // {"id","name","pk","wdName","pair","req","auth","nonce","caps","joined","joinFail","clientIp"[,"rev"]}
  std::string toJson() const;
};

class BleCentral {
 public:
  // bluetoothId: the id the host reads from the tablet's connection; key and name: the
  // tablet's identity (its request's "id" is the key's id).
  BleCentral(std::string bluetoothId, SigningKey key, std::string name = "Emu Tab");
  ~BleCentral();
  BleCentral(const BleCentral&) = delete;
  BleCentral& operator=(const BleCentral&) = delete;

  // Waits until a host advertises the pairing service, then connects to it.
  bool findHost(int timeoutMs);
  bool connected() const;
  // The host sees the tablet's connection close (and drops its request).
  void disconnect();

  std::optional<BleHostInfo> readHostInfo(int timeoutMs = 5000);
  std::optional<BlePairingState> readState(int timeoutMs = 5000);
  // Reads the state every pollMs until pred holds; the state that did, none on time-out.
  std::optional<BlePairingState> waitState(const std::function<bool(const BlePairingState&)>& pred, int timeoutMs,
                                           int pollMs = 100);

  // A request of this tablet: id, name and pk filled, the rest at its defaults.
  BleRequest request() const;
  // The request answering a comparing state as a trusted tablet: its nonce, and the signature
  // over it and the host's key.
  BleRequest signedRequest(const BlePairingState& comparing, const BleHostInfo& host) const;
  bool write(const BleRequest& request, bool withResponse = true, int timeoutMs = 5000);
  bool writeRaw(const std::string& bytes, bool withResponse = true, int timeoutMs = 5000);
  // Base64 of the Ed25519 signature over the UTF-8 nonce followed by the host's public key.
  std::string signNonce(const std::string& nonce, const Bytes& hostPk) const;

  const SigningKey& key() const { return key_; }
  const std::string& name() const { return name_; }
  // Why the last call failed ("no host", "timeout", "disconnected", "not connected", ...).
  std::string lastError() const { return lastError_; }

 private:
  std::optional<std::string> read(const char* uuid, int timeoutMs);

  const SigningKey key_;
  const std::string name_;
  std::unique_ptr<platform::ble::air::Central> central_;
  std::string lastError_;
};

}  // namespace emu
