#pragma once
// The root view: applies the theme and language from the UI settings and rebuilds the home on
// every change. The home owns the one controller for the life of the window.
#include "app/ui/shell/window/host_window_shell.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {
class AppUpdater;
class DashboardController;
class UiSettings;
struct AppVersion;
struct UpdateLaunchResult;
struct UpdateManifest;
}  // namespace app

namespace app::ui {

class HostShell;
class TrayFlyoutLayer;

// The current window shell, for the tray flyout layer: empty until the first turn after the
// home was set up, empty again once the home goes.
class ShellSlot : public QObject {
  Q_OBJECT
 public:
  static ShellSlot& instance();
  HostWindowShell* shell() const { return shell_; }
  void set(HostWindowShell* shell);

 Q_SIGNALS:
  void changed(HostWindowShell* shell);

 private:
  QPointer<HostWindowShell> shell_;
};

struct HostRootOptions {
  // Minimised at start with the close action tray: the tray is the way in.
  bool startHidden = false;
  // The top-level window the shell drives; none: the root's own window.
  QWidget* window = nullptr;
  HostWindowShellDeps shell;
};

// The home: owns the controller (initialised here, disposed here) and the window shell for the
// life of the window, and shows the host screen, made anew on every settings change. It
// announces the updater's new builds while it lives; the updater (the program's unless one is
// given) outlives it.
class HostRoot : public QWidget {
  Q_OBJECT
 public:
  HostRoot(std::unique_ptr<DashboardController> controller, UiSettings& settings, QWidget* parent = nullptr,
           AppUpdater* updater = nullptr, HostRootOptions options = {});
  ~HostRoot() override;

  DashboardController& controller() const { return *controller_; }
  HostWindowShell& windowShell() const { return *windowShell_; }
  HostShell* shell() const;

  // The updater's new-version hook: a desktop notification whose click shows the window and,
  // while the offer still holds, the update dialog.
  void toastNewVersion(const UpdateManifest& manifest);
  // What a click on that notification does.
  void openOffer();

  static QString newVersionTitle();
  static QString newVersionText(const UpdateManifest& manifest);

 private:
  void build();

  std::unique_ptr<DashboardController> controller_;
  AppUpdater& updater_;
  std::unique_ptr<HostWindowShell> windowShell_;
  QPointer<HostShell> shell_;
};

// The updater's start: runs AppUpdater::init with the launch arguments and, once it has ended,
// tells the outcome of an update installed just before this start in a desktop notification
// (at most once per process).
QCoro::Task<void> initUpdater(AppUpdater& updater, QStringList args);
// That notification's text; none when there is no outcome to tell.
std::optional<QString> updateResultText(const std::optional<UpdateLaunchResult>& result,
                                        const std::optional<AppVersion>& running);

class QelWindowsApp : public QWidget {
  Q_OBJECT
 public:
  QelWindowsApp(std::unique_ptr<DashboardController> controller, UiSettings& settings, QWidget* parent = nullptr,
                AppUpdater* updater = nullptr, HostRootOptions options = {});
  ~QelWindowsApp() override;

  HostRoot* home() const { return home_; }
  TrayFlyoutLayer* flyoutLayer() const { return layer_; }

 private:
  void applyTheme();

  UiSettings& settings_;
  HostRoot* home_;
  // Holds the home; swaps it for the tray flyout while the window is in flyout form.
  TrayFlyoutLayer* layer_;
};

}  // namespace app::ui
