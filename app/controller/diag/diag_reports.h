#pragma once
// What the controller adds to a problem report and to the diagnostics a device asks for: the
// host's own entries (facts, settings, log tails), the bug-report bundle with the devices'
// archives, the devices that can contribute, the log folder and the throughput meter.
//
// Owned by DashboardController; lives as long as it. The coroutines check the controller's
// lifetime after every await; the meter stops at dispose.
#include "app/controller/core/controller_context.h"
#include "app/services/diag/host_diag.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace app {

class ThroughputMeter;

// Where the log folder is and whether the desktop opened it.
struct LogFolderOpen {
  QString folder;
  bool ok = false;
  QString error;
};

// The host's own share of a bundle.
struct OwnDiag {
  QList<DiagEntry> entries;
  // The PC's GPU names joined by " + " ("?" when none), and its operating-system line.
  QString gpu;
  QString os;
};

class DiagReports {
 public:
  // The zip writer runs on a worker; past this it counts as failed.
  static constexpr qint64 kZipLimitMs = 120'000;

  explicit DiagReports(ControllerContext& ctx);
  ~DiagReports();
  DiagReports(const DiagReports&) = delete;
  DiagReports& operator=(const DiagReports&) = delete;

  // "pc/info.json", "pc/system.txt", "pc/settings.json" and "pc/logs/..." entries. Throws when
  // the controller ends meanwhile.
  QCoro::Task<OwnDiag> ownDiagEntries();
  // The host's entries zipped: what a device's "DIAG_REQ:" gets.
  QCoro::Task<QByteArray> hostBundle();

  QCoro::Task<BugReportBundle> buildBugReport(QString contact, QString description, bool gather);
  // Devices with a codec and a live control link.
  QStringList reportPeerIds() const;
  QStringList reportPeerNames() const;

  QCoro::Task<LogFolderOpen> openLogFolder();

  void toggleThroughput();
  bool showThroughput() const { return showThroughput_; }
  // Null until the meter is first switched on.
  ThroughputMeter* throughputMeter() const { return meter_.get(); }

  void dispose();

  // "tablet-" + the first 8 hexadecimal digits of SHA-256 of the id.
  static QString deviceTag(const QString& deviceId);
  // The first 8 lowercase hexadecimal digits of SHA-256 of the id's UTF-8 bytes.
  static QString deviceHash8(const QString& deviceId);

 private:
  QCoro::Task<QByteArray> zipOffLoop(QList<DiagEntry> entries);

  ControllerContext& ctx_;
  bool showThroughput_ = false;
  std::unique_ptr<ThroughputMeter> meter_;
};

}  // namespace app
