#pragma once
// Client of the native Wi-Fi Direct plugin: peer scan and join, rejoin, the PC-run group
// ("wgo" role), the Wi-Fi station frequency and the memory of the last peer.
#include "app/link/wfd/wifi_direct_control.h"
#include "engine/app_channel.h"
#include "engine/value.h"

#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace app {

class Preferences;

class WifiDirectClient : public QObject, public WifiDirectControl {
  Q_OBJECT

 public:
  static constexpr const char* kChannel = "com.qel/wifi_direct";
  static constexpr const char* kLastPeerKey = "wdLastPeerId";
  static constexpr int kRejoinWindowMs = 90000;

  // Failures of the channel (an error reply such as "noid", or no plugin) throw
  // ChannelError unless an operation says otherwise.
  WifiDirectClient(engine::BinaryMessenger* messenger, Preferences& prefs, QObject* parent = nullptr);
  ~WifiDirectClient() override;

  // The process-wide client; createInstance runs once at start with the engine's messenger.
  static void createInstance(engine::BinaryMessenger* messenger, Preferences& prefs);
  // Throws std::logic_error before createInstance.
  static WifiDirectClient& instance();

  // True while the manual Wi-Fi Direct dialog is open (it owns the radio meanwhile).
  bool dialogOpen() const { return dialogOpen_; }
  void setDialogOpen(bool open) { dialogOpen_ = open; }

  QCoro::Task<void> scanPeers() override;
  QCoro::Task<void> stopScan() override;
  // The map elements of the reply (text keys kept); empty for a missing reply.
  QCoro::Task<QList<WdMap>> peerList() override;
  // Warns about the hotspot first; a missing reply counts as true.
  QCoro::Task<bool> connectPeer(QString id) override;
  // A missing reply counts as false. A negative window counts as 0.
  QCoro::Task<bool> rejoinPeer(QString id, qint64 windowMs = kRejoinWindowMs);
  QCoro::Task<void> disconnectPeer() override;
  // Empty for a missing reply.
  QCoro::Task<WdMap> clientStatus() override;
  // False for a missing reply and on any failure.
  QCoro::Task<bool> hotspotOn();
  // MHz; 0 for a missing reply or a value that is not a frequency.
  QCoro::Task<int> staFreqMhz() override;
  // Warns about the hotspot first; a missing reply counts as false.
  QCoro::Task<bool> wgoStart() override;
  QCoro::Task<void> wgoStop();
  QCoro::Task<WdMap> wgoStatus() override;
  QCoro::Task<void> wgoExpect(QString name) override;
  // Clients dropped; 0 for a missing reply or a value that is not a count.
  QCoro::Task<int> wgoDrop(QString name) override;
  QCoro::Task<void> wgoForget(QString name) override;

  // The last peer joined (preference); none when unset or unreadable.
  std::optional<QString> lastPeer() const;
  // Failures of the store are ignored.
  void rememberPeer(const QString& id) override;
  void forgetPeer() override;

 Q_SIGNALS:
  // The Windows mobile hotspot is on before a Wi-Fi Direct operation.
  void hotspotBlocking();

 private:
  QCoro::Task<void> warnIfHotspot();
  QCoro::Task<engine::EncodableValue> call(std::string method, engine::EncodableValue args = {});

  std::shared_ptr<engine::AppChannel> channel_;
  Preferences& prefs_;
  bool dialogOpen_ = false;
};

}  // namespace app
