/*
 * Collects the host's facts, settings and logs as archive entries and joins them with the archives
 * that devices send back into one bug-report zip. ownDiagEntries() supplies the host part to both
 * hostBundle() and buildBugReport(), and both hand their entries to zipOffLoop() so packing stays
 * off the event loop. When the controller ends during a wait, the bundle builders throw, while
 * openLogFolder() returns whatever it has filled in. The throughput meter is created once and then
 * switched on and off. The DashboardController methods at the end forward to this object.
 */
#include "app/controller/diag/diag_reports.h"

#include "app/common/off_loop.h"
#include "app/common/store/preferences.h"
#include "app/common/text/log_safe.h"
#include "app/controller/dashboard_controller.h"
#include "app/common/ui_language.h"
#include "app/controller/core/controller_prefs.h"
#include "app/link/diag/diag_peer_link.h"
#include "app/link/session/session_manager.h"
#include "app/services/desktop/shell/folder_shell.h"
#include "app/services/links/throughput_meter.h"
#include "app/services/screen/stream_engine.h"
#include "platform/base/known_folders.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QSysInfo>

#include <stdexcept>

namespace app {
namespace {

// Gives local time with milliseconds and no zone offset, so a reader must know the PC's zone. On a
// PC at UTC+7, 0 ms becomes "1970-01-01T07:00:00.000".
QString localIsoTime(qint64 wallMs) {
  return QDateTime::fromMSecsSinceEpoch(wallMs).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

QString langName() { return S::english ? QStringLiteral("en") : QStringLiteral("vi"); }

// Puts sent before received, the order the meter's sampler hands on. The pointer is a parameter,
// so it is copied into the coroutine frame and does not depend on the calling lambda, but the
// engine itself must outlive the wait.
QCoro::Task<QPair<qint64, qint64>> sampleThroughput(StreamEngine* stream) {
  const Throughput t = co_await stream->getThroughput();
  co_return qMakePair(t.tx, t.rx);
}

std::string utf8(const QString& s) { return s.toStdString(); }

}  // namespace

DiagReports::DiagReports(ControllerContext& ctx) : ctx_(ctx) {}

DiagReports::~DiagReports() = default;

QString DiagReports::deviceHash8(const QString& deviceId) {
  // Keeps 8 of the 64 hexadecimal characters, that is 32 bits. The same id gives the same tag in
  // every report, so reports from one device can be matched without containing its id.
  return QString::fromLatin1(QCryptographicHash::hash(deviceId.toUtf8(), QCryptographicHash::Sha256).toHex().left(8));
}

QString DiagReports::deviceTag(const QString& deviceId) { return QStringLiteral("tablet-") + deviceHash8(deviceId); }

QCoro::Task<OwnDiag> DiagReports::ownDiagEntries() {
  // Taken before the first wait, because after resuming it is the one thing that can be tested
  // before touching this object or the context.
  auto guard = ctx_.lifetime.guard();
  auto& ctx = ctx_;
  const std::optional<QString> logPath = co_await ctx.stream->getLogPath();
  if (!guard) throw std::runtime_error("controller ended");
  // Tasks are named before their co_await (see zipOffLoop).
  auto collecting = hostLogFiles(logPath, ctx.clock);
  QList<DiagEntry> logs = co_await std::move(collecting);
  if (!guard) throw std::runtime_error("controller ended");
  auto probing = hostSystemInfo(ctx.clock, HostProbeRoots{});
  const QString system = co_await std::move(probing);
  if (!guard) throw std::runtime_error("controller ended");

  QStringList gpus;
  QString osLine;
  for (const QString& raw : system.split(QLatin1Char('\n'))) {
    const QString line = raw.trimmed();
    // "GPU: Card A | driver 1" yields "Card A": mid(5) drops the prefix and section() keeps the
    // text before the first " | ". Lines containing "QEL" are left out of the names, though they
    // stay in pc/system.txt.
    if (line.startsWith(QLatin1String("GPU: ")) && !line.contains(QLatin1String("QEL"))) {
      gpus << line.mid(5).section(QStringLiteral(" | "), 0, 0).trimmed();
    }
    // A null osLine means none was found yet, so the first "OS: " line wins and later ones are
    // ignored.
    if (osLine.isNull() && line.startsWith(QLatin1String("OS: "))) osLine = line;
  }
  // The fallback gets the same "OS: " prefix, so the mid(4) below cuts correctly whichever source
  // supplied the line.
  if (osLine.isNull()) osLine = QStringLiteral("OS: ") + QSysInfo::prettyProductName();
  OwnDiag own;
  own.gpu = gpus.isEmpty() ? QStringLiteral("?") : gpus.join(QStringLiteral(" + "));
  own.os = osLine.mid(4);
  // Drops the locale and whatever follows it: "Name 10, locale xx" becomes "Name 10".
  if (const qsizetype at = own.os.indexOf(QLatin1String(", locale")); at >= 0) own.os.truncate(at);

  auto sessions = nlohmann::ordered_json::array();
  for (const SessionInfo& s : ctx.sessions->sessions()) {
    auto functions = nlohmann::ordered_json::array();
    for (StreamFunction f : s.functions) functions.push_back(utf8(streamFunctionName(f)));
    // Sessions are identified by the hash, the same 8 digits that end the device's "tablet-" tag,
    // so info.json can be matched to the device archives.
    sessions.push_back(nlohmann::ordered_json{{"device", utf8(deviceHash8(s.id))},
                                              {"transport", utf8(transportKindName(s.kind))},
                                              {"functions", std::move(functions)}});
  }
  const nlohmann::ordered_json info{{"app", "windows"},
                                    {"version", utf8(ctx.prefs ? ctx.prefs->hostVersion : QString())},
                                    {"lang", utf8(langName())},
                                    {"time", utf8(localIsoTime(ctx.clock.wallMs()))},
                                    {"os", utf8(own.os)},
                                    {"sessions", std::move(sessions)}};

  nlohmann::ordered_json settings;
  // An injected preference store takes precedence over the per-user one. Both branches wait, so
  // the lifetime check after them covers either path.
  if (ctx.deps.prefs) {
    settings = co_await hostPrefsSnapshot(*ctx.deps.prefs);
  } else {
    settings = co_await hostPrefsSnapshot(Preferences::user());
  }
  if (!guard) throw std::runtime_error("controller ended");

  // info, system and settings come first and the logs follow in the order they were collected.
  // Adding "pc/" here keeps the host's entries apart from the device archives, which sit at the
  // top level of a bug report.
  own.entries << DiagEntry::json(QStringLiteral("pc/info.json"), info)
              << DiagEntry{QStringLiteral("pc/system.txt"), system.toUtf8()}
              << DiagEntry::json(QStringLiteral("pc/settings.json"), settings);
  for (DiagEntry& log : logs) own.entries << DiagEntry{QStringLiteral("pc/") + log.name, std::move(log.bytes)};
  co_return own;
}

// Packs the entries on a worker and waits at most kZipLimitMs. The work function owns the entries,
// so the worker reads nothing from this object and can finish after the caller has given up. An
// empty result means the limit passed and becomes an exception.
QCoro::Task<QByteArray> DiagReports::zipOffLoop(QList<DiagEntry> entries) {
  // Named first: GCC 12 destroys a temporary made in a co_await expression twice.
  std::function<QByteArray()> work = [entries = std::move(entries)] { return buildZip(entries); };
  auto zipping = runOffLoop<QByteArray>(ctx_.clock, std::move(work), kZipLimitMs);
  auto zipped = co_await std::move(zipping);
  if (!zipped) throw std::runtime_error("zip: timeout");
  co_return std::move(*zipped);
}

// Failure reaches the caller as an exception, whether the controller ended or the zip ran out of
// time; there is no partial archive.
QCoro::Task<QByteArray> DiagReports::hostBundle() {
  auto guard = ctx_.lifetime.guard();
  OwnDiag own = co_await ownDiagEntries();
  // Needed before zipOffLoop(), which reads the context through this object.
  if (!guard) throw std::runtime_error("controller ended");
  auto zipping = zipOffLoop(std::move(own.entries));
  co_return co_await std::move(zipping);
}

QStringList DiagReports::reportPeerIds() const {
  // Registered sessions first, in their order, then any other device with a codec.
  QStringList ids;
  // A codec without a control link, or a link without a codec, does not qualify: both maps must
  // hold the id.
  auto live = [this](const QString& id) { return ctx_.codecOf.count(id) != 0 && ctx_.linkOf.count(id) != 0; };
  for (const SessionInfo& s : ctx_.sessions->sessions()) {
    // A device with several sessions is listed once. With sessions B, A, B and codecs for A, B and
    // C, all linked, the result is B, A, C.
    if (live(s.id) && !ids.contains(s.id)) ids << s.id;
  }
  for (const auto& [id, codec] : ctx_.codecOf) {
    if (live(id) && !ids.contains(id)) ids << id;
  }
  return ids;
}

// Same devices and order as reportPeerIds(). Names are not made unique, so two devices with equal
// names both appear.
QStringList DiagReports::reportPeerNames() const {
  QStringList names;
  for (const QString& id : reportPeerIds()) names << ctx_.deviceName(id);
  return names;
}

QCoro::Task<BugReportBundle> DiagReports::buildBugReport(QString contact, QString description, bool gather) {
  auto guard = ctx_.lifetime.guard();
  auto& ctx = ctx_;
  // Read before any wait, so "created" tells when the report was asked for, not when the zip was
  // ready.
  const QString created = localIsoTime(ctx.clock.wallMs());
  // The device list is fixed here. One that connects later is not included, and one that drops out
  // stays in the list and ends up as missing. Without gather the list is empty, so no device is
  // asked and none can be missing.
  const QStringList ids = gather ? reportPeerIds() : QStringList();
  ctx.addLog(QStringLiteral("[diag] gom báo cáo lỗi (xin log ") + QString::number(ids.size()) + QStringLiteral(" tablet)"));

  // The devices prepare their bundles while the host collects its own.
  std::optional<QCoro::Task<QMap<QString, DiagResult>>> asked;
  // A QCoro task starts running as soon as it is created, so the request is already under way
  // while the host part is collected; the optional holds it until it is awaited. With no diag link
  // nothing is asked, results stays empty and each listed device is reported with status "error".
  if (!ids.isEmpty() && ctx.diag) asked.emplace(ctx.diag->request(ids));
  OwnDiag own = co_await ownDiagEntries();
  if (!guard) throw std::runtime_error("controller ended");
  QMap<QString, DiagResult> results;
  if (asked) {
    results = co_await std::move(*asked);
    if (!guard) throw std::runtime_error("controller ended");
  }

  BugReportBundle bundle;
  QList<DiagEntry> deviceEntries;
  auto peers = nlohmann::ordered_json::object();
  auto metaPeers = nlohmann::ordered_json::array();
  QStringList statusPairs;
  for (const QString& id : ids) {
    const QString tag = deviceTag(id);
    const auto it = results.constFind(id);
    QString status;
    // No result at all and a result without bytes both count as missing. The device's own error
    // text is used as status when it has one, otherwise "error". A missing device does not stop
    // the report.
    if (it == results.constEnd() || !it->bytes) {
      bundle.missingPeers << ctx.deviceName(id);
      status = (it != results.constEnd() && it->error && !it->error->isEmpty()) ? *it->error : QStringLiteral("error");
    } else {
      deviceEntries << DiagEntry{tag + QStringLiteral(".zip"), *it->bytes};
      status = QStringLiteral("ok");
    }
    // The same status goes to three places: report.json as an object keyed by tag, the metadata as
    // strings such as "tablet-1a2b3c4d:ok", and the log line, where it first passes through
    // logSafe().
    peers[utf8(tag)] = utf8(status);
    metaPeers.push_back(utf8(tag + QLatin1Char(':') + status));
    statusPairs << tag + QStringLiteral(": ") + logSafe(status);
  }

  const QString version = ctx.prefs ? ctx.prefs->hostVersion : QString();
  const nlohmann::ordered_json report{{"description", utf8(description)}, {"contact", utf8(contact)},
                                      {"created", utf8(created)},         {"from", "windows"},
                                      {"version", utf8(version)},         {"peers", peers}};
  QList<DiagEntry> entries;
  // report.json leads, then the "pc/" entries, then each device's archive nested unopened as
  // "<tag>.zip".
  entries << DiagEntry::json(QStringLiteral("report.json"), report);
  entries << own.entries;
  entries << deviceEntries;

  ctx.addLog(QStringLiteral("[diag] báo cáo: ") + (ids.isEmpty() ? QStringLiteral("không có tablet")
                                                                 : QLatin1Char('{') + statusPairs.join(QStringLiteral(", ")) +
                                                                       QLatin1Char('}')));

  auto zipping = zipOffLoop(std::move(entries));
  bundle.zip = co_await std::move(zipping);
  if (!guard) throw std::runtime_error("controller ended");

  // Read after packing, so it shows the transports in use at that moment. Each kind appears once:
  // sessions over A, B and A give "A,B".
  QStringList routes;
  for (const SessionInfo& s : ctx.sessions->sessions()) {
    const QString kind = transportKindName(s.kind);
    if (!routes.contains(kind)) routes << kind;
  }
  // Describes the bundle apart from the zip. Here the description goes through metaDescription(),
  // while report.json holds the text as it was passed in. "peerMissing" depends on missingPeers
  // being complete, so this must come after the device loop.
  bundle.meta = nlohmann::ordered_json{{"app", "windows"},
                                       {"version", utf8(version)},
                                       {"device", utf8(own.gpu)},
                                       {"os", utf8(own.os)},
                                       {"lang", utf8(langName())},
                                       {"route", utf8(routes.join(QLatin1Char(',')))},
                                       {"desc", utf8(metaDescription(description))},
                                       {"contact", utf8(contact)},
                                       {"peers", std::move(metaPeers)},
                                       {"peerMissing", !bundle.missingPeers.isEmpty()}};
  co_return bundle;
}

QCoro::Task<LogFolderOpen> DiagReports::openLogFolder() {
  auto guard = ctx_.lifetime.guard();
  LogFolderOpen out;
  const std::optional<QString> logPath = co_await ctx_.stream->getLogPath();
  // Returns with ok false and an empty folder instead of throwing, so callers get a result even
  // when the controller has ended.
  if (!guard) co_return out;
  QString folder;
  // Tries the folder of the engine's log file, then the working directory if it holds
  // qel_screencast.log, then the program folder, and last the executable's directory. A folder is
  // therefore chosen even when no log exists.
  if (logPath && !logPath->isEmpty()) {
    folder = QFileInfo(*logPath).absolutePath();
  } else if (QFileInfo::exists(QDir::current().filePath(QStringLiteral("qel_screencast.log")))) {
    folder = QDir::currentPath();
  } else if (const auto program = platform::ProgramFolder()) {
    folder = QString::fromStdString(program->string());
  } else {
    folder = QCoreApplication::applicationDirPath();
  }
  FolderShell& shell = ctx_.deps.folders ? *ctx_.deps.folders : FolderShell::system();
  out.folder = folder;
  auto opening = shell.openFolder(folder);
  const FolderOpen opened = co_await std::move(opening);
  // Copied before the lifetime check, so the caller learns the outcome even if the controller
  // ended meanwhile; only the log line needs the context.
  out.ok = opened.ok;
  out.error = opened.error;
  if (!guard) co_return out;
  if (!opened.ok) ctx_.addLog(QStringLiteral("Không mở được thư mục nhật ký: ") + logSafe(opened.error));
  co_return out;
}

void DiagReports::toggleThroughput() {
  if (ctx_.disposed) return;
  // Created on the first switch-on and kept afterwards, so switching off and on reuses the same
  // meter. The sampler captures the engine pointer, not this object.
  if (!meter_) {
    StreamEngine* stream = ctx_.stream;
    meter_ = std::make_unique<ThroughputMeter>([stream] { return sampleThroughput(stream); }, ctx_.clock);
  }
  showThroughput_ = !showThroughput_;
  if (showThroughput_) {
    meter_->start();
  } else {
    meter_->stop();
  }
  ctx_.notify();
}

void DiagReports::dispose() {
  // Stops the meter but does not delete it, so a pointer obtained from throughputMeter() stays
  // valid until this object is destroyed.
  if (meter_) meter_->dispose();
}

// ---- DashboardController ----

QCoro::Task<BugReportBundle> DashboardController::buildBugReport(QString contact, QString description, bool gather) {
  // The texts are moved into the inner coroutine's own parameters, and the named task lives in
  // this frame until it completes.
  auto building = diagReports_->buildBugReport(std::move(contact), std::move(description), gather);
  co_return co_await std::move(building);
}

QStringList DashboardController::reportPeerNames() const { return diagReports_->reportPeerNames(); }

QCoro::Task<LogFolderOpen> DashboardController::openLogFolder() {
  auto opening = diagReports_->openLogFolder();
  co_return co_await std::move(opening);
}

void DashboardController::toggleThroughput() { diagReports_->toggleThroughput(); }

bool DashboardController::showThroughput() const { return diagReports_->showThroughput(); }

ThroughputMeter* DashboardController::throughputMeter() const { return diagReports_->throughputMeter(); }

}  // namespace app
