// The host screen: the active device as the mode's holder moves and the user picks, the title
// bar's window buttons, the mode tabs, the notice banner and the fixed left column.
#include "app/ui/shell/host/host_shell.h"
#include "app/ui/shell/toast.h"

#include "app/common/ui_language.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/buttons/segmented_toggle.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/shell/host/control_panel.h"
#include "app/ui/shell/title/title_bar.h"
#include "tests/controller/device_links_fixture.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace app::ui {
namespace {

using testing_support::runUntil;
using testing_support::spin;

// Lets the tables write devices as plain literals, with a null pointer for no device.
std::optional<QString> id(const char* s) { return s ? std::optional<QString>(QString::fromLatin1(s)) : std::nullopt; }

// ---- active device, as a table of steps on the pure state ----

TEST(ActiveDeviceTest, FollowsTheHolderAndTheUsersPick) {
  struct Step {
    QStringList sessions;
    const char* holder;
    const char* pick;  // the user picks this device before the build (nullptr: no pick)
    const char* active;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const QStringList ab{"A", "B"};
  // In the case where the stream moves, the pick of A stands while B still holds. The holder's
  // step to A makes no visible difference but is noted, so its return to B counts as a new move
  // and wins.
  const std::vector<Case> cases = {
      {"no sessions: none, whatever was chosen", {{{}, nullptr, nullptr, nullptr}, {{}, "B", "A", nullptr}}},
      {"no holder: the first session", {{ab, nullptr, nullptr, "A"}}},
      {"B holds: B active though A came first", {{ab, "B", nullptr, "B"}}},
      {"a pick wins over a holder that has not moved", {{ab, "B", nullptr, "B"}, {ab, "B", "A", "A"}, {ab, "B", nullptr, "A"}}},
      {"the choice follows the stream when it moves",
       {{ab, "B", nullptr, "B"}, {ab, "B", "A", "A"}, {ab, "A", nullptr, "A"}, {ab, "B", nullptr, "B"}}},
      {"a stream newly seen wins over an earlier pick", {{ab, nullptr, "B", "B"}, {ab, "A", nullptr, "A"}}},
      {"a holder outside the sessions is ignored", {{ab, "Z", nullptr, "A"}}},
      {"the chosen device gone: the first stands in until it returns",
       {{ab, "B", nullptr, "B"}, {{"A"}, nullptr, nullptr, "A"}, {ab, nullptr, nullptr, "B"}}},
  };
  for (const Case& c : cases) {
    // One state serves the steps of a case, since the outcome depends on the holder and the choice
    // seen before. Each case starts with a fresh one.
    ActiveDeviceState state;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      // A step without a pick leaves the earlier choice in place; it does not clear it.
      if (s.pick) state.chosen = id(s.pick);
      EXPECT_EQ(state.resolve(s.sessions, id(s.holder)), id(s.active)) << c.what << ", step " << i;
    }
  }
}

// ---- the screen on a real controller ----

class HostShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the shell is built, so the shell's animations run on the test's clock from the
    // start.
    QelMotion::setClock(&fx.clock);
    window = std::make_unique<QWidget>();
    window->resize(1200, 820);
    shell = new HostShell(*fx.c, nullptr, window.get());
    shell->resize(window->size());
    window->show();
    spin();
  }
  void TearDown() override {
    // The shell refers to the controller and is owned by the window, so the window goes while the
    // controller still exists. The clock belongs to the same fixture and is taken back last.
    window.reset();
    spin();
    QelMotion::setClock(nullptr);
  }
  // A is registered first, which makes it the device that stands in when nobody holds the mode. A
  // failed ASSERT here ends only this helper, not the test that called it.
  void twoSessions() {
    ASSERT_TRUE(fx.ctx().sessions->registerSession("A", "Tab A", "127.0.0.1"));
    ASSERT_TRUE(fx.ctx().sessions->registerSession("B", "Tab B", "127.0.0.1"));
  }
  // Re-reads the controller as a change notification would.
  void changed() {
    emit fx.c->changed();
    spin();
  }
  // Counts the screen moves asked for by the user interface since the test began. The count is
  // never reset, so an unchanged number means that no further move was made.
  int movesOfScreen() const {
    int n = 0;
    for (const QString& l : fx.nativeLines) n += l.contains(QStringLiteral("setScreenDevice[ui]")) ? 1 : 0;
    return n;
  }

  links_test::ControllerFixture fx;
  std::unique_ptr<QWidget> window;
  // Owned by the window, so it must not be used after the window is reset.
  HostShell* shell = nullptr;
};

// A pick always changes which device is shown as active, but it moves a stream only if the current
// mode is the screen and another device holds it.
TEST_F(HostShellTest, PickingADeviceMovesOnlyARunningScreenAndSurvivesAModeChange) {
  EXPECT_EQ(shell->activeDevice(), std::nullopt) << "nothing connected";
  twoSessions();
  ASSERT_TRUE(fx.ctx().sessions->acquire(StreamFunction::screen, "B"));
  changed();
  EXPECT_EQ(shell->activeDevice(), id("B"));

  shell->setActiveDevice(id("B"));
  spin();
  EXPECT_EQ(movesOfScreen(), 0) << "the holder itself is picked: nothing moves";

  shell->setActiveDevice(id("A"));
  EXPECT_EQ(shell->activeDevice(), id("A"));
  // The active device changes at once, while the request to move the stream is logged later, so
  // the test has to wait for it.
  ASSERT_TRUE(runUntil([&] { return movesOfScreen() == 1; }));

  shell->setMode(QelMode::camera);
  EXPECT_EQ(shell->activeDevice(), id("A")) << "nobody holds the camera: the pick stays";
  shell->setActiveDevice(id("B"));
  spin();
  // Still the one move from before: the pick of B under the camera mode added none.
  EXPECT_EQ(movesOfScreen(), 1) << "the camera mode does not move the screen";
}

// The banner lies over the workspace instead of taking room in the layout. The geometries taken
// here, before any notice, are what each later state is compared with.
TEST_F(HostShellTest, ANoticeComesAndGoesWithoutMovingTheLeftColumnOrTheWorkspace) {
  const QRect left = shell->controlPanel()->geometry();
  const QRect workspace = shell->workspace()->geometry();
  EXPECT_EQ(left.width(), ControlPanel::kWidth);
  auto* banner = shell->noticeBanner();
  // The line height comes from the banner's own font, so the check for clipped lines holds for
  // whatever font the machine has.
  const int line = QFontMetrics(banner->textView()->textFont()).lineSpacing();
  const QString words = QStringLiteral("Tab X đã kết nối qua Wi-Fi và đang phát màn hình cùng camera ");

  // Each notice is shown whole or cut with an ellipsis, inside the banner, never past 520.
  struct Case {
    const char* what;
    QString text;
    int lines;     // at least this many lines
    bool cut;      // a line ends with an ellipsis
    bool narrow;   // narrower than the maximum
  };
  // 120 wide letters without a space cannot fit on two lines by breaking between words, so the
  // text has to be broken within the name and cut.
  const QString unbroken = QStringLiteral("Tab “") + QString(120, QLatin1Char('W')) + QStringLiteral("” đã kết nối");
  // Four words with spaces are followed by 150 letters without one, so both ways of breaking are
  // met in right-to-left text.
  const QString rtl = QString::fromUtf8("\u05D8\u05D0\u05D1\u05DC\u05D8 ").repeated(4) +
                      QString::fromUtf8("\u05D8\u05D0\u05D1\u05DC\u05D8").repeated(30);
  const std::vector<Case> cases = {
      {"short", QStringLiteral("Tab X đã kết nối qua Wi-Fi"), 1, false, true},
      {"two lines at 520, one at the column's width", words + words, 2, false, false},
      {"a long name without spaces", unbroken, 2, true, false},
      {"right to left without spaces", rtl, 2, true, false},
      {"past the cap, with markup", QString(2000, QLatin1Char('x')) + QStringLiteral(" <b>bold</b>"), 1, true, false},
      {"empty", QString(), 1, false, true},
  };
  // If the workspace were narrower, it could limit the banner's width by itself and the checks
  // against the maximum would prove nothing.
  ASSERT_GT(shell->workspace()->width(), NoticeBanner::kMaxWidth + 200) << "the column is wider than the banner";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fx.ctx().showNotice(c.text, 60'000, true);
    changed();
    ASSERT_TRUE(banner->isVisible());
    NoticeText* text = banner->textView();
    const QStringList lines = text->lines();
    EXPECT_GE(lines.size(), c.lines);
    EXPECT_LE(banner->width(), NoticeBanner::kMaxWidth);
    // A short text gets a banner of its own size; a long one fills the maximum exactly.
    EXPECT_EQ(banner->width() < NoticeBanner::kMaxWidth, c.narrow);
    // The text view must be high enough for the lines it reports, or the last would be drawn only
    // in part.
    EXPECT_GE(text->height(), int(lines.size()) * line) << "a line is clipped";
    EXPECT_TRUE(QRect(QPoint(0, 0), banner->size()).contains(text->geometry())) << "the text leaves the banner";
    const QFontMetrics m(text->textFont());
    bool cut = false;
    // Each line is measured as it is shown, with its ellipsis if it has one. One cut line is
    // enough to count the notice as cut.
    for (const QString& l : lines) {
      EXPECT_LE(m.horizontalAdvance(l), text->width()) << l.toStdString();
      cut = cut || l.endsWith(QChar(0x2026));
    }
    EXPECT_EQ(cut, c.cut);
    EXPECT_EQ(banner->geometry().center().x(), shell->workspace()->geometry().center().x()) << "centred";
    // It lies over the workspace's top, which keeps its place; so does a toast.
    EXPECT_EQ(shell->workspace()->geometry(), workspace) << "the notice pushes the workspace";
    EXPECT_TRUE(workspace.contains(banner->geometry()));
    EXPECT_EQ(banner->y(), workspace.top() + HostShell::kBannerInset);
    EXPECT_EQ(shell->controlPanel()->geometry(), left);
    // The same text is tried as a toast, which has to leave the workspace in place too. It is
    // removed at once so that it does not lie over the next case.
    app::ui::QelToast::show(shell, c.text);
    spin();
    EXPECT_EQ(shell->workspace()->geometry(), workspace) << "the toast pushes the workspace";
    app::ui::QelToast::removeNow();
    // Closing has to end the notice in the controller and not only hide the banner; otherwise the
    // next change would bring it back.
    QTest::mouseClick(banner->closeButton(), Qt::LeftButton);
    spin();
    EXPECT_FALSE(fx.c->notice().has_value()) << "dismissed on the controller";
  }
  EXPECT_EQ(shell->controlPanel()->geometry(), left);
}

// The button belongs to the notice: a press runs the action once and ends the notice, and the next
// notice without an action must not inherit it.
TEST_F(HostShellTest, ANoticesButtonRunsItsActionOnceAndEndsTheNotice) {
  auto* banner = shell->noticeBanner();
  int runs = 0;
  fx.ctx().showActionNotice(QStringLiteral("Tablet đang chia sẻ mạng qua USB."), 60'000, QStringLiteral("Hạ ưu tiên"),
                            [&] { ++runs; });
  changed();
  ASSERT_TRUE(banner->isVisible());
  QelButton* action = banner->actionButton();
  ASSERT_TRUE(action->isVisible());
  EXPECT_EQ(action->label(), "Hạ ưu tiên");
  // Child geometry is relative to the banner, so its own rectangle starts at (0, 0) for this
  // comparison.
  const QRect box(QPoint(0, 0), banner->size());
  EXPECT_TRUE(box.contains(action->geometry()));
  EXPECT_FALSE(action->geometry().intersects(banner->textView()->geometry())) << "the button covers the text";
  EXPECT_FALSE(action->geometry().intersects(banner->closeButton()->geometry()));
  QTest::mouseClick(action, Qt::LeftButton);
  spin();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(fx.c->notice().has_value());
  // A later notice without an action shows no button.
  fx.ctx().showNotice(QStringLiteral("Tab X đã kết nối qua Wi-Fi"), 60'000, false);
  changed();
  ASSERT_TRUE(banner->isVisible());
  EXPECT_FALSE(banner->actionButton()->isVisible());
}

// Until the status is read, both drivers count as unknown and not as missing, which is why the
// first row expects no notice although both flags are false.
TEST(DriverNoticeTest, NamesTheMissingDriversOnceTheirStatusIsRead) {
  struct Case {
    bool read, display, hid;
    const char* text;  // null: no notice
  } cases[] = {
      {false, false, false, nullptr},
      {true, true, true, nullptr},
      {true, false, true, "QEL's virtual display driver is missing: the tablet only mirrors the main screen."},
      {true, true, false, "QEL's touch driver is missing: touch and pen on the tablet do not control the PC."},
      {true, false, false,
       "QEL's virtual display and touch drivers are missing: the tablet only mirrors the main screen, and its touch "
       "and pen do not control the PC."},
  };
  testing_support::English english;
  for (const Case& c : cases) {
    const auto text = HostShell::driverNotice(c.read, c.display, c.hid);
    EXPECT_EQ(text, c.text ? std::optional<QString>(QString::fromUtf8(c.text)) : std::nullopt)
        << c.read << c.display << c.hid;
  }
}

// The test controller runs without the drivers: once it has read their status, the window says
// so; the controller's own notices go first, and a closed driver notice stays closed.
TEST_F(HostShellTest, MissingDriversShowANoticeUntilItIsClosed) {
  // The controller has not been started, so no driver status can have been read.
  EXPECT_FALSE(shell->noticeBanner()->isVisible()) << "nothing is said before the status is read";
  ASSERT_TRUE(fx.start());
  // The status text starts as this placeholder and changes once the drivers have been read, which
  // happens some time after the start.
  ASSERT_TRUE(runUntil([&] { return fx.c->driverStatusText() != QStringLiteral("Đang kiểm tra..."); }));
  changed();
  const DriverInfo drivers = fx.c->driverInfo();
  const auto expected = HostShell::driverNotice(true, drivers.vddInstalled, drivers.hidInstalled);
  // Stops here if there is nothing to show, since the text is taken out of the optional below.
  ASSERT_TRUE(expected) << "the fixture has both drivers";
  auto* banner = shell->noticeBanner();
  EXPECT_TRUE(banner->isVisible());
  EXPECT_EQ(banner->text(), *expected);

  // The controller's notice covers the driver notice without ending it. The first close removes
  // only the upper one, and the second closes the driver notice itself.
  fx.ctx().showNotice(QStringLiteral("Tab X đã kết nối"), 60'000, true);
  changed();
  EXPECT_EQ(banner->text(), QStringLiteral("Tab X đã kết nối"));
  QTest::mouseClick(banner->closeButton(), Qt::LeftButton);
  spin();
  EXPECT_EQ(banner->text(), *expected) << "back to the driver notice";
  QTest::mouseClick(banner->closeButton(), Qt::LeftButton);
  spin();
  EXPECT_FALSE(banner->isVisible());
  // Reading the controller again with the same driver state must not reopen what the user closed.
  changed();
  EXPECT_FALSE(banner->isVisible()) << "closed until the drivers change";
}

// A damaged trust list: the banner says so and its button offers a fresh list; the press starts
// one and the offer goes.
TEST_F(HostShellTest, ADamagedListIsOfferedAFreshOneOnTheBanner) {
  const QString entry = QString::fromLatin1(app::WdTrustStore::kEntryKey);
  QelButton* action = shell->noticeBanner()->actionButton();
  EXPECT_FALSE(action->isVisible());
  // The entry is not valid JSON and is in place before the start, so the controller meets it on
  // its first read.
  fx.secrets.entries[entry] = "{broken";
  ASSERT_TRUE(fx.start());
  // The notice names the damaged entry by its key, and that is how the test tells it from other
  // notices.
  ASSERT_TRUE(runUntil([&] { return shell->noticeBanner()->text().contains(entry); }));
  ASSERT_TRUE(action->isVisible());
  EXPECT_EQ(action->label(), fx.c->notice()->actionLabel);
  const QRect left = shell->controlPanel()->geometry();

  QTest::mouseClick(action, Qt::LeftButton);
  // The fresh list is an empty JSON object and is written some time after the press, so the test
  // waits for the store to change.
  ASSERT_TRUE(runUntil([&] { return fx.secrets.entries.at(entry) == "{}"; }));
  changed();
  EXPECT_FALSE(action->isVisible());
  // The text that follows names an entry that begins with the old key and ".corrupt-".
  EXPECT_TRUE(shell->noticeBanner()->text().contains(entry + QStringLiteral(".corrupt-")))
      << shell->noticeBanner()->text().toStdString();
  EXPECT_EQ(shell->controlPanel()->geometry(), left);
}

// The width is written as 300 and not as the constant, so a change of the constant is noticed. A
// wider window leaves the column and the workspace's left edge where they are, 12 apart.
TEST_F(HostShellTest, ControlPanelStaysExactly300Wide) {
  for (const QSize size : {QSize(880, 720), QSize(1200, 820), QSize(2400, 1400)}) {
    window->resize(size);
    shell->resize(size);
    spin();
    EXPECT_EQ(shell->controlPanel()->width(), 300) << size.width();
    EXPECT_EQ(shell->controlPanel()->x(), HostShell::kMargin);
    EXPECT_EQ(shell->workspace()->x(), HostShell::kMargin + 300 + 12);
  }
}

TEST_F(HostShellTest, ModeTabsSwitchTheModeWithAClickOnlyWhenNotSelected) {
  int clicks = 0;
  // The sink refers to a local variable and is shared by the process, so it has to be taken off
  // again before the test returns.
  QelHaptics::setSink([&] { ++clicks; });
  auto* tabs = shell->controlPanel()->tabs();
  EXPECT_EQ(tabs->tab(QelMode::display)->objectName(), "tab-display");
  EXPECT_EQ(tabs->tab(QelMode::audio)->objectName(), "tab-audio");
  EXPECT_TRUE(tabs->tab(QelMode::display)->isChecked());

  // A click on the selected tab changes nothing and gives no haptic click.
  QTest::mouseClick(tabs->tab(QelMode::display), Qt::LeftButton);
  EXPECT_EQ(clicks, 0);
  EXPECT_EQ(shell->mode(), QelMode::display);

  QTest::mouseClick(tabs->tab(QelMode::camera), Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(shell->mode(), QelMode::camera);
  EXPECT_TRUE(tabs->tab(QelMode::camera)->isChecked());
  EXPECT_FALSE(tabs->tab(QelMode::display)->isChecked());
  QelHaptics::setSink(nullptr);
}

// Every mode's title fits its tab in both languages, whichever tab is selected, also when the
// language changes after the tabs are made.
TEST_F(HostShellTest, ModeTitlesAreShownWhole) {
  // The language is one flag for the whole process. It is kept here and put back at the end,
  // because the loops leave it changed.
  const bool was = S::english;
  for (const bool english : {false, true}) {
    for (const QelMode selected : {QelMode::display, QelMode::camera, QelMode::audio}) {
      S::english = english;
      // A panel of its own for each language and selection, so the titles are laid out from the
      // start in that state.
      ControlPanel panel(selected, {});
      panel.resize(ControlPanel::kWidth, 600);
      panel.show();
      spin();
      for (const bool switched : {false, true}) {
        if (switched) {
          // Changes to the language the panel was not made in. The flag alone tells nobody, so the
          // event goes to the application and spin() lets the widgets take it in.
          S::english = !english;
          QEvent change(QEvent::LanguageChange);
          QCoreApplication::sendEvent(qApp, &change);
          spin();
        }
        for (const QelMode m : {QelMode::display, QelMode::camera, QelMode::audio}) {
          ModeTab* tab = panel.tabs()->tab(m);
          // A title cut to fit would differ from the full one, so equality shows that it is whole.
          EXPECT_EQ(tab->shownTitle(), modeTitle(m))
              << (S::english ? "English" : "Vietnamese") << (switched ? " after the switch" : "") << ", "
              << modeName(m).toStdString() << " at " << tab->width();
          EXPECT_EQ(tab->accessibleName(), modeTitle(m));
        }
      }
    }
  }
  S::english = was;
}

TEST_F(HostShellTest, TabTooltipAppearsAfter300ms) {
  auto* tab = shell->controlPanel()->tabs()->tab(QelMode::camera);
  // There is no real pointer in the test, so the enter and leave events are made by hand and sent
  // straight to the tab.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QCoreApplication::sendEvent(tab, &enter);
  // 299 and then 1 ms pin the delay to exactly 300.
  fx.advance(299);
  EXPECT_FALSE(tab->tooltipDue());
  fx.advance(1);
  EXPECT_TRUE(tab->tooltipDue());
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(tab, &leave);
  // Leaving takes effect at once, without any time passing.
  EXPECT_FALSE(tab->tooltipDue());
}

TEST_F(HostShellTest, WindowButtonsMinimiseMaximiseAndClose) {
  auto* bar = shell->titleBar();
  EXPECT_EQ(bar->height(), 40);
  S::english = true;
  // A second bar is made while the flag says English, so its tooltips are English; the flag goes
  // back before the shell's own bar is checked in Vietnamese.
  QelTitleBar english(*fx.c);
  EXPECT_EQ(english.closeButton()->toolTip(), "Close");
  EXPECT_EQ(english.maximiseButton()->toolTip(), "Maximize / restore");
  S::english = false;
  EXPECT_EQ(bar->minimiseButton()->toolTip(), QStringLiteral("Thu nhỏ"));

  QTest::mouseClick(bar->maximiseButton(), Qt::LeftButton);
  // The buttons act on the window around the bar. Its state may change only after the window
  // system has answered, so each change is waited for.
  ASSERT_TRUE(runUntil([&] { return window->isMaximized(); }));
  QTest::mouseDClick(bar->dragArea(), Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] { return !window->isMaximized(); })) << "a double click on the drag area restores";

  QTest::mouseClick(bar->minimiseButton(), Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] { return window->isMinimized(); }));
  // Brings the window back so that the close button can be tried on a window that is shown.
  window->showNormal();

  auto* close = bar->closeButton();
  // Without the pointer the fill is fully transparent. On hover the colour and the alpha are
  // checked apart, because rgb() leaves the alpha out.
  EXPECT_EQ(close->hoverFill().alpha(), 0);
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QCoreApplication::sendEvent(close, &enter);
  EXPECT_EQ(close->hoverFill().rgb(), QColor(0xD7, 0x19, 0x21).rgb());
  EXPECT_NEAR(close->hoverFill().alphaF(), 0.2, 0.01);
  QTest::mouseClick(close, Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] { return !window->isVisible(); }));
}

}  // namespace
}  // namespace app::ui
