#pragma once
// The main window's one screen: title bar, the left column with the mode tabs, and the right
// column with the mode's workspace, the notice banner lying over its top. It re-reads the controller on every
// change and works out the device the mode's panels act on.
#include "app/ui/shell/host/active_device.h"

#include <QPointer>
#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

namespace app {
class DashboardController;
}

namespace app::ui {

class ControlPanel;
class HostWindowShell;
class NoticeBanner;
class QelButton;
class QelStatusBar;
class QelTitleBar;
class WorkspaceOverlays;
class WorkspaceView;

class HostShell : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMargin = 12;
  // The notice banner's distance from the workspace's top and sides.
  static constexpr int kBannerInset = 12;
  // The window shell (none: the screen alone) outlives the screen.
  HostShell(DashboardController& controller, HostWindowShell* windowShell, QWidget* parent = nullptr);
  // The screen alone, without a window shell.
  explicit HostShell(DashboardController& controller, QWidget* parent = nullptr) : HostShell(controller, nullptr, parent) {}

  QelMode mode() const { return mode_; }
  std::optional<QString> activeDevice() const { return active_; }

  // The user picked a device (the connection block calls this): it becomes the chosen device,
  // and the mode's streams running elsewhere move to it.
  void setActiveDevice(const std::optional<QString>& deviceId);
  void setMode(QelMode mode);
  // What the screen remembers of the user's choices, for the screen built anew in its place (a
  // theme or language change): the mode, the chosen device, and a driver notice closed.
  void takeOver(const HostShell& before);

  QelTitleBar* titleBar() const { return title_; }
  HostWindowShell* windowShell() const;
  ControlPanel* controlPanel() const { return panel_; }
  NoticeBanner* noticeBanner() const { return banner_; }
  WorkspaceView* workspace() const { return workspace_; }
  WorkspaceOverlays* overlays() const { return overlays_; }
  QelStatusBar* statusBar() const { return statusBar_; }
  // True while the close dialog opened by the window shell's close prompt is showing.
  bool closeDialogOpen() const { return closeDialogOpen_; }

  // The window's own notice while the controller has none: which drivers are missing, once
  // their status has been read. None when both are there.
  static std::optional<QString> driverNotice(bool statusRead, bool displayDriver, bool hidDriver);

 Q_SIGNALS:
  // After every re-read: the active device the panels act on.
  void activeDeviceChanged(const std::optional<QString>& deviceId);

 protected:
  void paintEvent(QPaintEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void rebuild();
  // The banner centred over the workspace's top, as tall as its text needs.
  void placeBanner();
  // The mode's settings panel in the left column and its workspace on the right.
  void showModePanels();
  std::optional<QString> holderOf(QelMode mode) const;
  void dismissNotice();
  // The window asked to close: one close dialog at a time, whose answer is carried out here.
  void onClosePrompt();
  QCoro::Task<> runCloseDialog();

  DashboardController& controller_;
  QPointer<HostWindowShell> windowShell_;
  QelMode mode_ = QelMode::display;
  ActiveDeviceState state_;
  std::optional<QString> active_;
  QelTitleBar* title_;
  ControlPanel* panel_;
  NoticeBanner* banner_;
  QWidget* card_ = nullptr;
  // The driver notice shown, and the one the user closed (it returns when it changes).
  std::optional<QString> driverNoticeShown_;
  std::optional<QString> driverNoticeClosed_;
  WorkspaceView* workspace_;
  WorkspaceOverlays* overlays_;
  QelStatusBar* statusBar_;
  bool closeDialogOpen_ = false;
};

}  // namespace app::ui
