// Diagnostics through the whole controller with an emulated device on a sealed loopback link:
// the device's "DIAG_REQ:" gets the host bundle, a problem report carries the device's own
// bundle unchanged and reaches the report server, and no secret of the run (the pairing code,
// the session keys, the identity seed, the access key) appears in any report or log.
#include "app/link/diag/diag_peer_link.h"
#include "app/services/diag/report_upload.h"
#include "app/services/screen/stream_engine.h"
#include "tests/diag/zip_reader.h"
#include "tests/e2e/controller_e2e_fixture.h"
#include "tests/emulator/device_messages_peer.h"
#include "tests/support/peers/scripted_plugin.h"
#include "tests/support/tls_server.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <memory>

using namespace e2e;
using diag_test::readZip;
using diag_test::zipEntry;
using diag_test::zipNames;

namespace {

const QString kCode = QStringLiteral("482913");
const QString kAccessKey = QStringLiteral("rk-SECRET-0123456789");

QCoro::Task<> storeReport(app::DashboardController* c, std::shared_ptr<std::optional<app::BugReportBundle>> out) {
  auto building = c->buildBugReport(QStringLiteral("me@example.org"), QStringLiteral("Màn hình đen"), true);
  *out = co_await std::move(building);
}

QCoro::Task<> storeUpload(QByteArray zip, nlohmann::ordered_json meta, app::ReportUploadOptions o,
                          std::shared_ptr<std::optional<QString>> out) {
  auto upload = app::uploadReport(std::move(zip), std::move(meta), {}, std::move(o));
  *out = co_await std::move(upload);
}

class DiagE2E : public ControllerE2E {
 protected:
  void SetUp() override {
    ControllerE2E::SetUp();
    logDir = QString::fromStdString((env.dir() / "logs").string());
    QDir().mkpath(logDir);
    native.script("getLogPath",
                  {engine::MethodReply::Success(engine::EncodableValue((logDir + "/qel_screencast.log").toStdString()))});
  }

  // Feeds the device's new sealed commands to its message peer; true once the host began a transfer.
  bool pump(DeviceEmulator& dev, device_emulator::DeviceMessagesPeer& peer, size_t& seen) {
    const auto all = dev.sealedCommands();
    for (; seen < all.size(); ++seen) {
      if (all[seen].rfind("DIAG_BEGIN:", 0) == 0) begun_ = true;
      if (all[seen].rfind("DIAG_", 0) == 0) peer.fromHost(qs(all[seen]));
    }
    return begun_;
  }
  bool begun_ = false;

  // The main program's log file as this run would have written it.
  void writeRunLog() {
    QFile f(logDir + "/qel_screencast.log");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    for (const QString& l : nativeLines + c->logs()) f.write(l.toUtf8() + "\n");
  }

  // Every form a secret could take in text or bytes.
  static QList<QByteArray> forms(const QByteArray& secret) {
    return {secret, secret.toHex(), secret.toHex().toUpper(), secret.toBase64(),
            secret.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)};
  }
  QList<QByteArray> secretsOfTheRun(const QString& deviceId) {
    QList<QByteArray> out = forms(kCode.toUtf8()) + forms(kAccessKey.toUtf8());
    for (const auto& [key, value] : secrets.entries) {
      out += forms(value);
      out += forms(QByteArray::fromBase64(value));
    }
    const auto keys = ctx().keysOf.at(deviceId);
    for (const QByteArray& k : {keys->screen(), keys->controlHostToTablet(), keys->controlTabletToHost(),
                                keys->camera(), keys->audio(), keys->mic(), keys->cursor()}) {
      out += forms(k);
    }
    return out;
  }
  static void expectNoSecret(const QByteArray& where, const QList<QByteArray>& secrets, const std::string& what) {
    for (const QByteArray& s : secrets) {
      if (s.size() >= 6) {
        EXPECT_FALSE(where.contains(s)) << what << " holds " << s.toStdString();
      }
    }
  }
  void expectArchiveClean(const QByteArray& zip, const QList<QByteArray>& secrets) {
    const auto files = readZip(zip);
    ASSERT_TRUE(files.has_value());
    for (const auto& f : *files) expectNoSecret(f.bytes, secrets, f.name.toStdString());
  }

  routes_test::ScriptedPlugin native{&messenger, app::StreamEngine::kChannel};
  QString logDir;
};

TEST_F(DiagE2E, ADevicesRequestGetsTheHostBundleAndAReportCarriesTheDevicesOwnUnchanged) {
  DeviceOptions o;
  o.code = kCode.toStdString();
  DeviceEmulator dev(o);
  pairWithCode(dev, kCode);
  const QString id = qs(dev.id());
  // Secrets planted where the program keeps its state: preferences outside the allow-list and
  // the secret store.
  ASSERT_TRUE(prefs->setString("wd_pairing_code", kCode));
  ASSERT_TRUE(prefs->setString("stream_key", QString::fromLatin1(ctx().keysOf.at(id)->screen().toHex())));
  ASSERT_TRUE(QCoro::waitFor(secrets.write("report_key", kAccessKey.toUtf8())).ok);
  ASSERT_TRUE(prefs->setBool("devMode", true));
  writeRunLog();
  const QList<QByteArray> planted = secretsOfTheRun(id);

  // The device asks for the host's logs.
  size_t seen = 0;
  device_emulator::DeviceMessagesPeer peer([&](const QString& line) { dev.sendCommand(line.toStdString()); });
  peer.askHostForBundle("5a5a5a5a01");
  std::optional<QByteArray> hostBundle;
  ASSERT_TRUE(runUntil(
      [&] {
        const bool begun = pump(dev, peer, seen);
        hostBundle = peer.hostBundle("5a5a5a5a01");
        // Time moves only for the pauses between the data lines, not while the host collects.
        if (!hostBundle && begun) advance(app::DiagPeerLink::kServePauseMs);
        return hostBundle.has_value() || peer.hostError("5a5a5a5a01").has_value();
      },
      30'000));
  ASSERT_TRUE(hostBundle.has_value()) << peer.hostError("5a5a5a5a01").value_or("").toStdString();
  const auto hostFiles = readZip(*hostBundle);
  ASSERT_TRUE(hostFiles.has_value());
  EXPECT_EQ(zipNames(*hostFiles),
            (QStringList{"pc/info.json", "pc/system.txt", "pc/settings.json", "pc/logs/qel_screencast.log"}));
  EXPECT_TRUE(zipEntry(*hostFiles, "pc/settings.json")->contains("\"devMode\": true"));
  EXPECT_TRUE(runUntil([&] { return noticeText() == "Đã gửi log cho báo cáo lỗi từ \u2068Emu Tab\u2069."; }));
  expectArchiveClean(*hostBundle, planted);

  // A problem report gathers the device's own bundle.
  const QByteArray deviceBundle = QByteArray("PK\x03\x04") + QByteArray(100'000, '\x5e') + "device logs";
  peer.setBundle(deviceBundle);
  auto report = std::make_shared<std::optional<app::BugReportBundle>>();
  storeReport(c.get(), report);
  ASSERT_TRUE(runUntil(
      [&] {
        pump(dev, peer, seen);
        return report->has_value();
      },
      30'000));
  const app::BugReportBundle& b = **report;
  EXPECT_TRUE(b.missingPeers.isEmpty());
  EXPECT_EQ(peer.diagRequests().size(), 1);
  const QString tag =
      "tablet-" + QString::fromLatin1(QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Sha256).toHex().left(8));
  const auto files = readZip(b.zip);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(zipNames(*files), (QStringList{"report.json", "pc/info.json", "pc/system.txt", "pc/settings.json",
                                           "pc/logs/qel_screencast.log", tag + ".zip"}));
  EXPECT_EQ(zipEntry(*files, tag + ".zip"), deviceBundle);
  EXPECT_EQ(b.meta["peers"], nlohmann::ordered_json::array({(tag + ":ok").toStdString()}));
  for (const auto& f : *files) {
    if (f.name != tag + ".zip") expectNoSecret(f.bytes, planted, f.name.toStdString());
  }
  expectNoSecret(QByteArray::fromStdString(b.meta.dump()), planted, "meta");

  // The report reaches the server with both headers and the same archive.
  testing_support::TlsServer server;
  server.route("/v1/reports", testing_support::TlsReply::withStatus(201, R"({"code":"QEL-E2E1"})"));
  app::ReportUploadOptions uo;
  uo.settings.reportUrl = server.url("/v1/reports");
  uo.settings.reportKey = kAccessKey;
  uo.settings.extraCaFile = testing_support::TlsServer::caFile();
  auto code = std::make_shared<std::optional<QString>>();
  storeUpload(b.zip, b.meta, uo, code);
  ASSERT_TRUE(runUntil([&] { return code->has_value(); }, 30'000));
  EXPECT_EQ(**code, "QEL-E2E1");
  ASSERT_EQ(server.requests().size(), 1);
  const auto& r = server.requests().first();
  EXPECT_EQ(r.headers.value("x-qel-key"), kAccessKey.toUtf8());
  EXPECT_EQ(QByteArray::fromBase64(r.headers.value("x-qel-meta"), QByteArray::Base64UrlEncoding).toStdString(),
            b.meta.dump());
  EXPECT_EQ(r.body, b.zip);

  // Nothing of the run's log names a secret either.
  QByteArray allLogs;
  for (const QString& l : nativeLines + c->logs()) allLogs += l.toUtf8() + "\n";
  expectNoSecret(allLogs, planted, "the logs");
}

}  // namespace
