// The host's diagnostics: log tails, the preference snapshot, the zip writer, the time
// stamp, the shortened description and the system facts read from their files.
#include "app/common/store/preferences.h"
#include "app/services/diag/host_diag.h"
#include "app/services/diag/host_probe.h"
#include "platform/setup/device_nodes.h"
#include "tests/diag/zip_reader.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_env.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <sys/stat.h>
#include <sys/types.h>

using namespace app;
using diag_test::readZip;

namespace {

// Checks the building blocks of the host's diagnostics one by one, mostly against files the tests
// write themselves. The fixture provides a temporary folder and points ProgramData into it, so the
// driver setup log looked up is never the machine's own. Asynchronous functions are run to their
// end with QCoro::waitFor, which needs the Qt application made in SetUp. The parsers are plain
// functions of text and are tested without the fixture. Other tests cover the pieces put together:
// tails as log entries, filtered preferences as a snapshot, entries as an archive and parsed facts
// as lines of text.
class HostDiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::qtApp();
    programData.Set("ProgramData", (env.dir() / "programdata").c_str());
  }
  QString path(const QString& name) const { return QString::fromStdString((env.dir() / name.toStdString()).string()); }
  void write(const QString& file, const QByteArray& bytes) const {
    // Makes the missing parent folders, so a test can name a deep path such as
    // root/proc/sys/kernel/osrelease directly.
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
  }
  // size bytes whose last byte is 'Z' and the others a repeating pattern.
  static QByteArray pattern(qint64 size) {
    QByteArray b(qsizetype(size), 'a');
    // The letters 'a' to 'w' repeat every 23 bytes, so a tail that starts one byte off does not
    // match. The final 'Z' shows that the end of the file was kept.
    for (qsizetype i = 0; i < b.size(); ++i) b[i] = char('a' + i % 23);
    if (!b.isEmpty()) b[b.size() - 1] = 'Z';
    return b;
  }

  testing_support::TempEnv env;
  testing_support::EnvGuard programData;
};

TEST_F(HostDiagTest, ATailIsTheWholeFileUpToTheCapAndTheLastBytesWithAMarkerPastIt) {
  const qint64 cap = kMainLogTailBytes;
  struct Case {
    qint64 size;
    QByteArray marker;
  };
  // Covers both sides of the limit: a file of exactly cap bytes comes back whole, and one byte
  // more brings the marker. The marker counts the bytes left out, so cap + 4097 gives 4097.
  for (const Case& c : {Case{0, {}}, Case{cap, {}}, Case{cap + 1, "[... bỏ 1 byte đầu ...]\n"},
                        Case{cap + 4097, "[... bỏ 4097 byte đầu ...]\n"}}) {
    SCOPED_TRACE(c.size);
    const QByteArray body = pattern(c.size);
    write(path("main.log"), body);
    const auto tail = QCoro::waitFor(readFileTail(path("main.log"), cap));
    ASSERT_TRUE(tail.has_value());
    // The marker comes on top of the cap, so a shortened tail is longer than cap by the length of
    // the marker.
    EXPECT_EQ(tail->size(), c.marker.size() + std::min(c.size, cap));
    EXPECT_TRUE(tail->startsWith(c.marker));
    EXPECT_EQ(tail->mid(c.marker.size()), body.right(qsizetype(std::min(c.size, cap))));
  }
}

TEST_F(HostDiagTest, OnlyRegularFilesAreReadAndNothingWaitsForAWriter) {
  EXPECT_EQ(QCoro::waitFor(readFileTail(path("missing.log"), 100)), std::nullopt);
  // A pipe without a writer would block a plain open or read.
  ASSERT_EQ(::mkfifo(path("pipe.log").toLocal8Bit().constData(), 0600), 0);
  EXPECT_EQ(QCoro::waitFor(readFileTail(path("pipe.log"), 100)), std::nullopt);
  QDir().mkpath(path("folder.log"));
  EXPECT_EQ(QCoro::waitFor(readFileTail(path("folder.log"), 100)), std::nullopt);
  // This device opens and reads without blocking but never ends, so it has to be refused for its
  // file type.
  EXPECT_EQ(QCoro::waitFor(readFileTail(QStringLiteral("/dev/zero"), 100)), std::nullopt);
  // A link to a regular file is followed.
  write(path("real.log"), "abc");
  // The first argument is the existing file and the second the link to be made.
  ASSERT_TRUE(QFile::link(path("real.log"), path("link.log")));
  EXPECT_EQ(QCoro::waitFor(readFileTail(path("link.log"), 100)), QByteArray("abc"));
  // Unreadable: no entry.
  write(path("secret.log"), "x");
  ASSERT_EQ(::chmod(path("secret.log").toLocal8Bit().constData(), 0), 0);
  // Root can read the file whatever its mode bits say, so the check would fail for a test run as
  // root.
  if (::geteuid() != 0) {
    EXPECT_EQ(QCoro::waitFor(readFileTail(path("secret.log"), 100)), std::nullopt);
  }
}

TEST_F(HostDiagTest, LogFilesComeInTableOrderAndMissingOnesAreLeftOut) {
  EXPECT_EQ(driverSetupLogPath(), path("programdata") + "/QEL/driver-setup.log");
  // No log path: only the driver setup's log can appear.
  EXPECT_TRUE(QCoro::waitFor(hostLogFiles(std::nullopt)).isEmpty());
  write(driverSetupLogPath(), "setup");
  // A null string counts as no log path. The driver setup log still appears because its place
  // comes from ProgramData alone.
  auto only = QCoro::waitFor(hostLogFiles(QString()));
  ASSERT_EQ(only.size(), 1);
  // Names start at "logs/"; the "pc/" seen in the finished bundles is not part of them yet.
  EXPECT_EQ(only[0].name, "logs/driver-setup.log");
  EXPECT_EQ(only[0].bytes, "setup");

  const QString dir = path("logs");
  write(dir + "/qel_screencast.log", "main");
  // The cursor log has a cap of its own. Five bytes past it must give a marker that counts 5.
  write(dir + "/qel_cursor_router.log", pattern(kCursorLogTailBytes + 5));
  write(dir + "/qel_cursor_router.1.log", "old router");
  const auto files = QCoro::waitFor(hostLogFiles(dir + "/qel_screencast.log"));
  QStringList names;
  for (const auto& f : files) names << f.name;
  // The order is fixed, not by name or by time: the driver setup log was written first and would
  // sort first, yet it comes last.
  EXPECT_EQ(names, (QStringList{"logs/qel_screencast.log", "logs/qel_cursor_router.log",
                                "logs/qel_cursor_router.1.log", "logs/driver-setup.log"}));
  EXPECT_EQ(files[0].bytes, "main");
  EXPECT_TRUE(files[1].bytes.startsWith("[... bỏ 5 byte đầu ...]\n"));
  EXPECT_EQ(files[2].bytes, "old router");
}

TEST_F(HostDiagTest, FilteredPreferencesKeepTheAllowedKeysSortedAndShortenLongValues) {
  // Pins the size of the allow-list, so adding or removing a key also means changing this number.
  EXPECT_EQ(reportPrefKeys().size(), 54);
  // Exactly at the limit in characters, though each takes three bytes in UTF-8, so the limit
  // cannot be one of bytes.
  const QString t200(200, QChar(u'ệ'));
  // The keys stand out of order to show the sorting. The last three, pairedDevices, closeAction
  // and lastDeviceId, are not on the allow-list and must vanish.
  nlohmann::ordered_json map{{"ui_light", true},
                             {"stream_quality", (t200 + "x").toStdString()},
                             {"camera_codec", t200.toStdString()},
                             {"audio_eq_mic", {"a", "b", "c"}},
                             {"grade_hue", 12},
                             {"audio_mic_gain_db", 2.5},
                             {"pairedDevices", {"id1"}},
                             {"closeAction", "tray"},
                             {"lastDeviceId", "abc"}};
  const auto out = filterPrefs(map, isReportPrefKey);
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"audio_eq_mic", "audio_mic_gain_db", "camera_codec", "grade_hue",
                                            "stream_quality", "ui_light"}));
  // 201 characters become the first 200 and an ellipsis, while the 200 of camera_codec stay as
  // they are.
  EXPECT_EQ(out["stream_quality"], (t200 + QStringLiteral("…")).toStdString());
  EXPECT_EQ(out["camera_codec"], t200.toStdString());
  // A list is replaced by the number of its items, so its contents do not reach the report.
  // Numbers and booleans keep their type.
  EXPECT_EQ(out["audio_eq_mic"], "[3 mục]");
  EXPECT_EQ(out["grade_hue"], 12);
  EXPECT_EQ(out["audio_mic_gain_db"], 2.5);
  EXPECT_EQ(out["ui_light"], true);
}

TEST_F(HostDiagTest, TheSnapshotReadsTheStoreThroughTheAllowList) {
  Preferences store(env.dir() / "prefs.json");
  ASSERT_TRUE(store.setBool("devMode", true));
  ASSERT_TRUE(store.setInt("screen_bit_depth", 10));
  ASSERT_TRUE(store.setDouble("audio_mic_gain_db", -3.5));
  ASSERT_TRUE(store.setString("ui_language", "en"));
  ASSERT_TRUE(store.setStringList("audio_eq_speaker", {"1", "2"}));
  // This key and pairedDevices are off the allow-list, so neither name nor value may appear in the
  // snapshot.
  ASSERT_TRUE(store.setString("wd_pairing_code", "913372"));
  ASSERT_TRUE(store.setStringList("pairedDevices", {"dev-1"}));
  const auto snap = QCoro::waitFor(hostPrefsSnapshot(store));
  // The compact text checks order and types at once: the keys are sorted, 10 and -3.5 remain
  // numbers, and the list is only counted.
  EXPECT_EQ(snap.dump(), R"({"audio_eq_speaker":"[2 mục]","audio_mic_gain_db":-3.5,"devMode":true,)"
                         R"("screen_bit_depth":10,"ui_language":"en"})");
}

TEST_F(HostDiagTest, TheArchiveHoldsEachEntryDeflatedInOrderWithMode0644AndUtf8Names) {
  // One entry for each concern: a plain one, one with a name outside ASCII and 100,000 equal
  // bytes, one without content, and one made from JSON.
  QList<DiagEntry> entries{{"report.json", "{}"},
                           {QStringLiteral("pc/logs/nhật ký.log"), QByteArray(100'000, 'q')},
                           {"empty.txt", {}},
                           DiagEntry::json("pc/info.json", nlohmann::ordered_json{{"b", 1}, {"a", "x"}})};
  const QByteArray zip = buildZip(entries);
  const auto files = readZip(zip);
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), entries.size());
  for (int i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name.toStdString());
    EXPECT_EQ((*files)[i].name, entries[i].name);
    EXPECT_EQ((*files)[i].bytes, entries[i].bytes);
    EXPECT_EQ((*files)[i].mode, 0644u);
  }
  EXPECT_EQ((*files)[1].method, ZIP_CM_DEFLATE);
  EXPECT_LT(zip.size(), 2000);  // the repeated bytes were compressed
  // JSON entries are indented by two spaces and keep the order of insertion, with "b" before "a".
  EXPECT_EQ((*files)[3].bytes, "{\n  \"b\": 1,\n  \"a\": \"x\"\n}");
  for (const auto& [name, flags] : diag_test::centralFlags(zip)) {
    if (name == QStringLiteral("pc/logs/nhật ký.log").toUtf8()) {
      // Bit 11 of the flags, 0x800, is the ZIP format's mark for a name in UTF-8. Without it an
      // unpacker may read the name in an older code page and garble it.
      EXPECT_TRUE(flags & 0x800) << flags;
    }
  }

  // No entries: still an archive, without files.
  const auto none = readZip(buildZip({}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->isEmpty());
  // Two files of one name cannot be written.
  EXPECT_THROW(buildZip({{"a", "1"}, {"a", "2"}}), std::runtime_error);
}

TEST_F(HostDiagTest, StampAndDescriptionFollowTheirFormats) {
  // Month, day, hour, minute and second here all have one digit, so each must be padded to two.
  const QDateTime t(QDate(2026, 7, 5), QTime(3, 4, 9), Qt::LocalTime);
  EXPECT_EQ(diagStamp(t), "20260705-030409");
  EXPECT_EQ(diagStamp(QDateTime(QDate(2031, 12, 25), QTime(23, 59, 58), Qt::LocalTime)), "20311225-235958");
  // The year is not padded: 987 stays three digits and the stamp is one character shorter.
  EXPECT_EQ(diagStamp(QDateTime(QDate(987, 1, 2), QTime(10, 11, 12), Qt::LocalTime)), "9870102-101112");

  const QString d1500(1500, QChar(u'đ'));
  EXPECT_EQ(metaDescription(d1500), d1500);
  // The limit is 1500 characters and the ellipsis is added after them, so the result has 1501.
  EXPECT_EQ(metaDescription(d1500 + "x"), d1500 + QStringLiteral("…"));
  EXPECT_EQ(metaDescription(QString()), QString());
}

// ---- the system's own files ----

TEST(HostProbe, OsReleaseValuesAreUnquotedAndBadLinesSkipped) {
  // Bad lines are dropped one at a time and parsing goes on: BROKEN lacks its closing quote,
  // "=value" has no key, "bad key" has a space in the key and TRAIL has text after the closing
  // quote.
  const auto rel = parseOsRelease(
      "# comment\n"
      "NAME=\"Debian GNU/Linux\"\n"
      "VERSION_ID='12'\n"
      "ID=debian\n"
      "PRETTY_NAME=\"Debian \\\"bookworm\\\" \\\\ x\"\n"
      "BROKEN=\"no end\n"
      "=value\n"
      "bad key=1\n"
      "TRAIL=\"a\" b\n"
      "ID=debian2\n");
  EXPECT_EQ(rel.value("NAME"), "Debian GNU/Linux");
  EXPECT_EQ(rel.value("VERSION_ID"), "12");
  // A repeated key keeps its last value.
  EXPECT_EQ(rel.value("ID"), "debian2");
  EXPECT_EQ(rel.value("PRETTY_NAME"), "Debian \"bookworm\" \\ x");
  EXPECT_FALSE(rel.contains("BROKEN"));
  EXPECT_FALSE(rel.contains("TRAIL"));
  // NAME, VERSION_ID, ID and PRETTY_NAME; the rejected lines left nothing behind under some other
  // key.
  EXPECT_EQ(rel.size(), 4);
}

TEST(HostProbe, MemoryAndProcessorsAreReadFromTheirProcFiles) {
  // The value is found by its name, not by its place: MemFree comes first and is passed over.
  EXPECT_EQ(parseMemTotalKb("MemFree: 12 kB\nMemTotal:       16318756 kB\n"), 16318756);
  EXPECT_EQ(parseMemTotalKb("MemTotal: lots kB\n"), std::nullopt);
  EXPECT_EQ(parseMemTotalKb(""), std::nullopt);
  // The unit is 1024-based: 16318756 / 1048576 is about 15.56, shown as 15.6.
  EXPECT_EQ(ramLine(16318756), "RAM: 15.6 GB");

  // Two packages of two cores with two threads each.
  QByteArray two;
  for (int cpu = 0; cpu < 8; ++cpu) {
    // cpu / 4 puts processors 0 to 3 in package 0 and 4 to 7 in package 1, and cpu % 2 gives the
    // cores 0, 1, 0, 1 within each. The spaces around the model name must be trimmed.
    two += "processor\t: " + QByteArray::number(cpu) + "\nmodel name\t:  Stand-in CPU  \nphysical id\t: " +
           QByteArray::number(cpu / 4) + "\ncore id\t\t: " + QByteArray::number(cpu % 2) + "\ncpu cores\t: 2\n\n";
  }
  const auto packages = parseCpuInfo(two);
  ASSERT_EQ(packages.size(), 2);
  EXPECT_EQ(packages[0], (CpuPackage{"Stand-in CPU", 2, 4}));
  EXPECT_EQ(cpuLine(packages[1]), "CPU: Stand-in CPU (2C/4T)");
  // An ARM listing: no package ids, no model name per processor.
  const auto arm = parseCpuInfo("processor : 0\nBogoMIPS : 50\n\nprocessor : 1\nBogoMIPS : 50\n\nHardware : Board X\n");
  ASSERT_EQ(arm.size(), 1);
  // Without package ids all processors form one package. With no core count given, both numbers
  // are the 2 processors, and the name comes from the Hardware line.
  EXPECT_EQ(arm[0], (CpuPackage{"Board X", 2, 2}));
  EXPECT_TRUE(parseCpuInfo("").isEmpty());
}

TEST(HostProbe, LinkSpeedsAndTheSecureBootVariable) {
  struct Case {
    qint64 mbps;
    const char* text;
  };
  // From 1000 upwards the text changes to Gbps, with a decimal only where needed: 2500 gives 2.5
  // and 10000 gives 10.
  for (const Case& c : {Case{10, "10 Mbps"}, Case{100, "100 Mbps"}, Case{1000, "1 Gbps"}, Case{2500, "2.5 Gbps"},
                        Case{10000, "10 Gbps"}}) {
    EXPECT_EQ(linkSpeedText(c.mbps), c.text);
  }
  // On Linux the file of an EFI variable starts with four attribute bytes, so the value is the
  // fifth. The explicit length is needed because the literal contains zero bytes, where a plain C
  // string would end. Three bytes hold no value and give nullopt.
  EXPECT_EQ(secureBootValue(QByteArray("\x06\0\0\0\x01", 5)), "1");
  EXPECT_EQ(secureBootValue(QByteArray("\x06\0\0\0\0", 5)), "0");
  EXPECT_EQ(secureBootValue(QByteArray("\x06\0\0", 3)), std::nullopt);
}

TEST_F(HostDiagTest, SystemFactsComeInTheirLineFormatsFromTheGivenRoots) {
  // The roots redirect os-release, proc and sys only. Display adapters and device nodes do not
  // come from these folders, so the adapters are checked by format rather than by fixed text.
  HostProbeRoots roots;
  roots.osRelease = path("root/etc/os-release");
  roots.proc = path("root/proc");
  roots.sys = path("root/sys");
  write(roots.osRelease, "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  write(roots.proc + "/sys/kernel/osrelease", "6.1.0-test\n");
  // 8388608 is 8 times 1048576, which gives exactly 8.0 GB.
  write(roots.proc + "/meminfo", "MemTotal: 8388608 kB\n");
  write(roots.proc + "/cpuinfo", "processor : 0\nmodel name : Test CPU\ncpu cores : 1\n\n");
  write(roots.sys + "/class/net/eth0/operstate", "up\n");
  write(roots.sys + "/class/net/eth0/speed", "1000\n");
  write(roots.sys + "/class/net/wlan0/operstate", "up\n");
  // An interface that is up but has no speed is listed with "?", whereas eth1, which is down, is
  // left out altogether.
  write(roots.sys + "/class/net/wlan0/speed", "");
  write(roots.sys + "/class/net/eth1/operstate", "down\n");
  write(roots.sys + "/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c", QByteArray("\x06\0\0\0\x01", 5));

  const QStringList lines = QCoro::waitFor(hostSystemInfo(Clock::system(), roots)).split('\n');
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_TRUE(lines[0].startsWith("OS: Debian GNU/Linux 12 build 6.1.0-test (")) << lines[0].toStdString();
  EXPECT_TRUE(lines[0].contains("), locale ")) << lines[0].toStdString();
  EXPECT_TRUE(lines.contains("RAM: 8.0 GB"));
  EXPECT_TRUE(lines.contains("CPU: Test CPU (1C/1T)"));
  EXPECT_TRUE(lines.contains("Net: eth0 | 1 Gbps"));
  EXPECT_TRUE(lines.contains("Net: wlan0 | ?"));
  EXPECT_EQ(lines.filter("eth1").size(), 0);
  // Being last, this is the line that loses its trailing space when the whole text is trimmed, as
  // the final check shows.
  EXPECT_EQ(lines.last(), "SecureBoot: 1");
  // The stand-in's hardware adapter drives displays; the basic render adapter does not.
  const QStringList gpus = lines.filter(QRegularExpression("^GPU: "));
  ASSERT_FALSE(gpus.isEmpty());
  for (const QString& g : gpus) {
    // \d* also matches nothing, so an adapter without a display mode may leave the width, height
    // and rate blank.
    EXPECT_TRUE(QRegularExpression("^GPU: .+ \\| driver .* \\| \\d*x\\d* @ \\d* Hz$").match(g).hasMatch()) << g.toStdString();
    EXPECT_FALSE(g.contains("Basic Render")) << g.toStdString();
  }
  // The program's own device nodes are listed, others are not.
  for (const char* hwid : {"Root\\QelVDD", "Root\\OtherDevice"}) {
    platform::setup::DeviceNode node;
    int error = 0;
    // CreateNode comes first because it fills in the instance id that both later calls need.
    ASSERT_TRUE(platform::setup::CreateNode("Display", "{4d36e968-e325-11ce-bfc1-08002be10318}", &node, &error));
    ASSERT_TRUE(platform::setup::SetHardwareIds(node.instanceId, {hwid}, &error));
    ASSERT_TRUE(platform::setup::RegisterNode(node.instanceId, &error));
  }
  const QStringList withNodes = QCoro::waitFor(hostSystemInfo(Clock::system(), roots)).split('\n');
  // The "Root\" prefix is dropped and the class stands in brackets. Comparing the whole list shows
  // that the other node was left out.
  EXPECT_EQ(withNodes.filter(QRegularExpression("^Device: ")), QStringList{"Device: QelVDD [Display] OK"});

  // Without an EFI variable the line stays, empty (the whole text is trimmed).
  QFile::remove(roots.sys + "/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c");
  EXPECT_EQ(QCoro::waitFor(hostSystemInfo(Clock::system(), roots)).split('\n').last(), "SecureBoot:");
}

}  // namespace
