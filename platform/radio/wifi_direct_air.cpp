/*
 * Turns test scripts and tablet calls into edits of one shared State, which Air reads and changes
 * on behalf of this code. Scripted outcomes are flattened to plain records and queued by peer id.
 * Peers, links and requests are tied together by that id, and an owner or tablet pid separates a
 * real tablet's records from scripted ones. Keys from NewKey order links and publishers, so the
 * highest key is the newest. Joining the PC's group is the blocking path: it posts a request,
 * waits on the tablet's own TabletState for the answer, looks up the link and then withdraws the
 * request.
 */
#include "platform/radio/wifi_direct_air.h"

#include <algorithm>
#include <chrono>

#include "platform/radio/wifi_direct_runtime.h"

namespace platform::wfd::air {

using airstate::State;

namespace {

// Asked again at each use, whereas a Tablet holds on to the Air it found when it was built.
Air& A() { return Air::Get(); }

// A negative delay is stored as 0, so a script cannot ask for a time in the past.
airstate::OutcomeRec Rec(const Outcome& o) {
  return {static_cast<int>(o.kind), o.status, o.hr, o.message, std::max(o.delayMs, 0)};
}

// Entries past kMaxPairs are cut off. A missing host name leaves its side unset, which
// TabletAddresses later reads as an incomplete pair.
std::vector<airstate::PairRec> PairRecs(const std::vector<EndpointPair>& pairs) {
  std::vector<airstate::PairRec> out;
  for (const auto& p : pairs) {
    if (out.size() >= airstate::kMaxPairs) break;
    airstate::PairRec r;
    if (p.LocalHostName) r.local = p.LocalHostName->DisplayName;
    if (p.RemoteHostName) r.remote = p.RemoteHostName->DisplayName;
    out.push_back(std::move(r));
  }
  return out;
}

// Within this template Rec is the queued record type and hides the function Rec above. Both limits
// drop the new record silently: one for a new id when the map is full, one for a full queue. What
// was queued earlier keeps its place.
template <class Rec>
void Push(std::map<std::string, std::deque<Rec>>& m, const std::string& id, Rec r) {
  if (!m.count(id) && m.size() >= airstate::kMaxScriptIds) return;
  auto& q = m[id];
  if (q.size() < airstate::kMaxScriptsPerId) q.push_back(std::move(r));
}

// A tablet of 0 matches links of that peer whoever holds them; a pid limits the drop to that
// process's tablet.
void DropLinks(State& s, const std::string& id, int tablet) {
  std::erase_if(s.links, [&](const airstate::LinkRec& l) { return l.peerId == id && (tablet == 0 || l.tablet == tablet); });
}

// Replaces the whole record of a known id, owner and group included, so callers must check
// ownership first where it matters. A replacement works even when the list is full; only a new id
// can be refused.
void PutPeer(State& s, airstate::PeerRec peer) {
  if (auto* p = s.FindPeer(peer.id)) {
    *p = std::move(peer);
    return;
  }
  if (s.peers.size() >= airstate::kMaxPeers) return;
  s.peers.push_back(std::move(peer));
}

// An hr of 0 removes the entry instead of storing it. An id already present can still be changed
// when the map is full.
void SetFail(std::map<std::string, int32_t>& m, const std::string& id, int32_t hr) {
  if (hr == 0) {
    m.erase(id);
  } else if (m.count(id) || m.size() < airstate::kMaxScriptIds) {
    m[id] = hr;
  }
}

// Ignores case for ASCII letters only; other bytes, such as those of UTF-8 text, must match
// exactly.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Lets callers skip a publisher that still reads Started although its process is no longer on the
// list.
bool Listed(const State& s, int pid) {
  return std::any_of(s.procs.begin(), s.procs.end(), [&](const airstate::ProcRec& p) { return p.pid == pid; });
}

// The tablet's side of a link: its own address and the PC's.
void TabletAddresses(const airstate::LinkRec& l, std::string* local, std::string* peer) {
  *local = l.tabletIp;
  *peer = l.pcIp;
  // Explicit pairs replace the link's own addresses completely: without one complete pair, both
  // results stay empty.
  if (!l.hasPairs) return;
  local->clear();
  peer->clear();
  for (const auto& p : l.pairs) {
    if (p.local && p.remote) {
      *local = *p.remote;
      *peer = *p.local;
      return;
    }
  }
}

}  // namespace

void Reset() {
  A().Change([](State& s) {
    State fresh;
    // The key counter carries on across a reset, so new keys do not repeat ones handed out before
    // it. The process list is also kept, because the processes are still there.
    fresh.nextKey = s.nextKey;
    fresh.synchronous = s.synchronous;
    fresh.procs = std::move(s.procs);
    s = std::move(fresh);
  });
  // The journal is not part of the State replaced above and needs its own clearing.
  A().ClearJournal();
}

void AddPeer(const PeerSpec& peer) {
  A().Change([&](State& s) {
    airstate::PeerRec p;
    p.id = peer.id;
    p.name = peer.name;
    p.inRange = peer.inRange;
    PutPeer(s, std::move(p));
    // The pairing list is separate from the peers: paired = false does not remove a stored
    // pairing, and neither does RemovePeer.
    if (peer.paired && !s.Paired(peer.id) && s.pairings.size() < airstate::kMaxPairings)
      s.pairings.push_back({peer.id, peer.name});
    if (!peer.inRange) DropLinks(s, peer.id, 0);
  });
}

void RemovePeer(const std::string& id) {
  A().Change([&](State& s) {
    std::erase_if(s.peers, [&](const airstate::PeerRec& p) { return p.id == id; });
    DropLinks(s, id, 0);
  });
}

void SetPeerInRange(const std::string& id, bool inRange) {
  A().Change([&](State& s) {
    if (auto* p = s.FindPeer(id)) p->inRange = inRange;
    if (!inRange) DropLinks(s, id, 0);
  });
}

void ScriptCreateFromId(const std::string& id, const Outcome& outcome) {
  A().Change([&](State& s) { Push(s.createFromId, id, Rec(outcome)); });
}

// The outcomes go in within one Change, so their order is kept and no other change falls between
// them. If the queue fills up, the tail is lost.
void ScriptPair(const std::string& id, const std::vector<Outcome>& outcomes) {
  A().Change([&](State& s) {
    for (const auto& o : outcomes) Push(s.pair, id, Rec(o));
  });
}

void ScriptUnpair(const std::string& id, const Outcome& outcome) {
  A().Change([&](State& s) { Push(s.unpair, id, Rec(outcome)); });
}

void ScriptFromId(const std::string& id, const Outcome& outcome, const std::optional<std::vector<EndpointPair>>& pairs) {
  airstate::FromIdRec r;
  r.outcome = Rec(outcome);
  // Keeps "no pairs given" apart from "an empty list given": the first leaves the default address
  // pair, the second makes a link without pairs.
  r.hasPairs = pairs.has_value();
  if (pairs) r.pairs = PairRecs(*pairs);
  A().Change([&](State& s) { Push(s.fromId, id, r); });
}

void FailEndpointPairs(const std::string& id, int32_t hr) {
  A().Change([&](State& s) { SetFail(s.failPairs, id, hr); });
}

void FailClose(const std::string& id, int32_t hr) {
  A().Change([&](State& s) { SetFail(s.failClose, id, hr); });
}

void FailIsPaired(const std::string& id, int32_t hr) {
  A().Change([&](State& s) { SetFail(s.failIsPaired, id, hr); });
}

void ScriptFindAll(const Outcome& outcome) {
  A().Change([&](State& s) {
    if (s.findAll.size() < airstate::kMaxScriptsPerId) s.findAll.push_back(Rec(outcome));
  });
}

void FailWatcherStart(int32_t hr, const std::string& message) {
  A().Change([&](State& s) {
    s.watcherStartHr = hr;
    s.watcherStartMessage = hr != 0 ? message : std::string();
  });
}

void FailWatcherStop(int32_t hr) {
  A().Change([&](State& s) { s.watcherStopHr = hr; });
}

void DropLink(const std::string& id) {
  A().Change([&](State& s) { DropLinks(s, id, 0); });
}

// Records a fresh key as the mark of a new event, so repeated calls differ from each other.
// Without a current link it does nothing.
void LinkConnectedEvent(const std::string& id) {
  A().Change([&](State& s) {
    if (auto* l = s.PeerLink(id)) l->connectedSeq = s.NewKey();
  });
}

// One call queues one list, for one publisher. Steps beyond kMaxSteps are cut and negative read
// counts become 0.
void ScriptPublisher(const std::vector<PublisherStep>& steps) {
  std::vector<airstate::StepRec> list;
  for (const auto& st : steps) {
    if (list.size() >= airstate::kMaxSteps) break;
    list.push_back({static_cast<int>(st.status), static_cast<int>(st.error), std::max(st.reads, 0), st.event});
  }
  A().Change([&](State& s) {
    if (s.publisherSteps.size() < airstate::kMaxScriptsPerId) s.publisherSteps.push_back(list);
  });
}

void FailPublisherStart(int32_t hr, const std::string& message) {
  A().Change([&](State& s) {
    s.publisherStartHr = hr;
    s.publisherStartMessage = hr != 0 ? message : std::string();
  });
}

void PublisherEvent(PublisherStatus status, WiFiDirectError error) {
  A().Change([&](State& s) {
    airstate::PublisherRec* target = nullptr;
    // The newest started publisher is preferred; the second loop falls back to the newest of any
    // status. With key 3 Started and key 5 Stopped, a Stopped event goes to 3, and a second one
    // then goes to 5.
    for (auto& p : s.publishers)
      if (p.status == static_cast<int>(PublisherStatus::Started) && (!target || p.key > target->key)) target = &p;
    if (!target)
      for (auto& p : s.publishers)
        if (!target || p.key > target->key) target = &p;
    if (!target) return;
    target->eventSeq = s.NewKey();
    target->eventStatus = static_cast<int>(status);
    target->eventError = static_cast<int>(error);
    // The current status changes together with the event, so a reader of the status and a listener
    // agree.
    target->status = static_cast<int>(status);
  });
}

void SetLegacyNetwork(const std::string& ssid, const std::string& passphrase) {
  A().Change([&](State& s) {
    s.legacySsid = ssid;
    s.legacyPassphrase = passphrase;
  });
}

void RequestConnection(const PeerSpec& peer, const Outcome& acceptOutcome,
                       const std::optional<std::vector<EndpointPair>>& pairs) {
  airstate::FromIdRec r;
  r.outcome = Rec(acceptOutcome);
  r.hasPairs = pairs.has_value();
  if (pairs) r.pairs = PairRecs(*pairs);
  A().Change([&](State& s) {
    airstate::PeerRec* existing = s.FindPeer(peer.id);
    // A record owned by a real tablet is left alone, since replacing it would lose its owner and
    // group. A scripted or unknown peer is written anew and put in range, whatever peer.inRange
    // says.
    if (!existing || existing->owner == 0) {
      airstate::PeerRec p;
      p.id = peer.id;
      p.name = peer.name;
      p.inRange = true;
      PutPeer(s, std::move(p));
    }
    if (peer.paired && !s.Paired(peer.id) && s.pairings.size() < airstate::kMaxPairings)
      s.pairings.push_back({peer.id, peer.name});
    // Queued in the same Change as the request, so nobody can see the request before the outcome
    // that accepts it.
    Push(s.fromId, peer.id, r);
    // A full request list gives up its oldest entry, unlike the script queues, which refuse the
    // newest.
    if (s.requests.size() >= airstate::kMaxRequests) s.requests.erase(s.requests.begin());
    airstate::RequestRec q;
    q.key = s.NewKey();
    q.peerId = peer.id;
    q.name = peer.name;
    s.requests.push_back(std::move(q));
  });
}

std::vector<StoredPairing> StoredPairings() {
  std::vector<StoredPairing> out;
  for (const auto& p : A().Read().pairings) out.push_back({p.id, p.name});
  return out;
}

std::vector<std::string> Journal() { return A().JournalEntries(); }

void ClearJournal() { A().ClearJournal(); }

void SetSynchronousDelivery(bool synchronous) {
  A().Change([&](State& s) { s.synchronous = synchronous; }, false);
}

// ---- a tablet's radio ----------------------------------------------------------------------

struct Tablet::Impl {
  Air* air = &Air::Get();  // the air it joined, kept whatever the environment says later
  std::shared_ptr<TabletState> st = std::make_shared<TabletState>();
  std::string name;

  // The tablet's newest link.
  std::optional<airstate::LinkRec> Link() const {
    // Works on a local snapshot; best points into it, so the link is returned as a copy.
    State s = air->Read();
    const int me = air->pid();
    const airstate::LinkRec* best = nullptr;
    for (const auto& l : s.links)
      if (l.peerId == st->id && l.tablet == me && (!best || l.key > best->key)) best = &l;
    if (!best) return std::nullopt;
    return *best;
  }
};

Tablet::Tablet(std::string id, std::string wdName) : impl_(std::make_unique<Impl>()) {
  impl_->st->id = std::move(id);
  impl_->name = std::move(wdName);
  // The id is set before registering, as Air shares this TabletState from here on.
  impl_->air->Register(impl_->st);
  const int me = impl_->air->pid();
  impl_->air->Change([&](State& s) {
    airstate::PeerRec p;
    p.id = impl_->st->id;
    p.name = impl_->name;
    p.owner = me;
    PutPeer(s, std::move(p));
  });
}

Tablet::~Tablet() {
  const int me = impl_->air->pid();
  const std::string id = impl_->st->id;
  {
    // Cleared under the lock before the links go, so the drop made by this destructor finds no
    // handler to run.
    std::lock_guard lock(impl_->st->mu);
    impl_->st->onLinkChanged = nullptr;
  }
  impl_->air->Change(
      [&](State& s) {
        // The owner check spares a record that another process has since put under the same id.
        std::erase_if(s.peers, [&](const airstate::PeerRec& p) { return p.id == id && p.owner == me; });
        DropLinks(s, id, me);
        std::erase_if(s.requests, [&](const airstate::RequestRec& r) { return r.peerId == id && r.owner == me; });
      },
      false);
}

const std::string& Tablet::id() const { return impl_->st->id; }

void Tablet::SetInRange(bool inRange) {
  const int me = impl_->air->pid();
  impl_->air->Change([&](State& s) {
    if (auto* p = s.FindPeer(impl_->st->id); p && p->owner == me) p->inRange = inRange;
    if (!inRange) DropLinks(s, impl_->st->id, me);
  });
}

void Tablet::CreateGroup() {
  const int me = impl_->air->pid();
  impl_->air->Change([&](State& s) {
    auto* p = s.FindPeer(impl_->st->id);
    if (!p || p->owner != me) return;
    p->group = true;
    // An address already held is kept, so calling this again does not move the group.
    if (p->goIp.empty()) p->goIp = FreeLinkAddress(s, "192.168.49.", 1);
  });
}

void Tablet::RemoveGroup() {
  const int me = impl_->air->pid();
  impl_->air->Change([&](State& s) {
    auto* p = s.FindPeer(impl_->st->id);
    if (!p || p->owner != me) return;
    p->group = false;
    p->goIp.clear();
    // Only links in the tablet's own group end; one in the PC's group survives.
    std::erase_if(s.links, [&](const airstate::LinkRec& l) {
      return l.peerId == impl_->st->id && l.tablet == me && !l.pcGroup;
    });
  });
}

JoinResult Tablet::JoinPcGroup(const std::string& hostWdName, int timeoutMs) {
  const int me = impl_->air->pid();
  const std::string id = impl_->st->id;
  int64_t key = 0;
  impl_->air->Change([&](State& s) {
    const auto* p = s.FindPeer(id);
    // Leaving here keeps key at 0, which is reported below as "no group". That covers a tablet out
    // of range as well as a missing publisher.
    if (!p || p->owner != me || !p->inRange) return;
    const airstate::PublisherRec* target = nullptr;
    for (const auto& pub : s.publishers) {
      if (pub.status != static_cast<int>(PublisherStatus::Started) || !Listed(s, pub.owner)) continue;
      if (!hostWdName.empty() && !SameName(pub.name, hostWdName)) continue;
      // Among matching publishers the newest wins: with keys 7 and 12, the request goes to the
      // owner of 12.
      if (!target || pub.key > target->key) target = &pub;
    }
    if (!target) return;
    if (s.requests.size() >= airstate::kMaxRequests) s.requests.erase(s.requests.begin());
    airstate::RequestRec r;
    r.key = s.NewKey();
    r.peerId = id;
    r.name = p->name;
    r.owner = me;
    // The request is addressed to a process, not to one publisher in it.
    r.target = target->owner;
    key = r.key;
    s.requests.push_back(std::move(r));
    // The pending request is this tablet's only one.
    std::erase_if(s.requests, [&](const airstate::RequestRec& q) {
      return q.peerId == id && q.owner == me && q.key != key;
    });
  });
  JoinResult result;
  if (key == 0) {
    result.error = "no group";
    return result;
  }
  auto& st = *impl_->st;
  {
    // The key is known only after the Change above, so the wait is prepared here, before Refresh
    // and before anything waits on it.
    std::lock_guard lock(st.mu);
    st.request = key;
    st.requestState = airstate::RequestState::Pending;
    st.requestLink = 0;
    st.requestGone = false;
  }
  impl_->air->Refresh(false);
  airstate::RequestState outcome;
  int64_t linkKey = 0;
  {
    std::unique_lock lock(st.mu);
    // The predicate is also tested at once, so a timeout of 0 or less still picks up an answer
    // that is already there.
    st.cv.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)), [&] {
      return st.requestState == airstate::RequestState::Declined || st.requestState == airstate::RequestState::Linked;
    });
    outcome = st.requestState;
    linkKey = st.requestLink;
    st.request = 0;
  }
  if (outcome == airstate::RequestState::Linked) {
    const State s = impl_->air->Read();
    const airstate::LinkRec* link = nullptr;
    for (const auto& l : s.links)
      if (l.key == linkKey) link = &l;
    // The link may have gone between the answer and this read, which counts as "declined". A link
    // in the tablet's own group fills both addresses but leaves joined false.
    if (link) {
      TabletAddresses(*link, &result.clientIp, &result.goIp);
      result.joined = link->pcGroup;
      if (!result.joined) result.error = "own group";
    } else {
      result.error = "declined";
    }
  } else if (outcome == airstate::RequestState::Declined) {
    result.error = "declined";
  } else {
    result.error = "timeout";
  }
  // Withdraws the request whatever the result, so that one that timed out is not answered later.
  impl_->air->Change(
      [&](State& s) { std::erase_if(s.requests, [&](const airstate::RequestRec& r) { return r.key == key; }); }, false);
  return result;
}

bool Tablet::LinkUp() const { return impl_->Link().has_value(); }

std::string Tablet::LocalIp() const {
  auto l = impl_->Link();
  if (!l) return {};
  std::string local, peer;
  TabletAddresses(*l, &local, &peer);
  return local;
}

// Takes its own snapshot, so a LocalIp call next to it may describe a different link if one
// changed in between. Empty without a link.
std::string Tablet::PeerIp() const {
  auto l = impl_->Link();
  if (!l) return {};
  std::string local, peer;
  TabletAddresses(*l, &local, &peer);
  return peer;
}

// Ends the links but leaves the peer record and its group, so the tablet can be connected again.
void Tablet::Leave() {
  const int me = impl_->air->pid();
  impl_->air->Change([&](State& s) { DropLinks(s, impl_->st->id, me); });
}

// Replaces the previous handler; an empty function removes it. A link already up is not reported
// by this call.
void Tablet::OnLinkChanged(std::function<void(bool up)> handler) {
  std::lock_guard lock(impl_->st->mu);
  impl_->st->onLinkChanged = std::move(handler);
}

// Static, so no tablet's own range is considered. Publishers sharing a name each add an entry.
std::vector<std::string> Tablet::PcGroupsInRange() {
  const State s = A().Read();
  std::vector<std::string> out;
  for (const auto& p : s.publishers)
    if (p.status == static_cast<int>(PublisherStatus::Started) && Listed(s, p.owner)) out.push_back(p.name);
  return out;
}

}  // namespace platform::wfd::air
