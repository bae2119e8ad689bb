#pragma once
// Camera capture: MP4 recordings and photos of the camera stream, where they go (the PC, the
// device or both), the photo and video folders, and the virtual camera's switch and status.
//
// Owned by the controller; its timers end with cancelTimers (dispose). The files are written
// by the main program's camera receiver, except the photo, which is written here off the loop.
#include "app/controller/core/controller_context.h"
#include "app/link/messages/camera_capture_messages.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace app {

class ControlCodec;
class FolderShell;

struct VcamStatus {
  bool active = false;
  bool installed = false;
  int wantW = 0;
  int wantH = 0;
  bool operator==(const VcamStatus&) const = default;
};

class CameraCapture {
 public:
  static constexpr qint64 kRecordTickMs = 1'000;
  static constexpr qint64 kVcamPollMs = 2'000;
  static constexpr qint64 kFileLimitMs = 10'000;
  static constexpr const char* kTargetKey = "camCaptureTarget";
  static constexpr const char* kPhotoDirKey = "capturePhotoDir";
  static constexpr const char* kVideoDirKey = "captureVideoDir";
  static constexpr const char* kVcamKey = "vcamEnabled";

  explicit CameraCapture(ControllerContext& ctx);
  ~CameraCapture();

  QCoro::Task<void> toggleRecording();
  QCoro::Task<void> toggleRecordingPause();
  // Ends a running recording; the state and the result go to the camera holder of the moment
  // it was called.
  QCoro::Task<void> stopRecording();
  // The same, telling the given codec (a holder whose session is ending).
  QCoro::Task<void> stopRecordingFor(std::shared_ptr<ControlCodec> holderCodec);
  std::optional<qint64> recordElapsedMs() const;
  QCoro::Task<void> takePhoto();

  void setCaptureTarget(CaptureTarget target);
  // from: the device that asked; it is not told back.
  void applyCaptureTarget(CaptureTarget target, const std::optional<QString>& from);

  QCoro::Task<void> pickCaptureFolder(bool video);
  QCoro::Task<void> resetCaptureFolder(bool video);
  QCoro::Task<void> openCaptureFolder(bool video);
  bool isCustomCaptureDir(bool video) const;
  // The folder to write into, made when missing. Throws when even the default cannot be made.
  QCoro::Task<QString> captureDir(bool video);
  QCoro::Task<QString> defaultCaptureDir(bool video);
  QCoro::Task<void> refreshCaptureDirs();

  void setVcamEnabled(bool on);
  QCoro::Task<void> pollVcam();

  // Start-up loaders.
  void loadCaptureTarget();
  QCoro::Task<void> loadCaptureDirs();
  QCoro::Task<void> loadVcam();

  void cancelTimers();

  RecordState recordState = RecordState::idle;
  std::optional<QString> recordFileName;
  // Monotonic ms of the last start or resume.
  std::optional<qint64> recordStartedAt;
  qint64 recordBankedMs = 0;
  CaptureTarget captureTarget = CaptureTarget::pc;
  QString customPhotoDir;
  QString customVideoDir;
  QString effectivePhotoDir;
  QString effectiveVideoDir;
  bool vcamEnabled = true;
  VcamStatus vcamStatus;

 private:
  FolderShell& folders() const;
  void sendToHolder(const QString& command);
  // Creates the folder (with its parents) off the loop; throws with the reason.
  QCoro::Task<void> makeFolder(QString path);

  ControllerContext& ctx_;
  std::unique_ptr<TimerHandle> recordTicker_;
  std::unique_ptr<TimerHandle> vcamPollTimer_;
  bool photoBusy_ = false;
  // A start whose folder or recorder call is under way: a second start waits for nothing.
  bool recordStarting_ = false;
  bool vcamPollOut_ = false;
};

// A free file name in the folder: the name itself, else with "_2", "_3", ... before its
// extension. Creates the file exclusively and writes the bytes; the path written. Throws with
// the reason. Blocks: run it off the loop.
QString writeNewFile(const QString& folder, const QString& name, const QByteArray& bytes);

}  // namespace app
