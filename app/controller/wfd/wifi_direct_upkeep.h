#pragma once
// The Wi-Fi Direct route of the controller: the in-session upgrade host, the route and role
// switches, the Bluetooth LE advertisement of the host-info record and its 10 s upkeep, the
// 15 s alive mark and the rejoin at start, the lifetimes of Wi-Fi Direct sessions and the hint
// about a Wi-Fi card stuck after sleep, the hotspot warning and the firewall check.
//
// Owned by the controller and made with it; it owns the upgrade host. Its timers end at
// cancelTimers (the first step of the controller's dispose); its tasks check the disposed flag
// after every wait and its own life flag, so none acts on a unit that is gone.
#include "app/common/channel_call.h"
#include "app/controller/core/controller_context.h"

#include <QMetaObject>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>

namespace app {

class FirewallGuard;

class WifiDirectUpkeep {
 public:
  static constexpr qint64 kAliveMarkMs = 15'000;
  static constexpr qint64 kFirewallStartMs = 4'000;
  static constexpr qint64 kBleRefreshMs = 10'000;
  static constexpr qint64 kRejoinPollMs = 2'000;
  static constexpr int kRejoinPolls = 50;
  static constexpr int kRejoinWindowMs = 90'000;
  static constexpr qint64 kHotspotNoticeGapMs = 60'000;
  static constexpr qint64 kFirewallNoticeGapMs = 600'000;
  static constexpr qint64 kFirewallMaxAgeMs = 300'000;
  // A Wi-Fi Direct session at most this long, back on Wi-Fi within kRecentEndMs of its end, and
  // not within kIntentNearMs of the host's own change, counts as unstable.
  static constexpr qint64 kShortLifeMs = 90'000;
  static constexpr qint64 kRecentEndMs = 60'000;
  static constexpr qint64 kIntentNearMs = 15'000;
  static constexpr const char* kLastAliveKey = "wd.lastAliveMs";

  explicit WifiDirectUpkeep(ControllerContext& ctx);
  ~WifiDirectUpkeep();
  WifiDirectUpkeep(const WifiDirectUpkeep&) = delete;
  WifiDirectUpkeep& operator=(const WifiDirectUpkeep&) = delete;

  // ---- the controller's calls ----
  // From init: the hotspot listener, the 4 s firewall check and the 15 s alive mark.
  void start();
  // From init once the route switches are loaded: the rejoin (role "ago") and advertising.
  void startAfterSwitches();
  void setWifiDirectEnabled(bool on);
  void setWifiDirectRole(const QString& role);
  bool releaseWifiDirect(const QString& keepId);
  void noteWgoClient(const QString& deviceId, const QString& clientName);
  // The first step of dispose: the timers and the hotspot listener.
  void cancelTimers();
  // Later in dispose: the upgrade host and the advertisement.
  void dispose();

  // ---- Bluetooth LE ----
  QCoro::Task<void> startBleAdvertise();
  QCoro::Task<QString> buildBleHostInfo();
  QCoro::Task<QStringList> bleLanIps();
  QCoro::Task<void> refreshBleHostInfo();
  QCoro::Task<void> checkBleRadio();
  const QString& bleHostInfo() const { return bleHostInfo_; }
  bool bleRefreshRunning() const { return bleRefreshTimer_ != nullptr; }

  // ---- alive mark and rejoin ----
  QCoro::Task<void> markWdAlive();
  QCoro::Task<void> rejoinWifiDirect();
  // The stored mark; none when absent, unreadable, not positive or in the future.
  std::optional<qint64> lastAliveMark() const;

  // ---- intents, leaving the group, session lifetimes ----
  qint64 noteWdIntent();
  QCoro::Task<void> forgetWifiDirect(QString reason);
  void onWdSessionReplaced(const QString& deviceId, TransportKind kind);
  void onWdSessionDropped(const QString& deviceId);
  // The device's session ended for good.
  void onWdSessionEnded(const QString& deviceId);
  QCoro::Task<void> maybeHintWifiAfterSleep(QString reason);

  // ---- hotspot and firewall ----
  void onHotspotBlocking();
  QCoro::Task<void> firewallStartup();
  QCoro::Task<void> checkFirewall(bool force = false);

  std::optional<qint64> wdIntentAt() const { return wdIntentAt_; }
  qint64 lastResumeCount() const { return lastResumeCount_; }
  qint64 bleRadioBounces() const { return bleRadioBounces_; }

 private:
  struct Ended {
    qint64 at = 0;
    qint64 life = 0;
  };

  void makeUpgrade();
  FirewallGuard& firewall() const;
  bool sessionOver(const QString& deviceId, TransportKind kind) const;
  bool anySessionOver(TransportKind kind) const;
  QCoro::Task<void> switchOffSteps();
  QCoro::Task<void> roleSteps(bool pcOwnedBefore);
  QCoro::Task<void> bleTick();
  QCoro::Task<void> onUnreachable();
  // Writes the text to the in-app log and, as it stands, to the main program's log.
  void logBoth(const QString& line);

  ControllerContext& ctx_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<P2pUpgradeHost> p2p_;
  SleepGroup sleeps_;

  QString bleHostInfo_;
  std::unique_ptr<TimerHandle> bleRefreshTimer_;
  bool bleTickBusy_ = false;
  qint64 bleRadioBounces_ = 0;
  bool bleDeniedShown_ = false;
  std::optional<qint64> hotspotNoticeAt_;
  std::optional<qint64> firewallNoticeAt_;
  std::map<QString, qint64> wdSessionSince_;
  std::map<QString, Ended> wdSessionEnded_;
  std::optional<qint64> wdIntentAt_;
  qint64 lastResumeCount_ = 0;

  std::unique_ptr<TimerHandle> firewallTimer_;
  std::unique_ptr<TimerHandle> aliveTimer_;
  QMetaObject::Connection hotspotConnection_;
};

}  // namespace app
