/*
 * Sets a fixed route metric on the NetworkManager connection behind each given interface, over
 * D-Bus. For one interface the calls form a chain: device, its active connection, the saved
 * connection, read the settings, update them, reapply them to the device. Each path found is the
 * address of the next call, so the order cannot change. A step that fails is noted under the
 * interface's name and the next interface is tried; only a missing bus or an absent service ends
 * the whole run.
 */
#include "app/controller/routes/tether_route_metric.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QMap>
#include <QVariantMap>

#include <qcoro/qcorodbuspendingcall.h>

#include <optional>

namespace app {
namespace {

using Settings = QMap<QString, QVariantMap>;

const QString kPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kManager = QStringLiteral("org.freedesktop.NetworkManager");
const QString kDevice = QStringLiteral("org.freedesktop.NetworkManager.Device");
const QString kActive = QStringLiteral("org.freedesktop.NetworkManager.Connection.Active");
const QString kConnection = QStringLiteral("org.freedesktop.NetworkManager.Settings.Connection");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// The static local makes the registration run once per process, however many times raise is
// called. QtDBus has to know the nested map type before it can put Settings into a message.
void registerTypes() {
  static const bool done = [] {
    qDBusRegisterMetaType<Settings>();
    return true;
  }();
  (void)done;
}

// Parameters are taken by value because the coroutine frame outlives the caller's temporaries
// while it is suspended. Errors and timeouts come back as a message of type ErrorMessage, so
// callers check the type.
QCoro::Task<QDBusMessage> call(QDBusConnection bus, QString path, QString interface, QString method,
                               QVariantList args, int limitMs) {
  QDBusMessage message =
      QDBusMessage::createMethodCall(QString::fromLatin1(TetherRouteMetric::kService), path, interface, method);
  message.setArguments(args);
  // A stopped NetworkManager is never started by us.
  message.setAutoStartService(false);
  const QDBusPendingCall pending = bus.asyncCall(message, limitMs);
  const QDBusMessage reply = co_await pending;
  co_return reply;
}

// With auto-start off, these are the bus's own answers when nobody owns the name. A timeout or a
// refusal is not absence and counts against the one interface.
bool absent(const QDBusMessage& reply) {
  return reply.type() == QDBusMessage::ErrorMessage &&
         (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
          reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"));
}

// A message that is not an error gets here when its content could not be used, so it carries no
// error text of its own.
QString errorText(const QDBusMessage& reply) {
  if (reply.type() != QDBusMessage::ErrorMessage) return QStringLiteral("unreadable answer");
  return reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
}

std::optional<QDBusObjectPath> pathOf(const QDBusMessage& reply) {
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  QVariant v = reply.arguments().first();
  // GetDeviceByIpIface answers with a bare object path, Properties.Get with one wrapped in a
  // variant; both forms are accepted.
  if (v.canConvert<QDBusVariant>()) v = v.value<QDBusVariant>().variant();
  if (!v.canConvert<QDBusObjectPath>()) return std::nullopt;
  const QDBusObjectPath path = v.value<QDBusObjectPath>();
  // D-Bus has no null path, so "/" stands for no object, as on a device without an active
  // connection.
  if (path.path().isEmpty() || path.path() == QLatin1String("/")) return std::nullopt;
  return path;
}

QCoro::Task<std::optional<QDBusObjectPath>> property(QDBusConnection bus, QString path, QString interface,
                                                     QString name, int limitMs) {
  // Named first: GCC 12 destroys the arguments of a call in a co_await expression twice.
  auto asking = call(bus, path, kProperties, QStringLiteral("Get"), {interface, name}, limitMs);
  // An error reply and a property that names no object both end as nullopt, so the caller cannot
  // tell them apart.
  const QDBusMessage reply = co_await std::move(asking);
  co_return pathOf(reply);
}

// The connection's settings with the new metric; the deprecated address and route lists are left
// out where their newer forms are there (NetworkManager would read the old ones instead).
Settings withMetric(Settings settings) {
  for (const QString& family : {QStringLiteral("ipv4"), QStringLiteral("ipv6")}) {
    // operator[] creates the section when the connection has none, so both families end up with
    // the metric.
    QVariantMap& ip = settings[family];
    // The qint64 fixes the D-Bus type as a signed 64-bit integer, the type NetworkManager gives
    // this property.
    ip.insert(QStringLiteral("route-metric"), QVariant::fromValue<qint64>(TetherRouteMetric::kMetric));
    if (ip.contains(QStringLiteral("address-data"))) ip.remove(QStringLiteral("addresses"));
    if (ip.contains(QStringLiteral("route-data"))) ip.remove(QStringLiteral("routes"));
  }
  return settings;
}

}  // namespace

TetherRouteMetric::TetherRouteMetric(std::function<QDBusConnection()> bus) : bus_(std::move(bus)) {}

QCoro::Task<TetherMetricOutcome> TetherRouteMetric::raise(QStringList interfaces, int callLimitMs,
                                                          int promptLimitMs) {
  registerTypes();
  TetherMetricOutcome out;
  const QDBusConnection bus = bus_();
  if (!bus.isConnected()) {
    out.kind = TetherMetricOutcome::Kind::noNetworkManager;
    out.error = QStringLiteral("no system bus");
    co_return out;
  }
  QStringList failures;
  for (const QString& name : interfaces) {
    // Each call named before it is awaited (GCC 12 destroys a co_await call's arguments twice).
    auto finding = call(bus, kPath, kManager, QStringLiteral("GetDeviceByIpIface"), {name}, callLimitMs);
    const QDBusMessage device = co_await std::move(finding);
    // Names already in lowered stay in the outcome, although its kind then says there is no
    // NetworkManager.
    if (absent(device)) {
      out.kind = TetherMetricOutcome::Kind::noNetworkManager;
      out.error = errorText(device);
      co_return out;
    }
    const auto devicePath = pathOf(device);
    if (!devicePath) {
      failures << name + QStringLiteral(": ") + errorText(device);
      continue;
    }
    auto activeAsk = property(bus, devicePath->path(), kDevice, QStringLiteral("ActiveConnection"), callLimitMs);
    const auto active = co_await std::move(activeAsk);
    std::optional<QDBusObjectPath> connection;
    if (active) {
      auto connectionAsk = property(bus, active->path(), kActive, QStringLiteral("Connection"), callLimitMs);
      connection = co_await std::move(connectionAsk);
    }
    // Reached both without an active connection and when the active one gives no settings path.
    if (!connection) {
      failures << name + QStringLiteral(": no active connection");
      continue;
    }
    auto reading = call(bus, connection->path(), kConnection, QStringLiteral("GetSettings"), {}, callLimitMs);
    const QDBusMessage read = co_await std::move(reading);
    // The signature check guarantees that the first argument exists and has the shape the cast
    // below expects.
    if (read.type() != QDBusMessage::ReplyMessage || read.signature() != QLatin1String("a{sa{sv}}")) {
      failures << name + QStringLiteral(": ") + errorText(read);
      continue;
    }
    // Update replaces the connection's settings as a whole, so the full map that was read goes
    // back, not just the metric.
    const Settings settings = withMetric(qdbus_cast<Settings>(read.arguments().first().value<QDBusArgument>()));
    auto saving = call(bus, connection->path(), kConnection, QStringLiteral("Update"),
                       {QVariant::fromValue(settings)}, promptLimitMs);
    const QDBusMessage saved = co_await std::move(saving);
    if (saved.type() != QDBusMessage::ReplyMessage) {
      failures << name + QStringLiteral(": ") + errorText(saved);
      continue;
    }
    // Counted as soon as the save succeeds, so pending only ever holds names that are in lowered
    // too.
    out.lowered << name;
    // The device takes the saved connection now; else the metric holds from its next connection.
    auto applying =
        call(bus, devicePath->path(), kDevice, QStringLiteral("Reapply"),
             {QVariant::fromValue(Settings{}), QVariant::fromValue<quint64>(0), QVariant::fromValue<uint>(0)},
             callLimitMs);
    const QDBusMessage applied = co_await std::move(applying);
    // A refused Reapply is no failure: the metric is already saved.
    if (applied.type() != QDBusMessage::ReplyMessage) out.pending << name;
  }
  // One failure is enough for failed: with usb0 saved and usb1 refused, kind is failed while
  // lowered still lists usb0.
  out.kind = failures.isEmpty() && !out.lowered.isEmpty() ? TetherMetricOutcome::Kind::lowered
                                                          : TetherMetricOutcome::Kind::failed;
  out.error = failures.join(QStringLiteral("; "));
  // Each interface adds to lowered or to failures, so both are empty only when no interface was
  // given.
  if (out.lowered.isEmpty() && out.error.isEmpty()) out.error = QStringLiteral("no tethering interface");
  co_return out;
}

}  // namespace app
