#pragma once
// The PC's own Wi-Fi Direct group (role "wgo"): its start and stop, the advertisement with its
// connection listener, the reaction to the publisher's status events, the card kept tuned while
// the group runs, and the refusal of the client role meanwhile. Admission of the group's
// clients is wifi_direct_admission.h.
//
// Runs. Every wgo_start that launches a start, and every wgo_stop, begins a new run (OwnerRun().run,
// changed under ownerLock). A worker carries the run it belongs to and changes nothing once
// another has begun, so a stop wins over the start it interrupts and over every worker of that
// start; the stop's own state change happens in the call, before its worker. Advertisement
// starts and stops take turns (OwnerRun().advert), and the publisher and listener handles are
// replaced under ownerHandleLock. A publisher's events count only while its generation is the
// current one, decided under ownerLock together with selfStop.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/value.h"
#include "host/links/wifi_direct/owner/owner_support.h"
#include "host/links/wifi_direct/wifi_direct_state.h"
#include "platform/radio/wifi_direct.h"

namespace host::wfd {

// Reads of Status while an advertisement starts, and the pause between them.
inline constexpr int kPublisherReads = 80;
inline constexpr uint64_t kPublisherReadMs = 100;
// The keep-tuned worker re-tunes the card this often.
inline constexpr uint64_t kKeepTunedMs = 10000;

inline constexpr const char* kIntensiveText = "Intensive (dam phan GO)";
inline constexpr const char* kNoneText = "None (chi beacon GO, may moi join)";

// What the group owner keeps beside GroupOwnerState. Never destroyed.
struct OwnerRunState {
  // The current run; changed only under ownerLock.
  std::atomic<uint64_t> run{0};
  // Advanced whenever keepTuned is set; a keep-tuned worker of an older value ends.
  std::atomic<uint64_t> tuneEpoch{0};
  // One advertisement start or stop at a time.
  ClockBaton advert;
  // The status subscription of each client record's device (under ownerLock).
  std::vector<std::pair<platform::wfd::WiFiDirectDevice, platform::wfd::EventToken>> clientTokens;
  // Under ownerLock. A publisher's loss counts once its start is done (liveGeneration); a loss
  // that comes between its last status read and then is kept for the start to find.
  int32_t liveGeneration = 0;
  int32_t lostGeneration = 0;
  platform::wfd::PublisherStatus lostStatus = platform::wfd::PublisherStatus::Created;
};
OwnerRunState& OwnerRun();

// Under ownerLock: the current run, and whether it is still `run`.
inline bool RunIsCurrentLocked(uint64_t run) { return OwnerRun().run.load() == run; }

struct AdvertStart {
  bool started = false;
  // A stop or a newer start took over: nothing was changed and nothing is to be reported.
  bool superseded = false;
  std::string error;
};

// Starts the advertisement of the run in the listen mode asked for (Intensive or None), with a
// new listener. Blocks its worker for up to kPublisherReads reads; a change of run ends it early.
AdvertStart StartAdvertising(bool intensive, uint64_t run);
// Stops the advertisement and the listener of the run (the group and its clients stay); nothing
// when another run has begun or nothing advertises. idle: a stop because nobody is expected,
// dropped when a name is expected again by the time it runs.
void StopAdvertising(const std::string& reason, uint64_t run, bool idle = false);

// The status event of the publisher started as generation `generation`.
void OnPublisherStatusChanged(int32_t generation, const platform::wfd::PublisherStatusChangedEventArgs& args);

// The channel's wgo_start and wgo_stop.
bool WgoStart();
void WgoStop();
void GroupOwnerStartWorker(uint64_t run);
void GroupOwnerStopWorker(uint64_t run, std::vector<GroupClient> clients,
                          std::vector<platform::wfd::EventToken> tokens);
void KeepTunedWorker(uint64_t epoch);

// The wgo_status reply, built under ownerLock.
engine::EncodableValue OwnerStatusReply();

// Under ownerLock: takes the status subscription of a client's device out of the table (0 when
// it has none).
platform::wfd::EventToken TakeClientTokenLocked(const platform::wfd::WiFiDirectDevice& device);
// Outside every lock: ends the subscription and closes the device; errors are ignored.
void CloseClientDevice(platform::wfd::WiFiDirectDevice device, platform::wfd::EventToken token);

}  // namespace host::wfd
