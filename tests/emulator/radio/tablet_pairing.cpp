/*
 * Runs the tablet's side of pairing on one worker thread: it reads the host record, writes the
 * request, then polls the state and lets handle() act on it until finish() stores an outcome.
 * request_ lives for the whole run; steps change a few members and write it again whole. The nonce
 * identifies an attempt, and per-attempt flags keep repeated polls of one state from repeating its
 * action. mu_ guards the events, writes and outcome that other threads read, while waitMu_ serves
 * the sleep between polls.
 */
#include "tests/emulator/radio/tablet_pairing.h"

#include <chrono>
#include <utility>

namespace emu::radio {
namespace {

using Json = nlohmann::ordered_json;

// Events past this many are dropped (a host that flips its state forever).
constexpr size_t kMaxEvents = 512;

}  // namespace

const char* outcomeName(PairingOutcome::Kind kind) {
  switch (kind) {
    case PairingOutcome::Kind::ready: return "ready";
    case PairingOutcome::Kind::failed: return "failed";
    case PairingOutcome::Kind::cancelled: return "cancelled";
    case PairingOutcome::Kind::requested: return "requested";
    case PairingOutcome::Kind::timedOut: return "timedOut";
  }
  return "?";
}

// id_ is taken from opts_ because opts has been moved from by then. The link and radio are not
// owned and must outlive this object, whose worker uses them.
TabletPairing::TabletPairing(TabletPairingOptions opts, GattLink& link, TabletRadio& radio)
    : opts_(std::move(opts)), id_(opts_.id.empty() ? opts_.key.id() : opts_.id), link_(link), radio_(radio) {
  ensureSodium();
}

TabletPairing::~TabletPairing() {
  {
    std::lock_guard<std::mutex> lock(waitMu_);  // no lost wake-up of the worker
    stop_ = true;
  }
  waitCv_.notify_all();
  // Waits for a link or radio call in progress to return; stopping does not interrupt it.
  if (worker_.joinable()) worker_.join();
}

// One run per object: the thread stays joinable after run() returns, so a later call does nothing.
// The start time is set before the thread exists, so the worker can read it without a lock.
void TabletPairing::start() {
  if (worker_.joinable()) return;
  startedAt_ = std::chrono::steady_clock::now();
  worker_ = std::thread([this] { run(); });
}

// Stays none while the run goes on, and also when the run was stopped before it reached an end.
std::optional<PairingOutcome> TabletPairing::outcome() const {
  std::lock_guard<std::mutex> lock(mu_);
  return outcome_;
}

std::vector<Json> TabletPairing::events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

std::vector<Bytes> TabletPairing::writes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return writes_;
}

void TabletPairing::note(Json e) {
  std::lock_guard<std::mutex> lock(mu_);
  // The earliest events are kept. The outcome is stored apart from them, so a full list does not
  // hide it.
  if (events_.size() < kMaxEvents) events_.push_back(std::move(e));
}

void TabletPairing::noteError(const std::string& message) { note({{"state", "error"}, {"message", message}}); }

// Sleeps one poll interval, or less when the destructor wakes it; false means the worker must
// return.
bool TabletPairing::waitPoll() {
  std::unique_lock<std::mutex> lock(waitMu_);
  waitCv_.wait_for(lock, std::chrono::milliseconds(opts_.pollMs), [this] { return stop_.load(); });
  return !stop_;
}

// Looked at only between steps, so a blocking read or join can carry the run past its limit. The
// steady clock ignores changes of the wall clock.
bool TabletPairing::expired() const {
  return std::chrono::steady_clock::now() - startedAt_ >= std::chrono::milliseconds(opts_.limitMs);
}

void TabletPairing::finish(PairingOutcome o) {
  // Callers leave the host empty and it is filled in here; it is still blank when no host record
  // was accepted.
  o.host = host_;
  std::lock_guard<std::mutex> lock(mu_);
  outcome_ = std::move(o);
}

bool TabletPairing::writeRequest() {
  const Bytes value = buildRequest(request_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the attempt, so a failed write appears here too and its retry adds another
    // entry.
    writes_.push_back(value);
  }
  // A failure leaves dirty_ set, and the polling loop in run() then writes the current request_
  // again.
  dirty_ = !link_.write(kClientRequestChar, value);
  if (dirty_) noteError("the request could not be written");
  return !dirty_;
}

void TabletPairing::run() {
  // The host's record: its key signs nothing here, but the control link checks the host by it.
  std::string lastWhy;
  for (;;) {
    if (stop_) return;
    if (expired()) return finish({PairingOutcome::Kind::timedOut, "no host record", {}, 0, {}, false, {}});
    std::string why = "the host record could not be read";
    if (const auto value = link_.read(kHostInfoChar)) {
      if (auto h = parseHostInfo(*value, &why)) {
        host_ = *h;
        break;
      }
      why = "the host record is unreadable: " + why;
    }
    // Only a change of reason is noted, so a host that stays away does not fill the event list.
    if (why != lastWhy) noteError(why);
    lastWhy = why;
    if (!waitPoll()) return;
  }
  note({{"state", "host"}, {"id", host_.id}, {"name", host_.name}, {"port", host_.port}});

  request_.id = id_;
  request_.name = opts_.name;
  request_.pk = base64(opts_.key.pk);
  // A dial-back request needs no answer: "pair" goes out with the value request_ already holds, no
  // state is polled, and the run ends once the write succeeds.
  if (opts_.reverse) {
    request_.rev = opts_.reverse;
    while (!writeRequest()) {
      if (!waitPoll()) return;
      if (expired()) return finish({PairingOutcome::Kind::timedOut, "the request was not written", {}, 0, {}, false, {}});
    }
    note({{"state", "requested"}, {"rev", {{"port", opts_.reverse->port}, {"ips", opts_.reverse->ips}}}});
    return finish({PairingOutcome::Kind::requested, {}, {}, 0, {}, false, {}});
  }
  request_.wdName = opts_.wdName;
  request_.pair = true;
  request_.req = opts_.req;
  if (opts_.pcGo) request_.caps = {"wgo"};
  // A failure here does not end the run; the loop below tries again after a poll interval.
  if (writeRequest())
    note({{"state", "requested"}, {"wdName", opts_.wdName}, {"pcGo", opts_.pcGo}, {"req", opts_.req}});

  std::string lastReadError;
  while (waitPoll()) {
    if (expired()) return finish({PairingOutcome::Kind::timedOut, "no answer from the host", {}, 0, {}, false, {}});
    if (dirty_ && writeRequest())
      note({{"state", "requested"}, {"wdName", opts_.wdName}, {"pcGo", opts_.pcGo}, {"req", opts_.req}});
    // Link changes are watched only while the tablet runs its own group; in the other role the
    // join call reports the result.
    if (group_) {
      const bool up = radio_.linkUp();
      if (up != linkSeen_) {
        linkSeen_ = up;
        note({{"state", "link"}, {"up", up}, {"localIp", radio_.localIp()}, {"peerIp", radio_.peerIp()}});
      }
    }
    const auto value = link_.read(kStateChar);
    if (!value) {
      // Noted once per streak of failed reads; the next successful read clears the text and arms
      // it again.
      if (lastReadError.empty()) noteError(lastReadError = "the state could not be read");
      continue;
    }
    lastReadError.clear();
    std::string why;
    const auto s = parseState(*value, &why);
    if (!s) {
      // Noted once per value; the next good one goes on.
      if (*value != lastBad_) {
        lastBad_ = *value;
        noteError("unreadable state (" + why + ")");
      }
      continue;
    }
    handle(*s);
    // finish() only stores the outcome, so the loop has to look for it to end.
    if (outcome()) return;
  }
}

void TabletPairing::newAttempt(const std::string& nonce) {
  // Must run before the flags are reset, because undoRadio() reads them to know what to take down.
  if (group_ || joinTried_) undoRadio();
  nonce_ = nonce;
  signed_ = codeShown_ = approvedSeen_ = group_ = joinTried_ = linkSeen_ = false;
  // Drops the old signature and join result, so the next write cannot carry them into the new
  // attempt.
  request_.auth.clear();
  request_.nonce.clear();
  request_.joined = false;
  request_.joinFail.clear();
  request_.clientIp.clear();
}

void TabletPairing::undoRadio() {
  if (group_) radio_.removeGroup();
  // A tried join is left even if it failed. Otherwise the link is asked after the group's removal,
  // and left only if still up.
  if (joinTried_ || radio_.linkUp()) radio_.leave();
}

void TabletPairing::handle(const PairingState& s) {
  using Kind = PairingState::Kind;
  if (s.kind == Kind::cleared) {
    if (!attempt_) return;  // what the host served before it took this tablet up
    undoRadio();
    note({{"state", "cancelled"}, {"nonce", nonce_}});
    return finish({PairingOutcome::Kind::cancelled, "the host cleared the attempt", {}, 0, {}, false, {}});
  }
  if (s.target != id_) {
    if (s.target != otherTarget_) {
      otherTarget_ = s.target;
      note({{"state", "other"}, {"target", s.target}, {"kind", kindName(s.kind)}});
    }
    return;
  }
  otherTarget_.clear();
  if (s.kind != Kind::comparing && s.nonce != nonce_) {
    // Every attempt opens with its comparing state: one this run never saw begin is left from an
    // earlier run of this tablet (the host clears it later) and is not acted on.
    if (s.nonce != staleNonce_) {
      staleNonce_ = s.nonce;
      note({{"state", "stale"}, {"kind", kindName(s.kind)}, {"nonce", s.nonce}});
    }
    return;
  }
  // From here on an empty state means the host cancelled, not that it has yet to begin.
  attempt_ = true;
  // Only a comparing state can bring a new nonce this far; other kinds with an unknown nonce
  // returned above.
  if (s.nonce != nonce_) newAttempt(s.nonce);

  switch (s.kind) {
    case Kind::cleared:
      break;
    case Kind::comparing:
      // Signs once per attempt. A trusted state with signing turned off gets no answer, and the
      // code is offered only if the host turns to an untrusted comparing state.
      if (s.trusted && opts_.sign && !signed_) {
        request_.auth = signNonce(opts_.key, s.nonce, host_.pk);
        request_.nonce = s.nonce;
        signed_ = true;
        if (writeRequest()) note({{"state", "signed"}, {"nonce", s.nonce}});
      }
      if (!s.trusted && !codeShown_) {
        codeShown_ = true;
        note({{"state", "code"}, {"code", opts_.code}, {"nonce", s.nonce}, {"expiresAt", s.expiresAt}, {"pcGo", s.pcGo}});
      }
      break;
    case Kind::approved:
      if (!approvedSeen_) {
        approvedSeen_ = true;
        note({{"state", "approved"}, {"nonce", s.nonce}, {"pcGo", s.pcGo}, {"hostWdName", s.hostWdName},
              {"hasGroup", s.hasGroup}});
      }
      if (!s.pcGo) {
        if (!group_) {
          // Keeps later polls of the same approval from creating a second group, turns on the link
          // watch in run(), and tells undoRadio() what to remove.
          group_ = true;
          radio_.createGroup();
          note({{"state", "group"}, {"wdName", opts_.wdName}});
        }
        break;
      }
      if (joinTried_) break;
      // Set before the outcome is known, so a failed join is reported once and not tried again in
      // this attempt.
      joinTried_ = true;
      note({{"state", "joining"}, {"hostWdName", s.hostWdName}});
      // Names the attempt the join result belongs to; without a signature the nonce would still be
      // empty.
      request_.nonce = s.nonce;
      if (opts_.joinFail) {
        request_.joinFail = opts_.joinFailReason;
      } else {
        // Blocks the worker for up to the join time-out, so no state is polled meanwhile. The stop
        // check after it keeps a closing object from writing a result.
        const TabletRadio::Join j = radio_.joinPcGroup(s.hostWdName, opts_.joinTimeoutMs);
        if (stop_) return;
        if (j.joined) {
          request_.joined = true;
          request_.clientIp = j.clientIp;
          note({{"state", "joined"}, {"clientIp", j.clientIp}, {"goIp", j.goIp}});
        } else {
          request_.joinFail = j.error.empty() ? std::string("join failed") : j.error;
        }
      }
      if (!request_.joinFail.empty()) note({{"state", "joinFail"}, {"reason", request_.joinFail}});
      writeRequest();
      break;
    case Kind::ready: {
      // The radio is left as it is, unlike after a failure or cancel, because the control
      // connection needs the link.
      PairingOutcome o{PairingOutcome::Kind::ready, {}, s.wdHostIp, s.port, radio_.localIp(), s.pcGo, {}};
      note({{"state", "ready"}, {"wdHostIp", s.wdHostIp}, {"port", s.port}, {"pcGo", s.pcGo}, {"localIp", o.localIp}});
      return finish(std::move(o));
    }
    case Kind::failed:
      undoRadio();
      note({{"state", "failed"}, {"reason", s.reason}, {"nonce", s.nonce}});
      return finish({PairingOutcome::Kind::failed, s.reason, {}, 0, {}, false, {}});
  }
}

}  // namespace emu::radio
