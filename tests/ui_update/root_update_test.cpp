// The root view's update notices on a private session bus: the outcome of the install before this
// start, told once after the updater's start, and the new-version notification whose click shows
// the window and the update dialog.
#include "app/common/store/preferences.h"
#include "app/services/desktop/shell/local_notifications.h"
#include "app/services/settings/ui_settings.h"
#include "app/ui/shell/root/qel_windows_app.h"
#include "app/ui/shell/update/update_views.h"
#include "tests/support/child_process.h"
#include "tests/ui_update/update_ui_fixture.h"
#include "tests/support/qt_app.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

#include <signal.h>

namespace update_ui_test {
namespace {

class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  struct Shown {
    QString title, body;
    QStringList actions;
    QVariantMap hints;
  };
  QList<Shown> shown;

 public Q_SLOTS:
  QStringList GetCapabilities() { return {"body"}; }
  uint Notify(const QString&, uint, const QString&, const QString& title, const QString& body,
              const QStringList& actions, const QVariantMap& hints, int) {
    shown.append({title, body, actions, hints});
    return uint(shown.size());
  }
};

TEST(UpdateResultText, ByOutcome) {
  testing_support::English english;
  const app::AppVersion v{2, 4, 1, 317};
  EXPECT_EQ(app::ui::updateResultText(std::nullopt, v), std::nullopt);
  EXPECT_EQ(app::ui::updateResultText(app::UpdateLaunchResult{true, 0}, v), "QEL was updated to 2.4.1 (317).");
  EXPECT_EQ(app::ui::updateResultText(app::UpdateLaunchResult{true, 0}, std::nullopt), "QEL was updated to .");
  EXPECT_EQ(app::ui::updateResultText(app::UpdateLaunchResult{false, -1}, v),
            "The update did not finish (code -1). Retry from Settings → Updates.");
  app::S::english = false;
  EXPECT_EQ(app::ui::updateResultText(app::UpdateLaunchResult{false, 3}, v),
            "Cài bản mới chưa xong (mã 3). Thử lại trong Cài đặt → Cập nhật.");
}

class RootNotices : public UpdateUiFixture {
 public:
  RootNotices() {
    const std::string address = "unix:path=" + (fx.env.dir() / "bus").string();
    bus = testing_support::Spawn("/usr/bin/dbus-daemon",
                                 {"--session", "--nofork", "--nopidfile", "--address=" + address}, fx.env.dir());
    // Set for the rest of the process, never restored: Qt's bus thread reads the environment
    // while it runs, and a change under it races with that read.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    const bool up = testing_support::WaitFor(
        [&] {
          QDBusConnection::disconnectFromBus(QStringLiteral("fake-notifications"));
          service = QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("fake-notifications"));
          return service.isConnected();
        },
        10000);
    EXPECT_TRUE(up);
    EXPECT_TRUE(service.registerObject("/org/freedesktop/Notifications", &fake, QDBusConnection::ExportAllSlots));
    EXPECT_TRUE(service.registerService("org.freedesktop.Notifications"));
    EXPECT_TRUE(app::LocalNotifications::setup(QStringLiteral("QEL")));
  }
  ~RootNotices() override {
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-notifications"));
    ::kill(bus, SIGTERM);
  }

  void click(uint id) {
    QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                     "ActionInvoked");
    signal << id << QStringLiteral("default");
    ASSERT_TRUE(service.send(signal));
  }

  // A home on a controller of its own over the fixture's services.
  std::unique_ptr<app::ui::HostRoot> home(app::UiSettings& settings) {
    app::ControllerDeps deps;
    deps.messenger = &fx.messenger;
    deps.clock = &fx.clock;
    deps.prefs = fx.prefs.get();
    deps.secrets = &fx.secrets;
    deps.identity = fx.identity.get();
    deps.trust = fx.trust.get();
    deps.blocked = fx.blocked.get();
    deps.gpuPref = fx.gpuPref.get();
    deps.interfaces = &fx.interfaces;
    testing_support::useLoopbackPorts(deps, fx.interfaces);
    auto owned = std::make_unique<app::DashboardController>(deps, app::CloseAction::ask);
    return std::make_unique<app::ui::HostRoot>(std::move(owned), settings, window.get(), updater.get());
  }

  pid_t bus = -1;
  QDBusConnection service{QStringLiteral("unset")};
  FakeNotifications fake;
};

TEST_F(RootNotices, TheOutcomeIsToldOnceAndANewBuildsClickOpensTheDialog) {
  testing_support::English english;
  make({}, "decline.sh", false);
  finish(app::ui::initUpdater(*updater, {"--qel-updated"}));
  ASSERT_TRUE(runUntil([&] { return fake.shown.size() == 1; }));
  EXPECT_EQ(fake.shown[0].title, "QEL");
  EXPECT_EQ(fake.shown[0].body, "QEL was updated to 2.4.1 (317).");
  EXPECT_TRUE(fake.shown[0].hints.value("suppress-sound").toBool());
  finish(app::ui::initUpdater(*updater, {"--qel-updated"}));
  spin();
  EXPECT_EQ(fake.shown.size(), 1) << "at most once per start";

  app::Preferences store(fx.env.dir() / "ui.json");
  app::UiSettings settings(store);
  settings.load();
  auto root = home(settings);
  root->resize(1000, 800);
  root->show();
  spin();

  // An automatic check finds a new build: announced with a click to review it (the stored
  // interface language is Vietnamese).
  serve(manifest("2.5.0", 400));
  finish(updater->check(false));
  ASSERT_TRUE(runUntil([&] { return fake.shown.size() == 2; }));
  EXPECT_EQ(fake.shown[1].title, "Có bản QEL mới");
  EXPECT_EQ(testing_support::withoutIsolates(fake.shown[1].body), "QEL 2.5.0 — bấm để xem và cập nhật.");
  EXPECT_TRUE(fake.shown[1].actions.contains("default"));
  EXPECT_TRUE(routes().isEmpty());

  window->showMinimized();
  spin();
  // The click may reach the program before the service's reply that names the notification:
  // it is sent again until it lands.
  for (int i = 0; i < 100 && routes().isEmpty(); ++i) {
    click(2);
    runUntil([&] { return !routes().isEmpty(); }, 100);
  }
  ASSERT_FALSE(routes().isEmpty());
  EXPECT_FALSE(window->isMinimized());
  EXPECT_NE(routes().last()->findChild<app::ui::UpdateRow*>(), nullptr);
  routes().last()->pop();
  spin();

  // Once the offer is skipped a late click shows the window only.
  finish(updater->skip());
  root->openOffer();
  spin();
  EXPECT_TRUE(routes().isEmpty());

  root->controller().dispose();
  ASSERT_TRUE(runUntil([&] { return root->controller().disposeFinished(); }));
  root.reset();
  spin();
}

}  // namespace
}  // namespace update_ui_test

#include "root_update_test.moc"
