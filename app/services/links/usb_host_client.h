#pragma once
// The application layer's client of the USB host plugin for the user's own actions: lists the
// devices, switches an Android device into accessory mode and reads the USB state.
#include "app/common/clock.h"
#include "engine/app_channel.h"

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>
#include <utility>

namespace app {

// A USB device to try, by vendor and product id.
struct UsbCandidate {
  int vid = 0;
  int pid = 0;
  bool operator==(const UsbCandidate&) const = default;
  // Already in accessory mode (0x18D1 with 0x2D00 or 0x2D01).
  bool isAccessory() const;
  // "vid:pid" in decimal, the retry policy's key.
  QString key() const;
};

class UsbHostClient {
 public:
  static constexpr const char* kChannel = "com.qel/usb_host";
  static constexpr int kGoogleVendorId = 0x18D1;
  static constexpr qint64 kReplugPollMs = 500;
  static constexpr int kReplugTries = 12;

  explicit UsbHostClient(engine::BinaryMessenger* messenger, Clock& clock = Clock::system());

  // The plugin's status map; none when the call failed (a reply that is no map reads as empty).
  QCoro::Task<std::optional<engine::EncodableMap>> status();
  // Devices flagged Android, then devices already in accessory mode. Throws ChannelError.
  QCoro::Task<QList<UsbCandidate>> findAutoCandidates();
  // Asks the plugin to open the device as an accessory: (started, status text).
  QCoro::Task<std::pair<bool, QString>> connectDevice(int vid, int pid);
  // The user's "connect the cable": picks a device, re-plugs a Google one softly, connects.
  QCoro::Task<std::pair<bool, QString>> connectAndroidDevice();

  // The candidates of a "listDevices" reply, in that order, without repeats.
  static QList<UsbCandidate> autoCandidates(const engine::EncodableValue& devices);
  // "Đang bắt tay USB với thiết bị 18D1:2D01…"
  static QString handshakeText(int vid, int pid);
  // connectAndroidDevice's texts when no device was found, and when a re-plugged one did not
  // come back.
  static QString noDeviceText();
  static QString noReturnText();

 private:
  engine::AppChannel channel_;
  Clock& clock_;
};

}  // namespace app
