#pragma once
// The application layer's client of the camera-receiver plugin: reception of a device's camera
// stream with its preview texture, preview geometry and framing, snapshots, MP4 recording, the
// user's media folders and the virtual camera. Lines go to the debug output only.
#include "engine/app_channel.h"
#include "engine/value.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace app {

struct RecordingResult {
  qint64 durationMs = 0;
  QString error;
  bool ok = false;
  QString path;
  bool operator==(const RecordingResult&) const = default;
};

struct KnownFolders {
  QString pictures;
  QString videos;
  bool operator==(const KnownFolders&) const = default;
};

class CameraReceiverClient {
 public:
  static constexpr const char* kChannel = "com.qel/camera_receiver";

  explicit CameraReceiverClient(engine::BinaryMessenger* messenger);

  // The preview texture of the last successful start; none before it and after every stop.
  std::optional<qint64> textureId() const { return state_->textureId; }

  // Starts reception on the USB link (usb) or a TCP port; answers the texture id, none when the
  // plugin refused or failed. Never throws.
  QCoro::Task<std::optional<qint64>> startReceiver(QString codec, QByteArray key, QString peerIp, int port,
                                                   bool usb);
  // Of the last start: the TCP port the plugin listens on (0 when it did not say) and, when the
  // start failed, its reason.
  int boundPort() const { return state_->port; }
  QString startError() const { return state_->startError; }
  // These never throw; failures are printed.
  QCoro::Task<void> stopReceiver();
  QCoro::Task<void> resetDecoder();
  QCoro::Task<void> setGeometry(int quarterTurns, bool flipH, bool flipV);
  QCoro::Task<void> setFraming(double zoom, double panX, double panY);

  // The JPEG of the last frame. Throws ChannelError: the plugin's failure, or "no_frame" for a
  // reply without image bytes.
  QCoro::Task<QByteArray> capturePhoto();
  // Throw ChannelError on any failure.
  QCoro::Task<void> startRecording(QString path, int fps);
  QCoro::Task<RecordingResult> stopRecording();
  QCoro::Task<KnownFolders> knownFolders();
  // An error reply is ignored; a missing handler throws ChannelError.
  QCoro::Task<void> pauseRecording(bool paused);

  // The switch as the plugin stored it (the requested value when it answers no boolean); false
  // when the call failed.
  QCoro::Task<bool> enableVirtualCamera(bool enabled);
  // The plugin's status map; none when the call failed or the reply is no map.
  QCoro::Task<std::optional<engine::EncodableMap>> virtualCameraStatus();

 private:
  // Shared with running calls, so a reply after the client is gone touches nothing freed.
  struct State {
    engine::AppChannel channel;
    std::optional<qint64> textureId;
    int port = 0;
    QString startError;
  };
  std::shared_ptr<State> state_;
};

}  // namespace app
