/*
 * Starts a private dbus-daemon and a python-dbusmock process on it, then installs Python method
 * bodies so that the mock object answers the zone calls. The constructor goes step by step from
 * bus to connection to service process to methods, and returns early with ready_ still false when
 * a step does not come up. setup() passes the state as JSON to the Setup body, which stores it on
 * the Python object; the zone calls read and change it there, and dump() fetches the port lists
 * back. setup() has to run before the zone calls, because their bodies use attributes that only
 * Setup creates.
 */
#include "tests/services/firewalld_mock.h"

#include "tests/support/child_process.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_env.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QJsonDocument>
#include <QJsonArray>

#include <signal.h>

#include <atomic>

namespace firewall_test {
namespace {

const QString kService = QStringLiteral("org.fedoraproject.FirewallD1");
const QString kPath = QStringLiteral("/org/fedoraproject/FirewallD1");
const QString kMockIface = QStringLiteral("org.freedesktop.DBus.Mock");
const QString kZoneIface = QStringLiteral("org.fedoraproject.FirewallD1.zone");
const QString kTestIface = QStringLiteral("org.qel.Test");

// The service's state lives on the main object: active zones, the default zone, the run-time
// and permanent port lists and the refusal switch. The permanent zones are objects of their own.
const char* kSetup = R"PY(import json
st = json.loads(args[0])
self.active = st['active']
self.default = st['default']
self.zones = st['ports']
self.permanent = {}
self.deny = st['deny']
self.names = sorted(set(list(self.zones.keys()) + self.active + [self.default]))
cfg = '/org/fedoraproject/FirewallD1/config'
if cfg not in objects: self.AddObject(cfg, 'org.fedoraproject.FirewallD1.config', {}, [('getZoneByName', 's', 'o', "m = objects['/org/fedoraproject/FirewallD1']\nif args[0] not in m.names: raise dbus.exceptions.DBusException('INVALID_ZONE: ' + args[0], name='org.fedoraproject.FirewallD1.Exception')\nret = dbus.ObjectPath('/org/fedoraproject/FirewallD1/config/zone/%d' % m.names.index(args[0]))")])
for i, z in enumerate(self.names):
    p = '/org/fedoraproject/FirewallD1/config/zone/%d' % i
    if p not in objects: self.AddObject(p, 'org.fedoraproject.FirewallD1.config.zone', {}, [('addPort', 'ss', '', "m = objects['/org/fedoraproject/FirewallD1']\nif m.deny: raise dbus.exceptions.DBusException('NOT_AUTHORIZED', name='org.fedoraproject.FirewallD1.Exception')\nm.permanent.setdefault(m.names[%d], []).append([args[0], args[1]])" % i)])
)PY";

// Each active zone is reported with the one interface wlan0. The explicit signatures keep an empty
// dictionary encodable, since it holds no element to infer a type from.
const char* kGetActiveZones =
    "ret = dbus.Dictionary({z: dbus.Dictionary({'interfaces': dbus.Array(['wlan0'], signature='s')}, "
    "signature='sas') for z in self.active}, signature='sa{sas}')";
const char* kGetDefaultZone = "ret = self.default";
// A zone that Setup did not list gives an empty array, not an error.
const char* kGetPorts =
    "ret = dbus.Array([dbus.Array(p, signature='s') for p in self.zones.get(args[0], [])], signature='as')";
// Refusal is checked before duplicates. Adding 5000 with tcp twice first appends ['5000', 'tcp'],
// then raises ALREADY_ENABLED: 5000:tcp. The integer in args[3] is not read, and the permanent
// list is left alone.
const char* kAddPort = R"PY(if self.deny: raise dbus.exceptions.DBusException('NOT_AUTHORIZED', name='org.fedoraproject.FirewallD1.Exception')
e = [args[1], args[2]]
if e in self.zones.setdefault(args[0], []): raise dbus.exceptions.DBusException('ALREADY_ENABLED: %s:%s' % (args[1], args[2]), name='org.fedoraproject.FirewallD1.Exception')
self.zones[args[0]].append(e)
ret = args[0]
)PY";
const char* kDump =
    "import json\nret = json.dumps({'runtime': self.zones.get(args[0], []), 'permanent': "
    "self.permanent.get(args[0], [])})";

QString uniqueName() {
  // Qt keeps connections in a process-wide table by name, so two mocks must not share one.
  static std::atomic<int> next{0};
  return QStringLiteral("firewalld-mock-%1").arg(next++);
}

}  // namespace

FirewalldMock::FirewalldMock(const std::filesystem::path& dir) : name_(uniqueName()) {
  testing_support::qtApp();
  const std::string address = "unix:path=" + (dir / "system_bus").string();
  bus_ = testing_support::Spawn("/usr/bin/dbus-daemon",
                                {"--session", "--nofork", "--nopidfile", "--address=" + address}, dir);
  QDBusConnection connection(name_);
  // The daemon takes a moment to listen; a failed connection is dropped before the next try.
  const bool connected = testing_support::WaitFor(
      [&] {
        QDBusConnection::disconnectFromBus(name_);
        connection = QDBusConnection::connectToBus(QString::fromStdString(address), name_);
        return connection.isConnected();
      },
      10000);
  if (!connected) return;
  {
    // With --system the mock connects to the system bus, which D-Bus looks up in this variable, so
    // it must hold the private address at the moment of spawning.
    testing_support::EnvGuard system("DBUS_SYSTEM_BUS_ADDRESS", address.c_str());
    service_ = testing_support::Spawn(
        "/usr/bin/python3", {"-m", "dbusmock", "--system", kService.toStdString(), kPath.toStdString(), kService.toStdString()},
        dir);
  }
  // The process claims its name some time after it starts; an AddMethod call sent before that
  // would find no owner.
  const bool up = testing_support::WaitFor(
      [&] {
        const auto registered = connection.interface()->isServiceRegistered(kService);
        return registered.isValid() && registered.value();
      },
      20000);
  if (!up) return;
  auto add = [&](const QString& iface, const char* name, const char* in, const char* out, const char* code) {
    const QDBusMessage r = mockCall(kPath, kMockIface, QStringLiteral("AddMethod"),
                                    {iface, QString::fromLatin1(name), QString::fromLatin1(in),
                                     QString::fromLatin1(out), QString::fromUtf8(code)});
    return r.type() == QDBusMessage::ReplyMessage;
  };
  // The chain stops at the first failure, so a true ready_ means that all six methods are
  // installed.
  ready_ = add(kTestIface, "Setup", "s", "", kSetup) && add(kTestIface, "Dump", "s", "s", kDump) &&
           add(kZoneIface, "getActiveZones", "", "a{sa{sas}}", kGetActiveZones) &&
           add(kService, "getDefaultZone", "", "s", kGetDefaultZone) &&
           add(kZoneIface, "getPorts", "s", "aas", kGetPorts) && add(kZoneIface, "addPort", "sssi", "s", kAddPort);
}

FirewalldMock::~FirewalldMock() {
  kill();
  QDBusConnection::disconnectFromBus(name_);
  // A pid of -1 must not reach ::kill, where it would address every process the user may signal.
  if (bus_ > 0) {
    ::kill(bus_, SIGTERM);
    testing_support::WaitExit(bus_, 5000);
  }
}

QDBusMessage FirewalldMock::mockCall(const QString& path, const QString& interface, const QString& method,
                                     const QVariantList& args) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, path, interface, method);
  call.setArguments(args);
  return bus().call(call, QDBus::Block, 10000);
}

// Replaces the earlier state and empties the permanent list. Zone objects already on the bus are
// reused and look up their name by index at call time: with home and public, config/zone/0 is home
// and config/zone/1 is public.
void FirewalldMock::setup(const QStringList& active, const QString& defaultZone,
                          const QMap<QString, QList<QStringList>>& ports, bool deny) {
  QJsonObject zones;
  for (auto it = ports.begin(); it != ports.end(); ++it) {
    QJsonArray list;
    for (const QStringList& entry : it.value()) list.append(QJsonArray::fromStringList(entry));
    zones.insert(it.key(), list);
  }
  const QJsonObject state{{"active", QJsonArray::fromStringList(active)},
                          {"default", defaultZone},
                          {"ports", zones},
                          {"deny", deny}};
  mockCall(kPath, kTestIface, QStringLiteral("Setup"),
           {QString::fromUtf8(QJsonDocument(state).toJson(QJsonDocument::Compact))});
}

QJsonObject FirewalldMock::dump(const QString& zone) {
  const QDBusMessage r = mockCall(kPath, kTestIface, QStringLiteral("Dump"), {zone});
  return QJsonDocument::fromJson(r.arguments().value(0).toString().toUtf8()).object();
}

QStringList FirewalldMock::calls() {
  QStringList names;
  const QDBusMessage r = mockCall(kPath, kMockIface, QStringLiteral("GetCalls"), {});
  // The reply is an array of structures that QtDBus leaves undecoded. All three fields must be
  // extracted, wanted or not, to reach the next entry.
  const QDBusArgument arg = r.arguments().value(0).value<QDBusArgument>();
  arg.beginArray();
  while (!arg.atEnd()) {
    quint64 when = 0;
    QString method;
    QVariantList args;
    arg.beginStructure();
    arg >> when >> method >> args;
    arg.endStructure();
    names << method;
  }
  arg.endArray();
  return names;
}

void FirewalldMock::kill() {
  // Covers a second call, and a constructor that returned before the service was spawned.
  if (service_ <= 0) return;
  ::kill(service_, SIGKILL);
  testing_support::WaitExit(service_, 5000);
  // Once reaped, the pid may be given to another process, so it must not be signalled again.
  service_ = -1;
}

}  // namespace firewall_test
