#pragma once
// The host's share of a diagnostics bundle: the PC's system facts, the tails of the log files,
// a filtered snapshot of the preferences, and the zip writer that packs named entries.
// Blocking reads (files, /proc, /sys, the stand-in's tables) run on worker threads; nothing here
// blocks the event loop.
#include "app/common/clock.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace app {

class Preferences;

// One file of a bundle.
struct DiagEntry {
  // Path inside the archive, "/" separated.
  QString name;
  QByteArray bytes;

  // An entry holding the map as JSON indented by two spaces.
  static DiagEntry json(const QString& name, const nlohmann::ordered_json& map);
};

// A problem report as the report dialog saves or uploads it.
struct BugReportBundle {
  QByteArray zip;
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  // Devices asked for their logs that did not deliver them.
  QStringList missingPeers;
};

// Limits of the system facts' collection.
inline constexpr qint64 kHostSystemInfoLimitMs = 25'000;
// Longest a file tail read may take before it counts as failed.
inline constexpr qint64 kFileTailLimitMs = 25'000;

// Log tails: entry name, file and most bytes.
inline constexpr qint64 kMainLogTailBytes = 4'194'304;
inline constexpr qint64 kMainLogOldTailBytes = 2'097'152;
inline constexpr qint64 kCursorLogTailBytes = 1'048'576;
inline constexpr qint64 kCursorLogOldTailBytes = 524'288;
inline constexpr qint64 kDriverSetupLogTailBytes = 524'288;

// Where the facts come from; tests point the roots at their own copies.
struct HostProbeRoots {
  QString osRelease = QStringLiteral("/etc/os-release");
  QString proc = QStringLiteral("/proc");
  QString sys = QStringLiteral("/sys");
};

// The PC's system facts, one per line ("OS: ", "RAM: ", "CPU: ", "GPU: ", "Device: ", "Net: ",
// "SecureBoot: "); never fails: a failure or the 25 s limit becomes its text.
QCoro::Task<QString> hostSystemInfo(Clock& clock = Clock::system(), HostProbeRoots roots = {});

// The log tails, in this order: the main log at logPath and its siblings (only with a
// non-empty path), then the driver setup's log. Missing files give no entry.
QCoro::Task<QList<DiagEntry>> hostLogFiles(std::optional<QString> logPath, Clock& clock = Clock::system());

// The driver setup's log: "QEL/driver-setup.log" under $ProgramData when set, else under the
// stand-in system's data folder.
QString driverSetupLogPath();

// The last mostBytes of a regular file, with a marker line when the head was cut; none when
// the file is missing, is not a regular file, or cannot be read. Never blocks the loop.
QCoro::Task<std::optional<QByteArray>> readFileTail(QString path, qint64 mostBytes, Clock& clock = Clock::system());

// True for the preference keys a report may carry.
bool isReportPrefKey(const QString& key);
// The allowed keys, sorted.
const QStringList& reportPrefKeys();

// The allowed preferences and their values, sorted by key; {"error": text} when reading fails.
QCoro::Task<nlohmann::ordered_json> hostPrefsSnapshot(Preferences& store);

// The allowed keys of map, sorted by their text; a text over 200 characters is cut to 200 and
// "…", a list becomes "[" + its size + " mục]", other values are copied.
nlohmann::ordered_json filterPrefs(const nlohmann::ordered_json& map, const std::function<bool(const QString&)>& allowed);

// A zip archive with one deflated file per entry, in order, mode 0644, UTF-8 names, dated now.
// Throws std::runtime_error when the archive writer fails.
QByteArray buildZip(const QList<DiagEntry>& entries);

// yyyyMMdd-HHmmss of the given local time.
QString diagStamp(const QDateTime& time);

// The text itself up to 1500 characters, else its first 1500 and "…".
QString metaDescription(const QString& text);

}  // namespace app
