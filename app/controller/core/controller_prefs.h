#pragma once
// The controller's settings in the preference store: the general settings, their loads at
// start and the setters the screens call.
#include "app/controller/core/controller_context.h"
#include "app/controller/dashboard_controller.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace app {

// The screen stream's saved settings, read at start; the screen stream uses them.
struct ScreenPrefs {
  qint64 bitrateMbps = 40;
  QString quality = QStringLiteral("auto");
  qint64 qualityPct = 60;
  FpsMode fpsMode = FpsMode::adaptive;
  QString codecPref = QStringLiteral("auto");
  int bitDepth = 8;
};

class ControllerPrefs {
 public:
  static constexpr int kMaxKnownDevices = 32;
  // How long a write or check of the start-up entry may take.
  static constexpr qint64 kEntryLimitMs = 10'000;

  ControllerPrefs(ControllerContext& ctx, CloseAction closeAction);

  // Starts the loads of init without waiting; transportTogglesLoaded ends once the route
  // switches are read (also when that failed).
  void startLoads();
  SharedWait& transportTogglesLoaded() { return togglesLoaded_; }

  // Applies action to the preference store; every error is swallowed.
  void savePref(const std::function<bool(Preferences&)>& action);

  // Devices that authenticated before, oldest first.
  const QStringList& knownDevices() const { return knownDevices_; }
  // Moves the id to the end (the newest), keeps the newest 32 and saves the list (once the
  // saved list was read).
  void rememberDevice(const QString& deviceId);
  // Removes the id and saves the list when it was there.
  void forgetKnownDevice(const QString& deviceId);

  // "1.2.3 (45)" from the version information, the version alone without a build number.
  static QString hostVersionText(const QString& versionInfo);

  // The loads (each catches its own errors and signals a change).
  QCoro::Task<void> loadGeneralSettings();
  QCoro::Task<void> loadHostVersion();
  QCoro::Task<void> loadBitrate();
  QCoro::Task<void> loadFpsMode();
  QCoro::Task<void> loadTransportToggles();
  QCoro::Task<void> loadCodecPref();
  // Writes the start-up entry again when it is missing or its program is gone.
  QCoro::Task<void> repairStartupEntry();

  CloseAction closeAction = CloseAction::ask;
  bool launchAtStartup = false;
  bool devMode = false;
  bool autoConnect = true;
  bool autoStartScreen = false;
  bool showLog = false;
  QString hostVersion;
  ScreenPrefs screen;

 private:
  ControllerContext& ctx_;
  QStringList knownDevices_;
  bool knownLoaded_ = false;
  SharedWait togglesLoaded_;
};

}  // namespace app
