/*
 * Finds, downloads, checks and hands off a newer build of the program, on the event loop's thread.
 * init() reads the installation's flavor, the version and the saved choices, then starts timers
 * that run check(). check() stores a manifest in manifest_ once its signature has been verified,
 * and update() takes that offer through download, confirmation, a second digest check and the
 * hand-off script, then ends the program. Progress shows through stage_, error_, progress_ and the
 * changed() signal. Coroutines here can outlive the object, so after a wait they test a lifetime
 * guard before touching members again.
 */
#include "app/services/update/app_updater.h"

#include "app/common/off_loop.h"
#include "app/common/store/preferences.h"
#include "app/services/screen/stream_engine.h"
#include "app/services/system/line_process.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace app {

// The failure that getText(), download(), launchInstaller() and check() throw; check() and
// update() catch it and turn the error into a stage. The message goes to the log alone, e.g.
// text() gives "offline http 404".
struct AppUpdater::Fail {
  UpdateError error;
  QString message;
  QString text() const { return updateErrorName(error) + QLatin1Char(' ') + message; }
};

namespace {

// 1 << 20 is 1,048,576 bytes, the most getText() lets readAll() take for one manifest.
constexpr qint64 kMaxManifestBytes = 1 << 20;

// Build numbers kept between runs: the one the user skipped, written by skip(), and the last one
// announced, written by check(). init() reads both back.
const QString kSkippedKey = QStringLiteral("update.skippedBuild");
const QString kNotifiedKey = QStringLiteral("update.notifiedBuild");

// Starts the installer with administrator rights, waits for it and starts the program again
// with the outcome; tells the program "started" or "cancelled" on its output.
constexpr const char* kHandOffScript = R"SH(#!/bin/sh
Setup=""
App=""
Log=""
while [ "$#" -ge 2 ]; do
  case "$1" in
    -Setup) Setup=$2 ;;
    -App) App=$2 ;;
    -Log) Log=$2 ;;
  esac
  shift 2
done
elevate=${QEL_UPDATE_ELEVATE:-pkexec}
here=$(dirname "$0")
seen="$here/run-update.started"
result="$here/run-update.code"
rm -f "$seen" "$result"
{
  "$elevate" /bin/sh -c 'echo elevated; exec "$@" </dev/null >/dev/null 2>&1' run-update "$Setup" \
    /SILENT /SUPPRESSMSGBOXES /NORESTART /QELUPDATE "/LOG=$Log" 2>/dev/null </dev/null
  echo "exit $?"
} | while IFS= read -r line; do
  case "$line" in
    elevated) : > "$seen"; echo started ;;
    "exit "*) printf '%s\n' "${line#exit }" > "$result" ;;
  esac
done
if [ ! -e "$seen" ]; then
  echo cancelled
  exit 1
fi
code=$(cat "$result" 2>/dev/null)
case "$code" in
  ''|*[!0-9-]*) code=-1 ;;
esac
sleep 0.8
if [ "$code" = 0 ]; then
  "$App" --qel-updated </dev/null >/dev/null 2>&1 &
else
  "$App" "--qel-update-failed=$code" </dev/null >/dev/null 2>&1 &
fi
exit 0
)SH";

// toHex() writes lower-case digits, and callers compare the result with the manifest's digest as
// plain strings, so the case has to agree.
QString hex(const unsigned char* bytes, size_t n) {
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), static_cast<qsizetype>(n)).toHex());
}

// The lower-case SHA-256 of a file read in chunks; none when it cannot be read.
std::optional<QString> sha256File(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // The buffer may start uninitialized because only the n bytes that read() filled are hashed.
  QByteArray chunk(256 * 1024, Qt::Uninitialized);
  while (true) {
    const qint64 n = file.read(chunk.data(), chunk.size());
    // A read error must not pass for the end of the file, or the digest of a partial file would be
    // returned as if it were whole.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(chunk.constData()),
                              static_cast<unsigned long long>(n));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return hex(digest, sizeof digest);
}

// The same on a thread of its own, so the loop does not wait for a big file.
QCoro::Task<std::optional<QString>> sha256FileOffLoop(QString path) {
  constexpr qint64 kHashLimitMs = 600'000;
  auto hashing = runOffLoop<std::optional<QString>>(
      Clock::system(), [path] { return sha256File(path); }, kHashLimitMs);
  // Two layers of optional: the outer is empty when the off-loop run gave no result, the inner
  // when the file could not be read. Both become none, which matches() answers with false.
  const auto digest = co_await std::move(hashing);
  co_return digest ? *digest : std::nullopt;
}

// Whether the file has the package's size and digest.
QCoro::Task<bool> matches(QString path, UpdatePackage package) {
  const QFileInfo info(path);
  // The cheap tests come first, so a file of the wrong size is never hashed. isFile() follows
  // links, hence the separate test that turns a link down.
  if (!info.isFile() || info.isSymLink() || info.size() != package.size) co_return false;
  const auto digest = co_await sha256FileOffLoop(path);
  co_return digest && *digest == package.sha256;
}

// None without a store, without a value, or for a stored number outside int: 3000000000 gives none
// instead of being cut to another build number.
std::optional<int> intPref(Preferences* prefs, const QString& key) {
  if (!prefs) return std::nullopt;
  const auto v = prefs->getInt(key);
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*v);
}

// Set by createInstance() and cleared by the destructor of that same object.
AppUpdater* g_instance = nullptr;

}  // namespace

// There is no default case, so a compiler that checks enum switches can point out a stage added
// without a name. A value outside the enum gives a null string.
QString updateStageName(UpdateStage stage) {
  switch (stage) {
    case UpdateStage::idle: return QStringLiteral("idle");
    case UpdateStage::checking: return QStringLiteral("checking");
    case UpdateStage::available: return QStringLiteral("available");
    case UpdateStage::downloading: return QStringLiteral("downloading");
    case UpdateStage::installing: return QStringLiteral("installing");
    case UpdateStage::upToDate: return QStringLiteral("upToDate");
    case UpdateStage::error: return QStringLiteral("error");
  }
  return {};
}

QString updateErrorName(UpdateError error) {
  switch (error) {
    case UpdateError::offline: return QStringLiteral("offline");
    case UpdateError::badManifest: return QStringLiteral("badManifest");
    case UpdateError::badSignature: return QStringLiteral("badSignature");
    case UpdateError::badDownload: return QStringLiteral("badDownload");
    case UpdateError::cancelled: return QStringLiteral("cancelled");
    case UpdateError::launchFailed: return QStringLiteral("launchFailed");
  }
  return {};
}

// Reads what the hand-off script passes when it starts the program again; the first matching
// argument decides. "--qel-update-failed=5" gives failure with code 5, "--qel-update-failed=abc"
// gives failure with code -1, and a normal start gives none.
std::optional<UpdateLaunchResult> parseLaunchResult(const QStringList& args) {
  static const QString failed = QStringLiteral("--qel-update-failed=");
  for (const QString& arg : args) {
    if (arg == QLatin1String("--qel-updated")) return UpdateLaunchResult{true, 0};
    if (arg.startsWith(failed)) {
      bool ok = false;
      const int code = arg.mid(failed.size()).toInt(&ok);
      return UpdateLaunchResult{false, ok ? code : -1};
    }
  }
  return std::nullopt;
}

// The first line whose key is "flavor", in any case, decides, even when its value is empty, which
// gives none. " Flavor = full-experimental " yields "full-experimental"; the value keeps its case.
// Section headers and lines without a key before "=" are passed over.
std::optional<QString> parseInstallFlavor(const QString& text) {
  static const QRegularExpression breaks(QStringLiteral("\r\n|\r|\n"));
  for (const QString& raw : text.split(breaks)) {
    const QString line = raw.trimmed();
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq <= 0) continue;
    if (line.left(eq).trimmed().toLower() != QLatin1String("flavor")) continue;
    const QString value = line.mid(eq + 1).trimmed();
    if (value.isEmpty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// The clock and the preferences go in as plain pointers, so what they point to must outlive the
// updater.
AppUpdaterOptions AppUpdaterOptions::program(engine::BinaryMessenger* messenger) {
  AppUpdaterOptions o;
  o.programPath = QCoreApplication::applicationFilePath();
  o.tempDir = QDir::tempPath();
  o.clock = &Clock::system();
  o.prefs = &Preferences::user();
  o.settings = ServiceSettings::load();
  o.versionText = QCoreApplication::applicationVersion();
  o.messenger = messenger;
  return o;
}

// Falls back to an updater without a messenger. Call createInstance() with the messenger before
// anything uses instance(): once an object exists, a later createInstance() does nothing and log_
// stays empty.
AppUpdater& AppUpdater::instance() {
  if (!g_instance) createInstance(nullptr);
  return *g_instance;
}

void AppUpdater::createInstance(engine::BinaryMessenger* messenger) {
  if (g_instance) return;
  // Lives for the whole run.
  g_instance = new AppUpdater(AppUpdaterOptions::program(messenger));
}

// Only stores the options and picks the clock; the version, the saved builds and the timers wait
// for init(). Without a messenger there is no log_, and lines reach onLog alone.
AppUpdater::AppUpdater(AppUpdaterOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)), clock_(options_.clock ? *options_.clock : Clock::system()) {
  if (options_.messenger) log_ = std::make_unique<StreamEngine>(options_.messenger);
}

AppUpdater::~AppUpdater() {
  // From here on the guards held by waiting coroutines and timer callbacks test false, so they
  // leave without using this object.
  lifetime_.end();
  if (g_instance == this) g_instance = nullptr;
}

// onLog gets the line at once; the send through log_ is spawned and its answer dropped, so logging
// never holds up the caller.
void AppUpdater::logLine(const QString& line) {
  const QString text = QStringLiteral("[update] ") + line;
  if (options_.onLog) options_.onLog(text);
  if (log_) spawn(log_->appLog(text), [](const QString&) {});
}

// Both fields are set before changed() goes out, so a slot that reads them sees the new stage
// together with its error.
void AppUpdater::setStage(UpdateStage stage, std::optional<UpdateError> error) {
  stage_ = stage;
  error_ = error;
  emit changed();
}

QString AppUpdater::userAgent() const {
  return QStringLiteral("QEL-Windows/") + (currentVersion_ ? currentVersion_->text() : QStringLiteral("?"));
}

// One folder holds the installer, its .part file, the hand-off script and the install log.
// download() creates it and checks its owner and mode, so it has to run before launchInstaller()
// writes there.
QString AppUpdater::workDir() const { return QDir(options_.tempDir).filePath(QStringLiteral("QEL-update")); }

// Version 1.4.2, build 57, of the full flavor gives QEL-Setup-1.4.2-57-full.exe. With build and
// flavor in the name, packages of different offers do not share a file.
QString AppUpdater::installerPath(const UpdateManifest& manifest) const {
  QString name = QStringLiteral("QEL-Setup-") + manifest.version + QLatin1Char('-') + QString::number(manifest.build);
  if (fullFlavor_) name += QStringLiteral("-full");
  return QDir(workDir()).filePath(name + QStringLiteral(".exe"));
}

// Call once, before expecting automatic checks. Problems while reading are logged, not thrown; if
// they leave the version unknown, updating is switched off.
QCoro::Task<void> AppUpdater::init(QStringList args) {
  launchResult_ = parseLaunchResult(args);
  try {
    const QString ini = QFileInfo(options_.programPath).dir().filePath(QStringLiteral("install.ini"));
    QFile file(ini);
    if (file.exists()) {
      if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(file.errorString().toStdString());
      // The installer writes a few lines; more than this is not its file.
      const QByteArray bytes = file.read(64 * 1024);
      const auto flavor = parseInstallFlavor(QString::fromUtf8(bytes));
      // An empty optional compares unequal to the text, so a missing flavor means not full; the
      // next line then also disables updating, since a file without a flavor is not taken as an
      // installed copy.
      fullFlavor_ = flavor == QStringLiteral("full-experimental");
      enabled_ = flavor.has_value();
    }
    // major.minor.patch, with the build as a fourth number when there is one.
    const QStringList parts = options_.versionText.trimmed().split(QLatin1Char('.'));
    qint64 build = 0;
    QString version = options_.versionText;
    if (parts.size() == 4) {
      version = parts.mid(0, 3).join(QLatin1Char('.'));
      bool ok = false;
      build = parts.at(3).toLongLong(&ok);
      if (!ok) build = 0;
    }
    currentVersion_ = AppVersion::parse(version, build);
    skippedBuild_ = intPref(options_.prefs, kSkippedKey);
    notifiedBuild_ = intPref(options_.prefs, kNotifiedKey);
  } catch (...) {
    logLine(QStringLiteral("init loi: ") + currentExceptionText());
  }
  if (launchResult_) {
    logLine(QStringLiteral("mo lai sau cap nhat: ") +
            (launchResult_->succeeded
                 ? QStringLiteral("thanh cong ") + (currentVersion_ ? currentVersion_->text() : QStringLiteral("?"))
                 : QStringLiteral("that bai ma ") + QString::number(launchResult_->code)));
  }
  // Without a current version there is nothing to compare an offer with. This also covers an
  // exception above that struck before the version was parsed.
  if (!currentVersion_) enabled_ = false;
  emit changed();
  if (enabled_) {
    auto guard = lifetime_.guard();
    // The repeating timer is created only when the first one fires, so its period counts from the
    // first check and not from the start of the program.
    firstTimer_ = clock_.schedule(options_.firstCheckMs, false, [this, guard] {
      if (!guard) return;
      spawn(check());
      hourlyTimer_ = clock_.schedule(options_.checkEveryMs, true, [this, guard] {
        if (guard) periodicCheck();
      });
    });
  }
  co_return;
}

// lastCheckMs_ is also set by manual checks and by checks that later fail, so either kind puts off
// the next periodic one until checkAgainAfterMs has passed.
void AppUpdater::periodicCheck() {
  if (lastCheckMs_ && clock_.nowMs() - *lastCheckMs_ < options_.checkAgainAfterMs) return;
  spawn(check());
}

// Returns the body as text or throws Fail: offline for a network error or a status other than 200,
// badManifest for bytes that are not valid UTF-8.
QCoro::Task<QString> AppUpdater::getText(QUrl url) {
  WebClient client(options_.settings, clock_, options_.limits);
  client.setUserAgent(userAgent());
  QByteArray body;
  try {
    WebHeaders headers;
    headers.append({QByteArrayLiteral("cache-control"), QByteArrayLiteral("no-cache")});
    auto response = co_await client.get(url, headers);
    if (response->status() != 200) {
      // The status is copied before abort() so that the message does not depend on the state of an
      // aborted response.
      const int status = response->status();
      response->abort();
      throw Fail{UpdateError::offline, QStringLiteral("http ") + QString::number(status)};
    }
    body = co_await response->readAll(kMaxManifestBytes);
  } catch (const WebError& e) {
    throw Fail{UpdateError::offline, e.text()};
  }
  // Stateless makes a sequence cut off at the end of the body count as an error too. The decoding
  // happens while the QString is built, so hasError() must be asked after that line.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text(utf8.decode(body));
  if (utf8.hasError()) throw Fail{UpdateError::badManifest, QStringLiteral("UTF-8 khong hop le")};
  co_return text;
}

// A manual check shows the checking stage and its failure; an automatic one works silently, and a
// failure leaves stage and offer as they were. Does nothing while updating is disabled or another
// stage of work is under way.
QCoro::Task<void> AppUpdater::check(bool manual) {
  if (!enabled_ || !currentVersion_ || stage_ == UpdateStage::checking || stage_ == UpdateStage::downloading ||
      stage_ == UpdateStage::installing)
    co_return;
  auto guard = lifetime_.guard();
  if (manual) setStage(UpdateStage::checking);
  // Set before the request, so a check that fails still counts for periodicCheck().
  lastCheckMs_ = clock_.nowMs();
  const QUrl address = options_.settings.manifestUrl;
  try {
    const QString text = co_await getText(address);
    if (!guard) co_return;
    // A download or hand-off that began meanwhile keeps its offer.
    if (stage_ == UpdateStage::downloading || stage_ == UpdateStage::installing) co_return;
    // Plain http is allowed to the manifest's contents only when the manifest's own address is
    // http.
    const bool allowHttp = address.toString().startsWith(QLatin1String("http://"));
    auto parsed = UpdateManifest::tryParseString(text.toUtf8(), allowHttp);
    if (!parsed) throw Fail{UpdateError::badManifest, QString()};
    const UpdateOffer offer =
        decideOffer(*currentVersion_, *parsed, skippedBuild_ ? std::optional<qint64>(*skippedBuild_) : std::nullopt);
    // A skipped build counts as no offer unless the user asked. manualOffer_ remembers that an
    // earlier manual check brought up an offer, so a later automatic check does not take it away
    // again.
    if (offer == UpdateOffer::none || (offer == UpdateOffer::skipped && !manual && !manualOffer_)) {
      manifest_.reset();
      setStage(UpdateStage::upToDate);
      co_return;
    }
    if (fullFlavor_ && !parsed->full) throw Fail{UpdateError::badManifest, QStringLiteral("thieu goi full")};
    // The signature is verified before manifest_ is assigned, so update() works only from a
    // manifest that passed.
    const bool verified = co_await verifyManifestSignature(*parsed, fullFlavor_, options_.publicKey);
    if (!guard) co_return;
    if (!verified) throw Fail{UpdateError::badSignature, QString()};
    if (manual) manualOffer_ = true;
    // Logged when the offer appears or its build changes, not each time a check finds the same one
    // again.
    if (!manifest_ || manifest_->build != parsed->build)
      logLine(QStringLiteral("co ban moi ") + parsed->version + QStringLiteral(" (") + QString::number(parsed->build) +
              QLatin1Char(')'));
    manifest_ = std::move(parsed);
    setStage(UpdateStage::available);
    const int build = static_cast<int>(manifest_->build);
    // Announces a build once, also across runs through the saved key. An unset optional differs
    // from every number, so the first offer passes. Manual checks do not announce, as the user is
    // already looking.
    if (!manual && build != notifiedBuild_ && build != skippedBuild_) {
      notifiedBuild_ = build;
      if (newVersionHook_) newVersionHook_(*manifest_);
      if (options_.prefs) options_.prefs->setInt(kNotifiedKey, build);
    }
  } catch (const Fail& f) {
    if (!guard) co_return;
    logLine(QStringLiteral("kiem tra: ") + f.text());
    // Only a manual check that still shows checking moves to the error stage.
    if (manual && stage_ == UpdateStage::checking) setStage(UpdateStage::error, f.error);
  }
}

// Returns the path of a complete installer with the manifest's size and digest, or throws Fail.
// The arguments are taken by value because the coroutine uses them across waits, during which
// manifest_ may change.
QCoro::Task<QString> AppUpdater::download(UpdateManifest manifest, UpdatePackage package) {
  auto guard = lifetime_.guard();
  const QString dir = workDir();
  const QString target = installerPath(manifest);
  const QString part = target + QStringLiteral(".part");

  // The folder is the user's own, private, and no link.
  const QByteArray native = QFile::encodeName(dir);
  // An entry that already exists is accepted here and judged by the checks below.
  if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
    throw Fail{UpdateError::badDownload, QStringLiteral("thu muc tam: ") + QString::fromLocal8Bit(std::strerror(errno))};
  struct stat st {};
  // lstat() describes the entry itself; stat() would follow a link and report the folder behind
  // it.
  if (::lstat(native.constData(), &st) != 0)
    throw Fail{UpdateError::badDownload, QStringLiteral("thu muc tam: ") + QString::fromLocal8Bit(std::strerror(errno))};
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    throw Fail{UpdateError::badDownload, QStringLiteral("thu muc tam: ") + dir + QStringLiteral(" khong thuoc nguoi dung")};
  // Closes an existing folder to group and others: mode 0755 & 077 leaves 055, so it is set to
  // 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0)
    throw Fail{UpdateError::badDownload, QStringLiteral("thu muc tam: ") + QString::fromLocal8Bit(std::strerror(errno))};

  // An installer left by an earlier attempt is used again without a transfer, for example after
  // the user declined the confirmation or the rights prompt.
  if (co_await matches(target, package)) {
    if (!guard) throw Fail{UpdateError::cancelled, QStringLiteral("huy tai")};
    progress_ = 1.0;
    emit changed();
    co_return target;
  }
  if (!guard) throw Fail{UpdateError::cancelled, QStringLiteral("huy tai")};
  const QDir folder(dir);
  // Clears installers of other builds and a target that did not match. A .part file does not end
  // in .exe and stays, but opening it with Truncate discards its contents.
  for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
    if (name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)) QFile::remove(folder.filePath(name));
  }

  WebClient client(options_.settings, clock_, options_.limits);
  client.setUserAgent(userAgent());
  QFile file(part);
  // Run by the catch handlers below. It touches only locals of this coroutine, so it also works
  // after the updater has gone.
  const auto cleanUp = [&] {
    client.close();
    file.close();
    QFile::remove(part);
  };
  try {
    auto response = co_await client.get(package.url);
    if (!guard) throw Fail{UpdateError::cancelled, QStringLiteral("huy tai")};
    if (response->status() != 200)
      throw Fail{UpdateError::offline, QStringLiteral("http ") + QString::number(response->status())};
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
      throw Fail{UpdateError::badDownload, file.errorString()};
    crypto_hash_sha256_state hash;
    crypto_hash_sha256_init(&hash);
    qint64 received = 0;
    int lastPercent = -1;
    // Each chunk is written and hashed as it comes, so the whole package is never held in memory
    // and need not be read again for the digest.
    while (auto chunk = co_await response->nextChunk()) {
      // The guard is tested first because cancelRequested_ is a member. A cancel takes effect when
      // the next chunk arrives.
      if (!guard || cancelRequested_) throw Fail{UpdateError::cancelled, QStringLiteral("huy tai")};
      received += chunk->size();
      // Stops as soon as the body exceeds the promised size instead of writing the rest to disk.
      if (received > package.size) throw Fail{UpdateError::badDownload, QStringLiteral("qua co")};
      if (file.write(*chunk) != chunk->size()) throw Fail{UpdateError::badDownload, file.errorString()};
      crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(chunk->constData()),
                                static_cast<unsigned long long>(chunk->size()));
      progress_ = static_cast<double>(received) / static_cast<double>(package.size);
      // Signals only when the whole percent changes: 101 of 200 bytes is 50.5 percent, shown as
      // 50, and nothing is sent until 51 is reached. Starting from -1 lets the first chunk signal
      // even at 0.
      const int percent = static_cast<int>(std::floor(progress_ * 100.0));
      if (percent != lastPercent) {
        lastPercent = percent;
        emit changed();
      }
    }
    if (!guard) throw Fail{UpdateError::cancelled, QStringLiteral("huy tai")};
    // QFile buffers writes, so a full disk may show only here; close() would not report it through
    // a return value.
    if (!file.flush()) throw Fail{UpdateError::badDownload, file.errorString()};
    file.close();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&hash, digest);
    if (received != package.size || hex(digest, sizeof digest) != package.sha256)
      throw Fail{UpdateError::badDownload, QStringLiteral("sai SHA-256 / co (") + QString::number(received) +
                                               QLatin1Char('/') + QString::number(package.size) + QLatin1Char(')')};
    // QFile::rename() does not replace an existing file, so the target must be gone first.
    // Renaming after the digest check means the .exe name is given only to a complete download.
    if (QFile::exists(target) && !QFile::remove(target))
      throw Fail{UpdateError::badDownload, QStringLiteral("khong xoa duoc ") + target};
    if (!QFile::rename(part, target)) throw Fail{UpdateError::badDownload, QStringLiteral("khong doi ten ") + part};
    // The installer runs as a program here.
    QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    logLine(QStringLiteral("da tai + kiem SHA-256 ") + target);
    client.close();
    QFile::remove(part);
    co_return target;
  } catch (const Fail&) {
    cleanUp();
    throw;
  } catch (const WebError& e) {
    cleanUp();
    throw Fail{UpdateError::offline, e.text()};
  }
}

// Returns true when the script reports "started" and false for "cancelled". Throws Fail when the
// script cannot be written or run, gives no answer in time, or ends without one.
QCoro::Task<bool> AppUpdater::launchInstaller(QString installer) {
  auto guard = lifetime_.guard();
  const QDir dir(workDir());
  const QString script = dir.filePath(QStringLiteral("run-update.sh"));
  {
    QFile file(script);
    // The inner scope closes the file before the shell opens it, and the flush and fsync bring
    // write errors out here, before anything is started.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(kHandOffScript) < 0 || !file.flush() ||
        ::fsync(file.handle()) != 0)
      throw Fail{UpdateError::launchFailed, file.errorString()};
  }
  LineProcessStart start;
  start.program = QStringLiteral("/bin/sh");
  // Each path is an argument of its own and is not parsed by a shell, so spaces in it need no
  // quoting.
  start.args = {script,
                QStringLiteral("-Setup"),
                installer,
                QStringLiteral("-App"),
                options_.programPath,
                QStringLiteral("-Log"),
                dir.filePath(QStringLiteral("install.log"))};
  start.env = {QStringLiteral("QEL_UPDATE_ELEVATE=") + options_.settings.elevateCommand};
  // The script has to outlive this program, since it starts the new one after the installer ends.
  // It also means that dropping the process object does not kill the script, which is why the
  // timeout below calls kill() itself.
  start.keepRunning = true;
  QString error;
  std::unique_ptr<LineProcess> process = LineProcess::start(start, &error, clock_);
  if (!process) throw Fail{UpdateError::launchFailed, error};

  // One deadline covers all lines. With a limit of 60,000 ms, a line after 45,000 ms leaves 15,000
  // ms for the next wait; max() keeps a passed deadline from giving a negative limit.
  const qint64 deadline = clock_.nowMs() + options_.handOffLimitMs;
  try {
    while (auto line = co_await process->nextLine(std::max<qint64>(deadline - clock_.nowMs(), 0))) {
      if (!guard) co_return false;
      const QString answer = line->trimmed();
      if (answer == QLatin1String("started") || answer == QLatin1String("cancelled")) {
        logLine(QStringLiteral("script tro giup: ") + answer);
        co_return answer == QLatin1String("started");
      }
    }
  } catch (const LineProcess::TimedOut&) {
    // The prompt left open must not start the installer later while the program runs on.
    process->kill();
    throw Fail{UpdateError::cancelled, QStringLiteral("het gio cho UAC")};
  }
  // Reached when the output ended without either answer; the exit code serves only the message,
  // with -1 when none came in time.
  const auto code = co_await process->exitCode(options_.exitCodeLimitMs);
  throw Fail{UpdateError::launchFailed,
             QStringLiteral("script thoat ma ") + QString::number(code.value_or(-1)) + QStringLiteral(", khong bao trang thai")};
}

// Runs the offer to its end. The confirmation is asked after the download, so the user agrees to
// something that can be installed at once; an empty confirm counts as yes.
QCoro::Task<void> AppUpdater::update(std::function<QCoro::Task<bool>()> confirm) {
  if (!manifest_ || stage_ == UpdateStage::downloading || stage_ == UpdateStage::installing) co_return;
  const std::optional<UpdatePackage> package = fullFlavor_ ? manifest_->full : std::optional(manifest_->package);
  if (!package) co_return;
  // Copies of manifest and package keep this run on one offer, even if skip() clears manifest_
  // during a wait.
  const UpdateManifest manifest = *manifest_;
  auto guard = lifetime_.guard();
  // Cleared before the download starts, or a cancel from an earlier run would stop this one at its
  // first chunk.
  cancelRequested_ = false;
  progress_ = 0.0;
  setStage(UpdateStage::downloading);
  try {
    const QString file = co_await download(manifest, *package);
    if (!guard) co_return;
    const bool go = confirm ? co_await confirm() : true;
    if (!guard) co_return;
    if (!go) {
      // The verified file stays in the work folder, so the next update() finds it through
      // matches() and goes straight to the confirmation.
      setStage(UpdateStage::available);
      co_return;
    }
    setStage(UpdateStage::installing);
    // What runs is what was checked.
    const bool same = co_await matches(file, *package);
    if (!guard) co_return;
    if (!same)
      throw Fail{UpdateError::badDownload, QStringLiteral("sai SHA-256 / co (") + QString::number(QFileInfo(file).size()) +
                                               QLatin1Char('/') + QString::number(package->size) + QLatin1Char(')')};
    const bool started = co_await launchInstaller(file);
    if (!guard) co_return;
    if (!started) {
      // Refusing the rights prompt keeps the offer open for another try, with the error telling
      // why it stopped.
      setStage(UpdateStage::available, UpdateError::cancelled);
      co_return;
    }
    logLine(QStringLiteral("bo cai da chay (") + manifest.version + QStringLiteral(" build ") +
            QString::number(manifest.build) + QStringLiteral(") - thoat app"));
    // The program must end here so the installer can replace it; a hook, when set, takes over the
    // whole of that step.
    if (exitHook_) {
      co_await exitHook_();
    } else {
      QCoreApplication::exit(0);
    }
  } catch (const Fail& f) {
    if (!guard) co_return;
    logLine(QStringLiteral("cap nhat: ") + f.text());
    // A cancel is the user's choice, so the offer returns to available; other failures show the
    // error stage, from which update() may be called again.
    if (f.error == UpdateError::cancelled)
      setStage(UpdateStage::available, UpdateError::cancelled);
    else
      setStage(UpdateStage::error, f.error);
  }
}

// Only raises a flag that download() reads between chunks; the stage changes later, when update()
// catches the resulting Fail.
bool AppUpdater::cancelDownload() {
  cancelRequested_ = true;
  return true;
}

// Withdraws the offer and remembers its build, in memory even without a preferences store.
// Clearing manualOffer_ makes later automatic checks respect the skip; a manual check can still
// bring the build back.
QCoro::Task<void> AppUpdater::skip() {
  if (!manifest_) co_return;
  // Read before manifest_ is reset below.
  const int build = static_cast<int>(manifest_->build);
  skippedBuild_ = build;
  manualOffer_ = false;
  manifest_.reset();
  setStage(UpdateStage::upToDate);
  if (options_.prefs) options_.prefs->setInt(kSkippedKey, build);
}

void AppUpdater::clearLaunchResult() {
  if (!launchResult_) return;
  launchResult_.reset();
  emit changed();
}

// The size of the package that update() would fetch for this flavor; none without an offer or
// without a full package when one is needed.
std::optional<qint64> AppUpdater::offerSize() const {
  if (!manifest_) return std::nullopt;
  if (fullFlavor_) return manifest_->full ? std::optional<qint64>(manifest_->full->size) : std::nullopt;
  return manifest_->package.size;
}

// An unset skippedBuild_ equals no build. A skipped build brought back by a manual check is
// offered without a badge.
bool AppUpdater::badge() const {
  if (!manifest_ || manifest_->build == skippedBuild_) return false;
  return stage_ == UpdateStage::available || stage_ == UpdateStage::downloading || stage_ == UpdateStage::installing ||
         stage_ == UpdateStage::error;
}

}  // namespace app
