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

  // "START_SCREEN_STREAM", with ":" + codec for a codec other than h264.
  static QString startScreenCommand(const QString& codec);

  // Gives the screen to the device, or stops the stream when the id is none or the holder's.
  QCoro::Task<void> setScreenDevice(std::optional<QString> deviceId, QString via);
  // The device that asks for the screen already holds it.
  QCoro::Task<void> resumeScreenFor(QString deviceId);

  // Codec of the running screen stream.
  QString screenCodec = QStringLiteral("h264");
  // Panel of the device that holds or takes the screen; 0 while it has not reported it.
  int panelWidth = 0;
  int panelHeight = 0;
  int panelHz = 0;

 private:
  // Prepares the caster for the device and starts it with the session's keys; true when it casts.
  QCoro::Task<bool> startCast(QString deviceId);
  // The device announced that it rotates the picture itself ("rot" in its capabilities).
  bool rotates(const QString& deviceId) const;

  ControllerContext& ctx_;
};

}  // namespace app
