// Link loss and rejoin on the manual clock: back-off, window, what ends a rejoin.
#include "tests/wfd_plugin/plugin_fixture.h"

namespace wfd_plugin_test {
namespace {

namespace air = platform::wfd::air;
using Kind = air::Outcome::Kind;

// Each test opens a link, scripts failures for the next ones, drops the link and follows the
// rejoin through the log, the journal and Status. The clock is mostly moved by hand, so attempts
// fall on exact times and a request can be placed inside a chosen pause. Auto-advance has to be
// turned off after Linked, whose join turns it on, and before the drop. A test must also see the
// rejoin start before it steps the clock or asks whether workers run, because the loss is reported
// on its own time.
air::Outcome Null() { return air::Outcome{Kind::Null, 0, 0, {}, 0}; }
air::Outcome Never() { return air::Outcome{Kind::Never, 0, 0, {}, 0}; }

class RejoinTest : public PluginTest {
 protected:
  void Linked(const std::string& id = "peer-a") {
    // Stored as paired, so the link is the only thing the join has to open.
    ScanPeer(id, "Tab", true);
    ConnectOk(id);
    // Attempts are counted from the journal, and the first join must not be among them.
    air::ClearJournal();
  }
  void FailLinks(const std::string& id, int n) {
    // Each null answer uses up one attempt; after the last one the link opens again.
    for (int i = 0; i < n; ++i) air::ScriptFromId(id, Null());
  }
  bool Rejoining() { return host::State().rejoining.load(); }
  // Drives the clock by hand until no worker runs; the times (since t0) at which the count of
  // the link attempts grew.
  std::vector<uint64_t> AttemptTimes(const std::string& id, uint64_t t0) {
    std::vector<uint64_t> times;
    int seen = 0;
    for (;;) {
      // Counting waits until the workers have ended or are blocked, so an attempt is booked at the
      // time it was made and not after the next step.
      EXPECT_TRUE(Until([] { return host::Workers().Running() == 0 || TestClock().WaitQuiet(false, 0); }));
      for (int n = Journaled("fromid " + id); seen < n; ++seen) times.push_back(TestClock().NowMs() - t0);
      // Tested after the counting, so an attempt made just before the worker ended is not lost.
      if (host::Workers().Running() == 0) break;
      EXPECT_TRUE(TestClock().Step());
    }
    return times;
  }
  std::string LastLine(const std::string& containing) {
    const auto lines = LogLines(containing);
    return lines.empty() ? std::string() : lines.back();
  }
};

TEST_F(RejoinTest, LostLinkIsRejoinedWithGrowingPausesForTwoMinutes) {
  Linked();
  // More failures than the window has room for, so that no attempt succeeds by running out of
  // script.
  FailLinks("peer-a", 10);
  TestClock().SetAutoAdvance(false);
  const uint64_t t0 = TestClock().NowMs();
  air::DropLink("peer-a");
  // Without this wait AttemptTimes could find no worker yet and return an empty list.
  ASSERT_TRUE(Until([&] { return !LogLines("bat dau (cua so 120000ms)").empty(); }));
  EXPECT_EQ(LogLines("] link WD rot (Disconnected) peer ..peer-a -> tu vao lai").size(), 1u);
  // The pauses are 2, 4, 8, 16, 30 and 30 s: doubled each time and held at 30. The next attempt
  // would fall on 90000 + 30000 = 120000 ms, which is no longer inside the window, so it ends
  // after 7.
  EXPECT_EQ(AttemptTimes("peer-a", t0), (std::vector<uint64_t>{0, 2000, 6000, 14000, 30000, 60000, 90000}));
  EXPECT_NE(LastLine("tu vao lai peer ..peer-a: ").find(": THOI sau 7 lan, 120000ms"), std::string::npos);
  const auto status = Status();
  EXPECT_FALSE(Flag(status, "connected"));
  EXPECT_FALSE(Flag(status, "rejoining"));
  EXPECT_EQ(Text(status, "error"), "hết hạn tự vào lại");
  EXPECT_EQ(Text(status, "phase"), "hết hạn tự vào lại");
  EXPECT_FALSE(host::State().joinBusy.load());
}

TEST_F(RejoinTest, RejoinSucceedsAfterFailedAttempts) {
  Linked();
  // Attempts at 0 and 2000 ms fail; the third, at 6000 ms, has no script left and opens the link.
  FailLinks("peer-a", 2);
  TestClock().SetAutoAdvance(false);
  const uint64_t t0 = TestClock().NowMs();
  air::DropLink("peer-a");
  ASSERT_TRUE(Until([&] { return !LogLines("bat dau").empty(); }));
  // While it pauses it shows its attempt.
  ASSERT_TRUE(Until([&] { return TestClock().WaitQuiet(false, 0); }));
  EXPECT_EQ(Text(Status(), "phase"), "đang tự vào lại (lần 1)…");
  EXPECT_TRUE(Flag(Status(), "rejoining"));
  EXPECT_EQ(AttemptTimes("peer-a", t0), (std::vector<uint64_t>{0, 2000, 6000}));
  EXPECT_NE(LastLine("tu vao lai peer ..peer-a: ").find(": OK sau 3 lan, 6000ms"), std::string::npos);
  const auto status = Status();
  EXPECT_TRUE(Flag(status, "connected"));
  EXPECT_FALSE(Flag(status, "rejoining"));
  EXPECT_EQ(Text(status, "phase"), "đã nối");
  EXPECT_EQ(Text(status, "error"), "");
  // The new link is watched: its loss starts another rejoin.
  FailLinks("peer-a", 10);
  // AttemptTimes leaves the clock in manual mode, and the second rejoin is meant to run out on its
  // own.
  TestClock().SetAutoAdvance(true);
  air::DropLink("peer-a");
  ASSERT_TRUE(Until([&] { return LogLines("bat dau").size() == 2; }));
  ASSERT_TRUE(Settle());
}

TEST_F(RejoinTest, DisconnectEndsAPauseAtOnceAndLeavesNoError) {
  Linked();
  FailLinks("peer-a", 10);
  TestClock().SetAutoAdvance(false);
  air::DropLink("peer-a");
  ASSERT_TRUE(Until([&] { return !LogLines("bat dau").empty(); }));
  ASSERT_TRUE(Until([&] { return TestClock().WaitQuiet(false, 0); }));
  ASSERT_TRUE(TestClock().Step());  // into the second pause
  ASSERT_TRUE(Until([&] { return Text(Status(), "phase") == "đang tự vào lại (lần 2)…" && TestClock().WaitQuiet(false, 0); }));
  const uint64_t asked = TestClock().NowMs();
  Call("disconnect_peer");
  ASSERT_TRUE(Until([&] { return !Rejoining(); }));
  // Nothing steps the clock after the request, so the pause of 4 s was woken and did not run out.
  EXPECT_LE(TestClock().NowMs() - asked, 200u);
  ASSERT_TRUE(Until([] { return host::Workers().Running() == 0; }));
  EXPECT_NE(LastLine("tu vao lai peer ..peer-a: ").find(": THOI sau 2 lan"), std::string::npos);
  const auto status = Status();
  EXPECT_EQ(Text(status, "error"), "");
  EXPECT_EQ(Text(status, "phase"), "");
  EXPECT_FALSE(host::State().joinBusy.load());
}

TEST_F(RejoinTest, DisconnectEndsAnAttemptAtOnce) {
  Linked();
  // The attempt hangs in the runtime, so the disconnect has to break a wait on an operation and
  // not a pause.
  air::ScriptFromId("peer-a", Never());
  TestClock().SetAutoAdvance(false);
  air::DropLink("peer-a");
  ASSERT_TRUE(Until([&] { return Text(Status(), "phase") == "tự vào lại (FromIdAsync)…" && TestClock().WaitQuiet(true, 0); }));
  const uint64_t asked = TestClock().NowMs();
  Call("disconnect_peer");
  ASSERT_TRUE(Until([&] { return !Rejoining() && host::Workers().Running() == 0; }));
  // The clock has not moved at all: the attempt was given up, not timed out.
  EXPECT_EQ(TestClock().NowMs(), asked);
  const auto status = Status();
  EXPECT_EQ(Text(status, "error"), "");
  EXPECT_FALSE(Flag(status, "connected"));
  {
    auto& s = host::State();
    std::lock_guard lock(s.clientDeviceLock);
    EXPECT_FALSE(s.clientDevice);
  }
}

// A superseded rejoin leaves its "hết hạn tự vào lại" out: leave_link keeps the error, so the
// last attempt's text is what remains.
TEST_F(RejoinTest, SupersededRejoinWritesNoFailure) {
  Linked();
  FailLinks("peer-a", 10);
  TestClock().SetAutoAdvance(false);
  air::DropLink("peer-a");
  ASSERT_TRUE(Until([&] { return !LogLines("bat dau").empty(); }));
  ASSERT_TRUE(Until([&] { return TestClock().WaitQuiet(false, 0); }));
  Call("leave_link");
  ASSERT_TRUE(Until([&] { return !Rejoining() && host::Workers().Running() == 0; }));
  EXPECT_NE(LastLine("tu vao lai peer ..peer-a: ").find(": THOI sau 1 lan"), std::string::npos);
  const auto status = Status();
  // Written by the failed first attempt, before leave_link came; the phase is the one leave_link
  // set.
  EXPECT_EQ(Text(status, "error"), "lỗi FromIdAsync: trả null (Android-GO chưa sẵn / link WD không lập được)");
  EXPECT_EQ(Text(status, "phase"), "đã rời link WD (nhường máy khác)");
  EXPECT_FALSE(host::State().joinBusy.load());
}

TEST_F(RejoinTest, ConnectDuringARejoinJoinsOnceTheRejoinGivesWay) {
  Linked();
  air::AddPeer(air::PeerSpec{"peer-b", "B", true, true});
  FailLinks("peer-a", 10);
  TestClock().SetAutoAdvance(false);
  air::DropLink("peer-a");
  ASSERT_TRUE(Until([&] { return !LogLines("bat dau").empty(); }));
  ASSERT_TRUE(Until([&] { return TestClock().WaitQuiet(false, 0); }));
  const uint64_t asked = TestClock().NowMs();
  Call("connect_peer", Args({{"id", "peer-b"}}));
  ASSERT_TRUE(Settle());
  const auto status = Status();
  EXPECT_TRUE(Flag(status, "connected"));
  EXPECT_EQ(Text(status, "peerId"), "peer-b");
  EXPECT_EQ(Text(status, "error"), "");
  // The rejoin was at the start of a 2 s pause and has to give way long before its end. The bound
  // also leaves no room for the 800 ms pause of a change of device, as there is no open link left
  // to close.
  EXPECT_LE(TestClock().NowMs() - asked, 200u);
  EXPECT_EQ(LogLines("bat dau").size(), 1u);
}

TEST_F(RejoinTest, DropWithoutAutoRejoinIsOnlyMarked) {
  Linked();
  // The join in Linked armed it, so it can only be turned off here.
  host::State().autoRejoin = false;
  air::DropLink("peer-a");
  ASSERT_TRUE(Until([&] { return !LogLines("link WD rot").empty(); }));
  ASSERT_TRUE(Settle());
  const auto line = LogLines("link WD rot").front();
  // The line has to end with the peer; a loss that is followed up adds "-> tu vao lai" to it.
  EXPECT_EQ(line.substr(line.size() - std::string("peer ..peer-a").size()), "peer ..peer-a");
  const auto status = Status();
  EXPECT_FALSE(Flag(status, "connected"));
  EXPECT_EQ(Text(status, "phase"), "link rớt");
  EXPECT_EQ(Text(status, "peerId"), "peer-a");
  // A loss only marks the link: the last address stays in the status, where disconnect_peer would
  // empty it.
  EXPECT_EQ(Text(status, "localIp").rfind("192.168.49.", 0), 0u);
  EXPECT_EQ(Text(status, "error"), "");
  EXPECT_TRUE(LogLines("tu vao lai").empty());
}

TEST_F(RejoinTest, ReplacedLinkDropIsIgnored) {
  Linked();
  ConnectOk("peer-a");  // the join closes the old link before it opens the new one
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Journaled("device.close peer-a"), 1);
  EXPECT_TRUE(LogLines("link WD rot").empty());
  EXPECT_TRUE(Flag(Status(), "connected"));
}

TEST_F(RejoinTest, RequestedRejoinWindow) {
  // One requested window with the length the log must show, the attempts that fit into it and the
  // time at which the rejoin gives up.
  struct Row {
    const char* name;
    EncodableValue window;
    int64_t ms;
    int attempts;
    int64_t endMs;  // the first test past the window
  };
  // Values that are not integers fall back to 90000, and negative ones count as 0. Attempts come
  // at 0, 2000, 6000, 14000, 30000 and 60000 ms, so a window of 90000 holds six and closes at
  // 90000. A window of 5000 holds two and is found closed at 6000; a window of 0 is closed before
  // the first attempt.
  const std::vector<Row> rows = {
      {"absent", EncodableValue(), 90000, 6, 90000},
      {"real number", EncodableValue(5000.0), 90000, 6, 90000},
      {"text", EncodableValue("5000"), 90000, 6, 90000},
      {"int32", EncodableValue(int32_t{5000}), 5000, 2, 6000},
      {"int64", EncodableValue(int64_t{5000}), 5000, 2, 6000},
      {"zero", EncodableValue(int32_t{0}), 0, 0, 0},
      {"negative int32", EncodableValue(int32_t{-5}), 0, 0, 0},
      {"negative int64", EncodableValue(int64_t{-9000000000000}), 0, 0, 0},
  };
  air::AddPeer(air::PeerSpec{"peer-a", "Tab", true, true});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Exactly as many failures as expected attempts: one attempt more would succeed and miss the
    // expected log line, and none are left over for the next row.
    FailLinks("peer-a", row.attempts);
    EncodableMap args{{EncodableValue("id"), EncodableValue("peer-a")}};
    // The null window stands for a request without the key.
    if (!row.window.IsNull()) args[EncodableValue("windowMs")] = row.window;
    ASSERT_EQ(Call("rejoin_peer", EncodableValue(args)).value, EncodableValue(true));
    EXPECT_TRUE(host::State().autoRejoin.load());
    ASSERT_TRUE(Settle());
    EXPECT_NE(LastLine("bat dau (cua so").find("(cua so " + std::to_string(row.ms) + "ms)"), std::string::npos);
    EXPECT_NE(LastLine("tu vao lai peer ..peer-a: ")
                  .find(": THOI sau " + std::to_string(row.attempts) + " lan, " + std::to_string(row.endMs) + "ms"),
              std::string::npos)
        << LastLine("tu vao lai peer ..peer-a: ");
    const auto status = Status();
    EXPECT_EQ(Text(status, "error"), "hết hạn tự vào lại");
    EXPECT_FALSE(Flag(status, "rejoining"));
  }
}

TEST_F(RejoinTest, RequestedRejoinStopsWhenThePcIsOnAnotherDevice) {
  {
    auto& s = host::State();
    std::lock_guard lock(s.clientLock);
    // Planted without any link: the stored id alone tells the rejoin that the PC has moved to
    // another device.
    s.client.peerId = "peer-other";
  }
  // True means only that the rejoin was started; it stops itself afterwards, with 0 attempts and
  // no link opened.
  ASSERT_EQ(Call("rejoin_peer", Args({{"id", "peer-a"}})).value, EncodableValue(true));
  ASSERT_TRUE(Settle());
  // The log shows the last eight characters of an id, so peer-other becomes ..er-other while the
  // shorter peer-a is seen whole.
  EXPECT_EQ(LogLines("] tu vao lai peer ..peer-a THOI: dang o may khac ..er-other").size(), 1u);
  EXPECT_NE(LastLine("tu vao lai peer ..peer-a: ").find(": THOI sau 0 lan"), std::string::npos);
  EXPECT_EQ(Journaled("fromid"), 0);
}

TEST_F(RejoinTest, RejoinWhileAnotherRunsIsRefused) {
  Linked();
  FailLinks("peer-a", 10);
  TestClock().SetAutoAdvance(false);
  air::DropLink("peer-a");
  ASSERT_TRUE(Until([&] { return !LogLines("bat dau").empty() && TestClock().WaitQuiet(false, 0); }));
  // Refused in the reply itself, and the single start line below shows that the running rejoin was
  // not replaced.
  EXPECT_EQ(Call("rejoin_peer", Args({{"id", "peer-a"}})).value, EncodableValue(false));
  EXPECT_EQ(LogLines("bat dau").size(), 1u);
  ASSERT_TRUE(Settle());
}

}  // namespace
}  // namespace wfd_plugin_test
