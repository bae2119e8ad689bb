/*
 * Runs a private dbus-daemon and python-dbusmock as child processes and drives the mock over a
 * named Qt D-Bus connection. The constructor brings up the bus, start() puts the NetworkManager
 * name on it, and addTether() makes the objects whose fixed paths the later calls use, so the
 * calls belong in that order. Requests to the mock go through mockCall(), which blocks, and
 * callers judge success by the reply's type. A held update is steered through two marker files in
 * the mock's folder.
 */
#include "tests/controller/network_manager_mock.h"

#include "tests/support/child_process.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_env.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QMap>

#include <signal.h>

#include <atomic>
#include <fstream>

namespace routes_test {
namespace {

const QString kService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kMockIface = QStringLiteral("org.freedesktop.DBus.Mock");
const QString kTestIface = QStringLiteral("org.qel.Test");
// This path ends in the name that the script passes to AddEthernetDevice, so the two must change
// together.
const QString kDevicePath = QStringLiteral("/org/freedesktop/NetworkManager/Devices/mock_Tether");
// The template numbers its connections from 0, so this is the script's connection as long as it is
// the first one added.
const QString kConnectionPath = QStringLiteral("/org/freedesktop/NetworkManager/Settings/0");

// The device, its connection (an address in both the current and the deprecated form, as
// NetworkManager answers), the active connection, and a device that takes a reapply.
const char* kAddTether = R"PY(dev = self.AddEthernetDevice('mock_Tether', args[0], 100)
s = objects['/org/freedesktop/NetworkManager/Settings']
conn = s.SettingsAddConnection(dbus.Dictionary({
  'connection': dbus.Dictionary({'id': 'Tether', 'uuid': '0c4c3c1e-5b7a-4d0e-9f51-6c1f0d0c2a11', 'type': '802-3-ethernet'}, signature='sv'),
  'ipv4': dbus.Dictionary({'method': 'auto',
    'address-data': dbus.Array([dbus.Dictionary({'address': '192.168.42.129', 'prefix': dbus.UInt32(24)}, signature='sv')], signature='a{sv}'),
    'addresses': dbus.Array([dbus.Array([dbus.UInt32(0x812aa8c0), dbus.UInt32(24), dbus.UInt32(0)], signature='u')], signature='au')}, signature='sv'),
  'ipv6': dbus.Dictionary({'method': 'auto'}, signature='sv')}, signature='sa{sv}'))
self.AddActiveConnection([dev], conn, '/', 'Tether', 2)
objects[dev].AddMethod('org.freedesktop.NetworkManager.Device', 'Reapply', 'a{sa{sv}}tu', '', '')
)PY";

// Qt keeps D-Bus connections by name for the whole process, so each mock needs a name of its own:
// nm-mock-0, then nm-mock-1.
QString uniqueName() {
  static std::atomic<int> next{0};
  return QStringLiteral("nm-mock-%1").arg(next++);
}

}  // namespace

NetworkManagerMock::NetworkManagerMock(const std::filesystem::path& dir) : dir_(dir), name_(uniqueName()) {
  testing_support::qtApp();
  address_ = "unix:path=" + (dir / "system_bus").string();
  bus_ = testing_support::Spawn("/usr/bin/dbus-daemon",
                                {"--session", "--nofork", "--nopidfile", "--address=" + address_}, dir);
  QDBusConnection connection(name_);
  // The daemon takes a moment to listen; a failed connection is dropped before the next try.
  busReady_ = testing_support::WaitFor(
      [&] {
        // connectToBus() hands back an existing connection of the same name, even a failed one, so
        // without this step a retry would never dial again.
        QDBusConnection::disconnectFromBus(name_);
        connection = QDBusConnection::connectToBus(QString::fromStdString(address_), name_);
        return connection.isConnected();
      },
      10000);
}

NetworkManagerMock::~NetworkManagerMock() {
  // A held change lets go, so the service is not killed inside it needlessly.
  releaseUpdate();
  // The service goes before its bus, and our connection is dropped before the daemon is told to
  // stop.
  kill();
  QDBusConnection::disconnectFromBus(name_);
  // A pid of -1 passed to kill() would signal every process the user may signal, so a daemon that
  // never started has to be skipped.
  if (bus_ > 0) {
    ::kill(bus_, SIGTERM);
    testing_support::WaitExit(bus_, 5000);
  }
}

bool NetworkManagerMock::start() {
  if (!busReady_) return false;
  {
    // The child inherits this address, which makes its --system option mean the private bus. The
    // block ends the guard right after the spawn.
    testing_support::EnvGuard system("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str());
    service_ = testing_support::Spawn("/usr/bin/python3", {"-m", "dbusmock", "--system", "--template", "networkmanager"},
                                      dir_);
  }
  QDBusConnection connection = bus();
  return testing_support::WaitFor(
      [&] {
        const auto registered = connection.interface()->isServiceRegistered(kService);
        return registered.isValid() && registered.value();
      },
      20000);
}

bool NetworkManagerMock::addTether(const QString& iface) {
  const QDBusMessage added = mockCall(kPath, kMockIface, QStringLiteral("AddMethod"),
                                      {kTestIface, QStringLiteral("AddTether"), QStringLiteral("s"), QString(),
                                       QString::fromUtf8(kAddTether)});
  if (added.type() != QDBusMessage::ReplyMessage) return false;
  return mockCall(kPath, kTestIface, QStringLiteral("AddTether"), {iface}).type() == QDBusMessage::ReplyMessage;
}

QVariantMap NetworkManagerMock::settingsOf(const QString& group) {
  // Makes the nested map, a{sa{sv}} on the wire, known to Qt D-Bus before the reply is unpacked.
  qDBusRegisterMetaType<QMap<QString, QVariantMap>>();
  const QDBusMessage r = mockCall(kConnectionPath, QStringLiteral("org.freedesktop.NetworkManager.Settings.Connection"),
                                  QStringLiteral("GetSettings"), {});
  if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return {};
  const auto all = qdbus_cast<QMap<QString, QVariantMap>>(r.arguments().first().value<QDBusArgument>());
  // A group that is absent gives an empty map, the same result as a failed call.
  return all.value(group);
}

int NetworkManagerMock::reapplies() {
  const QDBusMessage r = mockCall(kDevicePath, kMockIface, QStringLiteral("GetMethodCalls"), {QStringLiteral("Reapply")});
  // -1 means the question failed, which a test can tell from 0, no reapply yet.
  if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return -1;
  const QDBusArgument arg = r.arguments().first().value<QDBusArgument>();
  int n = 0;
  arg.beginArray();
  while (!arg.atEnd()) {
    quint64 when = 0;
    QVariantList args;
    arg.beginStructure();
    // The values are not used, but reading both fields moves the cursor through the entry so that
    // atEnd() is reached.
    arg >> when >> args;
    arg.endStructure();
    ++n;
  }
  arg.endArray();
  return n;
}

bool NetworkManagerMock::holdUpdate(bool deny) {
  const std::string entered = (dir_ / "entered").string();
  const std::string release = (dir_ / "release").string();
  // Replaces the connection's Update method with Python that polls for the release file every 20
  // ms. The wait occupies the mock's main loop, so other requests to it are not answered until the
  // release. Neither marker file is removed here, so once released, a later hold in the same
  // folder passes at once.
  const QString code = QString::fromStdString(
      "import os, time\n"
      "open('" + entered + "', 'w').close()\n"
      "while not os.path.exists('" + release + "'): time.sleep(0.02)\n" +
      (deny ? std::string("raise dbus.exceptions.DBusException('Insufficient privileges', "
                          "name='org.freedesktop.NetworkManager.Settings.Connection.PermissionDenied')\n")
            : std::string("self.ConnectionUpdate(self, args[0])\n")));
  const QDBusMessage r = mockCall(kConnectionPath, kMockIface, QStringLiteral("AddMethod"),
                                  {QStringLiteral("org.freedesktop.NetworkManager.Settings.Connection"),
                                   QStringLiteral("Update"), QStringLiteral("a{sa{sv}}"), QString(), code});
  return r.type() == QDBusMessage::ReplyMessage;
}

bool NetworkManagerMock::updateEntered() const { return std::filesystem::exists(dir_ / "entered"); }

void NetworkManagerMock::releaseUpdate() { std::ofstream(dir_ / "release").close(); }

// Waits for the process to end and resets the pid, so the destructor can call this again after a
// test already has.
void NetworkManagerMock::kill() {
  if (service_ <= 0) return;
  ::kill(service_, SIGKILL);
  testing_support::WaitExit(service_, 5000);
  service_ = -1;
}

QDBusMessage NetworkManagerMock::mockCall(const QString& path, const QString& interface, const QString& method,
                                          const QVariantList& args) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, path, interface, method);
  call.setArguments(args);
  // An error or a wait beyond 10 s comes back as a message of another type than ReplyMessage,
  // which is what callers check.
  return bus().call(call, QDBus::Block, 10000);
}

}  // namespace routes_test
