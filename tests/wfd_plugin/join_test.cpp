// Joining a device's group on scripted outcomes; disconnect_peer and leave_link; requests that
// supersede a join.
#include "host/links/wifi_direct/owner/stale_pairings.h"
#include "tests/wfd_plugin/plugin_fixture.h"

namespace wfd_plugin_test {
namespace {

namespace air = platform::wfd::air;
using Kind = air::Outcome::Kind;

// Each test scripts how the simulated air answers for a peer, sends a request through Call, lets
// the workers finish with Settle, then compares Status, the air journal and the process log.
// Outcomes queue up per operation and peer, one for each call; when none is left, the pairing and
// the link of a known peer succeed. A script must therefore be in place before the request that
// uses it. Tests that catch a join half-way turn auto-advance off first, and Settle turns it on
// again.
air::Outcome Done(int32_t status = 0) { return air::Outcome{Kind::Complete, status, 0, {}, 0}; }
air::Outcome Null() { return air::Outcome{Kind::Null, 0, 0, {}, 0}; }
air::Outcome Error() { return air::Outcome{Kind::Error, 0, -2147467259, "radio", 0}; }
air::Outcome Never() { return air::Outcome{Kind::Never, 0, 0, {}, 0}; }

// Compared whole with the status texts, so a change of wording in the plugin has to be repeated
// here.
const char* kFromIdNull = "lỗi FromIdAsync: trả null (Android-GO chưa sẵn / link WD không lập được)";
const char* kNoIpv4 = "lỗi: link WD lên nhưng không có IPv4 sau 10 s";
const char* kNoInfo = "lỗi: DeviceInformation null (id peer không còn?)";

class JoinTest : public PluginTest {};

// One row of the table: the peer's state before the request, the answers the air will give, and
// what the join must leave in status, journal and log.
struct JoinCase {
  const char* name;
  // False adds the peer to the air only, so the plugin has to look it up by its id.
  bool scanned;
  bool paired;
  // Takes the id because the loop gives each row a peer of its own.
  std::function<void(const std::string& id)> script;
  std::string error;   // empty: the join succeeds
  int pairCalls;
  int unpairCalls;
  std::string local = "";   // expected localIp when it succeeds (empty: a 192.168.49. address)
  std::string waitPhase = "";  // the phase while the operation that never answers is awaited
  // Other lines may stand between the steps, but the listed ones must follow each other in this
  // order.
  std::vector<std::string> steps = {};  // connect-log texts, in order
};

// Times out the one wait on an operation that never answers: once the join shows the phase of
// that step and waits on nothing else, time jumps over the wait's limit.
void TimeOutWaitIn(PluginTest* test, const std::string& phase, const std::function<EncodableValue()>& status) {
  // The phase can show before the worker has blocked, so both tests are needed: a step taken too
  // early would find no wait to time out. Status is protected in the fixture, which is why the
  // caller passes it in as a function.
  ASSERT_TRUE(PluginTest::Until([&] { return Text(status(), "phase") == phase && TestClock().WaitQuiet(true, 0); }))
      << phase;
  // True includes waits on runtime operations, which a plain step leaves alone.
  ASSERT_TRUE(TestClock().Step(true));
}

// Runs each row as a full join on a peer of its own and ends it with disconnect_peer. State, log
// and clock are shared by the rows, so the loop marks or clears what the next row counts.
TEST_F(JoinTest, OutcomesOfEachStep) {
  using Pairs = std::vector<platform::wfd::EndpointPair>;
  // The rows fix these rules. A refused fresh pairing is asked for up to three times, but one that
  // errs or gives no answer is not repeated. A null link leads to unpair and one new pairing only
  // if the pairing is older than this join; right after a fresh pairing the join just fails. A
  // wait that runs out is logged as status=-1.
  const std::vector<JoinCase> cases = {
      {"fresh pairing", true, false, [](const std::string&) {}, "", 1, 0, "", "",
       {"chua ghep", "pairing status=0", "FromIdAsync ok"}},
      {"stored pairing", true, true, [](const std::string&) {}, "", 0, 0, "", "",
       {"da ghep tu truoc -> thu ban ghep cu", "FromIdAsync ok"}},
      {"refused once, then paired", true, false,
       [](const std::string& id) { air::ScriptPair(id, {Done(19), Done(0)}); }, "", 2, 0, "", "",
       {"pairing status=19", "pairing thu lai 1 status=0", "FromIdAsync ok"}},
      {"refused three times", true, false,
       [](const std::string& id) { air::ScriptPair(id, {Done(19), Done(12), Done(19)}); }, "pairing fail (status=19)",
       3, 0, "", "", {"pairing status=19", "pairing thu lai 1 status=12", "pairing thu lai 2 status=19"}},
      {"second pairing never answers", true, false,
       [](const std::string& id) { air::ScriptPair(id, {Done(19), Never()}); }, "pairing fail (quá 60 s)", 2, 0, "",
       "ghép lại (lần 2)…", {"pairing status=19", "pairing thu lai 1 status=-1"}},
      {"pairing ends in an error", true, false, [](const std::string& id) { air::ScriptPair(id, {Error()}); },
       "pairing fail (quá 60 s)", 1, 0},
      {"pairing never answers", true, false, [](const std::string& id) { air::ScriptPair(id, {Never()}); },
       "pairing fail (quá 60 s)", 1, 0, "", "đang ghép (pairing)…"},
      {"already paired answer, broken link repaired", true, false,
       [](const std::string& id) {
         // Status 3 tells that the peer was paired already, so the null link below counts as a
         // broken old pairing. The run is pair 3, link null, unpair, pair 0, link ok: two pair
         // calls and one unpair.
         air::ScriptPair(id, {Done(3), Done(0)});
         air::ScriptFromId(id, Null());
       },
       "", 2, 1, "", "",
       {"pairing status=3", "FromIdAsync null", "unpair 0", "pairing lai status=0", "FromIdAsync ok (sau ghep lai)"}},
      {"stored pairing broken, repair refused", true, true,
       [](const std::string& id) {
         // The stored pairing skips the first pair call, so the single one counted belongs to the
         // repair. Its refusal is not tried again, unlike a fresh pairing's, and the error stays
         // the one of the link.
         air::ScriptFromId(id, Null());
         air::ScriptPair(id, {Done(19)});
       },
       kFromIdNull, 1, 1, "", "", {"da ghep tu truoc -> thu ban ghep cu", "FromIdAsync null", "unpair 0",
                                   "pairing lai status=19"}},
      {"repair's pairing never answers", true, true,
       [](const std::string& id) {
         // The repair's pairing times out, yet the user still sees the link's error and not the
         // pairing's.
         air::ScriptFromId(id, Null());
         air::ScriptPair(id, {Never()});
       },
       kFromIdNull, 1, 1, "", "đang ghép lại (pairing)…", {"unpair 0", "pairing lai status=-1"}},
      {"link after the repair never opens", true, true,
       [](const std::string& id) {
         // The two outcomes are used in turn: the null one starts the repair, the other is met by
         // the link opened after it.
         air::ScriptFromId(id, Null());
         air::ScriptFromId(id, Never());
       },
       kFromIdNull, 1, 1, "", "FromIdAsync (sau ghép lại)…", {"pairing lai status=0", "FromIdAsync hong (sau ghep lai)"}},
      {"stored pairing broken, unpair never answers, repaired", true, true,
       [](const std::string& id) {
         // An unpair without an answer does not stop the repair. The new pairing then answers 3,
         // which is good enough to open the link again.
         air::ScriptFromId(id, Null());
         air::ScriptUnpair(id, Never());
       },
       "", 1, 1, "", "bản ghép cũ hỏng → gỡ + ghép lại…",
       // Still paired: the new pairing answers AlreadyPaired.
       {"FromIdAsync null", "unpair timeout", "pairing lai status=3", "FromIdAsync ok (sau ghep lai)"}},
      {"just paired, no link: no repair", true, false, [](const std::string& id) { air::ScriptFromId(id, Null()); },
       kFromIdNull, 1, 0},
      {"link ends in an error", true, false, [](const std::string& id) { air::ScriptFromId(id, Error()); },
       kFromIdNull, 1, 0},
      {"link never opens", true, false, [](const std::string& id) { air::ScriptFromId(id, Never()); }, kFromIdNull, 1,
       0, "", "FromIdAsync…", {"FromIdAsync qua han"}},
      {"unknown to the scan, known to the system", false, true, [](const std::string&) {}, "", 0, 0},
      {"unknown peer", false, false, [](const std::string& id) { air::ScriptCreateFromId(id, Null()); }, kNoInfo, 0, 0},
      {"lookup never answers", false, false, [](const std::string& id) { air::ScriptCreateFromId(id, Never()); },
       kNoInfo, 0, 0, "", "lấy DeviceInformation…"},
      {"no endpoint pairs", true, false, [](const std::string& id) { air::ScriptFromId(id, Done(), Pairs{}); },
       kNoIpv4, 1, 0},
      {"IPv6 only", true, false,
       [](const std::string& id) { air::ScriptFromId(id, Done(), Pairs{Pair("fe80::2", "fe80::1")}); }, kNoIpv4, 1,
       0},
      {"link-local only", true, false,
       [](const std::string& id) { air::ScriptFromId(id, Done(), Pairs{Pair("169.254.7.2", "169.254.7.1")}); },
       kNoIpv4, 1, 0},
      {"empty and nameless local ends", true, false,
       [](const std::string& id) {
         // This pair has no local host name at all, the other an empty one. Both have a usable
         // remote address, which must not be enough to count as connected.
         platform::wfd::EndpointPair nameless;
         nameless.RemoteHostName = platform::wfd::HostName{"192.168.49.1"};
         air::ScriptFromId(id, Done(), Pairs{Pair("", "192.168.49.1"), nameless});
       },
       kNoIpv4, 1, 0},
      {"pairs unreadable", true, false,
       [](const std::string& id) { air::FailEndpointPairs(id, -2147467259); }, kNoIpv4, 1, 0},
      {"first usable pair wins", true, false,
       [](const std::string& id) {
         air::ScriptFromId(id, Done(),
                           Pairs{Pair("fe80::2", "fe80::1"), Pair("169.254.1.2", "169.254.1.1"),
                                 Pair("192.168.49.7", "192.168.49.1"), Pair("192.168.49.8", "192.168.49.1")});
       },
       "", 1, 0, "192.168.49.7"},
  };
  // A new id for each row keeps scripts, pairings and scan results of earlier rows out of this
  // one.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "peer-" + std::to_string(++n);
    air::ClearJournal();
    // The log is not cleared between rows, so the search for steps starts from here.
    const size_t logMark = LogText().size();
    if (c.scanned) {
      ScanPeer(id, "Tab " + std::to_string(n), c.paired);
    } else {
      air::AddPeer(air::PeerSpec{id, "Tab", c.paired, true});
    }
    c.script(id);
    // The reply is true for failing rows too: it only tells that the request was taken up. The
    // outcome of the join is read from Status later.
    ASSERT_EQ(Call("connect_peer", Args({{"id", id}})).value, EncodableValue(true));
    // Has to come before Settle, which by default does not time out waits on runtime operations
    // and would itself give up on a join stuck in one.
    if (!c.waitPhase.empty()) TimeOutWaitIn(this, c.waitPhase, [this] { return Status(); });
    ASSERT_TRUE(Settle());
    const auto status = Status();
    // The space after the id keeps peer-1 from matching peer-10.
    EXPECT_EQ(Journaled("pair " + id + " "), c.pairCalls);
    EXPECT_EQ(Journaled("unpair " + id), c.unpairCalls);
    const std::string log = LogText().substr(logMark);
    size_t at = 0;
    for (const auto& step : c.steps) {
      // The text is tied to both ends: "ms " closes the time stamp and the line break ends the
      // line. So "FromIdAsync ok" does not match "FromIdAsync ok (sau ghep lai)".
      at = log.find("ms " + step + "\r\n", at);
      EXPECT_NE(at, std::string::npos) << step << " in\n" << log;
      // After one missing step the later ones have no place to be searched from.
      if (at == std::string::npos) break;
    }
    if (c.error.empty()) {
      EXPECT_TRUE(Flag(status, "connected")) << Text(status, "error") << "\n" << log;
      EXPECT_EQ(Text(status, "phase"), "đã nối");
      EXPECT_EQ(Text(status, "error"), "");
      EXPECT_EQ(Text(status, "peerId"), id);
      if (c.local.empty()) {
        // rfind with position 0 tests only the start of the text.
        EXPECT_EQ(Text(status, "localIp").rfind("192.168.49.", 0), 0u) << Text(status, "localIp");
      } else {
        EXPECT_EQ(Text(status, "localIp"), c.local) << log;
      }
      // The device's own address in its group.
      EXPECT_EQ(Text(status, "remoteIp").rfind("192.168.49.", 0), 0u) << Text(status, "remoteIp");
      EXPECT_NE(Text(status, "remoteIp"), Text(status, "localIp"));
      // A join that succeeds arms the rejoin, so a later loss of this link is followed up.
      EXPECT_TRUE(host::State().autoRejoin.load());
    } else {
      EXPECT_FALSE(Flag(status, "connected"));
      EXPECT_EQ(Text(status, "error"), c.error) << log;
      EXPECT_EQ(Text(status, "phase"), c.error);
      // The application layer ends its wait on either word.
      EXPECT_TRUE(c.error.find("lỗi") != std::string::npos || c.error.find("fail") != std::string::npos);
    }
    // Freed on success and on failure alike; a flag left set would make the next join wait for the
    // link.
    EXPECT_FALSE(host::State().joinBusy.load());
    // Each case starts without a link.
    Call("disconnect_peer");
    ASSERT_TRUE(Settle());
  }
}

TEST_F(JoinTest, AddressWaitIsFortyPassesAndTheLinkStaysOpen) {
  ScanPeer("peer-1", "Tab");
  air::ScriptFromId("peer-1", Done(), std::vector<platform::wfd::EndpointPair>{Pair("fe80::2", "fe80::1")});
  // Without this the clock could run through the whole address wait before the test has seen its
  // phase.
  TestClock().SetAutoAdvance(false);
  Call("connect_peer", Args({{"id", "peer-1"}}));
  ASSERT_TRUE(Until([&] { return Text(Status(), "phase") == "chờ IP Wi-Fi Direct…" && TestClock().WaitQuiet(false, 0); }));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Text(Status(), "error"), kNoIpv4);
  const auto lines = LogLines("[p2p] IP WD: local= remote= sau ");
  ASSERT_EQ(lines.size(), 1u);
  // Forty passes have 39 pauses between them, and 39 x 250 ms is 9750 ms. The logged time
  // therefore stays just under the 10 s named in the error.
  EXPECT_NE(lines[0].find(" sau 9750ms"), std::string::npos) << lines[0];
  // The missing address fails the join but does not close the link.
  EXPECT_EQ(Journaled("device.close peer-1"), 0);
  {
    auto& s = host::State();
    // The scope gives the lock back before disconnect_peer, which has to take the device out of
    // the state.
    std::lock_guard lock(s.clientDeviceLock);
    EXPECT_TRUE(s.clientDevice);
  }
  // Closed by the next request.
  Call("disconnect_peer");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Journaled("device.close peer-1"), 1);
}

TEST_F(JoinTest, SuccessLogsItsSteps) {
  ScanPeer("peer-1", "Tab");
  ConnectOk("peer-1");
  EXPECT_EQ(LogLines("ms chua ghep").size(), 1u);
  EXPECT_EQ(LogLines("ms pairing status=0").size(), 1u);
  EXPECT_EQ(LogLines("ms FromIdAsync ok").size(), 1u);
  EXPECT_EQ(LogLines("[p2p] IP WD: local=192.168.49.").size(), 1u);
  EXPECT_EQ(Journaled("pair.accept peer-1"), 1);
  // The space after "pair" keeps the pair.accept entry out of this count.
  EXPECT_EQ(Journaled("pair peer-1 go=0"), 1);
  // The pairing is ours: the next group start removes it.
  EXPECT_EQ(host::wfd::OwnPairings(), std::vector<std::string>{"peer-1"});
}

TEST_F(JoinTest, AnotherDevicesLinkIsClosedFirst) {
  ScanPeer("peer-a", "A");
  // Already paired and not scanned, so the later join of peer-b goes straight to its link.
  air::AddPeer(air::PeerSpec{"peer-b", "B", true, true});
  ConnectOk("peer-a");
  // The same device again: no pause, the link is opened anew.
  const uint64_t before = TestClock().NowMs();
  ConnectOk("peer-a");
  EXPECT_TRUE(LogLines("roi link WD may cu").empty());
  EXPECT_EQ(Journaled("device.close peer-a"), 1);
  // The manual clock moves only through waits, so less than 800 ms passed shows that the pause for
  // a change of device was left out.
  EXPECT_LT(TestClock().NowMs() - before, 800u);

  const uint64_t start = TestClock().NowMs();
  ConnectOk("peer-b");
  EXPECT_EQ(LogLines("ms roi link WD may cu truoc khi ghep may moi").size(), 1u);
  // One close came from joining peer-a again, the second from the change to peer-b.
  EXPECT_EQ(Journaled("device.close peer-a"), 2);
  EXPECT_GE(TestClock().NowMs() - start, 800u);
  EXPECT_EQ(Text(Status(), "peerId"), "peer-b");
}

TEST_F(JoinTest, SecondConnectWaitsForTheFirstAndWins) {
  ScanPeer("peer-a", "A");
  air::AddPeer(air::PeerSpec{"peer-b", "B", true, true});
  // Keeps the first join from running through its timed waits before the second request is in.
  TestClock().SetAutoAdvance(false);
  Call("connect_peer", Args({{"id", "peer-a"}}));
  Call("connect_peer", Args({{"id", "peer-b"}}));
  ASSERT_TRUE(Settle());
  const auto status = Status();
  EXPECT_TRUE(Flag(status, "connected"));
  EXPECT_EQ(Text(status, "peerId"), "peer-b");
  // Only the current request's link is left.
  auto& s = host::State();
  // Held to the end of the body, which is before TearDown takes the same lock to reset the state.
  std::lock_guard lock(s.clientDeviceLock);
  ASSERT_TRUE(s.clientDevice);
  EXPECT_EQ(s.clientDevice.DeviceId(), "peer-b");
}

TEST_F(JoinTest, ConnectThatCannotTakeTheLinkIn20sFails) {
  ScanPeer("peer-1", "Tab");
  // Set by hand with no worker behind it, so nothing gives the link back during the wait; the
  // reset in TearDown clears it.
  host::State().joinBusy = true;  // a rejoin owns the link
  const uint64_t start = TestClock().NowMs();
  Call("connect_peer", Args({{"id", "peer-1"}}));
  ASSERT_TRUE(Settle());
  // Exact, because the simulated time moves only by the waits of this one join.
  EXPECT_EQ(TestClock().NowMs() - start, 20000u);
  const auto status = Status();
  EXPECT_FALSE(Flag(status, "connected"));
  EXPECT_NE(Text(status, "error").find("lỗi"), std::string::npos);
  EXPECT_EQ(Text(status, "phase"), Text(status, "error"));
  // No id in the prefix: no link at all may have been opened, to this peer or another.
  EXPECT_EQ(Journaled("fromid"), 0);
  EXPECT_EQ(Journaled("pair "), 0);
  EXPECT_TRUE(host::State().joinBusy.load());  // still the holder's
  EXPECT_FALSE(host::State().autoRejoin.load());
}

TEST_F(JoinTest, ConnectTakesTheLinkOnceItIsFreed) {
  ScanPeer("peer-1", "Tab");
  host::State().joinBusy = true;
  TestClock().SetAutoAdvance(false);
  Call("connect_peer", Args({{"id", "peer-1"}}));
  // Each step runs out one retry pause of 100 ms, and 50 of them make 5 s, well inside the 20 s
  // limit. Every step must find a wait, which shows that the join is still trying.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(TestClock().Step());  // 5 s of retries
  host::State().joinBusy = false;
  ASSERT_TRUE(Settle());
  EXPECT_TRUE(Flag(Status(), "connected"));
}

// A join superseded by disconnect_peer or leave_link runs on but publishes nothing and closes
// the link it opened.
TEST_F(JoinTest, SupersededJoinPublishesNothing) {
  // The log keeps the lines of the first round, so the expected count of closing lines is 1, then
  // 2.
  int round = 0;
  for (const char* request : {"disconnect_peer", "leave_link"}) {
    SCOPED_TRACE(request);
    ++round;
    air::ClearJournal();
    ScanPeer("peer-a", "A");
    air::AddPeer(air::PeerSpec{"peer-b", "B", true, true});
    ConnectOk("peer-a");
    // The join of peer-b stops in its pause after closing peer-a's link.
    TestClock().SetAutoAdvance(false);
    Call("connect_peer", Args({{"id", "peer-b"}}));
    // Once all is quiet, the join stands in its pause; the log line checked next proves that it
    // got there.
    ASSERT_TRUE(TestClock().WaitQuiet());
    ASSERT_EQ(LogLines("roi link WD may cu").size(), static_cast<size_t>(round));
    Call(request);
    // One worker left is the join: the request has finished, so its new state is in place before
    // the clock lets the join go on.
    ASSERT_TRUE(Until([] { return host::Workers().Running() == 1; }));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Journaled("fromid peer-b"), 1);  // it ran on
    // The superseded join has to close its own link, since it is not stored where a later request
    // could find it.
    EXPECT_EQ(Journaled("device.close peer-b"), 1);
    const auto status = Status();
    EXPECT_FALSE(Flag(status, "connected"));
    EXPECT_EQ(Text(status, "localIp"), "");
    EXPECT_EQ(Text(status, "error"), "");
    // The requests differ in what they leave: disconnect_peer empties the phase, keeps the last
    // joined id and turns auto-rejoin off; leave_link sets its own phase and drops the id. The id
    // is peer-a because the join of peer-b had not got as far as storing its own.
    if (std::string(request) == "disconnect_peer") {
      EXPECT_EQ(Text(status, "phase"), "");
      EXPECT_EQ(Text(status, "peerId"), "peer-a");
      EXPECT_FALSE(host::State().autoRejoin.load());
    } else {
      EXPECT_EQ(Text(status, "phase"), "đã rời link WD (nhường máy khác)");
      EXPECT_EQ(Text(status, "peerId"), "");
    }
    {
      auto& s = host::State();
      std::lock_guard lock(s.clientDeviceLock);
      EXPECT_FALSE(s.clientDevice);
    }
    Call("disconnect_peer");
    ASSERT_TRUE(Settle());
  }
}

TEST_F(JoinTest, SupersededFailureWritesNothing) {
  ScanPeer("peer-1", "Tab");
  air::ScriptPair("peer-1", {Never()});
  Call("connect_peer", Args({{"id", "peer-1"}}));
  ASSERT_TRUE(Until([&] { return Text(Status(), "phase") == "đang ghép (pairing)…"; }));
  Call("disconnect_peer");
  // Only the join still runs, so the disconnect is complete before the pairing's wait is made to
  // fail.
  ASSERT_TRUE(Until([] { return host::Workers().Running() == 1; }));
  ASSERT_TRUE(TestClock().Step(true));  // the pairing's 60 s
  ASSERT_TRUE(Settle());
  const auto status = Status();
  // The same timeout in a join that is still current gives "pairing fail (quá 60 s)"; here it must
  // not overwrite the cleared texts.
  EXPECT_EQ(Text(status, "error"), "");
  EXPECT_EQ(Text(status, "phase"), "");
  EXPECT_FALSE(host::State().autoRejoin.load());
  EXPECT_FALSE(host::State().joinBusy.load());
}

TEST_F(JoinTest, DisconnectEndsTheClientRole) {
  ScanPeer("peer-1", "Tab");
  ConnectOk("peer-1");
  Call("scan_peers");
  ASSERT_TRUE(Settle());
  ASSERT_TRUE(Flag(Status(), "scanning"));
  // Drops the entries of the scans and the join, so the counts below belong to the disconnect
  // alone.
  air::ClearJournal();
  Call("disconnect_peer");
  ASSERT_TRUE(Settle());
  const auto status = Status();
  EXPECT_FALSE(Flag(status, "connected"));
  EXPECT_FALSE(Flag(status, "scanning"));
  for (const char* key : {"phase", "localIp", "remoteIp", "error"}) EXPECT_EQ(Text(status, key), "") << key;
  // The id outlives the disconnect while the addresses and texts are emptied.
  EXPECT_EQ(Text(status, "peerId"), "peer-1");
  EXPECT_EQ(Journaled("device.close peer-1"), 1);
  EXPECT_EQ(Journaled("watcher.stop"), 1);
  // The link closed on request starts no rejoin.
  ASSERT_TRUE(Settle());
  EXPECT_TRUE(LogLines("link WD rot").empty());
  EXPECT_TRUE(LogLines("tu vao lai").empty());
}

TEST_F(JoinTest, LeaveKeepsErrorScanAndAutoRejoin) {
  ScanPeer("peer-1", "Tab");
  ConnectOk("peer-1");
  Call("scan_peers");
  ASSERT_TRUE(Settle());
  {
    auto& s = host::State();
    std::lock_guard lock(s.clientLock);
    // Planted to show that leave_link does not clear an older error, as disconnect_peer would.
    s.client.error = "lần trước";
  }
  air::ClearJournal();
  Call("leave_link");
  ASSERT_TRUE(Settle());
  const auto status = Status();
  EXPECT_FALSE(Flag(status, "connected"));
  EXPECT_TRUE(Flag(status, "scanning"));
  EXPECT_EQ(Text(status, "phase"), "đã rời link WD (nhường máy khác)");
  EXPECT_EQ(Text(status, "error"), "lần trước");
  EXPECT_EQ(Text(status, "peerId"), "");
  EXPECT_EQ(Text(status, "localIp"), "");
  // Auto-rejoin stays armed and the scan goes on, both unlike disconnect_peer. Even so, the close
  // made on request must not be taken for a loss, which the last check makes sure of.
  EXPECT_TRUE(host::State().autoRejoin.load());
  EXPECT_EQ(Journaled("device.close peer-1"), 1);
  EXPECT_EQ(Journaled("watcher.stop"), 0);
  EXPECT_TRUE(LogLines("tu vao lai").empty());
}

TEST_F(JoinTest, RuntimeFailureEndsTheJoinWithItsMessage) {
  ScanPeer("peer-1", "Tab");
  // The paired state is read early in the join, and its failure is thrown through the worker. The
  // handler has to put the message into both texts and free joinBusy.
  air::FailIsPaired("peer-1", static_cast<int32_t>(0x80070005u));
  Call("connect_peer", Args({{"id", "peer-1"}}));
  ASSERT_TRUE(Settle());
  const auto status = Status();
  EXPECT_EQ(Text(status, "error"), "connect lỗi: Access is denied.");
  EXPECT_EQ(Text(status, "phase"), "connect lỗi: Access is denied.");
  EXPECT_FALSE(host::State().joinBusy.load());
}

TEST_F(JoinTest, LinkEventsOtherThanLossChangeNothing) {
  ScanPeer("peer-1", "Tab");
  ConnectOk("peer-1");
  air::LinkConnectedEvent("peer-1");
  ASSERT_TRUE(Settle());
  EXPECT_TRUE(Flag(Status(), "connected"));
  EXPECT_TRUE(LogLines("link WD rot").empty());
  // A close that fails still ends the client role.
  air::FailClose("peer-1", static_cast<int32_t>(0x80004005u));
  Call("disconnect_peer");
  ASSERT_TRUE(Settle());
  const auto status = Status();
  EXPECT_FALSE(Flag(status, "connected"));
  EXPECT_EQ(Text(status, "localIp"), "");
  auto& s = host::State();
  std::lock_guard lock(s.clientDeviceLock);
  EXPECT_FALSE(s.clientDevice);
}

// Ids from outside: the join fails as for any unknown peer, the log stays one line per event.
TEST_F(JoinTest, BadIdsFailAsUnknownPeers) {
  // An overlong id, non-ASCII letters, a line break, a character that turns the text direction and
  // an embedded null. The last one needs its length of 6, or the string would end after "nul".
  const std::vector<std::string> ids = {std::string(10000, 'i'), "Máy-của-Lan", "id\r\n[p2p] forged", "id\u202ednE",
                                        std::string("nul\0id", 6)};
  for (const auto& id : ids) {
    air::ScriptCreateFromId(id, Null());
    Call("connect_peer", Args({{"id", id}}));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Text(Status(), "error"), kNoInfo);
    // A window of 0 ends the rejoin before its first attempt, so this call only exercises how the
    // id is logged.
    EXPECT_EQ(Call("rejoin_peer", Args({{"id", id}, {"windowMs", int32_t{0}}})).value, EncodableValue(true));
    ASSERT_TRUE(Settle());
  }
  for (const auto& line : LogLines("")) {
    EXPECT_EQ(line.rfind("[p2p", 0), 0u) << line;
    // The longest id has 10000 characters, so the limit shows that ids are not logged whole.
    EXPECT_LT(line.size(), 400u);
  }
}

}  // namespace
}  // namespace wfd_plugin_test
