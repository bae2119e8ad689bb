// A screen start overtaken by a stop or by the end of the device's session, a plug the driver
// host answers late, stops the caster refuses, a panel report that outlives its sender's hold,
// and a monitor the driver pulled when the lease lapsed: over a scripted caster and a scripted display driver, the controller's holder,
// the monitor and the cast end as the native side reports them.
#include "tests/controller_screen/screen_fixture.h"

#include "app/controller/devices/command_dispatcher.h"
#include "app/controller/devices/device_links.h"
#include "app/link/session/session_manager.h"
#include "app/services/display/driver_manager.h"
#include "app/services/display/vdd_control.h"
#include "platform/devices/vdd_interface.h"
#include "tests/support/scripted_display_driver.h"

#include <algorithm>

namespace screen_test {
namespace {

const QString kTab = QStringLiteral("tab-1");

class ScreenStopTest : public ScreenFixture, public testing_support::ScriptedDisplayDriver {
 protected:
  void SetUp() override {
    ScreenFixture::SetUp();
    std::string error;
    ASSERT_TRUE(Publish(&error)) << error;
    Script(6, false);
    addTablet(kTab);
    vd().panelOf[kTab] = {2560, 1600, 60};
  }
  void TearDown() override {
    ScreenFixture::TearDown();
    Unpublish();
  }

  // Starts the screen for the device without waiting; done is set when the start ends.
  void startWithout(const QString& id, bool* done) {
    app::spawn([](app::DashboardController& c, QString device, bool* flag) -> QCoro::Task<> {
      co_await c.setScreenDevice(device);
      *flag = true;
    }(*controller, id, done));
  }
  void refuseStops() { caster.reply("stopCast", MethodReply::Error("stop_failed", "caster busy")); }
  void acceptStops() { caster.reply("stopCast", MethodReply::Success()); }
  bool casting() { return ctx().stream->casting(); }
};

enum class Overtaker { deviceStop, userStop, sessionEnd };

TEST_F(ScreenStopTest, AStartOvertakenByAStopOrTheSessionsEndLeavesNoCastAndNoMonitor) {
  struct Case {
    const char* name;
    Overtaker by;
    const char* heldAt;
  };
  const Case cases[] = {
      {"device stop before the plug", Overtaker::deviceStop, "setPanelResolution"},
      {"device stop while the caster starts", Overtaker::deviceStop, "startCast"},
      {"user stop before the plug", Overtaker::userStop, "setPanelResolution"},
      {"user stop while the caster starts", Overtaker::userStop, "startCast"},
      {"session end while the settings go out", Overtaker::sessionEnd, "setCodec"},
      {"session end while the caster starts", Overtaker::sessionEnd, "startCast"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString id = QStringLiteral("dev-%1").arg(int(&c - cases));
    addTablet(id);
    vd().panelOf[id] = {2560, 1600, 60};
    takeSent(id);
    caster.hold(c.heldAt);
    bool done = false;
    startWithout(id, &done);
    testing_support::runUntil([&] { return caster.heldCount(c.heldAt) == 1; });
    ASSERT_EQ(caster.heldCount(c.heldAt), 1);
    ASSERT_EQ(controller->screenHolderId(), id);

    switch (c.by) {
      case Overtaker::deviceStop:
        command(id, QStringLiteral("STOP_SCREEN_STREAM"));
        break;
      case Overtaker::userStop:
        run(controller->setScreenDevice(std::nullopt));
        break;
      case Overtaker::sessionEnd:
        ctx().links->finalizeDisconnect(id);
        testing_support::spin(40);
        break;
    }
    const size_t m = mark();
    caster.release(c.heldAt);
    testing_support::runUntil([&] { return done; });
    ASSERT_TRUE(done);
    testing_support::spin(40);

    EXPECT_FALSE(controller->screenHolderId());
    EXPECT_FALSE(casting());
    EXPECT_FALSE(Plugged());
    EXPECT_FALSE(takeSent(id).contains(QStringLiteral("START_SCREEN_STREAM")));
    // Nothing of the start goes out after it lost the screen, except the stop of its cast.
    for (const auto& call : casterCalls(m)) EXPECT_EQ(call, "stopCast()");
    ctx().sessions->unregister(id);
  }
}

TEST_F(ScreenStopTest, AStartOvertakenByAnotherDeviceLeavesThatDevicesCastAlone) {
  const QString other = QStringLiteral("tab-2");
  addTablet(other);
  caster.hold("startCast");
  bool first = false;
  startWithout(kTab, &first);
  testing_support::runUntil([&] { return caster.heldCount("startCast") == 1; });
  // The user moves the screen to the other device while the first cast starts.
  bool second = false;
  startWithout(other, &second);
  testing_support::runUntil([&] { return caster.heldCount("startCast") == 2; });
  ASSERT_EQ(caster.heldCount("startCast"), 2);
  caster.release("startCast");
  testing_support::runUntil([&] { return first && second; });
  ASSERT_TRUE(first && second);
  testing_support::spin(40);

  EXPECT_EQ(controller->screenHolderId(), other);
  EXPECT_TRUE(casting());
  EXPECT_TRUE(Plugged());
  EXPECT_EQ(caster.calls().back().method, "startCast");
  EXPECT_TRUE(takeSent(other).contains(QStringLiteral("START_SCREEN_STREAM")));
  EXPECT_FALSE(takeSent(kTab).contains(QStringLiteral("START_SCREEN_STREAM")));
}

TEST_F(ScreenStopTest, AStopTheCasterRefusesKeepsTheHolderAndTheMonitorUntilAStopWorks) {
  run(controller->setScreenDevice(kTab));
  ASSERT_TRUE(casting());
  ASSERT_TRUE(Plugged());

  // The user's stop and the device's own stop.
  refuseStops();
  run(controller->setScreenDevice(std::nullopt));
  EXPECT_EQ(controller->screenHolderId(), kTab);
  EXPECT_TRUE(casting());
  EXPECT_TRUE(Plugged());
  EXPECT_TRUE(controller->isDriverOn());
  EXPECT_TRUE(logHas(QStringLiteral("Stream Engine chưa dừng — giữ màn ảo đang cắm")));
  command(kTab, QStringLiteral("STOP_SCREEN_STREAM"));
  EXPECT_EQ(controller->screenHolderId(), kTab);
  EXPECT_TRUE(Plugged());

  // A session restart whose stop is refused restarts nothing.
  size_t m = mark();
  run(screen().restartScreenSession());
  EXPECT_EQ(controller->screenHolderId(), kTab);
  EXPECT_TRUE(callsOf("startCast", m).empty());
  EXPECT_FALSE(screen().screenRestarting);

  // A holder back on a new route whose cast cannot be stopped keeps it.
  newKeys(kTab);
  m = mark();
  run(screen().resumeScreenFor(kTab));
  EXPECT_EQ(controller->screenHolderId(), kTab);
  EXPECT_TRUE(callsOf("startCast", m).empty());
  EXPECT_TRUE(Plugged());

  acceptStops();
  run(controller->setScreenDevice(std::nullopt));
  EXPECT_FALSE(controller->screenHolderId());
  EXPECT_FALSE(casting());
  EXPECT_FALSE(Plugged());
}

TEST_F(ScreenStopTest, AHolderWhoseSessionEndsLeavesTheMonitorOnlyWhenTheCastStopped) {
  for (const bool stops : {false, true}) {
    SCOPED_TRACE(stops ? "the cast stops" : "the caster refuses the stop");
    run(controller->setScreenDevice(kTab));
    ASSERT_TRUE(Plugged());
    if (stops) acceptStops(); else refuseStops();
    ctx().links->finalizeDisconnect(kTab);
    testing_support::spin(40);
    if (stops) testing_support::runUntil([&] { return !Plugged(); });
    EXPECT_FALSE(controller->screenHolderId());
    EXPECT_EQ(casting(), !stops);
    EXPECT_EQ(Plugged(), !stops);
    addTablet(kTab);
    acceptStops();
  }
}

}  // namespace
}  // namespace screen_test

namespace screen_test {
namespace {

TEST_F(ScreenStopTest, APanelReportOfADeviceThatLostTheScreenMeanwhileChangesNothing) {
  const QString next = QStringLiteral("tab-2");
  addTablet(next);
  vd().panelOf[next] = {1920, 1200, 60};
  run(controller->setScreenDevice(kTab));
  const auto ladder = vd().driverManager().modesFor(kTab);
  ASSERT_TRUE(ladder);

  // The report waits for the caster while the screen goes to the next device.
  caster.hold("setPanelResolution");
  command(kTab, QStringLiteral("SCREEN_PANEL:1000x700"));
  ASSERT_EQ(caster.heldCount("setPanelResolution"), 1);
  bool done = false;
  startWithout(next, &done);
  testing_support::runUntil([&] { return caster.heldCount("setPanelResolution") == 2; });
  ASSERT_EQ(caster.heldCount("setPanelResolution"), 2);
  caster.release("setPanelResolution");
  testing_support::runUntil([&] { return done; });
  ASSERT_TRUE(done);
  testing_support::spin(40);

  EXPECT_EQ(controller->screenHolderId(), next);
  EXPECT_EQ(screen().panelWidth, 1920);
  EXPECT_EQ(screen().panelHeight, 1200);
  EXPECT_EQ(vd().panelOf.at(kTab), (app::PanelTriple{2560, 1600, 60}));
  EXPECT_EQ(vd().driverManager().modesFor(kTab), ladder);
  EXPECT_TRUE(Plugged());
  EXPECT_EQ(LastModes(), vd().driverManager().modesFor(next));
}

}  // namespace
}  // namespace screen_test

namespace screen_test {
namespace {

using namespace platform::vdd;

TEST_F(ScreenStopTest, AMonitorPulledByALapsedLeaseIsPluggedAgainForTheHolder) {
  vd().start();
  run(controller->setScreenDevice(kTab));
  ASSERT_TRUE(Plugged());
  // The tablet shows frames: the start is answered.
  command(kTab, "SCREEN_STATS:recv=1,rend=1,decUs=900,ping=4");

  // Renewals on time check nothing.
  Mark();
  for (int i = 0; i < 3; ++i) {
    clock.advance(app::VirtualDisplay::kLeaseRenewMs);
    ASSERT_TRUE(testing_support::runUntil([&] { return !vd().renewingLease(); }));
  }
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{kIoctlSetDisplayLease, kIoctlSetDisplayLease, kIoctlSetDisplayLease}));

  // The loop stalls past the lease and the driver pulls the monitor.
  Script(6, false);
  const size_t m = mark();
  Mark();
  clock.stall(16'000);
  testing_support::runUntil([&] { return caster.count("resyncCursor") > 0; });
  EXPECT_TRUE(Plugged());
  EXPECT_TRUE(controller->isDriverOn());
  EXPECT_EQ(controller->screenHolderId(), kTab);
  EXPECT_TRUE(logHas(QStringLiteral("Màn ảo bị driver rút: hết hạn giữ màn ảo (không gia hạn được 16 s) → cắm lại cho Tab tab-1")));
  const auto codes = Codes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), kIoctlPlug), codes.end());
  EXPECT_EQ(LastModes(), vd().driverManager().modesFor(kTab));
  EXPECT_EQ(callsOf("forceIdr", m).size(), 1u);

  // A stall the monitor survived, and one without a holder or a plugged monitor, plug nothing.
  Mark();
  clock.stall(16'000);
  testing_support::spin(40);
  run(controller->setScreenDevice(std::nullopt));
  ASSERT_FALSE(Plugged());
  clock.stall(16'000);
  testing_support::spin(40);
  const auto later = Codes();
  EXPECT_EQ(std::count(later.begin(), later.end(), kIoctlPlug), 0);
  EXPECT_FALSE(Plugged());
}

// A driver host that answers the plug only after the control stopped waiting (mutter makes the
// monitor slowly on a busy desktop) plugged it all the same: the start goes on with that monitor.
TEST_F(ScreenStopTest, APlugTheHostAnswersLateStillStartsTheCast) {
  Hold({platform::vdd::kIoctlPlug});
  bool done = false;
  startWithout(kTab, &done);
  ASSERT_TRUE(testing_support::runUntil([&] { return Waiting() == 1; }));
  testing_support::runUntil([] { return false; }, int(app::VddControl::kWaitBoundMs) + 500);
  Release();
  ASSERT_TRUE(testing_support::runUntil([&] { return done; }, 30'000));
  EXPECT_TRUE(Plugged());
  EXPECT_TRUE(casting());
  EXPECT_EQ(controller->screenHolderId(), kTab);
  EXPECT_FALSE(logHas(QStringLiteral("Không cắm được màn ảo")));
}

}  // namespace
}  // namespace screen_test
