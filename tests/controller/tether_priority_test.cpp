// The change of the tethering route waits for the user's answer to an authorisation prompt:
// the loop goes on meanwhile, a refusal is told with its reason, and a NetworkManager that ends
// while asked never leaves the change hanging.
#include "tests/controller/network_manager_mock.h"
#include "tests/controller/route_upkeep_fixture.h"

#include "app/link/discovery/usb_tethering_monitor.h"
#include "tests/support/qt_app.h"

#include <QTimer>

#include <filesystem>

namespace routes_ctl {
namespace {

class TetherPriorityTest : public ControllerFixture {};

TEST_F(TetherPriorityTest, TheLoopRunsOnWhileThePromptWaitsAndARefusalOrAnEndedServiceIsToldWithItsReason) {
  struct Case {
    const char* name;
    bool deny;
    bool killed;
    const char* line;  // the log line's start
  };
  const Case cases[] = {
      {"allowed", false, false, "Đã hạ ưu tiên route tethering (NetworkManager: usb0 metric 9999)"},
      {"refused", true, false, "Lỗi hạ ưu tiên tethering: usb0: Insufficient privileges"},
      {"service ended", false, true, "Lỗi hạ ưu tiên tethering: usb0: "},
  };
  interfaces.table << discovery_test::TableInterfaces::iface("usb0", "192.168.42.129", app::kIfTypeEthernet, false,
                                                             "rndis_host");
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Short: the bus's socket path has a length limit.
    const std::filesystem::path dir = env.dir() / std::to_string(run++);
    std::filesystem::create_directories(dir);
    routes_test::NetworkManagerMock nm(dir);
    ASSERT_TRUE(nm.busReady());
    ASSERT_TRUE(nm.start());
    ASSERT_TRUE(nm.addTether("usb0"));
    ASSERT_TRUE(nm.holdUpdate(c.deny));
    routes().setNetworkManagerBus([&] { return nm.bus(); });
    const int lines = int(controller->logs().size());

    bool done = false;
    app::spawn([](app::DashboardController& ctl, bool* flag) -> QCoro::Task<> {
      co_await ctl.lowerTetheringPriority();
      *flag = true;
    }(*controller, &done));
    ASSERT_TRUE(testing_support::runUntil([&] { return nm.updateEntered(); }, 20'000));
    // The loop turns while the change waits.
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(1);
    ASSERT_TRUE(testing_support::runUntil([&] { return ticks >= 3; }));
    EXPECT_FALSE(done);
    EXPECT_EQ(int(controller->logs().size()), lines);

    if (c.killed) {
      nm.kill();
    } else {
      nm.releaseUpdate();
    }
    ASSERT_TRUE(testing_support::runUntil([&] { return done; }, 30'000));
    EXPECT_TRUE(loggedStart(QString::fromUtf8(c.line))) << controller->logs().join('\n').toStdString();
    ASSERT_TRUE(controller->notice().has_value());
    routes().setNetworkManagerBus({});
  }
}

}  // namespace
}  // namespace routes_ctl
