#pragma once
// Client of the native Bluetooth LE plugin: advertisement of the host-info record, the
// served state, and the status that carries the devices' requests.
#include "engine/app_channel.h"
#include "engine/value.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

namespace app {

class BleClient {
 public:
  static constexpr const char* kChannel = "com.qel/ble";

  // Every failure of the channel throws ChannelError.
  explicit BleClient(engine::BinaryMessenger* messenger);
  virtual ~BleClient();

  // The process-wide client; createInstance runs once at start with the engine's messenger.
  static void createInstance(engine::BinaryMessenger* messenger);
  // Throws std::logic_error before createInstance.
  static BleClient& instance();

  QCoro::Task<void> startAdvertise(QString hostInfo);
  QCoro::Task<void> setHostInfo(QString hostInfo);
  QCoro::Task<void> stopAdvertise();
  // The state text is a JSON object built by the Wi-Fi Direct dialog.
  QCoro::Task<void> setState(QString state);
  // The status map (text keys); empty for a missing reply. Keys read here:
  // "clientReqs" (list of JSON texts), "radioBounces" (int), "radioDenied" (bool).
  QCoro::Task<engine::EncodableMap> status();

 private:
  std::shared_ptr<engine::AppChannel> channel_;
};

}  // namespace app
