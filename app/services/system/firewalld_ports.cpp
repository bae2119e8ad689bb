#include "app/services/system/firewalld_ports.h"

#include "app/link/discovery/udp_discovery.h"
#include "app/link/transport/media_ports.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDeadlineTimer>
#include <QSet>

#include <qcoro/qcorodbuspendingcall.h>

namespace app {
namespace {

const QString kPath = QStringLiteral("/org/fedoraproject/FirewallD1");
const QString kConfigPath = QStringLiteral("/org/fedoraproject/FirewallD1/config");
const QString kMain = QStringLiteral("org.fedoraproject.FirewallD1");
const QString kZone = QStringLiteral("org.fedoraproject.FirewallD1.zone");
const QString kConfig = QStringLiteral("org.fedoraproject.FirewallD1.config");
const QString kConfigZone = QStringLiteral("org.fedoraproject.FirewallD1.config.zone");
// Entries of one zone's port list read at most.
constexpr int kMaxPortEntries = 4096;

int remainingMs(const QDeadlineTimer& deadline) {
  const qint64 left = deadline.remainingTime();
  return left <= 0 ? 1 : static_cast<int>(std::min<qint64>(left, 1'000'000));
}

// One call; the reply, or an error message. A stopped firewalld is never started by it.
QCoro::Task<QDBusMessage> callBus(QDBusConnection bus, QDBusMessage message, int timeoutMs) {
  message.setAutoStartService(false);
  const QDBusPendingCall pending = bus.asyncCall(message, timeoutMs);
  const QDBusMessage reply = co_await pending;
  co_return reply;
}

bool isReply(const QDBusMessage& reply, const char* signature) {
  return reply.type() == QDBusMessage::ReplyMessage && reply.signature() == QLatin1String(signature);
}

// "ALREADY_ENABLED: 5000:tcp" and the like: the port is open already.
bool alreadyOpen(const QDBusMessage& reply) {
  return reply.type() == QDBusMessage::ErrorMessage && reply.errorMessage().contains(QLatin1String("ALREADY_ENABLED"));
}

// The zone names of a{sa{sas}}.
QStringList zoneNames(const QDBusMessage& reply) {
  QStringList names;
  const QDBusArgument arg = reply.arguments().value(0).value<QDBusArgument>();
  arg.beginMap();
  while (!arg.atEnd() && names.size() < Firewalld::kMaxZones) {
    QString zone;
    arg.beginMapEntry();
    arg >> zone;
    arg.beginMap();
    while (!arg.atEnd()) {
      QString key;
      QStringList values;
      arg.beginMapEntry();
      arg >> key >> values;
      arg.endMapEntry();
    }
    arg.endMap();
    arg.endMapEntry();
    if (!zone.isEmpty() && !names.contains(zone)) names << zone;
  }
  arg.endMap();
  return names;
}

// The (port, protocol) pairs of aas; malformed entries are skipped.
QList<QStringList> portEntries(const QDBusMessage& reply) {
  QList<QStringList> entries;
  const QDBusArgument arg = reply.arguments().value(0).value<QDBusArgument>();
  arg.beginArray();
  while (!arg.atEnd() && entries.size() < kMaxPortEntries) {
    QStringList entry;
    arg >> entry;
    if (entry.size() == 2) entries << entry;
  }
  arg.endArray();
  return entries;
}

std::optional<int> portNumber(QStringView text) {
  bool ok = false;
  const int n = text.trimmed().toInt(&ok);
  if (!ok || n < 1 || n > 65535) return std::nullopt;
  return n;
}

}  // namespace

QList<FirewallPort> programFirewallPorts() {
  QList<FirewallPort> ports{{activeControlPort(), QStringLiteral("tcp")}};
  for (const auto& [channel, port] : activeChannelPorts()) {
    const FirewallPort p{port, QStringLiteral("tcp")};
    if (port > 0 && !ports.contains(p)) ports << p;
  }
  ports << FirewallPort{UdpDiscovery::kPort, QStringLiteral("udp")};
  return ports;
}

bool firewalldEntryHolds(const QString& entry, const QString& protocol, const FirewallPort& port) {
  if (protocol.compare(port.protocol, Qt::CaseInsensitive) != 0) return false;
  const qsizetype dash = entry.indexOf(QLatin1Char('-'));
  const auto low = portNumber(dash < 0 ? QStringView(entry) : QStringView(entry).left(dash));
  const auto high = dash < 0 ? low : portNumber(QStringView(entry).mid(dash + 1));
  return low && high && *low <= port.port && port.port <= *high;
}

bool FirewalldReport::allOpen() const {
  for (const auto& zone : zones) {
    if (!zone.missing.isEmpty()) return false;
  }
  return true;
}

Firewalld::Firewalld(std::function<QDBusConnection()> bus) : bus_(std::move(bus)) {}

QCoro::Task<std::optional<FirewalldReport>> Firewalld::probe(QList<FirewallPort> ports, int limitMs) {
  QDBusConnection bus = bus_();
  if (!bus.isConnected()) co_return std::nullopt;
  const QDeadlineTimer deadline(limitMs);
  const QString service = QString::fromLatin1(kService);

  const QDBusMessage active =
      co_await callBus(bus, QDBusMessage::createMethodCall(service, kPath, kZone, QStringLiteral("getActiveZones")),
                       remainingMs(deadline));
  if (!isReply(active, "a{sa{sas}}")) co_return std::nullopt;
  QStringList zones = zoneNames(active);
  if (zones.isEmpty()) {
    // Without an active zone the default zone takes every interface.
    const QDBusMessage def = co_await callBus(
        bus, QDBusMessage::createMethodCall(service, kPath, kMain, QStringLiteral("getDefaultZone")),
        remainingMs(deadline));
    if (!isReply(def, "s")) co_return std::nullopt;
    const QString name = def.arguments().value(0).toString();
    if (name.isEmpty()) co_return std::nullopt;
    zones << name;
  }

  FirewalldReport report;
  for (const QString& zone : zones) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, kPath, kZone, QStringLiteral("getPorts"));
    call << zone;
    const QDBusMessage reply = co_await callBus(bus, call, remainingMs(deadline));
    if (!isReply(reply, "aas")) co_return std::nullopt;
    const QList<QStringList> entries = portEntries(reply);
    FirewalldZone result{zone, {}};
    for (const FirewallPort& port : ports) {
      bool open = false;
      for (const QStringList& e : entries) open = open || firewalldEntryHolds(e[0], e[1], port);
      if (!open) result.missing << port;
    }
    report.zones << result;
  }
  co_return report;
}

QCoro::Task<bool> Firewalld::open(FirewalldReport report, int limitMs) {
  QDBusConnection bus = bus_();
  if (!bus.isConnected()) co_return false;
  const QDeadlineTimer deadline(limitMs);
  const QString service = QString::fromLatin1(kService);
  bool allOpen = true;
  for (const FirewalldZone& zone : report.zones) {
    if (zone.missing.isEmpty()) continue;
    // The permanent zone, so the ports stay open after a reload or a restart.
    QDBusMessage byName = QDBusMessage::createMethodCall(service, kConfigPath, kConfig, QStringLiteral("getZoneByName"));
    byName << zone.name;
    const QDBusMessage path = co_await callBus(bus, byName, remainingMs(deadline));
    const QString zonePath =
        isReply(path, "o") ? path.arguments().value(0).value<QDBusObjectPath>().path() : QString();

    for (const FirewallPort& port : zone.missing) {
      QDBusMessage add = QDBusMessage::createMethodCall(service, kPath, kZone, QStringLiteral("addPort"));
      add << zone.name << QString::number(port.port) << port.protocol << 0;
      add.setInteractiveAuthorizationAllowed(true);
      const QDBusMessage added = co_await callBus(bus, add, remainingMs(deadline));
      if (added.type() != QDBusMessage::ReplyMessage && !alreadyOpen(added)) allOpen = false;

      if (zonePath.isEmpty()) continue;
      QDBusMessage keep = QDBusMessage::createMethodCall(service, zonePath, kConfigZone, QStringLiteral("addPort"));
      keep << QString::number(port.port) << port.protocol;
      keep.setInteractiveAuthorizationAllowed(true);
      (void)co_await callBus(bus, keep, remainingMs(deadline));
    }
  }
  co_return allOpen;
}

}  // namespace app
