#pragma once
// The simulated air's shared state: SystemRoot()/air/state.json, rewritten whole under the
// folder's lock by every change and read afresh by every process. Every list is capped so the
// file stays small; a file that does not parse counts as an empty air.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::wfd::airstate {

inline constexpr size_t kMaxFileBytes = 8u << 20;
inline constexpr size_t kMaxText = 64u << 10;
inline constexpr size_t kMaxProcs = 64;
inline constexpr size_t kMaxPeers = 256;
inline constexpr size_t kMaxPairings = 1024;
inline constexpr size_t kMaxLinks = 256;
inline constexpr size_t kMaxRequests = 256;
inline constexpr size_t kMaxPublishers = 64;
inline constexpr size_t kMaxScriptIds = 256;
inline constexpr size_t kMaxScriptsPerId = 64;
inline constexpr size_t kMaxPairs = 16;
inline constexpr size_t kMaxSteps = 64;

struct OutcomeRec {
  int kind = 0;  // air::Outcome::Kind
  int32_t status = 0;
  int32_t hr = 0;
  std::string message;
  int delayMs = 0;
};

struct PairRec {
  std::optional<std::string> local;
  std::optional<std::string> remote;
};

struct FromIdRec {
  OutcomeRec outcome;
  bool hasPairs = false;
  std::vector<PairRec> pairs;
};

// A process on the air: its liveness lock is SystemRoot()/air/live/<pid>.lock.
struct ProcRec {
  int pid = 0;
  std::string sock;  // its event socket's address (a path, or "@name" for an abstract one)
};

struct PeerRec {
  std::string id;
  std::string name;
  bool inRange = true;
  int owner = 0;      // the process of a tablet; 0 for a scripted peer
  bool group = false; // a tablet's own group runs
  std::string goIp;   // the peer's address in its own group, once it has one
};

struct PairingRec {
  std::string id;
  std::string name;
};

struct StepRec {
  int status = 1;
  int error = 0;
  int reads = 0;
  bool event = true;
};

struct PublisherRec {
  int64_t key = 0;
  int owner = 0;
  int status = 0;
  std::string name;  // the advertised (host) name
  bool legacy = false;
  bool autoGo = false;
  int listen = 0;
  // A spontaneous status asked for by PublisherEvent; the owner applies each new seq once.
  int64_t eventSeq = 0;
  int eventStatus = 0;
  int eventError = 0;
};

enum class RequestState { Pending = 0, Delivered = 1, Declined = 2, Linked = 3 };

struct RequestRec {
  int64_t key = 0;
  std::string peerId;
  std::string name;
  int owner = 0;   // the requesting tablet's process, 0 for a scripted one
  int target = 0;  // the PC process, 0 while none has a started publisher
  RequestState state = RequestState::Pending;
  int64_t link = 0;
};

// A link exists while it is up; its PC device and the tablet notice when it goes.
struct LinkRec {
  int64_t key = 0;
  std::string peerId;
  int pc = 0;      // the process holding the PC's device
  int tablet = 0;  // the tablet's process, 0 for a scripted peer
  bool pcGroup = false;
  std::string pcIp;
  std::string tabletIp;
  bool hasPairs = false;  // scripted endpoint pairs instead of the addresses above
  std::vector<PairRec> pairs;
  int64_t connectedSeq = 0;  // raised by a scripted Connected event
};

struct State {
  int64_t nextKey = 1;
  bool synchronous = false;
  std::vector<ProcRec> procs;
  std::vector<PeerRec> peers;
  std::vector<PairingRec> pairings;
  std::map<std::string, std::deque<OutcomeRec>> createFromId;
  std::map<std::string, std::deque<OutcomeRec>> pair;
  std::map<std::string, std::deque<OutcomeRec>> unpair;
  std::map<std::string, std::deque<FromIdRec>> fromId;
  std::deque<OutcomeRec> findAll;
  // Calls on a peer's objects that throw while set (peer id to HRESULT).
  std::map<std::string, int32_t> failPairs;
  std::map<std::string, int32_t> failClose;
  std::map<std::string, int32_t> failIsPaired;
  std::deque<std::vector<StepRec>> publisherSteps;
  int32_t publisherStartHr = 0;
  std::string publisherStartMessage;
  int32_t watcherStartHr = 0;
  std::string watcherStartMessage;
  int32_t watcherStopHr = 0;
  std::optional<std::string> legacySsid;
  std::optional<std::string> legacyPassphrase;
  std::vector<PublisherRec> publishers;
  std::vector<RequestRec> requests;
  std::vector<LinkRec> links;

  int64_t NewKey() { return nextKey++; }
  PeerRec* FindPeer(std::string_view id);
  LinkRec* FindLink(int64_t key);
  // The newest link of a peer.
  LinkRec* PeerLink(std::string_view id);
  PublisherRec* FindPublisher(int64_t key);
  RequestRec* FindRequest(int64_t key);
  bool Paired(std::string_view id) const;
};

// None when the bytes are not a state (too large, too deep, not a JSON object). Fields of the
// wrong type take their defaults; lists beyond their caps are cut.
std::optional<State> Parse(std::string_view bytes);
std::string Serialize(const State& state);

// The journal (SystemRoot()/air/journal.txt): one JSON text per line, so any bytes survive.
inline constexpr size_t kMaxJournalBytes = 4u << 20;
std::string JournalLine(const std::string& entry);  // with its end of line
std::vector<std::string> ParseJournal(std::string_view bytes);

}  // namespace platform::wfd::airstate
