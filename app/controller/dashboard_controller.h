#pragma once
// The application layer's one controller: it owns the device transports, the sessions, the
// pairing and authentication objects, the plugin clients and the settings for the life of the
// main window. Screens read its public state and rebuild on `changed`.
//
// Each feature lives in its own unit under app/controller/, joined by one ControllerContext:
//   core/      construction, init, dispose, the periodic ticks, log and notices, preferences
//   devices/   what happens when a device connects (admission, authentication, activation,
//              reconnect wait, end of a session), its commands, and the user's device operations
//   streams/   stream requests, hand-over and the screen stream
//   routes/    transports, route switches and the 2 s link upkeep
//   wfd/       the Wi-Fi Direct route, its upgrade, Bluetooth LE advertising and the firewall check
//   input/     virtual touch health, touch, pen, tablet brightness and the colour grade
//   camera/    the camera stream and its controls, recording, photos and the virtual camera
//   audio/     PC audio and microphone streams, and their settings
//   diag/      the host's diagnostics, problem reports, the log folder and the throughput meter
#include "app/controller/audio/audio_levels_notifier.h"
#include "app/controller/camera/camera_capture.h"
#include "app/controller/core/controller_context.h"
#include "app/controller/core/notice_queue.h"
#include "app/controller/diag/diag_reports.h"
#include "app/controller/display/virtual_display.h"
#include "app/controller/streams/screen_stream.h"
#include "app/link/display/display_models.h"
#include "app/link/messages/camera_capture_messages.h"
#include "app/link/messages/camera_control_messages.h"
#include "app/link/display/physical_layout.h"
#include "app/link/display/pixel_placement.h"
#include "app/link/auth/session_auth_host.h"
#include "app/link/discovery/udp_discovery.h"
#include "app/link/session/session_manager.h"
#include "app/link/session/stream_switch_gate.h"
#include "app/link/trust/blocked_devices.h"
// moc cannot parse the value headers of the audio clients; it needs nothing from them.
#ifndef Q_MOC_RUN
#include "app/services/audio/audio_caster_client.h"
#include "app/services/audio/eq_settings.h"
#endif
#include "app/services/desktop/devices/pen_curve.h"
#include "app/services/desktop/devices/virtual_hid_health.h"
#include "app/services/diag/host_diag.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace app {

class AudioSettings;
class AudioStreams;
class CameraStream;
class CursorRouting;
class DiagReports;
class DisplayList;
class DisplayPhysicalLayout;
class PairRequests;
class TouchSettings;
class Preferences;
class StoreFaults;
class ThroughputMeter;
class WifiDirectUpkeep;

// What closing the main window does; stored by member name.
enum class CloseAction { ask, tray, exit };
QString closeActionName(CloseAction action);
std::optional<CloseAction> parseCloseAction(const std::optional<QString>& text);

// Frame pacing of the screen stream; stored by index.
enum class FpsMode { adaptive = 0, performance = 1 };
// "Thích ứng" / "Adaptive", "Hiệu năng" / "Performance".
QString fpsModeLabel(FpsMode mode);

// A device the user paired, for the connection screens.
struct PairedDevice {
  bool connected = false;
  QString id;
  QString name;
  bool operator==(const PairedDevice&) const = default;
};

// The named values of setAudioFormat; a missing one keeps its current value.
struct AudioFormatChange {
  std::optional<int> sampleRate = std::nullopt;
  std::optional<int> bits = std::nullopt;
  std::optional<int> channels = std::nullopt;
};

// The connected toast: bumped once per new session.
struct ConnectedToast {
  int seq = 0;
  QString text;
  bool operator==(const ConnectedToast&) const = default;
};

class DashboardController : public QObject {
  Q_OBJECT
 public:
  DashboardController(ControllerDeps deps, CloseAction closeAction);
  ~DashboardController() override;
  DashboardController(const DashboardController&) = delete;
  DashboardController& operator=(const DashboardController&) = delete;

  // ---- core ----
  // Starts the transports, discovery, the loads and the timers; returns at once. Called once.
  void init();
  // Stops and releases everything; afterwards the controller signals nothing.
  void dispose();
  bool isDisposed() const { return ctx_.disposed; }
  // True once dispose has released the transports and every task it waits for has ended.
  bool disposeFinished() const { return disposeDone_; }

  QList<SessionInfo> sessions() const;
  std::optional<QString> screenHolderId() const;
  std::optional<QString> cameraHolderId() const;
  std::optional<QString> audioHolderId() const;
  std::optional<QString> micHolderId() const;
  QString deviceName(const QString& deviceId) const { return ctx_.deviceName(deviceId); }
  // The port devices connect to (5000 unless it was taken).
  int controlPort() const;
  // The controller's clock (wall-clock times above are on it).
  Clock& clock() const { return ctx_.clock; }

  // ---- in-app log and notices ----
  // Newest first, bounded.
  QStringList logs() const;
  // The shown notice; when no other shows, the one for a fault of the stored files, which
  // stays until the fault ends or it is closed.
  std::optional<Notice> notice() const;
  void dismissNotice();
  // The user pressed the shown notice's button (Notice::actionLabel): the action of an ordinary
  // notice, else that of the stored files' fault notice; nothing when it offers none.
  QCoro::Task<void> runNoticeAction();

  // ---- preferences (core/controller_prefs.cpp) ----
  static CloseAction readCloseAction(Preferences& store);
  CloseAction closeAction() const;
  void setCloseAction(CloseAction action);
  bool launchAtStartup() const;
  // Writes or removes the start-up entry; the setting changes only when that worked.
  QCoro::Task<void> setLaunchAtStartup(bool on);
  bool devMode() const;
  void setDevMode(bool on);
  bool showLog() const;
  void toggleLog();
  bool autoConnect() const;
  void setAutoConnect(bool on);
  bool autoStartScreen() const;
  void setAutoStartScreen(bool on);
  bool askBeforeSwitchStream() const;
  void setAskBeforeSwitchStream(bool on);
  FpsMode fpsMode() const;
  void setFpsMode(FpsMode mode);
  QString hostVersion() const;

  // ---- device links (devices/device_links.cpp) ----
  // The device names whose app is too old for the handshake (the shell shows a prompt).
  std::optional<QString> outdatedDevicePrompt() const;
  std::optional<ConnectedToast> deviceConnected() const;
  // Devices in a reconnect wait, and when each wait ends (wall-clock ms).
  QSet<QString> reconnecting() const;
  std::optional<qint64> reconnectDeadline(const QString& deviceId) const;
  bool isConnected(const QString& deviceId) const;
  void stopReconnectWait(const QString& deviceId);
  QStringList knownDevices() const;

  // ---- device management (devices/device_management.cpp) ----
  QCoro::Task<void> disconnectDevice(QString deviceId);
  QCoro::Task<void> forgetDevice(QString deviceId);
  QCoro::Task<void> blockDevice(QString deviceId, QString name);
  QCoro::Task<void> unblockDevice(QString deviceId);
  QCoro::Task<PairSubmitResult> submitPairingCode(QString code);
  void cancelPairing();
  void blockPairing();
  void primePairingCode(const QString& deviceId, const QString& code);
  std::optional<PairingPrompt> pairingPrompt() const;
  void dismissOutdatedPrompt();
  QList<PairedDevice> pairedDevices() const;
  QList<DiscoveredDevice> discoveredDevices() const;
  // The block list, newest first.
  QList<BlockedDevice> blockedDevices() const;
  QString qrPayload() const;
  void requestConnectDevice(const QString& deviceId, const QString& address);
  // The devices' Bluetooth LE pairing requests; null without a Bluetooth client.
  PairRequests* pairRequests() const { return pairRequests_.get(); }

  // ---- stream requests (streams/stream_requests.cpp) ----
  std::optional<bool> pendingOf(StreamFunction function) const;
  std::optional<StreamSwitchPrompt> streamSwitchPrompt() const;
  void answerStreamSwitch(bool allow, bool dontAskAgain);

  // ---- screen stream (streams/screen_stream.cpp) ----
  QCoro::Task<void> setScreenDevice(std::optional<QString> deviceId, QString via = QStringLiteral("ui"));
  // ---- screen encoding (streams/screen_encoding.cpp) ----
  // Codec of the running screen stream.
  QString screenCodec() const;
  // "auto", "h264", "h265" or "av1"; a change restarts a running session when it must.
  QString screenCodecPref() const;
  QCoro::Task<void> setScreenCodecPref(QString codec);
  // 8 or 10; a change restarts a running session when it must.
  int screenBitDepth() const;
  QCoro::Task<void> setScreenBitDepth(int bits);
  // "auto", "low", "balanced", "high" or "custom", and the custom percent (10 to 200).
  QString streamQuality() const;
  int streamQualityPct() const;
  QCoro::Task<void> setStreamQuality(QString preset);
  QCoro::Task<void> setStreamQualityPercent(int pct);
  // The status bar's figures; none while the screen is not cast.
  std::optional<QString> screenStreamResolution() const;
  std::optional<int> screenPingMs() const;
  std::optional<int> screenFps() const;
  std::optional<PipelineStats> pipelineStats() const;

  // ---- displays (display/display_list.cpp) ----
  QList<DisplayInfo> displays() const;
  std::optional<DisplayInfo> virtualDisplay() const;
  void selectDisplay(const QString& gdiName);
  std::optional<DisplayInfo> selectedDisplay() const;
  QList<DisplayMode> modesFor(const QString& gdiName) const;
  std::optional<DisplayScaleInfo> scaleFor(const QString& gdiName) const;
  // The display's answer once it has one; none when no change was asked of it (no such display,
  // or one that follows another), which the log or a notice has said.
  QCoro::Task<std::optional<SetModeResult>> applyDisplayMode(int width, int height, int refreshHz, QString gdiName);
  QCoro::Task<std::optional<SetModeResult>> applyDisplayScale(int percent, QString gdiName);
  std::optional<QString> selectedGdiName() const;
  // The resolution verdicts of a display against the physical layout; empty for the only
  // display, a cloned one or one without modes.
  QList<ResFit> displayFits(const QString& gdiName) const;

  // ---- physical layout (display/display_physical.cpp) ----
  // GDI name → real size, for every listed display.
  QMap<QString, DisplayPhysical> displayPhysical() const;
  // GDI name → panel rectangle in mm; empty while nothing is listed or a display is cloned.
  PhysLayout physLayout() const;
  // Inches, or none to return to the automatic size; completes once saved.
  QCoro::Task<void> setDisplayDiagonal(QString gdiName, std::optional<double> inches);
  // Live drag in the millimetre diagram: only the cursor router sees it, at most every 40 ms.
  void previewDisplayPhysicalPosition(const QString& gdiName, PhysPoint topLeft);
  // A drop in the millimetre diagram: the layout moves and Windows' positions follow.
  QCoro::Task<void> applyDisplayPhysicalPosition(QString gdiName, PhysPoint topLeft);
  // A drop in the pixel diagram.
  QCoro::Task<void> applyDisplayPosition(QString gdiName, int x, int y);

  // ---- cursor routing and size calibration (display/cursor_routing.cpp) ----
  bool cursorRouterEnabled() const;
  bool cursorRouterOffered() const;
  void setCursorRouterEnabled(bool on);
  bool easyCursor() const;
  void setEasyCursor(bool on);
  bool sizeCalibration() const;
  void setSizeCalibration(bool on);

  // ---- virtual display (display/virtual_display.cpp) ----
  bool screenMirror() const;
  QCoro::Task<void> setScreenMirror(bool on);
  bool isDriverOn() const;
  QString driverStatusText() const;
  bool restartingVirtualDisplay() const;
  QCoro::Task<void> toggleDriver();
  QCoro::Task<void> restartVirtualDisplay();
  QCoro::Task<void> refreshDriverInfo();
  DriverInfo driverInfo() const;

  // ---- touch, pen, brightness and colour grade (input/touch_settings.cpp) ----
  // Re-reads the virtual HID health; true when a touch or pen node is disabled.
  QCoro::Task<bool> refreshVirtualTouch();
  // Re-enables the disabled nodes (elevation prompt); true when virtual touch works after.
  QCoro::Task<bool> enableVirtualTouch();
  bool virtualTouchOff() const;
  bool virtualTouchEnabling() const;
  VirtualHidHealth virtualHidHealth() const;
  bool tabletTouchAllowed() const;
  void setTabletTouchAllowed(bool allowed);
  bool touchKeyboardAuto() const;
  void setTouchKeyboardAuto(bool on);
  PenCurve penCurve() const;
  void setPenCurve(PenCurve curve);
  int tabletBrightness() const;
  void setTabletBrightness(int percent);
  bool tabletBrightnessManual() const;
  void setTabletBrightnessManual(bool manual);
  ImageGrade imageGrade() const;
  // Stores, sends and saves the grade.
  QCoro::Task<void> commitImageGrade(ImageGrade grade);
  // The panel's live preview: sent to the screen caster, not stored.
  void previewImageGrade(const ImageGrade& grade);
  // Sends the stored grade again (after a preview).
  void revertImageGrade();

  // ---- routes (routes/route_upkeep.cpp) ----
  bool usbEnabled() const;
  bool lanEnabled() const;
  bool wifiDirectEnabled() const;
  QString wifiDirectRole() const;
  void setLanEnabled(bool on);
  void setUsbEnabled(bool on);
  bool usbCableReady() const;
  QCoro::Task<void> connectUsbCable();
  void stopUsbRetry();
  std::optional<qint64> usbRetryAt() const;
  bool usbTethered() const;
  // The USB-tethering adapter's subnet prefix while one is up.
  std::optional<QString> tetherSubnetPrefix() const;
  void requestRouteSwitch(const QString& deviceId, TransportKind kind);
  std::optional<QSet<TransportKind>> routesAllowedOf(const QString& deviceId) const;
  void setRoutesAllowed(const QString& deviceId, const QSet<TransportKind>& kinds);
  QCoro::Task<void> refreshLocalIps();
  QStringList localIps() const;
  QString localIp() const;
  void selectLocalIp(const std::optional<QString>& address);
  QCoro::Task<void> lowerTetheringPriority();

  // ---- Wi-Fi Direct and Bluetooth LE (wfd/wifi_direct_upkeep.cpp) ----
  void setWifiDirectEnabled(bool on);
  // "wgo" (the PC owns the group) or "ago"; anything else is ignored.
  void setWifiDirectRole(const QString& role);
  // Asks every other Wi-Fi Direct session to go back to Wi-Fi; true when one was asked.
  bool releaseWifiDirect(const QString& keepId);
  // A client seen in the PC-run group; ignored when either is empty.
  void noteWgoClient(const QString& deviceId, const QString& clientName);

  // ---- camera stream and controls (camera/camera_stream.cpp) ----
  // The receiver runs for the camera holder and the preview texture is valid.
  bool cameraActive() const;
  // "auto", "h264" or "h265"; a change restarts a running stream when its codec changes.
  QString cameraCodecPref() const;
  // Codec of the running camera stream.
  QString cameraCodec() const;
  // "auto", "low", "balanced", "high" or "custom", and the custom percent (10 to 200).
  QString cameraQuality() const;
  int cameraQualityPct() const;
  std::optional<CameraControlCaps> cameraCaps() const;
  CameraControlState cameraControls() const;
  std::optional<CameraStreamModes> cameraModes() const;
  QList<CameraLens> cameraLenses() const;
  QString cameraLensKey() const;
  // The user's extra rotation (0 to 3), mirroring and orientation lock of the preview.
  int quarterTurns() const;
  bool flipH() const;
  bool flipV() const;
  bool orientationLocked() const;
  int lockedQuarter() const;
  bool cameraFocusLocked() const;
  // The tapped focus rectangle, in fractions of the full frame as the preview shows it.
  std::optional<QRectF> focusRegion() const;
  // Width / height of the preview as shown (16/9 without a mode).
  double previewAspect() const;
  // The digital pan, each -1 to 1.
  QPointF cameraPanDisplay() const;
  std::optional<qint64> cameraTextureId() const;
  int effectiveQuarter() const;
  bool effectiveFlipH() const;
  QCoro::Task<void> setCameraDevice(std::optional<QString> deviceId);
  QCoro::Task<void> setCameraQuality(QString preset);
  QCoro::Task<void> setCameraQualityPercent(int pct);
  QCoro::Task<void> setCameraCodecPref(QString codec);
  // Asks the camera holder for another mode (nothing while recording).
  void reconfigureCamera(int w, int h, int fps);
  void updateCameraControls(const CameraControlState& state);
  // A tap on the preview, in fractions of the preview.
  void tapCameraFocus(QPointF point);
  void clearCameraFocusLock();
  // A drag on the zoomed preview, in fractions of the preview's size.
  void panCameraPreview(QPointF delta);
  // A drag of the crop window on the framing overview, in fractions of the overview's size.
  void panCameraFraming(QPointF delta);
  void selectCameraLens(const QString& key);
  void flipCameraFacing();
  void rotatePreview(int turns);
  void resetOrientation();
  void toggleFlipH();
  void toggleFlipV();
  void toggleLockOrientation();

  // ---- camera capture and virtual camera (camera/camera_capture.cpp) ----
  RecordState recordState() const;
  // Recorded time in ms; none while idle.
  std::optional<qint64> recordElapsed() const;
  std::optional<QString> recordFileName() const;
  CaptureTarget captureTarget() const;
  // The folders photos and videos go to (the user's or the default).
  QString effectivePhotoDir() const;
  QString effectiveVideoDir() const;
  QString photoFolderPath() const { return effectivePhotoDir(); }
  QString videoFolderPath() const { return effectiveVideoDir(); }
  bool isCustomCaptureDir(bool video) const;
  bool vcamEnabled() const;
  VcamStatus vcamStatus() const;
  QCoro::Task<void> toggleRecording();
  QCoro::Task<void> toggleRecordingPause();
  QCoro::Task<void> takePhoto();
  void setCaptureTarget(CaptureTarget target);
  QCoro::Task<void> pickCaptureFolder(bool video);
  QCoro::Task<void> resetCaptureFolder(bool video);
  QCoro::Task<void> openCaptureFolder(bool video);
  void setVcamEnabled(bool on);

  // ---- PC audio and microphone streams (audio/audio_streams.cpp) ----
  // Gives PC audio (or the microphone) to the device, or takes it away (none, or the holder
  // itself); queued behind the stream's earlier steps.
  QCoro::Task<void> setAudioDevice(std::optional<QString> deviceId);
  QCoro::Task<void> setMicDevice(std::optional<QString> deviceId);
  // Status text of the running cast (the captured source); empty when none.
  QString audioSourceName() const;
  // True when "qel:speaker" is among audioDevices: the cast captures the virtual speaker.
  bool qelSpeakerAvailable() const;

  // ---- audio settings (audio/audio_settings.cpp) ----
  EqSettings micEq() const;
  EqSettings speakerEq() const;
  // Band 0..9; the gain is rounded to 0.5 dB and clamped to -12..12.
  void setEqBand(EqTarget target, int band, double db);
  void setEqEnabled(EqTarget target, bool on);
  // An unknown id applies "flat".
  void applyEqPreset(EqTarget target, const QString& presetId);
  bool micNoiseSuppression() const;
  void setMicNoiseSuppression(bool on);
  // 0 off, 1 the device's voice processing, 2 software AEC3 on the device.
  int micAecMode() const;
  void setMicAecMode(int mode);
  // The device's processing report as text; empty when none.
  QString micDspStatus() const;
  // -30..30 dB.
  double micGainDb() const;
  void setMicGainDb(double db);
  bool micMuted() const;
  void setMicMuted(bool muted);
  // The virtual microphone's input volume; none while it cannot be read.
  std::optional<int> micInVolume() const;
  void setMicInVolume(double percent);
  // The shared volume (the device's media volume and the captured PC output), 0..100.
  double androidVolume() const;
  void setAndroidVolume(double percent);
  bool audioOutMuted() const;
  void setAudioOutMuted(bool muted);
  int audioSampleRate() const;
  int audioBits() const;
  int audioChannels() const;
  void setAudioFormat(AudioFormatChange change);
  // The PC playback devices as the audio caster and the mic receiver list them.
  QList<AudioDevice> audioDevices() const;
  std::optional<QString> selectedAudioDeviceId() const;
  QList<AudioDevice> micDevices() const;
  std::optional<QString> selectedMicDeviceId() const;
  QCoro::Task<void> refreshAudioDevices();
  QCoro::Task<void> refreshMicDevices();
  // None: the Windows default. A running cast or receiver restarts on the new device.
  QCoro::Task<void> selectAudioDevice(std::optional<QString> deviceId);
  QCoro::Task<void> selectMicDevice(std::optional<QString> deviceId);
  // Level meters of the received microphone and of the PC audio cast; replaced every 33 ms.
  AudioLevelsNotifier* micLevels() const;
  AudioLevelsNotifier* speakerLevels() const;

  // ---- diagnostics and problem reports (diag/diag_reports.cpp) ----
  // The report archive (report.json, the host's entries, the gathered devices' archives) and
  // its meta; gather asks every device with a live link for its logs (30 s each, at once).
  QCoro::Task<BugReportBundle> buildBugReport(QString contact, QString description, bool gather);
  // The devices a report can gather logs from.
  QStringList reportPeerNames() const;
  // Opens the folder of the screen caster's log in the file explorer; says which folder and
  // whether the desktop opened it.
  QCoro::Task<LogFolderOpen> openLogFolder();
  // The host screen's throughput meter: off at start, not saved.
  void toggleThroughput();
  bool showThroughput() const;
  // Null until the meter is first switched on.
  ThroughputMeter* throughputMeter() const;

  // For tests and the program's own wiring.
  ControllerContext& context() { return ctx_; }

 Q_SIGNALS:
  void changed();

 private:
  void notify();
  void addLog(const QString& line);
  void showNotice(const QString& text, qint64 durMs, bool important);
  void onTransportStarted();
  void onDisplayChanged();
  void statisticsTick();
  QCoro::Task<void> runStatisticsTick();
  void tick();
  QCoro::Task<void> runTick();
  QCoro::Task<void> finishDispose();

  ControllerContext ctx_;
  CloseAction initialCloseAction_;
  bool initialised_ = false;
  bool disposeDone_ = false;

  // Owned objects, in construction order.
  std::unique_ptr<DisplayControlClient> display_;
  std::unique_ptr<InputInjectorClient> injector_;
  std::unique_ptr<StreamEngine> stream_;
  std::unique_ptr<SessionManager> sessions_;
  std::unique_ptr<UdpDiscovery> discovery_;
  std::unique_ptr<CursorRouterClient> cursor_;
  std::unique_ptr<UsbTetheringMonitor> tether_;
  std::unique_ptr<UsbAoaRetryPolicy> usbRetry_;
  std::unique_ptr<CameraReceiverClient> camera_;
  std::unique_ptr<AudioCasterClient> audio_;
  std::unique_ptr<MicReceiverClient> mic_;
  std::unique_ptr<UsbHostClient> usb_;
  std::unique_ptr<PairRequests> pairRequests_;
  std::unique_ptr<InAppLog> log_;
  std::unique_ptr<NoticeQueue> notices_;
  std::unique_ptr<StoreFaults> storeFaults_;
  std::unique_ptr<DiagPeerLink> diag_;
  std::unique_ptr<StreamSwitchGate> switchGate_;
  std::unique_ptr<SessionAuthHost> auth_;
  std::unique_ptr<TcpHostTransport> tcp_;
  std::unique_ptr<ReverseMuxHostTransport> rev_;
  std::unique_ptr<UsbAoaHostTransport> usbT_;
  std::unique_ptr<CompositeHostTransport> transport_;

  // Feature units.
  std::unique_ptr<ControllerPrefs> prefs_;
  std::unique_ptr<DeviceLinks> links_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
  std::unique_ptr<StreamRequests> streams_;
  std::unique_ptr<ScreenStream> screen_;
  std::unique_ptr<RouteUpkeep> routes_;
  std::unique_ptr<VirtualDisplay> virtualDisplay_;
  std::unique_ptr<DisplayList> displayList_;
  std::unique_ptr<DisplayPhysicalLayout> physical_;
  std::unique_ptr<CursorRouting> routing_;
  std::unique_ptr<TouchSettings> touch_;
  std::unique_ptr<CameraStream> camStream_;
  std::unique_ptr<CameraCapture> capture_;
  std::unique_ptr<AudioSettings> audioSettings_;
  std::unique_ptr<AudioStreams> audioStreams_;
  std::unique_ptr<WifiDirectUpkeep> wifiDirect_;
  std::unique_ptr<DiagReports> diagReports_;

  // Timers of the core.
  std::unique_ptr<TimerHandle> statsTimer_;
  std::unique_ptr<TimerHandle> tickTimer_;
  std::unique_ptr<TimerHandle> displaySettleTimer_;
  // Statistics tick: the stopwatch over encoded bytes, the last byte count and secure flag.
  std::optional<qint64> statsWatchStartUs_;
  qint64 lastBytesEnc_ = 0;
  bool lastSecure_ = false;
  QList<QMetaObject::Connection> connections_;
};

}  // namespace app
