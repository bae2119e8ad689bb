#pragma once
// Process-wide state of the Wi-Fi Direct plugin, shared by its three roles (client of a
// device's group, owner of the PC's group, legacy access point).
//
// Lifetimes: State(), Workers() and the clock are made on first use and never destroyed, so
// detached workers and the air's event threads may still use them while the process ends.
// The plugin object owns only its channel.
//
// Locks: each record has one plain mutex and its fields are touched only under it. No code
// holds two of legacyGroupLock, peerLock, clientLock and ownerLock at once (one exception: the
// accept worker closes replaced client devices under ownerLock). The handle locks
// (peerWatcherLock, clientDeviceLock, ownerHandleLock, legacyPublisherLock, wlanLock) are
// held to read, replace or take a handle, not over a radio call of the client role;
// clientLock may be taken inside peerWatcherLock (the scan's state changes with its handle),
// never the reverse.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/net/wlan.h"
#include "platform/radio/wifi_direct.h"

namespace host {

// ---- records ----------------------------------------------------------------------------

struct LegacyGroupState {
  bool running = false;
  bool ok = false;
  std::string ssid;
  std::string pass;
  std::string error;
};

struct ClientLinkState {
  bool scanning = false;
  bool connected = false;
  std::string phase;
  std::string remoteIp;
  std::string localIp;
  std::string error;
  std::string peerId;
  bool operator==(const ClientLinkState&) const = default;
};

// One client of the PC-run group. Moved, never copied.
struct GroupClient {
  platform::wfd::WiFiDirectDevice device;
  std::string name;  // as received
  std::string ip;
  std::string goIp;  // the PC's address on that link
  uint64_t since = 0;  // WfdNowMs() when the record was made
  bool connected = false;

  GroupClient() = default;
  GroupClient(GroupClient&&) = default;
  GroupClient& operator=(GroupClient&&) = default;
  GroupClient(const GroupClient&) = delete;
  GroupClient& operator=(const GroupClient&) = delete;
};

struct GroupOwnerState {
  bool running = false;
  bool ok = false;
  bool advertising = false;
  bool intensive = false;
  std::string error;
  std::string lastEvent;
  // Folded names (WifiDirectPlugin::FoldName).
  std::set<std::string> expected;
  std::set<std::string> admitted;
  std::set<std::string> failed;
  std::set<std::string> inProgress;
  std::vector<GroupClient> clients;  // in order of admission
};

struct WifiDirectState {
  std::mutex legacyGroupLock;
  LegacyGroupState legacyGroup;

  std::mutex peerLock;
  std::map<std::string, std::string> peerNames;  // peer id -> display name
  std::map<std::string, platform::wfd::DeviceInformation> peerInfos;

  std::mutex clientLock;
  ClientLinkState client;

  std::mutex ownerLock;
  GroupOwnerState owner;

  // Handles, each under a lock of its own.
  std::mutex peerWatcherLock;
  platform::wfd::DeviceWatcher peerWatcher;  // null: none
  uint64_t peerWatcherSerial = 0;            // grows with every watcher stored
  std::atomic<uint64_t> scanStartTick{0};

  std::mutex clientDeviceLock;
  platform::wfd::WiFiDirectDevice clientDevice;  // null: none

  std::mutex legacyPublisherLock;
  std::optional<platform::wfd::WiFiDirectAdvertisementPublisher> legacyPublisher;

  std::mutex ownerHandleLock;
  std::optional<platform::wfd::WiFiDirectAdvertisementPublisher> publisher;
  std::optional<platform::wfd::WiFiDirectConnectionListener> listener;

  std::mutex wlanLock;
  platform::WlanHandle wlanHandle = 0;
  std::map<std::string, std::string> wlanLastNote;  // interface guid -> last note logged

  // Flags are taken with exchange(true) and released by storing false.
  std::atomic<int32_t> generation{0};  // advertisement starts of the PC-run group
  std::atomic<bool> selfStop{false};
  std::atomic<bool> keepTuned{false};
  std::atomic<bool> cleanupStarted{false};  // run once: exchange(true)
  std::atomic<bool> autoRejoin{false};
  std::atomic<bool> joinBusy{false};
  std::atomic<bool> rejoining{false};
  std::atomic<int32_t> linkGeneration{0};
  std::atomic<int32_t> connectGeneration{0};
};

// The one instance (never destroyed).
WifiDirectState& State();

// Outside text (a device name, a runtime message) made fit for one log line: control, format
// (bidi) and line-separator characters and invalid UTF-8 are dropped, and it is cut at 256
// characters (an ellipsis marks the cut). The state keeps the text as received.
std::string WfdLogText(const std::string& text);
// The code point of the UTF-8 sequence at text[i] and its length; length 0 when invalid.
uint32_t DecodeUtf8(const std::string& text, size_t i, size_t* length);
// Control, format (bidi) and separator characters, which a log line leaves out.
bool UnshownInLog(uint32_t cp);

// ---- clock ------------------------------------------------------------------------------

// The plugin's time: every tick count, sleep and bounded wait goes through it.
class WfdClock {
 public:
  virtual ~WfdClock() = default;
  // Milliseconds since boot.
  virtual uint64_t NowMs() = 0;
  // Sleeps ms, ending early when stop (may be empty) turns true; it is tested at the start and
  // whenever Notify runs (the real clock also tests it every few ms). True when stop ended it.
  virtual bool SleepUnless(uint64_t ms, const std::function<bool()>& stop) = 0;
  // Waits for something outside the plugin (a runtime operation): until done() or limitMs
  // have passed; done is tested like stop above. True when done.
  virtual bool WaitFor(const std::function<bool()>& done, uint64_t limitMs) = 0;
  // Wakes every sleeper and waiter to test its condition again. Safe from any thread.
  virtual void Notify() = 0;

  void SleepMs(uint64_t ms) { SleepUnless(ms, {}); }
};

WfdClock& WfdTime();
inline uint64_t WfdNowMs() { return WfdTime().NowMs(); }
// Tests: the clock to use (nullptr: the real one again). Set while no worker runs.
void SetWfdClock(WfdClock* clock);

// ---- workers ----------------------------------------------------------------------------

// Threads started for one request each, detached: nothing waits for them and none is joined,
// so the process may end while they run. The registry counts them, so that tests can wait
// until every one has finished its work.
class WfdWorkers {
 public:
  // Starts fn on a new thread. False (fn not run) when no thread can be made.
  bool Start(const char* name, std::function<void()> fn);
  // Workers started whose work has not ended.
  int Running();
  // Waits, in real time, up to limitMs for no worker to run. True when none runs.
  bool WaitIdle(int64_t limitMs);

 private:
  void Finished();

  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};

WfdWorkers& Workers();

}  // namespace host
