#pragma once
// The virtual monitor of the display driver for the device that holds the screen: the driver's
// lease and status, the wait for the monitor, the mirror (clone) or extend topology, the mode
// the monitor is put in, and each device's panel, chosen mode and panel metrics across runs.
#include "app/common/async.h"
#include "app/controller/core/controller_context.h"
#include "app/link/display/physical_display.h"
#include "app/services/display/vdd_mode.h"

#include <QMetaObject>
#include <QString>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace app {

class DeviceStateStore;
class DriverManager;

// What the drivers panel of the settings shows.
struct DriverInfo {
  bool audioInstalled = false;
  bool hidInstalled = false;
  bool hidTouchOff = false;
  bool micActive = false;
  bool speakerActive = false;
  bool vcamActive = false;
  bool vcamInstalled = false;
  bool vddInstalled = false;
  bool vddPlugged = false;
  bool operator==(const DriverInfo&) const = default;
};

// Width, height and refresh (0 when none).
using PanelTriple = std::array<int, 3>;

// The metrics and device name a device's EDID is built from.
struct EdidSource {
  TabletPhys phys;
  QString name;
};

class VirtualDisplay {
 public:
  static constexpr qint64 kLeaseRenewMs = 3'000;
  // While the driver does not answer (not there yet, its host restarting), the next turn comes
  // this soon, for kLeaseRetryWindowMs after the start or after the driver stopped answering;
  // past that, a driver that is not there is looked for at the usual turns.
  static constexpr qint64 kLeaseRetryMs = 500;
  static constexpr qint64 kLeaseRetryWindowMs = 30'000;
  // The lease DriverManager takes: the driver unplugs the monitor when it is not renewed in time.
  static constexpr qint64 kLeaseMs = 15'000;
  static constexpr qint64 kReadyWaitMs = 2'500;
  static constexpr qint64 kReadyPollMs = 80;
  static constexpr qint64 kRestartPauseMs = 800;
  // Renewals in a row that find the plugged monitor off the desktop before the cast ends.
  static constexpr int kOffDesktopRenewals = 3;
  // The driver is told the holder's panel at most once per interval; the holder's first report
  // goes at once, later ones wait and only the last of them is told.
  static constexpr qint64 kPanelApplyIntervalMs = 2'000;
  static inline const QString kStateKey = QStringLiteral("vdd_device_state_v1");
  static inline const QString kMirrorKey = QStringLiteral("screenMirror");
  static inline const QString kMirrorAppliedKey = QStringLiteral("mirrorAppliedByQel");

  explicit VirtualDisplay(ControllerContext& ctx);
  ~VirtualDisplay();

  // Created on first use, with the in-app log as its log.
  DriverManager& driverManager();

  // Start: a monitor left plugged by an earlier run is unplugged, the lease taken and renewed
  // every 3 s while the driver supports it, the driver's status read. A driver that does not
  // answer yet is asked again until it does; then what failed here is done and the drivers'
  // presence read again.
  void start();
  // Dispose: writes a save still waiting, back to extend when mirror was applied here, unplug,
  // end the lease.
  void stop();

  QCoro::Task<void> waitVirtualDisplayReady();
  // Chains a mode check behind the previous one; it runs only while the device holds the screen.
  QCoro::Task<void> queueEnsureVirtualDisplayMode(QString deviceId, bool waitReady = false);
  QCoro::Task<void> ensureVirtualDisplayMode(QString deviceId);
  // True when the desktop is in the clone topology afterwards.
  QCoro::Task<bool> applyTopology(bool force = false);
  QCoro::Task<void> restoreExtend(QString reason);
  QCoro::Task<void> setScreenMirror(bool on);

  // Keeps the maps in the saved state (within its bound, dropping the devices it drops) and
  // saves a moment later, once for every change meanwhile.
  void saveDeviceDisplayState();
  // Writes a save still waiting.
  void flushDeviceDisplayState();
  void loadDeviceDisplayState();
  void applyDeviceEdid(const QString& deviceId);
  // The panel to declare: sides clamped to the driver's 16384, refresh to 0..1000; none when a
  // side is not positive.
  static std::optional<PanelTriple> clampPanel(int width, int height, int refreshHz);

  // "SCREEN_PANEL:" and "SCREEN_PHYS:" of the screen holder; the text after the prefix.
  QCoro::Task<void> onScreenPanel(QString deviceId, QString rest);
  void onScreenPhys(const QString& deviceId, const QString& command);

  QCoro::Task<void> checkDriverStatus();
  QCoro::Task<void> toggleDriver();
  QCoro::Task<void> restartVirtualDisplay();
  QCoro::Task<void> refreshDriverInfo();
  DriverInfo driverInfo() const;

  // Loaded with the general settings.
  void loadMirrorSettings(bool screenMirror, bool mirrorAppliedSaved);

  std::map<QString, PanelTriple> panelOf;
  std::map<QString, PanelTriple> vddModeOf;
  std::map<QString, TabletPhys> tabletPhysOf;
  std::map<QString, EdidSource> edidSourceOf;
  // Diagonals the user set, keyed "tablet:" + device id for a device's panel.
  std::map<QString, double> physOverrides;
  bool screenMirror = false;
  bool mirrorApplied = false;
  // A lease renewal is waiting for the driver.
  bool renewingLease() const { return renewingLease_; }

  bool isDriverOn = false;
  QString driverStatusText = QStringLiteral("Đang kiểm tra...");
  bool restartingVirtualDisplay = false;
  bool vddInstalled = false;
  bool audioInstalled = false;

 private:
  void saveMirrorApplied();
  // The lease timer's turn: renews the lease and, while the monitor should be plugged, notices
  // a driver that lost it. The requests run on a worker, so a driver host that does not answer
  // never holds the window; a turn that comes while the last one still waits is skipped.
  void renewLease();
  QCoro::Task<void> renewLeaseOffLoop();
  void retryLeaseSoon();
  // A turn's answer: the display driver's presence for the settings and the notice; a driver
  // that answers again after it did not has an orphan monitor (when one) unplugged and the
  // drivers' presence read again.
  void noteDriverAnswer(bool available, bool answered, bool orphan);
  QCoro::Task<void> refreshTouchHealth();
  // The driver lost the monitor (why: for the log): the holder gets it back and the cast a key
  // frame on it; when it cannot be plugged the stream stops and the user is told.
  QCoro::Task<void> recoverLostMonitor(QString why);
  // The driver holds the monitor: when the desktop has not shown it for kOffDesktopRenewals
  // renewals (its output turned off and not turned on again), the cast has nothing to show and
  // ends, and the user is told.
  QCoro::Task<void> checkOnDesktop();
  QCoro::Task<void> runModeCheck(QString deviceId, bool waitReady);
  QCoro::Task<void> restartSteps();
  // Declares the holder's panel to the driver; true when the monitor must be waited for.
  bool declarePanel(const QString& deviceId, const PanelTriple& panel);
  // Tells the driver the panel now or, within the interval since the last time, once it ends.
  // False when it waits.
  bool pacePanel(const QString& deviceId, const PanelTriple& panel);
  void applyPendingPanel();
  // A new holder or none: what waited for the last one is dropped.
  void onHoldersChanged();
  void resetPanelPace();

  ControllerContext& ctx_;
  std::unique_ptr<DriverManager> driver_;
  std::unique_ptr<TimerHandle> leaseTimer_;
  std::unique_ptr<TimerHandle> retryTimer_;
  // The driver answered the last time it was asked.
  bool driverAnswered_ = false;
  // Until then an unanswered turn is tried again soon.
  qint64 fastRetryUntil_ = 0;
  // A lease was taken this run.
  bool leaseHeld_ = false;
  bool refreshingInfo_ = false;
  // When the lease was last renewed, and the renewals that failed since.
  qint64 leaseRenewedAt_ = 0;
  int failedRenewals_ = 0;
  bool renewingLease_ = false;
  bool recoveringMonitor_ = false;
  bool checkingOnDesktop_ = false;
  int renewalsOffDesktop_ = 0;
  // Why the desktop lost the monitor, as its owner said while it was off the desktop
  // (platform::display::MonitorLoss; 0 none).
  int lossOffDesktop_ = 0;
  // Shared with the checks in flight, which may end after this object.
  std::shared_ptr<SerialQueue> modeChain_ = std::make_shared<SerialQueue>();
  // Created on first use.
  DeviceStateStore& deviceState();
  std::unique_ptr<DeviceStateStore> deviceState_;
  // Pacing of the holder's panel reports: whose panel the driver was last told, when, and the
  // latest report waiting for the interval to end.
  std::optional<QString> paceHolder_;
  qint64 paceAppliedAt_ = 0;
  std::optional<PanelTriple> pacePending_;
  std::unique_ptr<TimerHandle> paceTimer_;
  QMetaObject::Connection holdersWatch_;
};

// Why the desktop lost the virtual monitor or never showed it (platform::display::MonitorLoss),
// in Vietnamese and English.
std::pair<QString, QString> monitorLossText(int loss);

// "12.9″ 280×197 mm (tablet, cần kiểm)" and the image part when it differs from the panel.
QString physLabel(const DisplayPhysical& physical);

}  // namespace app
