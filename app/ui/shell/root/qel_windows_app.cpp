#include "app/ui/shell/root/qel_windows_app.h"

#include "app/controller/dashboard_controller.h"
#include "app/services/settings/ui_settings.h"
#include "app/ui/shell/host/host_shell.h"
#include "app/ui/theme/qel_theme.h"

#include <QVBoxLayout>

namespace app::ui {

HostRoot::HostRoot(std::unique_ptr<DashboardController> controller, UiSettings& settings, QWidget* parent)
    : QWidget(parent), controller_(std::move(controller)) {
  setObjectName(QStringLiteral("host-root"));
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  controller_->init();
  connect(&settings, &UiSettings::changed, this, &HostRoot::build);
  // The tray shell (HostWindowShell) and the updater's new-version hook join the home with the tray.
  build();
}

HostShell* HostRoot::shell() const { return shell_; }

HostRoot::~HostRoot() {
  delete shell_.data();
  if (!controller_->isDisposed()) controller_->dispose();
}

void HostRoot::build() {
  // Every text and colour is read anew; the controller stays.
  delete shell_.data();
  shell_ = new HostShell(*controller_);
  layout()->addWidget(shell_);
}

QelWindowsApp::QelWindowsApp(std::unique_ptr<DashboardController> controller, UiSettings& settings, QWidget* parent)
    : QWidget(parent), settings_(settings) {
  setObjectName(QStringLiteral("app_root"));
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  // Connected before the home so the theme is in force when the home rebuilds.
  connect(&settings_, &UiSettings::changed, this, &QelWindowsApp::applyTheme);
  applyTheme();
  home_ = new HostRoot(std::move(controller), settings_);
  fill->addWidget(home_);
  // The tray flyout layer and the intro splash wrap the home with the tray and the splash.
}

void QelWindowsApp::applyTheme() { QelTheme::apply(QelTheme::data(settings_.light())); }

}  // namespace app::ui
