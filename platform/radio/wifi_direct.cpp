/*
 * Carries out the Wi-Fi Direct runtime calls on the simulated air. Handles share an impl object
 * guarded by its own mutex, while peers, pairings, links, requests and adverts live in the air's
 * State, read as a copy and altered through Air::Change. An asynchronous call takes a queued
 * scripted outcome if there is one, makes an AsyncOp and gives both to Run, which computes the
 * value and settles the op. A publisher instead walks a list of status steps, moved on by Start
 * and by reads of Status, then mirrors its status to the air and sends events once its lock is
 * released.
 */
#include "platform/radio/wifi_direct.h"

#include <algorithm>
#include <random>
#include <set>

#include "platform/radio/wifi_direct_air.h"
#include "platform/radio/wifi_direct_runtime.h"

namespace platform::wfd {

using airstate::OutcomeRec;
using airstate::State;

namespace {

// FindAllAsync recognises an endpoint query by this text at position 0, so it must stay the same
// text that GetDeviceSelector hands out.
constexpr const char* kAepSelector =
    "System.Devices.Aep.ProtocolId:=\"{0407d24e-53de-4c9a-9ba1-9ced54641188}\"";
// A query made of this text alone matches neither branch of FindAllAsync, so its completed result
// is an empty list.
constexpr const char* kInterfaceSelector =
    "System.Devices.InterfaceClassGuid:=\"{439b20af-8955-405b-99f0-a62af0c68d43}\" AND "
    "System.Devices.InterfaceEnabled:=System.StructuredQueryType.Boolean#True";
// Searched for at any position in a filter, because callers append it to a selector with " AND ".
constexpr const char* kPairedSuffix = "System.Devices.Aep.IsPaired:=System.StructuredQueryType.Boolean#True";

constexpr int kComplete = static_cast<int>(air::Outcome::Kind::Complete);
constexpr int kNull = static_cast<int>(air::Outcome::Kind::Null);
constexpr int kError = static_cast<int>(air::Outcome::Kind::Error);
constexpr int kNever = static_cast<int>(air::Outcome::Kind::Never);

Air& A() { return Air::Get(); }

// The state keeps a pointer to the air, and Run takes the air from there.
template <class T>
AsyncOp<T> NewOp(Air& air) {
  return AsyncOp<T>(std::make_shared<detail::AsyncState>(&air));
}

// The first scripted outcome for id in one of the state's queues; false when none.
template <class Rec>
bool TakeScript(Air& air, std::map<std::string, std::deque<Rec>> State::*queues, const std::string& id, Rec* out) {
  {
    // Looks at a copy first, so that a call with no script makes no change to the air.
    State s = air.Read();
    auto it = (s.*queues).find(id);
    if (it == (s.*queues).end() || it->second.empty()) return false;
  }
  bool found = false;
  // The queue is looked up again inside the change, since another thread or process may have taken
  // the last entry after the read. In that case found stays false and the caller goes on
  // unscripted.
  air.Change(
      [&](State& s) {
        auto& m = s.*queues;
        auto it = m.find(id);
        if (it == m.end() || it->second.empty()) return;
        *out = std::move(it->second.front());
        it->second.pop_front();
        // An id leaves the map with its last outcome. With two queued, the first call takes one,
        // the second takes the other and erases the id, and the third runs unscripted.
        if (it->second.empty()) m.erase(it);
        found = true;
      },
      false);
  return found;
}

// Ends op as the outcome says, after its delay, on the op's strand (in this call when delivery
// is synchronous and there is no delay). complete gives the value of a Complete outcome and
// makes its effects on the air; it runs only while the op is still started.
template <class T>
void Run(const AsyncOp<T>& op, const OutcomeRec& o, std::function<T(bool inCall)> complete) {
  auto st = op.state();
  Air& air = *st->air;
  // Nothing is scheduled for a Never outcome, so the op stays Started until the caller cancels it.
  if (o.kind == kNever) return;
  // The closure shares ownership of the state, so the op can still finish after the caller has
  // dropped its handles.
  auto finish = [st, o, complete = std::move(complete)](bool inCall) {
    {
      // Held only for the check and released before complete, which can run the user's pairing
      // handlers; those may call back into this same op.
      std::lock_guard lock(st->mu);
      if (st->status != AsyncStatus::Started) return;
    }
    if (o.kind == kError) {
      // A scripted error without a code becomes E_FAIL, since an hr of 0 would read as success.
      const int32_t hr = o.hr != 0 ? o.hr : static_cast<int32_t>(0x80004005u);
      detail::Settle(st, AsyncStatus::Error, nullptr, hr, o.message.empty() ? HrMessage(hr) : o.message, inCall);
      return;
    }
    // An outcome that is neither Error nor Complete keeps T{} and skips complete with its effects.
    // That gives a null handle for a device, an empty list for a search, and a Status of Failed
    // for pairing and unpairing.
    T value{};
    if (o.kind == kComplete) value = complete(inCall);
    detail::Settle(st, AsyncStatus::Completed, std::make_shared<T>(std::move(value)), 0, {}, inCall);
  };
  // A delay wins over synchronous delivery: with delayMs 50 the op finishes through After even
  // when the air is synchronous.
  if (o.delayMs > 0) {
    air.After(o.delayMs, st->strand, [finish] { finish(false); });
  } else if (air.Synchronous()) {
    // Runs before the call returns, so the caller receives an op that has already ended.
    finish(true);
  } else {
    st->strand->Post([finish] { finish(false); });
  }
}

// Makes a new object on each call, and pairing handlers live in that object. A PairingRequested
// handler is therefore seen by PairAsync only through copies of the same DeviceInformation, not
// through another one with the same id.
std::shared_ptr<DeviceInformationImpl> NewInfo(Air* air, const std::string& id, const std::string& name) {
  return std::make_shared<DeviceInformationImpl>(air, id, name, DeviceInformationKind::AssociationEndpoint);
}

// Peers are searched before pairings, so a peer's present name wins over the one stored when it
// was paired. Range is not checked, and a paired device that is no longer a peer is still found.
// With anyway set, as for a scripted lookup, an unknown id gives a device with an empty name
// instead of null.
std::shared_ptr<DeviceInformationImpl> InfoFor(Air* air, const State& s, const std::string& id, bool anyway) {
  for (const auto& p : s.peers)
    if (p.id == id) return NewInfo(air, id, p.name);
  for (const auto& p : s.pairings)
    if (p.id == id) return NewInfo(air, id, p.name);
  if (anyway) return NewInfo(air, id, "");
  return nullptr;
}

// The reference points into the impl object, so callers that finish later copy the id instead of
// keeping it.
const std::string& Need(const std::shared_ptr<DeviceInformationImpl>& impl) {
  if (!impl) ThrowHr(kEPointer);
  return impl->id;
}

// Without scripted pairs the link has one pair, the PC as local end and the tablet as remote.
// Scripted pairs replace it entirely, so an empty list gives no pairs and an end missing from the
// script stays unset.
std::vector<EndpointPair> LinkPairs(const airstate::LinkRec& l) {
  std::vector<EndpointPair> out;
  if (!l.hasPairs) {
    out.push_back({HostName{l.pcIp}, HostName{l.tabletIp}});
    return out;
  }
  for (const auto& p : l.pairs) {
    EndpointPair e;
    if (p.local) e.LocalHostName = HostName{*p.local};
    if (p.remote) e.RemoteHostName = HostName{*p.remote};
    out.push_back(std::move(e));
  }
  return out;
}

// Makes the PC's link to a peer, as the air stands: into the PC's group when the peer asked to
// join it, else into the peer's own group. None when no link can be made.
std::shared_ptr<WiFiDirectDeviceImpl> MakeLink(Air& air, State& s, const std::string& id,
                                               const airstate::FromIdRec* script) {
  const int me = air.pid();
  airstate::PeerRec* peer = s.FindPeer(id);
  airstate::RequestRec* request = nullptr;
  // Picks the peer's open request with the highest key, addressed to this process or to 0, which
  // matches every process. With open requests 4 and 9, request 9 is used and 4 stays open.
  for (auto& r : s.requests)
    if (r.peerId == id && (r.state == airstate::RequestState::Pending || r.state == airstate::RequestState::Delivered) &&
        (r.target == me || r.target == 0) && (!request || r.key > request->key))
      request = &r;
  // A script may link to a peer that is unknown or out of range. Without one, there must be a peer
  // or an open request, and a known peer must be in range.
  if (!script) {
    if (!peer && !request) return nullptr;
    if (peer && !peer->inRange) return nullptr;
  }
  // Holds for scripted links too, and comes before the request is touched, so a refused link
  // leaves the request open.
  if (s.links.size() >= airstate::kMaxLinks) return nullptr;
  bool pcGroup = false;
  // The peer's own group comes first even when it also has an open request; that request is still
  // marked Linked further down.
  if (peer && peer->group) {
    pcGroup = false;  // a peer that runs its own group draws the PC into it
  } else if (request) {
    pcGroup = true;
  } else if (!script && peer && peer->owner != 0) {
    // Stops only an unscripted peer with a non-zero owner. A scripted one, or one with owner 0,
    // goes on with pcGroup false and is linked through the peer's own group.
    return nullptr;  // a tablet with neither a group nor a request
  }
  airstate::LinkRec l;
  l.key = s.NewKey();
  l.peerId = id;
  l.pc = me;
  l.tablet = peer ? peer->owner : (request ? request->owner : 0);
  l.pcGroup = pcGroup;
  if (pcGroup) {
    // The PC's end of its own group is fixed, in line with kPcGroupPrefix in the header; only the
    // tablet's end is looked up.
    l.pcIp = "192.168.137.1";
    l.tabletIp = FreeLinkAddress(s, "192.168.137.", 2);
  } else {
    std::string go = peer ? peer->goIp : std::string();
    if (go.empty()) go = FreeLinkAddress(s, "192.168.49.", 1);
    // Remembered on the peer, so that later links to it reuse the same group address instead of
    // drawing a new one.
    if (peer) peer->goIp = go;
    l.tabletIp = go;
    l.pcIp = FreeLinkAddress(s, "192.168.49.", 2, go);
  }
  if (script && script->hasPairs) {
    // Changes only what the device reports as its endpoint pairs; the link record keeps the pcIp
    // and tabletIp chosen above.
    l.hasPairs = true;
    l.pairs = script->pairs;
  }
  if (request) {
    // Takes the request out of the open states, so a later MakeLink does not pick it again and
    // closing the request no longer declines it.
    request->state = airstate::RequestState::Linked;
    request->link = l.key;
  }
  auto dev = std::make_shared<WiFiDirectDeviceImpl>(&air);
  dev->id = id;
  // Close and the destructor find the link record by this key.
  dev->link = l.key;
  // Must come before l is moved into the state below.
  dev->pairs = LinkPairs(l);
  s.links.push_back(std::move(l));
  return dev;
}

// One generator serves the whole process, and the mutex is needed because the standard engines are
// not thread-safe. The alphabet must not be empty, as its length is the divisor.
std::string RandomText(size_t n, const char* alphabet) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  const size_t k = std::char_traits<char>::length(alphabet);
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(alphabet[gen() % k]);
  return out;
}

}  // namespace

// ---- asynchronous operations --------------------------------------------------------------

template <class T>
AsyncStatus AsyncOp<T>::Status() const {
  // A null op reports Error here instead of throwing, while GetResults on it throws.
  if (!state_) return AsyncStatus::Error;
  std::lock_guard lock(state_->mu);
  return state_->status;
}

// Once the op is Canceled, Run's finish sees that it is no longer Started and returns before
// complete, so no pairing or link is made for it.
template <class T>
void AsyncOp<T>::Cancel() {
  if (state_) detail::Settle(state_, AsyncStatus::Canceled, nullptr, 0, {}, true);
}

template <class T>
T AsyncOp<T>::GetResults() const {
  if (!state_) ThrowHr(kEPointer);
  std::lock_guard lock(state_->mu);
  switch (state_->status) {
    case AsyncStatus::Completed:
      // The result is stored without its type, so the cast relies on Run<T> having been given an
      // AsyncOp of the same T. The caller gets a copy and may ask again.
      return state_->result ? *std::static_pointer_cast<T>(state_->result) : T{};
    case AsyncStatus::Error:
      throw RuntimeError(state_->hr, state_->message);
    default:
      throw RuntimeError(kEIllegalMethodCall, HrMessage(kEIllegalMethodCall));
  }
}

template <class T>
void AsyncOp<T>::Completed(std::function<void(AsyncStatus)> handler) {
  if (!state_ || !handler) return;
  AsyncStatus status;
  {
    // The status check and the storing of the handler share one lock. Otherwise the op could
    // settle between the two and the handler would never be called.
    std::lock_guard lock(state_->mu);
    status = state_->status;
    if (status == AsyncStatus::Started) {
      state_->handler = std::move(handler);
      return;
    }
  }
  // The op has already ended, so the handler goes to the op's strand instead of being called here,
  // under whatever locks the caller holds.
  state_->strand->Post([handler = std::move(handler), status] { handler(status); });
}

// The members are defined in this source file and the header declares these instances extern, so a
// new result type needs a line both here and there or it will not link.
template class AsyncOp<DeviceInformation>;
template class AsyncOp<std::vector<DeviceInformation>>;
template class AsyncOp<DevicePairingResult>;
template class AsyncOp<DeviceUnpairingResult>;
template class AsyncOp<WiFiDirectDevice>;

// ---- devices and pairing ------------------------------------------------------------------

PairingRequestedEventArgs::PairingRequestedEventArgs(std::shared_ptr<PairingRequestState> state)
    : state_(std::move(state)) {}

DevicePairingKinds PairingRequestedEventArgs::PairingKind() const {
  return state_ ? state_->kinds : DevicePairingKinds::None;
}

// Sets a flag in the state shared by all handlers of this request. PairAsync reads it as soon as
// the handlers have returned, so accepting later does not change the result.
void PairingRequestedEventArgs::Accept() {
  if (!state_) return;
  state_->air->Journal("pair.accept " + state_->id);
  state_->accepted = true;
}

bool DeviceInformationPairing::IsPaired() const {
  const std::string& id = Need(device_);
  State s = device_->air->Read();
  // The scripted failure is not used up: calls for this id throw until the script is changed.
  // CanPair throws with it.
  if (auto it = s.failIsPaired.find(id); it != s.failIsPaired.end()) ThrowHr(it->second);
  return s.Paired(id);
}

bool DeviceInformationPairing::CanPair() const { return !IsPaired(); }

EventToken DeviceInformationPairing::PairingRequested(std::function<void(PairingRequestedEventArgs&)> handler) {
  Need(device_);
  return device_->pairingRequested.Add(std::move(handler));
}

void DeviceInformationPairing::RemovePairingRequested(EventToken token) {
  if (device_) device_->pairingRequested.Remove(token);
}

AsyncOp<DevicePairingResult> DeviceInformationPairing::PairAsync(DevicePairingKinds kinds,
                                                                 DevicePairingProtectionLevel,
                                                                 const ConnectionParameters& settings) {
  const std::string id = Need(device_);
  Air& air = *device_->air;
  air.Journal("pair " + id + " go=" + std::to_string(settings.GroupOwnerIntent));
  OutcomeRec o;
  const bool scripted = TakeScript(air, &State::pair, id, &o);
  auto op = NewOp<DevicePairingResult>(air);
  // The pairing handle is often a temporary, as in info.Pairing().PairAsync(...), so the closure
  // holds the device itself and not this.
  auto device = device_;
  Run<DevicePairingResult>(op, o, [device, kinds, scripted, status = o.status](bool inCall) {
    Air& air = *device->air;
    int32_t result = status;
    // Without a script the result is 3 (AlreadyPaired) for a paired device, else 0 (Paired), which
    // still has to pass the handlers.
    if (!scripted) result = air.Read().Paired(device->id) ? 3 : 0;
    // Handlers are asked only when the result would be Paired; AlreadyPaired and scripted refusals
    // skip them.
    if (result == static_cast<int32_t>(DevicePairingResultStatus::Paired)) {
      const auto handlers = device->pairingRequested.Snapshot();
      if (handlers.empty()) {
        result = static_cast<int32_t>(DevicePairingResultStatus::RequiredHandlerNotRegistered);
      } else {
        // The handlers share this one request, so a single Accept among them is enough.
        auto request = std::make_shared<PairingRequestState>();
        request->air = &air;
        request->id = device->id;
        request->kinds = kinds;
        for (const auto& h : handlers) {
          PairingRequestedEventArgs args(request);
          // An exception from a handler is dropped and the next handler still runs; whether the
          // thrower counts depends only on whether it accepted before throwing.
          try {
            h(args);
          } catch (...) {
          }
        }
        if (!request->accepted) result = static_cast<int32_t>(DevicePairingResultStatus::RejectedByHandler);
      }
    }
    // AlreadyPaired is recorded too, so a scripted 3 for a device the air did not hold as paired
    // makes IsPaired agree afterwards.
    if (result == 0 || result == 3) {
      air.Change(
          [&](State& s) {
            if (s.Paired(device->id) || s.pairings.size() >= airstate::kMaxPairings) return;
            std::string name = device->name;
            // The peer's present name is preferred to the one held by the handle, which may be
            // older.
            if (const auto* p = s.FindPeer(device->id)) name = p->name;
            s.pairings.push_back({device->id, name});
          },
          inCall);
    }
    return DevicePairingResult{static_cast<DevicePairingResultStatus>(result)};
  });
  return op;
}

AsyncOp<DeviceUnpairingResult> DeviceInformationPairing::UnpairAsync() {
  const std::string id = Need(device_);
  Air* air = device_->air;
  air->Journal("unpair " + id);
  OutcomeRec o;
  const bool scripted = TakeScript(*air, &State::unpair, id, &o);
  auto op = NewOp<DeviceUnpairingResult>(*air);
  Run<DeviceUnpairingResult>(op, o, [air, id, scripted, status = o.status](bool inCall) {
    int32_t result = status;
    if (!scripted) result = air->Read().Paired(id) ? 0 : 1;
    // Both results mean the device ends up unpaired, so a scripted 1 also removes a pairing that
    // still exists. Other results leave the pairing in place.
    if (result == 0 || result == 1)
      air->Change([&](State& s) { std::erase_if(s.pairings, [&](const airstate::PairingRec& p) { return p.id == id; }); },
                 inCall);
    return DeviceUnpairingResult{static_cast<DeviceUnpairingResultStatus>(result)};
  });
  return op;
}

std::string DeviceInformation::Id() const { return Need(impl_); }
std::string DeviceInformation::Name() const {
  Need(impl_);
  return impl_->name;
}
DeviceInformationKind DeviceInformation::Kind() const {
  Need(impl_);
  return impl_->kind;
}

AsyncOp<DeviceInformation> DeviceInformation::CreateFromIdAsync(const std::string& id, const std::vector<std::string>&,
                                                                DeviceInformationKind) {
  Air* air = &A();
  OutcomeRec o;
  const bool scripted = TakeScript(*air, &State::createFromId, id, &o);
  auto op = NewOp<DeviceInformation>(*air);
  // The air is read when the op completes, so after a delay the answer shows the device as it is
  // then.
  Run<DeviceInformation>(op, o, [air, id, scripted](bool) { return DeviceInformation(InfoFor(air, air->Read(), id, scripted)); });
  return op;
}

AsyncOp<std::vector<DeviceInformation>> DeviceInformation::FindAllAsync(const std::string& aqs) {
  Air* air = &A();
  OutcomeRec o;
  // This queue is not keyed by id, so TakeScript does not fit; the same steps are done by hand, a
  // look at a copy and then a second check inside the change.
  if (!air->Read().findAll.empty()) {
    air->Change(
        [&](State& s) {
          if (s.findAll.empty()) return;
          o = s.findAll.front();
          s.findAll.pop_front();
        },
        false);
  }
  auto op = NewOp<std::vector<DeviceInformation>>(*air);
  Run<std::vector<DeviceInformation>>(op, o, [air, aqs](bool) {
    std::vector<DeviceInformation> out;
    const State s = air->Read();
    // Must be tested before the plain selector: a paired query also begins with kAepSelector and
    // would otherwise list the peers in range. Paired devices are listed whether in range or not.
    if (aqs.find(kPairedSuffix) != std::string::npos) {
      for (const auto& p : s.pairings) out.emplace_back(NewInfo(air, p.id, p.name));
    } else if (aqs.rfind(kAepSelector, 0) == 0) {
      for (const auto& p : s.peers)
        if (p.inRange) out.emplace_back(NewInfo(air, p.id, p.name));
    }
    return out;
  });
  return op;
}

// ---- the device watcher -------------------------------------------------------------------

DeviceWatcher DeviceWatcher::Create(const std::string& aqsFilter, const std::vector<std::string>&,
                                    DeviceInformationKind) {
  Air& air = A();
  auto impl = std::make_shared<DeviceWatcherImpl>(&air);
  // Nothing else is taken from the filter; one without the paired clause simply leaves pairedOnly
  // false.
  impl->pairedOnly = aqsFilter.find(kPairedSuffix) != std::string::npos;
  air.Register(impl);
  return DeviceWatcher(impl);
}

EventToken DeviceWatcher::Added(std::function<void(const DeviceInformation&)> handler) {
  if (!impl_) ThrowHr(kEPointer);
  return impl_->added.Add(std::move(handler));
}
EventToken DeviceWatcher::Removed(std::function<void(const DeviceInformationUpdate&)> handler) {
  if (!impl_) ThrowHr(kEPointer);
  return impl_->removed.Add(std::move(handler));
}
EventToken DeviceWatcher::Updated(std::function<void(const DeviceInformationUpdate&)> handler) {
  if (!impl_) ThrowHr(kEPointer);
  return impl_->updated.Add(std::move(handler));
}
EventToken DeviceWatcher::EnumerationCompleted(std::function<void()> handler) {
  if (!impl_) ThrowHr(kEPointer);
  return impl_->enumerationCompleted.Add(std::move(handler));
}
// The caller does not say which event the token belongs to, so it is tried on all four lists. This
// depends on tokens not repeating from one list to another.
void DeviceWatcher::RemoveHandler(EventToken token) {
  if (!impl_) return;
  impl_->added.Remove(token);
  impl_->removed.Remove(token);
  impl_->updated.Remove(token);
  impl_->enumerationCompleted.Remove(token);
}

void DeviceWatcher::Start() {
  if (!impl_) ThrowHr(kEPointer);
  {
    std::lock_guard lock(impl_->mu);
    const auto st = impl_->status;
    // A watcher that is Created, Stopped or Aborted may be started, so a stopped one can be used
    // again.
    if (st == DeviceWatcherStatus::Started || st == DeviceWatcherStatus::EnumerationCompleted ||
        st == DeviceWatcherStatus::Stopping)
      ThrowHr(kEIllegalStateChange);
  }
  impl_->air->Journal("watcher.start");
  const State s = impl_->air->Read();
  // Throws before the state is touched, so a failed Start leaves the status as it was, though the
  // journal already has the attempt. The script stays in force for later calls.
  if (s.watcherStartHr != 0) ThrowHr(s.watcherStartHr, s.watcherStartMessage);
  // Started under the reconcile lock, so with synchronous delivery its first events come here.
  auto impl = impl_;
  impl_->air->Refresh(true, [impl] {
    std::lock_guard lock(impl->mu);
    impl->status = DeviceWatcherStatus::Started;
    // Forgetting the known peers makes a restarted watcher report the peers in range as Added
    // again.
    impl->known.clear();
    impl->enumerated = false;
    // Changes on both start and stop, so work tagged with an earlier number can be told from this
    // run's.
    ++impl->run;
  });
}

void DeviceWatcher::Stop() {
  if (!impl_) ThrowHr(kEPointer);
  impl_->air->Journal("watcher.stop");
  const State s = impl_->air->Read();
  // A scripted failure leaves the watcher running.
  if (s.watcherStopHr != 0) ThrowHr(s.watcherStopHr);
  std::lock_guard lock(impl_->mu);
  // Stopping a watcher that is not running is a quiet no-op. A running one goes straight to
  // Stopped without passing through Stopping.
  if (impl_->status == DeviceWatcherStatus::Started || impl_->status == DeviceWatcherStatus::EnumerationCompleted) {
    impl_->status = DeviceWatcherStatus::Stopped;
    ++impl_->run;
  }
}

DeviceWatcherStatus DeviceWatcher::Status() const {
  if (!impl_) ThrowHr(kEPointer);
  std::lock_guard lock(impl_->mu);
  return impl_->status;
}

// ---- Wi-Fi Direct devices -----------------------------------------------------------------

WiFiDirectDeviceImpl::~WiFiDirectDeviceImpl() {
  // Close has already taken its link off the air, and a key of 0 means there is no link to end.
  if (closed || link == 0) return;
  // The last handle is gone: the link ends as with Close.
  const int64_t key = link;
  air->Change([key](State& s) { std::erase_if(s.links, [&](const airstate::LinkRec& l) { return l.key == key; }); },
              false);
}

std::string WiFiDirectDevice::GetDeviceSelector(DeviceSelectorType type) {
  return type == DeviceSelectorType::AssociationEndpoint ? kAepSelector : kInterfaceSelector;
}

AsyncOp<WiFiDirectDevice> WiFiDirectDevice::FromIdAsync(const std::string& deviceId) {
  return FromIdAsync(deviceId, ConnectionParameters{});
}

AsyncOp<WiFiDirectDevice> WiFiDirectDevice::FromIdAsync(const std::string& deviceId,
                                                        const ConnectionParameters& parameters) {
  Air* air = &A();
  air->Journal("fromid " + deviceId + " go=" + std::to_string(parameters.GroupOwnerIntent));
  airstate::FromIdRec rec;
  const bool scripted = TakeScript(*air, &State::fromId, deviceId, &rec);
  auto op = NewOp<WiFiDirectDevice>(*air);
  Run<WiFiDirectDevice>(op, rec.outcome, [air, deviceId, scripted, rec](bool inCall) {
    std::shared_ptr<WiFiDirectDeviceImpl> dev;
    // The link record and its device are made in one change, so they agree. When MakeLink refuses,
    // the op still ends as Completed but with a null device, so callers must test the handle as
    // well as the status.
    air->Change([&](State& s) { dev = MakeLink(*air, s, deviceId, scripted ? &rec : nullptr); }, inCall);
    if (dev) air->Register(dev);
    return WiFiDirectDevice(dev);
  });
  return op;
}

std::string WiFiDirectDevice::DeviceId() const {
  if (!impl_) ThrowHr(kEPointer);
  return impl_->id;
}

ConnectionStatus WiFiDirectDevice::ConnectionStatus() const {
  if (!impl_) ThrowHr(kEPointer);
  std::lock_guard lock(impl_->mu);
  return impl_->status;
}

EventToken WiFiDirectDevice::ConnectionStatusChanged(std::function<void(const WiFiDirectDevice& sender)> handler) {
  if (!impl_) ThrowHr(kEPointer);
  return impl_->statusChanged.Add(std::move(handler));
}

void WiFiDirectDevice::RemoveConnectionStatusChanged(EventToken token) {
  if (impl_) impl_->statusChanged.Remove(token);
}

std::vector<EndpointPair> WiFiDirectDevice::GetConnectionEndpointPairs() const {
  if (!impl_) ThrowHr(kEPointer);
  {
    // Checked before the script, so a closed device gives the closed error even when a failure is
    // scripted for its id.
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) ThrowHr(kRoEClosed);
  }
  const State s = impl_->air->Read();
  if (auto it = s.failPairs.find(impl_->id); it != s.failPairs.end()) ThrowHr(it->second);
  std::lock_guard lock(impl_->mu);
  return impl_->pairs;
}

void WiFiDirectDevice::Close() {
  if (!impl_) ThrowHr(kEPointer);
  impl_->air->Journal("device.close " + impl_->id);
  {
    // Comes before closed is set: after a scripted failure the link is still up and Close can be
    // tried again.
    const State s = impl_->air->Read();
    if (auto it = s.failClose.find(impl_->id); it != s.failClose.end()) ThrowHr(it->second);
  }
  int64_t key = 0;
  {
    std::lock_guard lock(impl_->mu);
    // Test and set happen under one lock, so of two concurrent calls only one goes on to remove
    // the link. The flag also keeps the destructor from doing it again.
    if (impl_->closed) return;
    impl_->closed = true;
    key = impl_->link;
  }
  impl_->air->Change(
      [key](State& s) { std::erase_if(s.links, [&](const airstate::LinkRec& l) { return l.key == key; }); });
}

// ---- publisher and listener ---------------------------------------------------------------

namespace {

// The caller must hold the publisher's lock. An autonomous group with Normal listening, PushButton
// then ProvidePin, and no legacy gives "advert auto=1 listen=1 methods=2,0 legacy=0".
std::string AdvertText(const PublisherImpl& p) {
  std::string methods;
  for (auto m : p.methods) {
    if (!methods.empty()) methods += ',';
    methods += std::to_string(static_cast<int>(m));
  }
  return "advert auto=" + std::to_string(p.autoGo ? 1 : 0) + " listen=" + std::to_string(static_cast<int>(p.listen)) +
         " methods=" + methods + " legacy=" + std::to_string(p.legacyEnabled ? 1 : 0);
}

// What ApplySteps did under the lock, kept so that Publish can act on it after the lock is
// released.
struct StepsDone {
  std::vector<PublisherStatusChangedEventArgs> events;
  bool changed = false;
};

// Applies the steps due (under the publisher's lock). fromRead: one Status read happened.
StepsDone ApplySteps(PublisherImpl& p, bool fromRead) {
  StepsDone done;
  while (p.step < p.steps.size()) {
    const auto& st = p.steps[p.step];
    // A step with reads N takes effect on read N+1 after the previous step. With reads 2, the
    // first read raises readsSince to 1, the second to 2, and the third finds 2 >= 2 and applies
    // it.
    const bool due = st.reads == 0 || (fromRead && p.readsSince >= st.reads);
    if (!due) {
      if (fromRead) ++p.readsSince;
      break;
    }
    // One read can bring on at most one counted step; after it, only steps with reads 0 follow in
    // the same call.
    fromRead = false;
    p.readsSince = 0;
    p.status = static_cast<PublisherStatus>(st.status);
    // The network name and passphrase become readable only once a Started step is applied, and
    // only with legacy enabled.
    if (p.status == PublisherStatus::Started) p.revealed = p.legacyEnabled;
    if (st.event) done.events.push_back({p.status, static_cast<WiFiDirectError>(st.error)});
    done.changed = true;
    ++p.step;
  }
  return done;
}

// Call without the publisher's lock; key and status are passed in as they stood under it. A key of
// 0 means there is no record to update, and only the events go out.
void Publish(const std::shared_ptr<PublisherImpl>& p, const StepsDone& done, int64_t key, PublisherStatus status) {
  if (done.changed && key != 0) {
    p->air->Change([&](State& s) {
      // The record can be gone by now, for instance dropped by another publisher's Start at the
      // limit, and then there is nothing to update.
      if (auto* rec = s.FindPublisher(key)) rec->status = static_cast<int>(status);
    });
  }
  for (const auto& args : done.events) {
    p->air->Deliver(
        p->strand,
        [p, args] {
          // Handlers are looked up at delivery, so one added after the step but before its event
          // arrives is still called.
          WiFiDirectAdvertisementPublisher sender(p);
          for (const auto& h : p->statusChanged.Snapshot()) h(sender, args);
        },
        true);
  }
}

}  // namespace

// The key is 0 before the first Start and after Stop. Otherwise, losing the last handle withdraws
// the advert.
PublisherImpl::~PublisherImpl() {
  if (key == 0) return;
  const int64_t k = key;
  air->Change(
      [k](State& s) { std::erase_if(s.publishers, [&](const airstate::PublisherRec& r) { return r.key == k; }); }, false);
}

bool WiFiDirectAdvertisement::IsAutonomousGroupOwnerEnabled() const {
  std::lock_guard lock(publisher_->mu);
  return publisher_->autoGo;
}
void WiFiDirectAdvertisement::IsAutonomousGroupOwnerEnabled(bool value) {
  std::lock_guard lock(publisher_->mu);
  publisher_->autoGo = value;
}
ListenStateDiscoverability WiFiDirectAdvertisement::ListenStateDiscoverability() const {
  std::lock_guard lock(publisher_->mu);
  return publisher_->listen;
}
// The enum keyword is needed because the member function of the same name hides the type inside
// the class.
void WiFiDirectAdvertisement::ListenStateDiscoverability(enum ListenStateDiscoverability value) {
  std::lock_guard lock(publisher_->mu);
  publisher_->listen = value;
}
std::vector<ConfigurationMethod> WiFiDirectAdvertisement::SupportedConfigurationMethods() const {
  std::lock_guard lock(publisher_->mu);
  return publisher_->methods;
}
void WiFiDirectAdvertisement::ClearSupportedConfigurationMethods() {
  std::lock_guard lock(publisher_->mu);
  publisher_->methods.clear();
}
void WiFiDirectAdvertisement::AppendSupportedConfigurationMethod(ConfigurationMethod method) {
  std::lock_guard lock(publisher_->mu);
  publisher_->methods.push_back(method);
}
LegacySettings WiFiDirectAdvertisement::LegacySettings() const {
  std::lock_guard lock(publisher_->mu);
  wfd::LegacySettings out;
  out.IsEnabled = publisher_->legacyEnabled;
  // Start has already chosen both texts, but they read as empty until a Started step reveals them.
  // Stop does not hide them again; the next Start does.
  if (publisher_->revealed) {
    out.Ssid = publisher_->ssid;
    out.Passphrase = publisher_->passphrase;
  }
  return out;
}
void WiFiDirectAdvertisement::LegacyEnabled(bool enabled) {
  std::lock_guard lock(publisher_->mu);
  publisher_->legacyEnabled = enabled;
}

WiFiDirectAdvertisementPublisher::WiFiDirectAdvertisementPublisher() : impl_(std::make_shared<PublisherImpl>(&A())) {
  impl_->air->Register(impl_);
}

WiFiDirectAdvertisement WiFiDirectAdvertisementPublisher::Advertisement() const { return WiFiDirectAdvertisement(impl_); }

// Reading is not passive: each call counts as one read towards the next step, so it can change the
// status and send events. The value returned is the one after that step.
PublisherStatus WiFiDirectAdvertisementPublisher::Status() const {
  StepsDone done;
  int64_t key = 0;
  PublisherStatus status;
  {
    std::lock_guard lock(impl_->mu);
    done = ApplySteps(*impl_, true);
    key = impl_->key;
    status = impl_->status;
  }
  Publish(impl_, done, key, status);
  return status;
}

EventToken WiFiDirectAdvertisementPublisher::StatusChanged(
    std::function<void(const WiFiDirectAdvertisementPublisher& sender, const PublisherStatusChangedEventArgs& args)>
        handler) {
  return impl_->statusChanged.Add(std::move(handler));
}

void WiFiDirectAdvertisementPublisher::RemoveStatusChanged(EventToken token) { impl_->statusChanged.Remove(token); }

void WiFiDirectAdvertisementPublisher::Start() {
  std::string advert;
  bool legacy = false, autoGo = false;
  int listen = 0;
  {
    // Copies the settings under one lock, so the journal line and the air's record describe the
    // same advert even if another thread alters the settings meanwhile.
    std::lock_guard lock(impl_->mu);
    advert = AdvertText(*impl_);
    legacy = impl_->legacyEnabled;
    autoGo = impl_->autoGo;
    listen = static_cast<int>(impl_->listen);
  }
  Air& air = *impl_->air;
  air.Journal("publisher.start");
  air.Journal(advert);
  int32_t failHr = 0;
  std::string failMessage;
  std::vector<airstate::StepRec> steps{airstate::StepRec{}};
  std::string ssid, passphrase;
  int64_t key = 0;
  int64_t old = 0;
  {
    std::lock_guard lock(impl_->mu);
    old = impl_->key;
  }
  const std::string host = air.HostName();
  air.Change(
      [&](State& s) {
        // A scripted failure is used up by one Start, so the next can succeed. It returns before
        // the old record is removed, so an advert already on the air stays there.
        if (s.publisherStartHr != 0) {
          failHr = s.publisherStartHr;
          failMessage = s.publisherStartMessage;
          s.publisherStartHr = 0;
          s.publisherStartMessage.clear();
          return;
        }
        if (!s.publisherSteps.empty()) {
          steps = std::move(s.publisherSteps.front());
          s.publisherSteps.pop_front();
        }
        // At most 7 + 2 + 1 + 22 = 32 characters, the longest SSID that Wi-Fi allows, which is why
        // the host name is cut at 22.
        ssid = s.legacySsid.value_or("DIRECT-" + RandomText(2, "ABCDEFGHIJKLMNOPQRSTUVWXYZ") + "-" + host.substr(0, 22));
        // The alphabet leaves out l, I, O, 0 and 1, which are easily misread. 16 characters lie
        // within the 8 to 63 that WPA2 passphrases allow.
        passphrase = s.legacyPassphrase.value_or(
            RandomText(16, "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789"));
        // A restart replaces the record of the previous Start, so a publisher has no more than one
        // on the air.
        if (old) std::erase_if(s.publishers, [&](const airstate::PublisherRec& r) { return r.key == old; });
        // At the limit the first record in the list makes room, whichever process owns it.
        if (s.publishers.size() >= airstate::kMaxPublishers) s.publishers.erase(s.publishers.begin());
        key = s.NewKey();
        airstate::PublisherRec rec;
        rec.key = key;
        rec.owner = air.pid();
        rec.status = static_cast<int>(PublisherStatus::Created);
        rec.name = host;
        rec.legacy = legacy;
        rec.autoGo = autoGo;
        rec.listen = listen;
        s.publishers.push_back(std::move(rec));
      },
      false);
  // Thrown only after the change is over and before impl_ is altered, so a failed Start leaves the
  // publisher's earlier key, status and steps intact.
  if (failHr != 0) ThrowHr(failHr, failMessage);
  StepsDone done;
  PublisherStatus status;
  {
    std::lock_guard lock(impl_->mu);
    impl_->key = key;
    impl_->status = PublisherStatus::Created;
    impl_->steps = std::move(steps);
    impl_->step = 0;
    impl_->readsSince = 0;
    // Must be reset before ApplySteps, which sets it again when a Started step is due at once.
    impl_->revealed = false;
    impl_->ssid = ssid;
    impl_->passphrase = passphrase;
    done = ApplySteps(*impl_, false);
    status = impl_->status;
  }
  done.changed = true;  // the record is now on the air
  Publish(impl_, done, key, status);
}

void WiFiDirectAdvertisementPublisher::Stop() {
  impl_->air->Journal("publisher.stop");
  int64_t key = 0;
  bool active = false;
  {
    std::lock_guard lock(impl_->mu);
    key = impl_->key;
    // Worked out before the status is overwritten. A publisher that had Aborted becomes Stopped
    // without an event.
    active = key != 0 && (impl_->status == PublisherStatus::Created || impl_->status == PublisherStatus::Started);
    if (key != 0) {
      impl_->status = PublisherStatus::Stopped;
      // With no steps left, later reads of Status cannot move the publisher out of Stopped.
      impl_->steps.clear();
      impl_->step = 0;
      // Makes a second Stop return early and leaves the destructor nothing to remove.
      impl_->key = 0;
    }
  }
  if (key == 0) return;
  impl_->air->Change([key](State& s) {
    std::erase_if(s.publishers, [&](const airstate::PublisherRec& r) { return r.key == key; });
  });
  if (active) {
    StepsDone done;
    done.events.push_back({PublisherStatus::Stopped, WiFiDirectError::Success});
    // Passes key 0 because the record was erased above; only the Stopped event is sent.
    Publish(impl_, done, 0, PublisherStatus::Stopped);
  }
}

// Built from the id and name held by the request, without asking the air, so it works even after
// the peer has left.
wfd::DeviceInformation WiFiDirectConnectionRequest::DeviceInformation() const {
  if (!impl_) ThrowHr(kEPointer);
  return wfd::DeviceInformation(NewInfo(impl_->air, impl_->peerId, impl_->name));
}

void WiFiDirectConnectionRequest::Close() {
  if (!impl_) return;
  impl_->air->Journal("request.close " + impl_->name);
  const int64_t key = impl_->key;
  impl_->air->Change([key](State& s) {
    // Only an open request is declined. One that MakeLink has turned into a link keeps its state,
    // so closing the request after connecting does not affect the link.
    if (auto* r = s.FindRequest(key);
        r && (r->state == airstate::RequestState::Pending || r->state == airstate::RequestState::Delivered))
      r->state = airstate::RequestState::Declined;
  });
}

WiFiDirectConnectionRequest ConnectionRequestedEventArgs::GetConnectionRequest() const {
  return WiFiDirectConnectionRequest(impl_);
}

WiFiDirectConnectionListener::WiFiDirectConnectionListener() : impl_(std::make_shared<ListenerImpl>(&A())) {
  impl_->air->Journal("listener.new");
  impl_->air->Register(impl_);
  impl_->air->Refresh(false);
}

// The handler is added before the refresh, so that a request made earlier can be looked at again
// now that there is someone to receive it.
EventToken WiFiDirectConnectionListener::ConnectionRequested(std::function<void(const ConnectionRequestedEventArgs&)> handler) {
  EventToken t = impl_->requested.Add(std::move(handler));
  impl_->air->Refresh(false);
  return t;
}

void WiFiDirectConnectionListener::RemoveConnectionRequested(EventToken token) { impl_->requested.Remove(token); }

}  // namespace platform::wfd
