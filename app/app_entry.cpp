// The application layer's entry point, called by the engine with its host.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "app/common/store/preferences.h"
#include "app/common/store/secret_storage.h"
#include "app/controller/dashboard_controller.h"
#include "app/link/auth/device_identity.h"
#include "app/link/discovery/net_interfaces.h"
#include "app/link/trust/blocked_devices.h"
#include "app/link/trust/wd_trust_store.h"
#include "app/services/links/ble_client.h"
#include "app/services/links/wifi_direct_client.h"
#include "app/services/screen/encoder_gpu_pref.h"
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

// Owns the root view and the controller for the life of the engine.
class Application : public engine::AppInstance {
 public:
  explicit Application(engine::AppHost* host) {
    controller_ = std::make_unique<DashboardController>(programDeps(host->messenger()),
                                                        DashboardController::readCloseAction(Preferences::user()));
    root_ = new QWidget(host->view());
    root_->setObjectName("app_root");
    if (auto* layout = host->view()->layout()) layout->addWidget(root_);
    controller_->init();
  }
  ~Application() override {
    controller_->dispose();
    // The transports and discovery finish stopping before the program goes on to exit.
    QElapsedTimer waited;
    waited.start();
    while (!controller_->disposeFinished() && waited.elapsed() < kStopWaitMs) {
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    controller_.reset();
    delete root_.data();
  }

 private:
  static constexpr qint64 kStopWaitMs = 3'000;

  std::unique_ptr<DashboardController> controller_;
  QPointer<QWidget> root_;
};

}  // namespace
}  // namespace app

extern "C" __attribute__((visibility("default"))) engine::AppInstance* qel_app_entry_main(engine::AppHost* host) {
  if (!host || !host->view()) return nullptr;
  return new app::Application(host);
}
