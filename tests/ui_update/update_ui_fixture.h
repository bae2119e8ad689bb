#pragma once
// The update views against a real updater: a signing key of the tests' own, a loopback HTTPS
// server that serves the signed manifest and the installer, an elevation command that accepts,
// declines or holds until released, a real controller whose sessions the tests register, and a
// window to open the dialogs over.
#include "app/common/async.h"
#include "app/common/store/preferences.h"
#include "app/common/ui_language.h"
#include "app/link/session/session_manager.h"
#include "app/services/update/app_updater.h"
#include "app/services/update/update_manifest.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/shell/modal_dialog_frame.h"
#include "app/ui/theme/qel_colors.h"
#include "tests/controller/device_links_fixture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_env.h"
#include "tests/support/tls_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <QCryptographicHash>
#include <QFile>
#include <QWidget>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <ostream>
#include <set>

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* os) {
  *os << '[' << list.join(QStringLiteral(" | ")).toStdString() << ']';
}
inline void PrintTo(const std::set<QString>& set, std::ostream* os) {
  QStringList list(set.begin(), set.end());
  PrintTo(list, os);
}

namespace update_ui_test {

using testing_support::runUntil;
using testing_support::spin;

struct SigningKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  SigningKey() {
    if (sodium_init() < 0) std::terminate();
    crypto_sign_keypair(pk, sk);
  }
  QString publicKey() const {
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(pk), sizeof pk).toBase64());
  }
  std::string sign(const QString& text) const {
    const QByteArray m = text.toUtf8();
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(m.constData()),
                         static_cast<unsigned long long>(m.size()), sk);
    return QByteArray(reinterpret_cast<const char*>(sig), sizeof sig).toBase64().toStdString();
  }
};

inline void writeFile(const std::filesystem::path& p, const QByteArray& bytes, bool executable = false) {
  std::filesystem::create_directories(p.parent_path());
  QFile f(QString::fromStdString(p.string()));
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::terminate();
  f.write(bytes);
  f.close();
  if (executable) f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// A task run on the loop; done once it ended.
struct Run {
  bool done = false;
  static std::shared_ptr<Run> start(QCoro::Task<void> task) {
    auto r = std::make_shared<Run>();
    app::spawn(drive(r, std::move(task)));
    return r;
  }
  static QCoro::Task<> drive(std::shared_ptr<Run> r, QCoro::Task<void> task) {
    co_await std::move(task);
    r->done = true;
  }
};

class UpdateUiFixture : public ::testing::Test {
 public:
  static constexpr const char* kManifestPath = "/latest/windows.json";

  UpdateUiFixture() {
    testing_support::qtApp();
    app::QelMotion::setReduced(true);
    writeFile(fx.env.dir() / "prog" / "QEL", "#!/bin/sh\nexit 0\n", true);
    writeFile(fx.env.dir() / "prog" / "install.ini", "[install]\nflavor=normal\n");
    writeFile(fx.env.dir() / "decline.sh", "#!/bin/sh\nexit 126\n", true);
    // Holds the elevation prompt open until the test releases it, then declines.
    writeFile(fx.env.dir() / "hold.sh",
              "#!/bin/sh\nwhile [ ! -e \"" + path("release") + "\" ]; do sleep 0.02; done\nexit 126\n", true);
    std::filesystem::create_directories(fx.env.dir() / "tmp");
    window = std::make_unique<QWidget>();
    window->resize(1000, 800);
    window->show();
    spin();
  }

  ~UpdateUiFixture() override {
    release();
    window.reset();
    updater.reset();
    testing_support::settle();
    app::QelColors::use(false);
    app::S::english = false;
  }

  QByteArray path(const char* name) const { return QByteArray::fromStdString((fx.env.dir() / name).string()); }
  void release() { writeFile(fx.env.dir() / "release", ""); }

  // A signed manifest for version and build whose installer is `installer`; extra keys are merged in.
  nlohmann::json manifest(const std::string& version, qint64 build, const nlohmann::json& extra = {}) const {
    nlohmann::json doc = {{"version", version},
                          {"build", build},
                          {"url", server.url("/setup.exe").toString().toStdString()},
                          {"size", installer.size()},
                          {"sha256", QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex().toStdString()},
                          {"label", "QEL " + version},
                          {"date", "2026-12-01"},
                          {"notes", {{"vi", {"Sửa lỗi"}}, {"en", {"Fixes"}}}}};
    if (extra.is_object()) doc.update(extra);
    if (auto parsed = app::UpdateManifest::tryParse(doc, false)) doc["sig"] = key.sign(parsed->signedMessage(false));
    return doc;
  }

  void serve(const nlohmann::json& doc, qint64 bytesPerSecond = 0) {
    server.route(kManifestPath, testing_support::TlsReply::ok(QByteArray::fromStdString(doc.dump()), "application/json"));
    auto reply = testing_support::TlsReply::ok(installer);
    reply.bytesPerSecond = bytesPerSecond;
    server.route("/setup.exe", reply);
  }

  // A new updater, initialised with args; elevate names the elevation script.
  app::AppUpdater& make(QStringList args = {}, const char* elevate = "decline.sh", bool init = true) {
    updater.reset();
    app::AppUpdaterOptions o;
    o.programPath = QString::fromStdString((fx.env.dir() / "prog" / "QEL").string());
    o.tempDir = QString::fromStdString((fx.env.dir() / "tmp").string());
    o.clock = &clock;
    o.prefs = fx.prefs.get();
    o.settings = app::ServiceSettings::defaults();
    o.settings.manifestUrl = server.url(kManifestPath);
    o.settings.extraCaFile = testing_support::TlsServer::caFile();
    o.settings.elevateCommand = QString::fromLatin1(path(elevate));
    o.publicKey = key.publicKey();
    o.versionText = QStringLiteral("2.4.1.317");
    updater = std::make_unique<app::AppUpdater>(std::move(o));
    updater->setExitHook([]() -> QCoro::Task<void> { co_return; });
    if (init) finish(updater->init(std::move(args)));
    return *updater;
  }

  void finish(QCoro::Task<void> task) {
    auto r = Run::start(std::move(task));
    ASSERT_TRUE(runUntil([&] { return r->done; }, 30'000));
  }

  // A manual check that ends in an offer of version 2.5.0.
  void offer(const nlohmann::json& extra = {}, qint64 bytesPerSecond = 0) {
    serve(manifest("2.5.0", 400, extra), bytesPerSecond);
    finish(updater->check(true));
    ASSERT_EQ(updater->stage(), app::UpdateStage::available);
  }

  void connectDevices(int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(fx.ctx().sessions->registerSession(QStringLiteral("tab-%1").arg(i), QStringLiteral("Tab %1").arg(i),
                                                     QStringLiteral("192.168.49.%1").arg(10 + i)));
  }

  // The open routes over the window, top last.
  QList<app::ui::QelModalRoute*> routes() const {
    QList<app::ui::QelModalRoute*> out;
    for (auto* r : window->findChildren<app::ui::QelModalRoute*>(Qt::FindDirectChildrenOnly))
      if (!r->popped()) out << r;
    return out;
  }

  // The clock outlives the controller and the server: requests still under way when a test
  // ends stop on it while the controller's disposal runs the loop.
  testing_support::ManualClock clock;
  links_test::ControllerFixture fx;
  testing_support::TlsServer server;
  SigningKey key;
  QByteArray installer = QByteArray(3 * 1048576 / 2, 'x');
  std::unique_ptr<app::AppUpdater> updater;
  std::unique_ptr<QWidget> window;
};

}  // namespace update_ui_test
