/*
 * Brings a Wi-Fi Direct advertisement up and down on worker threads, while the calls that ask for
 * it only change shared state and return. WgoStart and WgoStop advance the run number under
 * ownerLock, wake sleepers and launch a worker; that worker takes the advert baton, checks its run
 * and then replaces or drops the publisher and listener. Status events meet a start through
 * liveGeneration and lostGeneration, so one side or the other applies a loss. ownerLock guards the
 * group state and ownerHandleLock the runtime handles; they are taken one after the other here,
 * and a publisher is stopped with neither held.
 */
#include "host/links/wifi_direct/owner/wifi_direct_owner.h"

#include <memory>

#include "host/links/wifi_direct/owner/wifi_direct_admission.h"
#include "host/links/wifi_direct/owner/stale_pairings.h"
#include "host/links/wifi_direct/wifi_direct_plugin.h"
#include "host/links/wifi_direct/wlan/wlan_tuning.h"
#include "platform/process/com.h"

namespace host::wfd {

namespace rt = platform::wfd;

namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

// Stores the text under ownerLock, so the code here calls it only after releasing that lock.
void Log(const std::string& text) { WifiDirectPlugin::LogGroupOwner(text); }

const char* LossText(rt::PublisherStatus status) {
  return status == rt::PublisherStatus::Aborted ? "publisher Aborted" : "publisher Stopped";
}

// Under ownerLock: the Lost state.
void MarkLostLocked(rt::PublisherStatus status) {
  // Client records stay in the list, only shown as not connected, and running goes false so that a
  // later WgoStart is accepted. Clearing liveGeneration keeps a second event of the same publisher
  // from counting again.
  auto& o = State().owner;
  o.running = false;
  o.ok = false;
  o.advertising = false;
  o.error = LossText(status);
  for (auto& client : o.clients) client.connected = false;
  OwnerRun().liveGeneration = 0;
}

// Stops a publisher; true when the stop went through (the handle may then be released).
bool StopPublisher(rt::WiFiDirectAdvertisementPublisher& publisher) {
  try {
    publisher.Stop();
    return true;
  } catch (...) {
    return false;
  }
}

// Under the advert baton: the run's publisher and listener go (a publisher whose stop fails stays).
void DropAdvertisementHandles() {
  auto& s = State();
  std::optional<rt::WiFiDirectAdvertisementPublisher> publisher;
  {
    // The listener goes even if the publisher will not stop. The publisher is only copied out, so
    // that Stop runs without ownerHandleLock and a handle that failed to stop stays stored.
    std::lock_guard lock(s.ownerHandleLock);
    s.listener.reset();
    publisher = s.publisher;
  }
  if (publisher && StopPublisher(*publisher)) {
    std::lock_guard lock(s.ownerHandleLock);
    // The lock was free during Stop, so the stored handle is compared again and only the one just
    // stopped is released.
    if (s.publisher && *s.publisher == *publisher) s.publisher.reset();
  }
}

}  // namespace

OwnerRunState& OwnerRun() {
  // Never destroyed: workers and event threads may use it while the process ends.
  static OwnerRunState* state = new OwnerRunState();
  return *state;
}

rt::EventToken TakeClientTokenLocked(const rt::WiFiDirectDevice& device) {
  auto& tokens = OwnerRun().clientTokens;
  for (auto it = tokens.begin(); it != tokens.end(); ++it) {
    if (it->first == device) {
      const rt::EventToken token = it->second;
      tokens.erase(it);
      return token;
    }
  }
  return 0;
}

void CloseClientDevice(rt::WiFiDirectDevice device, rt::EventToken token) {
  if (!device) return;
  // Unsubscribing and closing have separate try blocks, so an error from the first does not skip
  // Close. A token of 0 means there is no subscription to end.
  try {
    if (token != 0) device.RemoveConnectionStatusChanged(token);
  } catch (...) {
  }
  try {
    device.Close();
  } catch (...) {
  }
}

// ---- the advertisement ------------------------------------------------------------------

AdvertStart StartAdvertising(bool intensive, uint64_t run) {
  auto& s = State();
  auto& own = OwnerRun();
  platform::ComScope mta(platform::Apartment::Mta);  // a failure to enter is ignored
  // Held until this function returns, the status reads included. The worker of a stop waits for
  // it, and gets its turn early because the change of run cuts those reads short.
  BatonHold turn(own.advert);

  int32_t generation = 0;
  {
    std::lock_guard lock(s.ownerLock);
    if (!RunIsCurrentLocked(run) || !s.owner.running) return AdvertStart{false, true, {}};
    // The new generation first: the old publisher's events, its Stopped included, no longer count.
    generation = ++s.generation;
    s.selfStop = false;
  }
  std::optional<rt::WiFiDirectAdvertisementPublisher> old;
  {
    std::lock_guard lock(s.ownerHandleLock);
    // Moving from an optional leaves it engaged, so the reset is what makes the stored handle
    // empty. The old publisher is stopped after the lock is released.
    old = std::move(s.publisher);
    s.publisher.reset();
  }
  if (old) StopPublisher(*old);
  old.reset();

  const auto superseded = [run] { return OwnerRun().run.load() != run; };
  AdvertStart out;
  std::optional<rt::WiFiDirectAdvertisementPublisher> publisher;
  try {
    rt::WiFiDirectConnectionListener listener;
    listener.ConnectionRequested([](const rt::ConnectionRequestedEventArgs& args) { OnConnectionRequested(args); });
    {
      std::lock_guard lock(s.ownerHandleLock);
      s.listener = listener;
    }
    publisher.emplace();
    auto advertisement = publisher->Advertisement();
    advertisement.IsAutonomousGroupOwnerEnabled(false);
    advertisement.ListenStateDiscoverability(intensive ? rt::ListenStateDiscoverability::Intensive
                                                       : rt::ListenStateDiscoverability::None);
    advertisement.ClearSupportedConfigurationMethods();
    advertisement.AppendSupportedConfigurationMethod(rt::ConfigurationMethod::PushButton);
    advertisement.AppendSupportedConfigurationMethod(rt::ConfigurationMethod::DisplayPin);
    advertisement.AppendSupportedConfigurationMethod(rt::ConfigurationMethod::ProvidePin);
    advertisement.LegacyEnabled(true);
    // Subscribed before Start so that no early status is missed. The generation is captured by
    // value, which lets the handler tell this publisher's events from those of a later one.
    publisher->StatusChanged(
        [generation](const rt::WiFiDirectAdvertisementPublisher&, const rt::PublisherStatusChangedEventArgs& args) {
          OnPublisherStatusChanged(generation, args);
        });
    {
      std::lock_guard lock(s.ownerHandleLock);
      s.publisher = *publisher;
    }
    publisher->Start();
    rt::PublisherStatus last = rt::PublisherStatus::Created;
    // No pause follows the last read, so 80 reads with 100 ms between them wait about 79 x 100 ms
    // = 7.9 s at the longest. Started and Aborted end the loop at once; other statuses are read
    // again.
    for (int read = 0; read < kPublisherReads; ++read) {
      last = publisher->Status();
      if (last == rt::PublisherStatus::Started || last == rt::PublisherStatus::Aborted) break;
      if (read + 1 < kPublisherReads && WfdTime().SleepUnless(kPublisherReadMs, superseded)) break;
    }
    // Tested before the status: a publisher that did reach Started is still taken down when its
    // run is over.
    if (superseded()) {
      out.superseded = true;
    } else if (last == rt::PublisherStatus::Started) {
      out.started = true;
    } else {
      out.error = "publisher khong Started (status=" + std::to_string(static_cast<int32_t>(last)) + ")";
    }
  } catch (const rt::RuntimeError& e) {
    out.error = std::string("WinRT loi: ") + e.what();
  } catch (...) {
    out.error = "loi khong ro khi dung GO";
  }

  if (out.started) {
    // Started was read without ownerLock, so a stop or a loss may have come since. Example: for
    // generation 5, an Aborted event that comes before this block finds liveGeneration other than
    // 5 and records lostGeneration = 5, which is found here; one that comes after it finds
    // liveGeneration = 5 and marks the loss itself.
    std::lock_guard lock(s.ownerLock);
    if (!RunIsCurrentLocked(run)) {
      out = AdvertStart{false, true, {}};
    } else if (own.lostGeneration == generation) {
      // Lost between the Started read and here.
      if (s.owner.running) MarkLostLocked(own.lostStatus);
      out = AdvertStart{false, false, LossText(own.lostStatus)};
    } else if (!s.owner.running) {
      out = AdvertStart{false, false, s.owner.error};
    } else {
      s.owner.advertising = true;
      s.owner.intensive = intensive;
      own.liveGeneration = generation;
    }
  }
  if (out.started) {
    Log(std::string("quang ba ") + (intensive ? kIntensiveText : kNoneText));
    return out;
  }
  // Not started, lost or superseded: this start leaves no publisher and no listener.
  s.selfStop = true;
  if (publisher && StopPublisher(*publisher)) {
    std::lock_guard lock(s.ownerHandleLock);
    if (s.publisher && *s.publisher == *publisher) s.publisher.reset();
  }
  {
    std::lock_guard lock(s.ownerHandleLock);
    s.listener.reset();
  }
  if (!out.superseded) {
    std::lock_guard lock(s.ownerLock);
    if (RunIsCurrentLocked(run)) s.owner.advertising = false;
  }
  return out;
}

void StopAdvertising(const std::string& reason, uint64_t run, bool idle) {
  auto& s = State();
  BatonHold turn(OwnerRun().advert);
  bool hasPublisher;
  {
    std::lock_guard lock(s.ownerHandleLock);
    hasPublisher = s.publisher.has_value();
  }
  {
    std::lock_guard lock(s.ownerLock);
    // A publisher can remain while advertising is false, for example after a loss, since
    // MarkLostLocked clears the flag but keeps the handle; the second test lets this stop still
    // remove it.
    if (!RunIsCurrentLocked(run) || (!s.owner.advertising && !hasPublisher)) return;
    // A wgo_expect since the stop was decided keeps the advertisement for its tablet.
    if (idle && !s.owner.expected.empty()) return;
    s.owner.advertising = false;
    // What the stopped publisher reports from now on is no loss of the group.
    OwnerRun().liveGeneration = 0;
  }
  s.selfStop = true;
  DropAdvertisementHandles();
  Log("dung quang ba (" + reason + ") — group giu nguyen, card ve mot kenh");
}

void OnPublisherStatusChanged(int32_t generation, const rt::PublisherStatusChangedEventArgs& args) {
  auto& s = State();
  {
    std::lock_guard lock(s.ownerLock);
    // An older publisher's event; generation and selfStop change together under this lock.
    if (generation != s.generation.load()) return;
    // Aborted is a loss whatever selfStop says; Stopped is one only when it was not asked for on
    // this side.
    const bool lost = args.Status == rt::PublisherStatus::Aborted ||
                      (args.Status == rt::PublisherStatus::Stopped && !s.selfStop.load());
    auto& own = OwnerRun();
    if (lost && own.liveGeneration == generation) {
      if (s.owner.running) MarkLostLocked(args.Status);
    } else if (lost) {
      // Its start is still reading the status: the start decides, with this loss in view.
      own.lostGeneration = generation;
      own.lostStatus = args.Status;
    }
  }
  Log("publisher status=" + std::to_string(static_cast<int32_t>(args.Status)) +
      " error=" + std::to_string(static_cast<int32_t>(args.Error)));
}

// ---- start and stop ---------------------------------------------------------------------

bool WgoStart() {
  auto& s = State();
  uint64_t run;
  {
    std::lock_guard lock(s.ownerLock);
    if (s.owner.running) return false;
    s.owner.running = true;
    s.owner.ok = false;
    s.owner.error = "dang dung GO…";
    run = ++OwnerRun().run;
  }
  WfdTime().Notify();
  // A worker that cannot be launched still gives true to the caller; the failure shows in the
  // status as running false with an error text. The run check keeps it from overwriting a newer
  // run.
  if (!WifiDirectPlugin::StartWorker("wfd-go-start", [run] { GroupOwnerStartWorker(run); })) {
    std::lock_guard lock(s.ownerLock);
    if (RunIsCurrentLocked(run)) {
      s.owner.running = false;
      s.owner.error = "loi khong ro khi dung GO";
    }
  }
  return true;
}

void WgoStop() {
  auto& s = State();
  // Held by shared pointer so that the worker's lambda, whose captures are const, can move the
  // contents out.
  auto clients = std::make_shared<std::vector<GroupClient>>();
  auto tokens = std::make_shared<std::vector<rt::EventToken>>();
  uint64_t run;
  {
    std::lock_guard lock(s.ownerLock);
    s.keepTuned = false;
    run = ++OwnerRun().run;
    *clients = std::move(s.owner.clients);
    s.owner.clients.clear();
    // Taken in the order of the clients, so tokens[i] belongs to clients[i], with 0 for a device
    // that has no subscription.
    for (const auto& client : *clients) tokens->push_back(TakeClientTokenLocked(client.device));
    OwnerRun().clientTokens.clear();
    s.owner.expected.clear();
    s.owner.admitted.clear();
    s.owner.failed.clear();
    s.owner.inProgress.clear();
    s.owner.running = false;
    s.owner.ok = false;
    s.owner.advertising = false;
    s.owner.error.clear();
    OwnerRun().liveGeneration = 0;
  }
  // Sleepers of the old run (the start's status reads, the keep-tuned wait) look again.
  WfdTime().Notify();
  WifiDirectPlugin::StartWorker("wfd-go-stop", [run, clients, tokens] {
    GroupOwnerStopWorker(run, std::move(*clients), std::move(*tokens));
  });
}

void GroupOwnerStartWorker(uint64_t run) {
  auto& s = State();
  if (!s.cleanupStarted.exchange(true)) WifiDirectPlugin::StartWorker("wfd-unpair-old", [] { RemoveStalePairings(); });

  const AdvertStart started = StartAdvertising(true, run);
  if (started.superseded) return;
  if (!started.started) {
    bool current;
    {
      std::lock_guard lock(s.ownerLock);
      current = RunIsCurrentLocked(run);
      if (current) {
        s.owner.ok = false;
        s.owner.error = started.error;
        s.owner.running = false;
      }
    }
    if (current) Log("GO loi: " + started.error);
    return;
  }

  uint64_t epoch = 0;
  {
    std::lock_guard lock(s.ownerLock);
    // A stop since the advertisement came up removes it; nothing of this start may stay.
    if (!RunIsCurrentLocked(run) || !s.owner.running) return;
    s.owner.ok = true;
    s.owner.error.clear();
    // An epoch is drawn only when keepTuned was off. MarkLostLocked leaves it on, so a start after
    // a loss keeps epoch at 0 and launches no second worker; after a stop, the new value ends an
    // old worker that slept through the time it was off.
    if (!s.keepTuned.exchange(true)) epoch = ++OwnerRun().tuneEpoch;
  }
  if (epoch != 0) WifiDirectPlugin::StartWorker("wfd-keep-tuned", [epoch] { KeepTunedWorker(epoch); });
  // The worker sleeps before it tunes, so the first tuning is done here.
  TuneWlan(true);
  Log("GO Started (listener san sang)");
}

void GroupOwnerStopWorker(uint64_t run, std::vector<GroupClient> clients, std::vector<rt::EventToken> tokens) {
  auto& s = State();
  for (size_t i = 0; i < clients.size(); ++i) CloseClientDevice(clients[i].device, i < tokens.size() ? tokens[i] : 0);
  {
    // An interrupted start holds the baton until its own cleanup is done, so this waits for it.
    // The scope gives the turn back before the tuning below.
    BatonHold turn(OwnerRun().advert);
    // A newer start replaces the old handles itself.
    if (OwnerRun().run.load() == run) {
      s.selfStop = true;
      DropAdvertisementHandles();
    }
  }
  TuneWlan(false);
  Log("GO dung");
}

void KeepTunedWorker(uint64_t epoch) {
  const auto ended = [epoch] { return !State().keepTuned.load() || OwnerRun().tuneEpoch.load() != epoch; };
  while (!ended()) {
    WfdTime().SleepUnless(kKeepTunedMs, ended);
    // The wait may have been cut short by a stop; without this second test the card would be tuned
    // once more after it.
    if (ended()) break;
    TuneWlan(true);
  }
}

// ---- status -----------------------------------------------------------------------------

EncodableValue OwnerStatusReply() {
  auto& s = State();
  const uint64_t now = WfdNowMs();
  EncodableList clients;
  EncodableList failed;
  std::string goIp;
  EncodableMap reply;
  std::lock_guard lock(s.ownerLock);
  const GroupOwnerState& o = s.owner;
  clients.reserve(o.clients.size());
  for (const auto& c : o.clients) {
    // now is read before the wait for ownerLock, so a client recorded meanwhile can be newer than
    // it. With now = 1000 and since = 1003 the unsigned difference would wrap to a huge number;
    // the test gives 0 instead.
    const int64_t since = now >= c.since ? static_cast<int64_t>(now - c.since) : 0;
    // Keys in their map order, each placed at the end: the map is polled every 150 ms.
    EncodableMap client;
    client.emplace_hint(client.end(), EncodableValue("connected"), c.connected);
    client.emplace_hint(client.end(), EncodableValue("ip"), EncodableValue(c.ip));
    client.emplace_hint(client.end(), EncodableValue("name"), EncodableValue(c.name));
    client.emplace_hint(client.end(), EncodableValue("sinceMs"), since);
    clients.emplace_back(std::move(client));
    if (goIp.empty() && !c.goIp.empty()) goIp = c.goIp;
  }
  failed.reserve(o.failed.size());
  for (const auto& name : o.failed) failed.emplace_back(name);
  reply.emplace_hint(reply.end(), EncodableValue("advertising"), o.advertising);
  reply.emplace_hint(reply.end(), EncodableValue("clients"), std::move(clients));
  reply.emplace_hint(reply.end(), EncodableValue("error"), EncodableValue(o.error));
  reply.emplace_hint(reply.end(), EncodableValue("failed"), std::move(failed));
  reply.emplace_hint(reply.end(), EncodableValue("goIp"), EncodableValue(std::move(goIp)));
  reply.emplace_hint(reply.end(), EncodableValue("lastEvent"), EncodableValue(o.lastEvent));
  reply.emplace_hint(reply.end(), EncodableValue("ok"), o.ok);
  reply.emplace_hint(reply.end(), EncodableValue("running"), o.running);
  return reply;
}

}  // namespace host::wfd
