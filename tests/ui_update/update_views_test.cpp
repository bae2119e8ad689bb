// The update row by stage, the update and confirmation dialogs, and the title bar's pill, against a
// real updater on a loopback HTTPS server.
#include "app/ui/connection/window/connection_window.h"
#include "app/ui/motion/feedback/qel_spinner.h"
#include "app/ui/shell/update/update_views.h"
#include "tests/support/screenshots.h"
#include "tests/ui/window_keys.h"
#include "tests/ui_update/update_ui_fixture.h"
#include "tests/support/qt_app.h"

#include <QLabel>
#include <QTest>

#include <cmath>
#include <limits>
#include <set>

namespace update_ui_test {
namespace {

using app::UpdateStage;
using app::ui::UpdateRow;
using app::ui::UpdateTitleButton;

// The keyed buttons the row shows.
std::set<QString> keys(QWidget* row) {
  std::set<QString> out;
  // Containers and labels may share the "update-" prefix, so the focus policy picks out what a
  // user can press. isVisibleTo(row) asks whether a widget would show along with the row, so the
  // answer does not depend on the row's own window being on screen.
  for (auto* w : row->findChildren<QWidget*>())
    if (w->objectName().startsWith("update-") && w->focusPolicy() != Qt::NoFocus && w->isVisibleTo(row))
      out.insert(w->objectName());
  return out;
}

QWidget* keyed(QWidget* root, const char* key) {
  // Several widgets can carry the same key, so the first visible one wins. isVisible() also needs
  // every ancestor shown: call show() on the row or route before looking a button up, or the
  // result is null.
  for (auto* w : root->findChildren<QWidget*>(QString::fromLatin1(key)))
    if (w->isVisible()) return w;
  return nullptr;
}

void click(QWidget* w) {
  // A fatal assertion in a void helper leaves only the helper: the test is marked failed but runs
  // on after the call.
  ASSERT_NE(w, nullptr);
  QTest::mouseClick(w, Qt::LeftButton);
  spin();
}

TEST(UpdateTexts, PercentSizeAndConfirmationTexts) {
  testing_support::English english;
  // The percent is cut down, not rounded: 0.999 gives 99, so 100 % is not shown early. Values
  // outside 0 to 1 are held to the ends, and NaN counts as 0. 1e300 would overflow an integer if
  // it were converted before being limited.
  const struct {
    double fraction;
    const char* text;
  } percents[] = {{0, "0 %"},      {0.999, "99 %"}, {1.004, "100 %"},
                  {-0.2, "0 %"},   {0.5, "50 %"},   {std::numeric_limits<double>::quiet_NaN(), "0 %"},
                  {1e300, "100 %"}};
  for (const auto& c : percents) EXPECT_EQ(app::ui::updatePercentText(c.fraction), c.text) << c.fraction;
  // A megabyte is 1,048,576 bytes here and sizes round to the nearest one: 1,572,864 is exactly
  // 1.5 and goes up to 2, while 524,287 is one byte short of a half and goes down to 0.
  const struct {
    qint64 bytes;
    const char* text;
  } sizes[] = {{1'572'864, "2 MB"}, {1'048'575, "1 MB"}, {0, "0 MB"}, {524'287, "0 MB"}, {52'428'800, "50 MB"}};
  for (const auto& c : sizes) EXPECT_EQ(app::ui::updateSizeText(c.bytes), c.text) << c.bytes;

  EXPECT_TRUE(app::ui::updateConfirmText(1).startsWith("1 device connected. QEL closes"));
  EXPECT_TRUE(app::ui::updateConfirmText(2).startsWith("2 devices connected."));
  // The language flag is read when a text is made, so the next call already answers in Vietnamese.
  app::S::english = false;
  EXPECT_TRUE(app::ui::updateConfirmText(2).startsWith("Đang có 2 máy kết nối. QEL sẽ đóng"));
}

using UpdateRowTest = UpdateUiFixture;

TEST_F(UpdateRowTest, PlainStatesByLaunchResultCheckAndFailure) {
  testing_support::English english;
  // An empty act means the launch arguments alone decide what the row shows. Otherwise act runs
  // with the row already on screen, so the expected status has to arrive through the row following
  // the updater.
  struct Case {
    const char* what;
    QStringList args;
    std::function<void(UpdateUiFixture&)> act;
    QString status;
    std::set<QString> buttons;
  };
  const std::vector<Case> cases = {
      {"fresh start", {}, {}, "", {"update-check"}},
      {"relaunched after a good install", {"--qel-updated"}, {}, "Updated", {"update-check"}},
      {"relaunched after a failed one", {"--qel-update-failed=7"}, {}, "Update did not finish (code 7)", {"update-check"}},
      {"manual check finds nothing newer",
       {},
       [](UpdateUiFixture& t) {
         t.serve(t.manifest("2.4.1", 317));
         t.finish(t.updater->check(true));
       },
       "Up to date",
       {"update-check"}},
      {"manual check fails",
       {},
       [](UpdateUiFixture& t) {
         t.server.route(kManifestPath, testing_support::TlsReply::withStatus(404));
         t.finish(t.updater->check(true));
       },
       "Could not reach the server",
       {"update-retry"}},
      {"automatic check fails: the row stays plain",
       {},
       [](UpdateUiFixture& t) {
         // The same 404 as in the case above, but check(false) is the automatic kind: a failure
         // nobody asked about leaves the status empty and the plain check button in place.
         t.server.route(kManifestPath, testing_support::TlsReply::withStatus(404));
         t.finish(t.updater->check(false));
       },
       "",
       {"update-check"}},
      {"bad signature",
       {},
       [](UpdateUiFixture& t) {
         auto doc = t.manifest("2.5.0", 400);
         // manifest() signed build 400, and the signature stays in the document while the build
         // changes under it. The manifest still parses, so the check gets as far as the signature
         // and fails there.
         doc["build"] = 401;  // no longer what was signed
         t.serve(doc);
         t.finish(t.updater->check(true));
       },
       "Invalid update signature — ignored",
       {"update-retry"}},
  };
  for (const Case& c : cases) {
    // make() destroys the previous updater. The row, which is built on a reference to it, is local
    // to the loop body and so is already gone by then.
    make(c.args);
    UpdateRow row(*updater, *fx.c, window.get());
    row.show();
    if (c.act) c.act(*this);
    spin();
    EXPECT_EQ(row.titleText(), "Updates") << c.what;
    EXPECT_EQ(row.statusText(), c.status) << c.what;
    EXPECT_EQ(keys(&row), c.buttons) << c.what;
    EXPECT_GE(row.height(), UpdateRow::kMinHeight) << c.what;
  }
}

TEST_F(UpdateRowTest, CheckClearsTheLaunchResultAndRetryChecksAgain) {
  testing_support::English english;
  // "oops" is not a number, and the launch result falls back to code -1.
  make({"--qel-update-failed=oops"});
  UpdateRow row(*updater, *fx.c, window.get());
  row.show();
  spin();
  EXPECT_EQ(row.statusText(), "Update did not finish (code -1)");

  // Nothing served: the manual check fails, and the outcome of the install is gone.
  click(keyed(&row, "update-check"));
  ASSERT_TRUE(runUntil([&] { return updater->stage() == UpdateStage::error; }));
  EXPECT_FALSE(updater->launchResult());
  EXPECT_EQ(row.statusText(), "Could not reach the server");

  // The server and the updater stay the same; only the routes change, so the retry button alone
  // has to bring the row from the error to the offer.
  serve(manifest("2.5.0", 400));
  click(keyed(&row, "update-retry"));
  ASSERT_TRUE(runUntil([&] { return updater->stage() == UpdateStage::available; }));
  EXPECT_EQ(row.titleText(), "New version QEL 2.5.0");
  // The fixture's installer is 1.5 MB, which the size text rounds up to 2.
  EXPECT_EQ(row.statusText(), "2 MB · 2026-12-01");
  EXPECT_EQ(keys(&row), (std::set<QString>{"update-skip", "update-go"}));
}

TEST_F(UpdateRowTest, ACheckUnderWayShowsASpinnerAndNoButton) {
  testing_support::English english;
  make();
  server.route(kManifestPath, testing_support::TlsReply::stalled());
  // Started without waiting: the reply never comes and the clock moves only by hand, so finish()
  // would sit here until its own limit and fail.
  auto stalled = Run::start(updater->check(true));
  {
    // The inner scope ends the row before updater.reset() below destroys the updater it refers to.
    UpdateRow row(*updater, *fx.c, window.get());
    row.show();
    spin();
    EXPECT_EQ(row.titleText(), "Updates");
    EXPECT_EQ(row.statusText(), "Checking…");
    EXPECT_TRUE(keys(&row).empty());
    EXPECT_NE(row.findChild<app::QelSpinner*>(), nullptr);
  }
  // The request still waiting ends at its time limit, not with the program.
  updater.reset();
  // The coroutine is still suspended after the updater is gone and must end before the test does.
  // At most 200 rounds of 50 ms bound the real time to about 10 s.
  for (int i = 0; i < 200 && !stalled->done; ++i) {
    clock.advance(30'000);  // each wait of the request schedules its limit when it starts
    runUntil([&] { return stalled->done; }, 50);
  }
  ASSERT_TRUE(stalled->done);
}

TEST_F(UpdateRowTest, DownloadingInstallingAndADeclinedInstall) {
  testing_support::English english;
  // hold.sh keeps the install waiting until release() writes its file, so the installing stage
  // lasts long enough to be looked at.
  make({}, "hold.sh");
  UpdateRow row(*updater, *fx.c, window.get());
  row.resize(380, 40);
  row.show();

  // A slow download shows its percent; the pill counts along.
  offer({}, 256 * 1024);
  UpdateTitleButton pill(*updater, [] {}, window.get());
  click(keyed(&row, "update-go"));
  // The installer of 1.5 MB at 256 KB/s takes about 6 s, which leaves time to catch the download
  // partway.
  ASSERT_TRUE(runUntil([&] { return updater->progress() > 0; }, 20'000));
  EXPECT_EQ(row.titleText(), "Downloading QEL 2.5.0");
  // How much has arrived at this moment varies from run to run, so the row and the pill are
  // compared with the updater's own progress and not with a fixed percent.
  EXPECT_EQ(row.statusText(), app::ui::updatePercentText(updater->progress()));
  EXPECT_EQ(pill.text(), app::ui::updatePercentText(updater->progress()));
  EXPECT_EQ(keys(&row), std::set<QString>{"update-cancel"});

  // Nobody connected: no question, the installer's prompt is up.
  ASSERT_TRUE(runUntil([&] { return updater->stage() == UpdateStage::installing; }, 20'000));
  EXPECT_TRUE(routes().isEmpty());
  EXPECT_EQ(row.titleText(), "Waiting for Windows to confirm the install…");
  EXPECT_TRUE(keys(&row).empty());
  EXPECT_EQ(pill.text(), "Installing…");

  // The script sees the file at its next look, 0.02 s apart, and exits with 126. The updater goes
  // back to the offer instead of an error, and the row adds the reason to its status.
  release();  // the prompt is declined
  ASSERT_TRUE(runUntil([&] { return updater->stage() == UpdateStage::available; }, 20'000));
  EXPECT_EQ(row.statusText(), "2 MB · 2026-12-01 · install cancelled");
  EXPECT_EQ(pill.text(), "Update");
}

TEST_F(UpdateRowTest, CancelStopsTheDownload) {
  testing_support::English english;
  make();
  offer({}, 64 * 1024);
  // At 64 KB/s the whole installer needs about 24 s, longer than the 20 s wait below, so leaving
  // the downloading stage in time shows that the cancel worked and not that the download ran out.
  UpdateRow row(*updater, *fx.c, window.get());
  row.show();
  click(keyed(&row, "update-go"));
  ASSERT_TRUE(runUntil([&] { return updater->stage() == UpdateStage::downloading; }));
  click(keyed(&row, "update-cancel"));
  ASSERT_TRUE(runUntil([&] { return updater->stage() != UpdateStage::downloading; }, 20'000));
  // Cancelling ends the download but keeps the offer.
  EXPECT_TRUE(updater->manifest());
  // Each count is 0 or 1, so the sum asks for exactly one way to start again, whichever of the two
  // buttons it is.
  EXPECT_EQ(keys(&row).count("update-go") + keys(&row).count("update-retry"), 1u) << row.statusText().toStdString();
}

// ---- confirmation ----

using ConfirmTest = UpdateUiFixture;

TEST_F(ConfirmTest, ConnectedDevicesAreCountedAndTheAnswerDecides) {
  testing_support::English english;
  struct Case {
    int devices;
    const char* press;  // nullptr: a click on the barrier
    const char* text;
    UpdateStage after;
  };
  const Case cases[] = {
      {1, "update-later", "1 device connected.", UpdateStage::available},
      {2, nullptr, "2 devices connected.", UpdateStage::available},
      {2, "update-confirm", "2 devices connected.", UpdateStage::installing},
  };
  for (const Case& c : cases) {
    // hold.sh matters for the confirmed case: without a prompt that stays open, the installing
    // stage could pass before the test sees it.
    make({}, "hold.sh");
    connectDevices(c.devices);
    offer();
    UpdateRow row(*updater, *fx.c, window.get());
    row.show();
    click(keyed(&row, "update-go"));
    // The question comes after the download, so the wait covers the whole transfer.
    ASSERT_TRUE(runUntil([&] { return !routes().isEmpty(); }, 20'000)) << c.devices;
    QWidget* dialog = routes().last();
    auto* text = dialog->findChild<QLabel*>("update-confirm-text");
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->text().startsWith(c.text)) << text->text().toStdString();
    EXPECT_EQ(updater->stage(), UpdateStage::downloading) << "the updater waits for the answer";
    // Without a key the click lands at (5, 5) of the route itself, outside the card. It must count
    // as a refusal, like the later button.
    if (c.press)
      click(keyed(dialog, c.press));
    else
      QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(runUntil([&] { return updater->stage() == c.after; }, 20'000)) << c.devices;
    EXPECT_TRUE(routes().isEmpty());
    release();
    // Returns at once for the two refused cases. For the confirmed one it waits until the declined
    // prompt has ended the install.
    ASSERT_TRUE(runUntil([&] { return updater->stage() != UpdateStage::installing; }, 20'000));
    // Left in place, the file would make the next hold.sh exit at once instead of holding the
    // prompt.
    std::filesystem::remove(fx.env.dir() / "release");
    // make() replaces only the updater, so sessions left registered would carry over into the next
    // case's device count.
    for (int i = 0; i < c.devices; ++i) fx.ctx().sessions->unregister(QStringLiteral("tab-%1").arg(i));
  }
}

// ---- dialog ----

using UpdateDialogTest = UpdateUiFixture;

TEST_F(UpdateDialogTest, ShowsTheOfferAndClosesItselfAfterSkip) {
  testing_support::English english;
  make();
  // Extra keys replace whole top-level entries before signing, so these notes take the place of
  // the default ones and the signature covers them.
  offer({{"notes", {{"vi", {"Sửa lỗi"}}, {"en", {"Faster pairing", "Fixes"}}}}});
  // The dialog's task ends only when the dialog closes, so it runs beside the test, and
  // shown->done later tells that it closed.
  auto shown = Run::start(app::ui::showUpdateDialog(window.get(), *fx.c, *updater));
  spin();
  ASSERT_EQ(routes().size(), 1);
  QWidget* dialog = routes().last();
  EXPECT_EQ(dialog->findChild<QLabel*>("update-dialog-label")->text(), "QEL 2.5.0");
  EXPECT_EQ(dialog->findChild<QLabel*>("update-dialog-meta")->text(), "2 MB · 2026-12-01 · current 2.4.1 (317)");
  QStringList notes;
  // Each bullet is a label of its own beside its note, so the bullets are left out to compare the
  // notes alone.
  for (auto* l : dialog->findChild<QWidget*>("update-dialog-notes")->findChildren<QLabel*>())
    if (l->text() != "•  ") notes << l->text();
  EXPECT_EQ(notes, (QStringList{"Faster pairing", "Fixes"}));
  EXPECT_NE(dialog->findChild<UpdateRow*>(), nullptr);

  // Keys stay in the dialog.
  ui_test::keyInto(dialog, Qt::Key_Tab);
  ui_test::keyInto(dialog, Qt::Key_Tab);
  ui_test::keyInto(dialog, Qt::Key_Tab);
  // focusWidget() of the window names the child that holds its focus even when the window is not
  // the active one, so the check does not depend on the desktop giving it focus.
  QWidget* focus = window->focusWidget();
  ASSERT_NE(focus, nullptr);
  // isAncestorOf() is false for the widget itself, hence the separate comparison.
  EXPECT_TRUE(dialog == focus || dialog->isAncestorOf(focus)) << focus->objectName().toStdString();

  click(keyed(dialog, "update-skip"));
  // Nothing pops the route here: the dialog has to notice by itself that the offer is gone.
  ASSERT_TRUE(runUntil([&] { return shown->done; }));
  EXPECT_EQ(updater->stage(), UpdateStage::upToDate);
  EXPECT_FALSE(updater->manifest());
  EXPECT_EQ(updater->skippedBuild(), 400);
}

TEST_F(UpdateDialogTest, AManualCheckThatFindsNothingClosesItAndAFailureKeepsIt) {
  testing_support::English english;
  make();
  serve(manifest("2.4.1", 317));
  auto check = Run::start(updater->check(true));
  // No turn of the event loop comes between the two starts, so the dialog opens while the check is
  // still under way and sees its result arrive.
  auto shown = Run::start(app::ui::showUpdateDialog(window.get(), *fx.c, *updater));
  ASSERT_TRUE(runUntil([&] { return check->done; }));
  ASSERT_TRUE(runUntil([&] { return shown->done; }));

  server.route(kManifestPath, testing_support::TlsReply::withStatus(500));
  check = Run::start(updater->check(true));
  shown = Run::start(app::ui::showUpdateDialog(window.get(), *fx.c, *updater));
  ASSERT_TRUE(runUntil([&] { return check->done; }));
  // Gives a wrong close the chance to happen before the test looks for it.
  spin();
  EXPECT_FALSE(shown->done);
  ASSERT_EQ(routes().size(), 1);
  EXPECT_EQ(routes().last()->findChild<UpdateRow*>()->statusText(), "Could not reach the server");
  QTest::mouseClick(routes().last(), Qt::LeftButton, {}, QPoint(5, 5));  // the barrier closes it
  ASSERT_TRUE(runUntil([&] { return shown->done; }));
}

TEST_F(UpdateDialogTest, ReleaseNotesShowAsPlainBoundedText) {
  make();
  // One unbroken word, with no space to wrap at, tests the cut by length as well as the card's
  // fixed width.
  const std::string huge(10'000, 'w');
  // U+202E reverses the display order of what follows: "gnp.exe" would read as "exe.png". The
  // character must be dropped from labels and notes while the rest of the text stays.
  offer({{"label", "QEL \u202Egnp.exe"},
         {"notes", {{"vi", nlohmann::json::array()}, {"en", {"<b>bold</b> <a href='x'>link</a>", huge, "\u202Eevil"}}}}});
  // Only English notes: shown also to a Vietnamese interface.
  const QStringList notes = app::ui::updateNotes(*updater->manifest());
  ASSERT_EQ(notes.size(), 3);
  EXPECT_EQ(notes[0], "<b>bold</b> <a href='x'>link</a>");
  EXPECT_LE(notes[1].size(), 401);  // cut, with an ellipsis
  EXPECT_EQ(notes[2], "evil");
  EXPECT_EQ(app::ui::updateLabel(*updater->manifest()), "QEL gnp.exe");

  auto shown = Run::start(app::ui::showUpdateDialog(window.get(), *fx.c, *updater));
  spin();
  ASSERT_EQ(routes().size(), 1);
  QWidget* dialog = routes().last();
  // A QLabel left on automatic format would render the <b> and the link in the first note, so
  // every label in the dialog must be set to plain text.
  for (auto* l : dialog->findChildren<QLabel*>()) {
    EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->text().toStdString();
    EXPECT_FALSE(l->text().contains(QChar(0x202E)));
  }
  // The card stays within the frame's limit; the body scrolls.
  auto* frame = qobject_cast<app::ui::ModalDialogFrame*>(routes().last()->content());
  ASSERT_NE(frame, nullptr);
  EXPECT_LE(frame->card()->height(), app::ui::ModalDialogFrame::kMaxHeight);
  EXPECT_EQ(frame->card()->width(), 400);
  routes().last()->pop();
  ASSERT_TRUE(runUntil([&] { return shown->done; }));
}

// ---- title pill ----

using TitlePillTest = UpdateUiFixture;

TEST_F(TitlePillTest, ShownForAPendingOfferNotForASkippedBuild) {
  testing_support::English english;
  make();
  int taps = 0;
  UpdateTitleButton pill(*updater, [&] { ++taps; }, window.get());
  pill.show();
  // With no offer the pill takes no room in the title bar.
  EXPECT_EQ(pill.sizeHint(), QSize(0, 0));

  offer();
  EXPECT_EQ(pill.sizeHint().height(), UpdateTitleButton::kHeight);
  EXPECT_GT(pill.sizeHint().width(), 0);
  EXPECT_EQ(pill.text(), "Update");
  EXPECT_EQ(testing_support::withoutIsolates(pill.toolTip()), "New version QEL 2.5.0 — click to review and update");
  // No layout manages the pill in this test, so it is given its size by hand before the click.
  pill.resize(pill.sizeHint());
  click(&pill);
  EXPECT_EQ(taps, 1);

  // Skipped, then offered again by a manual check: the offer stands, the pill does not.
  finish(updater->skip());
  // A skipped build is still offered to someone who asks for a check; the skip only keeps the pill
  // from bringing it up.
  finish(updater->check(true));
  ASSERT_EQ(updater->stage(), UpdateStage::available);
  ASSERT_TRUE(updater->manifest());
  EXPECT_EQ(pill.sizeHint(), QSize(0, 0));
  // The click is sent straight to the widget, so the pill itself has to ignore it, and the count
  // stays at 1.
  click(&pill);
  EXPECT_EQ(taps, 1);
}

// ---- the connection window's hint ----

using ConnHintTest = UpdateUiFixture;

TEST_F(ConnHintTest, CheckForUpdatesOpensTheUpdateDialogOverTheWindow) {
  testing_support::English english;
  ASSERT_NE(app::showConnectionWindow(window.get(), fx.c.get()), nullptr);
  spin();
  // The 50 ms beyond 20 s put the time clearly past the limit. Advancing `clock` would not help:
  // it drives the updater that make() builds, and this test builds none.
  fx.advance(20'050);  // nothing found for 20 s
  testing_support::settle();
  QWidget* check = nullptr;
  for (auto* w : window->findChildren<QWidget*>("conn-update-check"))
    if (w->isVisible()) check = w;
  ASSERT_NE(check, nullptr);
  QTest::mouseClick(check, Qt::LeftButton);
  spin();
  ASSERT_EQ(routes().size(), 2);
  EXPECT_NE(routes().last()->findChild<UpdateRow*>(), nullptr) << "the update dialog, above the connection window";
  // routes() leaves out popped routes, so the second call reaches the connection window under the
  // dialog.
  routes().last()->pop();
  routes().last()->pop();
  testing_support::settle();
}

// ---- screenshots ----

using UpdateScreens = UpdateUiFixture;

TEST_F(UpdateScreens, TheUpdateAndConfirmationDialogsInBothThemes) {
  testing_support::useBundledFonts();
  testing_support::English english;
  for (const bool light : {false, true}) {
    // The theme is set before the dialogs are built; the fixture's destructor puts the dark one
    // back.
    app::QelColors::use(light);
    make();
    offer({{"notes", {{"en", {"Pairing finds tablets on a second network", "Smoother pen strokes at 120 Hz",
                              "A long note that wraps onto the next line beside its bullet so the reader can follow it"}}}}});
    auto shown = Run::start(app::ui::showUpdateDialog(window.get(), *fx.c, *updater));
    spin();
    ASSERT_EQ(routes().size(), 1);
    testing_support::expectTextsInside(routes().last());
    testing_support::shoot(window.get(), "update", "dialog", light);
    routes().last()->pop();
    // The dialog must have ended before the next round's make() destroys the updater it was given.
    ASSERT_TRUE(runUntil([&] { return shown->done; }));

    // The window is passed as an argument, not captured: arguments are copied into the coroutine,
    // while captures would stay in the temporary lambda, which is gone once this statement ends.
    auto asked = Run::start([](QWidget* w) -> QCoro::Task<void> {
      // The wrapper drops the dialog's answer, since Run::start takes only a Task<void>. The count
      // of 2 is passed directly, so no device has to be registered.
      auto asking = app::ui::showUpdateConfirmDialog(w, 2);
      co_await std::move(asking);
    }(window.get()));
    spin();
    ASSERT_EQ(routes().size(), 1);
    testing_support::shoot(window.get(), "update", "confirm", light);
    click(keyed(routes().last(), "update-later"));
    ASSERT_TRUE(runUntil([&] { return asked->done; }));
  }
}

}  // namespace
}  // namespace update_ui_test
