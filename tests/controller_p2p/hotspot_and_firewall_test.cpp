// The mobile-hotspot warning (at most once a minute), and the firewall check 4 s after start:
// the first-run question of an installed copy, the reminder at most every 10 minutes, the forced
// check.
#include "tests/controller_p2p/p2p_fixture.h"

#include "app/controller/streams/media_port_moves.h"

#include <fstream>

using namespace app;
using namespace p2p_ctl;

namespace {

const QString kHotspot = QStringLiteral("Điểm phát sóng di động của Windows đang bật nên Wi-Fi Direct");
const QString kReminder = QStringLiteral("Tường lửa (firewalld) đang chặn QEL");
const QString kFirstRun = QStringLiteral("QEL cần mở cổng của nó trong tường lửa (firewalld)");

class WfdHotspotFirewallTest : public P2pFixture {
 protected:
  void connectOnce() {
    run([](WifiDirectClient* c) -> QCoro::Task<void> { (void)co_await c->connectPeer(QStringLiteral("peer")); }(wd.get()));
    settle();
  }
};

TEST_F(WfdHotspotFirewallTest, HotspotNoticeAtMostOnceAMinute) {
  start();
  wdNative->hotspot = true;
  connectOnce();
  EXPECT_EQ(noticesWith(kHotspot), 1);
  EXPECT_TRUE(logged("Wi-Fi Direct: Điểm phát sóng di động của Windows đang bật"));
  ASSERT_NE(lastNotice(), nullptr);
  EXPECT_EQ(lastNotice()->durMs, 20'000);
  EXPECT_TRUE(lastNotice()->important);
  step(59'000);
  connectOnce();
  run([](WifiDirectClient* c) -> QCoro::Task<void> { (void)co_await c->wgoStart(); }(wd.get()));
  EXPECT_EQ(noticesWith(kHotspot), 1);
  step(1'000);
  connectOnce();
  EXPECT_EQ(noticesWith(kHotspot), 2);
  // Hotspot off: nothing.
  wdNative->hotspot = false;
  step(61'000);
  connectOnce();
  EXPECT_EQ(noticesWith(kHotspot), 2);
}

TEST_F(WfdHotspotFirewallTest, FirewallCheckedFourSecondsAfterStartAndRemindedAtMostEveryTenMinutes) {
  ProbeRunner runner;
  runner.answer("0 0 0");
  start();
  step(WifiDirectUpkeep::kFirewallStartMs - 1);
  EXPECT_EQ(runner.runs(), 0);
  step(1);
  ASSERT_TRUE(testing_support::runUntil([&] { return noticesWith(kReminder) == 1; }));
  EXPECT_EQ(runner.runs(), 1) << "a copy that was not installed is not asked";
  EXPECT_TRUE(logged("Tường lửa (firewalld): missing → nhắc bấm Cho phép trong Cài đặt"));
  EXPECT_EQ(lastNotice()->durMs, 30'000);
  EXPECT_TRUE(lastNotice()->important);
  EXPECT_EQ(noticesWith(kFirstRun), 0);

  // A check soon after uses the result; a forced one probes, and neither reminds again yet.
  run(upkeep().checkFirewall());
  EXPECT_EQ(runner.runs(), 1);
  runner.answer("0 1 0");
  step(5 * 60'000);
  run(upkeep().checkFirewall(true));
  EXPECT_EQ(runner.runs(), 2);
  EXPECT_EQ(noticesWith(kReminder), 1);
  step(5 * 60'000);
  run(upkeep().checkFirewall(true));
  EXPECT_EQ(noticesWith(kReminder), 2);
  EXPECT_TRUE(logged("Tường lửa (firewalld): blocked → nhắc bấm Cho phép trong Cài đặt"));

  // Allowed: no reminder.
  runner.answer("1 0 1");
  step(11 * 60'000);
  run(upkeep().checkFirewall(true));
  EXPECT_EQ(noticesWith(kReminder), 2);
}

TEST_F(WfdHotspotFirewallTest, InstalledCopyAsksOnceAtFirstStartAndRepairs) {
  std::ofstream(env.dir() / "install.ini") << "[install]\n";
  ProbeRunner runner;
  runner.answer("0 0 0");
  start();
  step(WifiDirectUpkeep::kFirewallStartMs);
  // The repair did not help here: the check after it reminds.
  ASSERT_TRUE(testing_support::runUntil([&] { return noticesWith(kReminder) == 1; }));
  EXPECT_EQ(runner.runs(), 3);
  EXPECT_EQ(noticesWith(kFirstRun), 1);
  EXPECT_TRUE(logged("Tường lửa (firewalld): lần đầu mở → xin quyền quản trị để mở cổng của QEL"));
  EXPECT_EQ(notices.front().durMs, 20'000);
  EXPECT_FALSE(notices.front().important);
  EXPECT_EQ(prefs->getBool(FirewallGuard::kFirstRunAskedKey), true);
}

TEST_F(WfdHotspotFirewallTest, WithoutAnyFirewallAnswerNothingIsShown) {
  platform::SystemProcessRunner().ClearRequests();
  start();
  step(WifiDirectUpkeep::kFirewallStartMs);
  ASSERT_TRUE(testing_support::runUntil([this] { return firewall->probedAt().has_value(); }));
  settle();
  EXPECT_EQ(firewall->status(), FirewallStatus::unknown);
  EXPECT_TRUE(notices.empty());
  EXPECT_FALSE(platform::SystemProcessRunner().Requests().empty()) << "the probe was recorded";
}

}  // namespace

// A media port that moved off a taken one is not yet open in the firewall: it is checked at once,
// and the user is reminded when it is closed.
TEST_F(WfdHotspotFirewallTest, AMovedMediaPortIsCheckedAtOnce) {
  const ChannelPorts saved = activeChannelPorts();
  ProbeRunner runner;
  runner.answer("1 0 1");
  start();
  step(WifiDirectUpkeep::kFirewallStartMs);
  ASSERT_TRUE(testing_support::runUntil([&] { return firewall->probedAt().has_value() && !firewall->checking(); }));
  EXPECT_EQ(firewall->status(), FirewallStatus::allowed);
  EXPECT_EQ(runner.runs(), 1);

  runner.answer("0 0 0");
  adoptMediaPort(ctx(), LogicalChannel::camera, defaultPort(LogicalChannel::camera) + 17);
  EXPECT_TRUE(testing_support::runUntil([&] { return noticesWith(kReminder) == 1; }));
  EXPECT_EQ(runner.runs(), 2);
  EXPECT_EQ(firewall->status(), FirewallStatus::missing);
  activeChannelPorts() = saved;
}
