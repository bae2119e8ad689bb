/*
 * Keeps one icon in the desktop's tray, creating the Qt object only once a picture has loaded and
 * a tray host was found. Setting an icon maps the asset path to a file, loads it, asks for a host
 * while there is no icon yet, and then shows it. The tooltip needs that icon to exist. Removal is
 * final: its flag makes later icon and tooltip calls fail.
 */
#include "app/services/desktop/shell/tray_icon.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QIcon>
#include <QImageReader>
#include <QPointer>
#include <QSystemTrayIcon>

#include <qcoro/qcorodbuspendingcall.h>

#include <system_error>

namespace app {
namespace {

// Bounds the wait for the bus; a late answer counts as none, and the X11 check decides.
constexpr int kHostQueryTimeoutMs = 5'000;

std::optional<std::filesystem::path>& rootSlot() {
  static std::optional<std::filesystem::path> root;
  return root;
}

}  // namespace

SystemTrayIcon::SystemTrayIcon() = default;

SystemTrayIcon::~SystemTrayIcon() {
  if (icon_) icon_->hide();
}

void SystemTrayIcon::setAssetsRoot(std::filesystem::path root) { rootSlot() = std::move(root); }

std::filesystem::path SystemTrayIcon::assetsRoot() {
  if (rootSlot()) return *rootSlot();
  return std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / "data" / "assets";
}

std::optional<std::filesystem::path> SystemTrayIcon::resolve(const QString& path) {
  static const QString prefix = QStringLiteral("assets/");
  if (!path.startsWith(prefix)) return std::nullopt;
  // Normalizing first means the first component alone shows an escape: "assets/tray/../../x.ico"
  // becomes "../x.ico" and is refused. An absolute remainder, as in "assets//x.ico", must go too,
  // since joining it would discard the root.
  const std::filesystem::path rel = std::filesystem::path(path.mid(prefix.size()).toStdString()).lexically_normal();
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return std::nullopt;
  const std::filesystem::path full = assetsRoot() / rel;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(full, ec)) return std::nullopt;
  return full;
}

QCoro::Task<bool> SystemTrayIcon::hostPresent() {
  // A StatusNotifierItem host answers on the session bus; asked without waiting on the loop, so
  // that Qt's own (blocking) look finds it already there.
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierWatcher") << QStringLiteral("IsStatusNotifierHostRegistered");
    // Named first: GCC 12 destroys temporaries of a co_await expression twice.
    QDBusPendingCall asking = bus.asyncCall(get, kHostQueryTimeoutMs);
    const QDBusMessage reply = co_await asking;
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
      // Properties.Get wraps the value in a variant of its own, which has to be unpacked before
      // the bool can be read.
      const QVariant v = reply.arguments().first().value<QDBusVariant>().variant();
      if (v.toBool()) co_return true;
    }
  }
  // Else an X11 system tray may serve the icon.
  co_return QSystemTrayIcon::isSystemTrayAvailable();
}

QCoro::Task<bool> SystemTrayIcon::setIcon(QString path) {
  if (removed_) {
    lastError_ = QStringLiteral("tray icon removed");
    co_return false;
  }
  const std::optional<std::filesystem::path> file = resolve(path);
  if (!file) {
    lastError_ = QStringLiteral("no icon file ") + path;
    co_return false;
  }
  const QIcon picture(QString::fromStdString(file->string()));
  if (picture.isNull() || picture.availableSizes().isEmpty()) {
    lastError_ = QStringLiteral("unreadable icon ") + path;
    co_return false;
  }
  if (!icon_) {
    // The loop runs during the wait, so this object may be destroyed or removed meanwhile. The
    // guarded pointer is tested before any member is touched again.
    QPointer<SystemTrayIcon> self(this);
    auto looking = hostPresent();
    const bool present = co_await std::move(looking);
    if (!self) co_return false;
    if (removed_) {
      lastError_ = QStringLiteral("tray icon removed");
      co_return false;
    }
    if (!present) {
      lastError_ = QStringLiteral("no tray host on this desktop");
      co_return false;
    }
    // Two calls can wait for the host at once; the one that resumes second finds the icon made and
    // only changes its picture.
    if (!icon_) {
      icon_ = std::make_unique<QSystemTrayIcon>();
      connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A press of either button; double clicks and the middle button are not.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) Q_EMIT pressed();
      });
    }
  }
  icon_->setIcon(picture);
  if (!icon_->isVisible()) icon_->show();
  co_return true;
}

QCoro::Task<bool> SystemTrayIcon::setToolTip(QString text) {
  if (removed_ || !icon_) {
    lastError_ = QStringLiteral("no tray icon");
    co_return false;
  }
  icon_->setToolTip(text);
  co_return true;
}

QCoro::Task<bool> SystemTrayIcon::remove() {
  // Set even without an icon, so that a setIcon still waiting for the host gives up instead of
  // showing one afterwards.
  removed_ = true;
  if (icon_) {
    icon_->hide();
    icon_.reset();
  }
  co_return true;
}

}  // namespace app
