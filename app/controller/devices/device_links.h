#pragma once
// What happens when a device connects: admission, authentication of each accepted link,
// activation into a session, the reconnect wait when its link drops, and the end of a session.
#include "app/controller/core/controller_context.h"
#include "app/controller/dashboard_controller.h"

#include <QSet>
#include <QString>

#include <map>
#include <memory>
#include <optional>

namespace app {

class DeviceLinks {
 public:
  explicit DeviceLinks(ControllerContext& ctx);
  ~DeviceLinks();

  // Admission checks handed to the transports.
  bool acceptTcp(const QString& deviceId, const QString& name, const QString& remoteHost);
  bool acceptUsb(const QString& deviceId, const QString& name, const QString& remoteHost = {});
  QString lastRefusal() const { return lastRefusal_; }

  // The hooks of the authentication host.
  SessionAuthHost::Functions authFunctions();

  // Listener of the composite transport's events.
  void onLinkEvent(const DeviceLinkEvent& event);
  // Ends a device's session.
  void finalizeDisconnect(const QString& deviceId);
  void stopReconnectWait(const QString& deviceId);
  // Cancels every reconnect and automatic-screen timer (dispose).
  void cancelTimers();
  void cancelAutoScreenTimers();
  void dispose();

  std::optional<QString> outdatedDevicePrompt;
  std::optional<ConnectedToast> deviceConnected;
  QSet<QString> reconnecting;
  std::map<QString, qint64> reconnectDeadlines;  // wall-clock ms

 private:
  ControllerContext& ctx_;
  QString lastRefusal_ = QStringLiteral("MAX_DEVICES");
};

}  // namespace app
