#pragma once
// Stream requests of devices, the hand-over prompt's hooks, the under-way marks of stream
// starts and the route each running stream was started on.
#include "app/controller/core/controller_context.h"
#include "app/controller/routes/route_upkeep.h"
#include "app/link/session/session_manager.h"
#include "app/link/session/stream_switch_gate.h"

#include <QString>

#include <map>
#include <memory>
#include <optional>

namespace app {

QString switchDecisionName(SwitchDecision decision);

class StreamRequests {
 public:
  static constexpr qint64 kPendingLimitMs = 15'000;

  explicit StreamRequests(ControllerContext& ctx);
  ~StreamRequests();

  // The arbitration object, made with the controller's hooks.
  std::unique_ptr<StreamSwitchGate> makeGate();

  void clientWantsStream(const QString& deviceId, StreamFunction function);
  void grantStream(const QString& deviceId, StreamFunction function);
  void rejectStream(const QString& deviceId, StreamFunction function, const QString& reason);
  // A start (or move) of the stream for the device that did not happen, and why, as a notice.
  void showNotStarted(StreamFunction function, const QString& deviceId, const QString& whyVi, const QString& whyEn);
  // A running stream of the device that stopped by itself, and why, as a notice.
  void showStopped(StreamFunction function, const QString& deviceId, const QString& whyVi, const QString& whyEn);
  // A stop of the stream that did not happen, and why, as a notice.
  void showNotStopped(StreamFunction function, const QString& whyVi, const QString& whyEn);
  // Marks a start (true) or a stop or move (false) of the stream as under way, for 15 s at most.
  // A start still unanswered then is turned off, with a notice that says so.
  void setPending(StreamFunction function, bool starting);
  void clearPending(StreamFunction function);
  std::optional<bool> pendingOf(StreamFunction function) const;
  void notePipe(StreamFunction function, const QString& deviceId, LogicalChannel channel);
  bool pipeCurrent(StreamFunction function, const QString& deviceId, LogicalChannel channel) const;
  void forgetPipe(StreamFunction function) { pipes_.erase(function); }
  // The device's session ended: the marks of the streams it holds go.
  void dropDeviceMarks(const QString& deviceId);
  // Cancels every under-way timer (dispose).
  void cancelTimers();

 private:
  void onDeclined(const QString& deviceId, StreamFunction function, int seconds);
  void endUnansweredStart(StreamFunction function, const QString& holder);
  void onFreed(const QString& deviceId, StreamFunction function);

  ControllerContext& ctx_;
  std::map<StreamFunction, bool> pending_;
  std::map<StreamFunction, std::unique_ptr<TimerHandle>> pendingTimers_;
  std::map<StreamFunction, StreamRoute> pipes_;
};

}  // namespace app
