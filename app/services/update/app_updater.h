#pragma once
// Keeps an installed copy up to date: checks the update server's signed manifest at start and
// every few hours, offers a newer build, downloads its installer into the work folder while
// checking size and SHA-256, hands over to a small script that starts the installer with
// administrator rights and starts the program again afterwards, then quits the program.
//
// Lifetimes: the program's instance lives for the whole run (created on first use); tests
// make their own with injected options. Timers and running operations stop with the object.
// Everything runs on the Qt main thread.
#include "app/common/async.h"
#include "app/common/clock.h"
#include "app/services/update/update_manifest.h"
#include "app/services/web/service_settings.h"
#include "app/services/web/web_client.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace engine {
class BinaryMessenger;
}

namespace app {

class Preferences;
class StreamEngine;

enum class UpdateStage { idle, checking, available, downloading, installing, upToDate, error };
enum class UpdateError { offline, badManifest, badSignature, badDownload, cancelled, launchFailed };

QString updateStageName(UpdateStage stage);
QString updateErrorName(UpdateError error);

// How the installation before this start ended: UpdateSucceeded, or UpdateFailed with code.
struct UpdateLaunchResult {
  bool succeeded = false;
  int code = 0;
  bool operator==(const UpdateLaunchResult&) const = default;
};

// From the command line the hand-off script starts the program with.
std::optional<UpdateLaunchResult> parseLaunchResult(const QStringList& args);
// The "flavor" value of install.ini's text.
std::optional<QString> parseInstallFlavor(const QString& text);

struct AppUpdaterOptions {
  // The running executable; install.ini lies beside it.
  QString programPath;
  // The user's temporary folder; the work folder is made inside it.
  QString tempDir;
  Clock* clock = nullptr;
  Preferences* prefs = nullptr;
  ServiceSettings settings;
  // Base64 of the key that signs the manifests.
  QString publicKey = releasePublicKey();
  WebLimits limits;
  // The program's version text: major.minor.patch or major.minor.patch.build.
  QString versionText;
  // Where the log lines go (the main program's log); none for no log.
  engine::BinaryMessenger* messenger = nullptr;
  // Also handed every log line.
  std::function<void(const QString&)> onLog;
  qint64 firstCheckMs = 20'000;
  qint64 checkEveryMs = 3'600'000;
  qint64 checkAgainAfterMs = 12 * 3'600'000LL;
  qint64 handOffLimitMs = 600'000;
  qint64 exitCodeLimitMs = 5'000;

  // The running program's: its executable, the system temporary folder, the real clock, the
  // user's preferences, the service settings and the built-in release key.
  static AppUpdaterOptions program(engine::BinaryMessenger* messenger);
};

class AppUpdater : public QObject {
  Q_OBJECT

 public:
  // The program's updater, created on first use (logging on the messenger given to
  // createInstance, when it came first).
  static AppUpdater& instance();
  static void createInstance(engine::BinaryMessenger* messenger);

  explicit AppUpdater(AppUpdaterOptions options, QObject* parent = nullptr);
  ~AppUpdater() override;

  QCoro::Task<void> init(QStringList args);
  QCoro::Task<void> check(bool manual = false);
  // Downloads the offered installer, asks confirm, hands over and quits.
  QCoro::Task<void> update(std::function<QCoro::Task<bool>()> confirm);
  // The running download stops at its next chunk.
  bool cancelDownload();
  QCoro::Task<void> skip();
  void clearLaunchResult();

  std::optional<qint64> offerSize() const;
  bool badge() const;
  bool enabled() const { return enabled_; }
  bool fullFlavor() const { return fullFlavor_; }
  std::optional<AppVersion> currentVersion() const { return currentVersion_; }
  UpdateStage stage() const { return stage_; }
  std::optional<UpdateError> error() const { return error_; }
  const std::optional<UpdateManifest>& manifest() const { return manifest_; }
  double progress() const { return progress_; }
  std::optional<int> skippedBuild() const { return skippedBuild_; }
  std::optional<int> notifiedBuild() const { return notifiedBuild_; }
  bool manualOffer() const { return manualOffer_; }
  std::optional<UpdateLaunchResult> launchResult() const { return launchResult_; }

  // Quits the program (the window shell's); awaited once the installer has started.
  void setExitHook(std::function<QCoro::Task<void>()> hook) { exitHook_ = std::move(hook); }
  // Announces a newly found build (the root view's notification).
  void setNewVersionHook(std::function<void(const UpdateManifest&)> hook) { newVersionHook_ = std::move(hook); }

  // The work folder and the names in it.
  QString workDir() const;
  QString installerPath(const UpdateManifest& manifest) const;

 signals:
  void changed();

 private:
  struct Fail;
  void setStage(UpdateStage stage, std::optional<UpdateError> error = std::nullopt);
  void logLine(const QString& line);
  QString userAgent() const;
  QCoro::Task<QString> getText(QUrl url);
  QCoro::Task<QString> download(UpdateManifest manifest, UpdatePackage package);
  QCoro::Task<bool> launchInstaller(QString installer);
  void periodicCheck();

  AppUpdaterOptions options_;
  Clock& clock_;
  std::unique_ptr<StreamEngine> log_;
  bool enabled_ = false;
  bool fullFlavor_ = false;
  std::optional<AppVersion> currentVersion_;
  UpdateStage stage_ = UpdateStage::idle;
  std::optional<UpdateManifest> manifest_;
  std::optional<UpdateError> error_;
  double progress_ = 0.0;
  std::optional<int> skippedBuild_;
  std::optional<int> notifiedBuild_;
  bool manualOffer_ = false;
  bool cancelRequested_ = false;
  std::optional<qint64> lastCheckMs_;
  std::optional<UpdateLaunchResult> launchResult_;
  std::function<QCoro::Task<void>()> exitHook_;
  std::function<void(const UpdateManifest&)> newVersionHook_;
  std::unique_ptr<TimerHandle> firstTimer_;
  std::unique_ptr<TimerHandle> hourlyTimer_;
  Lifetime lifetime_;
};

}  // namespace app
