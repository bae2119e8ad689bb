#pragma once
// The tablet's side of the host's Bluetooth LE pairing service, as bytes: the host-info record it
// reads, the state it polls and the requests it writes. Built and read on libsodium and
// nlohmann-json only (nothing of the host's code).
#include "tests/emulator/emu_crypto.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu::radio {

// The service and its characteristics (they differ only in the last digit).
inline constexpr const char* kPairingService = "5b3e4f10-9d8c-4a7b-b1e2-000000000001";
inline constexpr const char* kHostInfoChar = "5b3e4f10-9d8c-4a7b-b1e2-000000000002";
inline constexpr const char* kClientRequestChar = "5b3e4f10-9d8c-4a7b-b1e2-000000000003";
inline constexpr const char* kStateChar = "5b3e4f10-9d8c-4a7b-b1e2-000000000004";

// Longer values are not read as records at all (the host's are a few hundred bytes).
inline constexpr size_t kMaxValueBytes = 16 * 1024;

struct HostInfo {
  std::string id;
  std::string name;
  Bytes pk;  // 32 raw bytes; id is its lower-case hex SHA-256
  int port = 0;  // 0 when absent
  std::vector<std::string> ips;
};
// None, with the reason in *why, for anything but an object whose "pk" is a 32-byte key that
// hashes to its "id" (a record that names another key is not this host's).
std::optional<HostInfo> parseHostInfo(const Bytes& value, std::string* why = nullptr);

// One value of the state characteristic.
struct PairingState {
  enum class Kind { cleared, comparing, approved, ready, failed };
  Kind kind = Kind::cleared;
  std::string target;
  std::string nonce;
  int64_t expiresAt = 0;  // comparing: milliseconds since the epoch
  int64_t staFreq = 0;    // comparing and approved: MHz, 0 when absent
  bool trusted = false;   // comparing: the host waits for a signature
  bool pcGo = false;      // "role": "wgo"
  std::string hostWdName;  // approved, PC-GO
  bool hasGroup = false;   // approved, PC-GO
  std::string wdHostIp;    // ready: a numeric IPv4 address
  int port = 0;            // ready: 1 to 65535
  std::string reason;      // failed
};
// None, with the reason in *why, for a value that is not one of the host's states: not JSON,
// too long, a member of the wrong type or out of range, a variant's member missing.
std::optional<PairingState> parseState(const Bytes& value, std::string* why = nullptr);
const char* kindName(PairingState::Kind kind);

// What the tablet writes on the client-request characteristic. Empty texts, false flags and an
// empty list are left out; the keys keep the order below.
struct PairRequest {
  std::string id;
  std::string name;
  std::string pk;  // base64 of the 32-byte key
  std::string wdName;
  bool pair = false;
  std::string req;
  std::string auth;  // base64 signature over the nonce's bytes followed by the host's key
  std::string nonce;
  std::vector<std::string> caps;
  bool joined = false;
  std::string joinFail;
  std::string clientIp;
  // "rev": asks the host to dial the tablet back on these addresses and port.
  struct Reverse {
    int port = 0;
    std::vector<std::string> ips;
  };
  std::optional<Reverse> rev;
};
Bytes buildRequest(const PairRequest& r);

// base64 Ed25519 over the nonce's UTF-8 bytes followed by the host's raw key.
std::string signNonce(const SigningKey& key, const std::string& nonce, const Bytes& hostPk);

// A numeric IPv4 address in dotted form.
bool isIpv4(const std::string& text);

}  // namespace emu::radio
