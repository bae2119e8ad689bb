// The problem report dialog against the real bundle and upload: a loopback HTTPS report server
// that answers as scripted, a save dialog that picks the tests' paths, and the phases, texts,
// retries and saved files that follow.
#include "app/services/desktop/shell/file_save_shell.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/buttons/qel_switch.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/shell/modal_dialog_frame.h"
#include "app/ui/shell/report/report_dialog.h"
#include "tests/controller/device_links_fixture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"
#include "tests/support/screenshots.h"
#include "tests/support/tls_server.h"
#include "tests/ui/window_keys.h"
#include "tests/ui_update/update_ui_fixture.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QTest>

#include <deque>

namespace update_ui_test {
namespace {

using app::ui::ReportDialog;
using Phase = ReportDialog::Phase;

// The save dialog's answers, in order: a path, or none for a cancel.
class ScriptedSave : public app::FileSaveShell {
 public:
  // Each call records the suggested name, cancelled or not, and uses up one answer. With none left
  // it returns a default pick. The strings are taken by value because a coroutine's reference
  // parameters could dangle once it suspends.
  QCoro::Task<app::FileSavePick> pickSavePath(QString suggestedName, QString) override {
    suggested << suggestedName;
    app::FileSavePick pick;
    if (!answers.empty()) {
      pick.path = answers.front();
      answers.pop_front();
    }
    co_return pick;
  }
  std::deque<std::optional<QString>> answers;
  QStringList suggested;
};

constexpr const char* kReportPath = "/v1/reports";

// Holds one dialog at a time: open() stores its route, and the helpers below look widgets up by
// object name under that route. Call open() before using them.
class ReportDialogTest : public ::testing::Test {
 public:
  ReportDialogTest() {
    testing_support::qtApp();
    app::QelMotion::setReduced(true);
    // The address is known only once the server member runs, so the variables are set here, before
    // a test opens a dialog.
    env.Set("QEL_REPORT_URL", server.url(kReportPath).toString().toUtf8().constData());
    env.Set("QEL_REPORT_KEY", "test-report-key");
    env.Set("QEL_EXTRA_CA_FILE", testing_support::TlsServer::caFile().toUtf8().constData());
    env.Set("QEL_SUPPORT_EMAIL", "help@example.test");
    // The save shell and the upload clock are installed as plain pointers to members, so the
    // destructor has to withdraw both.
    app::FileSaveShell::use(&saves);
    ReportDialog::useUploadClock(&clock);
    window = std::make_unique<QWidget>();
    window->resize(1000, 800);
    window->show();
    spin();
  }
  // The window and its dialog go first, while the clock and save shell they may use are still
  // installed. The hooks are cleared in the body because the members die right after it. The
  // motion clock and theme are reset here too, so a test that stops at a failed ASSERT leaves
  // neither behind.
  ~ReportDialogTest() override {
    window.reset();
    testing_support::settle();
    ReportDialog::useUploadClock(nullptr);
    app::QelMotion::setClock(nullptr);
    app::FileSaveShell::use(nullptr);
    app::QelColors::use(false);
  }

  // The reply stays in force until another one is set for the path. A test can therefore fail an
  // upload, call this again and let the retry succeed.
  void answer(int status, QByteArray body) {
    server.route(kReportPath, testing_support::TlsReply::withStatus(status, std::move(body)));
  }

  // Opens the dialog; closed counts its route's closes.
  ReportDialog* open() {
    // The dialog's coroutine keeps running after this returns; dialogRun->done tells a test when
    // it has finished.
    dialogRun = update_ui_test::Run::start(app::ui::showQelReportDialog(window.get(), *fx.c));
    spin();
    // Cleared first, so that a dialog that fails to open gives nullptr and not the previous route.
    route = nullptr;
    // A route that was closed can still be a child of the window, so popped ones are skipped.
    for (auto* r : window->findChildren<app::ui::QelModalRoute*>(Qt::FindDirectChildrenOnly))
      if (!r->popped()) route = r;
    if (!route) return nullptr;
    // The count is never reset by open(), so it adds up over all dialogs of one test.
    QObject::connect(route, &app::ui::QelModalRoute::closed, [this] { ++closed; });
    return route->findChild<ReportDialog*>();
  }

  // Finds the visible widget of that name. Null means either that there is none or that it, or a
  // parent of it, is hidden, which is how the tests check that a view is absent.
  QWidget* shown(const char* key) const {
    for (auto* w : route->findChildren<QWidget*>(QString::fromLatin1(key)))
      if (w->isVisible()) return w;
    return nullptr;
  }
  // An empty string stands for a label that is not shown, for one without text and for a widget
  // that is no QLabel.
  QString text(const char* key) const {
    auto* l = qobject_cast<QLabel*>(shown(key));
    return l ? l->text() : QString();
  }
  bool enabled(const char* key) const {
    QWidget* w = shown(key);
    return w && w->isEnabled();
  }
  // A click on a disabled widget would do nothing and let the test fail later in a confusing
  // place, so that is asserted first. The ASSERTs leave only press(), not the calling test.
  void press(const char* key) {
    QWidget* w = shown(key);
    ASSERT_NE(w, nullptr) << key;
    ASSERT_TRUE(w->isEnabled()) << key;
    QTest::mouseClick(w, Qt::LeftButton);
    spin();
  }
  // Replaces the whole text in one step instead of typing it, so no key events are involved.
  void describe(ReportDialog* d, const QString& text) {
    d->descriptionField()->setPlainText(text);
    spin();
  }
  // Sends a described report and waits until the phase is no longer busy.
  void sendAndWait(ReportDialog* d) {
    describe(d, QStringLiteral("Screen goes black after two minutes over USB"));
    press("report-send");
    // The 30 seconds are an upper limit, not a delay. Success and failure both end the wait, so
    // the caller has to check the phase itself.
    ASSERT_TRUE(runUntil([&] { return !d->busy(); }, 30'000));
  }
  // An unreadable file gives a marker text, not an empty array, so it cannot pass for an empty
  // bundle in a comparison.
  QByteArray readFile(const QString& path) const {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
  }

  // The clock outlives the controller and the server (see the update fixture).
  testing_support::ManualClock clock;
  links_test::ControllerFixture fx;
  testing_support::EnvGuard env;
  testing_support::TlsServer server;
  ScriptedSave saves;
  std::unique_ptr<QWidget> window;
  std::shared_ptr<update_ui_test::Run> dialogRun;
  app::ui::QelModalRoute* route = nullptr;
  int closed = 0;
};

TEST_F(ReportDialogTest, SendNeedsTenCharactersAndTheBarrierDoesNotClose) {
  testing_support::English english;
  ReportDialog* d = open();
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(enabled("report-send"));
  // The raw text has 15 characters, enough to pass if blanks counted. Trimmed, it has nine, one
  // short of the minimum.
  describe(d, QStringLiteral("   123456789 \n "));
  EXPECT_FALSE(enabled("report-send")) << "nine characters and blanks";
  // Exactly ten characters remain after trimming, so the lower bound itself is accepted.
  describe(d, QStringLiteral("  1234567890  "));
  EXPECT_TRUE(enabled("report-send"));

  // No connected device can add logs: no switch.
  EXPECT_EQ(shown("report-peers"), nullptr);
  EXPECT_EQ(shown("report-details"), nullptr);
  press("report-details-toggle");
  EXPECT_TRUE(text("report-details").startsWith("The app logs (most recent part)"));
  press("report-details-toggle");
  EXPECT_EQ(shown("report-details"), nullptr);

  // At most 4000 characters are kept; the contact at most 200.
  describe(d, QString(5000, 'a'));
  // The limit applies to text set by the program too, not just to typed keys: 5000 characters go
  // in and 4000 stay.
  EXPECT_EQ(d->descriptionField()->toPlainText().size(), ReportDialog::kDescriptionMaxChars);
  EXPECT_EQ(d->contactField()->maxLength(), ReportDialog::kContactMaxChars);

  // The click goes to the route itself, near its corner and outside the dialog.
  QTest::mouseClick(route, Qt::LeftButton, {}, QPoint(5, 5));
  spin();
  EXPECT_EQ(closed, 0) << "a click outside does nothing";

  // Typing reaches the field and Tab stays in the dialog.
  d->descriptionField()->setFocus();
  // A QPlainTextEdit takes Tab as text by default. Six presses move through the controls, and the
  // focus must still be within the route afterwards.
  for (int i = 0; i < 6; ++i) ui_test::keyInto(d, Qt::Key_Tab);
  QWidget* focus = window->focusWidget();
  ASSERT_NE(focus, nullptr);
  EXPECT_TRUE(route->isAncestorOf(focus)) << focus->objectName().toStdString();

  // Cancel, twice in a row: closed once.
  QPointer<QWidget> cancel = shown("report-cancel");
  QTest::mouseClick(cancel, Qt::LeftButton);
  // The first click may already have destroyed the button. The QPointer is null in that case, and
  // the second click is left out.
  if (cancel) QTest::mouseClick(cancel, Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] { return dialogRun->done; }));
  // Settling before the count gives a second close, if there were one, the chance to show up.
  testing_support::settle();
  EXPECT_EQ(closed, 1);
}

TEST_F(ReportDialogTest, ASentReportShowsItsCodeWhichCopies) {
  testing_support::English english;
  answer(201, R"({"code":"QEL-7K2M9"})");
  ReportDialog* d = open();
  ASSERT_NE(d, nullptr);
  d->contactField()->setText(QStringLiteral("  me@example.test "));
  describe(d, QStringLiteral("Screen goes black after two minutes over USB"));
  // The press runs the send up to its first wait.
  QTest::mouseClick(shown("report-send"), Qt::LeftButton);
  // The click above bypasses press(), whose spin() could carry the send beyond the collecting
  // phase before it is checked.
  EXPECT_EQ(d->phase(), Phase::collecting);
  EXPECT_EQ(text("report-progress-text"), "Collecting logs…");
  // While the report is being sent it can be neither cancelled nor edited.
  EXPECT_FALSE(enabled("report-cancel"));
  EXPECT_FALSE(enabled("report-desc"));
  ASSERT_TRUE(runUntil([&] { return !d->busy(); }, 30'000));
  ASSERT_EQ(d->phase(), Phase::done);

  EXPECT_EQ(text("report-code"), "QEL-7K2M9");
  EXPECT_EQ(text("report-code-hint"), "Mention this code if you contact support.");
  EXPECT_EQ(shown("report-missing"), nullptr);
  ASSERT_EQ(server.count(kReportPath), 1);
  const auto& request = server.requests().last();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.headers.value("x-qel-key"), "test-report-key");
  EXPECT_TRUE(request.headers.contains("x-qel-meta"));
  // A zip file begins with the letters PK, so the body is the archive itself, without a multipart
  // or text wrapping.
  EXPECT_EQ(request.body.left(2), "PK") << "the zip as it was built";

  // The hint line doubles as the confirmation: its text changes once the code is on the clipboard.
  press("report-copy");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "QEL-7K2M9");
  EXPECT_EQ(text("report-code-hint"), "Code copied.");

  // Two quick presses of Close close it once.
  QPointer<QWidget> close = shown("report-done-close");
  QTest::mouseClick(close, Qt::LeftButton);
  if (close) QTest::mouseClick(close, Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] { return dialogRun->done; }));
  testing_support::settle();
  EXPECT_EQ(closed, 1);
}

TEST_F(ReportDialogTest, FailuresGiveTheirTextsAndTryAgainSendsTheSameBundle) {
  testing_support::English english;
  // Shared by three cases. Status 201 alone is not success: without a well-formed code in the
  // reply, the dialog treats the report as refused, just as with 401.
  const QString rejected = "The server did not accept the report. Save the file and email it instead.";
  const struct {
    const char* what;
    int status;  // 0: the server never answers
    QByteArray body;
    QString text;
  } cases[] = {
      {"401", 401, "no key", rejected},
      {"413", 413, {}, "The report is too large to send. Save the file and email it instead."},
      {"429", 429, {}, "Too many reports just now. Wait a minute and try again."},
      {"malformed 201", 201, R"({"code":"ABC"})", rejected},
      {"not JSON", 201, "<html>", rejected},
      {"silence", 0, {}, "Could not reach the server. Check your internet and try again."},
  };
  for (const auto& c : cases) {
    if (c.status)
      answer(c.status, c.body);
    else
      server.route(kReportPath, testing_support::TlsReply::stalled());
    // The server counts over the whole test, so each case compares with the count at its own
    // start.
    const int before = server.count(kReportPath);
    ReportDialog* d = open();
    ASSERT_NE(d, nullptr) << c.what;
    describe(d, QStringLiteral("Screen goes black after two minutes over USB"));
    press("report-send");
    if (!c.status) {
      // The request must have arrived before the clock moves, so that the silence being tested is
      // that of a server which has the report.
      ASSERT_TRUE(runUntil([&] { return server.count(kReportPath) > before; }, 30'000)) << c.what;
      EXPECT_EQ(d->phase(), Phase::uploading);
      EXPECT_TRUE(text("report-progress-text").startsWith("Sending… ")) << text("report-progress-text").toStdString();
      EXPECT_TRUE(text("report-progress-text").endsWith("%"));
      // Each wait of the upload schedules its limit when it starts.
      for (int i = 0; i < 200 && d->busy(); ++i) {
        // One step past the limit expires the waits scheduled so far. A wait that begins later
        // counts from the new time, so the loop lets the dialog run briefly and steps again, up to
        // 200 times.
        clock.advance(app::kReportWaitLimitMs + 1);
        runUntil([&] { return !d->busy(); }, 50);
      }
    }
    ASSERT_TRUE(runUntil([&] { return !d->busy(); }, 30'000)) << c.what;
    ASSERT_EQ(d->phase(), Phase::failed) << c.what;
    EXPECT_EQ(text("report-failure"), c.text) << c.what;
    EXPECT_TRUE(enabled("report-save")) << c.what;
    EXPECT_EQ(shown("report-saved"), nullptr) << c.what;

    if (c.status == 429) {
      // The kept bundle goes again, unchanged, and is taken this time.
      answer(201, R"({"code":"QEL-RETRY1"})");
      // Only the 429 case goes on to a retry, in the same dialog and without describing the
      // problem again.
      press("report-retry");
      ASSERT_TRUE(runUntil([&] { return !d->busy(); }, 30'000));
      ASSERT_EQ(d->phase(), Phase::done);
      const auto& r = server.requests();
      // Guards the indexing below, which compares the last two requests: the refused one and its
      // retry.
      ASSERT_GE(r.size(), 2);
      EXPECT_EQ(r[r.size() - 1].body, r[r.size() - 2].body);
      EXPECT_EQ(r[r.size() - 1].headers.value("x-qel-meta"), r[r.size() - 2].headers.value("x-qel-meta"));
    }
    // The 429 case has ended in the done view by now, which has a close button of its own.
    press(d->phase() == Phase::done ? "report-done-close" : "report-failed-close");
    ASSERT_TRUE(runUntil([&] { return dialogRun->done; })) << c.what;
    testing_support::settle();
  }
}

TEST_F(ReportDialogTest, SaveZipWritesTheSentBytesAndAFailedSaveIsShown) {
  testing_support::English english;
  answer(500, "down");
  ReportDialog* d = open();
  ASSERT_NE(d, nullptr);
  sendAndWait(d);
  ASSERT_EQ(d->phase(), Phase::failed);
  // Kept as the reference for both saved files, which must match what was uploaded byte for byte.
  const QByteArray sent = server.requests().last().body;

  const QString first = QString::fromStdString((fx.env.dir() / "first.zip").string());
  const QString second = QString::fromStdString((fx.env.dir() / "second.zip").string());
  // Neither missing nor dir exists, so the file cannot be created there and the save has to fail.
  const QString nowhere = QString::fromStdString((fx.env.dir() / "missing" / "dir" / "r.zip").string());
  // One answer for each of the four presses of Save below: a file, a cancel, another file and the
  // path that fails.
  saves.answers = {first, std::nullopt, second, nowhere};

  press("report-save");
  ASSERT_TRUE(runUntil([&] { return d->savedPath().has_value(); }));
  EXPECT_EQ(readFile(first), sent);
  EXPECT_EQ(text("report-saved"), "Saved: " + first + " — email this file to help@example.test.");
  ASSERT_EQ(saves.suggested.size(), 1);
  // The suggested name carries eight digits and then six. Only the pattern is checked, as the
  // digits differ between runs.
  EXPECT_TRUE(QRegularExpression("^QEL-report-\\d{8}-\\d{6}\\.zip$").match(saves.suggested[0]).hasMatch())
      << saves.suggested[0].toStdString();

  press("report-save");  // cancelled: nothing changes
  // A cancel leaves no new text to wait for, so the test waits for the button to be usable and
  // then checks that the first path still stands.
  ASSERT_TRUE(runUntil([&] { return enabled("report-save"); }));
  EXPECT_EQ(d->savedPath(), first);

  press("report-save");
  // Saving again is allowed, and the latest path replaces the earlier one in both savedPath() and
  // the message.
  ASSERT_TRUE(runUntil([&] { return d->savedPath() == second; }));
  EXPECT_EQ(readFile(second), sent);
  EXPECT_TRUE(text("report-saved").startsWith("Saved: " + second));

  press("report-save");
  ASSERT_TRUE(runUntil([&] { return shown("report-save-error") != nullptr; }));
  EXPECT_TRUE(text("report-save-error").startsWith("Could not save the file: ")) << text("report-save-error").toStdString();
  EXPECT_FALSE(QFile::exists(nowhere));

  // After the failure the fields stay locked; the focus stayed in the dialog.
  EXPECT_FALSE(d->descriptionField()->isEnabled());
  QWidget* focus = window->focusWidget();
  EXPECT_TRUE(focus && route->isAncestorOf(focus));
}

TEST_F(ReportDialogTest, TheBodyGlidesToTheNewViewsHeight) {
  app::QelMotion::setReduced(false);
  // The same manual clock drives the upload's limits. It is therefore advanced only before the
  // report is sent and after it has failed, never during the upload.
  app::QelMotion::setClock(&clock);
  answer(429, {});
  ReportDialog* d = open();
  ASSERT_NE(d, nullptr);
  describe(d, QStringLiteral("Screen goes black after two minutes over USB"));
  clock.advance(1000);
  spin();
  // Measured after the 1000 ms above, when any opening animation of the box has ended.
  const int editHeight = d->sizeBox()->height();
  press("report-send");
  ASSERT_TRUE(runUntil([&] { return d->phase() == Phase::failed; }, 30'000));
  spin();
  // The clock has stood still since the press, so the glide is still at its start however long the
  // upload really took.
  ASSERT_TRUE(d->sizeBox()->animating());
  const int target = d->sizeBox()->targetHeight();
  EXPECT_NE(target, editHeight);
  clock.advance(100);
  spin();
  EXPECT_TRUE(d->sizeBox()->animating());
  // With the 100 ms from before, this goes past the full duration, so the box must rest exactly at
  // its target.
  clock.advance(ReportDialog::kResizeMs);
  spin();
  EXPECT_FALSE(d->sizeBox()->animating());
  EXPECT_EQ(d->sizeBox()->height(), target);
  app::QelMotion::setClock(nullptr);
}

TEST_F(ReportDialogTest, ScreenshotsOfTheViewsInBothThemes) {
  testing_support::useBundledFonts();
  testing_support::English english;
  for (const bool light : {false, true}) {
    // The theme is chosen before open(), so the dialog is built with its colours.
    app::QelColors::use(light);
    // The first attempt has to fail, since the failed view with its save button is one of the
    // pictures.
    answer(413, {});
    ReportDialog* d = open();
    ASSERT_NE(d, nullptr);
    press("report-details-toggle");
    describe(d, QStringLiteral("Over USB the tablet screen goes black after two minutes; it worked yesterday."));
    testing_support::expectTextsInside(route);
    testing_support::shoot(window.get(), "report", "edit", light);
    press("report-send");
    testing_support::shoot(window.get(), "report", "collecting", light);
    ASSERT_TRUE(runUntil([&] { return !d->busy(); }, 30'000));
    // Saving before the picture puts the line with the saved path into the failed view.
    saves.answers = {QString::fromStdString((fx.env.dir() / "QEL-report.zip").string())};
    press("report-save");
    ASSERT_TRUE(runUntil([&] { return d->savedPath().has_value(); }));
    testing_support::shoot(window.get(), "report", "failed", light);
    // Replaces the 413, so the retry from the same dialog leads to the done view.
    answer(201, R"({"code":"QEL-7K2M9"})");
    press("report-retry");
    ASSERT_TRUE(runUntil([&] { return d->phase() == Phase::done; }, 30'000));
    testing_support::shoot(window.get(), "report", "done", light);
    press("report-done-close");
    ASSERT_TRUE(runUntil([&] { return dialogRun->done; }));
    // Lets the closed dialog finish before the next round switches the theme.
    testing_support::settle();
  }
}

}  // namespace
}  // namespace update_ui_test
