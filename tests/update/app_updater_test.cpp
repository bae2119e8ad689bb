// The updater's stages against a loopback HTTPS server: checks and their announcements, skips,
// failures of the manifest and of the download, reuse of a finished installer, and the hand-off
// script with an elevation that accepts or declines.
#include "tests/update/update_fixture.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

namespace {

using app::UpdateError;
using app::UpdateLaunchResult;
using app::UpdateStage;
using testing_support::runUntil;
using testing_support::TlsReply;
using update_test::UpdaterFixture;

// Each test builds on a new instance and goes the same way: set what the server offers, make an
// updater, run a check or an update to its end, then compare stage, error, log and files. The
// running build is 317, so 318 and 319 count as newer.
class AppUpdaterTest : public UpdaterFixture {
 protected:
  // Without install.ini the updater stays off, so the file is written before a test calls make().
  // A test that needs another flavor writes it again first.
  AppUpdaterTest() { writeIni("normal"); }

  // A manual check that finds build 318 on offer.
  std::unique_ptr<app::AppUpdater> offered() {
    // The version number equals the running one and only the build is higher (318 against 317),
    // which is enough for an offer.
    serve("2.4.1", 318);
    auto up = make();
    finish(up->check(true));
    EXPECT_EQ(up->stage(), UpdateStage::available);
    return up;
  }

  // A member coroutine rather than a capturing lambda: its frame refers only to the fixture, which
  // outlives the update.
  QCoro::Task<bool> yes() { co_return true; }
  std::function<QCoro::Task<bool>()> confirmYes() {
    return [this] { return yes(); };
  }

  // Runs an update until it leaves downloading and installing.
  void runUpdate(app::AppUpdater& up, std::function<QCoro::Task<bool>()> confirm, bool* exited = nullptr) {
    // The hook stands in for quitting, so the test process goes on and can see that the exit was
    // asked for. Callers that don't care pass no flag.
    up.setExitHook([exited]() -> QCoro::Task<void> {
      if (exited) *exited = true;
      // Nothing is awaited here; this statement is what makes the lambda a coroutine, as its
      // return type needs.
      co_return;
    });
    // The wait is for the end of the update task, not for a stage: after a successful hand-off the
    // stage is still installing when the task is done. A timeout in the assertion below returns
    // from this helper only, and the calling test goes on.
    auto r = update_test::Run::start(up.update(std::move(confirm)));
    // Time limits of the reads pass only when the test moves the clock.
    ASSERT_TRUE(runUntil([&] { return r->done; }, 60'000));
  }

  // What a script started in the background writes with echo, once its line is complete: the
  // file exists from the redirection on, before the line is in it.
  static std::string lineWritten(const std::filesystem::path& file) {
    // Each poll reads the whole file again. If the time runs out, the text read so far is
    // returned, so the caller's comparison shows what was there.
    std::string text;
    runUntil([&] { return (text = testing_support::ReadAll(file)).find('\n') != std::string::npos; }, 30'000);
    return text;
  }

  bool partLeft() const {
    // The iterator throws when the folder does not exist, so this may be asked only after an
    // update has got as far as creating it.
    for (const auto& e : std::filesystem::directory_iterator(tmp / "QEL-update"))
      if (e.path().extension() == ".part") return true;
    return false;
  }
};

TEST(UpdateLaunchArgs, ReadTheOutcomeAndTheFlavor) {
  // The result holds success and the code; arguments that have nothing to do with updates are
  // passed over.
  EXPECT_EQ(app::parseLaunchResult({"--minimized", "--qel-updated"}), (UpdateLaunchResult{true, 0}));
  EXPECT_EQ(app::parseLaunchResult({"--qel-update-failed=1603"}), (UpdateLaunchResult{false, 1603}));
  // A code that is not a number, or is empty as in the next line, becomes -1. The --qel-updated
  // that follows does not turn the failure into a success.
  EXPECT_EQ(app::parseLaunchResult({"--qel-update-failed=abc", "--qel-updated"}), (UpdateLaunchResult{false, -1}));
  EXPECT_EQ(app::parseLaunchResult({"--qel-update-failed="}), (UpdateLaunchResult{false, -1}));
  // The argument must match exactly: neither an added value nor a single dash counts, and then
  // there is no result at all.
  EXPECT_FALSE(app::parseLaunchResult({"--qel-updated=1", "-qel-updated"}));

  // The key is matched without regard to case, spaces around key and value go, the section line is
  // passed over, and the first flavor line wins over the later one.
  EXPECT_EQ(app::parseInstallFlavor("[x]\r\n  FLAVOR =  full-experimental \r\nflavor=normal"), "full-experimental");
  // A line with an empty key is skipped, and a lone carriage return ends a line. Otherwise
  // "flavor=normal" would be part of the value of "other" and nothing would be found.
  EXPECT_EQ(app::parseInstallFlavor("=flavor\nother=1\rflavor=normal"), "normal");
  // Only the first equals sign separates key and value.
  EXPECT_EQ(app::parseInstallFlavor("flavor=a=b"), "a=b");
  // The first flavor line decides even when its value is blank; the search does not go on to the
  // next one.
  EXPECT_FALSE(app::parseInstallFlavor("flavor =  \nflavor=normal"));
  EXPECT_FALSE(app::parseInstallFlavor("flavour=normal\nflavor"));
  EXPECT_FALSE(app::parseInstallFlavor(""));
}

TEST_F(AppUpdaterTest, StaysOffWithoutInstallIni) {
  // The constructor has already written the file, so it has to go before make() looks for it.
  std::filesystem::remove(prog / "install.ini");
  serve("2.4.1", 318);
  auto up = make();
  EXPECT_FALSE(up->enabled());
  EXPECT_EQ(up->currentVersion(), (app::AppVersion{2, 4, 1, 317}));
  // With no timer pending, no automatic check can come later. The manual check below ends without
  // a request too, although the server has a newer build.
  EXPECT_EQ(clock.pendingTimers(), 0);
  finish(up->check(true));
  EXPECT_EQ(up->stage(), UpdateStage::idle);
  EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(AppUpdaterTest, InitReportsThePreviousInstallation) {
  auto o = options();
  // Built directly instead of through make(), so that the test chooses the arguments init() gets.
  auto up = std::make_unique<app::AppUpdater>(o);
  finish(up->init({"--qel-updated"}));
  EXPECT_TRUE(logged("[update] mo lai sau cap nhat: thanh cong 2.4.1 (317)"));
  int changes = 0;
  // Connected after init(), so only the clearing is counted: the first call drops the result and
  // notifies, the second finds nothing to drop and stays silent.
  QObject::connect(up.get(), &app::AppUpdater::changed, [&] { ++changes; });
  up->clearLaunchResult();
  up->clearLaunchResult();
  EXPECT_FALSE(up->launchResult());
  EXPECT_EQ(changes, 1);

  o.versionText = QStringLiteral("2.4.1");
  auto failed = std::make_unique<app::AppUpdater>(o);
  finish(failed->init({"--qel-update-failed=abc"}));
  // Either wording of the log line passes; what matters is that the unreadable code is reported as
  // -1.
  EXPECT_TRUE(logged("[update] that bai ma -1") || logged("[update] mo lai sau cap nhat: that bai ma -1"));
  // No build number: build 0.
  EXPECT_EQ(failed->currentVersion(), (app::AppVersion{2, 4, 1, 0}));

  // A version text that cannot be read switches the updater off, even though install.ini is in
  // place.
  o.versionText = QStringLiteral("unknown");
  auto unknown = std::make_unique<app::AppUpdater>(o);
  finish(unknown->init({}));
  EXPECT_FALSE(unknown->enabled());
}

TEST_F(AppUpdaterTest, AutomaticChecksAnnounceEachBuildOnce) {
  serve("2.4.1", 318);
  auto up = make();
  int announced = 0;
  up->setNewVersionHook([&](const app::UpdateManifest& m) {
    ++announced;
    EXPECT_EQ(m.build, 318);
  });
  // The first automatic check is due 20 s after the start: at 19,999 ms there is no request yet,
  // and one more millisecond sets it off.
  clock.advance(19'999);
  EXPECT_TRUE(server.requests().isEmpty());
  clock.advance(1);
  ASSERT_TRUE(runUntil([&] { return up->stage() == UpdateStage::available; })) << log.join(" | ").toStdString();
  EXPECT_EQ(announced, 1);
  // The announced build is kept in the preferences, which is how the second updater at the end of
  // this test knows not to announce it again.
  EXPECT_EQ(prefs->getInt("update.notifiedBuild"), 318);
  EXPECT_TRUE(up->badge());
  EXPECT_EQ(up->offerSize(), installer.size());
  EXPECT_TRUE(logged("[update] co ban moi 2.4.1 (318)"));
  const auto& req = server.requests().first();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.headers.value("user-agent"), "QEL-Windows/2.4.1 (317)");
  EXPECT_EQ(req.headers.value("cache-control"), "no-cache");

  // Hourly, but not before 12 hours have passed since the last check.
  for (int hour = 1; hour <= 11; ++hour) clock.advance(3'600'000);
  // Eleven hourly ticks make 39,600,000 ms, short of the 43,200,000 ms in 12 hours. The event loop
  // gets a turn here so that a request sent too early would be counted.
  testing_support::spin();
  EXPECT_EQ(server.count(kManifestPath), 1);
  // The twelfth hour completes the interval, so this tick checks again.
  clock.advance(3'600'000);
  ASSERT_TRUE(runUntil([&] { return server.count(kManifestPath) == 2; }));
  // The server counts the request before the updater has handled the reply; the extra turns let
  // the reply arrive before stage and announcements are compared.
  testing_support::spin(20);
  EXPECT_EQ(up->stage(), UpdateStage::available);
  EXPECT_EQ(announced, 1);

  // A new updater (the next start) remembers the announcement.
  auto next = make();
  next->setNewVersionHook([&](const app::UpdateManifest&) { ++announced; });
  // A check without the argument is an automatic one, the kind that can announce; build 318 is
  // already noted, so the count stays at 1.
  finish(next->check());
  EXPECT_EQ(next->stage(), UpdateStage::available);
  EXPECT_EQ(announced, 1);
}

TEST_F(AppUpdaterTest, SkippedBuildsComeBackOnlyOnAManualCheck) {
  auto up = offered();
  int announced = 0;
  up->setNewVersionHook([&](const app::UpdateManifest&) { ++announced; });
  // Skipping stores the build number and drops the manifest, so nothing is left on offer.
  finish(up->skip());
  EXPECT_EQ(up->stage(), UpdateStage::upToDate);
  EXPECT_FALSE(up->manifest());
  EXPECT_EQ(prefs->getInt("update.skippedBuild"), 318);

  // The server still offers 318, but an automatic check respects the stored skip. The manual check
  // that follows ignores it.
  finish(up->check());
  EXPECT_EQ(up->stage(), UpdateStage::upToDate);
  finish(up->check(true));
  EXPECT_EQ(up->stage(), UpdateStage::available);
  EXPECT_TRUE(up->manualOffer());
  // A skipped build brought back by hand is offered without the badge.
  EXPECT_FALSE(up->badge());
  // After a manual offer automatic checks keep it; a manual check never announces.
  finish(up->check());
  EXPECT_EQ(up->stage(), UpdateStage::available);
  EXPECT_EQ(announced, 0);

  // The same version number with a newer build is an offer again.
  serve("2.4.1", 319);
  // Only build 318 was skipped, so 319 passes the skip, replaces the manual offer and is announced
  // even though 318 never was in this test.
  finish(up->check());
  EXPECT_EQ(up->manifest()->build, 319);
  EXPECT_EQ(announced, 1);
}

TEST_F(AppUpdaterTest, FailedChecksGiveTheirReason) {
  struct Case {
    const char* name;
    // Sets the manifest route for one case; it runs just before that case's updater is made.
    std::function<void()> script;
    UpdateError error;
    QString line;
  };
  const QString url = server.url("/setup.exe").toString();
  const Case cases[] = {
      {"404", [&] { server.route(kManifestPath, TlsReply::withStatus(404)); }, UpdateError::offline,
       "[update] kiem tra: offline http 404"},
      {"not json", [&] { server.route(kManifestPath, TlsReply::ok("<html>")); }, UpdateError::badManifest,
       "[update] kiem tra: badManifest "},
      {"not UTF-8", [&] { server.route(kManifestPath, TlsReply::ok("{\"version\":\"\xff\"}")); },
       UpdateError::badManifest, "[update] kiem tra: badManifest UTF-8 khong hop le"},
      {"signed by another key",
       [&] {
         // The manifest is well formed and properly signed, but with a key other than the
         // fixture's.
         update_test::SigningKey other;
         server.route(kManifestPath, TlsReply::ok(update_test::text(update_test::signedManifest(other, "2.4.1", 318, url, installer))));
       },
       UpdateError::badSignature, "[update] kiem tra: badSignature "},
      {"unsigned",
       [&] {
         auto doc = update_test::signedManifest(key, "2.4.1", 318, url, installer);
         doc.erase("sig");
         server.route(kManifestPath, TlsReply::ok(update_test::text(doc)));
       },
       UpdateError::badSignature, "[update] kiem tra: badSignature "},
      {"size changed after signing",
       [&] {
         auto doc = update_test::signedManifest(key, "2.4.1", 318, url, installer);
         // The size is part of what is signed, so one byte more breaks the signature, and the
         // failure is badSignature rather than badManifest.
         doc["size"] = installer.size() + 1;
         server.route(kManifestPath, TlsReply::ok(update_test::text(doc)));
       },
       UpdateError::badSignature, "[update] kiem tra: badSignature "},
  };
  for (const auto& c : cases) {
    // The log is emptied and a new updater made in each round, so a line or an error from the case
    // before cannot satisfy this one.
    log.clear();
    c.script();
    auto up = make();
    finish(up->check(true));
    EXPECT_EQ(up->stage(), UpdateStage::error) << c.name;
    EXPECT_EQ(up->error(), c.error) << c.name;
    EXPECT_TRUE(logged(c.line)) << c.name << ": " << log.join(" | ").toStdString();
  }
}

TEST_F(AppUpdaterTest, AStalledServerIsOfflineAndAnAutomaticFailureKeepsTheOffer) {
  auto up = offered();
  server.route(kManifestPath, TlsReply::stalled());
  // The request count tells when the server has the request. The clock moves only after that, so
  // the limit that runs out is the one for the response.
  const int before = server.count(kManifestPath);
  auto r = update_test::Run::start(up->check());
  ASSERT_TRUE(runUntil([&] { return server.count(kManifestPath) > before; }));
  while (!r->done) {
    // The limit passes in steps of 5 s on the test's clock; the event loop runs after each step so
    // that the expired timer can end the check.
    clock.advance(5'000);
    testing_support::spin();
  }
  // A failed automatic check leaves the earlier offer as it was and only logs the reason. The same
  // failure on the manual check below replaces the offer with an error.
  EXPECT_EQ(up->stage(), UpdateStage::available);
  EXPECT_TRUE(up->manifest());
  EXPECT_TRUE(logged("[update] kiem tra: offline no response in time"));

  auto manual = update_test::Run::start(up->check(true));
  // The stage changes before check() first waits, so it can be read as soon as the call returns.
  EXPECT_EQ(up->stage(), UpdateStage::checking);
  // The automatic check made request before + 1, so the manual one has arrived when the count is
  // above that.
  ASSERT_TRUE(runUntil([&] { return server.count(kManifestPath) > before + 1; }));
  while (!manual->done) {
    clock.advance(5'000);
    testing_support::spin();
  }
  EXPECT_EQ(up->stage(), UpdateStage::error);
  EXPECT_EQ(up->error(), UpdateError::offline);
}

TEST_F(AppUpdaterTest, TheFullFlavorNeedsTheFullPackage) {
  // Replaces the "normal" file from the constructor and has to come before make().
  writeIni("full-experimental");
  serve("2.4.1", 318);
  auto up = make();
  EXPECT_TRUE(up->fullFlavor());
  finish(up->check(true));
  // The manifest served so far names no full package. The updater refuses it instead of falling
  // back to the normal installer.
  EXPECT_EQ(up->error(), UpdateError::badManifest);
  EXPECT_TRUE(logged("[update] kiem tra: badManifest thieu goi full"));

  // A few bytes longer than the normal installer, so the offered size shows which package was
  // picked.
  QByteArray full = installer + "# full\n";
  server.route(kManifestPath,
               TlsReply::ok(update_test::text(update_test::signedManifest(
                   key, "2.4.1", 318, server.url("/setup.exe").toString(), installer, &full, server.url("/full.exe").toString()))));
  server.route("/full.exe", TlsReply::ok(full));
  finish(up->check(true));
  EXPECT_EQ(up->stage(), UpdateStage::available);
  EXPECT_EQ(up->offerSize(), full.size());
  // Declining the confirmation ends the update after the download and before any setup runs. The
  // inner lambda captures nothing, so its coroutine may outlive the lambda object.
  runUpdate(*up, [] { return []() -> QCoro::Task<bool> { co_return false; }(); });
  EXPECT_EQ(server.count("/full.exe"), 1);
  EXPECT_EQ(server.count("/setup.exe"), 0);
  EXPECT_TRUE(QFileInfo::exists(QString::fromStdString((tmp / "QEL-update" / "QEL-Setup-2.4.1-318-full.exe").string())));
}

TEST_F(AppUpdaterTest, BadDownloadsStopWithTheirReason) {
  struct Case {
    const char* name;
    TlsReply reply;
    UpdateStage stage;
    UpdateError error;
    QString line;
  };
  QByteArray wrong = installer;
  // One byte changes and the length stays, so the size check passes and only the digest can tell;
  // that is why the expected log line shows the same size twice.
  wrong[wrong.size() - 2] = '1';
  TlsReply tooBig = TlsReply::ok(installer + "x");
  TlsReply stall;
  stall.mode = TlsReply::Mode::stallAfter;
  stall.body = installer;
  // Ten bytes arrive before the server goes silent, so progress is above zero and the loop below
  // knows when to move the clock.
  stall.closeAfter = 10;
  TlsReply cut;
  cut.mode = TlsReply::Mode::closeEarly;
  cut.body = installer;
  cut.closeAfter = 10;
  const QString n = QString::number(installer.size());
  const Case cases[] = {
      {"a byte too many", tooBig, UpdateStage::error, UpdateError::badDownload, "[update] cap nhat: badDownload qua co"},
      {"wrong digest", TlsReply::ok(wrong), UpdateStage::error, UpdateError::badDownload,
       "[update] cap nhat: badDownload sai SHA-256 / co (" + n + "/" + n + ")"},
      {"404", TlsReply::withStatus(404), UpdateStage::error, UpdateError::offline, "[update] cap nhat: offline http 404"},
      {"stalled body", stall, UpdateStage::error, UpdateError::offline, "[update] cap nhat: offline read timed out"},
      {"closed early", cut, UpdateStage::error, UpdateError::offline, ""},
  };
  for (const auto& c : cases) {
    log.clear();
    // Removes what the previous case left, so that each case starts with no work folder.
    std::filesystem::remove_all(tmp / "QEL-update");
    auto up = offered();
    // Set after offered(), so that this case's reply is the last one given for the installer's
    // path.
    server.route("/setup.exe", c.reply);
    auto r = update_test::Run::start(up->update(confirmYes()));
    // The stalled body's limit passes once its first bytes are in.
    const bool stalls = c.reply.mode == TlsReply::Mode::stallAfter;
    ASSERT_TRUE(runUntil([&] {
      if (stalls && !r->done && up->progress() > 0.0) clock.advance(5'000);
      return r->done;
    }, 60'000)) << c.name;
    EXPECT_EQ(up->stage(), c.stage) << c.name;
    EXPECT_EQ(up->error(), c.error) << c.name;
    // The connection closed early has no expected line, since its text is not fixed here; its
    // stage and error are still checked.
    if (!c.line.isEmpty()) {
      EXPECT_TRUE(logged(c.line)) << c.name << ": " << log.join(" | ").toStdString();
    }
    EXPECT_FALSE(partLeft()) << c.name;
    EXPECT_FALSE(QFileInfo::exists(up->installerPath(*up->manifest()))) << c.name;
    EXPECT_FALSE(std::filesystem::exists(env.dir() / "setup-ran")) << c.name;
    // A failed download does not use up the offer: manifest and badge stay, so the update can be
    // tried again.
    EXPECT_TRUE(up->badge());
  }
}

TEST_F(AppUpdaterTest, CancelledDownloadGoesBackToTheOffer) {
  // The installer must grow before offered(), because the manifest is signed over its size and
  // digest.
  installer += QByteArray(2 << 20, '#');
  auto up = offered();
  TlsReply slow = TlsReply::ok(installer);
  // At 1 MiB per second the 2 MiB of padding take about two seconds, which leaves time to cancel
  // while data is still coming.
  slow.bytesPerSecond = 1 << 20;
  server.route("/setup.exe", slow);
  auto r = update_test::Run::start(up->update(confirmYes()));
  ASSERT_TRUE(runUntil([&] { return up->progress() > 0.0; }));
  EXPECT_TRUE(up->cancelDownload());
  ASSERT_TRUE(runUntil([&] { return r->done; }, 30'000));
  EXPECT_EQ(up->stage(), UpdateStage::available);
  // Cancelling returns to the offer, yet the error keeps the reason; stage and error have to be
  // read together.
  EXPECT_EQ(up->error(), UpdateError::cancelled);
  EXPECT_TRUE(logged("[update] cap nhat: cancelled huy tai"));
  EXPECT_FALSE(partLeft());
}

TEST_F(AppUpdaterTest, DownloadNotifiesPerWholePercentAndKeepsADeclinedInstaller) {
  installer += QByteArray(3 << 20, '#');
  auto up = offered();
  // Older installers go before a new download.
  update_test::writeFile(tmp / "QEL-update" / "QEL-Setup-2.4.0-300.EXE", "old");
  update_test::writeFile(tmp / "QEL-update" / "notes.txt", "kept");
  std::vector<double> seen;
  QObject::connect(up.get(), &app::AppUpdater::changed, [&] {
    if (up->stage() == UpdateStage::downloading) seen.push_back(up->progress());
  });
  runUpdate(*up, [] { return []() -> QCoro::Task<bool> { co_return false; }(); });
  EXPECT_EQ(up->stage(), UpdateStage::available);
  // Declining the confirmation leaves no error, unlike declining the elevation, which reports
  // cancelled.
  EXPECT_FALSE(up->error());
  EXPECT_DOUBLE_EQ(up->progress(), 1.0);
  // The first is the stage change; after it one notification per whole percent reached.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), 0.0);
  // At most one value for the stage change plus one for each whole percent from 0 to 100: 1 + 101
  // = 102.
  EXPECT_LE(seen.size(), 102u);
  // Starts at index 2, since the first report after the stage change may still be below one
  // percent and so share its whole percent with the opening 0.0.
  for (size_t i = 2; i < seen.size(); ++i) EXPECT_GT(std::floor(seen[i] * 100), std::floor(seen[i - 1] * 100));
  const QString path = up->installerPath(*up->manifest());
  EXPECT_TRUE(logged("[update] da tai + kiem SHA-256 " + path));
  EXPECT_FALSE(std::filesystem::exists(tmp / "QEL-update" / "QEL-Setup-2.4.0-300.EXE"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "QEL-update" / "notes.txt"));
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "QEL-update").c_str(), &st), 0);
  // The mask drops the file type bits; only the owner may enter the folder, whatever the process's
  // umask is.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The finished installer is used again without a download.
  runUpdate(*up, [] { return []() -> QCoro::Task<bool> { co_return false; }(); });
  // Still one request after two updates: the installer kept from the declined run was used.
  EXPECT_EQ(server.count("/setup.exe"), 1);
  EXPECT_DOUBLE_EQ(up->progress(), 1.0);
}

TEST_F(AppUpdaterTest, AWorkFolderThatIsALinkOrNotPrivateIsRefusedOrMadePrivate) {
  auto up = offered();
  std::filesystem::create_directories(env.dir() / "elsewhere");
  std::filesystem::create_directory_symlink(env.dir() / "elsewhere", tmp / "QEL-update");
  // The folder is refused before anything is fetched: no request for the installer, and nothing
  // written through the link.
  runUpdate(*up, confirmYes());
  EXPECT_EQ(up->stage(), UpdateStage::error);
  EXPECT_EQ(up->error(), UpdateError::badDownload);
  EXPECT_EQ(server.count("/setup.exe"), 0);
  EXPECT_TRUE(std::filesystem::is_empty(env.dir() / "elsewhere"));

  // Removes the link itself, not the folder it points to. The same updater still holds its offer,
  // so the next update can start from the error stage.
  std::filesystem::remove(tmp / "QEL-update");
  std::filesystem::create_directories(tmp / "QEL-update");
  // A real folder that is open to everyone is not refused; its mode goes from 0777 to 0700 and the
  // download proceeds.
  std::filesystem::permissions(tmp / "QEL-update", std::filesystem::perms::all);
  runUpdate(*up, [] { return []() -> QCoro::Task<bool> { co_return false; }(); });
  EXPECT_EQ(up->stage(), UpdateStage::available);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "QEL-update").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AppUpdaterTest, DeclinedElevationKeepsTheProgramRunning) {
  serve("2.4.1", 318);
  // offered() makes its updater with the default options, so this test makes its own with the
  // declining elevation script.
  auto up = make(options("decline.sh"));
  finish(up->check(true));
  bool exited = false;
  runUpdate(*up, confirmYes(), &exited);
  // The person agreed in the program but not to the elevation: the offer comes back with the error
  // cancelled, the exit hook is not called and the setup does not run.
  EXPECT_EQ(up->stage(), UpdateStage::available);
  EXPECT_EQ(up->error(), UpdateError::cancelled);
  EXPECT_TRUE(logged("[update] script tro giup: cancelled"));
  EXPECT_FALSE(exited);
  EXPECT_FALSE(std::filesystem::exists(env.dir() / "setup-ran"));
}

TEST_F(AppUpdaterTest, AcceptedElevationRunsTheSetupQuitsAndStartsTheProgramAgain) {
  auto up = offered();
  bool exited = false;
  runUpdate(*up, confirmYes(), &exited);
  EXPECT_TRUE(exited);
  // The stage stays at installing, because the program is expected to end here.
  EXPECT_EQ(up->stage(), UpdateStage::installing);
  EXPECT_TRUE(logged("[update] script tro giup: started"));
  EXPECT_TRUE(logged("[update] bo cai da chay (2.4.1 build 318) - thoat app"));
  const std::string work = (tmp / "QEL-update").string();
  // The script works in the background after the update task is done, so the files are waited for.
  // The setup records its arguments in one file, the restarted program in the other.
  EXPECT_EQ(lineWritten(env.dir() / "setup-ran"),
            "/SILENT /SUPPRESSMSGBOXES /NORESTART /QELUPDATE /LOG=" + work + "/install.log\n");
  EXPECT_EQ(lineWritten(prog / "restarted"), "--qel-updated\n");
}

TEST_F(AppUpdaterTest, AFailedSetupStartsTheProgramWithItsCode) {
  // Replaced before offered(), so size and digest in the manifest fit this script and it gets as
  // far as running.
  installer = "#!/bin/sh\nexit 3\n";
  auto up = offered();
  bool exited = false;
  runUpdate(*up, confirmYes(), &exited);
  // The program quits before the setup's result is known; the code 3 reaches it only as an
  // argument of the next start.
  EXPECT_TRUE(exited);
  EXPECT_EQ(lineWritten(prog / "restarted"), "--qel-update-failed=3\n");
}

TEST_F(AppUpdaterTest, AnInstallerChangedBeforeTheHandOffDoesNotRun) {
  auto up = offered();
  bool exited = false;
  const QString path = up->installerPath(*up->manifest());
  runUpdate(
      *up,
      [path]() -> QCoro::Task<bool> {
        // The confirmation comes after the download was checked and before the hand-off.
        // Overwriting the third byte there keeps the length, so only a second look at the digest
        // can notice it.
        QFile f(path);
        if (f.open(QIODevice::ReadWrite)) {
          f.seek(2);
          f.write("X");
        }
        co_return true;
      },
      &exited);
  EXPECT_FALSE(exited);
  EXPECT_EQ(up->stage(), UpdateStage::error);
  EXPECT_EQ(up->error(), UpdateError::badDownload);
  EXPECT_FALSE(std::filesystem::exists(env.dir() / "setup-ran"));
  // The update stops before the hand-off script is even written, so nothing is left that could
  // start the changed installer.
  EXPECT_FALSE(std::filesystem::exists(tmp / "QEL-update" / "run-update.sh"));
}

}  // namespace
