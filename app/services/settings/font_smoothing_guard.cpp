/*
 * Reacts to casts starting and ending by switching the font smoothing type and later undoing it. A
 * start runs apply, an end arms a timer that runs restoreNow, and init repairs what an earlier run
 * left behind. The active flag says whether there is something to undo in this run. The stored
 * marker says so across runs, which is why it is written before the switch and removed after the
 * restore.
 */
#include "app/services/settings/font_smoothing_guard.h"

#include "app/common/async.h"
#include "app/common/store/preferences.h"
#include "platform/desktop/font_settings.h"

#include <exception>

namespace app {
namespace {

class DesktopFontSmoothing : public Win32FontSmoothingApi {
 public:
  bool smoothingOn() override {
    const auto value = platform::ReadFontAntialiasing();
    return value && *value != "none";
  }
  // A readable value other than "rgba" and "grayscale" counts as 0, while none is kept for a
  // failed read.
  std::optional<int> type() override {
    const auto value = platform::ReadFontAntialiasing();
    if (!value) return std::nullopt;
    if (*value == "rgba") return kClearType;
    if (*value == "grayscale") return kStandard;
    return 0;
  }
  bool setType(int type) override {
    if (type == kClearType) return platform::WriteFontAntialiasing("rgba");
    if (type == kStandard) return platform::WriteFontAntialiasing("grayscale");
    return false;
  }
};

}  // namespace

Win32FontSmoothingApi& Win32FontSmoothingApi::system() {
  static DesktopFontSmoothing api;
  return api;
}

// Allocated once and never deleted, so no destructor runs during program exit.
FontSmoothingGuard& FontSmoothingGuard::instance() {
  static FontSmoothingGuard* guard =
      new FontSmoothingGuard(Win32FontSmoothingApi::system(), Preferences::user(), Clock::system());
  return *guard;
}

FontSmoothingGuard::FontSmoothingGuard(Win32FontSmoothingApi& api, Preferences& prefs, Clock& clock)
    : api_(api), prefs_(prefs), clock_(clock) {}

FontSmoothingGuard::~FontSmoothingGuard() = default;

QCoro::Task<void> FontSmoothingGuard::init() {
  try {
    const std::optional<qint64> marker = prefs_.getInt(kMarkerKey);
    if (!marker) co_return;
    // Only standard smoothing is replaced. With marker 2 and type 1, ClearType returns; with type
    // 0 or 2 the setting stays and just the marker goes.
    if (api_.type() == Win32FontSmoothingApi::kStandard) (void)api_.setType(static_cast<int>(*marker));
    (void)prefs_.remove(kMarkerKey);
  } catch (const std::exception&) {
  }
}

void FontSmoothingGuard::setStreaming(bool on) {
  // Repeated reports of the same state must not restart the restore delay or run apply twice.
  if (on == streaming_) return;
  streaming_ = on;
  if (on) {
    restoreTimer_.reset();
    // If a cast ends and another starts 2 s later, active_ is still true: the timer is dropped and
    // no second switch is needed.
    if (!active_) spawn(apply(), [](const QString&) {});
    return;
  }
  // A new cast within the delay keeps standard smoothing.
  if (active_) restoreTimer_ = clock_.schedule(kRestoreDelayMs, false, [this] { spawn(restoreNow(), [](const QString&) {}); });
}

QCoro::Task<void> FontSmoothingGuard::apply() {
  try {
    // Leaves active_ false when ClearType is not in use, so the end of the cast schedules no
    // restore.
    if (!api_.smoothingOn() || api_.type() != Win32FontSmoothingApi::kClearType) co_return;
    // Without its marker a switch could outlast a crash for good: no marker, no switch.
    if (!prefs_.setInt(kMarkerKey, Win32FontSmoothingApi::kClearType)) co_return;
    if (!streaming_) {
      // The cast ended meanwhile: nothing was switched, so nothing is left to restore.
      (void)prefs_.remove(kMarkerKey);
      co_return;
    }
    if (api_.setType(Win32FontSmoothingApi::kStandard)) {
      active_ = true;
    } else {
      (void)prefs_.remove(kMarkerKey);
    }
  } catch (const std::exception&) {
  }
}

QCoro::Task<void> FontSmoothingGuard::restoreNow() {
  // Drops a pending timer when called directly, so the restore does not run a second time.
  restoreTimer_.reset();
  if (!active_) co_return;
  active_ = false;
  try {
    // The user may have chosen another type meanwhile: that one stays.
    if (api_.type() == Win32FontSmoothingApi::kStandard) (void)api_.setType(Win32FontSmoothingApi::kClearType);
    (void)prefs_.remove(kMarkerKey);
  } catch (const std::exception&) {
  }
}

}  // namespace app
