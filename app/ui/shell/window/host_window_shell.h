#pragma once
// The one controller of the main window and of the tray icon: applies the saved close action,
// hides to the tray, quits, keeps the tray icon's picture and tooltip in step with the
// controller and the taskbar's theme, and turns the same window into the tray flyout and back.
//
// Lifetime: made and owned by the home (HostRoot) together with the controller, which outlives
// it. The window is the program's top-level window; it outlives the shell, except that exitApp
// destroys it. The tray icon belongs to the shell.
#include "app/common/bool_notifier.h"
#include "app/common/clock.h"

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace app {
class AppUpdater;
class DashboardController;
class TrayIcon;
}  // namespace app

namespace app::ui {

// Declaration order matters: the member name is part of the icon file name.
enum class TrayIconState { idle, connected, streaming, attention };
QString trayIconStateName(TrayIconState state);

struct TrayIconModel {
  // First match: a pairing prompt pending, a stream held, a session registered, else idle.
  static TrayIconState stateOf(const DashboardController& controller);
  // "assets/tray/<light|dark>_<state>.ico".
  static QString asset(TrayIconState state, bool light);
  // "QEL — " and the state's text in the language in force.
  static QString tooltip(TrayIconState state, const DashboardController& controller);
  // The same, given the names of the registered sessions.
  static QString tooltip(TrayIconState state, const QStringList& sessionNames);
};

// The taskbar uses the light theme: the desktop's colour scheme (GSettings
// org.gnome.desktop.interface color-scheme) is anything but "prefer-dark". No schema or key:
// false.
bool taskbarIsLight();

// The monitor nearest the cursor, in physical pixels.
struct MonitorInfo {
  QRect monitor;
  QRect work;
  // The monitor's effective DPI (96 at 100 %); 0 when it could not be read.
  double dpi = 0;
  // Physical pixels per pixel of the window's geometry.
  double pixelRatio = 1;
};

// Where the flyout goes: the taskbar's side, the work area's edges (physical pixels), the scale.
struct TrayAnchor {
  bool taskbarTop = false;
  int workTop = 0;
  int workBottom = 0;
  int workRight = 0;
  double scale = 1;
  double pixelRatio = 1;
};

TrayAnchor trayAnchor(const MonitorInfo& monitor);
// The flyout's rectangle in physical pixels for a content height in logical pixels: 360 wide and
// 12 from the work area's right edge and from the taskbar, all times the scale.
QRect flyoutRect(const TrayAnchor& anchor, double flyoutHeight);

// What the shell asks of the desktop beyond the window's own calls. Tests script it.
class WindowDesktop {
 public:
  virtual ~WindowDesktop() = default;
  // The window's native handle; 0 when it cannot be had.
  virtual uint64_t windowHandle(QWidget* window);
  // The monitor nearest the cursor; none when it cannot be read.
  virtual std::optional<MonitorInfo> monitorAtCursor();
  // The window has the foreground (it or one of its dialogs is active).
  virtual bool isForeground(QWidget* window);
  // A 4-byte window manager attribute; false on failure.
  virtual bool setWindowAttribute(uint64_t handle, uint32_t attribute, uint32_t value);
  // Destroys the window (the program's window ends the program's loop with it).
  virtual void destroyWindow(QWidget* window);

  static WindowDesktop& system();
};

// What the shell uses; each unset one is the program's own.
struct HostWindowShellDeps {
  Clock* clock = nullptr;
  WindowDesktop* desktop = nullptr;
  AppUpdater* updater = nullptr;
  std::function<std::unique_ptr<TrayIcon>()> makeTrayIcon;
  std::function<bool()> taskbarIsLight;
  std::function<QCoro::Task<void>()> restoreFontSmoothing;
};

class HostWindowShell : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kWatchMs = 400;
  static constexpr qint64 kWatchGraceMs = 800;
  static constexpr qint64 kBlurGraceMs = 250;
  static constexpr qint64 kClickGraceMs = 450;
  static constexpr qint64 kThemePollMs = 5'000;
  static constexpr double kDefaultFlyoutHeight = 560;
  static constexpr QSize kMainMinimumSize{880, 720};

  using Deps = HostWindowShellDeps;

  // window: the main window, or a widget that lies (or will lie) in it.
  HostWindowShell(DashboardController& controller, QWidget* window,
                  std::function<QPointer<QWidget>()> navigatorContext, Deps deps = {});
  ~HostWindowShell() override;

  // Set-up, once: listens to the controller, installs exitApp as the updater's exit hook, starts
  // the theme poll, prevents closing, puts up the tray icon; a hidden start without a tray icon
  // minimises the window.
  QCoro::Task<void> init(bool startHidden);
  void dispose();

  void showWindow();
  void hideToTray();
  void minimizeToTray();
  // Quits, once: the tray icon goes, then the window (and with it the program's loop).
  QCoro::Task<void> exitApp();
  // Leaves the flyout showing the main window, then runs then with the navigator's context.
  QCoro::Task<void> openMain(std::function<void(QPointer<QWidget>)> then = {});
  void closeFlyout();
  void reportFlyoutHeight(double height);

  void onWindowClose();
  void onWindowBlur();

  bool flyoutOpen() const { return flyoutOpen_.value(); }
  int closePrompt() const { return closePrompt_; }
  bool trayReady() const { return trayReady_; }

  // The notifier TrayFlyoutLayer watches.
  BoolNotifier& flyoutOpenNotifier() { return flyoutOpen_; }
  // For the shell's own tests.
  bool trayFailed() const { return trayFailed_; }
  bool exiting() const { return exiting_; }
  bool busy() const { return busy_; }
  bool taskbarSkipped() const { return taskbarSkipped_; }
  bool taskbarLight() const { return taskbarLight_; }
  double flyoutHeight() const { return flyoutHeight_; }
  QString trayIconPath() const { return iconPath_; }
  QString trayToolTip() const { return tooltip_; }
  TrayIcon* trayIcon() const { return tray_.get(); }

 Q_SIGNALS:
  void flyoutOpenChanged(bool open);
  void closePromptChanged(int count);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Wanted {
    QString path;
    QString tooltip;
    bool operator==(const Wanted&) const = default;
  };
  Wanted wanted() const;
  QCoro::Task<void> syncTray();
  void onTrayPressed();
  QCoro::Task<void> openFlyout();
  std::optional<TrayAnchor> readAnchor();
  void placeFlyout();
  void leaveFlyout(bool show);
  void setTransitions(bool on);
  void setCorners(bool round);
  uint64_t handle();
  void startWatch();
  void pollTheme();
  QCoro::Task<void> nextTurn();
  // The top-level window the given widget lies in, and following it.
  QWidget* win() const;
  void watchTopLevel();

  DashboardController& controller_;
  QPointer<QWidget> window_;
  QPointer<QWidget> topLevel_;
  std::function<QPointer<QWidget>()> navigatorContext_;
  Clock& clock_;
  WindowDesktop& desktop_;
  AppUpdater& updater_;
  Deps deps_;
  std::unique_ptr<TrayIcon> tray_;

  BoolNotifier flyoutOpen_;
  int closePrompt_ = 0;
  uint64_t handle_ = 0;
  std::optional<QRect> savedBounds_;
  Qt::WindowFlags savedFlags_;
  bool busy_ = false;
  bool taskbarSkipped_ = false;
  std::optional<qint64> flyoutOpenedAt_;
  qint64 flyoutClosedAt_ = 0;
  double flyoutHeight_ = kDefaultFlyoutHeight;
  std::unique_ptr<TimerHandle> watchTimer_;
  std::optional<TrayAnchor> anchor_;
  bool trayReady_ = false;
  bool traySyncRunning_ = false;
  bool trayFailed_ = false;
  bool exiting_ = false;
  QString iconPath_;
  QString tooltip_;
  bool taskbarLight_ = false;
  std::unique_ptr<TimerHandle> themeTimer_;
  bool transitionsOff_ = false;
  bool initialised_ = false;
  bool disposed_ = false;
  bool preventClose_ = false;
  // Ends with the shell; coroutines check it after every await.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::ui
