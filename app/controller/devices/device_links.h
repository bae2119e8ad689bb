#pragma once
// What happens when a device connects: admission, authentication of each accepted link,
// activation into a session, the reconnect wait when its link drops, and the end of a session.
//
// Lifetimes: the links belong to their transport; this unit keeps weak references and only
// closes them. The per-link records (codec, pre-authentication state) live in AuthLinks while
// their link is connected; a device's session shares its codec through ctx.codecOf until the
// session ends or a newer link replaces it, so sending keeps working through a reconnect wait.
#include "app/common/rate_gate.h"
#include "app/controller/core/controller_context.h"
#include "app/controller/dashboard_controller.h"
#include "app/controller/devices/auth_owner.h"

#include <QSet>
#include <QString>

#include <map>
#include <memory>
#include <optional>

namespace app {

class DeviceLinks {
 public:
  static constexpr qint64 kHolderWaitMs = 10'000;
  static constexpr qint64 kIdleWaitMs = 2'500;
  static constexpr qint64 kAutoScreenDelayMs = 1'200;
  static constexpr qint64 kHostFullNoticeEveryMs = 60'000;

  explicit DeviceLinks(ControllerContext& ctx);
  ~DeviceLinks();

  // Admission checks handed to the transports.
  bool acceptTcp(const QString& deviceId, const QString& name, const QString& remoteHost);
  bool acceptUsb(const QString& deviceId, const QString& name, const QString& remoteHost = {});
  QString lastRefusal() const;

  // The hooks of the authentication host.
  SessionAuthHost::Functions authFunctions();

  // Listener of the composite transport's events.
  void onLinkEvent(const DeviceLinkEvent& event);
  // Ends a device's session.
  void finalizeDisconnect(const QString& deviceId);
  void stopReconnectWait(const QString& deviceId);
  // Ends the device's session at once on every route: closes each of its authenticated links
  // (no reconnect wait) and runs the end of the session.
  void endSessionNow(const QString& deviceId);
  // Every live link of the device (pending or active), newest last.
  QList<DeviceLinkPtr> liveLinksOf(const QString& deviceId) const;
  // Cancels every reconnect and automatic-screen timer (dispose).
  void cancelTimers();
  void cancelAutoScreenTimers();
  void dispose();

  // Links waiting for authentication.
  int pendingCount() const { return records_->pendingCount(); }

  std::optional<QString> outdatedDevicePrompt;
  std::optional<ConnectedToast> deviceConnected;
  QSet<QString> reconnecting;
  std::map<QString, qint64> reconnectDeadlines;  // wall-clock ms

 private:
  TransportKind kindOf(const QString& remoteHost) const;
  bool pcRunsGroup() const;
  void ensureAuthHost();
  void closeLink(DeviceLink* link);

  // Activation, in the order the authentication host drives it.
  void onAuthenticated(DeviceLink* link, const Auth2Keys& keys, bool paired, bool remembered);
  bool registerSession(DeviceLink* link);
  void sendInitialCommands(DeviceLink* link);
  void onActivated(DeviceLink* link, bool paired);
  void autoScreen(const QString& deviceId);
  void dispatch(DeviceLink* link, const QString& command);

  void onDisconnected(const DeviceLinkPtr& link);
  void onReconnectExpired(const QString& deviceId, qint64 waitMs);
  void onAuthRejected(const QString& name, const QString& reason);
  void noticeHostFull(const QString& deviceId, const QString& name);
  // Drops the reconnect timer, deadline and mark of the device.
  void clearReconnect(const QString& deviceId);
  // Drops the session's share of its codec.
  void dropSessionCodec(const QString& deviceId);

  ControllerContext& ctx_;
  std::unique_ptr<LinkAdmission> admission_;
  std::unique_ptr<AuthLinks> records_;
  bool authSet_ = false;
  // Keys handed in by the authentication host while its activation runs.
  std::shared_ptr<const Auth2Keys> activatingKeys_;
  bool activatingNew_ = false;

  // Links reported connected and not yet gone.
  std::map<DeviceLink*, std::weak_ptr<DeviceLink>> live_;
  std::map<QString, std::unique_ptr<TimerHandle>> reconnectTimers_;
  std::map<QString, std::unique_ptr<TimerHandle>> autoScreenTimers_;
  RateGate hostFullNoticeAt_{kHostFullNoticeEveryMs};  // monotonic ms
};

}  // namespace app
