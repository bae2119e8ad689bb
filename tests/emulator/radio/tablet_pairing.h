#pragma once
// The tablet's pairing over the air: it reads the host's record on the Bluetooth LE pairing
// service, writes a signed request and polls the state the host publishes. Approved, it brings up
// Wi-Fi Direct in the role the host chose (its own group that the PC joins, or the PC's group,
// reporting the join back) and ends with the PC's address and control port on that link, or with
// the host's failure text. It can also ask the host to dial it back ("rev").
//
// Lifetimes: the flow runs on a worker thread of its own from start() until it has an outcome or
// is destroyed (the destructor stops and joins it, at most one radio join later). The link and
// the radio are the caller's and outlive the flow; the radio's link stays up after the outcome
// for the control connection. Accessors are thread-safe and return copies.
#include "tests/emulator/radio/pairing_wire.h"
#include "tests/emulator/radio/tablet_links.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace emu::radio {

struct TabletPairingOptions {
  SigningKey key = SigningKey::generate();
  std::string id;                // the key's id when empty
  std::string name = "Emu Tab";
  std::string wdName = "Emu-Tab";  // the Wi-Fi Direct device name
  std::string code;              // the code the tablet shows for the user to type on the PC
  bool pcGo = false;             // offers to join the PC's group (caps ["wgo"])
  bool joinFail = false;         // PC-GO: reports joinFailReason instead of joining
  std::string joinFailReason = "scripted failure";
  bool sign = true;              // answers the host's call for a trusted signature
  std::string req = "1";
  int pollMs = 200;              // state reads
  int joinTimeoutMs = 20000;     // PC-GO join
  int limitMs = 300000;          // the whole flow
  // "rev" instead of pairing: the host dials these addresses on that port.
  std::optional<PairRequest::Reverse> reverse;
};

struct PairingOutcome {
  enum class Kind {
    ready,      // link ready: hostIp and port on the Wi-Fi Direct link
    failed,     // the host's failed state: reason
    cancelled,  // the host cleared the attempt
    requested,  // the "rev" request is written
    timedOut,   // nothing conclusive within the limit
  };
  Kind kind = Kind::timedOut;
  std::string reason;
  std::string hostIp;
  int port = 0;
  std::string localIp;  // the tablet's address on the link (empty when the radio has none)
  bool pcGo = false;
  HostInfo host;
};
const char* outcomeName(PairingOutcome::Kind kind);

class TabletPairing {
 public:
  TabletPairing(TabletPairingOptions opts, GattLink& link, TabletRadio& radio);
  ~TabletPairing();
  TabletPairing(const TabletPairing&) = delete;
  TabletPairing& operator=(const TabletPairing&) = delete;

  void start();
  std::string id() const { return id_; }

  // Set once the flow has ended.
  std::optional<PairingOutcome> outcome() const;
  // What happened so far, in order: objects with "state" and its details ("host", "requested",
  // "comparing", "code", "signed", "approved", "group", "link", "joining", "joined", "joinFail",
  // "ready", "failed", "cancelled", "other", "stale", "error", ...).
  std::vector<nlohmann::ordered_json> events() const;
  // Every request value written, in order.
  std::vector<Bytes> writes() const;

 private:
  void run();
  bool waitPoll();  // false when stopped
  bool expired() const;
  void handle(const PairingState& s);
  bool writeRequest();
  void newAttempt(const std::string& nonce);
  void undoRadio();
  void finish(PairingOutcome o);
  void note(nlohmann::ordered_json e);
  void noteError(const std::string& message);

  const TabletPairingOptions opts_;
  const std::string id_;
  GattLink& link_;
  TabletRadio& radio_;
  std::thread worker_;
  std::atomic<bool> stop_{false};
  std::mutex waitMu_;
  std::condition_variable waitCv_;
  std::chrono::steady_clock::time_point startedAt_;

  // Worker-only state.
  HostInfo host_;
  PairRequest request_;
  bool dirty_ = false;        // request_ still has to be written
  bool attempt_ = false;      // the host has acted on this tablet
  std::string nonce_;
  bool signed_ = false;
  bool codeShown_ = false;
  bool approvedSeen_ = false;
  bool group_ = false;
  bool joinTried_ = false;
  bool linkSeen_ = false;
  std::string lastBad_;       // the last unreadable state value, noted once
  std::string otherTarget_;   // the last other tablet's attempt, noted once
  std::string staleNonce_;    // the last attempt seen without its beginning, noted once

  mutable std::mutex mu_;
  std::optional<PairingOutcome> outcome_;
  std::vector<nlohmann::ordered_json> events_;
  std::vector<Bytes> writes_;
};

}  // namespace emu::radio
