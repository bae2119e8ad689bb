// The application layer's entry point, called by the engine with its host.
#include <QCoreApplication>
#include <QDebug>
#include <QPointer>
#include <QElapsedTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "app/common/async.h"
#include "app/common/store/preferences.h"
#include "app/common/store/secret_storage.h"
#include "app/controller/dashboard_controller.h"
#include "app/link/auth/device_identity.h"
#include "app/link/discovery/net_interfaces.h"
#include "app/link/trust/blocked_devices.h"
#include "app/link/trust/wd_trust_store.h"
#include "app/services/desktop/shell/local_notifications.h"
#include "app/services/desktop/shell/tray_icon.h"
#include "app/services/links/ble_client.h"
#include "app/services/licenses/license_groups.h"
#include "app/services/links/wifi_direct_client.h"
#include "app/services/screen/encoder_gpu_pref.h"
#include "app/services/screen/stream_engine.h"
#include "app/services/settings/font_smoothing_guard.h"
#include "app/services/settings/ui_settings.h"
#include "app/services/update/app_updater.h"
#include "app/ui/camera/preview/camera_preview_panel.h"
#include "app/ui/kit/glyph_icons.h"
#include "app/ui/shell/root/qel_windows_app.h"
#include "app/ui/shell/root/start_steps.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_theme.h"
#include "engine/engine.h"

namespace app {
namespace {

// The program's own services.
ControllerDeps programDeps(engine::BinaryMessenger* messenger) {
  WifiDirectClient::createInstance(messenger, Preferences::user());
  BleClient::createInstance(messenger);
  EncoderGpuPref::createInstance(messenger, Preferences::user());
  ControllerDeps deps;
  deps.messenger = messenger;
  deps.clock = &Clock::system();
  deps.prefs = &Preferences::user();
  deps.secrets = &SecretStorage::user();
  deps.identity = &DeviceIdentity::instance();
  deps.trust = &WdTrustStore::instance();
  deps.blocked = &BlockedDevices::instance();
  deps.wifiDirect = &WifiDirectClient::instance();
  deps.ble = &BleClient::instance();
  deps.interfaces = &NetInterfaceSource::system();
  return deps;
}

// Runs the start steps, then owns the root view (and through its home the controller) for the
// life of the engine.
class Application : public engine::AppInstance {
 public:
  explicit Application(engine::AppHost* host) {
    // Errors nobody handled go to the main program's log, on a client of the hooks' own.
    errorLog_ = std::make_unique<StreamEngine>(host->messenger());
    // A failing write is printed, never handed back to the hooks (it would write again).
    installErrorHooks([log = errorLog_.get()](const QString& line) {
      spawn(log->appLog(line), [](const QString& error) { qDebug().noquote() << "[app-error] appLog:" << error; });
    });
    ui::QelGlyphs::registerLicenses(host->licenses());
    LicenseSources::use(&host->licenses(), &host->assets());
    // The camera preview reads the camera receiver's texture from the engine.
    ui::CameraPreviewPanel::useTextures(host->textures());
    UiSettings::setPaletteHook([](bool light) { QelColors::use(light); });
    UiSettings::instance().load();

    LaunchFlags flags;
    flags.minimised = LaunchFlags::minimisedIn(host->arguments());
    flags.closeAction = DashboardController::readCloseAction(Preferences::user());
    // The updater reads the outcome of an update installed before this start from the arguments;
    // once an installer has started it quits through the window shell's exit (the shell installs
    // it as the updater's exit hook).
    AppUpdater::createInstance(host->messenger());
    QStringList args;
    for (const std::string& arg : host->arguments()) args.append(QString::fromStdString(arg));
    // The outcome of an update installed before this start is told once the updater is ready.
    spawn(ui::initUpdater(AppUpdater::instance(), args));

    QWidget* window = host->view()->window();
    WindowOptions::applyTo(window, flags.minimised);
    runReadyStep(window, flags);
    // The window shows first: the fonts are for the view tree made below.
    QelFonts::registerFrom(host->assets().root() / "fonts");
    // Without a notification service later notifications fail, and are ignored.
    LocalNotifications::setup(QStringLiteral("QEL"));

    // A failure is ignored: the view tree starts all the same.
    spawn(DeviceIdentity::instance().init(), [](const QString&) {});

    // The intro plays on a normal start only: not minimised, not the start after an update.
    const bool showIntro = !flags.minimised && !parseLaunchResult(args);
    auto controller = std::make_unique<DashboardController>(programDeps(host->messenger()), flags.closeAction);
    // The tray icons are assets of the bundle.
    SystemTrayIcon::setAssetsRoot(host->assets().root());
    ui::HostRootOptions options;
    options.startHidden = flags.startHidden();
    options.window = window;
    root_ = new ui::QelWindowsApp(std::move(controller), UiSettings::instance(), host->view(), nullptr,
                                  std::move(options), showIntro);
    if (auto* layout = host->view()->layout()) layout->addWidget(root_);
  }
  // Quitting through the window shell (tray, close dialog, updater) destroys the window, and
  // with it the engine and this application: the controller is disposed here on that path too,
  // so streams stop and the devices are told before the program ends.
  ~Application() override {
    removeErrorHooks();
    LicenseSources::use(nullptr, nullptr);
    UiSettings::setPaletteHook(nullptr);
    ui::CameraPreviewPanel::useTextures(nullptr);
    if (!root_) return;
    DashboardController& controller = root_->home()->controller();
    controller.dispose();
    // The transports and discovery finish stopping before the program goes on to exit.
    QElapsedTimer waited;
    waited.start();
    while (!controller.disposeFinished() && waited.elapsed() < kStopWaitMs) {
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    // Also after a cast that ended since: the font smoothing goes back before the exit.
    spawn(FontSmoothingGuard::instance().restoreNow());
    delete root_.data();
  }

 private:
  static constexpr qint64 kStopWaitMs = 3'000;

  std::unique_ptr<StreamEngine> errorLog_;
  QPointer<ui::QelWindowsApp> root_;
};

}  // namespace
}  // namespace app

extern "C" __attribute__((visibility("default"))) engine::AppInstance* qel_app_entry_main(engine::AppHost* host) {
  if (!host || !host->view()) return nullptr;
  return new app::Application(host);
}
