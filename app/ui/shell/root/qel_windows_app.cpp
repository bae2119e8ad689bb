#include "app/ui/shell/root/qel_windows_app.h"

#include "app/common/async.h"
#include "app/common/text/log_safe.h"
#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/l10n/bidi.h"
#include "app/services/desktop/shell/local_notifications.h"
#include "app/services/settings/ui_settings.h"
#include "app/services/update/app_updater.h"
#include "app/ui/shell/flyout/tray_flyout.h"
#include "app/ui/shell/flyout/tray_flyout_layer.h"
#include "app/ui/shell/host/host_shell.h"
#include "app/ui/shell/intro/intro_splash.h"
#include "app/ui/shell/update/update_views.h"
#include "app/ui/theme/qel_theme.h"

#include <QVBoxLayout>

namespace app::ui {

namespace {

// The release's label is the server's text: one plain line of bounded length.
constexpr qsizetype kLabelMaxChars = 120;

}  // namespace

void ShellSlot::set(HostWindowShell* shell) {
  if (shell_.data() == shell) return;
  shell_ = shell;
  Q_EMIT changed(shell);
}

ShellSlot& ShellSlot::instance() {
  static ShellSlot slot;
  return slot;
}

HostRoot::HostRoot(std::unique_ptr<DashboardController> controller, UiSettings& settings, QWidget* parent,
                   AppUpdater* updater, HostRootOptions options)
    : QWidget(parent), controller_(std::move(controller)), updater_(updater ? *updater : AppUpdater::instance()) {
  setObjectName(QStringLiteral("host-root"));
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  controller_->init();
  connect(&settings, &UiSettings::changed, this, &HostRoot::build);
  QPointer<HostRoot> self(this);
  // Dialogs the shell opens for the flyout go over the home while it is there.
  HostWindowShellDeps shellDeps = std::move(options.shell);
  if (!shellDeps.updater) shellDeps.updater = &updater_;
  windowShell_ = std::make_unique<HostWindowShell>(
      *controller_, options.window ? options.window : window(), [self] { return QPointer<QWidget>(self.data()); },
      std::move(shellDeps));
  // Not awaited: the tray icon may come after the window.
  spawn(windowShell_->init(options.startHidden));
  updater_.setNewVersionHook([self](const UpdateManifest& manifest) {
    if (self) self->toastNewVersion(manifest);
  });
  build();
  QPointer<HostWindowShell> shell(windowShell_.get());
  postToLoop(this, [shell] {
    if (shell) ShellSlot::instance().set(shell);
  });
}

HostShell* HostRoot::shell() const { return shell_; }

HostRoot::~HostRoot() {
  updater_.setNewVersionHook(nullptr);
  if (ShellSlot::instance().shell() == windowShell_.get()) ShellSlot::instance().set(nullptr);
  delete shell_.data();
  windowShell_->dispose();
  if (!controller_->isDisposed()) controller_->dispose();
  windowShell_.reset();
}

QString HostRoot::newVersionTitle() {
  return app::tr(QStringLiteral("Có bản QEL mới"), QStringLiteral("QEL update available"));
}

QString HostRoot::newVersionText(const UpdateManifest& manifest) {
  const QString label = app::logSafe(manifest.label.isEmpty() ? manifest.version : manifest.label, kLabelMaxChars);
  return app::isolated(label) +
         app::tr(QStringLiteral(" — bấm để xem và cập nhật."), QStringLiteral(" — click to review and update."));
}

void HostRoot::toastNewVersion(const UpdateManifest& manifest) {
  QPointer<HostRoot> self(this);
  // A notification that cannot be shown is dropped.
  LocalNotifications::showClickable(newVersionTitle(), newVersionText(manifest), false, [self] {
    if (self) self->openOffer();
  });
}

void HostRoot::openOffer() {
  windowShell_->showWindow();
  if (controller_->isDisposed() || !updater_.badge()) return;
  spawn(showUpdateDialog(QPointer<QWidget>(this), *controller_, updater_));
}

std::optional<QString> updateResultText(const std::optional<UpdateLaunchResult>& result,
                                        const std::optional<AppVersion>& running) {
  if (!result) return std::nullopt;
  if (result->succeeded) {
    const QString version = running ? running->text() : QString();
    return app::tr(QStringLiteral("QEL đã cập nhật lên %1."), QStringLiteral("QEL was updated to %1.")).arg(version);
  }
  return app::tr(QStringLiteral("Cài bản mới chưa xong (mã %1). Thử lại trong Cài đặt → Cập nhật."),
                 QStringLiteral("The update did not finish (code %1). Retry from Settings → Updates."))
      .arg(result->code);
}

QCoro::Task<void> initUpdater(AppUpdater& updater, QStringList args) {
  static bool told = false;
  // Named first: GCC 12 destroys temporaries of a co_await expression twice.
  auto starting = updater.init(std::move(args));
  co_await std::move(starting);
  if (told) co_return;
  const std::optional<QString> text = updateResultText(updater.launchResult(), updater.currentVersion());
  if (!text) co_return;
  told = true;
  // A notification that cannot be shown is dropped.
  LocalNotifications::show(QStringLiteral("QEL"), *text, true);
}

void HostRoot::build() {
  // Every text and colour is read anew; the controller and the user's choices on the screen stay.
  QPointer<HostShell> before = shell_;
  shell_ = new HostShell(*controller_, windowShell_.get());
  if (before) shell_->takeOver(*before);
  delete before.data();
  layout()->addWidget(shell_);
}

QelWindowsApp::QelWindowsApp(std::unique_ptr<DashboardController> controller, UiSettings& settings, QWidget* parent,
                             AppUpdater* updater, HostRootOptions options, bool showIntro)
    : QWidget(parent), settings_(settings) {
  setObjectName(QStringLiteral("app_root"));
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  // Connected before the home so the theme is in force when the home rebuilds.
  connect(&settings_, &UiSettings::changed, this, &QelWindowsApp::applyTheme);
  applyTheme();
  // The shell drives the top-level window this root lies in.
  if (!options.window) options.window = window();
  home_ = new HostRoot(std::move(controller), settings_, nullptr, updater, std::move(options));
  layer_ = new TrayFlyoutLayer(home_, home_->controller());
  // The intro gate wraps the layer, which wraps the home.
  fill->addWidget(new QelIntroGate(layer_, showIntro));
  // The layer follows the shell in the slot: there from the first turn after the home's set-up.
  connect(&ShellSlot::instance(), &ShellSlot::changed, this, [this](HostWindowShell* shell) {
    layer_->setShell(shell == &home_->windowShell() ? shell : nullptr);
  });
  if (ShellSlot::instance().shell() == &home_->windowShell()) layer_->setShell(&home_->windowShell());
}

QelWindowsApp::~QelWindowsApp() {
  disconnect(&ShellSlot::instance(), nullptr, this, nullptr);
  // The flyout reads the home's controller and shell: it goes before the home.
  layer_->setShell(nullptr);
  for (TrayFlyout* flyout : layer_->findChildren<TrayFlyout*>(Qt::FindDirectChildrenOnly)) delete flyout;
  delete layer_;
}

void QelWindowsApp::applyTheme() { QelTheme::apply(QelTheme::data(settings_.light())); }

}  // namespace app::ui
