#pragma once
// How the device works as an input surface and how the streamed picture looks: the health of the
// virtual touch and pen devices and their elevated re-enable, whether the device's touches are
// taken, the automatic touch keyboard, the pen curve, the device's backlight (throttled to one
// change per 80 ms) and the screen caster's colour grade.
//
// Owned by DashboardController; lives as long as it. The coroutines check the controller's
// lifetime after every await. The elevated PowerShell runs on a worker thread of its own so the
// loop never waits for the user's elevation answer; its result comes back as a posted event.
#include "app/controller/core/controller_context.h"
#include "app/link/display/display_models.h"
#include "app/services/desktop/devices/pen_curve.h"
#include "app/services/desktop/devices/virtual_hid_health.h"

#include <QString>

#include <memory>
#include <optional>
#include <utility>

namespace platform {
struct ProcessRequest;
}

namespace app {

class Preferences;

class TouchSettings {
 public:
  static constexpr qint64 kBrightnessThrottleMs = 80;
  static constexpr qint64 kEnableLimitMs = 180'000;
  // A device's request raises at most one elevation prompt within this time.
  static constexpr qint64 kDevicePromptGapMs = 60'000;
  static constexpr int kStartBrightness = 80;
  static inline const QString kTouchAllowedKey = QStringLiteral("tabletTouchAllowed");
  static inline const QString kTouchKeyboardKey = QStringLiteral("touchKeyboardAuto");
  static inline const QString kPenCurveKey = QStringLiteral("penCurve");
  static inline const QString kBrightnessManualKey = QStringLiteral("tablet_brightness_manual");

  explicit TouchSettings(ControllerContext& ctx);
  ~TouchSettings();
  TouchSettings(const TouchSettings&) = delete;
  TouchSettings& operator=(const TouchSettings&) = delete;

  // ---- virtual touch ----
  // Re-reads the health; devices are told the state when it changed. True when a touch or pen
  // node of the health just read is disabled.
  QCoro::Task<bool> refreshVirtualTouch();
  // Re-enables every disabled node through an elevated PowerShell. True when touch works after.
  // forDevice: a device asked; no prompt is raised while devicePromptAllowed() is false.
  // asker: the name of the device that asked; when given, the user is shown that the re-enable
  // starts (with the elevation prompt to confirm when the system shows one) and how it ended.
  QCoro::Task<bool> enableVirtualTouch(bool forDevice = false, QString asker = {});
  // No elevation prompt was raised within the last kDevicePromptGapMs.
  bool devicePromptAllowed() const;
  bool virtualTouchOff() const { return health.touchOff(); }

  // ---- touch, keyboard, pen ----
  void setTabletTouchAllowed(bool allowed);
  void setTouchKeyboardAuto(bool on);
  void setPenCurve(PenCurve curve);
  // "TOUCH_KEYBOARD:auto=true" or "...=false".
  QString touchKeyboardCommand() const;
  // The general settings load: the touch switch, the touch keyboard and the pen curve.
  void loadSettings(const Preferences& store);

  // ---- tablet brightness ----
  void setTabletBrightness(int percent);
  void setTabletBrightnessManual(bool manual);
  // The device's own report while its brightness is automatic.
  void onTabletBrightnessState(qint64 percent);
  QCoro::Task<void> loadTabletBrightness();

  // ---- colour grade ----
  QCoro::Task<void> commitImageGrade(ImageGrade grade);
  void previewImageGrade(const ImageGrade& grade);
  void revertImageGrade();
  QCoro::Task<void> loadGrade();

  // Stops the brightness throttle (dispose).
  void cancelTimers();

  // The Part's state, read by the controller's getters and the other units.
  VirtualHidHealth health;
  bool virtualTouchEnabling = false;
  bool tabletTouchAllowed = true;
  bool touchKeyboardAuto = false;
  PenCurve penCurve = PenCurve::linear;
  int tabletBrightness = kStartBrightness;
  bool tabletBrightnessManual = false;
  ImageGrade imageGrade;

 private:
  // To every device that has a control codec.
  void sendToAll(const QString& command);
  void scheduleBrightnessSend();
  void onBrightnessTimer();
  void sendBrightness(int value);
  void saveBrightnessMode();
  void saveGrade();
  void sendGrade(const ImageGrade& grade);
  // Runs the elevating PowerShell and waits at most kEnableLimitMs. Empty when it ran to a
  // zero exit; otherwise why not, in Vietnamese and English.
  QCoro::Task<std::pair<QString, QString>> runElevated(platform::ProcessRequest request);

  ControllerContext& ctx_;
  // When the last elevation prompt was raised.
  std::optional<qint64> promptAt_;
  std::unique_ptr<TimerHandle> brightnessTimer_;
  bool brightnessPending_ = false;
};

}  // namespace app
