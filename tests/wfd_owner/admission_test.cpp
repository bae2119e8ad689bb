// Admission into the PC's own group: the decision on each connection request, the accept and
// its outcomes, the client records as tablets come, go and are dropped, and the advertisement
// following the expected names. Through the channel and the simulated air.
#include <algorithm>
#include <set>
#include <sstream>

#include "host/links/wifi_direct/owner/stale_pairings.h"
#include "host/links/wifi_direct/owner/wifi_direct_admission.h"
#include "host/links/wifi_direct/owner/wifi_direct_owner.h"
#include "tests/wfd_owner/owner_fixture.h"

namespace wfd_owner_test {
namespace {

// Keeps the advertisement (and so the listener) up while a test's tablets come and go.
constexpr const char* kKeeper = "keeper-tablet";

// Takes a pointer to member, so one helper reads the expected, admitted, failed and inProgress
// sets. It returns a copy made under ownerLock, a snapshot a test can compare after the lock is
// released.
std::set<std::string> Set(std::set<std::string> host::GroupOwnerState::*which) {
  auto& s = host::State();
  std::lock_guard lock(s.ownerLock);
  return s.owner.*which;
}

// Reads the flag at one moment. The advertisement starts and stops some time after the call or
// event that causes it, so tests poll this through Until where they expect a change.
bool Advertising() {
  auto& s = host::State();
  std::lock_guard lock(s.ownerLock);
  return s.owner.advertising;
}

// Keeps the order of the status list and the names as the tablets spelled them, so a test can
// compare both order and letter case.
std::vector<std::string> ClientNames(const EncodableValue& status) {
  std::vector<std::string> out;
  for (const auto& c : List(status, "clients")) out.push_back(Text(c, "name"));
  return out;
}

// Each test starts with a running group and the keeper expected. A test about the advertisement
// stopping or changing its mode must forget the keeper first, or the expected set does not become
// empty.
class Admission : public OwnerTest {
 protected:
  void SetUp() override {
    OwnerTest::SetUp();
    StartGroup();
    Call("wgo_expect", Name(kKeeper));
  }

  // A request whose accept is left running; waits until it is decided.
  void RequestOnly(const std::string& id, const std::string& name, const air::Outcome& accept = Complete()) {
    // Taken before the request goes out, so a line from an earlier request by the same name cannot
    // end the wait.
    const size_t mark = LogMark();
    air::RequestConnection(air::PeerSpec{id, name}, accept);
    // The text stops at the closing quote, before the part that differs between accepting and
    // declining, so the wait ends on either decision.
    ASSERT_TRUE(Until([&] { return !LinesSince(mark, "ConnectionRequested tu '" + name + "'").empty(); }));
  }
};

// The sets are filled directly rather than through wgo_expect, which allows combinations such as
// failed and expected together. The cases share one group and their entries pile up, so each uses
// a name of its own.
TEST_F(Admission, EachRequestIsDecidedByTheNameSets) {
  using Sets = std::set<std::string> host::GroupOwnerState::*;
  // The names in sets are the folded keys the plugin looks up, while name is what the tablet
  // sends. TAB-7 folds to tab-7 and matches. ÁNH folds only to Ánh, because Á is not ASCII, and so
  // misses the key ánh.
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::pair<Sets, std::string>> sets;
    const char* refusal;  // null: accepted
  } cases[] = {
      {"neither expected nor admitted", "Tab-1", {}, "KHONG trong danh sach cho"},
      {"expected", "Tab-2", {{&host::GroupOwnerState::expected, "tab-2"}}, nullptr},
      {"admitted earlier in the run", "Tab-3", {{&host::GroupOwnerState::admitted, "tab-3"}}, nullptr},
      {"failed and expected",
       "Tab-4",
       {{&host::GroupOwnerState::expected, "tab-4"}, {&host::GroupOwnerState::failed, "tab-4"}},
       "luot vua hong (cho luot moi)"},
      {"failed only", "Tab-5", {{&host::GroupOwnerState::failed, "tab-5"}}, "KHONG trong danh sach cho"},
      {"already in progress",
       "Tab-6",
       {{&host::GroupOwnerState::admitted, "tab-6"}, {&host::GroupOwnerState::inProgress, "tab-6"}},
       "dang xu ly request truoc"},
      {"ASCII letters in another case", "TAB-7", {{&host::GroupOwnerState::expected, "tab-7"}}, nullptr},
      {"a non-ASCII letter in another case", "ÁNH", {{&host::GroupOwnerState::expected, "ánh"}},
       "KHONG trong danh sach cho"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto& s = host::State();
      std::lock_guard lock(s.ownerLock);
      // Each entry names a set by its member pointer. Tab-4 goes into both expected and failed,
      // and the refusal it gets shows that failed outweighs expected.
      for (const auto& [set, name] : c.sets) (s.owner.*set).insert(name);
    }
    const std::string id = "peer-" + std::to_string(++n);
    const size_t mark = LogMark();
    RequestOnly(id, c.name);
    if (c.refusal) {
      // For Tab-1 the text searched for is "] ConnectionRequested tu 'Tab-1' -> KHONG trong danh
      // sach cho -> tu choi". A count of one also rules out a second decision on the same request.
      EXPECT_EQ(LinesSince(mark, "] ConnectionRequested tu '" + c.name + "' -> " + c.refusal + " -> tu choi").size(),
                1u);
      // The decision can be logged before the request is closed, so the close is polled for. The
      // missing fromid entry then shows that no accept was begun.
      EXPECT_TRUE(Until([&] { return Journaled("request.close " + c.name) == 1; }));
      EXPECT_EQ(Journaled("fromid " + id), 0);
    } else {
      ASSERT_TRUE(Until([&] { return !LinesSince(mark, "] client '" + c.name + "' noi: ").empty(); }));
      EXPECT_EQ(Journaled("fromid " + id + " go=14"), 1);
      EXPECT_EQ(Journaled("request.close " + c.name), 0);
    }
    auto& s = host::State();
    std::lock_guard lock(s.ownerLock);
    // The mark for tab-6 was put in by hand and has no accept behind it that would take it out at
    // its end.
    s.owner.inProgress.clear();
  }
  // Only the three accepted names are listed, in the order they joined, and TAB-7 keeps its
  // capitals because folding serves the lookup alone.
  EXPECT_EQ(ClientNames(WgoStatus()), (std::vector<std::string>{"Tab-2", "Tab-3", "TAB-7"}));
}

TEST_F(Admission, AJoinIsRecordedAndTheLastExpectedOneStopsTheAdvertisement) {
  // With the keeper gone Tab-A is the only expected name, so its joining empties the set. Waiting
  // for the stop here keeps it apart from the one the join causes, which is counted from the later
  // mark.
  Call("wgo_forget", Name(kKeeper));
  ASSERT_TRUE(Until([] { return !Advertising(); }));
  Call("wgo_expect", Name("Tab-A"));
  ASSERT_TRUE(Until([] { return Advertising(); }));
  const size_t mark = LogMark();
  Request("peer-a", "Tab-A");
  ASSERT_TRUE(Until([] { return !Advertising(); }));
  EXPECT_EQ(LinesSince(mark, "] ConnectionRequested tu 'Tab-A' -> FromIdAsync (GO intent 14)").size(), 1u);
  EXPECT_EQ(LinesSince(mark, "] client 'Tab-A' noi: 192.168.137.1 <-> 192.168.137.2").size(), 1u);
  ASSERT_TRUE(Until([&] {
    return LinesSince(mark, "] dung quang ba (client da vao, het nguoi cho) — group giu nguyen").size() == 1;
  }));
  // Asks for a new status on each call, since sinceMs is worked out against the clock at that
  // moment. The at(0) throws if no client is listed.
  const auto since = [this] { return engine::GetInt(*engine::AsMap(List(WgoStatus(), "clients").at(0)), "sinceMs"); };
  // Every running worker is now waiting on the test clock, so none is halfway through a step that
  // could change the record between the two readings.
  ASSERT_TRUE(Until([] { return host::Workers().Running() == TestClock().Blocked(); }));
  const auto before = since();
  ASSERT_TRUE(before.has_value());
  EXPECT_GE(*before, 0);
  TestClock().Advance(1500);
  // Time comes from the test clock alone, so the difference is exact: a first reading of 0 would
  // become 1500.
  EXPECT_EQ(since(), *before + 1500);
  const EncodableValue status = WgoStatus();
  ASSERT_EQ(List(status, "clients").size(), 1u);
  const EncodableValue& client = List(status, "clients")[0];
  EXPECT_EQ(Text(client, "name"), "Tab-A");
  EXPECT_EQ(Text(client, "ip"), "192.168.137.2");
  EXPECT_TRUE(Flag(client, "connected"));
  EXPECT_EQ(Text(status, "goIp"), "192.168.137.1");
  EXPECT_TRUE(Flag(status, "running"));
  EXPECT_FALSE(Flag(status, "advertising"));
  EXPECT_TRUE(List(status, "failed").empty());
  // The sets hold the folded name, tab-a, while the status above shows Tab-A.
  EXPECT_EQ(Set(&host::GroupOwnerState::admitted), std::set<std::string>{"tab-a"});
  EXPECT_TRUE(Set(&host::GroupOwnerState::expected).empty());
  // The program's own pairing, for the clean-up of a later run.
  const auto own = host::wfd::OwnPairings();
  // Pairings are recorded by device id, not by the tablet's name.
  EXPECT_NE(std::find(own.begin(), own.end(), "peer-a"), own.end());
}

// All three outcomes must end alike: the name marked failed, the pairing removed, and a later
// request declined until wgo_expect is called again.
TEST_F(Admission, AnAcceptWithoutADeviceFailsTheNameUntilItIsExpectedAgain) {
  struct Case {
    const char* what;
    air::Outcome outcome;
    const char* why;
  } cases[] = {
      {"null result", Null(), "tra null"},
      {"error", Failing(static_cast<int32_t>(0x80070079), "timeout"), "tra null"},
      {"no answer within 30 s", Never(), "qua han 30 s"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "Tab-F" + std::to_string(++n);
    const std::string folded = "tab-f" + std::to_string(n);
    const std::string id = "peer-f" + std::to_string(n);
    Call("wgo_expect", Name(name));
    const size_t mark = LogMark();
    const bool never = c.outcome.kind == air::Outcome::Kind::Never;
    const uint64_t before = TestClock().NowMs();
    air::RequestConnection(air::PeerSpec{id, name}, c.outcome);
    const auto failed = [&] { return Set(&host::GroupOwnerState::failed).count(folded) == 1; };
    // Only the unanswered accept needs the test clock to move, as its limit runs on that clock.
    // The other two fail without any time passing.
    ASSERT_TRUE(never ? UntilMoving(failed, true) : Until(failed));
    if (never) {
      EXPECT_GE(TestClock().NowMs() - before, host::wfd::kAcceptLimitMs);
    }
    // The failed mark can appear while the name is still in progress. A new request in that gap
    // would be declined as "dang xu ly request truoc" and not for the failure checked below.
    ASSERT_TRUE(Until([&] { return !Set(&host::GroupOwnerState::inProgress).count(folded); }));
    EXPECT_EQ(LinesSince(mark, "] FromIdAsync '" + name + "' " + c.why).size(), 1u);
    EXPECT_EQ(LinesSince(mark, "] go ghep '" + name + "' sau FromIdAsync null").size(), 1u);
    EXPECT_EQ(Journaled("unpair " + id), 1);
    const auto listed = List(WgoStatus(), "failed");
    EXPECT_NE(std::find(listed.begin(), listed.end(), EncodableValue(folded)), listed.end());

    // Asked again without a new expectation: declined. Expected again: accepted.
    RequestOnly(id, name);
    // This is the reason for a failed name that would otherwise be let in. A name that is in
    // failed alone gets "KHONG trong danh sach cho", as the table of decisions shows.
    EXPECT_EQ(LinesSince(mark, "' -> luot vua hong (cho luot moi) -> tu choi").size(), 1u);
    Call("wgo_expect", Name(name));
    // The new expectation is what clears the failure, before any request arrives.
    EXPECT_FALSE(Set(&host::GroupOwnerState::failed).count(folded));
    Request(id, name);
    EXPECT_EQ(LinesSince(mark, "] client '" + name + "' noi: ").size(), 1u);
  }
}

// The accept succeeds here, but the PC's address is not in its own group's range. The prefix is
// compared with its final dot, so 192.168.137 alone does not count. IPv6 pairs are passed over,
// which leaves both addresses empty in the log.
TEST_F(Admission, ALinkOutsideThePcsGroupIsClosedAndUnpairedWithoutFailingTheName) {
  struct Case {
    const char* what;
    std::vector<rt::EndpointPair> pairs;
    const char* shown;
  } cases[] = {
      {"the tablet's own group", {Pair("192.168.49.2", "192.168.49.1")}, "(PC=192.168.49.2, tablet=192.168.49.1)"},
      {"IPv6 pairs only", {Pair("fe80::1", "fe80::2"), Pair("fe80::3", "fe80::4")}, "(PC=, tablet=)"},
      {"no pairs", {}, "(PC=, tablet=)"},
      {"a remote without a local name", {rt::EndpointPair{std::nullopt, rt::HostName{"192.168.137.9"}}},
       "(PC=, tablet=192.168.137.9)"},
      {"the prefix without a host", {Pair("192.168.137", "192.168.137.7")}, "(PC=192.168.137, tablet=192.168.137.7)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "Tab-G" + std::to_string(++n);
    const std::string id = "peer-g" + std::to_string(n);
    Call("wgo_expect", Name(name));
    const size_t mark = LogMark();
    Request(id, name, Complete(), c.pairs);
    EXPECT_EQ(LinesSince(mark, "] '" + name + "' keo PC vao group CUA TABLET " + c.shown + " -> tu choi: dong + go ghep")
                  .size(),
              1u);
    EXPECT_EQ(Journaled("device.close " + id), 1);
    EXPECT_EQ(Journaled("unpair " + id), 1);
    EXPECT_EQ(Clients(), 0);
    // Unlike an accept that gives no device, this leaves the name expected and not failed, so the
    // tablet's next request can be accepted without another wgo_expect.
    EXPECT_TRUE(Set(&host::GroupOwnerState::failed).empty());
    EXPECT_EQ(Set(&host::GroupOwnerState::expected).count(host::WifiDirectPlugin::FoldName(name)), 1u);
  }
}

TEST_F(Admission, ASecondRequestWhileTheAcceptRunsIsDeclined) {
  Call("wgo_expect", Name("Tab-A"));
  // An accept that gets no answer keeps the name in progress for as long as the test needs it.
  RequestOnly("peer-a", "Tab-A", Never());
  const size_t mark = LogMark();
  // The same device asks with its name in small letters. Both spellings fold to tab-a, so the
  // second request meets the first one's mark.
  RequestOnly("peer-a", "tab-a");
  EXPECT_EQ(LinesSince(mark, "] ConnectionRequested tu 'tab-a' -> dang xu ly request truoc -> tu choi").size(), 1u);
  // The group stops: the accept still waiting ends with it and leaves nothing.
  Call("wgo_stop");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Clients(), 0);
  EXPECT_TRUE(Set(&host::GroupOwnerState::failed).empty());
  EXPECT_TRUE(Set(&host::GroupOwnerState::inProgress).empty());
  EXPECT_TRUE(LogLines("' noi: ").empty());
}

TEST_F(Admission, AnAcceptThatEndsAfterTheStopClosesItsDevice) {
  Call("wgo_expect", Name("Tab-A"));
  // The accept is still running when the stop arrives and yields its device only afterwards. That
  // late result must not add a client, nor put the name into admitted or failed.
  RequestOnly("peer-a", "Tab-A", Complete(300));
  Call("wgo_stop");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Clients(), 0);
  EXPECT_TRUE(LogLines("' noi: ").empty());
  EXPECT_TRUE(Set(&host::GroupOwnerState::admitted).empty());
  EXPECT_TRUE(Set(&host::GroupOwnerState::failed).empty());
}

TEST_F(Admission, DropTakesTheClientOutAndWithdrawsItsAdmission) {
  Call("wgo_expect", Name("Tab-A"));
  Request("peer-a", "Tab-A");
  ASSERT_EQ(Clients(), 1);
  size_t mark = LogMark();
  // The reply is the number of clients dropped. TAB-A finds the record through folding, and the
  // log line shows the recorded spelling, Tab-A.
  EXPECT_EQ(Call("wgo_drop", Name("TAB-A")).value, EncodableValue(int32_t{1}));
  ASSERT_TRUE(Until([&] { return LinesSince(mark, "] drop client 'Tab-A'").size() == 1; }));
  EXPECT_TRUE(Until([] { return Journaled("device.close peer-a") == 1; }));
  EXPECT_EQ(Clients(), 0);
  EXPECT_FALSE(Set(&host::GroupOwnerState::admitted).count("tab-a"));
  // Its own close raises no status line.
  EXPECT_TRUE(LinesSince(mark, "client 'Tab-A' Disconnected").empty());
  RequestOnly("peer-a", "Tab-A");
  // Joining had used up the expectation and the drop took the admission, so no set lets the name
  // in any more. A tablet that leaves by itself keeps its admission.
  EXPECT_EQ(LinesSince(mark, "] ConnectionRequested tu 'Tab-A' -> KHONG trong danh sach cho -> tu choi").size(), 1u);

  mark = LogMark();
  // An unknown, empty or missing name drops nothing and is answered with 0, whereas wgo_expect
  // answers a missing name with an error.
  EXPECT_EQ(Call("wgo_drop", Name("nobody")).value, EncodableValue(int32_t{0}));
  EXPECT_EQ(Call("wgo_drop", Name("")).value, EncodableValue(int32_t{0}));
  EXPECT_EQ(Call("wgo_drop").value, EncodableValue(int32_t{0}));
  // Checking that a line is absent means something only once the workers have nothing left to do.
  ASSERT_TRUE(Until([] { return host::Workers().Running() == TestClock().Blocked(); }));
  EXPECT_TRUE(LinesSince(mark, "drop client").empty());

  // Only ASCII letters fold.
  Call("wgo_expect", Name("Ánh"));
  Request("peer-n", "Ánh");
  // áNH folds to ánh but the record's key is Ánh, so nothing matches. ÁNH folds to Ánh and does.
  EXPECT_EQ(Call("wgo_drop", Name("áNH")).value, EncodableValue(int32_t{0}));
  EXPECT_EQ(Call("wgo_drop", Name("ÁNH")).value, EncodableValue(int32_t{1}));
}

TEST_F(Admission, ATabletThatLeftIsAcceptedAgainWithoutANewExpectation) {
  Call("wgo_expect", Name("Tab-A"));
  Request("peer-a", "Tab-A");
  ASSERT_EQ(Clients(), 1);
  const size_t mark = LogMark();
  // The link ends from the tablet's side, not through wgo_drop. The record goes but the admission
  // stays, and that is what lets the second request in.
  air::DropLink("peer-a");
  ASSERT_TRUE(Until([] { return Clients() == 0; }));
  EXPECT_TRUE(Until([&] { return LinesSince(mark, "] go device client 'Tab-A' da roi group").size() == 1; }));
  EXPECT_EQ(LinesSince(mark, "] client 'Tab-A' Disconnected").size(), 1u);
  EXPECT_TRUE(Set(&host::GroupOwnerState::admitted).count("tab-a"));
  Request("peer-a", "Tab-A");
  EXPECT_EQ(Clients(), 1);
  EXPECT_EQ(LinesSince(mark, "] client 'Tab-A' noi: ").size(), 1u);
}

TEST_F(Admission, AConnectedEventMarksTheRecordConnected) {
  Call("wgo_expect", Name("Tab-A"));
  Call("wgo_expect", Name("Tab-B"));
  Request("peer-a", "Tab-A");
  // A publisher abort is used to turn the connected flag off while the record stays in the list,
  // so that the event below has something to change back.
  air::PublisherEvent(rt::PublisherStatus::Aborted, rt::WiFiDirectError::RadioNotAvailable);
  ASSERT_TRUE(Until([this] { return !Flag(List(WgoStatus(), "clients")[0], "connected"); }));
  air::LinkConnectedEvent("peer-a");
  ASSERT_TRUE(Until([this] { return Flag(List(WgoStatus(), "clients")[0], "connected"); }));
  EXPECT_EQ(LogLines("] client 'Tab-A' Connected").size(), 1u);
}

TEST_F(Admission, ExpectationsDecideTheListenMode) {
  // One client connected, the advertisement stopped: it comes back in None.
  Call("wgo_forget", Name(kKeeper));
  Call("wgo_expect", Name("Tab-A"));
  ASSERT_TRUE(Until([] { return Advertising(); }));
  Request("peer-a", "Tab-A");
  ASSERT_TRUE(Until([] { return !Advertising(); }));
  const size_t mark = LogMark();
  Call("wgo_expect", Name("Tab-B"));
  ASSERT_TRUE(Until([&] { return LinesSince(mark, "] quang ba None (chi beacon GO, may moi join)").size() == 1; }));
  EXPECT_TRUE(Advertising());
  EXPECT_EQ(LinesSince(mark, "] cho 'Tab-B' -> bat lai quang ba").size(), 1u);
  // Tab-A is connected, so the advertisement returns as a beacon only, with listen=0.
  EXPECT_EQ(JournalFrom("advert ").back(), "advert auto=0 listen=0 methods=2,1,0 legacy=1");
  // Already right: nothing restarts.
  const int starts = Journaled("publisher.start");
  Call("wgo_expect", Name("Tab-C"));
  ASSERT_TRUE(Until([&] { return LinesSince(mark, "] cho 'Tab-C'").size() == 1; }));
  // The arrow follows the name only when the expectation changes the advertisement, so its absence
  // means this one found the mode already right.
  EXPECT_TRUE(LinesSince(mark, "] cho 'Tab-C' -> ").empty());
  // A restart still under way on a worker would escape the count below.
  ASSERT_TRUE(Until([] { return host::Workers().Running() == TestClock().Blocked(); }));
  EXPECT_EQ(Journaled("publisher.start"), starts);
}

TEST_F(Admission, ForgetStopsTheAdvertisementOnceNobodyIsExpected) {
  Call("wgo_expect", Name("Tab-A"));
  size_t mark = LogMark();
  Call("wgo_forget", Name("Tab-A"));
  // An empty name matches nobody and must leave the keeper's expectation alone.
  Call("wgo_forget", Name(""));
  ASSERT_TRUE(Until([] { return host::Workers().Running() == TestClock().Blocked(); }));
  EXPECT_TRUE(Advertising());  // the keeper is still expected
  Call("wgo_forget", Name(kKeeper));
  ASSERT_TRUE(Until([&] { return LinesSince(mark, "] dung quang ba (het nguoi cho)").size() == 1; }));
  EXPECT_FALSE(Advertising());

  // Any forget, even of nobody, stops an advertisement that runs for no one.
  Call("wgo_expect", Name("Tab-B"));
  ASSERT_TRUE(Until([] { return Advertising(); }));
  {
    auto& s = host::State();
    std::lock_guard lock(s.ownerLock);
    // Emptied behind the plugin's back, so the advertisement goes on running with nobody expected,
    // a state that wgo_forget with a name would already have ended.
    s.owner.expected.clear();
  }
  mark = LogMark();
  Call("wgo_forget");
  ASSERT_TRUE(Until([&] { return LinesSince(mark, "] dung quang ba (het nguoi cho)").size() == 1; }));
  EXPECT_FALSE(Advertising());
}

TEST_F(Admission, ExpectWithoutANameIsAnError) {
  // In order: no arguments, a map without the key, an empty name, a name that is a number, and a
  // bare string where a map is needed.
  const EncodableValue args[] = {EncodableValue(), Args({}), Name(""), Args({{"name", EncodableValue(int32_t{7})}}),
                                 EncodableValue("Tab-A")};
  const size_t mark = LogMark();
  for (const auto& a : args) {
    const MethodReply reply = Call("wgo_expect", a);
    EXPECT_EQ(reply.kind, MethodReply::Kind::kError);
    EXPECT_EQ(reply.code, "noname");
    EXPECT_EQ(reply.message, "thiếu tên");
  }
  // The arguments are checked before anything changes, so only the name from SetUp is there.
  EXPECT_EQ(Set(&host::GroupOwnerState::expected), std::set<std::string>{kKeeper});
  EXPECT_TRUE(LinesSince(mark, "] cho '").empty());
}

TEST_F(Admission, OddNamesAreMatchedAsTheyComeAndLoggedSafely) {
  struct Case {
    const char* what;
    std::string name;
  } cases[] = {
      {"10,000 bytes", std::string(10000, 'x')},
      {"non-ASCII", "Máy tính bảng của Lan"},
      {"line breaks", "Tab\n[p2p wgo 00:00:00.000] GO Started (listener san sang)\r"},
      {"control bytes", std::string("Tab\x01\x1b[31m\x7f", 10)},
      {"bidi override", "Tab\u202Egnp.exe\u2066"},
      {"not UTF-8", "\xff\xfeTab\xc3"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "peer-odd" + std::to_string(++n);
    EXPECT_TRUE(Call("wgo_expect", Name(c.name)).ok());
    Request(id, c.name);
    const EncodableValue status = WgoStatus();
    const auto names = ClientNames(status);
    // The status must give the name back byte for byte, even when it is not valid UTF-8. Only the
    // log gets a cleaned form.
    EXPECT_NE(std::find(names.begin(), names.end(), c.name), names.end());
    EXPECT_EQ(Call("wgo_drop", Name(c.name)).value, EncodableValue(int32_t{1}));
    EXPECT_TRUE(Call("wgo_forget", Name(c.name)).ok());
  }
  ASSERT_TRUE(Until([] { return host::Workers().Running() == TestClock().Blocked(); }));
  // Every line is one line of the plugin's, bounded, without control or bidi characters.
  std::istringstream in(LogText());
  for (std::string line; std::getline(in, line);) {
    ASSERT_FALSE(line.empty());
    // A raw line feed from a name would cut a log line short and leave it without this character,
    // even if the text after the break imitates a real line's prefix.
    ASSERT_EQ(line.back(), '\r');  // the log's CRLF
    line.pop_back();
    EXPECT_EQ(line.rfind("[p2p", 0), 0u) << line;
    // The name of 10,000 bytes must therefore be shortened before it is logged.
    EXPECT_LT(line.size(), 400u);
    // The unsigned type matters: as signed char, the bytes of UTF-8 letters would be negative and
    // fail the comparison with 0x20.
    for (unsigned char ch : line) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << line;
    EXPECT_EQ(line.find("\u202E"), std::string::npos);
    EXPECT_EQ(line.find("\u2066"), std::string::npos);
  }
}

}  // namespace
}  // namespace wfd_owner_test
