// The controller's side of the display driver over a scripted driver: the orphan unplug and the
// lease at start, the lease renewal every 3 s, what dispose sends, and the restart switch.
#include "tests/controller_display/display_fixture.h"
#include "tests/support/scripted_display_driver.h"

#include "platform/devices/vdd_interface.h"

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
    DisplayFixture::TearDown();
    Unpublish();
  }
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
  clock.advance(1);
  clock.advance(3'000);
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{kIoctlSetDisplayLease, kIoctlSetDisplayLease}));

  Mark();
  vd().stop();
  EXPECT_EQ(Codes(), (std::vector<uint32_t>{kIoctlUnplug, kIoctlSetDisplayLease}));
  EXPECT_EQ(LastLease(), 0u);
  Mark();
  clock.advance(10'000);
  EXPECT_TRUE(Codes().empty());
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
