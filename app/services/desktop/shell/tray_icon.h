#pragma once
// The icon in the desktop's notification area. The desktop serves it through a tray host (the
// StatusNotifierItem protocol on the session bus, or an X11 system tray); without one every call
// fails. Lifetime: owned by its one user, on the event loop; removing it or destroying it takes
// the icon off the desktop.
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <filesystem>
#include <memory>
#include <optional>

class QSystemTrayIcon;

namespace app {

class TrayIcon : public QObject {
  Q_OBJECT
 public:
  // Each answers false when the tray icon service failed; lastError says why.
  // path is relative to the application's assets ("assets/tray/dark_idle.ico").
  virtual QCoro::Task<bool> setIcon(QString path) = 0;
  virtual QCoro::Task<bool> setToolTip(QString text) = 0;
  virtual QCoro::Task<bool> remove() = 0;
  QString lastError() const { return lastError_; }

 Q_SIGNALS:
  // The user pressed the icon with the left or the right button.
  void pressed();

 protected:
  QString lastError_;
};

// The desktop's tray through Qt. The first icon put up looks for a tray host first, without
// blocking the loop on it.
class SystemTrayIcon : public TrayIcon {
  Q_OBJECT
 public:
  SystemTrayIcon();
  ~SystemTrayIcon() override;

  QCoro::Task<bool> setIcon(QString path) override;
  QCoro::Task<bool> setToolTip(QString text) override;
  QCoro::Task<bool> remove() override;

  // The application's asset bundle, which the paths' "assets/" names; until set, "data/assets"
  // beside the program.
  static void setAssetsRoot(std::filesystem::path root);
  static std::filesystem::path assetsRoot();
  // Where an asset path leads; none when it leaves the assets or names no file.
  static std::optional<std::filesystem::path> resolve(const QString& path);

 private:
  QCoro::Task<bool> hostPresent();

  std::unique_ptr<QSystemTrayIcon> icon_;
  bool removed_ = false;
};

}  // namespace app
