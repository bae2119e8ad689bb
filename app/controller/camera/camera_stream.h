#pragma once
// The camera stream: giving the camera to a device and restarting it on a new route, the
// codec and quality, the camera controls (digital zoom and pan, focus, flash, lens, facing),
// the preview's geometry and smart zoom.
//
// Owned by the controller; its timers end with cancelTimers (dispose). The receiver itself is
// the main program's (CameraReceiverClient); recording and photos are CameraCapture's.
#include "app/controller/core/controller_context.h"
#include "app/link/messages/camera_control_messages.h"

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <array>
#include <memory>
#include <optional>

namespace app {

class ControlCodec;

class CameraStream {
 public:
  static constexpr qint64 kControlSendMs = 50;
  static constexpr qint64 kAfRegionMs = 250;
  static constexpr qint64 kSmartZoomMs = 700;
  static constexpr qint64 kQualityPctMs = 300;
  static constexpr qint64 kRecordingNoticeMs = 5'000;

  // "auto", "low", "balanced", "high" or "custom".
  static bool isQualityPreset(const QString& preset);

  explicit CameraStream(ControllerContext& ctx);
  ~CameraStream();

  // Gives the camera to the device; none, or the holder itself, stops it.
  QCoro::Task<void> setCameraDevice(std::optional<QString> deviceId);
  // The device that asks for the camera already holds it (or the codec changed): the running
  // stream is kept when its route is still current, else rebuilt on the route now.
  QCoro::Task<void> resumeCameraFor(QString deviceId);

  QCoro::Task<void> setCameraQuality(QString preset);
  QCoro::Task<void> setCameraQualityPercent(int pct);
  QCoro::Task<void> setCameraCodecPref(QString codec);
  // The percent "CAMERA_QUALITY:" carries for the device (none: no device).
  int cameraQualityPctFor(const std::optional<QString>& deviceId) const;
  QString resolveCameraCodec(const QString& deviceId);

  void reconfigureCamera(int w, int h, int fps);
  void updateCameraControls(const CameraControlState& state);
  void tapCameraFocus(QPointF point);
  void clearCameraFocusLock();
  void panCameraPreview(QPointF delta);
  void panCameraFraming(QPointF delta);
  void selectCameraLens(const QString& key);
  void flipCameraFacing();
  void rotatePreview(int turns);
  void resetOrientation();
  void toggleFlipH();
  void toggleFlipV();
  void toggleLockOrientation();

  // ---- the holder's reports ----
  void onCaps(const CameraControlCaps& caps);
  void onModes(const CameraStreamModes& modes);
  void onLenses(const QList<CameraLens>& lenses);
  void onState(const CameraControlState& state);

  // The holder's session ended: the receiver stops (after a running recording) and the
  // stream's state resets.
  void onHolderGone(const QString& deviceId, std::shared_ptr<ControlCodec> holderCodec);

  // Shows the recording notice and answers true while a recording runs.
  bool blockCamReconfigWhileRecording();
  void scheduleSmartZoom();
  void scheduleControlSend();
  void scheduleAfRegionSync();
  void syncFraming();
  // Sends the preview geometry to the receiver when it changed since the last send.
  void syncGeometry();
  void cancelTimers();

  // ---- derived values ----
  int baseQuarter() const;
  int effectiveQuarter() const;
  bool effectiveFlipH() const;
  double previewAspect() const;
  std::optional<qint64> cameraTextureId() const;
  double selectedLensRatio() const;
  QRectF focusRegionDisplay() const;
  std::array<double, 4> focusRectSensor() const;

  // ---- state ----
  bool cameraActive = false;
  QString cameraCodecPref = QStringLiteral("auto");
  QString cameraCodec = QStringLiteral("h264");
  QString cameraQuality = QStringLiteral("auto");
  int cameraQualityPct = 100;
  std::optional<CameraControlCaps> cameraCaps;
  CameraControlState cameraControls;
  std::optional<CameraStreamModes> cameraModes;
  QList<CameraLens> cameraLenses;
  QString cameraLensKey;
  int quarterTurns = 0;
  bool flipH = false;
  bool flipV = false;
  bool orientationLocked = false;
  int lockedQuarter = 0;
  bool cameraFocusLocked = false;
  std::optional<QRectF> focusRegion;
  int smartZoomBaseWidth = 0;
  int smartZoomBaseHeight = 0;

 private:
  struct Geometry {
    int quarter = -1;
    bool flipH = false;
    bool flipV = false;
    bool operator==(const Geometry&) const = default;
  };

  // Starts the receiver for the device with its session keys; the texture id, none on failure.
  QCoro::Task<std::optional<qint64>> startReceiver(QString deviceId);
  void sendStartCamera(const QString& deviceId);
  void sendReconfigure(int w, int h, int fps);
  void sendControlsNow();
  void pushCameraQuality();
  void resetStreamState();
  // The start taken at epoch still holds: nobody gave or took the camera since.
  bool startHolds(const QString& deviceId, quint64 epoch) const;
  QString linkName(const QString& deviceId) const;

  ControllerContext& ctx_;
  std::unique_ptr<TimerHandle> controlSendTimer_;
  bool controlSendAgain_ = false;
  std::unique_ptr<TimerHandle> afRegionTimer_;
  std::unique_ptr<TimerHandle> smartZoomTimer_;
  std::unique_ptr<TimerHandle> qualityPctTimer_;
  Geometry lastGeometry_;
  // Moves whenever this unit gives or takes the camera or restarts the receiver.
  quint64 epoch_ = 0;
};

}  // namespace app
