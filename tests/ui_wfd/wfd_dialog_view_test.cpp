// The dialog's view: its sections and the row of a request in each situation, the technical
// details, device names from outside shown as plain bounded text, and the keyboard held by the
// dialog (keys typed into the window never reach the window behind it).
#include "tests/ui_wfd/wfd_dialog_fixture.h"

#include "app/common/ui_language.h"
#include "app/controller/core/controller_context.h"
#include "app/link/session/session_manager.h"
#include "app/ui/connection/model/conn_model.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/theme/qel_colors.h"
#include "tests/support/screenshots.h"

#include <QGraphicsEffect>
#include <QTest>

namespace wfd_ui_test {
namespace {

// Checks what the dialog shows, reading its widgets by object name while the scripted plugins move
// it from phase to phase. Tests change the requests, sessions or plugin answers, let a poll or the
// controller's changed() signal redraw the view, then compare the texts of the sections and rows.
// Clicks and keys mostly go through the window and not straight to a widget, so that anything
// covering the target or holding the focus has its effect. A parameterized class on top walks
// through every step again in each theme and language and saves pictures.
class WfdDialogView : public WfdDialogTest {
 public:
  // Looked up afresh on each call, because polls rebuild the rows and a kept pointer could go
  // stale. Null when the request is not listed.
  QWidget* row(const QString& id) const { return dialog()->findChild<QWidget*>(QStringLiteral("wd-req-") + id); }
  QString subtitle(const QString& id) const {
    QWidget* r = row(id);
    auto* t = r ? r->findChild<app::ui::QelElidedText*>(QStringLiteral("wd-req-subtitle")) : nullptr;
    return t ? t->text() : QStringLiteral("<none>");
  }
  QString action(const QString& id) const {
    QWidget* r = row(id);
    auto* b = r ? r->findChild<app::ui::QelButton*>(QStringLiteral("wd-req-action")) : nullptr;
    // Empty both for a row without a button and for no row at all, so the tests check subtitle()
    // beside it.
    return b ? b->label() : QString();
  }
  QString textOf(const char* name) const {
    auto* t = dialog()->findChild<app::ui::QelElidedText*>(QString::fromLatin1(name));
    // A hidden label counts as empty. isVisibleTo() asks about visibility inside the dialog,
    // whether or not the window itself is on screen.
    return t && t->isVisibleTo(dialog()) ? t->text() : QString();
  }
  // A click where the widget is drawn, given to whatever the window has there.
  void clickThroughWindow(QWidget* w) {
    ASSERT_NE(w, nullptr);
    const QPoint at = w->mapTo(window.get(), w->rect().center());
    // childAt() finds the topmost child at that point. If something lies over the widget, that
    // gets the click, as it would from a real mouse.
    QWidget* target = window->childAt(at);
    ASSERT_NE(target, nullptr);
    QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(window.get(), at));
    settle();
  }

  Tablet tab{"Galaxy Tab"};
  // Its own key seed gives it another id, and so a row of its own beside the first tablet's.
  Tablet other{"Pixel Tablet", "Pixel-WD", std::string(32, '\x21')};
};

TEST_F(WfdDialogView, SectionsAndTheRowOfARequestInEachSituation) {
  // Set before open(), so that the first text seen is the one for advertising that has not started
  // yet.
  ble->advertising = false;
  ASSERT_NE(open(), nullptr);
  EXPECT_EQ(textOf("wd-connected-empty"), QStringLiteral("No Wi-Fi Direct device."));
  EXPECT_EQ(textOf("wd-nearby-empty"), QStringLiteral("Starting Wi-Fi Direct…"));
  ble->advertising = true;
  run(600);
  EXPECT_EQ(textOf("wd-nearby-empty"), QStringLiteral("Searching… open QEL on the tablet → Connection to pair."));
  // Sessions on Wi-Fi Direct are listed; one on the LAN is not.
  ASSERT_TRUE(ctx().sessions->registerSession(QStringLiteral("wd-1"), QStringLiteral("Tab on the link"),
                                              QStringLiteral("192.168.49.20")));
  ASSERT_TRUE(ctx().sessions->registerSession(QStringLiteral("lan-1"), QStringLiteral("Tab on the LAN"),
                                              QStringLiteral("192.168.1.20")));
  // Sent by hand so that the view reads the sessions again now and not at some later change.
  emit controller->changed();
  settle();
  const auto names = dialog()->findChildren<app::ui::QelElidedText*>(QStringLiteral("wd-connected-name"));
  ASSERT_EQ(names.size(), 1);
  EXPECT_EQ(names[0]->text(), QStringLiteral("Tab on the link"));

  // Two tablets ask; neither is paired with yet.
  ask({tab.request({}, false), other.request({}, false)});
  run(600);
  EXPECT_EQ(subtitle(tab.id), QStringLiteral("Click to pair over Wi-Fi Direct"));
  EXPECT_EQ(action(tab.id), QStringLiteral("Pair"));
  // A click on the row pairs it; the other row fades.
  clickThroughWindow(row(tab.id));
  ASSERT_TRUE(runUntil([&] { return phase() == "authing"; }, 500));
  EXPECT_EQ(subtitle(tab.id), QStringLiteral("Authenticating…"));
  // No button while the attempt runs, on this row or on the other, so a second attempt cannot be
  // started from the list.
  EXPECT_EQ(action(tab.id), QString());
  EXPECT_EQ(subtitle(other.id), QStringLiteral("Pairing another device…"));
  EXPECT_EQ(action(other.id), QString());
  auto* faded = qobject_cast<QGraphicsOpacityEffect*>(row(other.id)->graphicsEffect());
  ASSERT_NE(faded, nullptr);
  EXPECT_DOUBLE_EQ(faded->opacity(), 0.5);

  wfd->plugin().peers = {{"aa:01", "Emu-Tab"}};
  // Keeps the attempt in connecting while its texts are read in both languages, and later lets it
  // run into the timeout.
  wfd->plugin().joinNever = true;
  typeCode(QStringLiteral("123456"));
  ASSERT_TRUE(runUntil([&] { return phase() == "connecting"; }, 1000));
  EXPECT_EQ(subtitle(tab.id), QStringLiteral("Connecting… tap \"Connect\" on the tablet if asked"));
  EXPECT_EQ(subtitle(other.id), QStringLiteral("Pairing another device…"));
  // Vietnamese, on the next change.
  app::S::english = false;
  emit controller->changed();
  settle();
  EXPECT_EQ(subtitle(tab.id), QStringLiteral("Đang kết nối… bấm \"Kết nối\" trên máy tính bảng nếu được hỏi"));
  EXPECT_EQ(subtitle(other.id), QStringLiteral("Đang ghép máy khác…"));
  // Put back because every text compared from here on is English.
  app::S::english = true;
  emit controller->changed();
  settle();

  // Failed: the banner, and the target's row with the reason and Retry.
  ASSERT_TRUE(runUntil([&] { return phase() == "failed"; }, 215000, 150));
  ASSERT_NE(dialog()->findChild<QWidget*>(QStringLiteral("wd-fail-banner")), nullptr);
  EXPECT_EQ(subtitle(tab.id), QStringLiteral("Wi-Fi Direct did not connect (timed out). Try again."));
  EXPECT_EQ(action(tab.id), QStringLiteral("Retry"));
  // With the attempt over, the other tablet is offered for pairing again.
  EXPECT_EQ(subtitle(other.id), QStringLiteral("Click to pair over Wi-Fi Direct"));
  EXPECT_EQ(action(other.id), QStringLiteral("Pair"));

  // Connected: the target moves from Nearby to Connected.
  auto* retry = row(tab.id)->findChild<app::ui::QelButton*>(QStringLiteral("wd-req-action"));
  clickThroughWindow(retry);
  ASSERT_TRUE(runUntil([&] { return phase() == "authing" && codePanel(); }, 1000));
  // Switched before the code is typed, so that the new attempt can get its link.
  wfd->plugin().joinNever = false;
  typeCode(QStringLiteral("123456"));
  // The timed-out join of the first attempt completes late: that link is yielded first.
  ASSERT_TRUE(runUntil([&] { return phase() == "connected"; }, 10000));
  EXPECT_EQ(row(tab.id), nullptr);
  ASSERT_NE(row(other.id), nullptr);
  QStringList connected;
  for (auto* n : dialog()->findChildren<app::ui::QelElidedText*>(QStringLiteral("wd-connected-name")))
    connected << n->text();
  // The tablet just paired is listed after the session that was already there.
  EXPECT_EQ(connected, (QStringList{QStringLiteral("Tab on the link"), QStringLiteral("Galaxy Tab")}));
}

TEST_F(WfdDialogView, AClickOnARequestThatHasGoneStartsNothing) {
  ask({tab.request({}, false)});
  ASSERT_NE(open(), nullptr);
  run(600);
  // A QPointer turns null when its button is deleted, which a poll may do as it rebuilds the rows;
  // a plain pointer would dangle in the click below.
  QPointer<app::ui::QelButton> pair = row(tab.id)->findChild<app::ui::QelButton*>(QStringLiteral("wd-req-action"));
  ASSERT_TRUE(pair);
  ask({});
  ASSERT_TRUE(runUntil([&] { return state()->pending().isEmpty(); }, 1000));
  // A click that was on its way to the old row, and the view's own action for the request.
  if (pair) QTest::mouseClick(pair, Qt::LeftButton);
  // The key is the tablet's id and the number of its request. It names a request that has gone, so
  // it must be ignored.
  state()->pickRequest(tab.id + QStringLiteral("#1"));
  settle();
  EXPECT_TRUE(state()->pending().isEmpty());
  EXPECT_EQ(phase(), "");
  EXPECT_EQ(codePanel(), nullptr);
  // No state was sent, so the tablet was not told of any attempt.
  EXPECT_EQ(ble->states.size(), 0u);
}

TEST_F(WfdDialogView, TechnicalDetailsFoldOpenWithTheStatusLine) {
  ASSERT_NE(open(), nullptr);
  // The status line does not exist while the details are folded, which is why null is expected and
  // not a hidden widget.
  EXPECT_EQ(dialog()->findChild<QWidget*>(QStringLiteral("wd-status")), nullptr);
  clickThroughWindow(dialog()->findChild<QWidget*>(QStringLiteral("wd-details")));
  // Read before the first poll has answered, so this is still the initial text.
  EXPECT_EQ(textOf("wd-status"), QStringLiteral("Waiting for device…"));
  run(600);
  EXPECT_EQ(textOf("wd-status"), QStringLiteral("✓ Advertising — waiting for Android to pair"));
  // U+202E reverses the direction of the text after it. It and the line break are dropped, while
  // the tags stay as typed characters, so "gone", the break and "<b>" come out as "gone<b>".
  ble->error = "adapter\u202e gone\n<b>x</b>";
  run(600);
  EXPECT_EQ(textOf("wd-status"), QStringLiteral("❌ adapter gone<b>x</b>"));
  clickThroughWindow(dialog()->findChild<QWidget*>(QStringLiteral("wd-details")));
  EXPECT_EQ(dialog()->findChild<QWidget*>(QStringLiteral("wd-status")), nullptr);
}

TEST_F(WfdDialogView, OddDeviceNamesShowAsPlainBoundedText) {
  const std::string longName(10000, 'W');
  // Three invisible direction marks: an override, its end, and a right-to-left mark. Only "evil
  // tab" may be left of the name.
  const std::string bidi = "\u202eevil\u202c tab\u200f";
  const std::string markup = "<b>Bold</b> <img src=x> &amp;";
  // Each tablet here has its own seed, so the ids and rows stay distinct even where a name is
  // empty.
  Tablet longTab(longName, "", std::string(32, '\x31'));
  Tablet emptyTab("", "", std::string(32, '\x32'));
  Tablet bidiTab(bidi, "", std::string(32, '\x33'));
  Tablet markupTab(markup, "", std::string(32, '\x34'));
  Tablet rtlTab("جهاز لوحي للمكتب في الطابق الثالث", "", std::string(32, '\x35'));
  // The longest name alone asks to pair, so it is the one that also reaches the code dialog, the
  // log and the failure banner.
  ask({longTab.request(), emptyTab.request({}, false), bidiTab.request({}, false), markupTab.request({}, false),
       rtlTab.request({}, false)});
  ASSERT_NE(open(), nullptr);
  ASSERT_TRUE(runUntil([&] { return phase() == "authing" && codePanel(); }));
  auto nameOf = [&](const Tablet& t) {
    auto* n = row(t.id) ? row(t.id)->findChild<app::ui::QelElidedText*>(QStringLiteral("wd-req-name")) : nullptr;
    return n ? n->text() : QStringLiteral("<none>");
  };
  // The ellipsis counts towards the limit: the cut name ends in U+2026 and is still no longer than
  // kMaxNameChars.
  EXPECT_LE(nameOf(longTab).size(), app::ConnModel::kMaxNameChars);
  EXPECT_TRUE(nameOf(longTab).endsWith(QChar(0x2026)));
  // A tablet without a name is shown by the first eight characters of its id.
  EXPECT_EQ(nameOf(emptyTab), emptyTab.id.left(8));
  EXPECT_EQ(nameOf(bidiTab), QStringLiteral("evil tab"));
  // Unchanged, entity and tags included: the label must show markup and not interpret it.
  EXPECT_EQ(nameOf(markupTab), QString::fromStdString(markup));
  for (auto* t : dialog()->findChildren<app::ui::QelElidedText*>())
    EXPECT_FALSE(t->text().contains(QChar(0x202E))) << t->text().toStdString();
  testing_support::expectTextsInside(dialog(), dialog()->card());
  EXPECT_LE(dialog()->card()->width(), app::WifiDirectHostDialog::kCardWidth);
  // The log names the tablet only in a cut, clean form.
  for (const QString& line : native) {
    EXPECT_LE(line.size(), 400);
    EXPECT_FALSE(line.contains(QChar(0x202E)));
    EXPECT_FALSE(line.contains(QLatin1Char('\n')));
  }
  // The failure banner's title, cut to one line.
  wfd->plugin().wgoRunning = true;
  wfd->plugin().peers = {{"aa:01", longName.substr(0, 40)}};
  typeCode(QStringLiteral("123456"));
  ASSERT_TRUE(runUntil([&] { return phase() == "failed"; }, 3000));
  auto* title = dialog()->findChild<app::ui::QelElidedText*>(QStringLiteral("wd-fail-title"));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->lines().size(), 1);
  testing_support::expectTextsInside(dialog(), dialog()->card());
}

TEST_F(WfdDialogView, TheDialogKeepsTheKeyboardWhileItIsOpen) {
  ask({tab.request({}, false)});
  ASSERT_NE(open(), nullptr);
  run(600);
  auto* route = app::ui::QelModalRoute::of(dialog());
  ASSERT_NE(route, nullptr);
  auto inRoute = [&] {
    // focusWidget() is the window's own record of the focus, so the check does not need the window
    // to be active on the desktop.
    QWidget* f = window->focusWidget();
    return f && (f == route || route->isAncestorOf(f));
  };
  EXPECT_TRUE(inRoute());
  // windowHandle() is null until a native window exists; winId() makes sure there is one.
  window->winId();
  QWindow* w = window->windowHandle();
  // Tab must go round inside the dialog: after each of the four presses the focus is still under
  // the route.
  for (int i = 0; i < 4; ++i) {
    QTest::keyClick(w, Qt::Key_Tab);
    EXPECT_TRUE(inRoute());
  }
  QTest::keyClicks(window->focusWidget(), QStringLiteral("typed"));
  // Sent to the QWindow, so Qt picks the receiver by its own focus rules. A key sent straight to a
  // widget would not show a leak to the field behind.
  QTest::sendKeyEvent(QTest::Click, w, Qt::Key_A, QStringLiteral("a"), Qt::NoModifier);
  EXPECT_TRUE(behind->text().isEmpty());
  // Polls rebuild the rows; the keyboard stays.
  run(2000);
  EXPECT_TRUE(inRoute());

  // The code dialog takes it, the digits typed into the window land there, and it comes back.
  clickThroughWindow(row(tab.id));
  ASSERT_TRUE(runUntil([&] { return codePanel() != nullptr; }, 1000));
  // Qt's key codes for the digits equal their character codes ('1' is 0x31 in both), so the cast
  // gives the right key.
  for (const QChar ch : QStringLiteral("1234"))
    QTest::sendKeyEvent(QTest::Click, w, Qt::Key(ch.unicode()), QString(ch), Qt::NoModifier);
  settle();
  EXPECT_EQ(codePanel()->code(), QStringLiteral("1234"));
  // Polling goes on under the code dialog and must not wipe a half-typed code.
  run(1000);
  EXPECT_EQ(codePanel()->code(), QStringLiteral("1234"));
  // The code completed: the code dialog goes and the dialog has the keyboard again.
  for (const QChar ch : QStringLiteral("56"))
    QTest::sendKeyEvent(QTest::Click, w, Qt::Key(ch.unicode()), QString(ch), Qt::NoModifier);
  QTest::keyClick(w, Qt::Key_Return);
  ASSERT_TRUE(runUntil([&] { return phase() == "connecting"; }, 1000));
  EXPECT_EQ(codePanel(), nullptr);
  EXPECT_TRUE(inRoute());
  // The code dialog held the focus and is now gone. A letter and a Tab show that the focus went
  // back to the dialog and not to the field behind it.
  QTest::sendKeyEvent(QTest::Click, w, Qt::Key_B, QStringLiteral("b"), Qt::NoModifier);
  QTest::keyClick(w, Qt::Key_Tab);
  EXPECT_TRUE(inRoute());
  EXPECT_TRUE(behind->text().isEmpty());
}

// Each step of the dialog in both themes and both languages, for a person to look at, with every
// text inside the card.
class WfdDialogShots : public WfdDialogView, public ::testing::WithParamInterface<std::tuple<bool, bool>> {
 public:
  void SetUp() override {
    // The base comes first because it builds the window resized below. The first parameter is true
    // for the light theme, the second for English.
    WfdDialogView::SetUp();
    testing_support::useBundledFonts();
    app::QelColors::use(std::get<0>(GetParam()));
    app::S::english = std::get<1>(GetParam());
    window->resize(760, 720);
    settle();
  }
  void shoot(const char* step) {
    // Pending redraws finish before the texts are measured and the picture is taken.
    settle();
    testing_support::expectTextsInside(dialog(), dialog()->card());
    // The name carries the language; the theme is passed on separately, so the four runs can be
    // told apart.
    const std::string name = std::string(step) + (app::S::english ? "_en" : "_vi");
    testing_support::shoot(window.get(), QStringLiteral("wfd"), name.c_str(), std::get<0>(GetParam()));
  }
};

TEST_P(WfdDialogShots, EveryStep) {
  // This tablet carries the Wi-Fi Direct name of the scripted peer, since it is the one that gets
  // paired. The other two are there for their right-to-left and empty names.
  const Tablet longTab("Galaxy Tab S9 Ultra of the design studio on the third floor by the window", "Emu-Tab",
                       std::string(32, '\x41'));
  const Tablet rtlTab("جهاز لوحي للمكتب في الطابق الثالث", "", std::string(32, '\x42'));
  const Tablet emptyTab("", "", std::string(32, '\x43'));
  ble->advertising = false;
  ASSERT_NE(open(), nullptr);
  shoot("starting");
  ble->advertising = true;
  run(600);
  shoot("searching");

  ask({longTab.request({}, false), rtlTab.request({}, false), emptyTab.request({}, false)});
  ASSERT_TRUE(ctx().sessions->registerSession(QStringLiteral("wd-1"), QStringLiteral("Lenovo Tab P12 in the hall"),
                                              QStringLiteral("192.168.49.20")));
  // A poll shows the three requests and the session, so changed() is not sent by hand here.
  run(600);
  shoot("nearby");
  // The details stay unfolded from here on, so the later pictures include the status line.
  clickThroughWindow(dialog()->findChild<QWidget*>(QStringLiteral("wd-details")));
  shoot("details");

  wfd->plugin().peers = {{"aa:01", "Emu-Tab"}};
  // Holds the connecting step for its picture and then leads into the timeout for the failed one.
  wfd->plugin().joinNever = true;
  clickThroughWindow(row(longTab.id));
  ASSERT_TRUE(runUntil([&] { return codePanel() != nullptr; }, 1000));
  // Typed in two parts, so that the picture shows a half-filled code: "48" now and "2913" after
  // it.
  typeCode(QStringLiteral("48"));
  shoot("code");
  typeCode(QStringLiteral("2913"));
  ASSERT_TRUE(runUntil([&] { return phase() == "connecting"; }, 1000));
  run(1000);
  shoot("connecting");
  ASSERT_TRUE(runUntil([&] { return phase() == "failed"; }, 215000, 150));
  shoot("failed");

  // Retries from the banner's button, where the row test uses the one in the tablet's row.
  clickThroughWindow(dialog()->findChild<QWidget*>(QStringLiteral("wd-fail-retry")));
  ASSERT_TRUE(runUntil([&] { return codePanel() != nullptr; }, 1000));
  wfd->plugin().joinNever = false;
  typeCode(QStringLiteral("482913"));
  ASSERT_TRUE(runUntil([&] { return phase() == "connected"; }, 10000));
  // Taken at once, because a connected dialog closes itself after 1.5 s.
  shoot("connected");
}

// Two themes by two languages make four runs of every step.
INSTANTIATE_TEST_SUITE_P(ThemesAndLanguages, WfdDialogShots,
                         ::testing::Combine(::testing::Values(true, false), ::testing::Values(true, false)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>>& info) {
                           // Gives readable test names such as LightEnglish. They must be unique
                           // and hold nothing but letters, digits and underscores.
                           return std::string(std::get<0>(info.param) ? "Light" : "Dark") +
                                  (std::get<1>(info.param) ? "English" : "Vietnamese");
                         });

}  // namespace
}  // namespace wfd_ui_test
