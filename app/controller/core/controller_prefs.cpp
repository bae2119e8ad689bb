/*
 * Loads the controller's saved settings at start and writes them back when a setter changes them.
 * startLoads spawns the loads, which read the optional Preferences store in ctx_.deps and either
 * fill fields of ControllerPrefs or hand values to the part that uses them, such as the route
 * switches. The DashboardController setters change the value in memory, notify, then save through
 * savePref, so a failed save does not undo the setting for this run. The start-up entry goes the
 * other way: its setting changes only after the entry was written. The known-device list is not
 * saved before it was read.
 */
#include "app/controller/core/controller_prefs.h"

#include "app/common/off_loop.h"
#include "app/common/store/preferences.h"
#include "app/controller/camera/camera_capture.h"
#include "app/controller/camera/camera_stream.h"
#include "app/controller/devices/device_links.h"
#include "app/controller/display/virtual_display.h"
#include "app/controller/input/touch_settings.h"
#include "app/controller/routes/route_upkeep.h"
#include "app/controller/streams/screen_stream.h"
#include "app/link/session/session_manager.h"
#include "app/link/session/stream_switch_gate.h"
#include "app/services/screen/stream_engine.h"
#include "app/services/settings/startup_registry.h"

#include <QCoreApplication>

#include <algorithm>
#include <exception>
#include <filesystem>

namespace app {
namespace {

// loadGeneralSettings, rememberDevice and forgetKnownDevice must use the same key, or a saved list
// would not be found again.
const QString kKnownDevices = QStringLiteral("knownDevices");

// Accepts the names codecPref may hold; loadCodecPref drops anything else, so an unknown stored
// name leaves the default in place.
bool isScreenCodec(const QString& codec) {
  return codec == QLatin1String("auto") || codec == QLatin1String("h264") || codec == QLatin1String("h265") ||
         codec == QLatin1String("av1");
}

}  // namespace

QString fpsModeLabel(FpsMode mode) {
  if (mode == FpsMode::performance) return app::tr(QStringLiteral("Hiệu năng"), QStringLiteral("Performance"));
  return app::tr(QStringLiteral("Thích ứng"), QStringLiteral("Adaptive"));
}

// The close action passed in holds from construction until loadGeneralSettings reads the stored
// one.
ControllerPrefs::ControllerPrefs(ControllerContext& ctx, CloseAction action) : closeAction(action), ctx_(ctx) {}

// Spawned loads may still be waiting when this returns; until a load is through, its fields hold
// their defaults. Code that needs the stored route switches has to wait on transportTogglesLoaded.
void ControllerPrefs::startLoads() {
  ctx_.spawn(loadGeneralSettings());
  ctx_.spawn(loadHostVersion());
  ctx_.spawn(ctx_.vdisplay->refreshDriverInfo());
  ctx_.spawn(ctx_.touch->loadGrade());
  ctx_.spawn(loadBitrate());
  ctx_.spawn(loadFpsMode());
  ctx_.spawn(loadTransportToggles());
  ctx_.spawn(loadCodecPref());
  ctx_.capture->loadCaptureTarget();
  ctx_.spawn(ctx_.capture->loadCaptureDirs());
  ctx_.spawn(ctx_.capture->loadVcam());
  ctx_.spawn(ctx_.touch->loadTabletBrightness());
  ctx_.vdisplay->loadDeviceDisplayState();
}

// Without a store nothing runs, and a false result is dropped just like an exception, so a return
// from here is no proof that the value was saved.
void ControllerPrefs::savePref(const std::function<bool(Preferences&)>& action) {
  if (!ctx_.deps.prefs) return;
  try {
    (void)action(*ctx_.deps.prefs);
  } catch (const std::exception&) {
  }
}

void ControllerPrefs::rememberDevice(const QString& deviceId) {
  // The newest id again changes nothing and causes no write. Otherwise the id moves: A remembered
  // in [A, B, C] gives [B, C, A], and a 33rd id pushes out the first.
  if (!knownDevices_.isEmpty() && knownDevices_.last() == deviceId) return;
  knownDevices_.removeAll(deviceId);
  knownDevices_.append(deviceId);
  while (knownDevices_.size() > kMaxKnownDevices) knownDevices_.removeFirst();
  // Before the saved list is read, saving would write over it; the load merges and saves.
  if (!knownLoaded_) return;
  const QStringList list = knownDevices_;
  savePref([list](Preferences& p) { return p.setStringList(kKnownDevices, list); });
}

void ControllerPrefs::forgetKnownDevice(const QString& deviceId) {
  // removeAll stands first in the test, so the id leaves the list in memory even while the saved
  // list is unread; only the save is skipped then.
  if (knownDevices_.removeAll(deviceId) == 0 || !knownLoaded_) return;
  const QStringList list = knownDevices_;
  savePref([list](Preferences& p) { return p.setStringList(kKnownDevices, list); });
}

QString ControllerPrefs::hostVersionText(const QString& versionInfo) {
  // The version resource's four numbers: major.minor.patch.build.
  const QStringList parts = versionInfo.trimmed().split(QLatin1Char('.'));
  // Text without exactly four parts is returned trimmed but otherwise unchanged: "1.2.3" stays
  // "1.2.3".
  if (parts.size() != 4) return versionInfo.trimmed();
  const QString version = parts.mid(0, 3).join(QLatin1Char('.'));
  const QString build = parts.at(3);
  return build.isEmpty() ? version : version + QStringLiteral(" (") + build + QStringLiteral(")");
}

// A value stored with another type than the key's reads as absent.

QCoro::Task<void> ControllerPrefs::loadGeneralSettings() {
  // One try covers all the reads, so an exception skips the ones after it and their fields keep
  // the values they had. If it comes before knownLoaded_ is set, the device list stays unsaved and
  // the stored one is not overwritten.
  try {
    if (Preferences* store = ctx_.deps.prefs) {
      closeAction = DashboardController::readCloseAction(*store);
      autoStartScreen = store->getBool(QStringLiteral("autoStartScreen")).value_or(false);
      ctx_.switchGate->setAskBeforeSwitch(store->getBool(QStringLiteral("askBeforeSwitchStream")).value_or(true));
      autoConnect = store->getBool(QStringLiteral("autoConnect")).value_or(true);
      CameraStream& camera = *ctx_.camStream;
      const auto codec = store->getString(QStringLiteral("camera_codec"));
      // Unlike isScreenCodec, the camera's list has no av1; any other value leaves cameraCodecPref
      // as it was.
      if (codec && (*codec == QLatin1String("auto") || *codec == QLatin1String("h264") || *codec == QLatin1String("h265"))) {
        camera.cameraCodecPref = *codec;
      }
      const auto quality = store->getString(QStringLiteral("camera_quality"));
      if (quality && CameraStream::isQualityPreset(*quality)) camera.cameraQuality = *quality;
      if (const auto pct = store->getInt(QStringLiteral("camera_quality_pct"))) {
        // Clamped while still 64 bits wide, since narrowing first could turn a huge value into one
        // inside the range. A stored 500 becomes 200, and 3 becomes 10.
        camera.cameraQualityPct = static_cast<int>(std::clamp<qint64>(*pct, 10, 200));
      }
      const bool mirror = store->getBool(VirtualDisplay::kMirrorKey).value_or(false);
      // With the touch keyboard on, the injector is told so.
      ctx_.touch->loadSettings(*store);
      // A mirror left applied by the last run is put back to extend.
      ctx_.vdisplay->loadMirrorSettings(mirror, store->getBool(VirtualDisplay::kMirrorAppliedKey).value_or(false));
      devMode = store->getBool(QStringLiteral("devMode")).value_or(false);

      // Devices seen before this load finished stay, as the newest.
      const QStringList seen = knownDevices_;
      knownDevices_ = store->getStringList(kKnownDevices).value_or(QStringList{});
      // Set before the loop, because rememberDevice saves only with this flag on. With [A, B]
      // stored and [A, C] seen, the loop leaves [B, A, C] and stores it.
      knownLoaded_ = true;
      for (const auto& id : seen) rememberDevice(id);

      launchAtStartup = store->getBool(QStringLiteral("launchAtStartup")).value_or(false);
      // With the setting on, an entry that is missing or names a program that is gone is
      // written again for the running program.
      if (launchAtStartup) ctx_.spawn(repairStartupEntry());
    }
  } catch (const std::exception&) {
  }
  // Outside the try, so listeners hear of the values that were read even when a later read failed.
  ctx_.notify();
  co_return;
}

// The registry and file checks run off the loop and are given up after kEntryLimitMs. The result
// is ignored: a failed repair leaves launchAtStartup on.
QCoro::Task<void> ControllerPrefs::repairStartupEntry() {
  (void)co_await runOffLoop<bool>(
      ctx_.clock,
      [] {
        const auto command = StartupRegistry::registeredCommand();
        const auto exe = command ? StartupRegistry::exeOf(*command) : std::nullopt;
        std::error_code ec;
        // The error_code overload reports a failed check as false instead of throwing, so a path
        // that cannot be checked is treated like a program that is gone. An existing program ends
        // the repair without a write.
        if (exe && std::filesystem::exists(exe->toStdString(), ec)) return true;
        return StartupRegistry::registerEntry();
      },
      kEntryLimitMs);
}

QCoro::Task<void> ControllerPrefs::loadHostVersion() {
  hostVersion = hostVersionText(QCoreApplication::applicationVersion());
  ctx_.notify();
  co_return;
}

QCoro::Task<void> ControllerPrefs::loadBitrate() {
  // The guard tells after each co_await whether the controller still lives, and members may be
  // touched only after that check. The catch needs it too, since the exception may come out of an
  // awaited call.
  auto guard = ctx_.lifetime.guard();
  try {
    Preferences* store = ctx_.deps.prefs;
    if (!store) co_return;
    const std::optional<qint64> saved = store->getInt(QStringLiteral("stream_bitrate_mbps"));
    screen.bitrateMbps = saved.value_or(40);
    // The stored number is multiplied by 1000 for the stream: the default 40 is passed as 40000.
    co_await ctx_.stream->setBitrate(static_cast<int>(screen.bitrateMbps * 1000));
    if (!guard) co_return;
    // Without a stored quality, a saved bitrate counts as a custom choice. A saved 80 gives custom
    // at 100 percent, a saved 50 gives custom at 60, and no saved bitrate gives auto at 60.
    screen.quality = store->getString(QStringLiteral("stream_quality"))
                         .value_or(saved ? QStringLiteral("custom") : QStringLiteral("auto"));
    screen.qualityPct = store->getInt(QStringLiteral("stream_quality_pct")).value_or(saved && *saved >= 80 ? 100 : 60);
    auto holder = ctx_.sessions->holder(StreamFunction::screen);
    co_await ctx_.screen->syncQualityPreset(std::move(holder));
    if (!guard) co_return;
    ctx_.notify();
  } catch (const std::exception& e) {
    if (guard) ctx_.addLog(QStringLiteral("Không đọc được bitrate đã lưu: ") + QString::fromUtf8(e.what()));
  }
}

QCoro::Task<void> ControllerPrefs::loadFpsMode() {
  try {
    Preferences* store = ctx_.deps.prefs;
    if (!store) co_return;
    const std::optional<qint64> saved = store->getInt(QStringLiteral("screen_fps_mode"));
    // An absent or negative value keeps the default mode and signals nothing. 0 is adaptive and
    // anything above is performance; a stored 3 is also rewritten as 1, so the store ends up with
    // a value setFpsMode could have written.
    if (!saved || *saved < 0) co_return;
    screen.fpsMode = *saved == 0 ? FpsMode::adaptive : FpsMode::performance;
    if (*saved > 1) (void)store->setInt(QStringLiteral("screen_fps_mode"), 1);
    ctx_.spawn(ctx_.screen->applyFpsCap());
    ctx_.notify();
  } catch (const std::exception&) {
  }
}

QCoro::Task<void> ControllerPrefs::loadTransportToggles() {
  try {
    if (Preferences* store = ctx_.deps.prefs) {
      // Starts from a copy of the current switches, so an unknown stored role keeps the role
      // already set.
      RouteSwitches sw = ctx_.routes->switches;
      sw.usb = store->getBool(QStringLiteral("transport_usb")).value_or(true);
      sw.lan = store->getBool(QStringLiteral("transport_lan")).value_or(true);
      sw.wifiDirect = store->getBool(QStringLiteral("transport_p2p")).value_or(true);
      const std::optional<QString> role = store->getString(QStringLiteral("transport_p2p_role"));
      if (role && (*role == QLatin1String("ago") || *role == QLatin1String("wgo"))) sw.wifiDirectRole = *role;
      ctx_.routes->loadSwitches(sw);
      // Both conditions count: with Wi-Fi Direct switched off, the role wgo alone gives false.
      ctx_.sessions->setPcRunsGroup(sw.wifiDirect && sw.wifiDirectRole == QLatin1String("wgo"));
      ctx_.notify();
    }
  } catch (const std::exception&) {
  }
  // Stands after the catch so that waiters are released with no store and after an exception as
  // well; inside the try, a failed read would leave them waiting.
  togglesLoaded_.finish();
  co_return;
}

QCoro::Task<void> ControllerPrefs::loadCodecPref() {
  try {
    if (Preferences* store = ctx_.deps.prefs) {
      // An absent value compares unequal to 10, so it gives 8, as does any number other than 10.
      screen.bitDepth = store->getInt(QStringLiteral("screen_bit_depth")) == 10 ? 10 : 8;
      const std::optional<QString> codec = store->getString(QStringLiteral("screen_codec_pref"));
      if (codec && isScreenCodec(*codec)) screen.codecPref = *codec;
    }
  } catch (const std::exception&) {
  }
  ctx_.notify();
  co_return;
}

// closeToTray is asked only when closeAction is absent or does not parse: true gives tray, false
// gives exit, and with neither key the user is asked.
CloseAction DashboardController::readCloseAction(Preferences& store) {
  if (auto action = parseCloseAction(store.getString(QStringLiteral("closeAction")))) return *action;
  const auto toTray = store.getBool(QStringLiteral("closeToTray"));
  if (!toTray) return CloseAction::ask;
  return *toTray ? CloseAction::tray : CloseAction::exit;
}

CloseAction DashboardController::closeAction() const { return prefs_->closeAction; }
void DashboardController::setCloseAction(CloseAction action) {
  prefs_->closeAction = action;
  notify();
  const QString name = closeActionName(action);
  // Stored by name rather than number; parseCloseAction has to understand the same names when
  // readCloseAction loads it.
  prefs_->savePref([name](Preferences& p) { return p.setString(QStringLiteral("closeAction"), name); });
}

bool DashboardController::launchAtStartup() const { return prefs_->launchAtStartup; }

// Writes or removes the system's entry first and changes the setting only when that worked, so the
// setting does not claim an entry that could not be written.
QCoro::Task<void> DashboardController::setLaunchAtStartup(bool on) {
  auto guard = ctx_.lifetime.guard();
  const std::optional<bool> done = co_await runOffLoop<bool>(
      ctx_.clock, [on] { return on ? StartupRegistry::registerEntry() : StartupRegistry::unregister(); },
      ControllerPrefs::kEntryLimitMs);
  // The guard comes first, because ctx_ itself may not be read once the controller is gone.
  if (!guard || ctx_.disposed) co_return;
  // A run that passed the time limit has no value and counts as a failure.
  if (done.value_or(false)) {
    prefs_->launchAtStartup = on;
    notify();
    prefs_->savePref([on](Preferences& p) { return p.setBool(QStringLiteral("launchAtStartup"), on); });
  } else {
    addLog(QStringLiteral("Không ghi được mục \"Khởi động khi đăng nhập\" (") + StartupRegistry::entryPath() +
           QLatin1Char(')'));
    // The setting is unchanged here; the signal lets a switch that already moved read the old
    // value again.
    notify();
  }
}

bool DashboardController::devMode() const { return prefs_->devMode; }
void DashboardController::setDevMode(bool on) {
  prefs_->devMode = on;
  notify();
  prefs_->savePref([on](Preferences& p) { return p.setBool(QStringLiteral("devMode"), on); });
}

bool DashboardController::showLog() const { return prefs_->showLog; }
void DashboardController::toggleLog() {
  // Not saved, so the log overlay starts hidden in each run.
  prefs_->showLog = !prefs_->showLog;
  notify();
}

bool DashboardController::autoConnect() const { return prefs_->autoConnect; }
void DashboardController::setAutoConnect(bool on) {
  prefs_->autoConnect = on;
  notify();
  prefs_->savePref([on](Preferences& p) { return p.setBool(QStringLiteral("autoConnect"), on); });
}

bool DashboardController::autoStartScreen() const { return prefs_->autoStartScreen; }
void DashboardController::setAutoStartScreen(bool on) {
  prefs_->autoStartScreen = on;
  // Without this, a start already waiting on a timer could still come after the setting was turned
  // off.
  if (!on) links_->cancelAutoScreenTimers();
  notify();
  prefs_->savePref([on](Preferences& p) { return p.setBool(QStringLiteral("autoStartScreen"), on); });
}

// The switch gate holds this value, not ControllerPrefs, so the gate and the settings screen
// cannot disagree.
bool DashboardController::askBeforeSwitchStream() const { return ctx_.switchGate->askBeforeSwitch(); }
void DashboardController::setAskBeforeSwitchStream(bool on) {
  ctx_.switchGate->setAskBeforeSwitch(on);
  notify();
  prefs_->savePref([on](Preferences& p) { return p.setBool(QStringLiteral("askBeforeSwitchStream"), on); });
}

FpsMode DashboardController::fpsMode() const { return prefs_->screen.fpsMode; }
void DashboardController::setFpsMode(FpsMode mode) {
  prefs_->screen.fpsMode = mode;
  ctx_.spawn(screen_->applyFpsCap());
  addLog(QStringLiteral("Chế độ FPS: ") + fpsModeLabel(mode));
  notify();
  // The number must match what loadFpsMode reads: 0 for adaptive, above 0 for performance.
  // Reordering FpsMode would change the meaning of stored values.
  const qint64 index = static_cast<qint64>(mode);
  prefs_->savePref([index](Preferences& p) { return p.setInt(QStringLiteral("screen_fps_mode"), index); });
}

QString DashboardController::hostVersion() const { return prefs_->hostVersion; }

}  // namespace app
