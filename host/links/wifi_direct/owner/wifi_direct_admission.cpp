/*
 * Decides which connection requests enter the group and keeps the client list in step with them. A
 * request is screened on the system's thread and handed to a worker, which connects, checks the
 * addresses, and either records the client or closes and unpairs it; a later disconnect or drop
 * takes the record out again. The shared sets and records change under ownerLock, while closing
 * devices, waiting and starting workers happen after it is released. Accept and advertising
 * workers carry a run number.
 */
#include "host/links/wifi_direct/owner/wifi_direct_admission.h"

#include <algorithm>

#include "host/links/wifi_direct/owner/owner_support.h"
#include "host/links/wifi_direct/owner/stale_pairings.h"
#include "host/links/wifi_direct/owner/wifi_direct_owner.h"
#include "host/links/wifi_direct/wifi_direct_plugin.h"
#include "host/links/wifi_direct/wlan/wlan_tuning.h"
#include "platform/process/com.h"

namespace host::wfd {

namespace rt = platform::wfd;

namespace {

void Log(const std::string& text) { WifiDirectPlugin::LogGroupOwner(text); }

using Fold = std::string (*)(const std::string&);
constexpr Fold kFold = &WifiDirectPlugin::FoldName;

// Under ownerLock: takes out every client record that `match` picks, the others keeping their
// order, with the status subscription of each.
template <class Match>
void TakeClientsLocked(Match match, std::vector<GroupClient>& taken, std::vector<rt::EventToken>& tokens) {
  // The two output vectors grow in step, so one index names the same client in both. Nothing is
  // closed here; callers do that once they have released the lock.
  auto& clients = State().owner.clients;
  std::vector<GroupClient> kept;
  kept.reserve(clients.size());
  for (auto& client : clients) {
    if (match(client)) {
      // The token has to be looked up first, because the move below takes the device out of the
      // client.
      tokens.push_back(TakeClientTokenLocked(client.device));
      taken.push_back(std::move(client));
    } else {
      kept.push_back(std::move(client));
    }
  }
  clients = std::move(kept);
}

// Removes the pairing the accept left (bounded); a removed pairing leaves the program's record.
void Unpair(const rt::DeviceInformation& info) {
  // The id leaves the record only after a confirmed unpairing. After a timeout, another status or
  // an exception it stays, so RemoveStalePairings can try again later.
  try {
    auto op = info.Pairing().UnpairAsync();
    // WaitAsync returning true only says that the operation left Started, which a failed one does
    // too; hence the second test before GetResults.
    if (!WaitAsync(op, kAcceptUnpairLimitMs) || op.Status() != rt::AsyncStatus::Completed) return;
    const auto status = op.GetResults().Status;
    if (status == rt::DeviceUnpairingResultStatus::Unpaired || status == rt::DeviceUnpairingResultStatus::AlreadyUnpaired)
      ForgetOwnPairing(info.Id());
  } catch (...) {
  }
}

// The first endpoint pair whose remote name is an IPv4 address: (tablet, PC); both empty when none.
std::pair<std::string, std::string> GroupAddresses(const std::vector<rt::EndpointPair>& pairs) {
  for (const auto& pair : pairs) {
    if (!pair.RemoteHostName) continue;
    const std::string& remote = pair.RemoteHostName->DisplayName;
    // IPv4 is told by shape: a dot and no colon. The colon test also turns away IPv6 text that
    // ends in a dotted IPv4 part.
    if (remote.find('.') == std::string::npos || remote.find(':') != std::string::npos) continue;
    // A pair without a local name still ends the search, with an empty PC address.
    return {remote, pair.LocalHostName ? pair.LocalHostName->DisplayName : std::string()};
  }
  return {};
}

}  // namespace

std::string OwnGroupPrefix() { return rt::kPcGroupPrefix; }

// ---- the channel's methods --------------------------------------------------------------

bool WgoExpect(const std::string& name) {
  if (name.empty()) return false;
  auto& s = State();
  const std::string folded = kFold(name);
  bool restart, anyConnected, switchMode;
  uint64_t run;
  {
    std::lock_guard lock(s.ownerLock);
    auto& o = s.owner;
    o.expected.insert(folded);
    // Expecting a name again clears its earlier failure, which is what lets its next request
    // through the screening.
    o.failed.erase(folded);
    anyConnected = std::any_of(o.clients.begin(), o.clients.end(), [](const GroupClient& c) { return c.connected; });
    // Intensive is wanted while no client is connected, None while one is.
    switchMode = o.advertising && (o.intensive != !anyConnected);
    // With no client connected and intensive advertising already on, both flags are false and the
    // worker only tunes the WLAN. Once a client is connected, intensive no longer equals the
    // wanted mode, so both become true and the advertisement is restarted.
    restart = o.running && o.ok && (!o.advertising || switchMode);
    run = OwnerRun().run.load();
  }
  Log("cho '" + LogSafeName(name) + "'" +
      (switchMode ? " -> doi che do quang ba" : restart ? " -> bat lai quang ba" : ""));
  // An advertisement start can poll for seconds, so the caller gets its answer while a worker does
  // that part.
  WifiDirectPlugin::StartWorker("wfd-adv-mode", [run, restart, anyConnected, switchMode] {
    AdvertisingModeWorker(run, restart, anyConnected, switchMode);
  });
  return true;
}

void WgoForget(const std::string& name) {
  auto& s = State();
  bool stop;
  uint64_t run;
  {
    std::lock_guard lock(s.ownerLock);
    s.owner.expected.erase(kFold(name));
    // Connected clients are not counted here. With two names expected, forgetting the first leaves
    // the advertisement on and forgetting the second stops it.
    stop = s.owner.expected.empty() && s.owner.advertising;
    run = OwnerRun().run.load();
  }
  if (stop) WifiDirectPlugin::StartWorker("wfd-no-one", [run] { NoOneWaitingWorker(run); });
}

int32_t WgoDrop(const std::string& name) {
  auto& s = State();
  const std::string folded = kFold(name);
  // Captures are const inside the worker's lambda, but the vectors behind shared pointers can
  // still be moved out there.
  auto taken = std::make_shared<std::vector<GroupClient>>();
  auto tokens = std::make_shared<std::vector<rt::EventToken>>();
  {
    std::lock_guard lock(s.ownerLock);
    s.owner.expected.erase(folded);
    // A tablet given up may not come back on its own during this run.
    s.owner.admitted.erase(folded);
    TakeClientsLocked([&](const GroupClient& c) { return kFold(c.name) == folded; }, *taken, *tokens);
  }
  // Counted before the worker starts, because the worker empties the vector.
  const auto count = static_cast<int32_t>(taken->size());
  WifiDirectPlugin::StartWorker("wfd-drop", [taken, tokens] { DropClientsWorker(std::move(*taken), std::move(*tokens)); });
  return count;
}

// ---- workers ----------------------------------------------------------------------------

void AdvertisingModeWorker(uint64_t run, bool restart, bool anyConnected, bool switchMode) {
  TuneWlan(true);
  if (!restart) return;
  // The mode is an argument of the start, so changing it takes a stop followed by a new start.
  if (switchMode) StopAdvertising("doi che do quang ba", run);
  const AdvertStart started = StartAdvertising(!anyConnected, run);
  if (!started.started && !started.superseded) Log("bat lai quang ba LOI: " + started.error);
}

void NoOneWaitingWorker(uint64_t run) { StopAdvertising("het nguoi cho", run, true); }

void DropClientsWorker(std::vector<GroupClient> clients, std::vector<rt::EventToken> tokens) {
  for (size_t i = 0; i < clients.size(); ++i) {
    // Zero means that there is no subscription to end, as in the accept's calls made before it has
    // subscribed.
    CloseClientDevice(clients[i].device, i < tokens.size() ? tokens[i] : 0);
    Log("drop client '" + LogSafeName(clients[i].name) + "'");
  }
}

// ---- requests and accepts ---------------------------------------------------------------

void OnConnectionRequested(const rt::ConnectionRequestedEventArgs& args) {
  auto& s = State();
  platform::ComScope mta(platform::Apartment::Mta);  // a failure to enter is ignored
  try {
    rt::WiFiDirectConnectionRequest request = args.GetConnectionRequest();
    rt::DeviceInformation info = request.DeviceInformation();
    std::string name = info.Name();
    std::string folded = kFold(name);
    const char* refusal = nullptr;
    uint64_t run;
    {
      std::lock_guard lock(s.ownerLock);
      auto& o = s.owner;
      run = OwnerRun().run.load();
      // The first reason that applies wins: the name is neither expected nor admitted, its last
      // accept failed, or an accept for it is still running. Because admitted names pass the first
      // test, a tablet that lost its link can rejoin without being expected again.
      if (!o.expected.count(folded) && !o.admitted.count(folded)) {
        refusal = "KHONG trong danh sach cho";
      } else if (o.failed.count(folded)) {
        refusal = "luot vua hong (cho luot moi)";
      } else if (o.inProgress.count(folded)) {
        refusal = "dang xu ly request truoc";
      } else {
        // Reserved in the same lock scope as the tests, so two requests arriving together cannot
        // both start an accept.
        o.inProgress.insert(folded);
      }
    }
    if (refusal) {
      Log("ConnectionRequested tu '" + LogSafeName(name) + "' -> " + refusal + " -> tu choi");
      request.Close();
      return;
    }
    // Accepted through the device information; the request itself goes unanswered.
    if (!WifiDirectPlugin::StartWorker("wfd-accept", [run, info, name, folded] {
          AcceptClientWorker(run, info, name, folded);
        })) {
      {
        // Without a worker no EndOfAccept will release the name, and later requests would be
        // refused as still in progress. The run test leaves alone an entry that a later run made
        // for the same name.
        std::lock_guard lock(s.ownerLock);
        if (RunIsCurrentLocked(run)) s.owner.inProgress.erase(folded);
      }
      request.Close();
    }
  } catch (const rt::RuntimeError& e) {
    Log(std::string("ConnectionRequested loi: ") + e.what());
  } catch (...) {
    Log("ConnectionRequested loi khong ro");
  }
}

void AcceptClientWorker(uint64_t run, rt::DeviceInformation info, std::string name, std::string folded) {
  auto& s = State();
  platform::ComScope mta(platform::Apartment::Mta);  // a failure to enter is ignored
  const std::string shown = LogSafeName(name);
  const auto superseded = [run] { return OwnerRun().run.load() != run; };
  // However the accept ends, the name is no longer in progress (in its own run).
  struct EndOfAccept {
    uint64_t run;
    const std::string& folded;
    // Runs after the guards in the body's inner scopes are gone, early returns included, so
    // locking ownerLock here cannot deadlock.
    ~EndOfAccept() {
      auto& s = State();
      std::lock_guard lock(s.ownerLock);
      if (RunIsCurrentLocked(run)) s.owner.inProgress.erase(folded);
    }
  } endOfAccept{run, folded};
  // Declared outside the try so that the handlers at the end can close it.
  rt::WiFiDirectDevice device;
  // Marks the hand-over of the device: once the client record holds it, the handlers below no
  // longer close it.
  bool recorded = false;
  try {
    std::vector<GroupClient> old;
    std::vector<rt::EventToken> oldTokens;
    {
      std::lock_guard lock(s.ownerLock);
      // In an outdated run both vectors stay empty, because the clients listed by then may belong
      // to a later one.
      if (RunIsCurrentLocked(run))
        TakeClientsLocked([&](const GroupClient& c) { return kFold(c.name) == folded; }, old, oldTokens);
    }
    for (size_t i = 0; i < old.size(); ++i) {
      CloseClientDevice(old[i].device, oldTokens[i]);
      Log("dong device cu cua '" + shown + "' truoc khi noi lai");
    }

    Log("ConnectionRequested tu '" + shown + "' -> FromIdAsync (GO intent 14)");
    TuneWlan(true);
    rt::ConnectionParameters parameters;
    parameters.GroupOwnerIntent = kOwnerIntent;
    parameters.PreferredPairingProcedure = rt::PreferredPairingProcedure::GroupOwnerNegotiation;
    auto op = rt::WiFiDirectDevice::FromIdAsync(info.Id(), parameters);
    // The wait is written out because WaitAsync tests nothing but the operation's status. The
    // completion handler only wakes the clock, and the condition is then evaluated again.
    op.Completed([](rt::AsyncStatus) { WfdTime().Notify(); });
    // A stop of the group ends the wait as well.
    const bool ended = WfdTime().WaitFor(
        [&op, &superseded] { return op.Status() != rt::AsyncStatus::Started || superseded(); }, kAcceptLimitMs);
    // The wait may have ended merely because the run changed. If the run goes from 3 to 4 while
    // the operation is still Started, ended is true but inTime is false, and the operation is
    // cancelled.
    const bool inTime = ended && op.Status() != rt::AsyncStatus::Started;
    if (!inTime) op.Cancel();
    // An operation that ended in an error is in time but not Completed, so device stays empty and
    // the failure branch below handles it.
    if (inTime && op.Status() == rt::AsyncStatus::Completed) device = op.GetResults();
    // Tested after the result is fetched, so a device that did arrive for an outdated run is
    // closed instead of being left open.
    if (superseded()) {
      CloseClientDevice(device, 0);
      return;
    }
    if (!device) {
      Log("FromIdAsync '" + shown + "' " + (inTime ? "tra null" : "qua han 30 s"));
      Unpair(info);
      Log("go ghep '" + shown + "' sau FromIdAsync null");
      std::lock_guard lock(s.ownerLock);
      // Further requests are refused while the name is in this set; WgoExpect takes it out.
      if (RunIsCurrentLocked(run)) s.owner.failed.insert(folded);
      return;
    }
    // The system paired with the tablet for this link: the program's own pairing.
    NoteOwnPairing(info.Id());

    const auto [ip, goIp] = GroupAddresses(device.GetConnectionEndpointPairs());
    const std::string prefix = OwnGroupPrefix();
    // The requested intent does not settle who owns the group; the PC's address on the new link
    // does. An address shorter than the prefix, such as the empty one from a link without an IPv4
    // pair, is refused as well.
    if (goIp.size() < prefix.size() || goIp.compare(0, prefix.size(), prefix) != 0) {
      Log("'" + shown + "' keo PC vao group CUA TABLET (PC=" + LogSafeName(goIp) + ", tablet=" + LogSafeName(ip) +
          ") -> tu choi: dong + go ghep");
      CloseClientDevice(device, 0);
      // The device is closed already. As recorded is still false, an exception from here on would
      // otherwise make a handler close it again.
      device = {};
      // The id was noted before the address check, so if this unpairing fails it stays on record
      // for RemoveStalePairings.
      Unpair(info);
    } else {
      const rt::EventToken token = device.ConnectionStatusChanged(
          [name](const rt::WiFiDirectDevice& sender) { OnClientConnectionStatusChanged(sender, name); });
      const uint64_t now = WfdNowMs();
      std::vector<GroupClient> replaced;
      std::vector<rt::EventToken> replacedTokens;
      bool nowEmpty = false;
      {
        std::lock_guard lock(s.ownerLock);
        // Tested again because the run may have ended since the last check. Holding the lock makes
        // the test and the changes below one step.
        if (RunIsCurrentLocked(run)) {
          auto& o = s.owner;
          // The lock was free during the connect, so the list is searched once more; this keeps
          // one record per exact name.
          TakeClientsLocked([&](const GroupClient& c) { return c.name == name; }, replaced, replacedTokens);
          GroupClient record;
          record.device = device;
          record.name = name;
          record.ip = ip;
          record.goIp = goIp;
          record.since = now;
          record.connected = true;
          o.clients.push_back(std::move(record));
          OwnerRun().clientTokens.emplace_back(device, token);
          // The name moves from expected to admitted: it no longer keeps the advertisement up, yet
          // the tablet may still reconnect.
          o.admitted.insert(folded);
          o.expected.erase(folded);
          nowEmpty = o.expected.empty();
          recorded = true;
        }
      }
      // The run ended after the subscription was made, so the token goes along with the device
      // here.
      if (!recorded) {
        CloseClientDevice(device, token);
        return;
      }
      for (size_t i = 0; i < replaced.size(); ++i) CloseClientDevice(replaced[i].device, replacedTokens[i]);
      Log("client '" + shown + "' noi: " + LogSafeName(goIp) + " <-> " + LogSafeName(ip));
      // A drop between the link coming up and the record would otherwise leave the record behind.
      bool gone = false;
      try {
        // A status that cannot be read counts as still connected, and the record stays.
        gone = device.ConnectionStatus() == rt::ConnectionStatus::Disconnected;
      } catch (...) {
      }
      if (gone) WifiDirectPlugin::StartWorker("wfd-client-left", [device, name] { RemoveLeftClientWorker(device, name); });
      if (nowEmpty)
        WifiDirectPlugin::StartWorker("wfd-adv-stop", [run] { StopAdvertising("client da vao, het nguoi cho", run, true); });
    }
  } catch (const rt::RuntimeError& e) {
    Log("nhan client '" + shown + "' loi: " + e.what());
    if (!recorded) CloseClientDevice(device, 0);
  } catch (...) {
    Log("nhan client '" + shown + "' loi khong ro");
    if (!recorded) CloseClientDevice(device, 0);
  }
}

void OnClientConnectionStatusChanged(const rt::WiFiDirectDevice& sender, const std::string& name) {
  auto& s = State();
  rt::ConnectionStatus status;
  try {
    status = sender.ConnectionStatus();
  } catch (...) {
    // With an unreadable status the record is left as it is.
    return;
  }
  const bool connected = status == rt::ConnectionStatus::Connected;
  Log("client '" + LogSafeName(name) + "' " + (connected ? "Connected" : "Disconnected"));
  if (connected) {
    std::lock_guard lock(s.ownerLock);
    // Compared by device and not by name, so a late event from a replaced device cannot mark its
    // successor as connected.
    for (auto& client : s.owner.clients)
      if (client.device == sender) client.connected = true;
    return;
  }
  WifiDirectPlugin::StartWorker("wfd-client-left", [sender, name] { RemoveLeftClientWorker(sender, name); });
}

void RemoveLeftClientWorker(rt::WiFiDirectDevice device, std::string name) {
  auto& s = State();
  std::vector<GroupClient> left;
  std::vector<rt::EventToken> tokens;
  {
    std::lock_guard lock(s.ownerLock);
    // The disconnect event and the check at the end of an accept can both start this worker for
    // one device; the second finds no record and does nothing. Matching by device also spares a
    // newer link under the same name.
    TakeClientsLocked([&](const GroupClient& c) { return c.device == device; }, left, tokens);
  }
  for (size_t i = 0; i < left.size(); ++i) {
    CloseClientDevice(left[i].device, tokens[i]);
    Log("go device client '" + LogSafeName(name) + "' da roi group");
  }
}

}  // namespace host::wfd
