#pragma once
// The screen stream: giving the screen to a device, resuming it on a new link, stopping it.
#include "app/controller/core/controller_context.h"

#include <QString>

#include <optional>

namespace app {

class ScreenStream {
 public:
  explicit ScreenStream(ControllerContext& ctx);
  ~ScreenStream();

  QCoro::Task<void> setScreenDevice(std::optional<QString> deviceId, QString via);

 private:
  ControllerContext& ctx_;
};

}  // namespace app
