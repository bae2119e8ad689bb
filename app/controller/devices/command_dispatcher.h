#pragma once
// The commands of authenticated devices, each turned into an action of the controller.
#include "app/controller/core/controller_context.h"

#include <QString>

#include <memory>

namespace app {

class CommandDispatcher {
 public:
  explicit CommandDispatcher(ControllerContext& ctx);
  ~CommandDispatcher();

  void onCommand(const QString& deviceId, const QString& command);
  // Logs why a device's request to be dialled was ignored, at most once a minute per device.
  void revDiag(const QString& deviceId, const QString& reason);
  // The diagnostics link that serves the host's diagnostics to devices.
  std::unique_ptr<DiagPeerLink> makeDiag();

 private:
  ControllerContext& ctx_;
};

}  // namespace app
