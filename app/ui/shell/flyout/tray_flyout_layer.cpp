#include "app/ui/shell/flyout/tray_flyout_layer.h"

#include "app/common/async.h"
#include "app/controller/dashboard_controller.h"
#include "app/ui/connection/window/connection_window.h"
#include "app/ui/shell/flyout/tray_flyout.h"
#include "app/ui/shell/settings/settings_dialog.h"
#include "app/ui/shell/window/host_window_shell.h"

namespace app::ui {

TrayFlyoutLayer::TrayFlyoutLayer(QWidget* app, DashboardController& controller, QWidget* parent)
    : QWidget(parent), app_(app), controller_(&controller) {
  setObjectName(QStringLiteral("tray-flyout-layer"));
  if (app_) {
    app_->setParent(this);
    app_->show();
  }
}

TrayFlyoutLayer::~TrayFlyoutLayer() {
  QObject::disconnect(shellWatch_);
  delete flyout_.data();
}

void TrayFlyoutLayer::setShell(HostWindowShell* shell) {
  if (shell == shell_) return;
  QObject::disconnect(shellWatch_);
  shell_ = shell;
  if (shell_) shellWatch_ = connect(shell_, &HostWindowShell::flyoutOpenChanged, this, [this] { sync(); });
  sync();
}

bool TrayFlyoutLayer::inFlyoutForm() const { return shell_ && shell_->flyoutOpen() && controller_; }

void TrayFlyoutLayer::sync() {
  if (inFlyoutForm()) {
    if (flyout_) return;
    // The app keeps the size it had; it is neither painted nor given input meanwhile.
    if (app_) app_->hide();
    QPointer<DashboardController> c = controller_;
    TrayFlyoutActions actions;
    actions.settings = [c](QPointer<QWidget> context) {
      if (c && context) app::spawn(showQelSettingsDialog(context, *c));
    };
    actions.qr = [c](QPointer<QWidget> context) {
      if (!c || !context) return;
      ConnectionWindowArgs args;
      args.qr = true;
      showConnectionWindow(context.data(), c.data(), args);
    };
    actions.device = [c](QPointer<QWidget> context, QString deviceId, bool connect) {
      if (!c || !context) return;
      ConnectionWindowArgs args;
      args.deviceId = deviceId;
      args.connectNow = connect;
      showConnectionWindow(context.data(), c.data(), args);
    };
    flyout_ = new TrayFlyout(*controller_, *shell_, std::move(actions), this);
    flyout_->setGeometry(rect());
    flyout_->show();
    flyout_->raise();
    return;
  }
  if (flyout_) {
    // Often called from inside one of the flyout's own handlers: it goes once they have returned.
    flyout_->hide();
    flyout_->deleteLater();
    flyout_ = nullptr;
  }
  if (app_) {
    app_->setGeometry(rect());
    appSize_ = size();
    app_->show();
  }
}

void TrayFlyoutLayer::resizeEvent(QResizeEvent* e) {
  if (flyout_) {
    flyout_->setGeometry(rect());
  } else if (app_) {
    appSize_ = size();
    app_->setGeometry(rect());
  }
  QWidget::resizeEvent(e);
}

}  // namespace app::ui
