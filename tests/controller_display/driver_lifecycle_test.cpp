// The controller's side of the display driver over a scripted driver: the orphan unplug and the
// lease at start, the lease renewal every 3 s, what dispose sends, and the restart switch.
#include "tests/controller_display/display_fixture.h"
#include "tests/support/scripted_display_driver.h"

#include "app/services/display/driver_manager.h"
#include "app/services/display/vdd_modes.h"
#include "platform/devices/vdd_interface.h"
#include "platform/display/desktop_backend.h"

#include <algorithm>

namespace display_test {
namespace {

using namespace platform::vdd;

class DriverLifecycleTest : public DisplayFixture, public testing_support::ScriptedDisplayDriver {
 protected:
  void SetUp() override {
    DisplayFixture::SetUp();
    std::string error;
    ASSERT_TRUE(Publish(&error)) << error;
  }
  void TearDown() override {
    // Mode checks still waiting for the monitor run out first, so none is left suspended.
    for (int i = 0; i < 4; ++i) {
      clock.advance(app::VirtualDisplay::kReadyWaitMs);
      testing_support::spin(5);
    }
    DisplayFixture::TearDown();
    Unpublish();
  }
  size_t Plugs() {
    const auto codes = Codes();
    return size_t(std::count(codes.begin(), codes.end(), kIoctlPlug));
  }
  void Panel(const QString& id, int w, int h) {
    command(id, QStringLiteral("SCREEN_PANEL:%1x%2").arg(w).arg(h));
  }
  static app::ModeSet Ladder(int w, int h) { return app::profileModes(app::recommendProfile(w, h), w, h, std::nullopt); }
  uint32_t LastLease() {
    const auto r = LastOf(kIoctlSetDisplayLease);
    return r ? testing_support::Word(r->input, 4) : 0xFFFFFFFF;
  }
};

TEST_F(DriverLifecycleTest, StartUnplugsTheOrphanAndRenewsTheLeaseUntilDispose) {
  Script(6, true);
  vd().start();
  testing_support::spin(10);
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{kIoctlUnplug, kIoctlSetDisplayLease}));
  EXPECT_EQ(LastLease(), 15000u);
  EXPECT_TRUE(logHas(QStringLiteral("Rút màn ảo còn cắm từ lần chạy trước (app bị tắt đột ngột)")));
  EXPECT_TRUE(logHas(QStringLiteral("[vdd] màn ảo mồ côi từ lần chạy trước → rút")));
  EXPECT_FALSE(controller->isDriverOn());
  EXPECT_EQ(controller->driverStatusText(), QStringLiteral("ĐANG TẮT"));

  Mark();
  clock.advance(2'999);
  EXPECT_TRUE(Codes().empty());
  // Each renewal runs on a worker and ends before the next turn.
  clock.advance(1);
  ASSERT_TRUE(testing_support::runUntil([&] { return !vd().renewingLease(); }));
  clock.advance(3'000);
  ASSERT_TRUE(testing_support::runUntil([&] { return !vd().renewingLease(); }));
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{kIoctlSetDisplayLease, kIoctlSetDisplayLease}));

  Mark();
  vd().stop();
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{kIoctlUnplug, kIoctlSetDisplayLease}));
  EXPECT_EQ(LastLease(), 0u);
  Mark();
  clock.advance(10'000);
  EXPECT_TRUE(Codes().empty());
}

// An unplug the driver refused is said and owed: the next renewal that the driver answers
// carries it out, once.
TEST_F(DriverLifecycleTest, ARefusedUnplugIsSaidAndCarriedOutAtTheNextRenewal) {
  Script(6, false);
  vd().start();
  testing_support::spin(10);
  Script(6, true);
  Fail({kIoctlUnplug});
  vd().driverManager().unplug();
  EXPECT_TRUE(Plugged());
  EXPECT_TRUE(logHas(QStringLiteral("→ rút lại khi driver trả lời")));
  Fail({});
  Mark();
  clock.advance(3'000);
  ASSERT_TRUE(testing_support::runUntil([&] { return !vd().renewingLease(); }));
  testing_support::spin(10);
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{kIoctlSetDisplayLease, kIoctlUnplug}));
  EXPECT_FALSE(Plugged());
  EXPECT_TRUE(logHas(QStringLiteral("[vdd] đã rút màn ảo (lần rút lại)")));
  Mark();
  clock.advance(3'000);
  ASSERT_TRUE(testing_support::runUntil([&] { return !vd().renewingLease(); }));
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{kIoctlSetDisplayLease}));
  vd().stop();
}

TEST_F(DriverLifecycleTest, ADriverWithoutLeasesGetsNoLeaseTimer) {
  Script(3, false);
  vd().start();
  clock.advance(10'000);
  EXPECT_TRUE(Codes().empty());
  EXPECT_FALSE(logHas(QStringLiteral("Rút màn ảo còn cắm")));
}

TEST_F(DriverLifecycleTest, RestartWithoutAHolderTogglesTheMonitorOnceAtATime) {
  Script(6, true);
  run(vd().checkDriverStatus());
  EXPECT_TRUE(controller->isDriverOn());
  Mark();
  bool done = false;
  app::spawn([](app::VirtualDisplay& v, bool* flag) -> QCoro::Task<> {
    co_await v.restartVirtualDisplay();
    *flag = true;
  }(vd(), &done));
  testing_support::spin(10);
  EXPECT_TRUE(controller->restartingVirtualDisplay());
  run(vd().restartVirtualDisplay());  // a second press does nothing
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{kIoctlUnplug}));
  clock.advance(800);
  testing_support::runUntil([&] { return done; });
  EXPECT_TRUE(done);
  EXPECT_FALSE(controller->restartingVirtualDisplay());
  EXPECT_TRUE(logHas(QStringLiteral("Khởi động lại màn ảo")));
  const auto codes = Codes();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.back(), kIoctlPlug);
  EXPECT_TRUE(controller->isDriverOn());
}

}  // namespace
}  // namespace display_test

namespace display_test {
namespace {

// A monitor that never came is a start that failed: the device is refused, nobody holds the
// screen, and the monitor is unplugged again.
TEST_F(DriverLifecycleTest, AFailedPlugFailsTheScreenStart) {
  Script(6, false);
  Fail({kIoctlPlug});
  const QString id = QStringLiteral("tab-1");
  addDevice(id, QStringLiteral("Tab"));
  run(controller->setScreenDevice(id));
  EXPECT_EQ(takeSent(id), QStringList{QStringLiteral("STREAM_REJECT:screen:error")});
  EXPECT_EQ(controller->screenHolderId(), std::nullopt);
  EXPECT_TRUE(logHas(QStringLiteral("Không cắm được màn ảo")));
  const auto codes = Codes();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.back(), kIoctlUnplug);
}

}  // namespace
}  // namespace display_test

namespace display_test {
namespace {

// A device that keeps reporting new panels re-plugs the monitor at most once per interval, and
// the monitor ends with the last panel reported.
TEST_F(DriverLifecycleTest, PanelReportsReachTheDriverAtMostOncePerIntervalAndTheLastOneWins) {
  Script(6, true);
  const QString id = QStringLiteral("tab-1");
  addDevice(id, QStringLiteral("Tab"));
  holdScreen(id);
  Mark();
  int w = 0, h = 0;
  for (int i = 0; i < 50; ++i) {
    w = 1200 + 16 * i;
    h = 800 + 8 * i;
    Panel(id, w, h);
    clock.advance(20);
  }
  // The first report went at once; the others wait, each recorded meanwhile.
  EXPECT_EQ(Plugs(), 1u);
  EXPECT_EQ(vd().panelOf.at(id), (app::PanelTriple{w, h, 0}));
  clock.advance(app::VirtualDisplay::kPanelApplyIntervalMs);
  testing_support::spin(10);
  EXPECT_EQ(Plugs(), 2u);
  EXPECT_EQ(LastModes(), Ladder(w, h));
  EXPECT_EQ(vd().driverManager().modesFor(id), Ladder(w, h));
  Mark();
  clock.advance(10'000);
  EXPECT_TRUE(Codes().empty());

  // Past the interval a report goes at once again.
  Panel(id, 2560, 1600);
  EXPECT_FALSE(Codes().empty());
  EXPECT_EQ(LastModes(), Ladder(2560, 1600));
}

// A report waiting for the interval is dropped when the screen changes hands, even back to the
// same device; the next holder's first report goes at once.
TEST_F(DriverLifecycleTest, AWaitingPanelIsDroppedWhenTheHolderChanges) {
  const QString a = QStringLiteral("tab-1"), b = QStringLiteral("tab-2");
  for (const QString& next : {b, a}) {
    SCOPED_TRACE(next.toStdString());
    Script(6, true);
    addDevice(a, QStringLiteral("A"));
    addDevice(b, QStringLiteral("B"));
    ctx().sessions->release(app::StreamFunction::screen);
    holdScreen(a);
    Panel(a, 1920, 1200);
    Panel(a, 2000, 1250);
    ctx().sessions->release(app::StreamFunction::screen);
    holdScreen(next);
    Mark();
    clock.advance(10'000);
    testing_support::spin(10);
    EXPECT_TRUE(Codes().empty());
    EXPECT_EQ(vd().driverManager().modesFor(a), Ladder(1920, 1200));

    Panel(next, 1280, 800);
    EXPECT_FALSE(Codes().empty());
    EXPECT_EQ(LastModes(), Ladder(1280, 800));
  }
}

}  // namespace
}  // namespace display_test

namespace display_test {
namespace {

// A driver host that answers only after the start (its drivers still loading): the lease is
// taken as soon as it does, the monitor it kept from before goes, the settings and the notice
// see the driver, and the lease is renewed from then on; a host that goes away is seen too.
TEST_F(DriverLifecycleTest, ADriverThatAnswersAfterTheStartGetsTheLeaseAndIsSeen) {
  Unpublish();
  vd().start();
  testing_support::spin(10);
  EXPECT_FALSE(controller->driverInfo().vddInstalled);
  clock.advance(app::VirtualDisplay::kLeaseRetryMs);
  ASSERT_TRUE(testing_support::runUntil([&] { return !vd().renewingLease(); }));

  Script(6, true);
  std::string error;
  ASSERT_TRUE(Publish(&error)) << error;
  clock.advance(app::VirtualDisplay::kLeaseRetryMs);
  ASSERT_TRUE(testing_support::runUntil([&] {
    const auto codes = Codes();
    return std::count(codes.begin(), codes.end(), kIoctlSetDisplayLease) == 1 && !vd().renewingLease();
  }));
  EXPECT_EQ(LastLease(), 15000u);
  ASSERT_TRUE(testing_support::runUntil([&] { return !Plugged(); })) << "the monitor left from before stays";
  EXPECT_TRUE(logHas(QStringLiteral("Rút màn ảo còn cắm từ lần chạy trước (app bị tắt đột ngột)")));
  ASSERT_TRUE(testing_support::runUntil([&] { return controller->driverInfo().vddInstalled; }));

  Mark();
  clock.advance(app::VirtualDisplay::kLeaseRenewMs);
  ASSERT_TRUE(testing_support::runUntil([&] { return !Codes().empty() && !vd().renewingLease(); }));
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{kIoctlSetDisplayLease}));

  Unpublish();
  clock.advance(app::VirtualDisplay::kLeaseRenewMs);
  ASSERT_TRUE(testing_support::runUntil([&] { return !controller->driverInfo().vddInstalled; }));
  vd().stop();
}

// The driver's monitor joins another desktop than the one QEL casts: the start is refused with
// the reason, nothing is plugged, and the user hears both desktops.
TEST_F(DriverLifecycleTest, ADriverOnAnotherDesktopRefusesTheScreenStart) {
  Script(6, false);
  Desktop("x11 elsewhere:7");
  const QString id = QStringLiteral("tab-1");
  addDevice(id, QStringLiteral("Tab"));
  Mark();
  run(controller->setScreenDevice(id));
  EXPECT_EQ(takeSent(id), QStringList{QStringLiteral("STREAM_REJECT:screen:desktop")});
  EXPECT_EQ(controller->screenHolderId(), std::nullopt);
  const auto codes = Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), kIoctlPlug), 0);
  EXPECT_FALSE(Plugged());
  ASSERT_TRUE(controller->notice());
  const QString text = controller->notice()->text;
  EXPECT_TRUE(text.contains(QStringLiteral("elsewhere:7"))) << text.toStdString();
  const bool ownNamed = text.contains(QStringLiteral("mô phỏng")) || text.contains(QStringLiteral("simulated")) ||
                        text.contains(QStringLiteral("màn hình X")) || text.contains(QStringLiteral("X display"));
  EXPECT_TRUE(ownNamed) << text.toStdString();

  // The same desktop as QEL's: the start goes on to the plug (which fails here).
  Desktop(platform::display::DesktopIdentity());
  Fail({kIoctlPlug});
  Mark();
  run(controller->setScreenDevice(id));
  EXPECT_EQ(takeSent(id), QStringList{QStringLiteral("STREAM_REJECT:screen:error")});
  const auto again = Codes();
  EXPECT_EQ(std::count(again.begin(), again.end(), kIoctlPlug), 1);
}

}  // namespace
}  // namespace display_test
