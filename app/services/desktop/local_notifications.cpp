#include "app/services/desktop/local_notifications.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace app {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

bool serviceReachable() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return false;
  const auto registered = bus.interface()->isServiceRegistered(kService);
  // A service that is not running yet may still be started by the bus on the first call.
  if (registered.isValid() && registered.value()) return true;
  const auto activatable = bus.interface()->activatableServiceNames();
  return activatable.isValid() && activatable.value().contains(kService);
}

}  // namespace

bool LocalNotifications::setup(const QString& appName) {
  if (!appName.isEmpty()) appName_ = appName;
  if (!serviceReachable()) return false;
  // Until the service says it shows bodies as plain text, bodies are escaped for markup.
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(
      QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("GetCapabilities"))));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [](QDBusPendingCallWatcher* w) {
    const QDBusPendingReply<QStringList> reply = *w;
    if (reply.isValid()) markup_ = reply.value().contains(QStringLiteral("body-markup"));
    w->deleteLater();
  });
  return true;
}

bool LocalNotifications::show(const QString& title, const QString& body, bool silent) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
  QVariantMap hints;
  if (silent) hints.insert(QStringLiteral("suppress-sound"), true);
  // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the
  // service's own). Bodies are plain text; a service that reads markup gets them escaped.
  call << appName_ << 0u << QString() << title << (markup_ ? body.toHtmlEscaped() : body) << QStringList() << hints
       << -1;
  return bus.send(call);
}

}  // namespace app
