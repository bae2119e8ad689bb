#include "app/services/desktop/shell/local_notifications.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

#include <map>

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

// Clicks on notifications that asked for one: the service names the notification by the id its
// Notify reply gave. Entries go when the service says the notification closed; the oldest go
// first past a bound.
class ClickRouter : public QObject {
  Q_OBJECT
 public:
  static constexpr std::size_t kMaxPending = 32;

  static ClickRouter& instance() {
    static QPointer<ClickRouter> router;
    if (!router) router = new ClickRouter(QCoreApplication::instance());
    return *router;
  }

  // Subscribes to the service's clicks on the bus, once per connection; called before a
  // clickable notification is sent, so a click that comes right after it is not missed.
  void listen() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (listening_ == bus.name() || !bus.isConnected()) return;
    listening_ = bus.name();
    bus.connect(kService, kPath, kService, QStringLiteral("ActionInvoked"), this,
                SLOT(actionInvoked(uint, QString)));
    bus.connect(kService, kPath, kService, QStringLiteral("NotificationClosed"), this, SLOT(closed(uint, uint)));
  }

  void add(uint id, std::function<void()> onClick) {
    listen();
    pending_[id] = std::move(onClick);
    while (pending_.size() > kMaxPending) pending_.erase(pending_.begin());
  }

 public Q_SLOTS:
  void actionInvoked(uint id, const QString& key) {
    if (key != QStringLiteral("default")) return;
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    auto fn = std::move(it->second);
    pending_.erase(it);
    if (fn) fn();
  }
  void closed(uint id, uint) { pending_.erase(id); }

 private:
  using QObject::QObject;

  std::map<uint, std::function<void()>> pending_;
  QString listening_;
};

QDBusMessage notifyCall(const QString& appName, const QString& title, const QString& body, bool silent,
                        const QStringList& actions) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
  QVariantMap hints;
  if (silent) hints.insert(QStringLiteral("suppress-sound"), true);
  // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the
  // service's own).
  call << appName << 0u << QString() << title << body << actions << hints << -1;
  return call;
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
  // Bodies are plain text; a service that reads markup gets them escaped.
  return bus.send(notifyCall(appName_, title, markup_ ? body.toHtmlEscaped() : body, silent, {}));
}

bool LocalNotifications::showClickable(const QString& title, const QString& body, bool silent,
                                       std::function<void()> onClick) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  ClickRouter::instance().listen();
  // The "default" action is a click on the notification itself.
  const QDBusMessage call = notifyCall(appName_, title, markup_ ? body.toHtmlEscaped() : body, silent,
                                       {QStringLiteral("default"), QString()});
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                   [onClick = std::move(onClick)](QDBusPendingCallWatcher* w) mutable {
                     const QDBusPendingReply<uint> reply = *w;
                     if (reply.isValid()) ClickRouter::instance().add(reply.value(), std::move(onClick));
                     w->deleteLater();
                   });
  return true;
}

}  // namespace app

#include "local_notifications.moc"
