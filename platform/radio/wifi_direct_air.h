#pragma once
// The simulated Wi-Fi Direct air: what the runtime of wifi_direct.h sees. Shared by every
// process on one system root (state below SystemRoot()/air), so a test, QEL and the device
// emulator meet on it. The PC's side is whatever uses wifi_direct.h; peers are either
// scripted (tests) or tablets (Tablet below, e.g. in the device emulator). A process that
// dies leaves the air: its tablets go out of range and their links drop; its publisher
// stops. Scripts are kept in the shared state, so a test can script a child process.
//
// Addresses: in the PC's group the PC is 192.168.137.1 and clients get 192.168.137.2..;
// in a tablet's group the tablet is 192.168.49.1 and the PC gets 192.168.49.2... (every address
// on the air is unique: a second tablet group takes the lowest free one). Under
// QEL_NET_SCOPE=loopback a link address rides on its loopback alias (net_scope.h).
//
// How a test scripts it:
// - Reset() first (the air belongs to the system root: a test's own root is its own air).
// - Peers: AddPeer / RemovePeer / SetPeerInRange (watchers see Added and Removed; a peer
//   leaving range drops its links). A peer with paired = true is on the stored list.
// - Outcomes: each Script* call queues outcomes for one id, used one per call, in order;
//   Outcome::Completes(status, delayMs), Nulls, Fails(hr, message), Never. Delays are real
//   time; Never stays Started until the caller cancels.
// - Defaults with nothing queued:
//   CreateFromIdAsync: the peer (or stored pairing) as it is, null for an unknown id.
//   PairAsync: PairingRequested runs on an air thread; Paired when a handler accepted it
//     (the pairing is stored), RejectedByHandler when none did, RequiredHandlerNotRegistered
//     without a handler; AlreadyPaired when it was stored. A scripted status 0 also asks.
//   UnpairAsync: Unpaired when stored, else AlreadyUnpaired.
//   FromIdAsync: into the PC's group when the peer's connection request waits, else into
//     the peer's group (a scripted peer, or a tablet that runs one; a tablet's group wins
//     over its request); null out of range or for a tablet with neither.
//   FindAllAsync: the stored pairings for the paired filter, else the peers in range.
// - Links: DropLink (the peer ends it), LinkConnectedEvent, FailEndpointPairs, FailClose.
//   Close, and the release of the last handle, end the link: the device's own
//   ConnectionStatusChanged (Disconnected) runs, and the tablet sees its link go.
// - The PC's group: a publisher is Started at once (with its event) unless ScriptPublisher
//   queued its steps; Stop raises Stopped; PublisherEvent raises a later Stopped or Aborted
//   on the newest started publisher of any process. Connection requests (RequestConnection,
//   or a Tablet's JoinPcGroup) reach the listeners with a handler in the process whose
//   publisher is Started; a scripted one waits until such a process exists.
// - Delivery: events run on the air's threads (a small pool; one object's events in order),
//   never inside the call that causes them, unless SetSynchronousDelivery(true): then the
//   events a call causes run inside it, on the caller's thread.
// - Processes: each process on the air holds a liveness lock (SystemRoot()/air/live) and an
//   event socket; the others watch it with a pidfd, and when it dies they take its tablets,
//   links, publishers and requests off the air. Nobody waits on another process: a join
//   whose PC died ends by its own time limit.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/radio/wifi_direct.h"

namespace platform::wfd::air {

// The outcome of one scripted asynchronous call.
struct Outcome {
  enum class Kind {
    Complete,  // completes with the call's value (status, device, info)
    Null,      // completes with a null result
    Error,     // ends in Error with hr and message
    Never,     // stays Started until cancelled
  };
  Kind kind = Kind::Complete;
  int32_t status = 0;  // PairAsync / UnpairAsync status number
  int32_t hr = 0;
  std::string message;
  int delayMs = 0;  // real time before it ends (the caller's clock may differ)

  static Outcome Completes(int32_t status = 0, int delayMs = 0) { return {Kind::Complete, status, 0, {}, delayMs}; }
  static Outcome Nulls(int delayMs = 0) { return {Kind::Null, 0, 0, {}, delayMs}; }
  static Outcome Fails(int32_t hr, std::string message = {}, int delayMs = 0) {
    return {Kind::Error, 0, hr, std::move(message), delayMs};
  }
  static Outcome Never() { return {Kind::Never, 0, 0, {}, 0}; }
};

// Empties the air of this system root (peers, scripts, publishers, journal).
void Reset();

// ---- scripted peers ----------------------------------------------------------------------

struct PeerSpec {
  std::string id;    // device id as the runtime shows it
  std::string name;  // display name (any bytes, as given)
  bool paired = false;
  bool inRange = true;
};
void AddPeer(const PeerSpec& peer);
void RemovePeer(const std::string& id);  // out of range: watchers see Removed
void SetPeerInRange(const std::string& id, bool inRange);

// Queues of outcomes, consumed one per call for that id; an empty queue uses the default
// (the peer as it is: info when known, pairing Paired, FromIdAsync a link in the peer's
// group with the addresses above).
void ScriptCreateFromId(const std::string& id, const Outcome& outcome);
void ScriptPair(const std::string& id, const std::vector<Outcome>& outcomes);
void ScriptUnpair(const std::string& id, const Outcome& outcome);
// pairs: the link's endpoint pairs (default: one IPv4 pair as above). An empty list is a
// link without pairs; IPv6 or 169.254 texts are given as they stand.
void ScriptFromId(const std::string& id, const Outcome& outcome,
                  const std::optional<std::vector<EndpointPair>>& pairs = std::nullopt);
// GetConnectionEndpointPairs of the peer's current link throws while hr != 0.
void FailEndpointPairs(const std::string& id, int32_t hr);
// Close of a device of that peer throws while hr != 0.
void FailClose(const std::string& id, int32_t hr);
// The peer ends its link: the PC's device goes Disconnected (event on an air thread).
void DropLink(const std::string& id);
// The PC's device of the peer's current link raises ConnectionStatusChanged with Connected.
void LinkConnectedEvent(const std::string& id);
// IsPaired of that peer's pairing throws while hr != 0.
void FailIsPaired(const std::string& id, int32_t hr);
// The next FindAllAsync calls, one per call (empty queue: the list as the air stands; Null
// gives an empty list).
void ScriptFindAll(const Outcome& outcome);
// DeviceWatcher Start / Stop throw while hr != 0.
void FailWatcherStart(int32_t hr, const std::string& message = {});
void FailWatcherStop(int32_t hr);

// ---- the PC's group ----------------------------------------------------------------------

// Status steps of the next publishers, one list per publisher started. A step takes effect
// after `reads` reads of Status (or at once); `event` also fires StatusChanged. Default:
// Started at once.
struct PublisherStep {
  PublisherStatus status = PublisherStatus::Started;
  WiFiDirectError error = WiFiDirectError::Success;
  int reads = 0;
  bool event = true;
};
void ScriptPublisher(const std::vector<PublisherStep>& steps);
// Start of the next publisher throws.
void FailPublisherStart(int32_t hr, const std::string& message);
// A spontaneous status of the started publisher (Stopped or Aborted, with its error).
void PublisherEvent(PublisherStatus status, WiFiDirectError error);
// Legacy settings the system generates for the next publishers.
void SetLegacyNetwork(const std::string& ssid, const std::string& passphrase);

// A scripted tablet asks to join the PC's group; the PC's listener gets the request.
// acceptOutcome: the FromIdAsync(GO intent 14) that accepts it; pairs as in ScriptFromId.
void RequestConnection(const PeerSpec& peer, const Outcome& acceptOutcome,
                       const std::optional<std::vector<EndpointPair>>& pairs = std::nullopt);

// ---- stored pairings (the system's list) --------------------------------------------------

struct StoredPairing {
  std::string id;
  std::string name;
};
std::vector<StoredPairing> StoredPairings();

// ---- journal and delivery ----------------------------------------------------------------

// Every call the PC's side made, in order, as short texts (of every process on the air):
// "watcher.start", "watcher.stop", "pair <id> go=<intent>", "pair.accept <id>",
// "unpair <id>", "fromid <id> go=<intent>" (go=0 without parameters), "device.close <id>"
// (each call), "publisher.start" followed by the settings it starts with,
// "advert auto=<0|1> listen=<n> methods=<a,b,..> legacy=<0|1>" (the enumerations' numbers,
// methods in order), "publisher.stop", "request.close <name>", "listener.new". Bounded: the
// oldest half goes past 4 MiB.
std::vector<std::string> Journal();
void ClearJournal();

// Events delivered inside the air call that causes them (to expose lock-order faults). Kept in
// the shared state, for every process on the air.
void SetSynchronousDelivery(bool synchronous);

// ---- a tablet's radio (the device emulator, tests) ---------------------------------------

struct JoinResult {
  bool joined = false;
  std::string clientIp;  // the tablet's address in the PC's group
  std::string goIp;      // the PC's address
  // "declined", "no group", "timeout", or "own group" (the PC came into the tablet's own
  // group instead: clientIp and goIp are then the addresses there).
  std::string error;
};

class Tablet {
 public:
  // A peer radio in range of the PC, known by its Wi-Fi Direct name. Leaves the air when
  // destroyed or when its process dies.
  Tablet(std::string id, std::string wdName);
  ~Tablet();
  Tablet(const Tablet&) = delete;
  Tablet& operator=(const Tablet&) = delete;

  const std::string& id() const;
  void SetInRange(bool inRange);

  // Android-GO: the tablet's own group (it is 192.168.49.1); the PC's FromIdAsync joins it.
  void CreateGroup();
  void RemoveGroup();

  // PC-GO: asks the PC's group (advertised under hostWdName, or any PC group when empty) to
  // admit it; blocks up to timeoutMs of real time.
  JoinResult JoinPcGroup(const std::string& hostWdName, int timeoutMs);

  // The tablet's current link (either role).
  bool LinkUp() const;
  std::string LocalIp() const;
  std::string PeerIp() const;
  // Leaves the link (the PC sees Disconnected).
  void Leave();
  // Runs on an air thread when the link comes up or drops.
  void OnLinkChanged(std::function<void(bool up)> handler);

  // The PC's groups in range: their advertised names.
  static std::vector<std::string> PcGroupsInRange();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::wfd::air
