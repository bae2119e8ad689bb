/*
 * Runs the camera stream: gives the camera to a device or takes it back, starts and stops the
 * local receiver, and turns the user's choices into commands for the holder. A start takes the
 * hold, awaits the receiver and only then tells the device to stream. Starts, stops and a lost
 * holder raise epoch_, so a coroutine waking from an await can tell that it was overtaken. Digital
 * zoom and pan are applied on this side, while focus areas are mapped back to sensor fractions.
 * The holder's reports refresh the state these steps read, and the controller's camera members
 * forward here.
 */
#include "app/controller/camera/camera_stream.h"

#include "app/common/store/preferences.h"
#include "app/common/text/log_safe.h"
#include "app/common/ui_language.h"
#include "app/controller/camera/camera_capture.h"
#include "app/controller/camera/camera_pan_math.h"
#include "app/controller/camera/smart_zoom.h"
#include "app/controller/core/controller_prefs.h"
#include "app/controller/core/notice_queue.h"
#include "app/controller/dashboard_controller.h"
#include "app/controller/devices/command_dispatcher.h"
#include "app/controller/routes/route_upkeep.h"
#include "app/controller/streams/media_port_moves.h"
#include "app/controller/streams/stream_requests.h"
#include "app/link/session/session_manager.h"
#include "app/services/media/camera_receiver_client.h"

#include <QTimer>

#include <algorithm>
#include <cmath>

namespace app {
namespace {

constexpr auto kCamera = StreamFunction::camera;

const QStringList kQualityPresets{QStringLiteral("auto"), QStringLiteral("low"), QStringLiteral("balanced"),
                                  QStringLiteral("high"), QStringLiteral("custom")};

bool isCameraCodec(const QString& codec) {
  return codec == QLatin1String("auto") || codec == QLatin1String("h264") || codec == QLatin1String("h265");
}

// A one-shot timer's handle taken out in its own callback: released on a later turn.
void releaseLater(std::unique_ptr<TimerHandle> handle) {
  if (!handle) return;
  // The empty callback owns the handle, so the handle is freed when the zero-delay timer is done
  // with it, after the caller's own callback has returned.
  QTimer::singleShot(0, [keep = std::shared_ptr<TimerHandle>(std::move(handle))] {});
}

QString oneDecimal(double value) { return QString::number(value, 'f', 1); }

}  // namespace

bool CameraStream::isQualityPreset(const QString& preset) { return kQualityPresets.contains(preset); }

CameraStream::CameraStream(ControllerContext& ctx) : ctx_(ctx) {}
CameraStream::~CameraStream() = default;

QString CameraStream::linkName(const QString& deviceId) const {
  const auto it = ctx_.linkOf.find(deviceId);
  if (it != ctx_.linkOf.end() && it->second) return logSafe(it->second->displayName());
  return logSafe(ctx_.deviceName(deviceId));
}

// Asked after the receiver has been awaited: the start counts only if no later start or stop
// raised epoch_ and the device still holds the camera and is still registered.
bool CameraStream::startHolds(const QString& deviceId, quint64 epoch) const {
  return !ctx_.disposed && epoch == epoch_ && ctx_.sessions->holds(deviceId, kCamera) &&
         ctx_.sessions->isRegistered(deviceId);
}

// Clears what belonged to the ended stream. The quality and codec choices, the lens list and the
// lens key stay. With cameraCaps empty, control changes and state reports are ignored until new
// caps arrive.
void CameraStream::resetStreamState() {
  cameraActive = false;
  cameraCaps.reset();
  cameraControls = CameraControlState{};
  cameraModes.reset();
  orientationLocked = false;
  lockedQuarter = 0;
  quarterTurns = 0;
  flipH = false;
  flipV = false;
}

// ---- giving and taking the camera ----

QCoro::Task<void> CameraStream::setCameraDevice(std::optional<QString> next) {
  // Tested after each co_await and before any member is touched, since the object may be gone by
  // then; that is why guard comes before ctx_.disposed in the conditions.
  const auto guard = ctx_.lifetime.guard();
  SessionManager& sessions = *ctx_.sessions;
  const auto old = sessions.holder(kCamera);
  if (old) {
    if (ctx_.capture->recordState != RecordState::idle) {
      co_await ctx_.capture->stopRecording();
      if (!guard || ctx_.disposed) co_return;
    }
    // The holder may have changed while the recording stopped.
    const auto now = sessions.holder(kCamera);
    if (now) {
      // Raised before the hold is released, so a start still waiting for its receiver fails
      // startHolds. The local copy lets this stop notice a newer start after its own await.
      const quint64 epoch = ++epoch_;
      ctx_.streams->setPending(kCamera, false);
      ctx_.send(*now, QStringLiteral("STOP_CAMERA_STREAM"));
      sessions.release(kCamera);
      co_await ctx_.camera->stopReceiver();
      if (!guard || ctx_.disposed) co_return;
      // A start that came meanwhile owns the state now.
      if (epoch != epoch_) co_return;
      resetStreamState();
      ctx_.notify();
      ctx_.addLog(QStringLiteral("Camera stream đã tắt"));
      ctx_.streams->clearPending(kCamera);
    }
  }
  // The holder seen on entry decides, so naming the current holder works as a switch-off: A held
  // and A asked ends here, A held and B asked goes on to start B. An empty next only stops.
  if (!next || (old && *old == *next)) co_return;

  const QString id = *next;
  const auto linkIt = ctx_.linkOf.find(id);
  if (linkIt == ctx_.linkOf.end() || !linkIt->second) co_return;
  // The hold is taken before the receiver is awaited, so another device asking in the meantime is
  // refused. Every failure below must therefore give it back.
  if (!sessions.acquire(kCamera, id)) {
    ctx_.addLog(QStringLiteral("Từ chối: camera đang được thiết bị khác giữ"));
    ctx_.streams->rejectStream(id, kCamera, QStringLiteral("busy"));
    ctx_.streams->showNotStarted(kCamera, id, QStringLiteral("thiết bị khác đang giữ."), QStringLiteral("another device holds it."));
    co_return;
  }
  const quint64 epoch = ++epoch_;
  ctx_.streams->setPending(kCamera, true);
  const std::optional<qint64> texture = co_await startReceiver(id);
  if (!guard || ctx_.disposed) co_return;
  if (!startHolds(id, epoch)) {
    // A stop or another device overtook this start; with nobody holding the camera the
    // receiver it started goes.
    if (texture && !sessions.holder(kCamera)) co_await ctx_.camera->stopReceiver();
    co_return;
  }
  // The hold is released before the device is told of the error, so the camera is already free
  // when the refusal goes out.
  if (!texture) {
    if (sessions.holds(id, kCamera)) sessions.release(kCamera);
    ++epoch_;
    ctx_.streams->clearPending(kCamera);
    ctx_.streams->rejectStream(id, kCamera, QStringLiteral("error"));
    ctx_.addLog(QStringLiteral("Lỗi: Không thể khởi động camera receiver"));
    // The receiver's reason, when it gave one (a port that cannot be had).
    const QString why = logSafe(ctx_.camera->startError());
    ctx_.streams->showNotStarted(
        kCamera, id, QStringLiteral("camera receiver không khởi động được") + (why.isEmpty() ? QStringLiteral(".") : QStringLiteral(": ") + why),
        QStringLiteral("the camera receiver did not start") + (why.isEmpty() ? QStringLiteral(".") : QStringLiteral(": ") + why));
    co_return;
  }
  // Recorded for resumeCameraFor, which compares it with the current route to decide whether the
  // running receiver can be kept.
  ctx_.streams->notePipe(kCamera, id, LogicalChannel::camera);
  // Sent only once the receiver is up, and after startReceiver has set cameraCodec, which the
  // command names. The pending mark stays until onCaps clears it.
  sendStartCamera(id);
  cameraActive = true;
  ctx_.notices->dismiss();
  ctx_.notify();
  ctx_.addLog(QStringLiteral("Camera ") + linkName(id) + QStringLiteral(" đã bật — textureId=") +
              QString::number(*texture));
}

// Gives the texture id, or nothing when the keys, the link or its camera endpoint are missing or
// the receiver fails. It neither takes nor releases the hold; both callers do their own clean-up
// on an empty result.
QCoro::Task<std::optional<qint64>> CameraStream::startReceiver(QString id) {
  const auto keysIt = ctx_.keysOf.find(id);
  const auto linkIt = ctx_.linkOf.find(id);
  if (keysIt == ctx_.keysOf.end() || !keysIt->second || linkIt == ctx_.linkOf.end() || !linkIt->second) {
    co_return std::nullopt;
  }
  // Every link kind names where its camera channel is served; one that does not cannot start.
  const auto endpoint = linkIt->second->nativeEndpoint(LogicalChannel::camera);
  if (!endpoint) co_return std::nullopt;
  cameraCodec = resolveCameraCodec(id);
  // Arguments of awaited calls are named first: GCC 12 destroys a temporary made in a co_await
  // expression twice.
  QString codec = cameraCodec;
  QByteArray key = keysIt->second->camera();
  QString peer = ctx_.routes->peerIpOf(id);
  const bool usb = endpoint->kind == ChannelEndpointKind::usbAccessory;
  const auto guard = ctx_.lifetime.guard();
  const std::optional<qint64> texture =
      co_await ctx_.camera->startReceiver(std::move(codec), std::move(key), std::move(peer), endpoint->port, usb);
  // The port is read back from the receiver after the start. A USB accessory link skips this step,
  // and so does a start whose owner went away during the await.
  if (texture && guard && !ctx_.disposed && !usb) adoptMediaPort(ctx_, LogicalChannel::camera, ctx_.camera->boundPort());
  co_return texture;
}

// Brings the stream back for a device that already holds the camera. Nothing is acquired here, so
// if the hold was lost, startHolds fails and the new receiver is stopped unless someone else holds
// the camera.
QCoro::Task<void> CameraStream::resumeCameraFor(QString id) {
  const auto guard = ctx_.lifetime.guard();
  const auto linkIt = ctx_.linkOf.find(id);
  if (linkIt == ctx_.linkOf.end() || !linkIt->second) co_return;
  // Short path: the receiver runs and its route is unchanged, so the device only needs the start
  // commands again and a recording goes on undisturbed.
  if (cameraActive && ctx_.streams->pipeCurrent(kCamera, id, LogicalChannel::camera)) {
    sendStartCamera(id);
    co_return;
  }
  if (ctx_.capture->recordState != RecordState::idle) {
    co_await ctx_.capture->stopRecording();
    if (!guard || ctx_.disposed) co_return;
  }
  // From here the receiver is rebuilt. The new number is taken before the stop is awaited, so two
  // overlapping resumes leave only the later one to continue.
  const quint64 epoch = ++epoch_;
  co_await ctx_.camera->stopReceiver();
  if (!guard || ctx_.disposed || epoch != epoch_) co_return;
  cameraActive = false;
  ctx_.streams->setPending(kCamera, true);
  const std::optional<qint64> texture = co_await startReceiver(id);
  if (!guard || ctx_.disposed) co_return;
  if (!startHolds(id, epoch)) {
    if (texture && !ctx_.sessions->holder(kCamera)) co_await ctx_.camera->stopReceiver();
    co_return;
  }
  if (!texture) {
    if (ctx_.sessions->holds(id, kCamera)) ctx_.sessions->release(kCamera);
    ++epoch_;
    ctx_.streams->clearPending(kCamera);
    ctx_.streams->rejectStream(id, kCamera, QStringLiteral("error"));
    ctx_.addLog(QStringLiteral("Lỗi: không dựng lại được camera receiver theo đường mới"));
    ctx_.notify();
    co_return;
  }
  cameraActive = true;
  ctx_.streams->notePipe(kCamera, id, LogicalChannel::camera);
  sendStartCamera(id);
  ctx_.addLog(QStringLiteral("Camera ") + linkName(id) + QStringLiteral(": dựng lại theo đường mới"));
  ctx_.notify();
}

void CameraStream::onHolderGone(const QString& deviceId, std::shared_ptr<ControlCodec> holderCodec) {
  // Raised even when nothing is active, because a start may still be waiting for its receiver, and
  // it must give up once its device is gone.
  ++epoch_;
  const bool recording = ctx_.capture->recordState != RecordState::idle;
  if (!cameraActive && !recording) return;
  // Kept for the clean-up task, since the field is cleared at once so that the rest of the program
  // sees the stream as ended while the slow part still runs.
  const bool active = cameraActive;
  cameraActive = false;
  cameraCaps.reset();
  cameraControls = CameraControlState{};
  cameraModes.reset();
  // The lambda captures nothing on purpose: captures live in the closure, which dies when this
  // method returns, while parameters are kept in the coroutine's frame. ctx is only a reference,
  // hence the guard inside.
  auto cleanUp = [](ControllerContext& ctx, QString id, std::shared_ptr<ControlCodec> codec, bool recording,
                    bool active) -> QCoro::Task<> {
    const auto guard = ctx.lifetime.guard();
    // The recording ends the usual way: the file is closed before the receiver stops.
    if (recording) {
      co_await ctx.capture->stopRecordingFor(std::move(codec));
      if (!guard || ctx.disposed) co_return;
    }
    const auto holder = ctx.sessions->holder(StreamFunction::camera);
    // A device that took the camera meanwhile has its own receiver.
    if (active && (!holder || *holder == id)) co_await ctx.camera->stopReceiver();
  };
  ctx_.spawn(cleanUp(ctx_, deviceId, std::move(holderCodec), recording, active));
}

// The quality goes out ahead of the start command, so the device has been told the percentage
// before it is asked to stream.
void CameraStream::sendStartCamera(const QString& deviceId) {
  ctx_.send(deviceId, QStringLiteral("CAMERA_QUALITY:") + QString::number(cameraQualityPctFor(deviceId)));
  ctx_.send(deviceId, QStringLiteral("START_CAMERA_STREAM:") + cameraCodec);
}

// H.265 is chosen only when the device reported "camh265" as true and the preference is not h264;
// a device with no report gets H.264. The log line appears only when H.265 was asked for by name,
// not for auto.
QString CameraStream::resolveCameraCodec(const QString& deviceId) {
  if (cameraCodecPref == QLatin1String("h264")) return QStringLiteral("h264");
  const auto& caps = ctx_.dispatcher->screenCapsOf();
  if (const auto it = caps.find(deviceId); it != caps.end()) {
    const auto flag = it->second.find(QStringLiteral("camh265"));
    if (flag != it->second.end() && flag->second) return QStringLiteral("h265");
  }
  if (cameraCodecPref == QLatin1String("h265")) {
    ctx_.addLog(QStringLiteral("Camera: máy không có encoder H.265 phần cứng → dùng H.264"));
  }
  return QStringLiteral("h264");
}

// ---- quality and codec ----

int CameraStream::cameraQualityPctFor(const std::optional<QString>& deviceId) const {
  if (cameraQuality == QLatin1String("low")) return 30;
  if (cameraQuality == QLatin1String("balanced")) return 60;
  if (cameraQuality == QLatin1String("high")) return 100;
  if (cameraQuality == QLatin1String("custom")) return cameraQualityPct;
  // What is left is "auto": 150 over a USB camera channel, 100 over other links or when no device
  // is given.
  if (!deviceId) return 100;
  return ctx_.routes->isUsbLink(*deviceId, LogicalChannel::camera) ? 150 : 100;
}

// With no holder nothing is sent; the value reaches the next device through sendStartCamera.
void CameraStream::pushCameraQuality() {
  const auto holder = ctx_.sessions->holder(kCamera);
  if (!holder) return;
  ctx_.send(*holder, QStringLiteral("CAMERA_QUALITY:") + QString::number(cameraQualityPctFor(holder)));
}

QCoro::Task<void> CameraStream::setCameraQuality(QString preset) {
  if (!isQualityPreset(preset)) co_return;
  cameraQuality = preset;
  ctx_.notify();
  pushCameraQuality();
  ctx_.addLog(QStringLiteral("Chất lượng camera: ") + preset + QStringLiteral(" (") +
              QString::number(cameraQualityPctFor(ctx_.sessions->holder(kCamera))) + QStringLiteral("%)"));
  ctx_.prefs->savePref([preset](Preferences& p) { return p.setString(QStringLiteral("camera_quality"), preset); });
}

QCoro::Task<void> CameraStream::setCameraQualityPercent(int pct) {
  // Out-of-range input is clamped, so 250 becomes 200 and 3 becomes 10.
  cameraQualityPct = std::clamp(pct, 10, 200);
  ctx_.notify();
  // Each call replaces the pending timer, so dragging a slider sends one command after the last
  // change. The preset is read when the timer fires: if it is no longer "custom", the number is
  // logged but not pushed.
  qualityPctTimer_ = ctx_.clock.schedule(kQualityPctMs, false, [this] {
    releaseLater(std::move(qualityPctTimer_));
    if (cameraQuality == QLatin1String("custom")) pushCameraQuality();
    ctx_.addLog(QStringLiteral("Chất lượng camera tuỳ chỉnh: ") + QString::number(cameraQualityPct) +
                QStringLiteral("%"));
  });
  const qint64 saved = cameraQualityPct;
  ctx_.prefs->savePref([saved](Preferences& p) { return p.setInt(QStringLiteral("camera_quality_pct"), saved); });
  co_return;
}

QCoro::Task<void> CameraStream::setCameraCodecPref(QString codec) {
  if (!isCameraCodec(codec)) co_return;
  cameraCodecPref = codec;
  ctx_.notify();
  ctx_.prefs->savePref([codec](Preferences& p) { return p.setString(QStringLiteral("camera_codec"), codec); });
  const auto holder = ctx_.sessions->holder(kCamera);
  // Restarts only when the codec in use would really change. Going from auto to h265 on a device
  // with the H.265 encoder resolves to h265 both times, so the stream is left alone.
  if (!holder || !cameraActive || resolveCameraCodec(*holder) == cameraCodec) co_return;
  // The restart must not keep the stream on the short path.
  ctx_.streams->forgetPipe(kCamera);
  co_await resumeCameraFor(*holder);
}

// ---- mode changes ----

bool CameraStream::blockCamReconfigWhileRecording() {
  // True means the caller must give up its change. Every state but idle blocks, and the notice is
  // shown from here so that callers need no message of their own.
  if (ctx_.capture->recordState == RecordState::idle) return false;
  ctx_.showNotice(app::tr(QStringLiteral("Đang quay video — dừng quay rồi mới đổi độ phân giải, tỷ lệ, fps, ống kính "
                                         "hay camera."),
                          QStringLiteral("Recording — stop recording before changing resolution, ratio, fps, lens or "
                                         "camera.")),
                  kRecordingNoticeMs, false);
  ctx_.notify();
  return true;
}

void CameraStream::reconfigureCamera(int w, int h, int fps) {
  if (blockCamReconfigWhileRecording()) return;
  // The size the user chose becomes the base for smart zoom. Smart zoom itself calls
  // sendReconfigure directly, so its temporary sizes never replace this base.
  smartZoomBaseWidth = w;
  smartZoomBaseHeight = h;
  sendReconfigure(w, h, fps);
}

void CameraStream::sendReconfigure(int w, int h, int fps) {
  const auto holder = ctx_.sessions->holder(kCamera);
  if (!holder) return;
  // The preview resumes at the next key frame.
  ctx_.spawn(ctx_.camera->resetDecoder());
  ctx_.send(*holder, CameraReconfigRequest{w, h, fps}.toCommand());
}

// ---- controls ----

void CameraStream::scheduleControlSend() {
  // A throttle that sends at both ends: the first change goes out at once, later ones within the
  // window only set the flag, and one more send at its end carries the newest state. Four quick
  // changes in one window make two sends.
  if (controlSendTimer_) {
    controlSendAgain_ = true;
    return;
  }
  sendControlsNow();
  controlSendTimer_ = ctx_.clock.schedule(kControlSendMs, false, [this] {
    // This also empties controlSendTimer_, which must happen before the call below; otherwise
    // scheduleControlSend would take the window for still open and only set the flag again.
    releaseLater(std::move(controlSendTimer_));
    if (!controlSendAgain_) return;
    controlSendAgain_ = false;
    if (!ctx_.disposed) scheduleControlSend();
  });
}

void CameraStream::sendControlsNow() {
  const auto holder = ctx_.sessions->holder(kCamera);
  if (!holder) return;
  // Digital zoom and pan stay on the PC; the device's zoom is the lens's.
  CameraControlState sent = cameraControls;
  // Only the copy is changed, so cameraControls keeps the digital zoom and pan that the preview
  // uses.
  sent.zoom = selectedLensRatio();
  sent.panX = 0.0;
  sent.panY = 0.0;
  ctx_.send(*holder, sent.toCommand());
}

void CameraStream::scheduleAfRegionSync() {
  // Each call restarts the wait, so the focus area is worked out once the view has settled. The
  // caps are checked again inside because the stream may have ended during the wait.
  afRegionTimer_ = ctx_.clock.schedule(kAfRegionMs, false, [this] {
    releaseLater(std::move(afRegionTimer_));
    if (ctx_.disposed || !cameraCaps) return;
    cameraControls.afRect = focusRectSensor();
    scheduleControlSend();
  });
}

void CameraStream::syncFraming() {
  ctx_.spawn(ctx_.camera->setFraming(cameraControls.zoom, cameraControls.panX, cameraControls.panY));
}

void CameraStream::syncGeometry() {
  const Geometry now{effectiveQuarter(), effectiveFlipH(), flipV};
  // Calls that change neither the quarter nor a flip end here, without a task for the receiver.
  if (now == lastGeometry_) return;
  lastGeometry_ = now;
  ctx_.spawn(ctx_.camera->setGeometry(now.quarter, now.flipH, now.flipV));
}

QRectF CameraStream::focusRegionDisplay() const {
  // Without a tapped lock the focus area is the visible crop, so the lens focuses on what the
  // preview shows rather than on parts cut away by zoom.
  if (cameraFocusLocked && focusRegion) return *focusRegion;
  return cropWindowDisplay(cameraControls.zoom, cameraControls.panX, cameraControls.panY);
}

std::array<double, 4> CameraStream::focusRectSensor() const {
  // The result is left, top, width, height. With zoom 2, pan (1, -1) and one quarter turn without
  // flips, the display crop from (0.5, 0) to (1, 0.5) becomes {0, 0, 0.5, 0.5} on the sensor.
  const QRectF r = displayRectToSensor(focusRegionDisplay(), effectiveQuarter(), effectiveFlipH(), flipV);
  return {r.left(), r.top(), r.right() - r.left(), r.bottom() - r.top()};
}

void CameraStream::updateCameraControls(const CameraControlState& state) {
  if (!cameraCaps) return;
  CameraControlState next = state.clampedTo(*cameraCaps);
  // A crop cannot be larger than the frame, so a zoom below 1 is raised even if the device's range
  // reaches lower.
  if (next.zoom < 1.0) next.zoom = 1.0;
  // Stored before the calls below, because framing, focus area, smart zoom and the send all read
  // the field and not the argument.
  cameraControls = next;
  syncFraming();
  scheduleAfRegionSync();
  scheduleSmartZoom();
  ctx_.notify();
  scheduleControlSend();
}

void CameraStream::panCameraPreview(QPointF delta) {
  const double zoom = cameraControls.zoom;
  if (zoom <= 1.0) return;
  // The drag is a fraction of the visible picture, and the picture follows the pointer, hence the
  // minus. At zoom 2, k is 2: a drag of 0.1 changes pan by 0.2, which shifts the window by 0.05 of
  // the frame, a tenth of what is visible. Zoom 1 has no room to pan and would divide by zero.
  const double k = 2.0 / (zoom - 1.0);
  updateCameraControls(cameraControls.copyWith(
      {.panX = cameraControls.panX - delta.x() * k, .panY = cameraControls.panY - delta.y() * k}));
}

void CameraStream::panCameraFraming(QPointF delta) {
  const double zoom = cameraControls.zoom;
  if (zoom <= 1.0) return;
  // Here the drag is a fraction of the full frame and moves the crop box itself, hence the plus
  // and the extra factor zoom. At zoom 2, k is 4: a drag of 0.1 changes pan by 0.4 and moves the
  // box by 0.1.
  const double k = 2.0 * zoom / (zoom - 1.0);
  updateCameraControls(cameraControls.copyWith(
      {.panX = cameraControls.panX + delta.x() * k, .panY = cameraControls.panY + delta.y() * k}));
}

void CameraStream::tapCameraFocus(QPointF point) {
  if (!cameraCaps) return;
  const double x = std::clamp(point.x(), 0.0, 1.0);
  const double y = std::clamp(point.y(), 0.0, 1.0);
  // The tap is a fraction of the visible preview and is carried into the full frame through the
  // crop. At zoom 2 and pan 0, a tap at (0.5, 0.5) stays at 0.5, and the area is 0.15 of the crop,
  // 0.075 of the frame, on each side.
  const QRectF crop = cropWindowDisplay(cameraControls.zoom, cameraControls.panX, cameraControls.panY);
  const double cx = crop.left() + x * crop.width();
  const double cy = crop.top() + y * crop.height();
  const double w = 0.15 * crop.width();
  const double h = 0.15 * crop.height();
  focusRegion = QRectF(cx - w / 2, cy - h / 2, w, h);
  // The region and the lock must both be set before focusRectSensor runs, since it uses the tapped
  // region only when both are there. The pending area sync is dropped because the rectangle is set
  // right here.
  cameraFocusLocked = true;
  afRegionTimer_.reset();
  cameraControls.afRect = focusRectSensor();
  cameraControls.afLock = true;
  scheduleControlSend();
  ctx_.notify();
}

void CameraStream::clearCameraFocusLock() {
  if (!cameraFocusLocked) return;
  cameraFocusLocked = false;
  focusRegion.reset();
  afRegionTimer_.reset();
  // With the lock gone this yields the visible crop again.
  cameraControls.afRect = focusRectSensor();
  cameraControls.afLock = false;
  scheduleControlSend();
  ctx_.notify();
}

void CameraStream::selectCameraLens(const QString& key) {
  if (key == cameraLensKey) return;
  const auto holder = ctx_.sessions->holder(kCamera);
  if (!holder || blockCamReconfigWhileRecording()) return;
  cameraLensKey = key;
  // The digital zoom and pan were set for the old lens's picture, so the new lens starts with its
  // full view.
  cameraControls.zoom = 1.0;
  cameraControls.panX = 0.0;
  cameraControls.panY = 0.0;
  syncFraming();
  ctx_.spawn(ctx_.camera->resetDecoder());
  ctx_.send(*holder, QStringLiteral("CAMERA_LENS:") + key);
  ctx_.notify();
}

void CameraStream::flipCameraFacing() {
  const auto holder = ctx_.sessions->holder(kCamera);
  if (!holder || blockCamReconfigWhileRecording()) return;
  ctx_.spawn(ctx_.camera->resetDecoder());
  // The target is the opposite of the side last reported; with no report yet, front is asked for.
  // The stored side is not changed here but by the next onModes.
  const bool front = cameraModes && cameraModes->facing == QLatin1String("front");
  ctx_.send(*holder, QStringLiteral("CAMERA_FACING:") + (front ? QStringLiteral("back") : QStringLiteral("front")));
}

// ---- preview geometry ----

void CameraStream::rotatePreview(int turns) {
  // The double remainder keeps the value in 0..3 for negative turns too: 0 with -1 gives 3. Only
  // the preview turns; the device gets no command.
  quarterTurns = ((quarterTurns + turns) % 4 + 4) % 4;
  ctx_.notify();
}

void CameraStream::toggleFlipH() {
  flipH = !flipH;
  ctx_.notify();
}

void CameraStream::toggleFlipV() {
  flipV = !flipV;
  ctx_.notify();
}

void CameraStream::toggleLockOrientation() {
  orientationLocked = !orientationLocked;
  // Freezes the rotation reported at this moment, so 270 degrees is kept as 3 and baseQuarter
  // ignores later reports. The user's own quarterTurns are still added on top.
  if (orientationLocked) lockedQuarter = ((cameraModes ? cameraModes->rot : 0) / 90 % 4 + 4) % 4;
  ctx_.notify();
}

void CameraStream::resetOrientation() {
  orientationLocked = false;
  lockedQuarter = 0;
  quarterTurns = 0;
  flipH = false;
  flipV = false;
  ctx_.notify();
}

int CameraStream::baseQuarter() const {
  if (orientationLocked) return lockedQuarter;
  if (!cameraModes) return 0;
  return (cameraModes->rot / 90 % 4 + 4) % 4;
}

int CameraStream::effectiveQuarter() const { return (baseQuarter() + quarterTurns) % 4; }

// Inequality acts as exclusive or: a picture the device reports as mirrored and the user flips as
// well comes out unmirrored.
bool CameraStream::effectiveFlipH() const { return (cameraModes && cameraModes->mirror) != flipH; }

double CameraStream::previewAspect() const {
  // Until a usable size is reported the preview is laid out as 16:9. An odd quarter swaps the
  // sides, so 1920 by 1080 turned once gives 0.5625.
  if (!cameraModes || cameraModes->w <= 0 || cameraModes->h <= 0) return 16.0 / 9.0;
  const double w = cameraModes->w;
  const double h = cameraModes->h;
  return effectiveQuarter() % 2 == 1 ? h / w : w / h;
}

std::optional<qint64> CameraStream::cameraTextureId() const {
  if (!cameraActive) return std::nullopt;
  return ctx_.camera->textureId();
}

double CameraStream::selectedLensRatio() const {
  for (const auto& lens : cameraLenses) {
    if (lens.key == cameraLensKey) return lens.ratio;
  }
  // A key that is not in the list counts as the plain lens, so sendControlsNow still has a zoom to
  // send.
  return 1.0;
}

// ---- smart zoom ----

void CameraStream::scheduleSmartZoom() {
  // Dropped before the recording check, so a change of zoom during a recording also cancels a size
  // change still waiting. Otherwise the wait starts anew with each change.
  smartZoomTimer_.reset();
  if (ctx_.capture->recordState != RecordState::idle) return;
  smartZoomTimer_ = ctx_.clock.schedule(kSmartZoomMs, false, [this] {
    releaseLater(std::move(smartZoomTimer_));
    if (ctx_.disposed || !cameraModes) return;
    const CameraLens* lens = nullptr;
    for (const auto& l : cameraLenses) {
      if (l.key == cameraLensKey) lens = &l;
    }
    // If the chosen key is not listed, the first lens without a size limit stands in. With none of
    // those either, the limits are passed as 0.
    if (!lens) {
      for (const auto& l : cameraLenses) {
        if (!lens && l.maxW <= 0 && l.maxH <= 0) lens = &l;
      }
    }
    const CameraStreamModes& mode = *cameraModes;
    const double zoom = cameraControls.zoom;
    const auto size = pickSmartZoomSize(smartZoomBaseWidth, smartZoomBaseHeight, mode.w, mode.h,
                                        lens ? lens->maxW : 0, lens ? lens->maxH : 0, zoom, mode.sizes);
    if (!size) return;
    ctx_.addLog(QStringLiteral("Smart Zoom: nguồn → ") + QString::number(size->first) + QStringLiteral("×") +
                QString::number(size->second) + QStringLiteral(" (zoom ") + oneDecimal(zoom) + QStringLiteral("×)"));
    sendReconfigure(size->first, size->second, mode.fps);
  });
}

// ---- the holder's reports ----

void CameraStream::onCaps(const CameraControlCaps& caps) {
  cameraCaps = caps;
  // The caps are the sign that the device's camera came up, so a successful start ends its pending
  // mark here.
  ctx_.streams->clearPending(kCamera);
  // A new report starts from default controls and no focus lock; the receiver's framing and the
  // device are then brought to the same state.
  cameraControls = CameraControlState{};
  cameraFocusLocked = false;
  focusRegion.reset();
  syncFraming();
  scheduleAfRegionSync();
  scheduleControlSend();
  ctx_.notify();
  auto yesNo = [](bool v) { return v ? QStringLiteral("có") : QStringLiteral("không"); };
  ctx_.addLog(QStringLiteral("Caps camera: zoom ") + formatJsonDouble(caps.zoomMin) + QStringLiteral("–") +
              formatJsonDouble(caps.zoomMax) + QStringLiteral("×, lấy nét ") +
              (caps.autoFocus ? QStringLiteral("tự động") : QStringLiteral("CỐ ĐỊNH")) + QStringLiteral(", vùng đo ") +
              yesNo(caps.afRegions) + QStringLiteral(", flash ") + yesNo(caps.flash));
}

void CameraStream::onModes(const CameraStreamModes& modes) {
  // Read before cameraModes is overwritten, to detect a change of camera side.
  const std::optional<QString> previousFacing =
      cameraModes ? std::optional<QString>(cameraModes->facing) : std::nullopt;
  cameraModes = modes;
  // The base is taken from the first report or after a change of side. Other reports leave it
  // alone, since they may carry a size that smart zoom asked for, which would then wrongly become
  // the base.
  if (smartZoomBaseWidth < 1 || previousFacing != modes.facing) {
    smartZoomBaseWidth = modes.w;
    smartZoomBaseHeight = modes.h;
  }
  ctx_.notify();
}

void CameraStream::onLenses(const QList<CameraLens>& lenses) {
  cameraLenses = lenses;
  QStringList parts;
  for (const auto& lens : lenses) {
    QString part = lens.label();
    if (lens.maxW >= 1) {
      part += QStringLiteral(" (tối đa ") + QString::number(lens.maxW) + QStringLiteral("×") +
              QString::number(lens.maxH) + QStringLiteral(")");
    }
    parts << part;
  }
  ctx_.addLog(QStringLiteral("Ống kính khả dụng: ") + logSafe(parts.join(QStringLiteral(" · "))));
  // A key that is still listed is kept. Otherwise the first lens with zoom of at least 1 is
  // picked, so 0.5, 1, 3 gives 1, and failing that the first in the list. Only the key is set; no
  // command is sent, and an empty list changes nothing.
  const bool known = std::any_of(lenses.begin(), lenses.end(), [this](const CameraLens& l) { return l.key == cameraLensKey; });
  if (!known && !lenses.isEmpty()) {
    const CameraLens* pick = &lenses.first();
    for (const auto& l : lenses) {
      if (l.zoom >= 1.0) {
        pick = &l;
        break;
      }
    }
    cameraLensKey = pick->key;
  }
  ctx_.notify();
}

void CameraStream::onState(const CameraControlState& state) {
  if (!cameraCaps) return;
  CameraControlState next = state.clampedTo(*cameraCaps);
  // The device was sent the lens ratio as its zoom and a pan of 0, so taking these three from its
  // report would undo the digital zoom. Nothing is sent back from here, which keeps a report from
  // causing another.
  next.zoom = cameraControls.zoom;
  next.panX = cameraControls.panX;
  next.panY = cameraControls.panY;
  cameraControls = next;
  ctx_.notify();
}

void CameraStream::cancelTimers() {
  controlSendTimer_.reset();
  // Cleared with its timer, so a change noted in the old window does not cause an extra send in a
  // later one.
  controlSendAgain_ = false;
  afRegionTimer_.reset();
  smartZoomTimer_.reset();
  qualityPctTimer_.reset();
}

// ---- the controller's camera members ----

bool DashboardController::cameraActive() const { return camStream_->cameraActive; }
// The getters return copies, so a caller holds a snapshot and must ask again after a notify.
QString DashboardController::cameraCodecPref() const { return camStream_->cameraCodecPref; }
QString DashboardController::cameraCodec() const { return camStream_->cameraCodec; }
QString DashboardController::cameraQuality() const { return camStream_->cameraQuality; }
int DashboardController::cameraQualityPct() const { return camStream_->cameraQualityPct; }
std::optional<CameraControlCaps> DashboardController::cameraCaps() const { return camStream_->cameraCaps; }
CameraControlState DashboardController::cameraControls() const { return camStream_->cameraControls; }
std::optional<CameraStreamModes> DashboardController::cameraModes() const { return camStream_->cameraModes; }
QList<CameraLens> DashboardController::cameraLenses() const { return camStream_->cameraLenses; }
QString DashboardController::cameraLensKey() const { return camStream_->cameraLensKey; }
int DashboardController::quarterTurns() const { return camStream_->quarterTurns; }
bool DashboardController::flipH() const { return camStream_->flipH; }
bool DashboardController::flipV() const { return camStream_->flipV; }
bool DashboardController::orientationLocked() const { return camStream_->orientationLocked; }
int DashboardController::lockedQuarter() const { return camStream_->lockedQuarter; }
bool DashboardController::cameraFocusLocked() const { return camStream_->cameraFocusLocked; }
std::optional<QRectF> DashboardController::focusRegion() const { return camStream_->focusRegion; }
double DashboardController::previewAspect() const { return camStream_->previewAspect(); }
// Pan positions in -1..1 with 0 at the centre, not frame fractions; cropWindowDisplay turns them
// into a window.
QPointF DashboardController::cameraPanDisplay() const {
  return {camStream_->cameraControls.panX, camStream_->cameraControls.panY};
}
std::optional<qint64> DashboardController::cameraTextureId() const { return camStream_->cameraTextureId(); }
int DashboardController::effectiveQuarter() const { return camStream_->effectiveQuarter(); }
bool DashboardController::effectiveFlipH() const { return camStream_->effectiveFlipH(); }
// Awaited rather than spawned, so the caller's task ends only when the stop or start behind it has
// finished.
QCoro::Task<void> DashboardController::setCameraDevice(std::optional<QString> deviceId) {
  co_await camStream_->setCameraDevice(std::move(deviceId));
}
QCoro::Task<void> DashboardController::setCameraQuality(QString preset) {
  co_await camStream_->setCameraQuality(std::move(preset));
}
QCoro::Task<void> DashboardController::setCameraQualityPercent(int pct) {
  co_await camStream_->setCameraQualityPercent(pct);
}
QCoro::Task<void> DashboardController::setCameraCodecPref(QString codec) {
  co_await camStream_->setCameraCodecPref(std::move(codec));
}
void DashboardController::reconfigureCamera(int w, int h, int fps) { camStream_->reconfigureCamera(w, h, fps); }
void DashboardController::updateCameraControls(const CameraControlState& state) {
  camStream_->updateCameraControls(state);
}
void DashboardController::tapCameraFocus(QPointF point) { camStream_->tapCameraFocus(point); }
void DashboardController::clearCameraFocusLock() { camStream_->clearCameraFocusLock(); }
void DashboardController::panCameraPreview(QPointF delta) { camStream_->panCameraPreview(delta); }
void DashboardController::panCameraFraming(QPointF delta) { camStream_->panCameraFraming(delta); }
void DashboardController::selectCameraLens(const QString& key) { camStream_->selectCameraLens(key); }
void DashboardController::flipCameraFacing() { camStream_->flipCameraFacing(); }
void DashboardController::rotatePreview(int turns) { camStream_->rotatePreview(turns); }
void DashboardController::resetOrientation() { camStream_->resetOrientation(); }
void DashboardController::toggleFlipH() { camStream_->toggleFlipH(); }
void DashboardController::toggleFlipV() { camStream_->toggleFlipV(); }
void DashboardController::toggleLockOrientation() { camStream_->toggleLockOrientation(); }

}  // namespace app
