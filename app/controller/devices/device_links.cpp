#include "app/controller/devices/device_links.h"

#include "app/controller/core/controller_prefs.h"

namespace app {

DeviceLinks::DeviceLinks(ControllerContext& ctx) : ctx_(ctx) {}
DeviceLinks::~DeviceLinks() = default;

bool DeviceLinks::acceptTcp(const QString&, const QString&, const QString&) { return false; }
bool DeviceLinks::acceptUsb(const QString&, const QString&, const QString&) { return false; }
SessionAuthHost::Functions DeviceLinks::authFunctions() { return {}; }
void DeviceLinks::onLinkEvent(const DeviceLinkEvent&) {}
void DeviceLinks::finalizeDisconnect(const QString&) {}
void DeviceLinks::stopReconnectWait(const QString&) {}
void DeviceLinks::cancelTimers() {}
void DeviceLinks::cancelAutoScreenTimers() {}
void DeviceLinks::dispose() {}

std::optional<QString> DashboardController::outdatedDevicePrompt() const { return links_->outdatedDevicePrompt; }
std::optional<ConnectedToast> DashboardController::deviceConnected() const { return links_->deviceConnected; }
QSet<QString> DashboardController::reconnecting() const { return links_->reconnecting; }
std::optional<qint64> DashboardController::reconnectDeadline(const QString& deviceId) const {
  auto it = links_->reconnectDeadlines.find(deviceId);
  if (it == links_->reconnectDeadlines.end()) return std::nullopt;
  return it->second;
}
bool DashboardController::isConnected(const QString& deviceId) const { return ctx_.linkOf.count(deviceId) != 0; }
void DashboardController::stopReconnectWait(const QString& deviceId) { links_->stopReconnectWait(deviceId); }
QStringList DashboardController::knownDevices() const { return prefs_->knownDevices(); }

}  // namespace app
