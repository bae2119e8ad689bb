// The tablet's pairing over the air against a scripted host: the request it writes, how it reads
// each state the host publishes, both group roles with their reports, the trusted signature, and
// values of the state it must not act on.
#include "tests/emulator/radio/tablet_pairing.h"
#include "tests/emulator_radio/scripted_peers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace {

using namespace radio_test;
using emu::radio::PairingOutcome;
using emu::radio::TabletPairing;
using emu::radio::TabletPairingOptions;
// Waits end as soon as their condition holds, so the full 20 seconds pass only when something
// expected did not happen.
constexpr int kLimitMs = 20000;

// Polls cond every millisecond until it holds or the limit passes; returns cond().
bool WaitFor(const std::function<bool()>& cond, int limitMs) {
  // The steady clock keeps the limit right even if the system time is changed meanwhile.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!cond()) {
    // Tried once more at the limit, since the condition may have come true after the loop's own
    // check.
    if (std::chrono::steady_clock::now() >= until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
const std::string kNonce = "0123456789abcdef";
const std::string kNonce2 = "fedcba9876543210";

// The trusted and role members are left out when not asked for, so the plain form also relies on
// the reader's defaults.
Json comparing(const std::string& target, const std::string& nonce, bool trusted = false, bool pcGo = false) {
  Json j{{"comparing", true}, {"nonce", nonce}, {"target", target}, {"expiresAt", 1900000000000LL}, {"staFreq", 5180}};
  if (trusted) j["trusted"] = true;
  if (pcGo) j["role"] = "wgo";
  return j;
}

Json approvedAndroidGo(const std::string& target, const std::string& nonce) {
  return {{"approved", true}, {"phase", "approved"}, {"target", target}, {"nonce", nonce}};
}

Json approvedPcGo(const std::string& target, const std::string& nonce, const std::string& hostWdName) {
  return {{"approved", true}, {"phase", "approved"}, {"target", target}, {"nonce", nonce},
          {"role", "wgo"},    {"hostWdName", hostWdName}, {"hasGroup", false}};
}

// No "phase" here: the address and port are what make this approval a ready state.
Json ready(const std::string& target, const std::string& nonce, const std::string& ip, int port, bool pcGo) {
  Json j{{"approved", true}};
  if (pcGo) j["role"] = "wgo";
  j["wdHostIp"] = ip;
  j["port"] = port;
  j["target"] = target;
  j["nonce"] = nonce;
  return j;
}

Json failed(const std::string& target, const std::string& nonce, const std::string& reason) {
  return {{"failed", true}, {"target", target}, {"nonce", nonce}, {"reason", reason}};
}

// The keys come in document order because Json is the ordered type, so tests can check the order
// in which a request was written.
std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Runs a TabletPairing against the two scripted peers. The flow polls on its own thread, so a test
// changes the host's state or the radio's link and then waits for an event, a request or the
// outcome. The host holds a single state value, and a test that sets two in a row without waiting
// may have the first go unseen.
class TabletPairingTest : public ::testing::Test {
 protected:
  TabletPairingOptions options() {
    TabletPairingOptions o;
    o.name = "Emu Tab";
    o.wdName = "Emu-Tab";
    o.code = "482913";
    o.pollMs = 2;
    return o;
  }

  TabletPairing& start(TabletPairingOptions o) {
    // The new flow is built before the old one is destroyed, so a test that starts several must
    // reset flow first to keep two from polling the same host.
    flow = std::make_unique<TabletPairing>(std::move(o), host, radio);
    flow->start();
    return *flow;
  }

  // The first event of that state, once it is there.
  std::optional<Json> event(const std::string& state) {
    // Stays empty if the limit passes. An event already in the list satisfies the wait at once, so
    // a second event of the same state has to be awaited with count() or by its effect.
    std::optional<Json> found;
    WaitFor(
        [&] {
          for (const Json& e : flow->events())
            if (e.value("state", "") == state) return (found = e).has_value();
          return false;
        },
        kLimitMs);
    return found;
  }
  int count(const std::string& state) const {
    int n = 0;
    for (const Json& e : flow->events()) n += e.value("state", "") == state;
    return n;
  }
  std::optional<PairingOutcome> outcome() {
    WaitFor([&] { return flow->outcome().has_value(); }, kLimitMs);
    return flow->outcome();
  }
  // The last request once it satisfies cond.
  Json requestWhen(const std::function<bool(const Json&)>& cond) {
    Json last;
    // The request is stored while it is tested, so the one returned is the very one that met the
    // condition. After the limit it is the last one looked at, and the caller's checks then fail
    // on it.
    WaitFor([&] { return cond(last = host.lastRequest()); }, kLimitMs);
    return last;
  }
  // The host opens an attempt for the tablet (its comparing state, seen by the flow).
  void begin(const std::string& target, const std::string& nonce, bool pcGo = false) {
    // Waiting here matters: if the approval replaced this state before the flow had read it, the
    // flow would take it for an attempt it never saw begin.
    host.setState(comparing(target, nonce, false, pcGo));
    settle();
  }
  // Two state reads after now: the flow has read and handled whatever was set before (the second
  // read starts after the first value was handled).
  void settle() {
    // With 10 reads counted, this waits for 12. Read 11 starts after the count was taken and so
    // returns the value already set; read 12 cannot start before that value was handled. The
    // assertion ends only this helper and not the calling test.
    const int reads = host.stateReads();
    ASSERT_TRUE(WaitFor([&] { return host.stateReads() >= reads + 2; }, kLimitMs));
  }

  ScriptedGattHost host;
  ScriptedRadio radio;
  std::unique_ptr<TabletPairing> flow;  // declared last: stopped before the peers go
};

// Walks the role in which the tablet owns the group, from the first request to the ready state,
// waiting at each step for the flow's answer before the host moves on.
TEST_F(TabletPairingTest, AndroidGoWithTheCodeShownOnTheTablet) {
  TabletPairing& f = start(options());
  const Json req = requestWhen([](const Json& r) { return !r.empty(); });
  // The exact list also shows what is absent at this point: no "nonce", "caps" or "auth" before
  // the host has opened an attempt.
  EXPECT_EQ(keysOf(req), (std::vector<std::string>{"id", "name", "pk", "wdName", "pair", "req"}));
  EXPECT_EQ(req["id"], f.id());
  EXPECT_EQ(req["name"], "Emu Tab");
  EXPECT_EQ(emu::unbase64(req["pk"].get<std::string>())->size(), 32u);
  EXPECT_EQ(req["wdName"], "Emu-Tab");
  EXPECT_EQ(req["pair"], true);
  EXPECT_EQ(req["req"], "1");
  const auto hostSeen = event("host");
  ASSERT_TRUE(hostSeen);
  EXPECT_EQ((*hostSeen)["id"], host.key().id());
  EXPECT_EQ((*hostSeen)["name"], "QEL-PC");

  host.setState(comparing(f.id(), kNonce));
  const auto code = event("code");
  ASSERT_TRUE(code);
  EXPECT_EQ((*code)["code"], "482913");
  EXPECT_EQ((*code)["nonce"], kNonce);

  host.setState(approvedAndroidGo(f.id(), kNonce));
  ASSERT_TRUE(event("group"));
  EXPECT_TRUE(radio.ownGroup());
  // The PC joins the tablet's group.
  radio.setLink(true, "192.168.49.1", "192.168.49.2");
  const auto link = event("link");
  ASSERT_TRUE(link);
  EXPECT_EQ((*link)["up"], true);
  EXPECT_EQ((*link)["peerIp"], "192.168.49.2");

  host.setState(ready(f.id(), kNonce, "192.168.49.2", 5001, false));
  const auto o = outcome();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->kind, PairingOutcome::Kind::ready);
  EXPECT_EQ(o->hostIp, "192.168.49.2");
  EXPECT_EQ(o->port, 5001);
  EXPECT_EQ(o->localIp, "192.168.49.1");
  EXPECT_FALSE(o->pcGo);
  EXPECT_EQ(o->host.pk, host.key().pk);
  // Nothing was signed, nothing joined; the group stays up for the control link.
  for (const Bytes& r : host.requests()) EXPECT_EQ(r.find("\"auth\""), std::string::npos) << r;
  EXPECT_TRUE(radio.joinedNames().empty());
  EXPECT_EQ(radio.groupsCreated(), 1);
  EXPECT_TRUE(radio.ownGroup());
}

// The other role: the tablet creates no group, joins the one named in the approval and writes its
// request again with the address it got.
TEST_F(TabletPairingTest, PcGoJoinsThePcGroupAndReportsItsAddress) {
  TabletPairingOptions o = options();
  o.pcGo = true;
  TabletPairing& f = start(o);
  const Json first = requestWhen([](const Json& r) { return !r.empty(); });
  EXPECT_EQ(first["caps"], Json::array({"wgo"}));

  host.setState(comparing(f.id(), kNonce, false, true));
  const auto code = event("code");
  ASSERT_TRUE(code);
  EXPECT_EQ((*code)["pcGo"], true);

  host.setState(approvedPcGo(f.id(), kNonce, "QEL-PC"));
  // The default of false lets requests without "joined" pass by until the report arrives.
  const Json joined = requestWhen([](const Json& r) { return r.value("joined", false); });
  EXPECT_EQ(keysOf(joined), (std::vector<std::string>{"id", "name", "pk", "wdName", "pair", "req", "nonce", "caps",
                                                        "joined", "clientIp"}));
  // This is the client address of the scripted radio's default join.
  EXPECT_EQ(joined["clientIp"], "192.168.137.2");
  EXPECT_EQ(joined["nonce"], kNonce);
  EXPECT_EQ(joined["req"], "1");  // the same request: no second dialog
  EXPECT_EQ(radio.joinedNames(), std::vector<std::string>{"QEL-PC"});
  EXPECT_EQ(radio.groupsCreated(), 0);

  host.setState(ready(f.id(), kNonce, "192.168.137.1", 5001, true));
  const auto out = outcome();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, PairingOutcome::Kind::ready);
  EXPECT_EQ(out->hostIp, "192.168.137.1");
  EXPECT_EQ(out->localIp, "192.168.137.2");
  EXPECT_TRUE(out->pcGo);
  // The approval stays in place over many polls, yet it must lead to one join only.
  EXPECT_EQ(count("joining"), 1);
}

// Covers a refusal by the radio and a failure forced by the options. In both the tablet reports
// "joinFail" with the attempt's nonce, and the flow ends with the host's reason and not its own.
TEST_F(TabletPairingTest, AFailedJoinIsReportedAndTheHostsFailureEndsTheFlow) {
  struct Case {
    const char* what;
    bool scripted;             // --join-fail: no radio join at all
    std::string radioError;    // the radio's refusal otherwise
    std::string reported;
  };
  const Case cases[] = {
      {"the PC's group declines", false, "declined", "declined"},
      {"no such group", false, "no group", "no group"},
      {"a scripted failure", true, "", "scripted failure"},
  };
  // Non-ASCII text, which has to reach the outcome unchanged.
  const std::string reason =
      "Máy tính bảng không vào được nhóm Wi-Fi Direct của máy tính (" + std::string("x") + ").";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The old flow must stop before the requests are cleared, or it could write one more into the
    // emptied list.
    flow.reset();
    host.clearRequests();
    host.setState(Bytes("{}"));
    radio.scriptJoin({false, "", "", c.radioError});
    TabletPairingOptions o = options();
    o.pcGo = true;
    o.joinFail = c.scripted;
    // The radio is shared by the cases and its list of joins is not cleared, so each case looks at
    // the difference: 1 when the radio was asked, 0 when the failure was forced.
    const int joinsBefore = static_cast<int>(radio.joinedNames().size());
    TabletPairing& f = start(o);
    begin(f.id(), kNonce, true);
    host.setState(approvedPcGo(f.id(), kNonce, "QEL-PC"));
    const Json r = requestWhen([](const Json& j) { return j.contains("joinFail"); });
    EXPECT_EQ(r["joinFail"], c.reported);
    EXPECT_EQ(r["nonce"], kNonce);
    EXPECT_FALSE(r.contains("joined"));
    EXPECT_EQ(static_cast<int>(radio.joinedNames().size()) - joinsBefore, c.scripted ? 0 : 1);

    host.setState(failed(f.id(), kNonce, reason));
    const auto out = outcome();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->kind, PairingOutcome::Kind::failed);
    EXPECT_EQ(out->reason, reason);
  }
}

// Three states in turn: a trusted attempt is answered with a signature, the same nonce without
// trust brings up the code, and a new trusted nonce is signed afresh.
TEST_F(TabletPairingTest, ATrustedTabletSignsEachNonceAndShowsTheCodeWhenTheHostFallsBack) {
  TabletPairing& f = start(options());
  requestWhen([](const Json& r) { return !r.empty(); });

  host.setState(comparing(f.id(), kNonce, true));
  const Json signedReq = requestWhen([](const Json& r) { return r.contains("auth"); });
  EXPECT_EQ(signedReq["nonce"], kNonce);
  EXPECT_EQ(signedReq["req"], "1");
  const auto pk = emu::unbase64(signedReq["pk"].get<std::string>());
  const auto sig = emu::unbase64(signedReq["auth"].get<std::string>());
  ASSERT_TRUE(pk && sig);
  // The signed text is the nonce followed by the host's raw key. The next check swaps in another
  // key and must fail, which shows that the signature is bound to this host.
  EXPECT_TRUE(emu::verifySignature(*pk, kNonce + host.key().pk, *sig));
  EXPECT_FALSE(emu::verifySignature(*pk, kNonce + emu::SigningKey::generate().pk, *sig));
  // Without further reads the counts below could pass just because the flow had not got that far.
  settle();
  EXPECT_EQ(count("code"), 0);
  EXPECT_EQ(count("signed"), 1);  // once per nonce

  // No good signature in time: the host asks for the code instead.
  host.setState(comparing(f.id(), kNonce, false));
  ASSERT_TRUE(event("code"));

  // A new attempt (Retry on the PC) gets a signature of its own nonce.
  host.setState(comparing(f.id(), kNonce2, true));
  // Selected by the nonce, since the earlier signed request already has an "auth" member.
  const Json again = requestWhen([](const Json& r) { return r.value("nonce", "") == kNonce2; });
  const auto sig2 = emu::unbase64(again["auth"].get<std::string>());
  ASSERT_TRUE(sig2);
  // Checked with the key from the first request, so the tablet must have kept its key between
  // attempts.
  EXPECT_TRUE(emu::verifySignature(*pk, kNonce2 + host.key().pk, *sig2));
  EXPECT_EQ(count("signed"), 2);
}

// A state counts only for the tablet it names, and {} ends the flow only when this tablet's own
// attempt was under way. The first half shows both being passed over, the second half the real
// cancellation.
TEST_F(TabletPairingTest, OtherTabletsAttemptsAndLeftoversAreIgnoredAndAClearedAttemptEnds) {
  host.setState(Bytes("{}"));  // left from an earlier attempt
  TabletPairing& f = start(options());
  requestWhen([](const Json& r) { return !r.empty(); });
  host.setState(comparing("another-tablet", kNonce2));
  ASSERT_TRUE(event("other"));
  // Set without a wait, so the flow may or may not see this approval before it is cleared; the
  // checks hold either way.
  host.setState(approvedAndroidGo("another-tablet", kNonce2));
  host.setState(Bytes("{}"));
  settle();
  EXPECT_FALSE(f.outcome());
  EXPECT_EQ(count("code"), 0);
  EXPECT_EQ(radio.groupsCreated(), 0);

  host.setState(comparing(f.id(), kNonce));
  ASSERT_TRUE(event("code"));
  host.setState(approvedAndroidGo(f.id(), kNonce));
  ASSERT_TRUE(event("group"));
  // The user cancelled on the PC (or the attempt expired): the tablet's group goes.
  host.setState(Bytes("{}"));
  const auto out = outcome();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, PairingOutcome::Kind::cancelled);
  EXPECT_FALSE(radio.ownGroup());
  EXPECT_EQ(radio.groupsRemoved(), 1);
}

TEST_F(TabletPairingTest, ANewAttemptWhileTheGroupRunsStartsOver) {
  TabletPairing& f = start(options());
  begin(f.id(), kNonce);
  host.setState(approvedAndroidGo(f.id(), kNonce));
  ASSERT_TRUE(event("group"));
  // begin() returns after the flow has handled the new nonce, so the removal can be checked at
  // once without another wait.
  begin(f.id(), kNonce2);  // Retry on the PC
  EXPECT_EQ(radio.groupsRemoved(), 1);
  EXPECT_FALSE(radio.ownGroup());
  host.setState(approvedAndroidGo(f.id(), kNonce2));
  // Waits on the count because the first attempt's "group" event is still in the list and would
  // end an event() wait immediately.
  ASSERT_TRUE(WaitFor([&] { return radio.groupsCreated() == 2; }, kLimitMs));
  EXPECT_TRUE(radio.ownGroup());
}

// An attempt is acted on only if this flow saw it in its comparing state. Ready, approved and
// failed states with an unseen nonce are noted as stale and change nothing.
TEST_F(TabletPairingTest, StatesOfAnAttemptThatBeganBeforeThisRunAreNotActedOn) {
  // What the host still serves for this tablet's id from an earlier run (cleared a while later).
  const TabletPairingOptions o = options();
  // The id follows from the key in the options, so the leftover state can be in place before the
  // flow makes its first read.
  const std::string id = o.key.id();
  host.setState(ready(id, kNonce, "192.168.49.2", 5001, false));
  TabletPairing& f = start(o);
  const auto stale = event("stale");
  ASSERT_TRUE(stale);
  EXPECT_EQ((*stale)["kind"], "ready");
  for (const Json& s : {approvedAndroidGo(id, kNonce), approvedPcGo(id, kNonce, "QEL-PC"), failed(id, kNonce, "old")}) {
    host.setState(s);
    // Each state needs its own wait, or the next would replace it unread and the test would prove
    // nothing about it.
    settle();
  }
  EXPECT_FALSE(f.outcome());
  EXPECT_EQ(radio.groupsCreated(), 0);
  EXPECT_TRUE(radio.joinedNames().empty());
  EXPECT_EQ(count("stale"), 1);  // noted once for that attempt

  // A new attempt goes as usual.
  begin(id, kNonce2);
  // Same tablet and same approval as before; only the nonce, now seen in a comparing state, makes
  // it count.
  host.setState(approvedAndroidGo(id, kNonce2));
  ASSERT_TRUE(event("group"));
  radio.setLink(true);
  host.setState(ready(id, kNonce2, "192.168.49.2", 5001, false));
  const auto out = outcome();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, PairingOutcome::Kind::ready);
}

// A bad value must neither end the flow nor start a group, and must not fill the event list while
// it is polled again and again.
TEST_F(TabletPairingTest, UnreadableStatesAreNotedOnceAndTheNextGoodOneCounts) {
  TabletPairing& f = start(options());
  requestWhen([](const Json& r) { return !r.empty(); });
  const std::string id = f.id();
  Json wrongPort = ready(id, kNonce, "192.168.49.2", 5001, false);
  wrongPort["port"] = "5001";
  Json badApproval = approvedAndroidGo(id, kNonce);
  badApproval["approved"] = "true";
  // In order: broken text, an empty value, one byte over the limit, a port as text, an approval as
  // text and an array. The fourth and fifth are correct but for one member's type.
  const std::vector<Bytes> bad = {"not json", "", Bytes(emu::radio::kMaxValueBytes + 1, ' '), wrongPort.dump(),
                                  badApproval.dump(), "[\"approved\"]"};
  for (const Bytes& v : bad) {
    const int errors = count("error");
    host.setState(v);
    // Expects exactly one new error for the new value; the reads that follow return the same value
    // and must add none.
    ASSERT_TRUE(WaitFor([&] { return count("error") == errors + 1; }, kLimitMs)) << v.substr(0, 80);
    settle();
    EXPECT_EQ(count("error"), errors + 1) << "noted once: " << v.substr(0, 80);
  }
  EXPECT_FALSE(f.outcome());
  EXPECT_EQ(radio.groupsCreated(), 0);

  // Thousands of distinct bad values: the record of them stays bounded.
  for (int i = 0; i < 700; ++i) {
    // A number where a boolean belongs, different each round, so every value counts as new and the
    // once-only rule cannot hide it.
    host.setState("{\"comparing\":" + std::to_string(i) + "}");
    settle();
  }
  // The 700 distinct errors alone would exceed 512, so the limit must have taken effect.
  EXPECT_LE(f.events().size(), 512u);
  EXPECT_FALSE(f.outcome());

  begin(id, kNonce);
  host.setState(approvedAndroidGo(id, kNonce));
  ASSERT_TRUE(WaitFor([&] { return radio.ownGroup(); }, kLimitMs));
  // No link is brought up in this test; the ready state is enough for the outcome.
  host.setState(ready(id, kNonce, "192.168.49.2", 5001, false));
  const auto out = outcome();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, PairingOutcome::Kind::ready);
}

TEST_F(TabletPairingTest, ABadHostRecordAndFailedReadsAndWritesAreRetried) {
  const emu::SigningKey other = emu::SigningKey::generate();
  Json foreign = Json::parse(hostRecord(host.key(), "QEL-PC", 5000, {}));
  foreign["pk"] = emu::base64(other.pk);  // a key that does not hash to the id
  host.setHostInfo(foreign.dump());
  // These failures wait in the host until the first write, which comes only after a readable host
  // record.
  host.failWrites(2);
  TabletPairing& f = start(options());
  const auto err = event("error");
  ASSERT_TRUE(err);
  EXPECT_NE((*err)["message"].get<std::string>().find("\"id\" is not the key's"), std::string::npos) << *err;
  // Counted from now, so three more reads prove that the flow keeps trying after it has reported
  // the error.
  const int reads = host.hostInfoReads();
  ASSERT_TRUE(WaitFor([&] { return host.hostInfoReads() >= reads + 3; }, kLimitMs));
  EXPECT_TRUE(host.requests().empty());

  // Set before the good record, so the flow has to get past three failed reads as well. Failed
  // reads do not show in hostInfoReads().
  host.failReads(3);
  host.setHostInfo(hostRecord(host.key(), "QEL-PC", 5000, {"10.0.0.5"}));
  const Json req = requestWhen([](const Json& r) { return !r.empty(); });
  EXPECT_EQ(req["pair"], true);
  EXPECT_EQ(f.writes().size(), 3u);  // two refused, the third stored
  EXPECT_FALSE(f.outcome());
}

TEST_F(TabletPairingTest, TheReverseRequestAsksTheHostToDialBack) {
  TabletPairingOptions o = options();
  o.reverse = emu::radio::PairRequest::Reverse{40123, {"127.0.0.1"}};
  TabletPairing& f = start(o);
  const auto out = outcome();
  ASSERT_TRUE(out);
  // The host's state stays {} all along, so the written request alone ends this flow.
  EXPECT_EQ(out->kind, PairingOutcome::Kind::requested);
  const Json r = host.lastRequest();
  EXPECT_EQ(r["id"], f.id());
  EXPECT_EQ(r["rev"], Json({{"port", 40123}, {"ips", {"127.0.0.1"}}}));
  EXPECT_NE(host.requests().back().find("\"rev\""), std::string::npos);
  // The default is true on purpose: a request without "pair" would fail here, so the member must
  // be present and false.
  EXPECT_NE(r.value("pair", true), true);
}

TEST_F(TabletPairingTest, AHostThatNeverAnswersEndsAtTheLimit) {
  TabletPairingOptions o = options();
  // The host's reads succeed but show only {}, so nothing other than this short limit can end the
  // flow.
  o.limitMs = 50;
  start(o);
  const auto out = outcome();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, PairingOutcome::Kind::timedOut);
}

}  // namespace
