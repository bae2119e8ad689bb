#pragma once
// The route layer: the route switches, moving the sessions of a route switched off, the 2 s
// upkeep of the USB accessory link and of the reverse dial, tethering, and route lookups.
#include "app/controller/core/controller_context.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>

namespace app {

// The user's route switches, as stored under "transport_usb", "transport_lan",
// "transport_p2p" and "transport_p2p_role".
struct RouteSwitches {
  bool usb = true;
  bool lan = true;
  bool wifiDirect = true;
  QString wifiDirectRole = QStringLiteral("wgo");
};

// The route a device's stream runs on: its session keys, its IPv4 address, the USB flag.
struct StreamRoute {
  std::shared_ptr<const Auth2Keys> keys;
  QString peerIp;
  bool usb = false;
};

class RouteUpkeep {
 public:
  explicit RouteUpkeep(ControllerContext& ctx);
  ~RouteUpkeep();

  RouteSwitches switches;

  // The 2 s upkeep.
  QCoro::Task<void> tick();
  void onUsbTetherChanged();
  void onDeviceListChanged();
  QCoro::Task<void> refreshLocalIps();

  // A device's own "ROUTES_ALLOW:" list; a session's end removes it.
  void setAllowedFromDevice(const QString& deviceId, const QSet<TransportKind>& kinds);
  void removeAllowed(const QString& deviceId);

  std::optional<StreamRoute> routeNow(const QString& deviceId, LogicalChannel channel) const;
  bool isUsbLink(const QString& deviceId, LogicalChannel channel) const;
  QString peerIpOf(const QString& deviceId) const;

 private:
  ControllerContext& ctx_;
};

}  // namespace app
