#pragma once
// The route layer: the route switches, moving the sessions of a route switched off, the 2 s
// upkeep of the USB accessory link and of the reverse dial, tethering, and route lookups.
#include "app/common/channel_call.h"
#include "app/common/rate_gate.h"
#include "app/controller/core/controller_context.h"

#include <QDBusConnection>
#include <QHostAddress>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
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
  bool operator==(const StreamRoute&) const = default;
};

// Whether the PC may dial an address a device asked for: the private ranges (10/8,
// 172.16/12, 192.168/16, which hold the Wi-Fi Direct and hotspot ranges) and link-local.
bool isReverseDialAddress(const QHostAddress& address);

class RouteUpkeep {
 public:
  // Time a device gets to move off a route switched off before its link is closed.
  static constexpr qint64 kMoveWaitMs = 1'500;
  // Least time between two reverse dials of one device (and two refusal lines).
  static constexpr qint64 kRevDialGapMs = 20'000;
  static constexpr int kMaxRevDialAddresses = 4;
  // Longest wait for the change of the tethering route, whose authorisation prompt waits for the
  // user, and for each other question to NetworkManager.
  static constexpr qint64 kTetherLimitMs = 180'000;
  static constexpr qint64 kTetherCallLimitMs = 10'000;

  explicit RouteUpkeep(ControllerContext& ctx);
  ~RouteUpkeep();

  RouteSwitches switches;
  bool usbCableReady = false;
  QStringList localIps;
  std::optional<QString> selectedLocalIp;

  // The switches as stored, once read at start.
  void loadSwitches(const RouteSwitches& stored) { switches = stored; }
  // The switches from the screens.
  void setLanEnabled(bool on);
  void setUsbEnabled(bool on);
  // Asks the devices on the route to move, waits 1.5 s and closes those still on it.
  QCoro::Task<void> dropTransportSessions(TransportKind kind, QString label);
  // Writes the four switches to the preferences; a failure is ignored.
  void saveTransportToggles();

  // The 2 s upkeep: the reverse dial without waiting, the USB accessory step, and the
  // retry time published on a change.
  QCoro::Task<void> tick();
  QCoro::Task<void> tickReverseDial();
  QCoro::Task<void> tickUsbAoaAutoConnect();
  // When the next automatic USB attempt may come (wall-clock ms), or none.
  std::optional<qint64> usbRetryAt() const;
  QCoro::Task<void> connectUsbCable();
  void stopUsbRetry();

  void onUsbTetherChanged();
  bool tetherLowered() const { return tetherLowered_; }
  // Raises the route metric of the tethering connections through NetworkManager; where it does
  // not run, says so. Started by the tethering notice's button.
  QCoro::Task<void> lowerTetheringPriority();
  // Where NetworkManager is asked (the system bus unless set).
  void setNetworkManagerBus(std::function<QDBusConnection()> bus) { nmBus_ = std::move(bus); }
  void onDeviceListChanged();

  void requestRouteSwitch(const QString& deviceId, TransportKind kind);
  void setRoutesAllowed(const QString& deviceId, const QSet<TransportKind>& kinds);
  std::optional<QSet<TransportKind>> routesAllowedOf(const QString& deviceId) const;
  // A device's own "ROUTES_ALLOW:" list; a session's end removes it.
  void setAllowedFromDevice(const QString& deviceId, const QSet<TransportKind>& kinds);
  void removeAllowed(const QString& deviceId);

  QCoro::Task<void> refreshLocalIps();
  QString localIp() const;
  void selectLocalIp(const std::optional<QString>& address);

  std::optional<StreamRoute> routeNow(const QString& deviceId, LogicalChannel channel) const;
  bool isUsbLink(const QString& deviceId, LogicalChannel channel) const;
  QString peerIpOf(const QString& deviceId) const;

 private:
  void setUsbCableReady(bool ready);
  bool usbSessionRuns() const;
  void clearCableNotices();
  void onUsbGaveUp(const QString& key, const QString& reason);
  // Logs why a device's request to be dialled was refused, at most once per 20 s per device.
  void refuseRevDial(const QString& deviceId, const QString& line);

  ControllerContext& ctx_;
  SleepGroup sleeps_;
  std::optional<qint64> usbRetryShown_;
  bool usbAutoBusy_ = false;
  bool usbAdbWarned_ = false;
  bool usbDeniedWarned_ = false;
  bool usbDriverHintShown_ = false;
  QSet<QString> usbGaveUpReported_;
  bool revDialBusy_ = false;
  RateGate revDialLastAt_{kRevDialGapMs};
  RateGate revRefusedAt_{kRevDialGapMs};
  bool tetherLowered_ = false;
  bool tetherLowering_ = false;
  std::function<QDBusConnection()> nmBus_;
  std::map<QString, QSet<TransportKind>> routesAllowed_;
};

}  // namespace app
