// The information and licences dialogs: texts, version, links through the URL opener, the report
// row's order, the licences list and detail (heights, counts, back without reload, each group at
// its top), bad names shown as plain bounded text, and screenshots in both themes.
#include "app/common/async.h"
#include "app/common/shared_wait.h"
#include "app/common/ui_language.h"
#include "app/services/desktop/shell/url_opener.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/scroll_view.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/motion/feedback/qel_press.h"
#include "app/ui/shell/about/about_widgets.h"
#include "app/ui/shell/about/info_dialog.h"
#include "app/ui/shell/toast.h"
#include "app/ui/shell/about/licenses_dialog.h"
#include "app/ui/shell/modal_dialog_frame.h"
#include "app/ui/theme/qel_colors.h"
#include "tests/support/qt_app.h"
#include "tests/support/screenshots.h"
#include "tests/support/temp_env.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>

#include <memory>
#include <vector>

namespace app::ui {
namespace {

using testing_support::settle;
using testing_support::spin;

// Opener that records what the dialogs ask for and answers with `opens`, so a tap on a link starts
// no browser or mail program. AboutFixture installs it with UrlOpener::use for the length of a
// test.
class RecordingOpener : public UrlOpener {
 public:
  // The URL is noted before the answer is given, so a refused open counts in `opened` too. The
  // toast test relies on this: two accepted and two refused taps leave four entries.
  bool open(const QUrl& url) override {
    opened << url;
    return opens;
  }
  QList<QUrl> opened;
  // False: as when no browser or mail program is there.
  bool opens = false;
};

// Base of all tests here. Theme, language, URL opener, facts reader and licence loader are
// process-wide, so SetUp and TearDown bring them to a known state; otherwise one test's choice
// would leak into the next.
class AboutFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application object comes first: Qt does not allow a QWidget to be built before it.
    testing_support::qtApp();
    testing_support::useBundledFonts();
    QelColors::use(false);
    S::english = false;
    // use() hands back the opener it replaces; TearDown needs it to put the earlier one back
    // before `opener` is destroyed.
    was = UrlOpener::use(&opener);
    window = std::make_unique<QWidget>();
    window->resize(1000, 800);
    window->show();
    spin();
  }
  // The window goes first, while the opener and hooks its dialogs may still reach are in place.
  // settle() then lets pending work end, and only after that are the hooks taken away.
  void TearDown() override {
    window.reset();
    settle();
    UrlOpener::use(was);
    // An empty function removes the installed reader. The readers set by the derived fixtures
    // capture `this`, so one left behind would point at a destroyed fixture.
    InfoDialog::useFactsReader({});
    LicensesDialog::useLoader({});
    QelColors::use(false);
    S::english = false;
  }

  // Starts a dialog's task; done turns true when it completes.
  void start(QCoro::Task<void> task) {
    // Each start gets its own flag. A task from an earlier start holds the old one through its
    // shared pointer, so it can neither mark the new dialog as done nor write to freed memory.
    done = std::make_shared<bool>(false);
    // Task and flag are passed as parameters, not captured: parameters are kept in the coroutine's
    // frame, while captures would sit in a temporary closure that is gone after this statement,
    // with the coroutine perhaps still suspended.
    spawn([](QCoro::Task<void> t, std::shared_ptr<bool> d) -> QCoro::Task<> {
      co_await std::move(t);
      *d = true;
    }(std::move(task), done));
    spin();
  }
  // Routes still open on the window. A popped route may remain a child until it is deleted, so
  // popped() decides, not mere presence; a test can therefore check the order of closing without
  // waiting for deletion.
  std::vector<QelModalRoute*> routes() const {
    std::vector<QelModalRoute*> out;
    for (auto* r : window->findChildren<QelModalRoute*>(Qt::FindDirectChildrenOnly))
      if (!r->popped()) out.push_back(r);
    return out;
  }
  // Clicks 3 pixels from the left edge at half height, e.g. (3, 20) in a row 40 high. A failed
  // ASSERT leaves just this helper: the click is skipped, the failure is recorded and the calling
  // test goes on.
  static void tap(QWidget* w) {
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->isVisible());
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(3, w->height() / 2));
  }

  RecordingOpener opener;
  UrlOpener* was = nullptr;
  std::unique_ptr<QWidget> window;
  std::shared_ptr<bool> done;
};

// ---- information ----

class InfoDialogTest : public AboutFixture {
 protected:
  // The base runs first, as the window and the language must be set before a dialog opens. The
  // reader installed here stops at `gate`, which lets a test look at the dialog before its facts
  // arrive.
  void SetUp() override {
    AboutFixture::SetUp();
    // A coroutine lambda reaches `this` through its closure, not through its own frame, so the
    // installed function must outlive a waiting read. TearDown keeps to that: the gate is finished
    // before the base clears the reader.
    InfoDialog::useFactsReader([this]() -> QCoro::Task<InfoFacts> {
      // Counted before the wait, so a read still held at the gate is included.
      ++reads;
      // The local copy lives in the coroutine's frame and keeps the gate alive for as long as this
      // read is suspended on it.
      auto wait = gate;
      co_await *wait;
      co_return InfoFacts(facts);  // a copy: the fixture keeps its own
    });
  }
  void TearDown() override {
    // Readers still waiting end now, after their dialogs: nothing is left suspended.
    window.reset();
    // Tests that opened the gate themselves are left alone; it is finished once per test.
    if (!gate->done()) gate->finish();
    AboutFixture::TearDown();
  }
  // Null when the window holds no such dialog. Tests that expect null after a close settle first,
  // to give the closed dialog time to be deleted.
  InfoDialog* dialog() const { return window->findChild<InfoDialog*>(); }

  int reads = 0;
  // Closed at the start of each test. Finished before start(), the facts come without a wait;
  // finished after it, the dialog is first seen without them.
  std::shared_ptr<SharedWait> gate = std::make_shared<SharedWait>();
  // Copied by the reader after the gate, so a test may change these until then, or between two
  // openings.
  InfoFacts facts{QStringLiteral("1.4.2"), QStringLiteral("qel.example"), QUrl(QStringLiteral("https://qel.example/")),
                  QStringLiteral("help@qel.example")};
};

// A link the desktop hands to no program says so, with the address to use by hand; one that
// opens says nothing.
TEST_F(InfoDialogTest, ALinkThatNothingOpensGivesItsAddress) {
  S::english = true;
  gate->finish();
  start(showQelInfoDialog(window.get(), [] {}));
  InfoDialog* d = dialog();
  ASSERT_NE(d, nullptr);
  spin();
  // `mail` picks the link to tap, `opens` the opener's answer, and `toast` the whole expected
  // text, where an empty one means that no toast may appear.
  struct Case {
    bool mail;
    bool opens;
    const char* toast;
  } cases[] = {
      {false, true, ""},
      {false, false, "No browser opened — the page's address is https://qel.example/"},
      {true, true, ""},
      {true, false, "No mail program opened — the support address is help@qel.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toast);
    // Clears the toast of the case before. Without this the third case, which expects none, could
    // still find the "No browser opened" text of the second.
    QelToast::removeNow();
    opener.opens = c.opens;
    tap(c.mail ? d->mailLink() : d->webLink());
    spin();
    auto* toast = QelToast::current();
    // Joining the lines with blanks makes the check independent of where the toast wraps. With no
    // toast the left side is a null QString, which Qt compares as equal to an empty one.
    EXPECT_EQ(toast ? toast->lines().join(QLatin1Char(' ')) : QString(), QString::fromUtf8(c.toast));
  }
  QelToast::removeNow();
  EXPECT_EQ(opener.opened.size(), 4);
}

TEST_F(InfoDialogTest, ShowsTheVersionOnceKnownAndOpensTheLinks) {
  // The gate is still closed, so this opening shows the dialog before its version is known.
  start(showQelInfoDialog(window.get(), [] {}));
  InfoDialog* d = dialog();
  ASSERT_NE(d, nullptr);
  auto* frame = window->findChild<ModalDialogFrame*>();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->card()->width(), 380);
  EXPECT_EQ(frame->header()->findChild<QLabel*>()->text(), QStringLiteral("Thông tin"));
  EXPECT_EQ(d->shownVersion(), QStringLiteral("v…")) << "the first frame, before the package information";

  gate->finish();
  spin();
  EXPECT_EQ(d->shownVersion(), QStringLiteral("v1.4.2"));
  tap(d->webLink());
  tap(d->mailLink());
  // `opens` keeps its default of false here, so both taps are refused; the URLs are recorded all
  // the same, in the order of the taps.
  EXPECT_EQ(opener.opened, (QList<QUrl>{QUrl(QStringLiteral("https://qel.example/")),
                                        QUrl(QStringLiteral("mailto:help@qel.example"))}));
  EXPECT_TRUE(routes().size() == 1u) << "a link that opens nothing leaves the dialog as it is";

  // Closed and opened again: the version is read again.
  QTest::mouseClick(frame->closeButton(), Qt::LeftButton);
  settle();
  EXPECT_TRUE(*done);
  // The gate stays finished, so the second read passes straight through and picks up this value. A
  // version kept from the first opening would show as v1.4.2 below.
  facts.version = QStringLiteral("1.5.0");
  start(showQelInfoDialog(window.get(), [] {}));
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(dialog()->shownVersion(), QStringLiteral("v1.5.0"));
}

TEST_F(InfoDialogTest, TheReportRowClosesTheDialogBeforeTheReportOpens) {
  bool infoGoneFirst = false;
  // A QPointer turns null if the widget is deleted, so the comparison with the route's content at
  // the end cannot use a stale address.
  QPointer<QWidget> report;
  start(showQelInfoDialog(window.get(), [&] {
    // Looked up inside the callback, at the moment the report is asked for. The information route
    // must already be popped by then, though its widget may not be deleted yet.
    const auto open = routes();
    infoGoneFirst = open.empty();
    report = new QWidget;
    QelModalRoute::open(window.get(), report);
  }));
  gate->finish();
  spin();
  tap(dialog()->reportRow());
  EXPECT_TRUE(infoGoneFirst);
  settle();
  EXPECT_TRUE(*done);
  // ASSERT, because the next line indexes the list and would read past its end if no route were
  // left.
  ASSERT_EQ(routes().size(), 1u);
  EXPECT_EQ(routes()[0]->content(), report.data()) << "only the report dialog is left";
  EXPECT_EQ(dialog(), nullptr);
}

TEST_F(InfoDialogTest, FactsArrivingAfterTheDialogClosedAreDropped) {
  start(showQelInfoDialog(window.get(), [] {}));
  // Popped while the read still waits at the gate. The task is expected to complete even so:
  // closing does not wait for the facts.
  routes()[0]->pop();
  settle();
  EXPECT_TRUE(*done);
  gate->finish();  // resumes the reader of a dialog that is gone
  spin();
  EXPECT_EQ(dialog(), nullptr);
}

TEST_F(InfoDialogTest, TextsInEnglishAndABodyThatScrollsInAShortWindow) {
  testing_support::English english;
  // 300 pixels is less than the dialog needs, so the card takes the full window height and the
  // body has to scroll, which the last two checks confirm.
  window->resize(1000, 300);
  gate->finish();
  start(showQelInfoDialog(window.get(), [] {}));
  InfoDialog* d = dialog();
  // The dialog draws its texts with two kinds of widget, wrapped paragraphs and elided lines, so
  // both are gathered before the search.
  auto texts = [&] {
    QStringList out;
    for (auto* p : d->findChildren<ParagraphText*>()) out << p->text();
    for (auto* p : d->findChildren<QelElidedText*>()) out << p->text();
    return out;
  }();
  EXPECT_TRUE(texts.contains(InfoDialog::description()));
  EXPECT_TRUE(texts.contains(QStringLiteral("Report a problem + send logs")));
  EXPECT_TRUE(texts.contains(QStringLiteral("Stuttering or lag?")));
  EXPECT_TRUE(texts.contains(QStringLiteral(
      "Wi-Fi: keep the PC and tablet on the same 5 GHz network, or use a USB cable for the most stable link.")));
  EXPECT_EQ(d->reportRow()->objectName(), QStringLiteral("info-report"));
  auto* frame = window->findChild<ModalDialogFrame*>();
  EXPECT_EQ(frame->card()->height(), 300);
  EXPECT_GT(frame->bodyView()->verticalScrollBar()->maximum(), 0);
}

TEST_F(InfoDialogTest, SettingsTextsShowAsPlainTextOnOneLineInsideTheCard) {
  facts.siteName = QString(10'000, u'W');
  // Tags and a right-to-left override character in one address: neither may be interpreted or
  // removed, so text() must return the string exactly as set.
  facts.supportEmail = QStringLiteral("<b>help</b>\u202E@qel.example");
  facts.version = QString(500, u'9');
  gate->finish();
  start(showQelInfoDialog(window.get(), [] {}));
  auto* frame = window->findChild<ModalDialogFrame*>();
  InfoDialog* d = dialog();
  testing_support::expectTextsInside(d, frame->card());
  auto* mail = d->mailLink()->findChild<QelElidedText*>();
  EXPECT_EQ(mail->text(), facts.supportEmail);
  EXPECT_EQ(mail->lines().size(), 1);
  EXPECT_LE(d->webLink()->height(), 40) << "one line, however long the name";
  auto* pill = d->findChild<QWidget*>(QStringLiteral("info-version"));
  // 500 digits would be far wider than the card, so this holds only if the pill limits its own
  // width.
  EXPECT_LE(pill->width(), frame->card()->width());
}

// Built on AboutFixture itself, so no test reader is installed and the dialog uses the program's
// own, with its values taken from the application version and the environment.
TEST_F(AboutFixture, TheProgramsFactsComeFromItsVersionAndTheServiceSettings) {
  testing_support::TempEnv env;  // no settings file of the user's
  testing_support::EnvGuard mail("QEL_SUPPORT_EMAIL", "desk@qel.test");
  // A file URL is not a web page. The row must still show a name, but tapping it must hand nothing
  // to the opener.
  testing_support::EnvGuard site("QEL_WEBSITE_URL", "file:///etc/passwd");
  // The application version belongs to the whole process, so it is kept here and put back at the
  // end for the tests that follow.
  const QString version = QCoreApplication::applicationVersion();
  QCoreApplication::setApplicationVersion(QStringLiteral("3.2.1"));
  start(showQelInfoDialog(window.get(), [] {}));
  InfoDialog* d = window->findChild<InfoDialog*>();
  // The program's reader has no gate to control, so the test runs the event loop until the version
  // shows instead of counting on a single spin.
  EXPECT_TRUE(testing_support::runUntil([&] { return d->shownVersion() == QStringLiteral("v3.2.1"); }));
  EXPECT_EQ(d->mailLink()->findChild<QelElidedText*>()->text(), QStringLiteral("desk@qel.test"));
  EXPECT_FALSE(d->webLink()->findChild<QelElidedText*>()->text().isEmpty()) << "the built-in site name";
  tap(d->webLink());
  EXPECT_TRUE(opener.opened.isEmpty()) << "only a web page opens";
  QCoreApplication::setApplicationVersion(version);
}

// ---- licences ----

class LicensesDialogTest : public AboutFixture {
 protected:
  void SetUp() override {
    AboutFixture::SetUp();
    // Same pattern as the facts reader: count, wait at the gate, then hand over a copy of
    // `groups`, so the test can still compare its own list with what the dialog shows.
    LicensesDialog::useLoader([this]() -> QCoro::Task<std::vector<LicenseGroup>> {
      ++loads;
      auto wait = gate;
      co_await *wait;
      // Read after the wait, so a test sets gate->error before finishing the gate; the exception
      // then reaches whoever awaits the load.
      if (!wait->error.isEmpty()) throw std::runtime_error(wait->error.toStdString());
      co_return std::vector<LicenseGroup>(groups);
    });
  }
  void TearDown() override {
    window.reset();
    if (!gate->done()) gate->finish();
    AboutFixture::TearDown();
  }
  LicensesDialog* dialog() const { return window->findChild<LicensesDialog*>(); }
  static QString longText(int lines) {
    QStringList l;
    for (int i = 0; i < lines; ++i) l << QStringLiteral("line %1 of a long licence text").arg(i);
    return l.join(u'\n');
  }

  int loads = 0;
  std::shared_ptr<SharedWait> gate = std::make_shared<SharedWait>();
  // The tests address these by index: 0 has one short text, 1 has three texts, and 1 and 2 are
  // both long enough to scroll.
  std::vector<LicenseGroup> groups{{QStringLiteral("Doto"), {QStringLiteral("OFL")}},
                                   {QStringLiteral("FFmpeg"), {longText(400), QStringLiteral("LGPL"), QStringLiteral("GPL")}},
                                   {QStringLiteral("Qt 6"), {longText(300)}}};
};

TEST_F(LicensesDialogTest, HeightFollowsTheWindowWithinItsLimits) {
  struct Case {
    QSize window;
    QRect card;
  };
  // The heights fit the window less 80, held between 240 and 560 but not above the window: 500
  // gives 420, 300 gives 240 rather than 220, 1000 gives 560, 200 gives 200. The width is at most
  // 600 and the card is centred: (1000 - 600) / 2 = 200 and (300 - 240) / 2 = 30.
  for (const Case& c : {Case{{1000, 300}, {200, 30, 600, 240}}, Case{{1000, 1000}, {200, 220, 600, 560}},
                        Case{{1000, 500}, {200, 40, 600, 420}}, Case{{500, 500}, {0, 40, 500, 420}},
                        Case{{800, 200}, {100, 0, 600, 200}}}) {
    SCOPED_TRACE(testing::Message() << c.window.width() << "x" << c.window.height());
    EXPECT_EQ(LicensesDialog::cardRect(c.window), c.card);
  }
  window->resize(1000, 500);
  start(showQelLicensesDialog(window.get()));
  EXPECT_EQ(dialog()->card()->geometry(), QRect(200, 40, 600, 420));
  // Resized with the dialog open: the card must follow the window, not keep the height it had when
  // shown.
  window->resize(1000, 300);
  spin();
  EXPECT_EQ(dialog()->card()->height(), 240);
}

TEST_F(LicensesDialogTest, ListsTheGroupsWithCountsAndGoesBackWithoutReloading) {
  start(showQelLicensesDialog(window.get()));
  LicensesDialog* d = dialog();
  EXPECT_FALSE(d->loaded());
  EXPECT_TRUE(d->loadingView()->isVisible());
  EXPECT_EQ(qobject_cast<QLabel*>(d->loadingView())->text(), QStringLiteral("Đang tải…"));
  EXPECT_EQ(d->titleText(), QStringLiteral("Giấy phép bên thứ ba"));
  EXPECT_FALSE(d->backButton()->isVisible());

  gate->finish();
  spin();
  ASSERT_EQ(d->rows().size(), 3u);
  EXPECT_TRUE(d->listView()->isVisible());
  EXPECT_EQ(LicensesDialog::rowCount(d->rows()[0]), QString()) << "one text: no count";
  EXPECT_EQ(LicensesDialog::rowCount(d->rows()[1]), QStringLiteral("3"));
  EXPECT_EQ(d->rows()[2]->findChild<QelElidedText*>()->text(), QStringLiteral("Qt 6"));

  tap(d->rows()[1]);
  EXPECT_EQ(d->openGroup(), 1);
  EXPECT_EQ(d->titleText(), QStringLiteral("FFmpeg"));
  EXPECT_TRUE(d->backButton()->isVisible());
  EXPECT_EQ(d->backButton()->toolTip(), QStringLiteral("Quay lại"));
  ASSERT_NE(d->detailView(), nullptr);
  const QString shown = d->detailView()->toPlainText();
  EXPECT_TRUE(shown.startsWith(QStringLiteral("line 0 of")));
  // "LGPL" itself contains "GPL", so the second search starts four characters past the first
  // "LGPL". Found at 100, it searches from 104. A missing GPL text gives -1 and fails the
  // comparison.
  EXPECT_LT(shown.indexOf(QStringLiteral("LGPL")), shown.indexOf(QStringLiteral("GPL"), shown.indexOf("LGPL") + 4));
  EXPECT_EQ(d->detailView()->textInteractionFlags() & Qt::TextSelectableByMouse, Qt::TextSelectableByMouse);
  EXPECT_TRUE(d->detailView()->isReadOnly());

  tap(d->backButton());
  EXPECT_FALSE(d->openGroup());
  // Going back removes the detail view rather than hiding it, so the next group starts with a new
  // one.
  EXPECT_EQ(d->detailView(), nullptr);
  EXPECT_EQ(d->rows().size(), 3u);
  EXPECT_TRUE(d->listView()->isVisible());
  EXPECT_EQ(loads, 1) << "the list keeps its groups";

  // The close button ends the dialog; the next opening loads afresh.
  tap(d->closeButton());
  settle();
  EXPECT_TRUE(*done);
  start(showQelLicensesDialog(window.get()));
  EXPECT_EQ(loads, 2);
}

TEST_F(LicensesDialogTest, EachGroupOpensAtItsTop) {
  gate->finish();
  start(showQelLicensesDialog(window.get()));
  LicensesDialog* d = dialog();
  d->openAt(1);
  spin();
  QScrollBar* bar = d->detailView()->verticalScrollBar();
  // Makes sure there is something to scroll; otherwise the position of 0 checked at the end would
  // prove nothing.
  ASSERT_GT(bar->maximum(), 0);
  bar->setValue(bar->maximum());
  spin();
  d->back();
  // The second group is long as well, so a scroll position carried over from the first would show.
  d->openAt(2);
  spin();
  EXPECT_EQ(d->titleText(), QStringLiteral("Qt 6"));
  EXPECT_EQ(d->detailView()->verticalScrollBar()->value(), 0);
  EXPECT_TRUE(d->detailView()->toPlainText().startsWith(QStringLiteral("line 0 of")));
}

TEST_F(LicensesDialogTest, AFailedLoadKeepsShowingLoadingAndTheBarrierStillCloses) {
  gate->error = QStringLiteral("registry failed");
  gate->finish();
  start(showQelLicensesDialog(window.get()));
  spin();
  EXPECT_FALSE(dialog()->loaded());
  EXPECT_TRUE(dialog()->loadingView()->isVisible());
  QTest::mouseClick(dialog()->card(), Qt::LeftButton, {}, QPoint(40, 100));
  EXPECT_FALSE(*done) << "a click on the card stays on it";
  // In a window 1000 wide the card starts at x 200, so (5, 5) falls on the barrier beside it.
  QTest::mouseClick(dialog(), Qt::LeftButton, {}, QPoint(5, 5));
  settle();
  EXPECT_TRUE(*done);
  EXPECT_EQ(dialog(), nullptr);
}

TEST_F(LicensesDialogTest, LongEmptyBidiAndMarkupNamesAndTextsStayPlainAndBounded) {
  const QString longName = QString(10'000, u'W');
  const QString bidi = QStringLiteral("\u202Eevil.exe\u202C licence");
  const QString markup = QStringLiteral("<b>bold</b> <img src=x> &amp;");
  // The texts repeat the names, so the same awkward strings pass through both the list row and the
  // detail view; the nameless group checks that an empty name still gets a row.
  groups = {{longName, {longName}}, {QString(), {QStringLiteral("nameless")}}, {bidi, {bidi}}, {markup, {markup}}};
  gate->finish();
  start(showQelLicensesDialog(window.get()));
  LicensesDialog* d = dialog();
  ASSERT_EQ(d->rows().size(), 4u);
  testing_support::expectTextsInside(d->card());
  for (auto* row : d->rows()) EXPECT_LE(row->width(), d->card()->width());

  for (int i = 0; i < 4; ++i) {
    d->openAt(i);
    spin();
    // Had the text been read as HTML, the tags would be missing here and "&amp;" would have become
    // "&". Comparing by index also requires the dialog to keep the loader's order.
    EXPECT_EQ(d->detailView()->toPlainText(), groups[size_t(i)].texts[0]) << "shown as written, no markup";
    testing_support::expectTextsInside(d->card());
    d->back();
  }
}

// ---- screenshots ----

TEST_F(AboutFixture, ScreenshotsOfBothDialogsInBothThemes) {
  for (bool light : {false, true}) {
    // Set before the dialogs are built, so that they are created in the theme being photographed.
    QelColors::use(light);
    QPalette pal = window->palette();
    pal.setColor(QPalette::Window, QelColors::bgBase());
    window->setPalette(pal);
    // A plain QWidget used as a window is given its themed background through the palette, which
    // auto fill then paints behind the dialog.
    window->setAutoFillBackground(true);

    InfoDialog::useFactsReader([]() -> QCoro::Task<InfoFacts> {
      co_return InfoFacts{QStringLiteral("0.1.0"), QStringLiteral("qel.example"), QUrl(QStringLiteral("https://qel.example/")),
                          QStringLiteral("help@qel.example")};
    });
    start(showQelInfoDialog(window.get(), [] {}));
    spin(10);
    testing_support::expectTextsInside(window.get());
    testing_support::shoot(window.get(), QStringLiteral("about"), "info", light);
    // Closed and settled before the next dialog opens, so that routes()[0] further down is the
    // licences dialog.
    routes()[0]->pop();
    settle();

    // Returns without waiting, so the pictures show the list and not the loading text. The
    // 300-letter name puts an overlong row into the picture and the bounds check.
    LicensesDialog::useLoader([]() -> QCoro::Task<std::vector<LicenseGroup>> {
      co_return std::vector<LicenseGroup>{
          {QStringLiteral("Doto"), {QStringLiteral("Copyright 2024 The Doto Project Authors\n\nSIL Open Font License 1.1")}},
          {QStringLiteral("FFmpeg"),
           {QStringLiteral("FFmpeg notice"), QStringLiteral("GNU LESSER GENERAL PUBLIC LICENSE\nVersion 3"),
            QStringLiteral("GNU GENERAL PUBLIC LICENSE\nVersion 3")}},
          {QStringLiteral("libsodium"), {QStringLiteral("ISC License")}},
          {QString(300, u'N'), {QStringLiteral("a long name")}}};
    });
    start(showQelLicensesDialog(window.get()));
    spin(10);
    testing_support::expectTextsInside(window.get());
    testing_support::shoot(window.get(), QStringLiteral("about"), "licenses", light);
    window->findChild<LicensesDialog*>()->openAt(1);
    spin(10);
    testing_support::shoot(window.get(), QStringLiteral("about"), "licenses_ffmpeg", light);
    routes()[0]->pop();
    settle();
  }
}

}  // namespace
}  // namespace app::ui
