#include "app/controller/streams/screen_stream.h"

#include "app/controller/dashboard_controller.h"

namespace app {

ScreenStream::ScreenStream(ControllerContext& ctx) : ctx_(ctx) {}
ScreenStream::~ScreenStream() = default;
QCoro::Task<void> ScreenStream::setScreenDevice(std::optional<QString>, QString) { co_return; }

QCoro::Task<void> DashboardController::setScreenDevice(std::optional<QString> deviceId, QString via) {
  co_await screen_->setScreenDevice(std::move(deviceId), std::move(via));
}

}  // namespace app
