#pragma once
// Stream actions named as text keys, for the tray flyout's rows: "fn:" + the function's member
// name + ":" + the device id (the id may itself hold colons). Also who holds a stream, which the
// tray icon reads.
#include "app/link/session/session_manager.h"

#include <QString>

#include <optional>

namespace app {
class DashboardController;
}

namespace app::ui {

struct TrayMenuModel {
  static QString fnKey(StreamFunction function, const QString& deviceId);
  // Carries a stream key out: the device's stream goes off when it holds it, otherwise to it.
  // True for every key that starts with "fn:", also when nothing was done; false otherwise.
  static bool handle(DashboardController& controller, const QString& key);
  static std::optional<QString> holderOf(const DashboardController& controller, StreamFunction function);

  // The function's member name ("screen", "camera", "audio", "mic").
  static QString functionName(StreamFunction function);
  // Gives the function the device, or takes it away (none).
  static void setDevice(DashboardController& controller, StreamFunction function, std::optional<QString> deviceId);
};

}  // namespace app::ui
