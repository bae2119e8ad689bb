// A private copy of the program against the loopback update server: it finds the signed build at
// start, ends with exit code 0, and after a download, the hand-off script and the test setup it
// comes back with --qel-updated and says so in its log.
#include "tests/support/child_process.h"
#include "tests/support/program_fixture.h"
#include "tests/update/update_fixture.h"

#include <QDir>

#include <csignal>

namespace {

using testing_support::ReadAll;
using testing_support::runUntil;
using testing_support::TlsReply;

class UpdateProgramTest : public testing_support::ProgramFixture {
 protected:
  bool qt_ = (testing_support::qtApp(), true);
  testing_support::TlsServer server;
  update_test::SigningKey key;
  testing_support::EnvGuard vars;
};

TEST_F(UpdateProgramTest, FindsDownloadsHandsOverAndComesBackUpdated) {
  const auto tmp = env.dir() / "tmp";
  std::filesystem::create_directories(tmp);
  const auto setupRan = env.dir() / "setup-ran";
  const QByteArray setup = "#!/bin/sh\necho \"$@\" > \"" + QByteArray::fromStdString(setupRan.string()) + "\"\nexit 0\n";
  const auto accept = env.dir() / "accept.sh";
  update_test::writeFile(accept, "#!/bin/sh\nexec \"$@\"\n", true);
  update_test::writeFile(program.parent_path() / "install.ini", "flavor=normal\n");

  // The copy runs 0.1.0 with no build number; build 2 of 0.1.0 is newer.
  const auto doc = update_test::signedManifest(key, "0.1.0", 2, server.url("/QEL-Setup.exe").toString(), setup);
  server.route("/latest/windows.json", TlsReply::ok(update_test::text(doc), "application/json"));
  server.route("/QEL-Setup.exe", TlsReply::ok(setup));
  vars.Set("QEL_UPDATE_MANIFEST_URL", server.url("/latest/windows.json").toString().toUtf8().constData());
  vars.Set("QEL_EXTRA_CA_FILE", testing_support::TlsServer::caFile().toUtf8().constData());
  vars.Set("QEL_ELEVATE_COMMAND", accept.c_str());
  vars.Set("TMPDIR", tmp.c_str());

  // The program checks 20 s after its start. Its signature check uses the built-in key, which did
  // not sign this manifest: the check fails as a bad signature, and the request shows the client.
  const pid_t first = testing_support::Spawn(program, {}, work);
  ASSERT_TRUE(runUntil([&] { return server.count("/latest/windows.json") == 1; }, 90'000)) << Log();
  ASSERT_TRUE(runUntil([&] { return Log().find("[update] kiem tra: badSignature") != std::string::npos; }, 20'000))
      << Log();
  EXPECT_EQ(server.requests().first().headers.value("user-agent"), "QEL-Windows/0.1.0 (0)");
  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_EQ(testing_support::WaitExit(first, 20'000), 0) << Log();

  // The same steps through the updater with the test's key, handing over to this copy.
  testing_support::ManualClock clock;
  app::Preferences prefs(env.dir() / "prefs.json");
  app::AppUpdaterOptions o;
  o.programPath = QString::fromStdString(program.string());
  o.tempDir = QString::fromStdString(tmp.string());
  o.clock = &clock;
  o.prefs = &prefs;
  o.settings = app::ServiceSettings::load();
  o.publicKey = key.publicKey();
  o.versionText = QStringLiteral("0.1.0");
  app::AppUpdater up(o);
  update_test::Run::start(up.init({}));
  auto checked = update_test::Run::start(up.check(true));
  ASSERT_TRUE(runUntil([&] { return checked->done; }, 20'000));
  ASSERT_EQ(up.stage(), app::UpdateStage::available);
  bool exited = false;
  up.setExitHook([&]() -> QCoro::Task<void> {
    exited = true;
    co_return;
  });
  // The copy the script starts works in the same folder as the first.
  struct InFolder {
    QString before = QDir::currentPath();
    explicit InFolder(const std::filesystem::path& p) { QDir::setCurrent(QString::fromStdString(p.string())); }
    ~InFolder() { QDir::setCurrent(before); }
  };
  {
    InFolder in(work);
    auto updated = update_test::Run::start(up.update([]() -> QCoro::Task<bool> { co_return true; }));
    ASSERT_TRUE(runUntil([&] { return updated->done; }, 60'000));
  }
  EXPECT_TRUE(exited);
  ASSERT_TRUE(runUntil([&] { return Log().find("[update] mo lai sau cap nhat: thanh cong 0.1.0 (0)") != std::string::npos; },
                       60'000))
      << Log();
  EXPECT_NE(ReadAll(setupRan).find("/QELUPDATE"), std::string::npos);
}

}  // namespace
