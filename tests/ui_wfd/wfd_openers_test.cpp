// What opens the Wi-Fi Direct host dialog: the pairing prompter, once per Bluetooth pairing
// request, and the connection window for a device reachable only over Bluetooth.
#include "tests/ui_wfd/wfd_dialog_fixture.h"

#include "app/controller/routes/route_upkeep.h"
#include "app/services/links/pair_requests.h"
#include "app/ui/connection/pairing/pairing_prompt_watcher.h"
#include "app/ui/connection/window/connection_window.h"
#include "app/ui/kit/buttons/qel_button.h"

#include <QTest>

namespace wfd_ui_test {
namespace {

class WfdOpeners : public WfdDialogTest {
 public:
  void SetUp() override {
    WfdDialogTest::SetUp();
    prompter = new app::PairPrompter(controller.get(), new QWidget, [] { return app::ConnectionWindow::isOpen(); },
                                     window.get());
    prompter->setOpenWifiDirect([this](const QString& id) {
      opened << id;
      app::showWifiDirectHostDialog(prompter, env(), id);
    });
    settle();
  }
  // The dialog, if open, closed by its close button.
  void closeDialog() {
    if (!dialog()) return;
    QTest::keyClick(dialog()->closeButton(), Qt::Key_Return);
    settle();
  }

  app::PairPrompter* prompter = nullptr;
  QStringList opened;
  Tablet tab{"Galaxy Tab"};
  Tablet other{"Pixel Tablet", "Pixel-WD", std::string(32, '\x21')};
};

TEST_F(WfdOpeners, ThePrompterKeepsThePollerRunningAndOpensOneDialogPerRequest) {
  ASSERT_NE(controller->pairRequests(), nullptr);
  EXPECT_EQ(controller->pairRequests()->users(), 1);
  ask({tab.request({}, false, 1), other.request({}, true, 7)});
  run(1100);
  ASSERT_EQ(opened, QStringList{other.id});
  EXPECT_TRUE(app::WifiDirectHostDialog::isOpen());
  // Seen again in later polls: nothing more, also after the dialog closed.
  closeDialog();
  run(3000);
  EXPECT_EQ(opened, QStringList{other.id});
  // A new request of the same tablet opens it again.
  ask({tab.request({}, false, 1), other.request({}, true, 8)});
  run(1100);
  EXPECT_EQ(opened, (QStringList{other.id, other.id}));
  // While a dialog is open nothing else opens; once it has closed the next request does.
  ask({tab.request({}, true, 2), other.request({}, true, 8)});
  run(2100);
  EXPECT_EQ(opened.size(), 2);
  closeDialog();
  run(1100);
  EXPECT_EQ(opened, (QStringList{other.id, other.id, tab.id}));
  closeDialog();

  delete prompter;
  EXPECT_EQ(controller->pairRequests()->users(), 0);
}

TEST_F(WfdOpeners, ABlockedTabletStaysIgnoredUntilItSendsANewRequest) {
  blockDevice(tab.id, QStringLiteral("Galaxy Tab"));
  ask({tab.request({}, true, 1)});
  run(2100);
  EXPECT_TRUE(opened.isEmpty());
  EXPECT_TRUE(prompter->handledRequests().contains(tab.id + QStringLiteral("#1")));
  bool done = false;
  app::spawn([](app::BlockedDevices* b, QString id, bool* d) -> QCoro::Task<> {
    co_await b->unblock(id);
    *d = true;
  }(blocked.get(), tab.id, &done));
  ASSERT_TRUE(testing_support::runUntil([&] { return done; }));
  run(2100);
  EXPECT_TRUE(opened.isEmpty());
  ask({tab.request({}, true, 2)});
  run(1100);
  EXPECT_EQ(opened, QStringList{tab.id});
}

TEST_F(WfdOpeners, WithTheWiFiDirectRouteOffNothingOpensAndNothingIsMarked) {
  ctx().routes->switches.wifiDirect = false;
  ask({tab.request({}, true, 1)});
  run(3100);
  EXPECT_TRUE(opened.isEmpty());
  EXPECT_TRUE(prompter->handledRequests().isEmpty());
  // Switched on (the controller tells its screens): the request still listed opens the dialog.
  ctx().routes->switches.wifiDirect = true;
  emit controller->changed();
  run(1100);
  EXPECT_EQ(opened, QStringList{tab.id});
}

TEST_F(WfdOpeners, TheRequestedTabletIsApprovedThroughTheDialogThePrompterOpened) {
  ask({tab.request({}, true, 1)});
  run(1100);
  ASSERT_TRUE(app::WifiDirectHostDialog::isOpen());
  ASSERT_TRUE(runUntil([&] { return phase() == "authing" && codePanel(); }, 2000));
  EXPECT_EQ(state()->target(), tab.id);
}

TEST_F(WfdOpeners, ABluetoothOnlyDeviceInTheConnectionWindowOpensTheDialogForIt) {
  // A tablet known only from its request (it does not even ask to pair yet).
  ask({tab.request({}, false, 1)});
  run(1100);
  EXPECT_TRUE(opened.isEmpty());
  ASSERT_NE(app::showConnectionWindow(window.get(), controller.get()), nullptr);
  settle();
  auto* quick = window->findChild<app::ui::QelButton*>(QStringLiteral("conn-quick-") + tab.id);
  ASSERT_NE(quick, nullptr);
  QTest::mouseClick(quick, Qt::LeftButton);
  settle();
  EXPECT_FALSE(app::ConnectionWindow::isOpen());
  ASSERT_TRUE(app::WifiDirectHostDialog::isOpen());
  // The dialog acts on that device's request without "pair".
  ASSERT_TRUE(runUntil([&] { return phase() == "authing"; }, 2000));
  EXPECT_EQ(state()->target(), tab.id);
  closeDialog();

  // The device vanished while the window was open: the dialog opens and acts on nothing.
  ASSERT_NE(app::showConnectionWindow(window.get(), controller.get()), nullptr);
  settle();
  quick = window->findChild<app::ui::QelButton*>(QStringLiteral("conn-quick-") + tab.id);
  ASSERT_NE(quick, nullptr);
  ask({});
  QTest::mouseClick(quick, Qt::LeftButton);
  settle();
  ASSERT_TRUE(app::WifiDirectHostDialog::isOpen());
  run(3000);
  EXPECT_EQ(phase(), "");
  EXPECT_FALSE(state()->target().has_value());
  EXPECT_TRUE(state()->pending().isEmpty());
}

}  // namespace
}  // namespace wfd_ui_test
