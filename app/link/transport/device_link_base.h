#pragma once
// What every control link keeps: the device it belongs to, where it came from, its state.
#include "app/link/transport/transport.h"

namespace app {

class DeviceLinkBase : public DeviceLink {
 public:
  QString deviceId() const override { return deviceId_; }
  QString displayName() const override { return displayName_; }
  QString remoteHost() const override { return remoteHost_; }
  TransportState state() const override { return state_; }

 protected:
  DeviceLinkBase(QString deviceId, QString displayName, QString remoteHost)
      : deviceId_(std::move(deviceId)), displayName_(std::move(displayName)), remoteHost_(std::move(remoteHost)) {}

  QString deviceId_;
  QString displayName_;
  QString remoteHost_;
  TransportState state_ = TransportState::connected;
};

// The report of a link that came or went.
inline DeviceLinkEvent linkEvent(DeviceLinkEventType type, DeviceLinkPtr link) {
  DeviceLinkEvent event;
  event.type = type;
  event.deviceId = link->deviceId();
  event.link = std::move(link);
  return event;
}

// The report of a greeting that was turned away.
inline DeviceLinkEvent rejectedEvent(const Hello& hello, const QString& reason) {
  DeviceLinkEvent event;
  event.type = DeviceLinkEventType::rejected;
  event.deviceId = hello.deviceId;
  event.reason = reason;
  event.name = hello.name;
  return event;
}

}  // namespace app
