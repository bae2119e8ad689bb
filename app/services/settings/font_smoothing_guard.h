#pragma once
// Switches the desktop's ClearType font smoothing to standard smoothing while the screen is cast
// and puts it back 3 s after the cast ends. A restore marker in the preference store lets the
// next start put it back when the program ended while casting.
//
// Lifetime: the process-wide guard lives until the program ends; one made for a test must
// outlive its api, store and clock users (its restore timer runs on the clock). Used on the
// loop's thread only.
#include "app/common/clock.h"
#include "app/services/screen/stream_engine.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace app {

class Preferences;

// The desktop's font smoothing settings. On this system ClearType is the "rgba" antialiasing
// of the desktop's interface settings, standard smoothing "grayscale" and smoothing off "none".
class Win32FontSmoothingApi {
 public:
  static constexpr int kStandard = 1;
  static constexpr int kClearType = 2;

  virtual ~Win32FontSmoothingApi() = default;
  // True when font smoothing is on; false when it is off or cannot be read.
  virtual bool smoothingOn() = 0;
  // The smoothing type (1 standard, 2 ClearType, 0 with smoothing off); none when it cannot be
  // read.
  virtual std::optional<int> type() = 0;
  // Sets the type; false when that failed (also for a type other than 1 or 2).
  virtual bool setType(int type) = 0;

  // The desktop's own settings.
  static Win32FontSmoothingApi& system();
};

class FontSmoothingGuard : public FontSmoothingControl {
 public:
  static constexpr qint64 kRestoreDelayMs = 3000;
  static inline const QString kMarkerKey = QStringLiteral("fontSmoothing.restoreType");

  // The process-wide guard over the desktop's settings and the user's preferences.
  static FontSmoothingGuard& instance();

  FontSmoothingGuard(Win32FontSmoothingApi& api, Preferences& prefs, Clock& clock);
  ~FontSmoothingGuard() override;
  FontSmoothingGuard(const FontSmoothingGuard&) = delete;
  FontSmoothingGuard& operator=(const FontSmoothingGuard&) = delete;

  // Puts back a setting an earlier run left changed (its marker is there).
  QCoro::Task<void> init();
  // Told after every start and stop of a screen cast.
  void setStreaming(bool on) override;
  // Puts ClearType back at once when this guard switched it.
  QCoro::Task<void> restoreNow();

  bool active() const { return active_; }
  bool streaming() const { return streaming_; }
  bool restorePending() const { return restoreTimer_ != nullptr; }

 private:
  QCoro::Task<void> apply();

  Win32FontSmoothingApi& api_;
  Preferences& prefs_;
  Clock& clock_;
  // This guard switched the type and has not put it back yet.
  bool active_ = false;
  bool streaming_ = false;
  std::unique_ptr<TimerHandle> restoreTimer_;
};

}  // namespace app
