#pragma once
// Puts the tray flyout in the app's place while the window is in its flyout form. The app stays
// laid out at the size it last had outside that form, hidden (not painted, no input), so the
// host screen keeps its layout, scroll positions and open panels; it comes back at the window's
// size when the form ends.
//
// Lifetime: owns the app widget and the flyout while it shows one. The shell is not owned: the
// root sets it once it exists and clears it (setShell(nullptr)) before it goes.
#include <QPointer>
#include <QSize>
#include <QWidget>

namespace app {
class DashboardController;
}

namespace app::ui {

class HostWindowShell;
class TrayFlyout;

class TrayFlyoutLayer : public QWidget {
  Q_OBJECT
 public:
  TrayFlyoutLayer(QWidget* app, DashboardController& controller, QWidget* parent = nullptr);
  ~TrayFlyoutLayer() override;

  // None: no shell, the app alone.
  void setShell(HostWindowShell* shell);

  QWidget* app() const { return app_; }
  // The flyout while the window is in flyout form and a shell exists, else null.
  TrayFlyout* flyout() const { return flyout_; }
  // The layer's size when it was last laid out outside the flyout form.
  QSize appSize() const { return appSize_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void sync();
  bool inFlyoutForm() const;

  QPointer<QWidget> app_;
  QPointer<DashboardController> controller_;
  QPointer<HostWindowShell> shell_;
  QMetaObject::Connection shellWatch_;
  QPointer<TrayFlyout> flyout_;
  QSize appSize_;
};

}  // namespace app::ui
