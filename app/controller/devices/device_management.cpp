// The user's operations on devices: disconnect, forget, block, pairing codes, device lists.
#include "app/controller/dashboard_controller.h"

namespace app {

QCoro::Task<void> DashboardController::disconnectDevice(QString) { co_return; }
QCoro::Task<void> DashboardController::forgetDevice(QString) { co_return; }
QCoro::Task<void> DashboardController::blockDevice(QString, QString) { co_return; }
QCoro::Task<void> DashboardController::unblockDevice(QString) { co_return; }
QCoro::Task<PairSubmitResult> DashboardController::submitPairingCode(QString code) {
  co_return co_await ctx_.auth->submitCode(code);
}
void DashboardController::cancelPairing() {}
void DashboardController::blockPairing() {}
void DashboardController::primePairingCode(const QString&, const QString&) {}
std::optional<PairingPrompt> DashboardController::pairingPrompt() const { return ctx_.auth->prompt(); }
void DashboardController::dismissOutdatedPrompt() {}
QList<PairedDevice> DashboardController::pairedDevices() const { return {}; }
QList<DiscoveredDevice> DashboardController::discoveredDevices() const { return ctx_.discovery->devices(); }
QString DashboardController::qrPayload() const { return {}; }
void DashboardController::requestConnectDevice(const QString&, const QString&) {}

}  // namespace app
