// Desktop notifications reach the session bus's notification service, on a private bus.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QVariantMap>

#include <signal.h>

#include "app/services/desktop/shell/local_notifications.h"
#include "tests/support/child_process.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_env.h"

namespace {

// The service side: records what it is asked to show.
class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  explicit FakeNotifications(bool markup) : markup(markup) {}
  struct Shown {
    QString app, title, body;
    QVariantMap hints;
  };
  QList<Shown> shown;
  bool markup;

 public Q_SLOTS:
  QStringList GetCapabilities() { return markup ? QStringList{"body", "body-markup"} : QStringList{"body"}; }
  uint Notify(const QString& app, uint, const QString&, const QString& title, const QString& body, const QStringList&,
              const QVariantMap& hints, int) {
    shown.append({app, title, body, hints});
    return uint(shown.size());
  }
};

TEST(LocalNotifications, ReachTheBusServiceAsPlainTextAndFailQuietlyWithoutOne) {
  testing_support::TempEnv env;
  const std::string address = "unix:path=" + (env.dir() / "bus").string();
  const pid_t bus = testing_support::Spawn("/usr/bin/dbus-daemon",
                                           {"--session", "--nofork", "--nopidfile", "--address=" + address}, env.dir());
  testing_support::EnvGuard busAddress("DBUS_SESSION_BUS_ADDRESS", address.c_str());
  testing_support::qtApp();
  // The daemon takes a moment to listen; a failed connection is dropped before the next try.
  QDBusConnection service(QStringLiteral("fake-service"));
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-service"));
        service = QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("fake-service"));
        return service.isConnected();
      },
      10000));

  // No service yet: nothing to set up; a notification is sent into the void without harm.
  EXPECT_FALSE(app::LocalNotifications::setup(QStringLiteral("QEL")));

  FakeNotifications fake(true);
  ASSERT_TRUE(service.registerObject("/org/freedesktop/Notifications", &fake, QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(service.registerService("org.freedesktop.Notifications"));
  EXPECT_TRUE(app::LocalNotifications::setup(QStringLiteral("QEL")));
  EXPECT_TRUE(app::LocalNotifications::show(QStringLiteral("QEL"), QStringLiteral("<b>Tab</b> connected"), true));
  ASSERT_TRUE(testing_support::runUntil([&] { return !fake.shown.isEmpty(); }));
  EXPECT_EQ(fake.shown[0].app, "QEL");
  EXPECT_EQ(fake.shown[0].title, "QEL");
  EXPECT_EQ(fake.shown[0].body, "&lt;b&gt;Tab&lt;/b&gt; connected") << "a markup service gets plain text escaped";
  EXPECT_TRUE(fake.shown[0].hints.value("suppress-sound").toBool());

  // A service that shows bodies as they are gets them unchanged.
  fake.markup = false;
  EXPECT_TRUE(app::LocalNotifications::setup(QStringLiteral("QEL")));
  ASSERT_TRUE(testing_support::runUntil([] { return !app::LocalNotifications::escapesBodies(); }));
  EXPECT_TRUE(app::LocalNotifications::show(QStringLiteral("QEL"), QStringLiteral("<b>Tab</b> & co"), false));
  ASSERT_TRUE(testing_support::runUntil([&] { return fake.shown.size() == 2; }));
  EXPECT_EQ(fake.shown[1].body, "<b>Tab</b> & co");
  EXPECT_FALSE(fake.shown[1].hints.contains("suppress-sound"));

  ::kill(bus, SIGTERM);
  testing_support::WaitExit(bus, 5000);
}

}  // namespace

#include "local_notifications_test.moc"
