// The PC's own group through the channel: start and stop, the advertisement and its publisher's
// status events, the card kept tuned, and the client role refused meanwhile.
#include "host/links/wifi_direct/owner/wifi_direct_owner.h"
#include "platform/net/wlan.h"
#include "tests/wfd_owner/owner_fixture.h"

namespace wfd_owner_test {
namespace {

// AddStation registers this GUID and Tuned and Untuned look it up. A test that adds no station has
// no card for them to judge.
constexpr const char* kCard = "{0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0}";

// reads puts off the moment the status is seen, which holds a start at its wait on the clock.
// event says whether the publisher also reports the status through its event.
air::PublisherStep Step(rt::PublisherStatus status, int reads = 0, bool event = true,
                        rt::WiFiDirectError error = rt::WiFiDirectError::Success) {
  return air::PublisherStep{status, error, reads, event};
}

bool Running() {
  auto& s = host::State();
  std::lock_guard lock(s.ownerLock);
  return s.owner.running;
}

bool Advertising() {
  auto& s = host::State();
  std::lock_guard lock(s.ownerLock);
  return s.owner.advertising;
}

// One handle left over is enough for true, so a false result proves that both the publisher and
// the listener are gone.
bool HasHandles() {
  auto& s = host::State();
  std::lock_guard lock(s.ownerHandleLock);
  return s.publisher.has_value() || s.listener.has_value();
}

// Tuned and Untuned are not opposites. Both are false when the card has no settings or when only
// one of the two has been switched, so each test asks for the exact state it needs.
bool Tuned() {
  const auto settings = platform::WlanSettings(kCard);
  return settings && settings->mediaStreaming && !settings->backgroundScan;
}

bool Untuned() {
  const auto settings = platform::WlanSettings(kCard);
  return settings && !settings->mediaStreaming && settings->backgroundScan;
}

using GroupOwner = OwnerTest;

TEST_F(GroupOwner, StartLaunchesOneRunThatAdvertisesIntensive) {
  AddStation(kCard, "Intel AX211", true);
  // With Started held back for three reads, the start is still waiting on the clock when the
  // status is read below.
  air::ScriptPublisher({Step(rt::PublisherStatus::Started, 3)});
  EXPECT_EQ(Call("wgo_start").value, EncodableValue(true));
  // The start waits between its status reads while the clock stands still.
  ASSERT_TRUE(Until([] { return TestClock().Blocked() >= 1; }));
  EncodableValue status = WgoStatus();
  EXPECT_TRUE(Flag(status, "running"));
  EXPECT_FALSE(Flag(status, "ok"));
  EXPECT_FALSE(Flag(status, "advertising"));
  EXPECT_EQ(Text(status, "error"), "dang dung GO…");
  // A start is refused from the moment the run exists, not only once it is ok; otherwise two calls
  // in quick succession would launch two runs.
  EXPECT_EQ(Call("wgo_start").value, EncodableValue(false));

  ASSERT_TRUE(UntilMoving([&] { return LogLines("] GO Started (listener san sang)").size() == 1; }));
  // The publisher's Started event is logged on an air thread, before or after.
  ASSERT_TRUE(Until([&] { return LogLines("] publisher status=1 error=0").size() == 1; }));
  status = WgoStatus();
  EXPECT_TRUE(Flag(status, "running"));
  EXPECT_TRUE(Flag(status, "ok"));
  EXPECT_TRUE(Flag(status, "advertising"));
  EXPECT_EQ(Text(status, "error"), "");
  // Both lines are in the log by now, so the last event no longer changes between the status call
  // and this read. Which of the two came last depends on the threads.
  EXPECT_EQ(Text(status, "lastEvent"), LastEvent());
  EXPECT_TRUE(LastEvent() == "GO Started (listener san sang)" || LastEvent() == "publisher status=1 error=0");
  EXPECT_TRUE(List(status, "clients").empty());
  EXPECT_EQ(Text(status, "goIp"), "");
  EXPECT_TRUE(List(status, "failed").empty());
  EXPECT_EQ(LogLines("] quang ba Intensive (dam phan GO)").size(), 1u);
  EXPECT_EQ(Journaled("publisher.start"), 1);
  EXPECT_EQ(Journaled("listener.new"), 1);
  // listen=2 belongs to the Intensive line checked above; the test that switches the mode sees
  // listen=0 together with None. The whole list is compared, so a second advertisement would fail
  // too.
  EXPECT_EQ(JournalFrom("advert "), std::vector<std::string>{"advert auto=0 listen=2 methods=2,1,0 legacy=1"});
  EXPECT_TRUE(Tuned());
  EXPECT_TRUE(host::State().keepTuned.load());
}

// Each failure must clear the run completely: not running, no handles, no keep-tuned flag, only
// the error text left. Each case has an error text of its own, so one matching line in the shared
// log is one failure.
TEST_F(GroupOwner, FailedStartsEndTheRunAndANewStartBeginsAnother) {
  struct Case {
    const char* what;
    std::function<void()> script;
    std::string error;
    bool clockMoves;
  } cases[] = {
      {"stays Created", [] { air::ScriptPublisher({Step(rt::PublisherStatus::Created, 0, false)}); },
       "publisher khong Started (status=0)", true},
      {"aborts at once", [] { air::ScriptPublisher({Step(rt::PublisherStatus::Aborted)}); },
       "publisher khong Started (status=3)", false},
      {"Start raises", [] { air::FailPublisherStart(static_cast<int32_t>(0x8007001F), "radio busy"); },
       "WinRT loi: radio busy", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.script();
    // Manual time is taken before the start, so the difference below is exactly what the start
    // spent waiting.
    const uint64_t before = TestClock().NowMs();
    ASSERT_EQ(Call("wgo_start").value, EncodableValue(true));
    ASSERT_TRUE(UntilMoving([] { return !Running(); }));
    // A wait of its own, because running may already be false before the error line is in the log.
    ASSERT_TRUE(Until([&] { return LogLines("] GO loi: " + c.error).size() == 1; }));
    const EncodableValue status = WgoStatus();
    EXPECT_FALSE(Flag(status, "ok"));
    EXPECT_FALSE(Flag(status, "advertising"));
    EXPECT_EQ(Text(status, "error"), c.error);
    EXPECT_FALSE(HasHandles());
    EXPECT_FALSE(host::State().keepTuned.load());
    const uint64_t moved = TestClock().NowMs() - before;
    // 80 reads, 100 ms apart.
    if (c.clockMoves) {
      // 80 reads have 79 gaps between them: 79 * 100 ms = 7900 ms. The last read is not followed
      // by a wait.
      EXPECT_EQ(moved, 7900u);
    } else {
      // An aborted status or a raised error ends the start at the first look, without any waiting
      // on the clock.
      EXPECT_EQ(moved, 0u);
    }
  }
  // After a failure the next start is a new run.
  StartGroup();
  EXPECT_TRUE(Flag(WgoStatus(), "ok"));
}

TEST_F(GroupOwner, AbortedWhileClientsAreConnectedLeavesThemDisconnected) {
  StartGroup();
  Call("wgo_expect", Name("Tab-A"));
  // Tab-B never asks to join. Its name keeps somebody waited for, so the advertisement is still
  // running after Tab-A has joined and the Aborted event hits a live one.
  Call("wgo_expect", Name("Tab-B"));
  Request("peer-a", "Tab-A");
  ASSERT_EQ(Clients(), 1) << LogText();
  ASSERT_TRUE(Advertising());

  air::PublisherEvent(rt::PublisherStatus::Aborted, rt::WiFiDirectError::RadioNotAvailable);
  ASSERT_TRUE(Until([] { return !Running(); }));
  ASSERT_TRUE(Until([&] { return !LogLines("] publisher status=3 error=1").empty(); }));
  const EncodableValue status = WgoStatus();
  EXPECT_FALSE(Flag(status, "ok"));
  EXPECT_FALSE(Flag(status, "advertising"));
  EXPECT_EQ(Text(status, "error"), "publisher Aborted");
  // The loss keeps the client's record and the group's address and only marks the client as
  // disconnected, so the status can still show who was there.
  ASSERT_EQ(List(status, "clients").size(), 1u);
  EXPECT_FALSE(Flag(List(status, "clients")[0], "connected"));
  EXPECT_EQ(Text(status, "goIp"), "192.168.137.1");

  // Lost: a new start begins another run.
  StartGroup();
  EXPECT_TRUE(Flag(WgoStatus(), "ok"));
}

TEST_F(GroupOwner, OwnStoppedEventsCountForNothingASpontaneousOneIsALoss) {
  for (bool synchronous : {false, true}) {
    SCOPED_TRACE(synchronous ? "events inside the air's calls" : "events on the air's threads");
    // With synchronous delivery the event handler runs before the plugin's own call to the air has
    // returned; otherwise it runs later on another thread. The plugin has to recognise its own
    // Stopped in both orders.
    air::SetSynchronousDelivery(synchronous);
    StartGroup();
    // Taken anew in each pass, because the log still holds the lines of the pass before.
    const size_t mark = LogMark();
    // Nobody is waiting any more: the advertisement stops, the group stays.
    Call("wgo_expect", Name("Tab-A"));
    // The other spelling is deliberate: names are compared folded, so "tab-a" removes the
    // expectation for "Tab-A".
    Call("wgo_forget", Name("tab-a"));
    ASSERT_TRUE(Until([&] { return !LinesSince(mark, "] publisher status=2 error=0").empty(); }));
    ASSERT_TRUE(Until([] { return !Advertising(); }));
    ASSERT_TRUE(Until([&] {
      return LinesSince(mark, "] dung quang ba (het nguoi cho) — group giu nguyen, card ve mot kenh").size() == 1;
    }));
    EncodableValue status = WgoStatus();
    EXPECT_TRUE(Flag(status, "running"));
    EXPECT_TRUE(Flag(status, "ok"));
    EXPECT_EQ(Text(status, "error"), "");

    // A new expectation brings it back; a Stopped the plugin did not ask for is a loss.
    Call("wgo_expect", Name("Tab-A"));
    ASSERT_TRUE(Until([] { return Advertising(); }));
    EXPECT_EQ(LinesSince(mark, "] cho 'Tab-A' -> bat lai quang ba").size(), 1u);
    // The same status 2 as the Stopped above. The difference is that the plugin did not ask for
    // this one, so it ends the run with an error.
    air::PublisherEvent(rt::PublisherStatus::Stopped, rt::WiFiDirectError::Success);
    ASSERT_TRUE(Until([] { return !Running(); }));
    EXPECT_EQ(Text(WgoStatus(), "error"), "publisher Stopped");
    // Ends the workers that the lost run left, so the second pass starts with none.
    Call("wgo_stop");
    ASSERT_TRUE(Settle());
  }
}

TEST_F(GroupOwner, SwitchingTheListenModeIsNoLoss) {
  for (bool synchronous : {false, true}) {
    SCOPED_TRACE(synchronous ? "events inside the air's calls" : "events on the air's threads");
    air::SetSynchronousDelivery(synchronous);
    StartGroup();
    Call("wgo_expect", Name("Tab-A"));
    // Tab-B stays waited for, which keeps the advertisement running after Tab-A joins. Without it
    // there would be no running advertisement whose mode Tab-C could switch.
    Call("wgo_expect", Name("Tab-B"));
    Request("peer-a", "Tab-A");
    ASSERT_EQ(Clients(), 1);
    const size_t mark = LogMark();
    // Counted before the switch, since the journal also holds the starts of earlier runs. The
    // switch is one stop and one start, so exactly one more is expected.
    const int starts = Journaled("publisher.start");
    // A client is connected and the advertisement is still Intensive: a new name switches it.
    Call("wgo_expect", Name("Tab-C"));
    ASSERT_TRUE(Until([&] { return !LinesSince(mark, "] quang ba None (chi beacon GO, may moi join)").empty(); }));
    EXPECT_EQ(LinesSince(mark, "] cho 'Tab-C' -> doi che do quang ba").size(), 1u);
    EXPECT_EQ(LinesSince(mark, "] dung quang ba (doi che do quang ba)").size(), 1u);
    EXPECT_EQ(Journaled("publisher.start"), starts + 1);
    // listen=0 is the mode logged as None; the other fields are the same as in the Intensive
    // advertisement.
    EXPECT_EQ(JournalFrom("advert ").back(), "advert auto=0 listen=0 methods=2,1,0 legacy=1");
    const EncodableValue status = WgoStatus();
    EXPECT_TRUE(Flag(status, "running"));
    EXPECT_TRUE(Flag(status, "advertising"));
    EXPECT_EQ(Text(status, "error"), "");
    // Restarting the publisher must not cost the connected client its place, although a Stopped
    // event passes through on the way.
    EXPECT_TRUE(Flag(List(status, "clients")[0], "connected"));
    Call("wgo_stop");
    ASSERT_TRUE(Settle());
  }
}

// The stop comes while the start worker sleeps between two reads. When that worker wakes it has to
// see that its run is over and leave without handles, tuning or log lines of its own.
TEST_F(GroupOwner, StopDuringAStartLeavesNothingBehind) {
  AddStation(kCard, "Intel AX211", true);
  air::ScriptPublisher({Step(rt::PublisherStatus::Started, 5)});
  ASSERT_EQ(Call("wgo_start").value, EncodableValue(true));
  ASSERT_TRUE(Until([] { return TestClock().Blocked() >= 1; }));
  Call("wgo_stop");
  // Moves the clock so that the sleeping start worker wakes and can end; with the clock standing
  // it would stay blocked.
  ASSERT_TRUE(Settle());
  const EncodableValue status = WgoStatus();
  EXPECT_FALSE(Flag(status, "running"));
  EXPECT_FALSE(Flag(status, "ok"));
  EXPECT_FALSE(Flag(status, "advertising"));
  EXPECT_EQ(Text(status, "error"), "");
  EXPECT_FALSE(HasHandles());
  EXPECT_FALSE(host::State().keepTuned.load());
  EXPECT_EQ(host::Workers().Running(), 0);
  EXPECT_TRUE(Untuned());
  EXPECT_TRUE(LogLines("GO Started").empty());
  // Not even the line announcing the advertisement may appear, as the stop came before the group
  // was up.
  EXPECT_TRUE(LogLines("quang ba").empty());
  EXPECT_EQ(LogLines("] GO dung").size(), 1u);
}

// The stop's remaining work and the old start worker may still be going when the new run begins.
// Neither may clear the state or the handles of the new run.
TEST_F(GroupOwner, AStartRightAfterAStopIsNotUndoneByIt) {
  air::ScriptPublisher({Step(rt::PublisherStatus::Started, 5)});
  ASSERT_EQ(Call("wgo_start").value, EncodableValue(true));
  ASSERT_TRUE(Until([] { return TestClock().Blocked() >= 1; }));
  Call("wgo_stop");
  // The stop's state is already there: the next start launches a new run.
  EXPECT_EQ(Call("wgo_start").value, EncodableValue(true));
  ASSERT_TRUE(UntilMoving([&] { return LogLines("] GO Started (listener san sang)").size() == 1; }));
  // When a single worker is left, the old start and the stop have finished. The checks below would
  // prove little before that, as late work could still undo the new run.
  ASSERT_TRUE(UntilMoving([] { return host::Workers().Running() == 1; }));  // the keep-tuned worker
  const EncodableValue status = WgoStatus();
  EXPECT_TRUE(Flag(status, "running"));
  EXPECT_TRUE(Flag(status, "ok"));
  EXPECT_TRUE(Flag(status, "advertising"));
  EXPECT_TRUE(HasHandles());
  // One start for the run that was stopped and one for the run that replaced it.
  EXPECT_EQ(Journaled("publisher.start"), 2);
}

TEST_F(GroupOwner, StopRestoresTheCardAndLogsAlsoWhenIdle) {
  AddStation(kCard, "Intel AX211", true);
  StartGroup();
  EXPECT_TRUE(Tuned());
  Call("wgo_stop");
  ASSERT_TRUE(Settle());
  EXPECT_TRUE(Untuned());
  EXPECT_EQ(LogLines("] GO dung").size(), 1u);

  // Idle: the card is set back all the same.
  platform::WlanHandle other = 0;
  // A second handle, opened by the test itself, changes the card without the plugin knowing. The
  // stop has to set the card back whatever the plugin remembers having done.
  ASSERT_EQ(platform::WlanOpen(2, &other), 0);
  // Only media streaming is switched on. Background scan is already on again after the first stop,
  // so Untuned fails on this one setting until the card is set back.
  platform::WlanSetInterface(other, kCard, platform::kWlanOpcodeMediaStreamingMode, true);
  Call("wgo_stop");
  ASSERT_TRUE(Settle());
  EXPECT_TRUE(Untuned());
  EXPECT_EQ(LogLines("] GO dung").size(), 2u);
  platform::WlanClose(other);
}

TEST_F(GroupOwner, TheCardIsTunedAgainEveryTenSeconds) {
  AddStation(kCard, "Intel AX211", true);
  StartGroup();
  ASSERT_EQ(LogLines("] khong quet nen (STA dang noi) Intel AX211").size(), 1u);
  // The station leaves its network while the clock stands: the next round, within 10 s, notes it.
  ASSERT_TRUE(Until([] { return TestClock().Blocked() == host::Workers().Running(); }));
  AddStation(kCard, "Intel AX211", false);
  EXPECT_TRUE(LogLines("STA khong noi mang nao").empty());
  // One full interval is just enough to wake the worker for its next round.
  TestClock().Advance(host::wfd::kKeepTunedMs);
  ASSERT_TRUE(Until([&] { return !LogLines("] STA khong noi mang nao Intel AX211: de nguyen").empty(); }));
  Call("wgo_stop");
  ASSERT_TRUE(Settle());
}

TEST_F(GroupOwner, TheClientRoleIsRefusedWhileTheGroupRuns) {
  StartGroup();
  // The publisher's event also sets lastEvent and comes from an air thread. Waiting for it here
  // keeps it from changing the value between the copy below and the comparison at the end.
  ASSERT_TRUE(Until([&] { return LogLines("] publisher status=1 error=0").size() == 1; }));
  const std::string last = LastEvent();
  for (const char* method : {"connect_peer", "rejoin_peer"}) {
    SCOPED_TRACE(method);
    const MethodReply reply = Call(method, Args({{"id", EncodableValue("peer-1")}}));
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.value, EncodableValue(false));
    const auto lines = LogLines(std::string("] ") + method + " bi tu choi: PC dang lam GO (vai wgo)");
    ASSERT_EQ(lines.size(), 1u);
    // The refusal carries the client side's log tag and not the group's, which fits with the
    // group's lastEvent staying as it was.
    EXPECT_EQ(lines[0].rfind("[p2p ", 0), 0u);
    EXPECT_EQ(lines[0].find("[p2p wgo"), std::string::npos);
  }
  EXPECT_EQ(LastEvent(), last);
}

TEST_F(GroupOwner, StoppingAnAdvertisementThatDoesNotRunDoesNothing) {
  StartGroup();
  // The name was never expected, yet forgetting it still leads to the check whether anybody is
  // waited for. Nobody is, so the advertisement stops.
  Call("wgo_forget", Name("nobody"));
  ASSERT_TRUE(Until([] { return !Advertising(); }));
  // Waits for the Stopped event too; arriving after the mark, its line would look like the work of
  // the calls below.
  ASSERT_TRUE(Until([&] { return LogLines("] publisher status=2 error=0").size() == 1; }));
  const size_t mark = LogMark();
  const int stops = Journaled("publisher.stop");
  // Called directly with the current run number, so the call concerns this run, and the
  // advertisement not running is what leaves it nothing to do.
  host::wfd::StopAdvertising("het nguoi cho", host::wfd::OwnerRun().run.load());
  Call("wgo_forget", Name("nobody"));
  // "[p2p" is the start of both the group's and the client side's tags, so a line from either
  // would fail here.
  EXPECT_TRUE(LinesSince(mark, "[p2p").empty());
  EXPECT_EQ(Journaled("publisher.stop"), stops);
}

}  // namespace
}  // namespace wfd_owner_test
