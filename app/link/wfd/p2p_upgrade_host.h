#pragma once
// Moves a paired device's session onto Wi-Fi Direct: either the device owns the group and the
// PC joins it (Android-GO), or the PC runs the group and the device joins (PC-GO, role "wgo").
// One attempt at a time, limited to 70 s; in the PC-GO role later requests wait in a queue.
#include "app/common/clock.h"
#include "app/common/channel_call.h"
#include "app/link/wfd/p2p_upgrade_messages.h"
#include "engine/value.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace app {

class DeviceIdentity;
class Preferences;
class WdTrustStore;
class WifiDirectControl;

// What the host controller supplies.
struct P2pUpgradeActions {
  // One control line to the device's session; nothing when it has none.
  std::function<void(const QString& deviceId, const QString& text)> send;
  // In-app log line, also written to the native log.
  std::function<void(const QString& text)> log;
  // The Wi-Fi Direct route switch.
  std::function<bool()> isEnabled;
  // "wgo" (the PC owns the group) or "ago" (the device owns it).
  std::function<QString()> role;
  // The PC's host name, under which its group is seen.
  std::function<QString()> hostWdName;
  std::function<bool(const QString& deviceId)> isOnLan;
  std::function<bool(const QString& deviceId)> isOnUsb;
  // Some other device's session runs over Wi-Fi Direct.
  std::function<bool(const QString& deviceId)> otherOnWifiDirect;
  // The Wi-Fi Direct pairing dialog is open and owns the radio.
  std::function<bool()> pairingDialogOpen;
  // Re-checks the firewall rule and may advise the user about Wi-Fi after sleep.
  std::function<void()> reachabilityHint;
};

class P2pUpgradeHost {
 public:
  static constexpr qint64 kAttemptLimitMs = 70000;
  static constexpr qint64 kPollMs = 150;
  static constexpr qint64 kRefusalWatchMs = 300;
  static constexpr qint64 kQueueDelayMs = 300;
  static constexpr int kGroupStartPolls = 60;
  static constexpr int kAdvertisingPolls = 40;
  static constexpr int kPeerSearchPasses = 170;
  static constexpr int kRescanEvery = 53;
  static constexpr int kJoinPolls = 400;
  static constexpr int kClientPolls = 100;
  static constexpr int kTrustReportedIpFromPoll = 10;  // zero-based: the 11th poll
  static constexpr int kRefusalWatchPolls = 200;
  // Preference: JSON object device id -> Wi-Fi Direct peer id of its group.
  static constexpr const char* kPeerByDeviceKey = "wdPeerByDevice";

  P2pUpgradeHost(P2pUpgradeActions actions, WifiDirectControl& wifiDirect, WdTrustStore& trust,
                 DeviceIdentity& identity, Preferences& prefs, Clock& clock = Clock::system());
  ~P2pUpgradeHost();
  P2pUpgradeHost(const P2pUpgradeHost&) = delete;
  P2pUpgradeHost& operator=(const P2pUpgradeHost&) = delete;

  // A "P2P_" line from an authenticated device: hello, ready and failure lines are
  // handled, anything else (or an unreadable payload) is ignored.
  void onCommand(const QString& deviceId, const QString& name, const QString& line);
  // The device's session ended for good.
  void onDeviceGone(const QString& deviceId);
  // The user forgot the device; answers the peer id remembered for it.
  QCoro::Task<std::optional<QString>> forgetDevice(QString deviceId);
  // The route was switched off or its role changed.
  void cancelAll(const QString& logText);
  // Drops the device from the PC-run group when a client name was noted; errors ignored.
  QCoro::Task<void> dropWgoClient(QString deviceId);
  std::optional<QString> wgoClientName(const QString& deviceId) const;
  void noteWgoClient(const QString& deviceId, const QString& clientName);
  // Makes every running step inert; later lines are ignored.
  void dispose();

  // Read-only state.
  std::optional<QString> current() const { return current_; }
  std::optional<QString> lastUpgraded() const { return lastUpgraded_; }
  bool linkUp() const { return linkUp_; }
  bool pcGo() const { return pcGo_; }
  int generation() const { return generation_; }
  QStringList queued() const;

 private:
  struct Queued {
    QString id;
    QString name;
    P2pHello hello;
  };
  struct Peer {
    QString id;
    QString name;
  };

  QCoro::Task<void> onHello(QString id, QString name, P2pHello hello);
  QCoro::Task<bool> identityHolds(QString id, QString name, P2pHello hello, QByteArray* key);
  void startAttempt(const QString& id, const QString& name, const P2pHello& hello, const QByteArray& key, bool pcGo);
  QCoro::Task<void> goAndroid(int gen, QString id);
  QCoro::Task<void> goWindows(int gen, QString id);
  QCoro::Task<void> watchWgoFail(int gen);
  // Reads the PC-run group's status up to `polls` times, kPollMs apart, until `done` answers
  // true; a failed read is passed as none. False when the attempt went stale meanwhile.
  QCoro::Task<bool> pollWgo(int gen, int polls,
                            std::function<bool(int, const std::optional<engine::EncodableMap>&)> done);
  QCoro::Task<void> onReady(QString id, P2pReady ready);
  QCoro::Task<void> connect(int gen, QString id);
  QCoro::Task<std::optional<Peer>> findPeer(int gen, std::optional<QString> known);
  QCoro::Task<void> awaitWgoClient(int gen, QString id, QString clientIp);
  void onDeviceFail(const QString& id, const QString& reason);
  void abort(const QString& logText, const std::optional<QString>& reason);
  // Runs the oldest queued request 300 ms from now.
  void drainQueue();
  // Handles a hello (a new one, or a queued one whose turn came), then lets the queue run
  // when no attempt came of it.
  QCoro::Task<void> admit(Queued entry, bool fromQueue);
  void mark(const QString& text);
  void send(const QString& id, const QString& text);
  // P2P_GO with this attempt's nonce and the host's identity filled in.
  void sendGo(const QString& id, P2pGo go);
  void sendUp(const QString& id, const QString& hostIp);
  bool live(const std::shared_ptr<bool>& alive, int gen) const { return *alive && generation_ == gen; }

  nlohmann::ordered_json readPeers() const;
  void writePeers(const nlohmann::ordered_json& peers);
  std::optional<QString> rememberedPeer(const QString& id) const;
  void rememberPeerFor(const QString& id, const QString& peer);
  void forgetPeerOf(const QString& id);

  P2pUpgradeActions actions_;
  WifiDirectControl& wd_;
  WdTrustStore& trust_;
  DeviceIdentity& identity_;
  Preferences& prefs_;
  Clock& clock_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool disposed_ = false;

  std::optional<QString> current_;
  std::optional<QString> lastUpgraded_;
  int generation_ = 0;
  QString currentName_;
  QString wdName_;
  QString nonce_;
  QByteArray devicePk_;
  bool linkUp_ = false;
  bool pcGo_ = false;
  bool readySeen_ = false;
  qint64 stopwatchStart_ = 0;
  std::unique_ptr<TimerHandle> attemptTimer_;
  std::unique_ptr<TimerHandle> drainTimer_;
  // Every pause of every step; closed by dispose and destruction.
  SleepGroup sleeps_;
  QHash<QString, QString> groupClients_;
  QList<Queued> queue_;
};

}  // namespace app
