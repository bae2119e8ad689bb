#include "app/controller/routes/route_upkeep.h"

#include "app/controller/dashboard_controller.h"

namespace app {

RouteUpkeep::RouteUpkeep(ControllerContext& ctx) : ctx_(ctx) {}
RouteUpkeep::~RouteUpkeep() = default;

QCoro::Task<void> RouteUpkeep::tick() { co_return; }
void RouteUpkeep::onUsbTetherChanged() {}
void RouteUpkeep::onDeviceListChanged() { ctx_.notify(); }
QCoro::Task<void> RouteUpkeep::refreshLocalIps() { co_return; }
void RouteUpkeep::setAllowedFromDevice(const QString&, const QSet<TransportKind>&) {}
void RouteUpkeep::removeAllowed(const QString&) {}
std::optional<StreamRoute> RouteUpkeep::routeNow(const QString&, LogicalChannel) const { return std::nullopt; }
bool RouteUpkeep::isUsbLink(const QString&, LogicalChannel) const { return false; }
QString RouteUpkeep::peerIpOf(const QString&) const { return {}; }

bool DashboardController::usbEnabled() const { return routes_->switches.usb; }
bool DashboardController::lanEnabled() const { return routes_->switches.lan; }
bool DashboardController::wifiDirectEnabled() const { return routes_->switches.wifiDirect; }
QString DashboardController::wifiDirectRole() const { return routes_->switches.wifiDirectRole; }
void DashboardController::setLanEnabled(bool) {}
void DashboardController::setUsbEnabled(bool) {}
bool DashboardController::usbCableReady() const { return false; }
QCoro::Task<void> DashboardController::connectUsbCable() { co_return; }
void DashboardController::stopUsbRetry() {}
std::optional<qint64> DashboardController::usbRetryAt() const { return std::nullopt; }
bool DashboardController::usbTethered() const { return false; }
void DashboardController::requestRouteSwitch(const QString&, TransportKind) {}
std::optional<QSet<TransportKind>> DashboardController::routesAllowedOf(const QString&) const { return std::nullopt; }
void DashboardController::setRoutesAllowed(const QString&, const QSet<TransportKind>&) {}
QCoro::Task<void> DashboardController::refreshLocalIps() { co_await routes_->refreshLocalIps(); }
QStringList DashboardController::localIps() const { return {}; }
QString DashboardController::localIp() const { return {}; }
void DashboardController::selectLocalIp(const std::optional<QString>&) {}
QCoro::Task<void> DashboardController::lowerTetheringPriority() { co_return; }

}  // namespace app
