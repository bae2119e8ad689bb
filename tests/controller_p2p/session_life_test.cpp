// How long Wi-Fi Direct sessions live: a short one that falls back to Wi-Fi without the host
// having caused it hints at a Wi-Fi card stuck after sleep, at most once per resume.
#include "tests/controller_p2p/p2p_fixture.h"

#include <optional>

using namespace app;
using namespace p2p_ctl;
using engine::EncodableMap;
using engine::EncodableValue;

namespace {

// Only the opening words of the notice, since noticesWith() compares prefixes.
const QString kHint = QStringLiteral("Wi-Fi Direct chập chờn từ khi máy tính ngủ dậy");

class WfdSessionLifeTest : public P2pFixture {
 protected:
  void resumed(qint64 count, qint64 agoMs = 150'000) {
    // This only scripts the answer; nothing happens until the controller asks. A changed count
    // marks a new resume, and the default 150'000 ms appears in the log as 2.5 minutes.
    screenNative->reply("powerResume",
                        MethodReply::Success(EncodableMap{{EncodableValue("agoMs"), EncodableValue(int64_t{agoMs})},
                                                          {EncodableValue("count"), EncodableValue(int64_t{count})}}));
  }
  // A Wi-Fi Direct session of `life` ms that drops, then comes back over Wi-Fi `gap` ms later.
  void shortSession(qint64 life, qint64 gap) {
    // The life runs from here to the drop, without the gap: shortSession(30'000, 20'000) is logged
    // as 30 s, not 50 s.
    upkeep().onWdSessionReplaced("dev", TransportKind::wifiDirect);
    step(life);
    upkeep().onWdSessionDropped("dev");
    step(gap);
    upkeep().onWdSessionReplaced("dev", TransportKind::wifiLan);
    settle();
  }
};

TEST_F(WfdSessionLifeTest, ShortSessionBackOnWifiHintsOncePerResume) {
  start();
  addSession("dev", "192.168.1.20", "Tab");
  resumed(1);
  shortSession(30'000, 20'000);
  EXPECT_EQ(noticesWith(kHint), 1);
  EXPECT_TRUE(logged("Wi-Fi Direct chập chờn sau khi máy ngủ dậy (phiên Wi-Fi Direct của Tab chỉ sống 30 s rồi về "
                     "Wi-Fi; thức 2.5 phút trước) → gợi ý tắt/bật Wi-Fi PC"));
  // Stops the test before the lines below dereference a null pointer.
  ASSERT_NE(lastNotice(), nullptr);
  // How long the notice stays up; that the session also lived 30'000 ms is a coincidence of the
  // numbers.
  EXPECT_EQ(lastNotice()->durMs, 30'000);
  EXPECT_TRUE(lastNotice()->important);
  EXPECT_EQ(upkeep().lastResumeCount(), 1);

  // The same resume: no second hint. A new resume: one more.
  shortSession(10'000, 1'000);
  EXPECT_EQ(noticesWith(kHint), 1);
  // Going from count 1 to 2 is what allows another hint, and 60'000 ms gives the 1.0 minutes in
  // the line below.
  resumed(2, 60'000);
  shortSession(10'000, 1'000);
  EXPECT_EQ(noticesWith(kHint), 2);
  EXPECT_TRUE(logged("Wi-Fi Direct chập chờn sau khi máy ngủ dậy (phiên Wi-Fi Direct của Tab chỉ sống 10 s rồi về "
                     "Wi-Fi; thức 1.0 phút trước) → gợi ý tắt/bật Wi-Fi PC"));
}

TEST_F(WfdSessionLifeTest, NoHintWhenTheSessionLivedLongCameBackLateTheHostCausedItOrNoSleep) {
  struct Case {
    const char* what;
    qint64 life;
    qint64 gap;
    std::optional<qint64> intentBeforeDrop;  // ms before the drop
    qint64 resumes;
    const char* firewallOutput;
    bool hint;
  };
  // The first row is the baseline that hints. The others move one condition at a time, in places
  // to both sides of a limit: a life of 90 s still hints and 91 s does not, and a switch 15 s
  // before the drop is too old to count while one 10 s before is not.
  const Case cases[] = {
      {"30 s, back 20 s later", 30'000, 20'000, std::nullopt, 1, "1 0 1", true},
      {"lived 91 s", 91'000, 1'000, std::nullopt, 1, "1 0 1", false},
      {"lived 90 s", 90'000, 1'000, std::nullopt, 1, "1 0 1", true},
      {"back 60 s later", 30'000, 60'000, std::nullopt, 1, "1 0 1", false},
      {"route switched 10 s before", 30'000, 1'000, 10'000, 1, "1 0 1", false},
      {"route switched 15 s before", 30'000, 1'000, 15'000, 1, "1 0 1", true},
      {"never slept", 30'000, 1'000, std::nullopt, 0, "1 0 1", false},
      {"the firewall blocks", 30'000, 1'000, std::nullopt, 1, "0 1 0", false},
      {"the rule is missing", 30'000, 1'000, std::nullopt, 1, "0 0 0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The runner has to be in place before the controller starts, because the probe runs during
    // the step below. The guard is new for each row so that no earlier probe result carries over.
    ProbeRunner runner;
    runner.answer(c.firewallOutput);
    resetFirewall();
    start();
    step(WifiDirectUpkeep::kFirewallStartMs);
    // The probe's result comes back from its worker.
    ASSERT_TRUE(testing_support::runUntil([this] { return firewall->probedAt().has_value(); }));
    settle();
    notices.clear();
    addSession("dev", "192.168.1.20", "Tab");
    resumed(c.resumes);
    upkeep().onWdSessionReplaced("dev", TransportKind::wifiDirect);
    if (c.intentBeforeDrop) {
      // The switch is placed inside the life without making it longer: with 30'000 and 10'000 it
      // is asked for at 20 s and the drop still comes at 30 s.
      step(c.life - *c.intentBeforeDrop);
      controller->requestRouteSwitch("dev", TransportKind::wifiLan);
      step(*c.intentBeforeDrop);
    } else {
      step(c.life);
    }
    upkeep().onWdSessionDropped("dev");
    step(c.gap);
    // Coming back over the hotspot counts as a return to Wi-Fi just as wifiLan does in the other
    // tests.
    upkeep().onWdSessionReplaced("dev", TransportKind::hotspot);
    settle();
    EXPECT_EQ(noticesWith(kHint), c.hint ? 1 : 0);
    // The next row replaces the guard this controller points to, so the controller must be fully
    // gone first.
    controller->dispose();
    ASSERT_TRUE(testing_support::runUntil([this] { return controller->disposeFinished(); }));
    controller.reset();
    notices.clear();
  }
}

TEST_F(WfdSessionLifeTest, SessionReplacedWithoutADropCountsFromItsStart) {
  start();
  addSession("dev", "192.168.1.20", "Tab");
  resumed(4);
  upkeep().onWdSessionReplaced("dev", TransportKind::wifiDirect);
  step(40'000);
  // No drop was reported, so the life is the time between the two replacements, 40 s.
  upkeep().onWdSessionReplaced("dev", TransportKind::wifiLan);
  settle();
  EXPECT_EQ(noticesWith(kHint), 1);
  EXPECT_TRUE(logged("Wi-Fi Direct chập chờn sau khi máy ngủ dậy (phiên Wi-Fi Direct của Tab chỉ sống 40 s rồi về "
                     "Wi-Fi; thức 2.5 phút trước) → gợi ý tắt/bật Wi-Fi PC"));

  // A session that ended for good leaves nothing behind; USB sessions are not watched.
  resumed(5);
  upkeep().onWdSessionReplaced("dev", TransportKind::wifiDirect);
  step(1'000);
  // The end clears the start time, so the wifiLan session that follows has no short Wi-Fi Direct
  // session to be measured against.
  upkeep().onWdSessionEnded("dev");
  upkeep().onWdSessionReplaced("dev", TransportKind::wifiLan);
  upkeep().onWdSessionReplaced("dev", TransportKind::wifiDirect);
  step(1'000);
  upkeep().onWdSessionReplaced("dev", TransportKind::usb);
  settle();
  // Resume 5 had not been used for a hint yet, so the unchanged count comes from the two endings
  // and not from the once-per-resume rule.
  EXPECT_EQ(noticesWith(kHint), 1);
}

}  // namespace
