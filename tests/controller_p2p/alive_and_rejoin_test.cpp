// The 15 s alive mark of a live Wi-Fi Direct session and the rejoin of the previous run's group at
// start: the 150 s window, damaged marks, the 2 s poll, giving up, and the rejoin window sent.
#include "tests/controller_p2p/p2p_fixture.h"

#include <functional>
#include <limits>

using namespace app;
using namespace p2p_ctl;

namespace {

// The upkeep and these tests share this key, so a test can read the mark the upkeep wrote or plant
// a damaged one.
const QString kAliveKey = QString::fromLatin1(WifiDirectUpkeep::kLastAliveKey);

// Plants the leftovers of an earlier run. They count only if they are in place before start(),
// where the rejoin is decided.
class WfdRejoinTest : public P2pFixture {
 protected:
  // What the previous run left: the device's group role, its peer and the mark.
  void previousRun(const std::function<void(Preferences&)>& mark) {
    // A failed ASSERT returns from this helper alone: peer and mark would then be missing while
    // the calling test goes on.
    ASSERT_TRUE(prefs->setString("transport_p2p_role", "ago"));
    wd->rememberPeer(QStringLiteral("peer-1"));
    if (mark) mark(*prefs);
  }
};

TEST_F(WfdRejoinTest, MarkIsWrittenEvery15sOnlyWhileASessionRunsOverWifiDirect) {
  start();
  addSession("lan", "192.168.1.20");
  step(WifiDirectUpkeep::kAliveMarkMs);
  EXPECT_FALSE(prefs->contains(kAliveKey));
  addSession("wd", "192.168.49.5");
  step(WifiDirectUpkeep::kAliveMarkMs);
  // The mark holds wall time in milliseconds, written at the very end of the step, so it can be
  // compared for equality.
  EXPECT_EQ(prefs->getInt(kAliveKey), clock.wallMs());
  const qint64 first = clock.wallMs();
  ctx().sessions->unregister("wd");
  step(WifiDirectUpkeep::kAliveMarkMs);
  // The old value stays when the session ends. A later start measures from it how long ago the
  // link was last alive.
  EXPECT_EQ(prefs->getInt(kAliveKey), first);
}

// The limit is inclusive: 150 s still rejoins. A mark that is not a positive integer, or lies
// ahead of the clock, is treated as no mark at all.
TEST_F(WfdRejoinTest, RestartWithin150sOfTheMarkRejoinsAndLaterItDoesNot) {
  struct Case {
    const char* what;
    std::function<void(Preferences&, qint64 now)> mark;
    bool rejoins;
    // Age text expected in both refusal logs; null for the cases that rejoin.
    const char* age;
  };
  // Only a valid but old mark is reported with its age: now - 160'000 gives "160 s". The future
  // mark would have an age of -10 s, which must not pass as being under 150 s. The text case has
  // plausible digits but the wrong stored type.
  const Case cases[] = {
      {"140 s", [](Preferences& p, qint64 now) { p.setInt(kAliveKey, now - 140'000); }, true, nullptr},
      {"150 s", [](Preferences& p, qint64 now) { p.setInt(kAliveKey, now - 150'000); }, true, nullptr},
      {"160 s", [](Preferences& p, qint64 now) { p.setInt(kAliveKey, now - 160'000); }, false, "160 s trước"},
      {"no mark", [](Preferences&, qint64) {}, false, "chưa có mốc"},
      {"text", [](Preferences& p, qint64) { p.setString(kAliveKey, "1700000000000"); }, false, "chưa có mốc"},
      {"a real number", [](Preferences& p, qint64 now) { p.setDouble(kAliveKey, double(now - 1000)); }, false,
       "chưa có mốc"},
      {"negative", [](Preferences& p, qint64) { p.setInt(kAliveKey, -5); }, false, "chưa có mốc"},
      {"zero", [](Preferences& p, qint64) { p.setInt(kAliveKey, 0); }, false, "chưa có mốc"},
      {"in the future", [](Preferences& p, qint64 now) { p.setInt(kAliveKey, now + 10'000); }, false, "chưa có mốc"},
      {"huge", [](Preferences& p, qint64) { p.setInt(kAliveKey, std::numeric_limits<qint64>::max()); }, false,
       "chưa có mốc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The mark is computed from the clock just before start(), so its age there is the one the
    // case names.
    previousRun([&](Preferences& p) { c.mark(p, clock.wallMs()); });
    start();
    EXPECT_EQ(wdCalls("rejoin_peer"), c.rejoins ? 1 : 0);
    if (c.rejoins) {
      EXPECT_TRUE(logged("Wi-Fi Direct: vào lại máy của phiên trước…"));
      EXPECT_EQ(wdNative->textArgs("rejoin_peer", "id"), std::vector<std::string>{"peer-1"});
    } else {
      // Read only in this branch, because age is null for the rejoining cases.
      const QString age = QString::fromUtf8(c.age);
      EXPECT_TRUE(logged("Wi-Fi Direct: không tự vào lại máy phiên trước (link cuối " + age + ")"));
      EXPECT_TRUE(nativeLines.contains("[p2p] host khoi dong: bo qua vao lai WD (link cuoi " + age + ")"));
      EXPECT_EQ(wd->lastPeer(), QString("peer-1")) << "the peer stays for a later pairing";
    }
    // The next case starts from a fresh program.
    controller->dispose();
    // Disposal finishes asynchronously, so the controller is kept until it reports the end.
    ASSERT_TRUE(testing_support::runUntil([this] { return controller->disposeFinished(); }));
    controller.reset();
    wdNative->calls.clear();
    nativeLines.clear();
    // Preferences outlive the controller. Without this removal the "no mark" case, which writes
    // nothing, would find the 160 s mark of the case before it.
    ASSERT_TRUE(prefs->remove(kAliveKey));
  }
}

// Here the program writes the mark itself, so this ties the writing side to the reading side
// across a restart.
TEST_F(WfdRejoinTest, AliveMarkOfARunningSessionLetsTheRestartedHostRejoin) {
  ASSERT_TRUE(prefs->setString("transport_p2p_role", "ago"));
  start();
  // Remembered only after the first start, so that start has no peer to rejoin. The recorded calls
  // are not cleared later, and the single "peer-7" at the end must come from the second start.
  wd->rememberPeer(QStringLiteral("peer-7"));
  addSession("wd", "192.168.49.5");
  step(WifiDirectUpkeep::kAliveMarkMs);
  ASSERT_TRUE(prefs->contains(kAliveKey));
  controller->dispose();
  ASSERT_TRUE(testing_support::runUntil([this] { return controller->disposeFinished(); }));
  controller.reset();

  clock.advance(140'000);
  start();
  EXPECT_EQ(wdNative->textArgs("rejoin_peer", "id"), std::vector<std::string>{"peer-7"});
}

// Two polls are traced: at 2 s the rejoin is still under way, at 4 s the link is there, hence the
// 4000 ms in the log.
TEST_F(WfdRejoinTest, PollFindsTheLinkAndReportsTheTimeItTook) {
  previousRun([&](Preferences& p) { p.setInt(kAliveKey, clock.wallMs() - 30'000); });
  wdNative->rejoining = true;
  start();
  ASSERT_EQ(wdCalls("rejoin_peer"), 1);
  // The arguments are read before the next step, which records further calls in the same list.
  const auto* call = &wdNative->calls[static_cast<size_t>(wdCallAt("rejoin_peer"))];
  EXPECT_EQ(engine::GetInt(*engine::AsMap(call->args), "windowMs"), 90'000);
  step(WifiDirectUpkeep::kRejoinPollMs);
  EXPECT_EQ(wdCalls("client_status"), 1);
  wdNative->connected = true;
  wdNative->rejoining = false;
  wdNative->localIp = "192.168.49.77";
  step(WifiDirectUpkeep::kRejoinPollMs);
  EXPECT_TRUE(logged("Wi-Fi Direct: đã vào lại (192.168.49.77) sau 4000 ms"));
  EXPECT_TRUE(nativeLines.contains("[p2p] host khoi dong: vao lai WD OK sau 4000ms"));
  step(10 * WifiDirectUpkeep::kRejoinPollMs);
  EXPECT_EQ(wdCalls("client_status"), 2) << "the poll ends with the link";
  EXPECT_EQ(wd->lastPeer(), QString("peer-1"));
}

// A refusal for an old mark keeps the peer, but a rejoin that was started and failed drops it.
TEST_F(WfdRejoinTest, RejoinGivenUpOrNeverDoneForgetsThePeer) {
  previousRun([&](Preferences& p) { p.setInt(kAliveKey, clock.wallMs() - 1'000); });
  wdNative->rejoining = true;
  start();
  step(WifiDirectUpkeep::kRejoinPollMs);
  // No longer rejoining and never connected: the next poll takes this as given up.
  wdNative->rejoining = false;
  step(WifiDirectUpkeep::kRejoinPollMs);
  EXPECT_TRUE(logged("Wi-Fi Direct: không vào lại được máy cũ — ghép lại nếu cần"));
  EXPECT_FALSE(wd->lastPeer().has_value());
  EXPECT_EQ(wdCalls("client_status"), 2);
}

// The poll has a fixed budget, and reaching it has the same result as the plugin giving up: the
// log line and a forgotten peer.
TEST_F(WfdRejoinTest, FiftyPollsAtMost) {
  previousRun([&](Preferences& p) { p.setInt(kAliveKey, clock.wallMs() - 1'000); });
  wdNative->rejoining = true;
  start();
  // A failing read neither ends the poll nor counts as a link.
  wdNative->failures["client_status"] = {"err", "busy"};
  step(WifiDirectUpkeep::kRejoinPollMs);
  wdNative->failures.clear();
  // With the failed read above, this makes 1 + 48 = 49 polls for a limit of 50. The failed one
  // uses up a poll too, since giving up comes with the next step.
  for (int i = 2; i < WifiDirectUpkeep::kRejoinPolls; ++i) step(WifiDirectUpkeep::kRejoinPollMs);
  EXPECT_EQ(wdCalls("client_status"), WifiDirectUpkeep::kRejoinPolls - 1);
  EXPECT_FALSE(logged("Wi-Fi Direct: không vào lại được máy cũ — ghép lại nếu cần"));
  step(WifiDirectUpkeep::kRejoinPollMs);
  EXPECT_TRUE(logged("Wi-Fi Direct: không vào lại được máy cũ — ghép lại nếu cần"));
  step(WifiDirectUpkeep::kRejoinPollMs);
  EXPECT_EQ(wdCalls("client_status"), WifiDirectUpkeep::kRejoinPolls);
  EXPECT_FALSE(wd->lastPeer().has_value());
}

// A refusal by the plugin starts no poll and keeps the peer, so the second half can reuse both
// peer and mark.
TEST_F(WfdRejoinTest, RefusedRejoinOrThePcOwningTheGroupStartsNothing) {
  previousRun([&](Preferences& p) { p.setInt(kAliveKey, clock.wallMs() - 1'000); });
  wdNative->replies["rejoin_peer"] = false;
  start();
  EXPECT_EQ(wdCalls("rejoin_peer"), 1);
  step(5 * WifiDirectUpkeep::kRejoinPollMs);
  EXPECT_EQ(wdCalls("client_status"), 0);
  EXPECT_EQ(wd->lastPeer(), QString("peer-1"));
  controller->dispose();
  ASSERT_TRUE(testing_support::runUntil([this] { return controller->disposeFinished(); }));
  controller.reset();

  // The mark is now about 11 s old and the peer is still stored, so the changed role alone
  // prevents the rejoin.
  ASSERT_TRUE(prefs->setString("transport_p2p_role", "wgo"));
  wdNative->calls.clear();
  start();
  EXPECT_EQ(wdCalls("rejoin_peer"), 0);
}

TEST_F(WfdRejoinTest, NegativeRejoinWindowCountsAsZero) {
  make();
  bool done = false;
  // The lambda object is gone once this statement ends, while the coroutine may still be
  // suspended. Client and flag are therefore passed as parameters, which the coroutine frame
  // keeps, and not captured.
  app::spawn([](WifiDirectClient* c, bool* flag) -> QCoro::Task<> {
    (void)co_await c->rejoinPeer(QStringLiteral("peer"), -5);
    (void)co_await c->rejoinPeer(QStringLiteral("peer"), 5'000);
    *flag = true;
  }(wd.get(), &done));
  ASSERT_TRUE(testing_support::runUntil([&] { return done; }));
  ASSERT_EQ(wdCalls("rejoin_peer"), 2);
  EXPECT_EQ(engine::GetInt(*engine::AsMap(wdNative->calls[0].args), "windowMs"), 0);
  EXPECT_EQ(engine::GetInt(*engine::AsMap(wdNative->calls[1].args), "windowMs"), 5'000);
}

}  // namespace
