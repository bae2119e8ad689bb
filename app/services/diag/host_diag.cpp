/*
 * Gathers the contents of a diagnostic report: system facts as text, the tails of log files and a
 * filtered copy of the preferences, plus a zip writer for named entries. Fact gathering and file
 * reads block, so the coroutines pass them to runOffLoop with a time limit, while preferences are
 * read directly. The coroutines turn failures into text, an error object or a missing entry;
 * buildZip throws instead, so its caller must be ready for that.
 */
#include "app/services/diag/host_diag.h"

#include "app/common/off_loop.h"
#include "app/common/store/preferences.h"
#include "app/services/diag/host_probe.h"
#include "platform/base/system_root.h"
#include "platform/display/display_config.h"
#include "platform/gpu/adapters.h"
#include "platform/setup/device_nodes.h"
#include "platform/setup/device_tree.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QStringList>

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace app {
namespace {

// Counted in QString's UTF-16 units, not bytes. The ellipsis comes on top, so a cut text is 201
// long.
constexpr int kMaxPrefText = 200;
constexpr int kMaxMetaDescription = 1500;

// A small file read whole (the system's text files); empty when it cannot be read.
QByteArray readSmallFile(const QString& path, qint64 most = 1 << 20) {
  // O_NONBLOCK keeps the open from hanging on a pipe without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The fstat below then turns away everything but
  // regular files.
  const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};
  QByteArray out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[16384];
    // Files under /proc report a size of 0 whatever they hold, so the loop reads to the end
    // instead of using st_size. A block can overshoot the bound: with most at 64 the first read
    // may bring 16384 bytes, and left() cuts them to 64.
    while (out.size() < most) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // An error ends the loop like the end of the file does; what was read before it is kept.
      if (n <= 0) break;
      out.append(buf, qsizetype(n));
    }
  }
  ::close(fd);
  return out.left(most);
}

QString fromU16(const std::u16string& s) { return QString::fromUtf16(s.data(), qsizetype(s.size())); }

QString osLine(const HostProbeRoots& roots) {
  const auto rel = parseOsRelease(readSmallFile(roots.osRelease));
  const QString caption = rel.value(QStringLiteral("NAME"), QStringLiteral("Linux"));
  const QString version = rel.value(QStringLiteral("VERSION_ID"));
  const QString kernel = QString::fromUtf8(readSmallFile(roots.proc + QStringLiteral("/sys/kernel/osrelease"))).trimmed();
  struct utsname u {};
  const QString arch = ::uname(&u) == 0 ? QString::fromUtf8(u.machine) : QString();
  // Parts that could not be read stay empty instead of dropping the line. The locale is written
  // with a hyphen, so "vi_VN" becomes "vi-VN".
  return QStringLiteral("OS: ") + caption + QLatin1Char(' ') + version + QStringLiteral(" build ") + kernel +
         QStringLiteral(" (") + arch + QStringLiteral("), locale ") +
         QLocale::system().name().replace(QLatin1Char('_'), QLatin1Char('-'));
}

// The graphics adapters, then the display-only adapters (the virtual display's), each with the
// current mode of the first desktop display it drives.
QStringList gpuLines() {
  struct Display {
    QString adapter;
    std::u16string device;
    bool attached;
  };
  QList<Display> displays;
  platform::display::DisplayDevice dev;
  for (uint32_t i = 0; platform::display::EnumDisplayDevices(u"", i, &dev); ++i) {
    displays.append({fromU16(dev.deviceString), dev.deviceName,
                     (dev.stateFlags & platform::display::kDisplayDeviceAttachedToDesktop) != 0});
  }
  QStringList names;
  int def = -1;
  for (const auto& a : platform::gpu::Adapters(&def)) {
    // Software renderers and removed adapters are left out. Adapters are told apart by name alone,
    // so two identical cards share one line.
    if ((a.flags & platform::kAdapterFlagSoftware) != 0 || a.removedReason != 0) continue;
    const QString name = QString::fromStdString(a.description);
    if (!names.contains(name)) names << name;
  }
  for (const Display& d : displays) {
    if (!d.adapter.isEmpty() && !names.contains(d.adapter)) names << d.adapter;
  }
  QStringList out;
  for (const QString& name : names) {
    QString w, h, hz;
    for (const Display& d : displays) {
      if (d.adapter != name || !d.attached) continue;
      platform::display::DevMode mode;
      if (platform::display::EnumDisplaySettingsEx(d.device, platform::display::kEnumCurrentSettings, &mode)) {
        w = QString::number(mode.pelsWidth);
        h = QString::number(mode.pelsHeight);
        hz = QString::number(mode.displayFrequency);
      }
      // Reached even when the mode could not be read: later displays of the same adapter are not
      // tried.
      break;
    }
    // At 1920 by 1080 and 60 Hz the line ends in "1920x1080 @ 60 Hz". Without an attached display
    // or a readable mode the numbers stay empty, leaving "x @  Hz".
    out << QStringLiteral("GPU: ") + name + QStringLiteral(" | driver ?") + QStringLiteral(" | ") + w +
               QLatin1Char('x') + h + QStringLiteral(" @ ") + hz + QStringLiteral(" Hz");
  }
  return out;
}

// The program's own device nodes (service or hardware id beginning "QEL", any case).
QStringList deviceLines() {
  QStringList out;
  for (const auto& node : platform::setup::ListNodes("")) {
    if (!node.registered) continue;
    QString name = QString::fromStdString(node.service);
    if (name.isEmpty() && !node.hardwareIds.empty()) {
      // Takes what follows the last backslash, so "Root\qelhid" gives "qelhid" and the prefix test
      // below fits service names and hardware ids alike.
      name = QString::fromStdString(node.hardwareIds.front()).section(QLatin1Char('\\'), -1);
    }
    if (!name.startsWith(QLatin1String("qel"), Qt::CaseInsensitive)) continue;
    uint32_t status = 0, problem = 0;
    QString state = QStringLiteral("Unknown");
    if (platform::setup::NodeStatus(node.instanceId, &status, &problem)) {
      // A problem outweighs the started bit. A node with neither, or whose status cannot be read,
      // stays "Unknown".
      if ((status & platform::setup::DN_HAS_PROBLEM) != 0 || problem != 0) {
        state = QStringLiteral("Error");
      } else if ((status & platform::setup::DN_STARTED) != 0) {
        state = QStringLiteral("OK");
      }
    }
    out << QStringLiteral("Device: ") + name + QStringLiteral(" [") + QString::fromStdString(node.className) +
               QStringLiteral("] ") + state;
  }
  return out;
}

QStringList netLines(const HostProbeRoots& roots) {
  QStringList out;
  QDir dir(roots.sys + QStringLiteral("/class/net"));
  const auto names = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
  for (const QString& ifname : names) {
    const QString base = dir.filePath(ifname);
    // Only links that report "up" are listed. The loopback interface reports "unknown" and so
    // drops out.
    if (QString::fromUtf8(readSmallFile(base + QStringLiteral("/operstate"))).trimmed() != QLatin1String("up")) continue;
    QString desc = ifname;
    // The driver entry is a link whose last component is the driver's name, giving for example
    // "enp3s0 (r8169)". Virtual interfaces have no device behind them and keep the bare name.
    const QString driver = QFileInfo(base + QStringLiteral("/device/driver")).symLinkTarget();
    if (!driver.isEmpty()) desc += QStringLiteral(" (") + QFileInfo(driver).fileName() + QLatin1Char(')');
    bool ok = false;
    // The speed file can fail to read, as for wireless links, or hold -1 when the speed is
    // unknown; both end as "?".
    const qint64 mbps = QString::fromUtf8(readSmallFile(base + QStringLiteral("/speed"))).trimmed().toLongLong(&ok);
    out << QStringLiteral("Net: ") + desc + QStringLiteral(" | ") + (ok && mbps > 0 ? linkSpeedText(mbps) : QStringLiteral("?"));
  }
  return out;
}

QString collectSystemFacts(const HostProbeRoots& roots) {
  QStringList lines;
  lines << osLine(roots);
  if (const auto kb = parseMemTotalKb(readSmallFile(roots.proc + QStringLiteral("/meminfo")))) lines << ramLine(*kb);
  // The bound is 8 MiB because cpuinfo repeats a block for each logical processor, which can pass
  // the default 1 MiB on a large machine.
  for (const CpuPackage& cpu : parseCpuInfo(readSmallFile(roots.proc + QStringLiteral("/cpuinfo"), 8 << 20))) {
    lines << cpuLine(cpu);
  }
  lines << gpuLines();
  lines << deviceLines();
  lines << netLines(roots);
  const auto sb = secureBootValue(readSmallFile(
      roots.sys + QStringLiteral("/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c"), 64));
  // The label stays even without a value. Being the last line, it then loses its trailing space to
  // the trim in hostSystemInfo.
  lines << QStringLiteral("SecureBoot: ") + sb.value_or(QString());
  return lines.join(QLatin1Char('\n'));
}

// Reads the end of a file at offsets fixed by the size seen after opening, so a log that grows
// meanwhile neither shifts nor lengthens the tail. None means it could not be opened or read, is
// not a regular file, or the bound is negative; an empty file gives empty bytes.
std::optional<QByteArray> readTailNow(const QString& path, qint64 most) {
  const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || most < 0) return std::nullopt;
  const qint64 size = st.st_size;
  // With a size of 1000 and a bound of 300, skip is 700 and want is 300, so reading starts at
  // offset 700. With a size of 200, skip is 0 and the whole file is read.
  const qint64 skip = size > most ? size - most : 0;
  const qint64 want = size - skip;
  QByteArray body(qsizetype(want), Qt::Uninitialized);
  qint64 got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd, body.data() + got, size_t(want - got), off_t(skip + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // the file shrank meanwhile
    got += n;
  }
  // The buffer started uninitialized, so the part a shrunken file did not fill must be cut off.
  body.truncate(qsizetype(got));
  if (skip == 0) return body;
  // The marker comes on top of the bound, so the result can be longer than most. The cut is made
  // by bytes and may fall inside a line or a UTF-8 character.
  return (QStringLiteral("[... bỏ ") + QString::number(skip) + QStringLiteral(" byte đầu ...]\n")).toUtf8() + body;
}

// Tries the typed getters in turn; the first that answers decides the JSON type. Null means none
// did, and hostPrefsSnapshot then leaves the key out.
nlohmann::ordered_json prefValue(Preferences& store, const QString& key) {
  if (auto b = store.getBool(key)) return *b;
  if (auto i = store.getInt(key)) return *i;
  if (auto d = store.getDouble(key)) return *d;
  if (auto s = store.getString(key)) return s->toStdString();
  if (auto l = store.getStringList(key)) {
    auto arr = nlohmann::ordered_json::array();
    for (const QString& t : *l) arr.push_back(t.toStdString());
    return arr;
  }
  return nullptr;
}

QString zipError(zip_error_t* error) { return QString::fromUtf8(zip_error_strerror(error)); }

}  // namespace

DiagEntry DiagEntry::json(const QString& name, const nlohmann::ordered_json& map) {
  // Invalid UTF-8 is replaced while dumping; the library's default handler would throw on it and
  // lose the entry.
  return DiagEntry{name, QByteArray::fromStdString(map.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace))};
}

QCoro::Task<QString> hostSystemInfo(Clock& clock, HostProbeRoots roots) {
  try {
    // Named first: GCC 12 destroys a temporary made in a co_await expression twice.
    std::function<QString()> work = [roots] { return collectSystemFacts(roots).trimmed(); };
    auto running = runOffLoop<QString>(clock, std::move(work), kHostSystemInfoLimitMs);
    auto text = co_await std::move(running);
    // No value is reported as the limit having passed. This, an empty result and an exception all
    // come back as ordinary text, so the caller cannot tell them from facts by type.
    if (!text) co_return QStringLiteral("PowerShell quá 25 s");
    if (text->isEmpty()) co_return QStringLiteral("PowerShell không trả gì (exit 0)");
    co_return *text;
  } catch (...) {
    co_return QStringLiteral("PowerShell lỗi: ") + currentExceptionText();
  }
}

QString driverSetupLogPath() {
  const QByteArray programData = qgetenv("ProgramData");
  // A variable that is set but empty counts as unset, which keeps the log path from starting at
  // "/QEL".
  const QString base = !programData.isEmpty() ? QString::fromLocal8Bit(programData)
                                              : QString::fromStdString(platform::SystemRoot().string());
  return base + QStringLiteral("/QEL/driver-setup.log");
}

QCoro::Task<std::optional<QByteArray>> readFileTail(QString path, qint64 mostBytes, Clock& clock) {
  try {
    // Path and bound are captured by value, so the work depends on nothing in this coroutine's
    // frame.
    std::function<std::optional<QByteArray>()> work = [path, mostBytes] { return readTailNow(path, mostBytes); };
    auto reading = runOffLoop<std::optional<QByteArray>>(clock, std::move(work), kFileTailLimitMs);
    auto r = co_await std::move(reading);
    // The result is nested: the outer level is empty when the run gave nothing, the inner one when
    // the file could not be read. The caller sees none for both.
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  } catch (...) {
    co_return std::nullopt;
  }
}

QCoro::Task<QList<DiagEntry>> hostLogFiles(std::optional<QString> logPath, Clock& clock) {
  struct File {
    QString entry;
    QString path;
    qint64 most;
  };
  QList<File> files;
  if (logPath && !logPath->isEmpty()) {
    // The other three logs are looked for under fixed names beside the main one. The main log's
    // entry name is fixed too, whatever logPath is called.
    const QString dir = QFileInfo(*logPath).absolutePath() + QLatin1Char('/');
    files << File{QStringLiteral("logs/qel_screencast.log"), *logPath, kMainLogTailBytes}
          << File{QStringLiteral("logs/qel_screencast.1.log"), dir + QStringLiteral("qel_screencast.1.log"), kMainLogOldTailBytes}
          << File{QStringLiteral("logs/qel_cursor_router.log"), dir + QStringLiteral("qel_cursor_router.log"), kCursorLogTailBytes}
          << File{QStringLiteral("logs/qel_cursor_router.1.log"), dir + QStringLiteral("qel_cursor_router.1.log"),
                  kCursorLogOldTailBytes};
  }
  files << File{QStringLiteral("logs/driver-setup.log"), driverSetupLogPath(), kDriverSetupLogTailBytes};
  QList<DiagEntry> out;
  // Files are read one after another, so the time limits add up, to five of them at worst.
  for (const File& f : files) {
    auto reading = readFileTail(f.path, f.most, clock);
    // An unreadable file leaves no entry, but an empty one still gets an entry of zero bytes.
    if (auto bytes = co_await std::move(reading)) out.append(DiagEntry{f.entry, std::move(*bytes)});
  }
  co_return out;
}

const QStringList& reportPrefKeys() {
  static const QStringList keys = [] {
    QStringList k{
        QStringLiteral("askBeforeSwitchStream"), QStringLiteral("audio_eq_mic"), QStringLiteral("audio_eq_speaker"),
        QStringLiteral("audio_fmt_bits"), QStringLiteral("audio_fmt_channels"), QStringLiteral("audio_fmt_rate"),
        QStringLiteral("audio_meter_peak_hold"), QStringLiteral("audio_meter_spectrum"),
        QStringLiteral("audio_mic_aec_mode"), QStringLiteral("audio_mic_gain_db"), QStringLiteral("audio_mic_ns"),
        QStringLiteral("autoConnect"), QStringLiteral("autoStartScreen"), QStringLiteral("camCaptureTarget"),
        QStringLiteral("camera_codec"), QStringLiteral("camera_quality"), QStringLiteral("camera_quality_pct"),
        QStringLiteral("cursor_router_enabled"), QStringLiteral("devMode"), QStringLiteral("fontSmoothing.restoreType"),
        QStringLiteral("grade_brB"), QStringLiteral("grade_brG"), QStringLiteral("grade_brR"),
        QStringLiteral("grade_coB"), QStringLiteral("grade_coG"), QStringLiteral("grade_coR"),
        QStringLiteral("grade_gaB"), QStringLiteral("grade_gaG"), QStringLiteral("grade_gaR"),
        QStringLiteral("grade_hue"), QStringLiteral("grade_vibB"), QStringLiteral("grade_vibG"),
        QStringLiteral("grade_vibR"), QStringLiteral("launchAtStartup"), QStringLiteral("mirrorAppliedByQel"),
        QStringLiteral("penCurve"), QStringLiteral("screenMirror"), QStringLiteral("screen_bit_depth"),
        QStringLiteral("screen_codec_pref"), QStringLiteral("screen_encoder_gpu"), QStringLiteral("screen_fps_mode"),
        QStringLiteral("stream_bitrate_mbps"), QStringLiteral("stream_quality"), QStringLiteral("stream_quality_pct"),
        QStringLiteral("tabletTouchAllowed"), QStringLiteral("tablet_brightness_manual"),
        QStringLiteral("touchKeyboardAuto"), QStringLiteral("transport_lan"), QStringLiteral("transport_p2p"),
        QStringLiteral("transport_p2p_role"), QStringLiteral("transport_usb"), QStringLiteral("ui_language"),
        QStringLiteral("ui_light"), QStringLiteral("vcamEnabled")};
    // isReportPrefKey searches this list by halves, which works only in sorted order. Sorting here
    // lets a new key be added anywhere above.
    std::sort(k.begin(), k.end());
    return k;
  }();
  return keys;
}

bool isReportPrefKey(const QString& key) {
  const auto& keys = reportPrefKeys();
  return std::binary_search(keys.begin(), keys.end(), key);
}

// Copies the allowed keys in sorted order, shortening long strings and replacing lists by their
// length. Input that is not an object gives an empty object, and an empty predicate allows
// nothing.
nlohmann::ordered_json filterPrefs(const nlohmann::ordered_json& map, const std::function<bool(const QString&)>& allowed) {
  auto out = nlohmann::ordered_json::object();
  if (!map.is_object()) return out;
  QStringList keys;
  for (auto it = map.begin(); it != map.end(); ++it) {
    const QString key = QString::fromStdString(it.key());
    if (allowed && allowed(key)) keys << key;
  }
  // The ordered JSON type keeps insertion order, so sorting the keys first makes the output
  // independent of the input's order.
  std::sort(keys.begin(), keys.end());
  for (const QString& key : keys) {
    const auto& v = map.at(key.toStdString());
    if (v.is_string()) {
      const QString text = QString::fromStdString(v.get<std::string>());
      out[key.toStdString()] =
          text.size() > kMaxPrefText ? (text.left(kMaxPrefText) + QStringLiteral("…")).toStdString() : v.get<std::string>();
    } else if (v.is_array()) {
      // Only the count goes out, not the items: a list of three becomes "[3 mục]".
      out[key.toStdString()] = "[" + std::to_string(v.size()) + " mục]";
    } else {
      // Numbers, bools, nulls and nested objects pass unchanged, with no limit on their size.
      out[key.toStdString()] = v;
    }
  }
  return out;
}

QCoro::Task<nlohmann::ordered_json> hostPrefsSnapshot(Preferences& store) {
  try {
    auto all = nlohmann::ordered_json::object();
    // The store is read by key: the allowed keys are the only ones a snapshot can hold.
    for (const QString& key : reportPrefKeys()) {
      if (!store.contains(key)) continue;
      auto v = prefValue(store, key);
      if (!v.is_null()) all[key.toStdString()] = std::move(v);
    }
    // The keys are already allowed ones; this pass is what shortens strings and replaces lists.
    co_return filterPrefs(all, isReportPrefKey);
  } catch (...) {
    co_return nlohmann::ordered_json{{"error", currentExceptionText().toStdString()}};
  }
}

// Builds the archive in a memory source and reads it back into one byte array. The entries must
// stay unchanged until zip_close, since libzip borrows their bytes and compresses them only then.
// Any libzip failure throws after releasing what is held.
QByteArray buildZip(const QList<DiagEntry>& entries) {
  if (entries.isEmpty()) {
    // End of central directory only: an archive without files (libzip writes nothing then).
    QByteArray empty(22, '\0');
    empty[0] = 'P';
    empty[1] = 'K';
    empty[2] = 5;
    empty[3] = 6;
    return empty;
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!src) {
    const QString e = zipError(&error);
    zip_error_fini(&error);
    throw std::runtime_error("zip: " + e.toStdString());
  }
  // ZIP_TRUNCATE starts a new archive instead of parsing the empty buffer as one. If opening
  // fails, src still belongs to this function and has to be freed here.
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &error);
  if (!za) {
    const QString e = zipError(&error);
    zip_source_free(src);
    zip_error_fini(&error);
    throw std::runtime_error("zip: " + e.toStdString());
  }
  zip_error_fini(&error);
  // The opened archive owns src and releases it when closed. This extra reference keeps the
  // finished bytes readable afterwards, and each path from here on must free it once.
  zip_source_keep(src);
  auto fail = [&](const char* what) {
    // The text belongs to the archive, so it is copied before zip_discard destroys it.
    const std::string e = std::string("zip: ") + what + ": " + zip_strerror(za);
    zip_discard(za);
    zip_source_free(src);
    throw std::runtime_error(e);
  };
  const time_t now = ::time(nullptr);
  for (const DiagEntry& entry : entries) {
    zip_source_t* data = zip_source_buffer(za, entry.bytes.constData(), zip_uint64_t(entry.bytes.size()), 0);
    if (!data) fail("buffer");
    const QByteArray name = entry.name.toUtf8();
    // Without the overwrite flag a name already in the archive is refused, so two entries with the
    // same name make the whole build throw.
    const zip_int64_t index = zip_file_add(za, name.constData(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // The archive takes over data only when the add succeeds; after a failure it must be freed
      // here.
      zip_source_free(data);
      fail("add");
    }
    const auto i = zip_uint64_t(index);
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0) fail("compression");
    // The upper 16 bits hold the Unix mode: octal 100644, a regular file its owner may write and
    // others may read, becomes 0x81A40000.
    if (zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, zip_uint32_t(0100644) << 16) != 0) fail("mode");
    if (zip_file_set_mtime(za, i, now, 0) != 0) fail("time");
  }
  // Compression and writing into src happen here. On failure the archive stays open, so fail can
  // still discard it.
  if (zip_close(za) != 0) fail("close");
  QByteArray out;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(src, &st) != 0 || zip_source_open(src) != 0) {
    // The archive is already gone after a successful close, so only the extra reference is left to
    // free.
    zip_source_free(src);
    throw std::runtime_error("zip: read back");
  }
  out.resize(qsizetype(st.size));
  const zip_int64_t n = zip_source_read(src, out.data(), st.size);
  zip_source_close(src);
  zip_source_free(src);
  // A short read counts as a failure, because a truncated archive would lack the directory at its
  // end.
  if (n < 0 || zip_uint64_t(n) != st.size) throw std::runtime_error("zip: read back");
  return out;
}

// Zero-padded fields from largest to smallest make stamps sort by time as text: month 3, day 5 at
// 07:08:09 gives the year followed by "0305-070809". Local time can repeat when clocks are set
// back, so a stamp is not a unique name.
QString diagStamp(const QDateTime& time) {
  const QDateTime t = time.toLocalTime();
  const QDate d = t.date();
  const QTime c = t.time();
  auto two = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
  return QString::number(d.year()) + two(d.month()) + two(d.day()) + QLatin1Char('-') + two(c.hour()) + two(c.minute()) +
         two(c.second());
}

QString metaDescription(const QString& text) {
  // A text of exactly 1500 units passes whole; one of 1501 keeps 1500 and gains the ellipsis.
  if (text.size() <= kMaxMetaDescription) return text;
  return text.left(kMaxMetaDescription) + QStringLiteral("…");
}

}  // namespace app
