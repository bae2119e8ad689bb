/*
 * Carries the user's touch, keyboard, pen, brightness and colour choices to the places that act on
 * them: connected devices, the input injector and the stream engine. A setter first changes its
 * public field, then notifies, saves or sends from that field, and the loaders put saved values
 * back at start. Re-enabling virtual touch reads the health, runs PowerShell, then reads the
 * health again, and that second reading decides the outcome. Brightness goes only to the device
 * holding the screen, while the virtual touch state, touch keyboard and pen curve go to every
 * device with a codec.
 */
#include "app/controller/input/touch_settings.h"

#include "app/common/store/preferences.h"
#include "app/common/text/log_safe.h"
#include "app/common/ui_language.h"
#include "app/controller/core/controller_prefs.h"
#include "app/controller/core/notice_queue.h"
#include "app/l10n/bidi.h"
#include "app/link/codec/control_codec.h"
#include "app/link/messages/device_control_messages.h"
#include "app/link/session/session_manager.h"
#include "app/services/desktop/devices/input_injector_client.h"
#include "app/services/screen/stream_engine.h"
#include "app/services/system/background_process.h"
#include "platform/process/process_runner.h"

#include <QTimer>

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace app {
namespace {

// The 13 grade preferences in the order they are written.
constexpr std::array<const char*, 13> kGradeKeys = {
    "grade_brR", "grade_brG", "grade_brB", "grade_coR",  "grade_coG",  "grade_coB", "grade_gaR",
    "grade_gaG", "grade_gaB", "grade_vibR", "grade_vibG", "grade_vibB", "grade_hue"};

// The order must match kGradeKeys and gradeFrom, as values are tied to their keys by index alone:
// index 9 is vibrance[0], saved as "grade_vibR", and index 12 is the hue.
std::array<int, 13> gradeValues(const ImageGrade& g) {
  return {g.brightness[0], g.brightness[1], g.brightness[2], g.contrast[0], g.contrast[1],
          g.contrast[2],   g.gamma[0],      g.gamma[1],      g.gamma[2],    g.vibrance[0],
          g.vibrance[1],   g.vibrance[2],   g.hue};
}

ImageGrade gradeFrom(const std::array<int, 13>& v) {
  ImageGrade g;
  g.brightness = {v[0], v[1], v[2]};
  g.contrast = {v[3], v[4], v[5]};
  g.gamma = {v[6], v[7], v[8]};
  g.vibrance = {v[9], v[10], v[11]};
  g.hue = v[12];
  return g;
}

// A one-shot timer's handle taken out in its own callback: released on a later turn.
void releaseLater(std::unique_ptr<TimerHandle> handle) {
  if (!handle) return;
  // Destroying the handle inside its own callback could destroy the callable still running, so an
  // empty lambda holds it until the event loop's next turn. The shared_ptr keeps that lambda
  // copyable, which a captured unique_ptr would not.
  QTimer::singleShot(0, [keep = std::shared_ptr<TimerHandle>(std::move(handle))] {});
}

}  // namespace

TouchSettings::TouchSettings(ControllerContext& ctx) : ctx_(ctx) {}

TouchSettings::~TouchSettings() = default;

void TouchSettings::sendToAll(const QString& command) {
  // The ids are copied first so that no iterator into codecOf is held while send runs.
  std::vector<QString> ids;
  ids.reserve(ctx_.codecOf.size());
  for (const auto& [id, codec] : ctx_.codecOf) ids.push_back(id);
  for (const QString& id : ids) ctx_.send(id, command);
}

// ---- virtual touch ----

QCoro::Task<bool> TouchSettings::refreshVirtualTouch() {
  // Taken before the await, because this object may be gone when the answer comes. The guard is
  // tested first in each condition below, so ctx_ and health are not touched after that.
  const auto guard = ctx_.lifetime.guard();
  const VirtualHidHealth fresh = co_await ctx_.injector->hidHealth();
  if (guard && !ctx_.disposed && !(fresh == health)) {
    health = fresh;
    if (health.touchOff()) {
      ctx_.addLog(QStringLiteral("Cảm ứng ảo của QEL đang bị tắt trong Windows — chạm từ tablet không vào được"));
    }
    sendToAll(virtualTouchCommand(health.touchOff()));
    ctx_.notify();
  } else if (guard && !ctx_.disposed && fresh.delivery != health.delivery) {
    // Only what serves touch changed: the settings say it, the devices need not hear it.
    health.delivery = fresh.delivery;
    ctx_.notify();
  }
  // Answers from the local reading, not from the member, which may no longer exist here.
  co_return fresh.touchOff();
}

bool TouchSettings::devicePromptAllowed() const {
  // An empty promptAt_ means nothing was raised yet. With a prompt at 10,000 ms, a device is
  // refused at 69,999 and allowed at 70,000.
  return !promptAt_ || ctx_.clock.nowMs() - *promptAt_ >= kDevicePromptGapMs;
}

QCoro::Task<bool> TouchSettings::enableVirtualTouch(bool forDevice, QString asker) {
  // A second caller does not wait for the run in progress; it gets the state last read, not that
  // run's outcome.
  if (virtualTouchEnabling) co_return !health.touchOff();
  const auto guard = ctx_.lifetime.guard();
  (void)co_await refreshVirtualTouch();
  if (!guard || ctx_.disposed) co_return false;
  // Another call may have started the elevation while this one read the health.
  if (virtualTouchEnabling) co_return !health.touchOff();
  const QStringList ids = health.disabledIds();
  // With nothing disabled there is no elevation and no notice, even when a device asked.
  if (ids.isEmpty()) co_return true;
  // Another device's request may have raised a prompt while this one read the health.
  if (forDevice && !devicePromptAllowed()) co_return !health.touchOff();

  // Only a system that asks the user to confirm the elevation shows a prompt.
  const bool prompts = platform::CurrentProcessRunner().ElevationPrompts();
  // No await lies between the last checks and this flag, so two calls on the loop cannot both get
  // past them.
  virtualTouchEnabling = true;
  // Set for the user's own requests too, so these also hold back device requests for the next 60
  // s.
  promptAt_ = ctx_.clock.nowMs();
  ctx_.addLog(prompts ? QStringLiteral("Bật lại cảm ứng ảo trong Windows (UAC)…")
                      : QStringLiteral("Bật lại cảm ứng ảo trong Windows…"));
  if (!asker.isEmpty()) {
    // Rewritten once for both notices, and only when given: an empty name must stay empty for the
    // test after the run.
    asker = app::isolated(logSafe(asker));
    ctx_.showNotice(prompts ? app::tr(asker + QStringLiteral(" xin bật lại cảm ứng ảo — bấm Có trên hộp UAC của Windows."),
                                      asker + QStringLiteral(" asks to re-enable virtual touch — click Yes on the Windows UAC prompt."))
                            : app::tr(asker + QStringLiteral(" xin bật lại cảm ứng ảo — đang bật lại."),
                                      asker + QStringLiteral(" asks to re-enable virtual touch — re-enabling it.")),
                    NoticeQueue::kDefaultDurMs, true);
  }
  ctx_.notify();
  std::pair<QString, QString> failure;
  // Anything thrown becomes a failure reason, so the code below still clears virtualTouchEnabling.
  // Left set, it would turn away each later call.
  try {
    // The script is encoded so that it can sit inside the single-quoted argument list without any
    // quote escaping.
    const QString inner = psEncode(virtualHidEnableScript(ids));
    // The outer PowerShell is not elevated; it starts a second one with RunAs. With -Wait it stays
    // until that one ends, so the health is not read too early. Start-Process does not pass on the
    // inner exit code, so a zero exit does not prove the nodes are on.
    const QString elevate = QStringLiteral(
                                "Start-Process powershell -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList "
                                "'-NoProfile','-NonInteractive','-ExecutionPolicy','Bypass','-EncodedCommand','") +
                            inner + QStringLiteral("'");
    platform::ProcessRequest request;
    request.program = "powershell";
    request.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
                    psEncode(elevate).toStdString()};
    auto elevated = runElevated(std::move(request));
    failure = co_await std::move(elevated);
  } catch (...) {
    failure = {QStringLiteral("lỗi khi chạy PowerShell"), QStringLiteral("running PowerShell failed")};
  }
  // Only the object's lifetime is checked here, so the flag is cleared even when the controller is
  // already disposed.
  if (!guard) co_return false;
  virtualTouchEnabling = false;

  (void)co_await refreshVirtualTouch();
  if (!guard || ctx_.disposed) co_return false;
  // The health decides, not the run: touch that works counts as success even if the run timed out
  // or reported an error.
  const bool works = !health.touchOff();
  // The run itself may have gone well and the nodes still be off.
  if (!works && failure.first.isEmpty()) {
    failure = prompts ? std::pair{QStringLiteral("UAC bị từ chối?"), QStringLiteral("was the UAC prompt declined?")}
                      : std::pair{QStringLiteral("Windows vẫn tắt thiết bị"), QStringLiteral("Windows kept the device disabled")};
  }
  ctx_.addLog(works ? QStringLiteral("Đã bật lại cảm ứng ảo trong Windows")
                    : QStringLiteral("Chưa bật lại được cảm ứng ảo (") + failure.first + QStringLiteral(")"));
  if (!asker.isEmpty()) {
    ctx_.showNotice(works ? app::tr(QStringLiteral("Đã bật lại cảm ứng ảo — chạm từ ") + asker + QStringLiteral(" vào được Windows."),
                                    QStringLiteral("Virtual touch is back on — touches from ") + asker +
                                        QStringLiteral(" reach Windows."))
                          : app::tr(QStringLiteral("Chưa bật lại được cảm ứng ảo cho ") + asker + QStringLiteral(": ") +
                                        failure.first,
                                    QStringLiteral("Could not re-enable virtual touch for ") + asker + QStringLiteral(": ") +
                                        failure.second),
                    NoticeQueue::kDefaultDurMs, false);
  }
  ctx_.notify();
  co_return works;
}

QCoro::Task<std::pair<QString, QString>> TouchSettings::runElevated(platform::ProcessRequest request) {
  auto run = runProcessOffLoop(ctx_.clock, std::move(request), kEnableLimitMs);
  const std::optional<platform::ProcessResult> result = co_await std::move(run);
  // No result means the limit passed; the message then says 180 s (180,000 / 1000).
  if (!result) {
    co_return std::pair{QStringLiteral("quá ") + QString::number(kEnableLimitMs / 1000) + QStringLiteral(" s chưa xong"),
                        QStringLiteral("it did not finish within ") + QString::number(kEnableLimitMs / 1000) +
                            QStringLiteral(" s")};
  }
  // Tested before the exit code, which means something only for a process that started.
  if (!result->started) {
    const QString why = logSafe(QString::fromStdString(result->error));
    co_return std::pair{QStringLiteral("không chạy được PowerShell: ") + why,
                        QStringLiteral("PowerShell did not start: ") + why};
  }
  if (result->exitCode != 0) {
    const QString code = QString::number(result->exitCode);
    co_return std::pair{QStringLiteral("PowerShell thoát mã ") + code, QStringLiteral("PowerShell exited with code ") + code};
  }
  co_return std::pair<QString, QString>{};
}

// ---- touch, keyboard, pen ----

void TouchSettings::setTabletTouchAllowed(bool allowed) {
  // Nothing is sent to the devices for this switch, and setting the same value again still logs
  // and saves.
  tabletTouchAllowed = allowed;
  ctx_.notify();
  ctx_.addLog(allowed ? QStringLiteral("Nhận chạm / bút từ tablet") : QStringLiteral("Bỏ qua chạm / bút từ tablet"));
  if (ctx_.prefs) ctx_.prefs->savePref([allowed](Preferences& p) { return p.setBool(kTouchAllowedKey, allowed); });
}

void TouchSettings::setTouchKeyboardAuto(bool on) {
  if (on == touchKeyboardAuto) return;
  // Must be set before the command is sent below, because touchKeyboardCommand reads this field.
  touchKeyboardAuto = on;
  ctx_.notify();
  ctx_.addLog(on ? QStringLiteral("Bàn phím cảm ứng: tự hiện khi chạm ô nhập")
                 : QStringLiteral("Bàn phím cảm ứng: không tự hiện"));
  if (ctx_.prefs) ctx_.prefs->savePref([on](Preferences& p) { return p.setBool(kTouchKeyboardKey, on); });
  ctx_.spawn(ctx_.injector->setTouchKeyboardAuto(on));
  sendToAll(touchKeyboardCommand());
}

void TouchSettings::setPenCurve(PenCurve curve) {
  if (curve == penCurve) return;
  penCurve = curve;
  ctx_.notify();
  // The curve is saved by name, so reordering the enum would not change a saved choice.
  const QString name = penCurveName(curve);
  ctx_.addLog(QStringLiteral("Lực bút: ") + name);
  if (ctx_.prefs) ctx_.prefs->savePref([name](Preferences& p) { return p.setString(kPenCurveKey, name); });
  sendToAll(penCurveCommand(curve));
}

QString TouchSettings::touchKeyboardCommand() const {
  return QStringLiteral("TOUCH_KEYBOARD:auto=") + (touchKeyboardAuto ? QStringLiteral("true") : QStringLiteral("false"));
}

// Fields are assigned directly, so loading neither saves nor logs. A missing key gives touch
// allowed, keyboard not automatic and a linear pen; an unknown curve name also gives linear.
void TouchSettings::loadSettings(const Preferences& store) {
  tabletTouchAllowed = store.getBool(kTouchAllowedKey).value_or(true);
  touchKeyboardAuto = store.getBool(kTouchKeyboardKey).value_or(false);
  penCurve = penCurveByName(store.getString(kPenCurveKey).value_or(QString())).value_or(PenCurve::linear);
  if (touchKeyboardAuto) ctx_.spawn(ctx_.injector->setTouchKeyboardAuto(true));
}

// ---- tablet brightness ----

void TouchSettings::setTabletBrightness(int percent) {
  // Clamped before the comparison, so 130 becomes 100 and a second 130 changes nothing.
  const int value = std::clamp(percent, 0, 100);
  if (value == tabletBrightness) return;
  tabletBrightness = value;
  // In automatic mode only the shown value changes; the device is not told.
  if (tabletBrightnessManual) scheduleBrightnessSend();
  ctx_.notify();
}

// The first change goes out at once and opens an 80 ms window; later ones only mark it pending.
// Changes to 40, 45 and 60 at 0, 20 and 50 ms send 40 at 0 and 60 at 80, because the field is read
// when the window ends.
void TouchSettings::scheduleBrightnessSend() {
  if (brightnessTimer_) {
    brightnessPending_ = true;
    return;
  }
  sendBrightness(tabletBrightness);
  brightnessTimer_ = ctx_.clock.schedule(kBrightnessThrottleMs, false, [this] { onBrightnessTimer(); });
}

void TouchSettings::onBrightnessTimer() {
  // The move also empties brightnessTimer_, without which scheduleBrightnessSend below would take
  // the window as still open and send nothing.
  releaseLater(std::move(brightnessTimer_));
  const bool pending = std::exchange(brightnessPending_, false);
  // A drag that ended by switching to automatic leaves the device's own brightness alone.
  if (ctx_.disposed || !pending || !tabletBrightnessManual) return;
  scheduleBrightnessSend();
}

void TouchSettings::sendBrightness(int value) {
  if (const auto holder = ctx_.sessions->holder(StreamFunction::screen)) {
    ctx_.send(*holder, tabletBrightnessCommand(value));
  }
}

void TouchSettings::setTabletBrightnessManual(bool manual) {
  if (manual == tabletBrightnessManual) return;
  tabletBrightnessManual = manual;
  // Sent at once, outside the throttle; -1 stands for automatic.
  sendBrightness(manual ? tabletBrightness : -1);
  ctx_.notify();
  saveBrightnessMode();
}

void TouchSettings::saveBrightnessMode() {
  const bool manual = tabletBrightnessManual;
  if (ctx_.prefs) ctx_.prefs->savePref([manual](Preferences& p) { return p.setBool(kBrightnessManualKey, manual); });
}

void TouchSettings::onTabletBrightnessState(qint64 percent) {
  // In manual mode the user's value wins, so device reports are ignored.
  if (tabletBrightnessManual) return;
  // Clamped while still 64 bits wide: 4,294,967,346 gives 100, whereas narrowing first would give
  // 50.
  tabletBrightness = static_cast<int>(std::clamp<qint64>(percent, 0, 100));
  ctx_.notify();
}

// Only the mode is restored, not the level, which keeps its current value. Without a store, or
// when reading throws, the mode stays as it was.
QCoro::Task<void> TouchSettings::loadTabletBrightness() {
  try {
    if (const Preferences* store = ctx_.deps.prefs) {
      tabletBrightnessManual = store->getBool(kBrightnessManualKey).value_or(false);
      ctx_.notify();
    }
  } catch (const std::exception&) {
  }
  co_return;
}

// ---- colour grade ----

void TouchSettings::sendGrade(const ImageGrade& grade) { ctx_.spawn(ctx_.stream->setColorGrade(grade)); }

QCoro::Task<void> TouchSettings::commitImageGrade(ImageGrade grade) {
  imageGrade = grade;
  sendGrade(grade);
  saveGrade();
  if (grade.isNeutral()) {
    ctx_.addLog(QStringLiteral("Màu ảnh stream: đặt lại mặc định"));
  } else {
    ctx_.addLog(QStringLiteral("Chốt màu ảnh stream (NVIDIA): hue ") + QString::number(grade.hue) +
                QStringLiteral("° · B/C/Gamma/Vibrance per-kênh"));
  }
  ctx_.notify();
  co_return;
}

// imageGrade is left untouched, which is what lets revertImageGrade go back to the last committed
// grade.
void TouchSettings::previewImageGrade(const ImageGrade& grade) { sendGrade(grade); }

void TouchSettings::revertImageGrade() { sendGrade(imageGrade); }

void TouchSettings::saveGrade() {
  Preferences* store = ctx_.deps.prefs;
  if (!store) return;
  const auto values = gradeValues(imageGrade);
  // Stops at the first key that fails, so one failure gives one log line; keys written before it
  // keep their new values.
  for (size_t i = 0; i < kGradeKeys.size(); ++i) {
    bool ok = false;
    QString error;
    try {
      ok = store->setInt(QLatin1String(kGradeKeys[i]), values[i]);
      if (!ok) error = store->lastError();
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
    if (!ok) {
      ctx_.addLog(QStringLiteral("Không lưu được màu: ") + (error.isEmpty() ? QStringLiteral("?") : error));
      return;
    }
  }
}

QCoro::Task<void> TouchSettings::loadGrade() {
  try {
    if (const Preferences* store = ctx_.deps.prefs) {
      // A missing key takes the value a default ImageGrade has at the same index.
      const auto defaults = gradeValues(ImageGrade{});
      std::array<int, 13> values{};
      for (size_t i = 0; i < kGradeKeys.size(); ++i) {
        const qint64 v = store->getInt(QLatin1String(kGradeKeys[i])).value_or(defaults[i]);
        // Checked before narrowing to int; one value out of range throws, and the handler then
        // drops the whole saved grade.
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
          throw std::out_of_range(std::string(kGradeKeys[i]) + " ngoài khoảng");
        }
        values[i] = static_cast<int>(v);
      }
      // Assigned only after all 13 values are read, so a failed load never leaves a half-read
      // grade. A neutral grade is not sent to the stream.
      imageGrade = gradeFrom(values);
      if (!imageGrade.isNeutral()) sendGrade(imageGrade);
    }
  } catch (const std::exception& e) {
    imageGrade = ImageGrade{};
    ctx_.addLog(QStringLiteral("Không đọc được màu đã lưu: ") + QString::fromUtf8(e.what()));
  }
  ctx_.notify();
  co_return;
}

void TouchSettings::cancelTimers() {
  // Dropped directly, without releaseLater, since this is not the timer's own callback.
  brightnessTimer_.reset();
  brightnessPending_ = false;
}

}  // namespace app
