// Client role: joining a device's group, disconnect_peer and leave_link.
//
// Every request that supersedes a join (connect_peer, disconnect_peer, leave_link) bumps
// connectGeneration under clientLock. A worker acts for one generation: it writes the client
// state under clientLock, and stores or takes clientDevice under clientDeviceLock, only while
// that generation is current; a superseded join publishes nothing and closes the link it
// opened. Devices are taken out of the state under the lock and closed outside it.
#include <cstdio>

#include "host/links/wifi_direct/owner/stale_pairings.h"
#include "host/links/wifi_direct/wifi_direct_plugin.h"
#include "host/process_log.h"
#include "platform/process/com.h"

namespace host {

namespace {

using platform::wfd::AsyncOp;
using platform::wfd::AsyncStatus;
using platform::wfd::ConnectionParameters;
using platform::wfd::DeviceInformation;
using platform::wfd::DeviceInformationKind;
using platform::wfd::RuntimeError;
using platform::wfd::WiFiDirectDevice;

// 200 tries with a 100 ms pause each give the 20 s that the error text in ConnectWorker names;
// change them together.
constexpr int kJoinBusyTries = 200;
constexpr uint64_t kJoinBusyRetryMs = 100;
constexpr uint64_t kLookupMs = 8000;
constexpr uint64_t kPairMs = 60000;
// Counted from the start of the join, not of the pairing, and tested only before a retry: an
// attempt begun at 44 s may still run its full kPairMs.
constexpr uint64_t kPairCutoffMs = 45000;
constexpr uint64_t kPairRetryPauseMs = 1500;
constexpr uint64_t kRetryLookupMs = 5000;
constexpr uint64_t kRepairLookupMs = 3000;
constexpr uint64_t kOtherLinkPauseMs = 800;
constexpr uint64_t kFromIdConnectMs = 30000;
constexpr uint64_t kFromIdRejoinMs = 15000;
constexpr uint64_t kUnpairMs = 10000;
// No pause follows the last pass, so the wait is 39 x 250 ms = 9.75 s plus the reads, the "10 s"
// of the error text.
constexpr int kAddressPasses = 40;
constexpr uint64_t kAddressPauseMs = 250;

constexpr int32_t kPaired = static_cast<int32_t>(platform::wfd::DevicePairingResultStatus::Paired);
constexpr int32_t kAlreadyPaired = static_cast<int32_t>(platform::wfd::DevicePairingResultStatus::AlreadyPaired);

enum class OpEnd { Completed, NoResult, TimedOut, Abandoned };

// Waits for an operation: completed, ended otherwise (error or cancelled: no result), still
// running at its limit (cancelled: a time-out), or abandoned when `abandon` turns true
// (cancelled). The operation's completion wakes the clock.
template <class T>
OpEnd Await(AsyncOp<T>& op, uint64_t limitMs, const std::function<bool()>& abandon = {}) {
  // The handler carries no result; it only wakes the wait below, whose predicate reads the status
  // itself.
  op.Completed([](AsyncStatus) { WfdTime().Notify(); });
  bool abandoned = false;
  const bool ended = WfdTime().WaitFor(
      [&] {
        // Status is tested before `abandon`, so an operation that has already ended keeps its
        // outcome even when the request was superseded at the same moment.
        if (op.Status() != AsyncStatus::Started) return true;
        if (abandon && abandon()) abandoned = true;
        return abandoned;
      },
      limitMs);
  // An abandoned wait also ends with a true predicate, so `ended` alone would pass it off as
  // finished and leave the operation running.
  if (!ended || abandoned) {
    op.Cancel();
    return abandoned ? OpEnd::Abandoned : OpEnd::TimedOut;
  }
  return op.Status() == AsyncStatus::Completed ? OpEnd::Completed : OpEnd::NoResult;
}

// The result of a completed operation; a default (null) value otherwise.
template <class T>
T ResultOf(AsyncOp<T>& op, OpEnd end) {
  if (end != OpEnd::Completed) return T{};
  // Reading the result can throw even after completion; that becomes the default value too, so
  // callers test for null and need no handler of their own.
  try {
    return op.GetResults();
  } catch (const RuntimeError&) {
    return T{};
  }
}

// The answer can go stale as soon as it is given. It holds for a following write only while
// clientLock is held, because the generation is bumped under that lock.
bool Current(int32_t generation) { return State().connectGeneration.load() == generation; }

// Takes clientDevice out of the state (none when generation is given and no longer current).
WiFiDirectDevice TakeClientDevice(std::optional<int32_t> generation = std::nullopt) {
  auto& s = State();
  std::lock_guard lock(s.clientDeviceLock);
  if (generation && !Current(*generation)) return {};
  // The exchange leaves a null device behind, so two threads that both want to close the link
  // cannot both receive it.
  return std::exchange(s.clientDevice, WiFiDirectDevice());
}

void CloseQuietly(const WiFiDirectDevice& device) {
  if (!device) return;
  try {
    WifiDirectPlugin::CloseLink(device);
  } catch (...) {
  }
}

// The first usable address pair of the link: the local name holds a '.', no ':' and does not
// begin with "169.254.". False when there is none (a failed read counts as no pairs).
bool ReadLinkAddresses(const WiFiDirectDevice& device, std::string* local, std::string* remote) {
  local->clear();
  remote->clear();
  std::vector<platform::wfd::EndpointPair> pairs;
  try {
    pairs = device.GetConnectionEndpointPairs();
  } catch (...) {
    return false;
  }
  for (const auto& pair : pairs) {
    if (!pair.LocalHostName) continue;
    const std::string& name = pair.LocalHostName->DisplayName;
    if (name.find('.') == std::string::npos || name.find(':') != std::string::npos || name.rfind("169.254.", 0) == 0)
      continue;
    *local = name;
    *remote = pair.RemoteHostName ? pair.RemoteHostName->DisplayName : std::string();
    // True promises only a local address: `remote` is empty when the pair has no remote host name.
    return true;
  }
  return false;
}

std::string HrText(int32_t hr) {
  char text[16];
  // The unsigned cast gives the usual spelling of a failure code: -2147417850 prints as
  // 0x80010106. That is ten characters and the terminator, within the buffer.
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

}  // namespace

void WifiDirectPlugin::ConnectWorker(const std::string& peerId, int32_t generation) {
  auto& s = State();
  bool taken = false;
  for (int tries = 0; tries < kJoinBusyTries && !taken; ++tries) {
    // exchange returns the previous value, so the flag is ours only if it was false. RejoinPeer
    // takes the same flag, which keeps a join and a rejoin from running side by side.
    taken = !s.joinBusy.exchange(true);
    if (taken) break;
    // A newer request makes this one moot: stop waiting.
    if (WfdTime().SleepUnless(kJoinBusyRetryMs, [generation] { return !Current(generation); })) return;
  }
  if (!taken) {
    // The join or rejoin holding the flag keeps it: no join of ours beside it.
    LogLine("connect_peer bo: join khac giu link qua 20 s");
    std::lock_guard lock(s.clientLock);
    if (!Current(generation)) return;
    s.client.connected = false;
    s.client.error = s.client.phase = "lỗi: đang có lần nối khác chưa xong (quá 20 s)";
    return;
  }
  bool current;
  {
    std::lock_guard lock(s.clientLock);
    current = Current(generation);
    // Set under the same lock as the generation test, so a request that has already superseded
    // this one does not get rejoining switched on behind its back.
    if (current) s.autoRejoin = true;
  }
  if (current) JoinPeerGroup(peerId, false, generation);
  // Released for a superseded connect as well; otherwise the next connect would wait out its 20 s
  // and give up.
  s.joinBusy = false;
}

// Runs with joinBusy held by the caller. A connect looks the peer up, pairs if needed, opens the
// link, waits for an address and publishes. A rejoin skips lookup and pairing and opens peerId
// directly. The outcome is reported through the client state, which RejoinPeer reads back
// afterwards.
void WifiDirectPlugin::JoinPeerGroup(const std::string& peerId, bool rejoin, int32_t generation) {
  auto& s = State();
  const auto superseded = [generation] { return !Current(generation); };
  // Rejoins give way at once; a connect runs to its end but publishes nothing once superseded.
  const std::function<bool()> abandon = rejoin ? std::function<bool()>(superseded) : std::function<bool()>();
  WiFiDirectDevice opened;  // the link this join opened
  // Clears clientDevice only if it still holds this join's link, since a newer request may have
  // taken it or put another there. Does nothing when no link was opened.
  const auto dropOpened = [&] {
    if (!opened) return;
    {
      std::lock_guard lock(s.clientDeviceLock);
      if (s.clientDevice == opened) s.clientDevice = WiFiDirectDevice();
    }
    CloseQuietly(opened);
  };
  // While the generation is current, the error is published and an opened link is kept. Once
  // superseded, the text is dropped and the link closed instead.
  const auto fail = [&](const std::string& text) {
    {
      std::lock_guard lock(s.clientLock);
      if (Current(generation)) {
        s.client.connected = false;
        s.client.error = s.client.phase = text;
        return;
      }
    }
    dropOpened();
  };
  uint64_t start = WfdNowMs();
  try {
    platform::ComScope mta(platform::Apartment::Mta);
    // Thrown inside the try, so the handler at the end publishes it as the client error like any
    // other failure.
    if (!mta.entered()) throw RuntimeError(mta.result(), "CoInitializeEx MTA lỗi " + HrText(mta.result()));
    start = WfdNowMs();
    ConnectionParameters parameters;
    // The lowest intent: this side asks to be the client in the peer's group. The parameters take
    // effect in PairPeer only.
    parameters.GroupOwnerIntent = 0;

    DeviceInformation info;
    // True when the pairing existed before this join. Only such a pairing is removed and made
    // again if the link does not open; one made just now is not.
    bool storedPairing = false;
    std::string deviceId = peerId;
    if (rejoin) {
      LogConnectStep("tu vao lai: FromIdAsync thang (ban ghep da luu)", start);
    } else {
      // Another device's link goes first.
      std::string linkedPeer;
      {
        std::lock_guard lock(s.clientLock);
        linkedPeer = s.client.peerId;
      }
      bool otherLink;
      {
        std::lock_guard lock(s.clientDeviceLock);
        // With a link to A open, a connect to B closes it here. A connect to A again leaves it for
        // the general close just before opening.
        otherLink = s.clientDevice && !linkedPeer.empty() && linkedPeer != peerId;
      }
      if (otherLink) {
        // Bumped before the close: the old link's status handler then finds its number outdated
        // and returns, instead of reporting a loss and starting a rejoin to the old peer.
        ++s.linkGeneration;
        CloseQuietly(TakeClientDevice());
        {
          std::lock_guard lock(s.clientLock);
          if (Current(generation)) s.client.connected = false;
        }
        LogConnectStep("roi link WD may cu truoc khi ghep may moi", start);
        WfdTime().SleepMs(kOtherLinkPauseMs);
      }

      SetClientPhase("lấy DeviceInformation…", generation);
      info = FindPeerInfo(peerId, false, kLookupMs);
      if (!info) return fail("lỗi: DeviceInformation null (id peer không còn?)");

      const bool paired = info.Pairing().IsPaired();
      LogConnectStep(paired ? "da ghep tu truoc -> thu ban ghep cu" : "chua ghep", start);
      if (paired) {
        storedPairing = true;
      } else {
        SetClientPhase("đang ghép (pairing)…", generation);
        int32_t status = PairPeer(info, parameters);
        LogConnectStep("pairing status=" + std::to_string(status), start);
        int attempts = 1;
        for (;;) {
          if (status == kAlreadyPaired) {
            storedPairing = true;
            break;
          }
          if (status == kPaired) break;
          // Ends after three attempts, at once when an attempt gave no result (negative status),
          // or past the cutoff. Failures at 10, 20 and 30 s use up the attempts; a first failure
          // at 46 s gets no retry.
          if (attempts >= 3 || status < 0 || WfdNowMs() - start >= kPairCutoffMs) {
            return fail(status < 0 ? std::string("pairing fail (quá 60 s)")
                                   : "pairing fail (status=" + std::to_string(status) + ")");
          }
          WfdTime().SleepMs(kPairRetryPauseMs);
          // The lookup bypasses the scan table. If it finds nothing, the earlier info is used
          // again rather than giving up.
          if (DeviceInformation fresh = FindPeerInfo(peerId, true, kRetryLookupMs)) info = fresh;
          SetClientPhase("ghép lại (lần " + std::to_string(attempts + 1) + ")…", generation);
          status = PairPeer(info, parameters);
          LogConnectStep("pairing thu lai " + std::to_string(attempts) + " status=" + std::to_string(status), start);
          ++attempts;
        }
      }
      deviceId = info.Id();
    }

    // Open the link.
    ++s.linkGeneration;
    CloseQuietly(TakeClientDevice());
    SetClientPhase(rejoin ? "tự vào lại (FromIdAsync)…" : "FromIdAsync…", generation);
    // `opened` is set even when the join is superseded, because dropOpened needs it to close a
    // link that never reached the state.
    const auto openLink = [&](const std::string& id, uint64_t limitMs, OpEnd* end) {
      AsyncOp<WiFiDirectDevice> op = WiFiDirectDevice::FromIdAsync(id);
      *end = Await(op, limitMs, abandon);
      WiFiDirectDevice device = ResultOf(op, *end);
      if (device) {
        opened = device;
        std::lock_guard lock(s.clientDeviceLock);
        // The test sits inside clientDeviceLock on purpose. A superseding request bumps the
        // generation first and takes the device afterwards: either it finds this device stored, or
        // this test sees the bump and stores nothing.
        if (Current(generation)) s.clientDevice = device;
      }
      return device;
    };
    OpEnd end;
    WiFiDirectDevice device = openLink(deviceId, rejoin ? kFromIdRejoinMs : kFromIdConnectMs, &end);
    // Reached by a rejoin only, as a connect passes an empty `abandon`.
    if (end == OpEnd::Abandoned) return dropOpened();
    LogConnectStep(device ? "FromIdAsync ok" : end == OpEnd::TimedOut ? "FromIdAsync qua han" : "FromIdAsync null", start);

    // A stored pairing that no longer works is repaired once.
    if (!device && storedPairing && !rejoin) {
      SetClientPhase("bản ghép cũ hỏng → gỡ + ghép lại…", generation);
      AsyncOp<platform::wfd::DeviceUnpairingResult> unpair = info.Pairing().UnpairAsync();
      // The outcome is only logged: pairing is tried again even if the removal failed or ran out
      // of time.
      const OpEnd unpaired = Await(unpair, kUnpairMs);
      if (unpaired == OpEnd::Completed) {
        const auto result = ResultOf(unpair, unpaired);
        LogConnectStep("unpair " + std::to_string(static_cast<int32_t>(result.Status)), start);
      } else {
        LogConnectStep("unpair timeout", start);
      }
      if (DeviceInformation fresh = FindPeerInfo(peerId, true, kRepairLookupMs)) info = fresh;
      SetClientPhase("đang ghép lại (pairing)…", generation);
      const int32_t status = PairPeer(info, parameters);
      LogConnectStep("pairing lai status=" + std::to_string(status), start);
      if (status == kPaired || status == kAlreadyPaired) {
        SetClientPhase("FromIdAsync (sau ghép lại)…", generation);
        // The first open returned null, so overwriting `opened` here loses no link.
        device = openLink(info.Id(), kFromIdConnectMs, &end);
        LogConnectStep(device ? "FromIdAsync ok (sau ghep lai)" : "FromIdAsync hong (sau ghep lai)", start);
      }
    }
    if (!device) return fail("lỗi FromIdAsync: trả null (Android-GO chưa sẵn / link WD không lập được)");

    // Address wait.
    SetClientPhase("chờ IP Wi-Fi Direct…", generation);
    const uint64_t waitStart = WfdNowMs();
    std::string local, remote;
    for (int pass = 0; pass < kAddressPasses; ++pass) {
      if (ReadLinkAddresses(device, &local, &remote)) break;
      if (pass + 1 < kAddressPasses && WfdTime().SleepUnless(kAddressPauseMs, abandon)) return dropOpened();
    }
    Log().Line("[p2p] IP WD: local=" + WfdLogText(local) + " remote=" + WfdLogText(remote) + " sau " +
               std::to_string(WfdNowMs() - waitStart) + "ms");
    // The link stays open (unwatched) until the next join, disconnect_peer or leave_link.
    if (local.empty()) return fail("lỗi: link WD lên nhưng không có IPv4 sau 10 s");

    // Publish.
    {
      std::lock_guard lock(s.clientLock);
      // Must precede WatchLink: OnLinkStatusChanged ignores an event whose peer differs from
      // client.peerId, so a loss right after subscribing would be missed.
      if (Current(generation)) s.client.peerId = peerId;
    }
    if (!Current(generation)) return dropOpened();
    WatchLink(peerId);
    {
      std::lock_guard lock(s.clientLock);
      if (Current(generation)) {
        // The addresses and the connected flag change under one lock, so a reader holding it never
        // sees a connection with the previous link's addresses.
        s.client.connected = true;
        s.client.remoteIp = remote;
        s.client.localIp = local;
        s.client.phase = "đã nối";
        s.client.error.clear();
        return;
      }
    }
    dropOpened();
  } catch (const RuntimeError& e) {
    fail(std::string("connect lỗi: ") + e.what());
  } catch (...) {
    fail("connect lỗi không xác định");
  }
}

// Unless `fresh` is set, the scan table answers first. OnPeerRemoved erases the name but not the
// info, so a peer that has left the scan can still be found here. Null when the system lookup
// fails or times out.
DeviceInformation WifiDirectPlugin::FindPeerInfo(const std::string& peerId, bool fresh, uint64_t limitMs) {
  if (!fresh) {
    auto& s = State();
    std::lock_guard lock(s.peerLock);
    if (auto it = s.peerInfos.find(peerId); it != s.peerInfos.end()) return it->second;
  }
  AsyncOp<DeviceInformation> op =
      DeviceInformation::CreateFromIdAsync(peerId, {}, DeviceInformationKind::AssociationEndpoint);
  const OpEnd end = Await(op, limitMs);
  return ResultOf(op, end);
}

// Accepts the confirmation request in the handler, so the pairing needs no user input here.
// Returns the status as a number, or -1 when there is no result, which callers tell apart by its
// sign.
int32_t WifiDirectPlugin::PairPeer(const DeviceInformation& info, const ConnectionParameters& parameters) {
  platform::wfd::DeviceInformationPairing pairing = info.Pairing();
  const platform::wfd::EventToken token =
      pairing.PairingRequested([](platform::wfd::PairingRequestedEventArgs& request) { request.Accept(); });
  // Removes the handler on every way out. The catch is needed because an exception leaving a
  // destructor would end the process.
  struct Unsubscribe {
    platform::wfd::DeviceInformationPairing& pairing;
    platform::wfd::EventToken token;
    ~Unsubscribe() {
      try {
        pairing.RemovePairingRequested(token);
      } catch (...) {
      }
    }
  } unsubscribe{pairing, token};
  AsyncOp<platform::wfd::DevicePairingResult> op = pairing.PairAsync(
      platform::wfd::DevicePairingKinds::ConfirmOnly, platform::wfd::DevicePairingProtectionLevel::Default, parameters);
  const OpEnd end = Await(op, kPairMs);
  if (end != OpEnd::Completed) return -1;
  try {
    const int32_t status = static_cast<int32_t>(op.GetResults().Status);
    // Ours to remove again at the next group start.
    if (status == kPaired) wfd::NoteOwnPairing(info.Id());
    return status;
  } catch (const RuntimeError&) {
    return -1;
  }
}

void WifiDirectPlugin::CloseLink(WiFiDirectDevice device) { device.Close(); }

void WifiDirectPlugin::WatchLink(const std::string& peerId) {
  auto& s = State();
  // The new number outdates all earlier handlers. If it becomes 7, this handler carries 7; once a
  // later join makes it 8, a late event from this link is ignored.
  const int32_t generation = ++s.linkGeneration;
  WiFiDirectDevice device;
  {
    std::lock_guard lock(s.clientDeviceLock);
    device = s.clientDevice;
  }
  // A superseding request may have taken the device since the caller's check.
  if (!device) return;
  try {
    // Exceptions are stopped inside the callback, which the caller of the event is not expected to
    // handle. If subscribing itself fails, the link stays usable but its loss is not noticed here.
    device.ConnectionStatusChanged([peerId, generation](const WiFiDirectDevice& sender) {
      try {
        OnLinkStatusChanged(sender, peerId, generation);
      } catch (...) {
      }
    });
  } catch (...) {
  }
}

void WifiDirectPlugin::SetClientPhase(const std::string& text, int32_t generation) {
  auto& s = State();
  std::lock_guard lock(s.clientLock);
  if (Current(generation)) s.client.phase = text;
}

void WifiDirectPlugin::LogConnectStep(const std::string& text, uint64_t startTick) {
  LogLine("connect +" + std::to_string(WfdNowMs() - startTick) + "ms " + text);
}

// Keeps client.peerId, unlike LeaveLink. With an outdated generation no device is taken and
// nothing is written.
void WifiDirectPlugin::DisconnectPeer(int32_t generation) {
  auto& s = State();
  CloseQuietly(TakeClientDevice(generation));
  if (!Current(generation)) return;
  // Called before clientLock is taken: it locks peerWatcherLock, and ScanPeers takes clientLock
  // inside that one, so the reverse nesting here could deadlock.
  StopPeerWatcher();
  std::lock_guard clientLock(s.clientLock);
  // Tested again because a newer request may have arrived while the watcher was stopping.
  if (!Current(generation)) return;
  s.client.scanning = false;
  s.client.connected = false;
  s.client.phase.clear();
  s.client.remoteIp.clear();
  s.client.localIp.clear();
  s.client.error.clear();
}

// Leaves a running scan alone, unlike DisconnectPeer.
void WifiDirectPlugin::LeaveLink(int32_t generation) {
  auto& s = State();
  CloseQuietly(TakeClientDevice(generation));
  std::lock_guard lock(s.clientLock);
  if (!Current(generation)) return;
  s.client.connected = false;
  s.client.remoteIp.clear();
  s.client.localIp.clear();
  // With no peer noted, a late loss event from the closed link matches nothing in
  // OnLinkStatusChanged and starts no rejoin.
  s.client.peerId.clear();
  s.client.phase = "đã rời link WD (nhường máy khác)";
}

}  // namespace host
