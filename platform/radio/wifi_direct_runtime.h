#pragma once
// The simulated air inside one process: its registration on the shared state, its event thread
// (wake-ups from other processes, timers, deaths of other processes) and the pool that runs
// the runtime's events. Internal to platform/radio.
//
// Every change goes through the shared state (Change): the process that makes it wakes every
// process on the air, and each one compares the state with its own objects (Reconcile) and
// raises the events that follow. A process notices the death of another through a pidfd and
// its liveness lock, and takes the dead process's tablets, links and publishers off the air.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/radio/wifi_direct.h"
#include "platform/radio/wifi_direct_state.h"

namespace platform::wfd {

inline constexpr int32_t kEIllegalMethodCall = static_cast<int32_t>(0x8000000Eu);
inline constexpr int32_t kEIllegalStateChange = static_cast<int32_t>(0x8000000Du);
inline constexpr int32_t kRoEClosed = static_cast<int32_t>(0x80000013u);
inline constexpr int32_t kEPointer = static_cast<int32_t>(0x80004003u);

// The runtime's message for an HRESULT.
std::string HrMessage(int32_t hr);
[[noreturn]] void ThrowHr(int32_t hr, const std::string& message = {});
// The lowest free link address prefix + n, n from first up to 254; empty when all are taken.
std::string FreeLinkAddress(const airstate::State& s, const std::string& prefix, int first,
                            const std::string& taken = {});

class Air;

namespace detail {

// Runs its tasks one after another on the air's pool.
class Strand : public std::enable_shared_from_this<Strand> {
 public:
  void Post(std::function<void()> fn);

 private:
  void Drain();
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  bool running_ = false;
};

struct AsyncState {
  explicit AsyncState(Air* air) : air(air) {}
  Air* const air;
  std::mutex mu;
  AsyncStatus status = AsyncStatus::Started;
  std::shared_ptr<void> result;  // a T, or none for a null result
  int32_t hr = 0;
  std::string message;
  std::function<void(AsyncStatus)> handler;
  std::shared_ptr<Strand> strand = std::make_shared<Strand>();
};

// Ends a started operation (false when it had ended); its handler runs on the strand, or in
// this call when inCall and delivery is synchronous.
bool Settle(const std::shared_ptr<AsyncState>& op, AsyncStatus status, std::shared_ptr<void> result, int32_t hr,
            const std::string& message, bool inCall);

}  // namespace detail

struct PairingRequestState {
  Air* air = nullptr;
  std::string id;
  DevicePairingKinds kinds = DevicePairingKinds::ConfirmOnly;
  std::atomic<bool> accepted{false};
};

template <class H>
class Handlers {
 public:
  EventToken Add(H h);
  void Remove(EventToken token);
  std::vector<H> Snapshot() const;
  bool Empty() const;

 private:
  mutable std::mutex mu_;
  std::map<EventToken, H> map_;
};

EventToken NextToken();

template <class H>
EventToken Handlers<H>::Add(H h) {
  if (!h) return 0;
  const EventToken t = NextToken();
  std::lock_guard lock(mu_);
  map_.emplace(t, std::move(h));
  return t;
}
template <class H>
void Handlers<H>::Remove(EventToken token) {
  std::lock_guard lock(mu_);
  map_.erase(token);
}
template <class H>
std::vector<H> Handlers<H>::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<H> out;
  for (const auto& [t, h] : map_) out.push_back(h);
  return out;
}
template <class H>
bool Handlers<H>::Empty() const {
  std::lock_guard lock(mu_);
  return map_.empty();
}

class DeviceInformationImpl {
 public:
  DeviceInformationImpl(Air* air, std::string id, std::string name, DeviceInformationKind kind)
      : air(air), id(std::move(id)), name(std::move(name)), kind(kind) {}
  Air* const air;  // the air of the process and root it was made on (every object keeps it)
  const std::string id;
  const std::string name;
  const DeviceInformationKind kind;
  Handlers<std::function<void(PairingRequestedEventArgs&)>> pairingRequested;
};

class DeviceWatcherImpl {
 public:
  explicit DeviceWatcherImpl(Air* air) : air(air) {}
  Air* const air;
  std::mutex mu;
  DeviceWatcherStatus status = DeviceWatcherStatus::Created;
  bool pairedOnly = false;
  bool enumerated = false;
  uint64_t run = 0;  // advanced by every Start and Stop: events of an earlier run are dropped
  std::map<std::string, std::string> known;  // id -> name as reported
  Handlers<std::function<void(const DeviceInformation&)>> added;
  Handlers<std::function<void(const DeviceInformationUpdate&)>> removed;
  Handlers<std::function<void(const DeviceInformationUpdate&)>> updated;
  Handlers<std::function<void()>> enumerationCompleted;
  std::shared_ptr<detail::Strand> strand = std::make_shared<detail::Strand>();
};

class WiFiDirectDeviceImpl : public std::enable_shared_from_this<WiFiDirectDeviceImpl> {
 public:
  explicit WiFiDirectDeviceImpl(Air* air) : air(air) {}
  ~WiFiDirectDeviceImpl();
  Air* const air;
  std::string id;
  int64_t link = 0;
  std::vector<EndpointPair> pairs;
  std::mutex mu;
  enum ConnectionStatus status = ConnectionStatus::Connected;
  bool closed = false;
  int64_t connectedSeq = 0;
  Handlers<std::function<void(const WiFiDirectDevice&)>> statusChanged;
  std::shared_ptr<detail::Strand> strand = std::make_shared<detail::Strand>();
};

class PublisherImpl : public std::enable_shared_from_this<PublisherImpl> {
 public:
  explicit PublisherImpl(Air* air) : air(air) {}
  ~PublisherImpl();
  Air* const air;
  std::mutex mu;
  int64_t key = 0;  // its record on the air while started
  PublisherStatus status = PublisherStatus::Created;
  bool autoGo = false;
  enum ListenStateDiscoverability listen = ListenStateDiscoverability::Normal;
  std::vector<ConfigurationMethod> methods;
  bool legacyEnabled = false;
  std::string ssid, passphrase;  // the system's, for the current start
  bool revealed = false;         // readable once Started
  std::vector<airstate::StepRec> steps;
  size_t step = 0;
  int readsSince = 0;
  int64_t eventSeq = 0;
  Handlers<std::function<void(const WiFiDirectAdvertisementPublisher&, const PublisherStatusChangedEventArgs&)>>
      statusChanged;
  std::shared_ptr<detail::Strand> strand = std::make_shared<detail::Strand>();
};

class ListenerImpl {
 public:
  explicit ListenerImpl(Air* air) : air(air) {}
  Air* const air;
  Handlers<std::function<void(const ConnectionRequestedEventArgs&)>> requested;
  std::shared_ptr<detail::Strand> strand = std::make_shared<detail::Strand>();
};

class ConnectionRequestImpl {
 public:
  Air* air = nullptr;
  int64_t key = 0;
  std::string peerId;
  std::string name;
};

// A tablet's radio in this process (wifi_direct_air.h's Tablet).
struct TabletState {
  std::string id;
  std::mutex mu;
  std::condition_variable cv;
  bool up = false;
  int64_t link = 0;
  int64_t request = 0;  // the pending join's request
  airstate::RequestState requestState = airstate::RequestState::Pending;
  int64_t requestLink = 0;
  bool requestGone = false;
  std::function<void(bool)> onLinkChanged;
  std::shared_ptr<detail::Strand> strand = std::make_shared<detail::Strand>();
};

class Air {
 public:
  // The air of this process, made on first use (and again in a forked child).
  static Air& Get();

  int pid() const { return pid_; }
  bool Synchronous() const { return sync_.load(); }

  airstate::State Read();
  // Read-modify-write of the shared state under its lock; wakes every process on the air
  // (this one too, or reconciles in this call when delivery is synchronous and inCall).
  void Change(const std::function<void(airstate::State&)>& fn, bool inCall = true);
  void Journal(const std::string& entry);
  std::vector<std::string> JournalEntries();
  void ClearJournal();

  // Runs fn on the strand, or now when inCall and delivery is synchronous.
  void Deliver(const std::shared_ptr<detail::Strand>& strand, std::function<void()> fn, bool inCall);
  // fn runs on the strand after ms of real time.
  void After(int ms, const std::shared_ptr<detail::Strand>& strand, std::function<void()> fn);

  void Register(const std::shared_ptr<DeviceWatcherImpl>& w);
  void Register(const std::shared_ptr<WiFiDirectDeviceImpl>& d);
  void Register(const std::shared_ptr<PublisherImpl>& p);
  void Register(const std::shared_ptr<ListenerImpl>& l);
  void Register(const std::shared_ptr<TabletState>& t);

  // Compares the state with this process's objects and raises what changed; gives the
  // processes on the air.
  std::vector<airstate::ProcRec> Reconcile(bool inCall);
  // A reconcile of this process soon (or in this call when delivery is synchronous). local
  // changes this process's objects first, under the reconcile lock when inCall.
  void Refresh(bool inCall, const std::function<void()>& local = {});

  bool Alive(int pid) const;
  // Takes a dead process off the air (under the state's lock).
  static void RemoveProcess(airstate::State& s, int pid);

  std::string HostName() const { return hostName_; }

 private:
  explicit Air(std::filesystem::path root);
  void Retire();
  void Loop();
  std::filesystem::path StateFile() const { return dir_ / "state.json"; }
  std::filesystem::path JournalFile() const { return dir_ / "journal.txt"; }
  std::filesystem::path LockFile(int pid) const { return live_ / (std::to_string(pid) + ".lock"); }
  void RemoveLiveFiles(int pid, const std::string& sock) const;
  void Kick();
  void PokeAll(const airstate::State& s);
  void WriteState(const airstate::State& s);
  std::vector<int> SyncPidfds(const std::vector<airstate::ProcRec>& procs);
  void CheckDead(const std::vector<int>& pids);
  static void AtForkChild();
  // Reconcile under reconcileMu_: events for synchronous delivery go to now, run by the caller
  // after the lock (RunNow).
  std::vector<airstate::ProcRec> ReconcileLocked(bool inCall, std::vector<std::function<void()>>& now);
  static void RunNow(std::vector<std::function<void()>>& now);

  int pid_ = 0;
  const std::filesystem::path root_;
  const std::filesystem::path dir_;
  const std::filesystem::path live_;
  std::atomic<bool> retired_{false};
  int lockFd_ = -1;
  int sockFd_ = -1;
  int wakeFd_ = -1;
  std::string sockName_;
  std::string hostName_;
  bool pidfdWorks_ = true;
  std::atomic<bool> sync_{false};
  std::atomic<bool> kicked_{false};

  std::mutex reconcileMu_;
  std::mutex regMu_;
  std::vector<std::weak_ptr<DeviceWatcherImpl>> watchers_;
  std::vector<std::weak_ptr<WiFiDirectDeviceImpl>> devices_;
  std::vector<std::weak_ptr<PublisherImpl>> publishers_;
  std::vector<std::weak_ptr<ListenerImpl>> listeners_;
  std::vector<std::weak_ptr<TabletState>> tablets_;

  struct Timer {
    int64_t dueNs;
    uint64_t seq;
    std::shared_ptr<detail::Strand> strand;
    std::function<void()> fn;
  };
  std::mutex timerMu_;
  std::vector<Timer> timers_;  // a heap by dueNs
  uint64_t timerSeq_ = 0;

  // Event thread only: pidfds of the other processes, and those watched by a periodic check.
  std::map<int, int> pidfds_;
  std::set<int> lingering_;
};

}  // namespace platform::wfd
