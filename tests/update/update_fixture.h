#pragma once
// Shared helpers of the updater's tests: a signing key of the tests' own, manifests signed with
// it, an updater wired to a loopback HTTPS server and a manual clock, and tasks run on the loop.
#include "app/common/async.h"
#include "app/common/store/preferences.h"
#include "app/services/update/app_updater.h"
#include "app/services/update/update_manifest.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_env.h"
#include "tests/support/tls_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <QCryptographicHash>
#include <QFile>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace update_test {

// An Ed25519 pair made for the test run, or from a fixed seed.
struct SigningKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  SigningKey() {
    if (sodium_init() < 0) std::terminate();
    crypto_sign_keypair(pk, sk);
  }
  // The pair of a fixed seed (32 bytes).
  explicit SigningKey(const QByteArray& seed) {
    if (sodium_init() < 0 || seed.size() != crypto_sign_SEEDBYTES) std::terminate();
    crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.constData()));
  }
  QString publicKey() const {
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(pk), sizeof pk).toBase64());
  }
  QString sign(const QString& text) const {
    const QByteArray m = text.toUtf8();
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(m.constData()),
                         static_cast<unsigned long long>(m.size()), sk);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(sig), sizeof sig).toBase64());
  }
};

inline QString sha256Hex(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A manifest document for one installer, signed (both packages when full is given).
inline nlohmann::json signedManifest(const SigningKey& key, const std::string& version, qint64 build,
                                     const QString& url, const QByteArray& installer,
                                     const QByteArray* full = nullptr, const QString& fullUrl = {}) {
  nlohmann::json doc = {{"version", version},
                        {"build", build},
                        {"url", url.toStdString()},
                        {"size", installer.size()},
                        {"sha256", sha256Hex(installer).toStdString()},
                        {"label", "QEL " + version},
                        {"notes", {{"vi", {"Sửa lỗi"}}, {"en", {"Fixes"}}}}};
  if (full) {
    doc["full"] = {{"url", fullUrl.toStdString()}, {"size", full->size()}, {"sha256", sha256Hex(*full).toStdString()}};
  }
  auto parsed = app::UpdateManifest::tryParse(doc, false);
  if (parsed) {
    doc["sig"] = key.sign(parsed->signedMessage(false)).toStdString();
    if (full && parsed->full) doc["full"]["sig"] = key.sign(parsed->signedMessage(true)).toStdString();
  }
  return doc;
}

inline QByteArray text(const nlohmann::json& doc) { return QByteArray::fromStdString(doc.dump()); }

// A task run on the loop; done once it ended.
struct Run {
  bool done = false;
  std::exception_ptr error;
  static std::shared_ptr<Run> start(QCoro::Task<void> task) {
    auto r = std::make_shared<Run>();
    app::spawn(drive(r, std::move(task)));
    return r;
  }
  static QCoro::Task<> drive(std::shared_ptr<Run> r, QCoro::Task<void> task) {
    try {
      co_await std::move(task);
    } catch (...) {
      r->error = std::current_exception();
    }
    r->done = true;
  }
};

inline void writeFile(const std::filesystem::path& p, const QByteArray& bytes, bool executable = false) {
  std::filesystem::create_directories(p.parent_path());
  QFile f(QString::fromStdString(p.string()));
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::terminate();
  f.write(bytes);
  f.close();
  if (executable)
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

class UpdaterFixture : public ::testing::Test {
 protected:
  static constexpr const char* kManifestPath = "/latest/windows.json";

  UpdaterFixture() {
    testing_support::qtApp();
    tmp = env.dir() / "tmp";
    std::filesystem::create_directories(tmp);
    prog = env.dir() / "prog";
    program = prog / "QEL";
    // Stands in for the program the script starts again: notes its arguments. Its note exists a
    // moment before its line is in it, as when a loaded machine runs the program late.
    writeFile(program, "#!/bin/sh\nexec > \"$(dirname \"$0\")/restarted\"\nsleep 0.2\necho \"$@\"\n", true);
    writeFile(env.dir() / "accept.sh", "#!/bin/sh\nexec \"$@\"\n", true);
    writeFile(env.dir() / "decline.sh", "#!/bin/sh\nexit 126\n", true);
    prefs = std::make_unique<app::Preferences>(env.dir() / "prefs.json");
    installer = "#!/bin/sh\necho \"$@\" > \"" + QByteArray::fromStdString((env.dir() / "setup-ran").string()) +
                "\"\nexit 0\n";
  }

  // Requests still in flight (a timer's check of a stalled server) end before the clock goes.
  ~UpdaterFixture() override {
    server.closeAll();
    testing_support::runUntil([] { return false; }, 300);
  }

  void writeIni(const QByteArray& flavor) { writeFile(prog / "install.ini", "[install]\nflavor=" + flavor + "\n"); }

  // Serves a signed manifest of installer at the manifest path and installer at /setup.exe.
  void serve(const std::string& version, qint64 build) {
    server.route(kManifestPath, testing_support::TlsReply::ok(
                                    text(signedManifest(key, version, build, server.url("/setup.exe").toString(), installer)),
                                    "application/json"));
    server.route("/setup.exe", testing_support::TlsReply::ok(installer));
  }

  app::AppUpdaterOptions options(const char* elevate = "accept.sh") {
    app::AppUpdaterOptions o;
    o.programPath = QString::fromStdString(program.string());
    o.tempDir = QString::fromStdString(tmp.string());
    o.clock = &clock;
    o.prefs = prefs.get();
    o.settings = app::ServiceSettings::defaults();
    o.settings.manifestUrl = server.url(kManifestPath);
    o.settings.extraCaFile = testing_support::TlsServer::caFile();
    o.settings.elevateCommand = QString::fromStdString((env.dir() / elevate).string());
    o.publicKey = key.publicKey();
    o.versionText = QStringLiteral("2.4.1.317");
    // The servers stall after the request is in, which the client learns on another thread: a
    // long connection and send limit keeps the clock's steps from passing it first.
    o.limits.connectMs = 3'600'000;
    o.limits.sendStallMs = 3'600'000;
    o.onLog = [this](const QString& line) { log.append(line); };
    return o;
  }

  std::unique_ptr<app::AppUpdater> make(app::AppUpdaterOptions o) {
    auto up = std::make_unique<app::AppUpdater>(std::move(o));
    finish(up->init({}));
    return up;
  }
  std::unique_ptr<app::AppUpdater> make() { return make(options()); }

  // Runs the task to its end on the loop.
  void finish(QCoro::Task<void> task, int limitMs = 30'000) {
    auto r = Run::start(std::move(task));
    ASSERT_TRUE(testing_support::runUntil([&] { return r->done; }, limitMs));
    if (r->error) std::rethrow_exception(r->error);
  }

  bool logged(const QString& line) const { return log.contains(line); }

  // The Qt application comes before the server (its TLS back-end loads with it).
  bool qt_ = (testing_support::qtApp(), true);
  testing_support::TempEnv env;
  testing_support::ManualClock clock;
  testing_support::TlsServer server;
  SigningKey key;
  std::filesystem::path tmp;
  std::filesystem::path prog;
  std::filesystem::path program;
  std::unique_ptr<app::Preferences> prefs;
  QByteArray installer;
  QStringList log;
};

}  // namespace update_test
