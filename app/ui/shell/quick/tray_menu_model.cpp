/*
 * Turns text keys such as "fn:mic:device" into stream switches on the controller. handle() parses
 * the key, asks holderOf() who has the function now and gives setDevice() either the device or
 * nothing, so the same key works as a toggle. The switch itself runs as a spawned task, and
 * handle() returns without waiting for it.
 */
#include "app/ui/shell/quick/tray_menu_model.h"

#include "app/common/async.h"
#include "app/controller/dashboard_controller.h"

#include <QStringList>

#include <array>

namespace app::ui {

namespace {
constexpr std::array kFunctions{StreamFunction::screen, StreamFunction::camera, StreamFunction::audio,
                                StreamFunction::mic};
const QString kPrefix = QStringLiteral("fn:");
}  // namespace

QString TrayMenuModel::functionName(StreamFunction function) {
  switch (function) {
    case StreamFunction::screen: return QStringLiteral("screen");
    case StreamFunction::camera: return QStringLiteral("camera");
    case StreamFunction::audio: return QStringLiteral("audio");
    case StreamFunction::mic: return QStringLiteral("mic");
  }
  return {};
}

QString TrayMenuModel::fnKey(StreamFunction function, const QString& deviceId) {
  return kPrefix + functionName(function) + QLatin1Char(':') + deviceId;
}

std::optional<QString> TrayMenuModel::holderOf(const DashboardController& controller, StreamFunction function) {
  switch (function) {
    case StreamFunction::screen: return controller.screenHolderId();
    case StreamFunction::camera: return controller.cameraHolderId();
    case StreamFunction::audio: return controller.audioHolderId();
    case StreamFunction::mic: return controller.micHolderId();
  }
  return std::nullopt;
}

void TrayMenuModel::setDevice(DashboardController& controller, StreamFunction function,
                              std::optional<QString> deviceId) {
  switch (function) {
    case StreamFunction::screen: app::spawn(controller.setScreenDevice(std::move(deviceId))); return;
    case StreamFunction::camera: app::spawn(controller.setCameraDevice(std::move(deviceId))); return;
    case StreamFunction::audio: app::spawn(controller.setAudioDevice(std::move(deviceId))); return;
    case StreamFunction::mic: app::spawn(controller.setMicDevice(std::move(deviceId))); return;
  }
}

bool TrayMenuModel::handle(DashboardController& controller, const QString& key) {
  if (!key.startsWith(kPrefix)) return false;
  const QStringList pieces = key.mid(kPrefix.size()).split(QLatin1Char(':'));
  std::optional<StreamFunction> function;
  for (StreamFunction f : kFunctions) {
    if (pieces.first() == functionName(f)) {
      function = f;
      break;
    }
  }
  // The prefix already marks it as a stream key, so an unknown function counts as handled.
  if (!function) return true;

  QString device;
  if (pieces.size() >= 2) {
    // A device id may hold colons, so the split is undone for it: "fn:mic:a:b" gives mic, a, b and
    // the device "a:b".
    device = pieces.mid(1).join(QLatin1Char(':'));
  } else {
    // A key without a device, such as "fn:mic", means the one connected device; with none or
    // several nothing is switched.
    const auto sessions = controller.sessions();
    if (sessions.size() != 1) return true;
    device = sessions.first().id;
  }
  const auto holder = holderOf(controller, *function);
  // An empty holder equals no device, so a free function is given to the device.
  setDevice(controller, *function, holder == device ? std::nullopt : std::optional<QString>(device));
  return true;
}

}  // namespace app::ui
