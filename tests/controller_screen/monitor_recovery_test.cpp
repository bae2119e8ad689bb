// A display driver that lost the monitor while a device holds the screen: its host killed and
// started again, or renewals that failed meanwhile. The next renewal finds it, the monitor is
// plugged again and the cast gets a key frame; a monitor that cannot be plugged stops the
// stream and tells the user.
#include "tests/controller_screen/screen_fixture.h"

#include "app/link/session/session_manager.h"
#include "app/services/display/driver_manager.h"
#include "platform/devices/vdd_interface.h"
#include "tests/support/scripted_display_driver.h"

#include <algorithm>

namespace screen_test {
namespace {

using namespace platform::vdd;

const QString kTab = QStringLiteral("tab-1");

class MonitorRecoveryTest : public ScreenFixture, public testing_support::ScriptedDisplayDriver {
 protected:
  void SetUp() override {
    ScreenFixture::SetUp();
    std::string error;
    ASSERT_TRUE(Publish(&error)) << error;
    Script(6, false);
    addTablet(kTab);
    vd().panelOf[kTab] = {2560, 1600, 60};
    vd().start();
    run(controller->setScreenDevice(kTab));
    ASSERT_TRUE(Plugged());
    ASSERT_TRUE(ctx().stream->casting());
    // The tablet shows frames: the start is answered.
    command(kTab, "SCREEN_STATS:recv=1,rend=1,decUs=900,ping=4");
  }
  void TearDown() override {
    ScreenFixture::TearDown();
    Unpublish();
  }
  // The driver's host goes; with back, a new one comes with nothing plugged.
  void KillHost(bool back) {
    Unpublish();
    Script(6, false);
    Fail({});
    if (!back) return;
    std::string error;
    ASSERT_TRUE(Publish(&error)) << error;
  }
  // One renewal's turn, to its end.
  void Renew() {
    clock.advance(app::VirtualDisplay::kLeaseRenewMs);
    ASSERT_TRUE(testing_support::runUntil([&] { return !vd().renewingLease(); }));
  }
  size_t PlugsSinceMark() {
    const auto codes = Codes();
    return size_t(std::count(codes.begin(), codes.end(), kIoctlPlug));
  }
};

TEST_F(MonitorRecoveryTest, ARestartedOrFailingDriverGetsTheMonitorBackAtTheNextRenewal) {
  struct Case {
    const char* name;
    int renewalsWithoutHost;  // renewals that fail before the new host is there
    const char* why;
  } cases[] = {
      {"restarted between two renewals", 0, "driver đã khởi động lại"},
      {"renewals failed meanwhile", 2, "gia hạn thất bại 2 lượt (driver khởi động lại?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t m = mark();
    KillHost(c.renewalsWithoutHost == 0);
    for (int i = 0; i < c.renewalsWithoutHost; ++i) Renew();
    if (c.renewalsWithoutHost > 0) KillHost(true);
    Mark();
    clock.advance(app::VirtualDisplay::kLeaseRenewMs);
    testing_support::runUntil([&] { return callsOf("resyncCursor", m).size() > 0; });
    EXPECT_TRUE(Plugged());
    EXPECT_EQ(PlugsSinceMark(), 1u);
    EXPECT_EQ(LastModes(), vd().driverManager().modesFor(kTab));
    EXPECT_FALSE(LastEdid().isNull() && LastCatalog().isEmpty()) << "declared before the plug";
    EXPECT_EQ(callsOf("forceIdr", m).size(), 1u);
    EXPECT_TRUE(logHas(QStringLiteral("Màn ảo bị driver rút: ") + QString::fromUtf8(c.why) +
                       QStringLiteral(" → cắm lại cho Tab tab-1")));
    EXPECT_EQ(controller->screenHolderId(), kTab);
    EXPECT_TRUE(controller->isDriverOn());

    // Renewals after it find the monitor there and plug nothing.
    Mark();
    Renew();
    Renew();
    EXPECT_EQ(PlugsSinceMark(), 0u);
  }
}

TEST_F(MonitorRecoveryTest, AMonitorThatCannotBePluggedAgainStopsTheStreamAndSaysSo) {
  caster.reply("stopCast", MethodReply::Success());
  KillHost(true);
  Fail({kIoctlPlug});
  clock.advance(app::VirtualDisplay::kLeaseRenewMs);
  testing_support::runUntil([&] { return !ctx().stream->casting(); });
  testing_support::spin(20);
  EXPECT_EQ(controller->screenHolderId(), std::nullopt);
  EXPECT_FALSE(ctx().stream->casting());
  EXPECT_TRUE(takeSent(kTab).contains(QStringLiteral("STOP_SCREEN_STREAM")));
  EXPECT_TRUE(logHas(QStringLiteral("Không cắm được màn ảo")));
  const auto notice = controller->notice();
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->text.contains(QStringLiteral("không cắm lại được")) ||
              notice->text.contains(QStringLiteral("could not be plugged again")))
      << notice->text.toStdString();
  EXPECT_TRUE(notice->important);
  EXPECT_FALSE(controller->isDriverOn());
}

// The driver keeps the monitor plugged but the desktop stopped showing it (its output turned
// off, and turning it on again failed): the cast has nothing to show. A renewal or two off the
// desktop are borne; past them the stream stops, the tablet is told and so is the user.
TEST_F(MonitorRecoveryTest, AMonitorLeftOffTheDesktopEndsTheCastAndSaysSo) {
  caster.reply("stopCast", MethodReply::Success());
  auto renewAndLook = [&] {
    Renew();
    testing_support::spin(20);
  };
  displays = {primaryDisplay()};
  for (int i = 1; i < app::VirtualDisplay::kOffDesktopRenewals; ++i) renewAndLook();
  displays = {primaryDisplay(), virtualMonitor()};
  renewAndLook();
  displays = {primaryDisplay()};
  for (int i = 1; i < app::VirtualDisplay::kOffDesktopRenewals; ++i) renewAndLook();
  EXPECT_TRUE(ctx().stream->casting()) << "shown again in between: the count starts anew";
  EXPECT_EQ(controller->screenHolderId(), kTab);

  renewAndLook();
  testing_support::runUntil([&] { return !ctx().stream->casting(); });
  testing_support::spin(20);
  EXPECT_EQ(controller->screenHolderId(), std::nullopt);
  EXPECT_TRUE(takeSent(kTab).contains(QStringLiteral("STOP_SCREEN_STREAM")));
  EXPECT_TRUE(logHas(QStringLiteral("Màn ảo không còn trên desktop")));
  const auto notice = controller->notice();
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->text.contains(QStringLiteral("không bật lại được")) ||
              notice->text.contains(QStringLiteral("could not be turned on again")))
      << notice->text.toStdString();
  EXPECT_TRUE(notice->important);
}

// A desktop that lists no display at all did not answer (its compositor went away): past the
// renewals borne, the cast stops and the notice names that, not a monitor turned off.
TEST_F(MonitorRecoveryTest, ADesktopThatStoppedAnsweringIsNamedAsTheCause) {
  caster.reply("stopCast", MethodReply::Success());
  displays = {};
  for (int i = 0; i < app::VirtualDisplay::kOffDesktopRenewals; ++i) {
    Renew();
    testing_support::spin(20);
  }
  testing_support::runUntil([&] { return !ctx().stream->casting(); });
  EXPECT_EQ(controller->screenHolderId(), std::nullopt);
  EXPECT_TRUE(takeSent(kTab).contains(QStringLiteral("STOP_SCREEN_STREAM")));
  EXPECT_TRUE(logHas(QStringLiteral("Desktop không trả lời")));
  const auto notice = controller->notice();
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->text.contains(QStringLiteral("không còn trả lời")) ||
              notice->text.contains(QStringLiteral("compositor stopped answering")))
      << notice->text.toStdString();
  EXPECT_FALSE(notice->text.contains(QStringLiteral("turned off")) || notice->text.contains(QStringLiteral("bị tắt")))
      << notice->text.toStdString();
}

// A driver host that stops answering holds only the worker that renews the lease: the window's
// loop goes on, and the renewal ends with the host.
TEST_F(MonitorRecoveryTest, AHungDriverHostNeverHoldsTheLoop) {
  Hold({kIoctlSetDisplayLease});
  clock.advance(app::VirtualDisplay::kLeaseRenewMs);
  ASSERT_TRUE(testing_support::runUntil([&] { return Waiting() == 1; }));
  EXPECT_TRUE(vd().renewingLease()) << "the loop runs while the host keeps the request";
  Release();
  ASSERT_TRUE(testing_support::runUntil([&] { return !vd().renewingLease(); }));
  // The next turn goes through and finds the monitor plugged.
  Mark();
  Renew();
  EXPECT_EQ(Codes(), std::vector<uint32_t>{kIoctlSetDisplayLease});
  EXPECT_TRUE(Plugged());
  EXPECT_EQ(controller->screenHolderId(), kTab);
}

}  // namespace
}  // namespace screen_test
