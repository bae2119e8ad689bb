#include "app/controller/streams/stream_requests.h"

#include "app/controller/dashboard_controller.h"

namespace app {

StreamRequests::StreamRequests(ControllerContext& ctx) : ctx_(ctx) {}
StreamRequests::~StreamRequests() = default;

std::unique_ptr<StreamSwitchGate> StreamRequests::makeGate() {
  auto* sessions = ctx_.sessions;
  auto& ctx = ctx_;
  return std::make_unique<StreamSwitchGate>(
      [sessions](StreamFunction f) { return sessions->holder(f); },
      [&ctx](const QString& id) { return ctx.deviceName(id); }, [](const QString&, StreamFunction, int) {},
      [](const QString&, StreamFunction) {}, [this](const QString& id, StreamFunction f) { grantStream(id, f); },
      ctx_.clock);
}

void StreamRequests::clientWantsStream(const QString&, StreamFunction) {}
void StreamRequests::grantStream(const QString&, StreamFunction) {}
void StreamRequests::rejectStream(const QString&, StreamFunction, const QString&) {}
void StreamRequests::setPending(StreamFunction, bool) {}
void StreamRequests::clearPending(StreamFunction) {}
std::optional<bool> StreamRequests::pendingOf(StreamFunction) const { return std::nullopt; }
void StreamRequests::notePipe(StreamFunction, const QString&, LogicalChannel) {}
bool StreamRequests::pipeCurrent(StreamFunction, const QString&, LogicalChannel) const { return false; }
void StreamRequests::cancelTimers() {}

std::optional<bool> DashboardController::pendingOf(StreamFunction function) const {
  return streams_->pendingOf(function);
}
std::optional<StreamSwitchPrompt> DashboardController::streamSwitchPrompt() const { return ctx_.switchGate->prompt(); }
void DashboardController::answerStreamSwitch(bool, bool) {}

}  // namespace app
