// The controller's problem report and host diagnostics: the bundle's entries, statuses and
// meta, the devices asked, the host bundle a device's request gets, the log folder and the
// throughput meter.
#include "app/controller/diag/diag_reports.h"
#include "app/link/diag/diag_peer_link.h"
#include "app/services/desktop/shell/folder_shell.h"
#include "app/services/links/throughput_meter.h"
#include "app/services/screen/stream_engine.h"
#include "tests/controller/dispatch_fixture.h"
#include "tests/diag/zip_reader.h"
#include "tests/emulator/device_messages_peer.h"
#include "tests/support/peers/scripted_plugin.h"

#include <QCryptographicHash>
#include <QDir>
#include <QRegularExpression>
#include <QFile>

#include <nlohmann/json.hpp>

using namespace app;
using diag_test::readZip;
using diag_test::zipEntry;
using diag_test::zipNames;
using engine::EncodableValue;
using engine::MethodReply;

namespace {

const QString A = QStringLiteral("device-a");
const QString B = QStringLiteral("device-b");
const QString C = QStringLiteral("device-c");

// The strings and the result slot are taken by value, so they live in the coroutine frame across
// the suspension; references could dangle once the caller returns. The controller is a raw pointer
// and must outlive the task. The slot stays empty until the build finishes, which is how the
// waiting tests recognise completion.
QCoro::Task<> storeReport(DashboardController* c, QString contact, QString desc, bool gather,
                          std::shared_ptr<std::optional<BugReportBundle>> out) {
  // Named first: GCC 12 destroys the arguments of a call in a co_await expression twice.
  auto building = c->buildBugReport(std::move(contact), std::move(desc), gather);
  *out = co_await std::move(building);
}

// Replaces the desktop's folder shell: it opens nothing, records the paths it was asked for and
// answers with the outcome set in ok.
class FakeFolders : public FolderShell {
 public:
  QCoro::Task<FolderPick> pickFolder(QString) override { co_return FolderPick{}; }
  QCoro::Task<FolderOpen> openFolder(QString path) override {
    // Recorded before the outcome is chosen, so a test can check the path of a failed open too.
    opened << path;
    co_return FolderOpen{ok, ok ? QString() : QStringLiteral("no file manager")};
  }
  QStringList opened;
  bool ok = true;
};

// Adds to the dispatch fixture a log folder with one known log file, and a scripted native channel
// that names that file as the log path.
class DiagControllerTest : public dispatch_test::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    // Points into the temporary folder, so a driver setup log on the machine running the tests
    // cannot add an entry; the entry lists below are compared exactly.
    programData.Set("ProgramData", dir.filePath("programdata").toUtf8().constData());
    logDir = dir.filePath("logs");
    QDir().mkpath(logDir);
    writeFile(logDir + "/qel_screencast.log", "main log\n");
    // The reply is the path of the file, not of its folder; the log folder test expects the parent
    // to be opened.
    native_.script("getLogPath", {MethodReply::Success(EncodableValue((logDir + "/qel_screencast.log").toStdString()))});
  }

  static void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    // ASSERT_TRUE returns from the enclosing function, which must therefore return void. A failed
    // open ends this helper only, and the calling test goes on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }

  // Starts a report; it completes on the loop.
  std::shared_ptr<std::optional<BugReportBundle>> startReport(const QString& contact, const QString& desc, bool gather) {
    auto out = std::make_shared<std::optional<BugReportBundle>>();
    // The returned task is dropped: a QCoro task starts at once and keeps running without its
    // handle, and its own copy of out keeps the slot alive.
    storeReport(controller.get(), contact, desc, gather, out);
    return out;
  }
  // Fits only reports that need no answer from a device, since it blocks until the result is
  // there. A test that plays a device calls startReport, feeds the answers and then waits. If the
  // wait runs out, the check fails and an empty bundle is returned.
  BugReportBundle report(const QString& contact, const QString& desc, bool gather) {
    auto out = startReport(contact, desc, gather);
    EXPECT_TRUE(testing_support::runUntil([&] { return out->has_value(); }, 20'000));
    return out->value_or(BugReportBundle{});
  }
  // The request id of the "DIAG_REQ:" the device got.
  std::optional<QString> requestSentTo(const QString& id) {
    std::optional<QString> found;
    testing_support::runUntil([&] {
      for (const QString& line : takeSent(id)) {
        // mid(9) cuts the nine characters of the prefix, so "DIAG_REQ:0123" gives "0123". Other
        // lines are passed over.
        if (line.startsWith("DIAG_REQ:")) found = line.mid(9);
      }
      return found.has_value();
    });
    // The result of the wait is not checked here: without a request this is nullopt, and the
    // callers assert on it.
    return found;
  }

  // ordered_json keeps the keys in the order of the text, where the plain json type would sort
  // them; the key order checks rely on that. Text that does not parse throws.
  static nlohmann::ordered_json jsonOf(const QByteArray& bytes) {
    return nlohmann::ordered_json::parse(bytes.toStdString());
  }

  routes_test::ScriptedPlugin native_{&messenger, StreamEngine::kChannel};
  testing_support::EnvGuard programData;
  QString logDir;
};

// A device is connected but gather is false, so it must leave no trace as a peer: an empty object
// in the report, an empty array in the meta and no missing peer.
TEST_F(DiagControllerTest, WithoutGatheringTheReportHoldsTheHostsEntriesOnly) {
  addDevice(A, "Tab A");
  const BugReportBundle b = report("me@example.org", "Màn hình đen", false);
  EXPECT_TRUE(b.missingPeers.isEmpty());
  const auto files = readZip(b.zip);
  ASSERT_TRUE(files.has_value());
  // The order counts as well: the report first, then the host's own entries under "pc/".
  EXPECT_EQ(zipNames(*files), (QStringList{"report.json", "pc/info.json", "pc/system.txt", "pc/settings.json",
                                           "pc/logs/qel_screencast.log"}));
  EXPECT_EQ(zipEntry(*files, "pc/logs/qel_screencast.log"), "main log\n");

  const auto rep = jsonOf(*zipEntry(*files, "report.json"));
  std::vector<std::string> keys;
  for (auto it = rep.begin(); it != rep.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"description", "contact", "created", "from", "version", "peers"}));
  EXPECT_EQ(rep["description"], "Màn hình đen");
  EXPECT_EQ(rep["from"], "windows");
  EXPECT_EQ(rep["peers"], nlohmann::ordered_json::object());
  // A date and time with exactly three digits of milliseconds, such as 2026-07-05T03:04:09.000.
  // The anchors reject a trailing zone letter or offset.
  EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}$")
                  .match(QString::fromStdString(rep["created"].get<std::string>()))
                  .hasMatch());

  keys.clear();
  for (auto it = b.meta.begin(); it != b.meta.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "version", "device", "os", "lang", "route", "desc", "contact",
                                            "peers", "peerMissing"}));
  EXPECT_EQ(b.meta["app"], "windows");
  EXPECT_EQ(b.meta["lang"], "vi");
  EXPECT_EQ(b.meta["peers"], nlohmann::ordered_json::array());
  EXPECT_EQ(b.meta["peerMissing"], false);
  // The route describes the connected sessions, not the devices asked, so it is filled although
  // nothing was gathered.
  EXPECT_EQ(b.meta["route"], "wifiLan");
  EXPECT_EQ(b.meta["contact"], "me@example.org");
  // The OS line without its prefix and locale.
  const std::string os = b.meta["os"];
  EXPECT_FALSE(os.empty());
  EXPECT_EQ(os.find("OS: "), std::string::npos);
  EXPECT_EQ(os.find("locale"), std::string::npos);

  const QStringList lines = logLines();
  // The number counts the devices asked: one is connected here, yet the line says 0.
  EXPECT_TRUE(lines.contains("[diag] gom báo cáo lỗi (xin log 0 tablet)"));
  EXPECT_TRUE(lines.contains("[diag] báo cáo: không có tablet"));
}

TEST_F(DiagControllerTest, TheHostsInfoNamesSessionsByTheirHashAndItsFactsFeedTheMeta) {
  addDevice(A, "Tab A");
  // Taking the screen function for the device is what puts "screen" into its functions list in the
  // host's info.
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, A));
  const BugReportBundle b = report("", "", false);
  const auto files = readZip(b.zip);
  ASSERT_TRUE(files.has_value());
  const auto info = jsonOf(*zipEntry(*files, "pc/info.json"));
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "version", "lang", "time", "os", "sessions"}));
  const std::string hash8 = DiagReports::deviceHash8(A).toStdString();
  // Computed here from the id itself, so the helper is not checked only against its own result:
  // SHA-256 in hex, cut to the first 8 digits, which are the first 4 bytes.
  EXPECT_EQ(hash8, QCryptographicHash::hash("device-a", QCryptographicHash::Sha256).toHex().left(8).toStdString());
  // Objects of ordered_json compare with their key order, so device, transport and functions must
  // come in this sequence.
  EXPECT_EQ(info["sessions"],
            nlohmann::ordered_json::parse(R"([{"device":")" + hash8 + R"(","transport":"wifiLan","functions":["screen"]}])"));
  EXPECT_EQ(info["os"], b.meta["os"]);

  // The GPU names come from the "GPU: " lines that do not name the virtual adapter.
  const QString system = QString::fromUtf8(*zipEntry(*files, "pc/system.txt"));
  QStringList gpus;
  for (const QString& line : system.split('\n')) {
    // mid(5) drops the prefix and section keeps the text before the first " | ", so "GPU: X |
    // driver 1 | 800x600 @ 60 Hz" gives "X".
    if (line.startsWith("GPU: ") && !line.contains("QEL")) gpus << line.mid(5).section(" | ", 0, 0);
  }
  // The adapters depend on the machine, so the expected text is built from the bundle's own
  // system.txt: several names are joined with " + ", and none gives "?".
  EXPECT_EQ(QString::fromStdString(b.meta["device"]), gpus.isEmpty() ? "?" : gpus.join(" + "));
  const auto settings = jsonOf(*zipEntry(*files, "pc/settings.json"));
  EXPECT_TRUE(settings.is_object());
}

TEST_F(DiagControllerTest, GatheringAsksEveryLiveDeviceAtOnceAndCarriesTheAnswersUnchanged) {
  addDevice(A, "Tab A");
  addDevice(B, "Tab B");
  addDevice(C, "Tab C");
  ctx().linkOf.erase(C);  // no live link: not asked
  EXPECT_EQ(controller->reportPeerNames(), (QStringList{"Tab A", "Tab B"}));

  const auto out = startReport("", "x", true);
  const auto idA = requestSentTo(A);
  const auto idB = requestSentTo(B);
  ASSERT_TRUE(idA && idB);
  EXPECT_EQ(*idA, *idB);  // one request id, both asked before any answer
  EXPECT_TRUE(takeSent(C).isEmpty());
  // A's own bundle bytes, whatever they are, arrive unchanged.
  QByteArray bundleA(70'000, '\0');
  // Since 7 and 251 share no factor, the bytes run through 251 different values, zero and line
  // breaks included, before repeating. A chunk that is swapped or shifted by a power of two
  // therefore changes the content.
  for (int i = 0; i < bundleA.size(); ++i) bundleA[i] = char(i * 7 % 251);
  // A's whole answer goes in before the clock moves, so the timeout that follows can only hit B.
  // Advancing first would let A's request run out as well.
  for (const QString& line : device_emulator::DeviceMessagesPeer::bundleLines(*idA, bundleA)) command(A, line);
  clock.advance(DiagPeerLink::kRequestTimeoutMs);  // B stays silent
  ASSERT_TRUE(testing_support::runUntil([&] { return out->has_value(); }, 20'000));
  const BugReportBundle& b = **out;

  const QString tagA = "tablet-" + DiagReports::deviceHash8(A);
  const QString tagB = "tablet-" + DiagReports::deviceHash8(B);
  const auto files = readZip(b.zip);
  ASSERT_TRUE(files.has_value());
  const QStringList names = zipNames(*files);
  EXPECT_EQ(names.first(), "report.json");
  EXPECT_EQ(names.last(), tagA + ".zip");
  EXPECT_FALSE(names.contains(tagB + ".zip"));
  EXPECT_EQ(zipEntry(*files, tagA + ".zip"), bundleA);
  // Missing devices are given by display name, to be shown to the user, while the archive and the
  // meta use the hashed tag.
  EXPECT_EQ(b.missingPeers, QStringList{"Tab B"});
  // A braced list of pairs that each start with a string becomes a JSON object; the plain strings
  // in the meta check become an array of "tag:status" texts.
  EXPECT_EQ(jsonOf(*zipEntry(*files, "report.json"))["peers"],
            (nlohmann::ordered_json{{tagA.toStdString(), "ok"}, {tagB.toStdString(), "timeout"}}));
  EXPECT_EQ(b.meta["peers"], (nlohmann::ordered_json{(tagA + ":ok").toStdString(), (tagB + ":timeout").toStdString()}));
  EXPECT_EQ(b.meta["peerMissing"], true);
  const QStringList lines = logLines();
  EXPECT_TRUE(lines.contains("[diag] gom báo cáo lỗi (xin log 2 tablet)"));
  EXPECT_TRUE(lines.contains("[diag] báo cáo: {" + tagA + ": ok, " + tagB + ": timeout}"));
}

TEST_F(DiagControllerTest, ADeviceErrorOrDepartureIsItsStatus) {
  addDevice(A, "Tab A");
  addDevice(B, "Tab B");
  const auto out = startReport("", "", true);
  const auto id = requestSentTo(A);
  // Both requests must be out first: A's error has to carry the request id, and B's departure has
  // to meet a request still waiting.
  ASSERT_TRUE(id && requestSentTo(B));
  // The text after the id becomes A's status word for word, here "no space".
  command(A, "DIAG_ERR:" + *id + ":no space");
  // Ends B's waiting request as "disconnected". The clock is not advanced in this test, so neither
  // status can come from a timeout.
  ctx().diag->dropDevice(B);
  ASSERT_TRUE(testing_support::runUntil([&] { return out->has_value(); }, 20'000));
  EXPECT_EQ((*out)->missingPeers, (QStringList{"Tab A", "Tab B"}));
  EXPECT_EQ((*out)->meta["peers"],
            (nlohmann::ordered_json{("tablet-" + DiagReports::deviceHash8(A) + ":no space").toStdString(),
                                    ("tablet-" + DiagReports::deviceHash8(B) + ":disconnected").toStdString()}));
}

TEST_F(DiagControllerTest, TheMetaShortensTheDescriptionAndListsEachRouteOnce) {
  addDevice(A, "Tab A");
  addDevice(B, "Tab B");
  addDevice(C, "Tab C");
  // Registering again sets the address the route is derived from: "usb:aoa" counts as usb and an
  // IP address as wifiLan. Three sessions with two kinds of route then give "usb,wifiLan".
  ctx().sessions->registerSession(A, "Tab A", "usb:aoa");
  ctx().sessions->registerSession(B, "Tab B", "127.0.0.1");
  ctx().sessions->registerSession(C, "Tab C", "usb:aoa");
  // One character past the limit. The letter is one QChar but three bytes in UTF-8, so a limit
  // counted in bytes would cut elsewhere.
  const QString desc(1501, QChar(u'ả'));
  {
    // Must be in force while the report is built, because the meta's lang is taken from the
    // current language.
    testing_support::English english;
    const BugReportBundle b = report("", desc, false);
    EXPECT_EQ(b.meta["route"], "usb,wifiLan");
    EXPECT_EQ(b.meta["lang"], "en");
    // The 1501 characters become 1500 and an ellipsis in the meta only; report.json keeps the full
    // text.
    EXPECT_EQ(QString::fromStdString(b.meta["desc"]), desc.left(1500) + QStringLiteral("…"));
    const auto files = readZip(b.zip);
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(QString::fromStdString(jsonOf(*zipEntry(*files, "report.json"))["description"]), desc);
  }
}

TEST_F(DiagControllerTest, ADevicesRequestIsServedTheHostsBundle) {
  addDevice(A, "Tab A");
  // What the emulated peer sends arrives as commands from A, and the loop below hands it the
  // host's lines, so both ends talk without a real link.
  device_emulator::DeviceMessagesPeer peer([this](const QString& line) { command(A, line); });
  peer.askHostForBundle("0123abcd45");
  std::optional<QByteArray> got;
  bool begun = false;
  ASSERT_TRUE(testing_support::runUntil(
      [&] {
        for (const QString& line : takeSent(A)) {
          // Stays true once set, since later batches hold only data lines and the clock must keep
          // moving through their pauses.
          begun = begun || line.startsWith("DIAG_BEGIN:");
          peer.fromHost(line);
        }
        got = peer.hostBundle("0123abcd45");
        // Time moves only for the pauses between the data lines, not while the host collects.
        if (!got && begun) clock.advance(DiagPeerLink::kServePauseMs);
        // An error ends the wait too, so its text appears in the assertion below instead of the
        // wait running out.
        return got.has_value() || peer.hostError("0123abcd45").has_value();
      },
      20'000));
  ASSERT_TRUE(got.has_value()) << peer.hostError("0123abcd45").value_or("").toStdString();
  const auto files = readZip(*got);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(zipNames(*files),
            (QStringList{"pc/info.json", "pc/system.txt", "pc/settings.json", "pc/logs/qel_screencast.log"}));
  EXPECT_TRUE(logHas("[diag] gửi log " + QString::number(got->size()) + " B cho " + A));
  ASSERT_TRUE(controller->notice().has_value());
  // The name stands between the Unicode isolates U+2068 and U+2069, so a name in another writing
  // direction cannot reorder the sentence around it.
  EXPECT_EQ(controller->notice()->text, "Đã gửi log cho báo cáo lỗi từ \u2068Tab A\u2069.");
}

TEST_F(DiagControllerTest, TheLogFolderIsTheLogsParentAndAFailureIsLogged) {
  FakeFolders folders;
  // The dependencies hold only the address of this local object, so no folder may be opened
  // through them after the test body ends.
  ctx().deps.folders = &folders;
  QCoro::waitFor(controller->openLogFolder());
  EXPECT_EQ(folders.opened, QStringList{logDir});
  EXPECT_FALSE(logHas("Không mở được thư mục nhật ký"));

  // Without a log path: the working folder when it holds the log, else the program's folder.
  native_.script("getLogPath", {MethodReply::Success(EncodableValue(std::string()))});
  const QString was = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(logDir));
  folders.ok = false;
  const app::LogFolderOpen failed = QCoro::waitFor(controller->openLogFolder());
  // The working folder belongs to the whole process. It is restored before the checks, and the
  // last open below needs it to be a folder without the log.
  QDir::setCurrent(was);
  EXPECT_EQ(folders.opened.last(), logDir);
  // The caller learns which folder and why, to tell the user.
  EXPECT_EQ(failed.folder, logDir);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, QStringLiteral("no file manager"));
  EXPECT_TRUE(logHas("Không mở được thư mục nhật ký: no file manager"));
  QCoro::waitFor(controller->openLogFolder());
  EXPECT_NE(folders.opened.last(), logDir);
}

TEST_F(DiagControllerTest, TheThroughputMeterSamplesTheCasterWhileShownAndStopsAtDispose) {
  EXPECT_FALSE(controller->showThroughput());
  EXPECT_EQ(controller->throughputMeter(), nullptr);
  // Two running totals: sent goes from 0 to 12,500,000 while received stays 0. Over one period of
  // 500 ms that is 25,000,000 a second.
  native_.script("getThroughput",
                 {MethodReply::Success(EncodableValue(engine::EncodableMap{{EncodableValue("tx"), EncodableValue(int64_t(0))},
                                                                           {EncodableValue("rx"), EncodableValue(int64_t(0))}})),
                  MethodReply::Success(EncodableValue(engine::EncodableMap{{EncodableValue("tx"), EncodableValue(int64_t(12'500'000))},
                                                                           {EncodableValue("rx"), EncodableValue(int64_t(0))}}))});
  const int before = changes;
  controller->toggleThroughput();
  EXPECT_TRUE(controller->showThroughput());
  EXPECT_GT(changes, before);
  // The pointer is used across all the toggles and after dispose: hiding stops the meter but does
  // not destroy it.
  ThroughputMeter* meter = controller->throughputMeter();
  ASSERT_NE(meter, nullptr);
  EXPECT_TRUE(meter->running());
  // The second sample, 500 ms after the first, gives a rate.
  EXPECT_TRUE(testing_support::runUntil([&] {
    clock.advance(ThroughputMeter::kPeriodMs);
    // Lets the reply to the sample arrive before the rate is read. One round is not enough, as the
    // first sample only gives the starting total.
    testing_support::spin();
    return meter->tx().max > 0.0;
  }));
  controller->toggleThroughput();
  EXPECT_FALSE(controller->showThroughput());
  EXPECT_FALSE(meter->running());
  // Started again so that dispose has a running meter to stop.
  controller->toggleThroughput();
  EXPECT_TRUE(meter->running());
  controller->dispose();
  EXPECT_FALSE(meter->running());
}

}  // namespace
