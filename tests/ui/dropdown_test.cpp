// The dropdown and its pill: measures and timings (tables), placement of the grown panel, fades in
// thirds, keyboard and mouse picks, the close after a pick, inert triggers; and the popover's
// rounded clip.
#include "app/ui/kit/controls/qel_dropdown.h"
#include "app/ui/kit/buttons/segmented_toggle.h"
#include "app/ui/kit/popover.h"
#include "app/ui/motion/feedback/qel_press.h"
#include "app/ui/theme/qel_colors.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QTest>

#include <vector>

namespace app::ui {
namespace {

// The measures are checked as plain functions, without a widget. A list's last row has to be fully
// in when the opening ends, so the duration follows from the row timing: row n-1 starts at 60 +
// 30(n-1) ms and takes 90 more, which gives 120 + 30n.
TEST(DropdownMath, DurationsHeightsAndThirds) {
  struct Timing {
    int n, openMs;
  };
  // Three items give 120 + 90 = 210 ms and ten give 420. Two would give 180, so the floor of 200
  // ms applies there and below, also for an empty list.
  for (const Timing& t : std::vector<Timing>{{0, 200}, {1, 200}, {2, 200}, {3, 210}, {4, 240}, {10, 420}})
    EXPECT_EQ(QelDropdownMath::openMs(t.n), t.openMs) << t.n << " items";

  // With a trigger of 28 the heights here come to 35 plus 30 for each row: 275 for eight rows, 65
  // for one and 95 for two.
  EXPECT_EQ(QelDropdownMath::fullHeight(28, 8), 275);
  EXPECT_EQ(QelDropdownMath::leastHeight(28, 1), 65) << "a single row always shows in full";
  EXPECT_EQ(QelDropdownMath::leastHeight(28, 8), 95) << "never fewer than two rows";

  struct Step {
    double x, q;
  };
  // Opacity steps down to the last third reached and is held within 0 and 1. A value just short of
  // a step, such as 0.33 or 0.99, stays on the step below, while exactly 1/3 already counts.
  for (const Step& s : std::vector<Step>{
           {-0.5, 0}, {0, 0}, {0.33, 0}, {1.0 / 3, 1.0 / 3}, {0.5, 1.0 / 3}, {2.0 / 3, 2.0 / 3}, {0.99, 2.0 / 3}, {1, 1}})
    EXPECT_DOUBLE_EQ(QelDropdownMath::thirds(s.x), s.q) << s.x;

  // Row i starts 60 + 30 i ms into the opening and is in after 90 more.
  EXPECT_DOUBLE_EQ(QelDropdownMath::rowOpacity(60, 0), 0);
  // 40 of row 0's 90 ms have passed, which is 0.44 and steps down to 1/3.
  EXPECT_DOUBLE_EQ(QelDropdownMath::rowOpacity(100, 0), 1.0 / 3);
  // Row 1 started at 90 ms, so it is 10 of 90 ms in, still below the first third.
  EXPECT_DOUBLE_EQ(QelDropdownMath::rowOpacity(100, 1), 0);
  // Row 9 starts at 60 + 270 = 330 ms and needs 90 more, exactly the 420 ms of a ten-row opening.
  EXPECT_DOUBLE_EQ(QelDropdownMath::rowOpacity(420, 9), 1) << "the last of ten rows is in when the opening ends";
  EXPECT_DOUBLE_EQ(QelDropdownMath::dividerOpacity(80), 2.0 / 3);
}

// In these cases the side with more room wins and a tie goes down. The height is the full one cut
// to that side's room, but not below the least height, even if the panel then needs more than the
// room there is.
TEST(DropdownMath, OpensTowardsTheRoomAndScrollsWhenShort) {
  struct Case {
    const char* name;
    int above, below, n;
    bool up;
    int height;
  };
  const std::vector<Case> cases = {
      {"little below, much above", 400, 150, 8, true, 275},
      {"little on both sides, more below", 100, 150, 8, false, 150},
      {"room below", 50, 500, 8, false, 275},
      {"equal room stays down", 100, 100, 8, false, 100},
      {"no room at all still shows two rows", 10, 20, 8, false, 95},
      {"one row shows in full", 5, 10, 1, false, 65},
  };
  // The table states the room on each side, which is easier to read than positions; the loop turns
  // it back into the arguments of place().
  for (const Case& c : cases) {
    // above = top + 28 - 8; below = H - top - 8.
    const int top = c.above - 20;
    // For 400 above and 150 below, top is 380 and the window 538 high. The smallest rooms give a
    // negative top, which the function has to accept.
    const int windowH = c.below + top + 8;
    const auto p = QelDropdownMath::place(top, 28, windowH, c.n);
    EXPECT_EQ(p.up, c.up) << c.name;
    EXPECT_EQ(p.height, c.height) << c.name;
  }
}

// Values need not be unique: of the two options with value 2 the earlier one gives the label. An
// unknown value falls back to the first option, and without options there is nothing to fall back
// to.
TEST(DropdownPill, LabelIsTheMatchingOptionsElseTheFirstElseEmpty) {
  const QList<QelDropdownPill::Option> opts = {{1, QStringLiteral("One")}, {2, QStringLiteral("Two")},
                                               {2, QStringLiteral("Two again")}};
  EXPECT_EQ(QelDropdownPill::labelFor(2, opts), QStringLiteral("Two"));
  EXPECT_EQ(QelDropdownPill::labelFor(7, opts), QStringLiteral("One"));
  EXPECT_EQ(QelDropdownPill::labelFor(7, {}), QString());
}

// Runs real dropdowns in a 400 by 600 window on a clock that the test moves by hand, so that
// states in the middle of an animation can be checked exactly. Picks and haptic clicks are
// recorded for the tests to compare.
class DropdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::qtApp();
    // Clock, reduced motion, colours and haptic sink are shared by the whole process, so each test
    // sets them before it makes a widget.
    QelMotion::setClock(&clock);
    QelMotion::setReduced(false);
    QelColors::use(false);
    QelHaptics::setSink([this] { ++haptics; });
    window = std::make_unique<QWidget>();
    window->resize(400, 600);
  }
  void TearDown() override {
    // The window takes its dropdowns with it and must go first, while the clock and the sink they
    // may still use are in place. Only then are the shared pointers to this fixture's members
    // taken back; left set, they would dangle in the next test.
    window.reset();
    testing_support::spin();
    QelHaptics::setSink(nullptr);
    QelMotion::setReduced(false);
    QelMotion::setClock(nullptr);
  }

  // Values are ten times the row number, so a test that mixes up rows and values fails: row 1
  // reports 10.
  static QList<QelDropdownItem> items(int n) {
    QList<QelDropdownItem> out;
    for (int i = 0; i < n; ++i) out.append({i * 10, QStringLiteral("Item %1").arg(i)});
    return out;
  }

  // A dropdown with n items whose value is that of item `value` at (x, y); width 0 takes its own.
  QelDropdown* make(int n, int value, int x, int y, bool expand, int width = 0) {
    QelDropdown::Options o;
    o.items = items(n);
    // Callers pass a row number, which becomes that row's value here.
    o.value = value * 10;
    o.label = QStringLiteral("Mode");
    o.expand = expand;
    o.minWidth = 150;
    o.onChanged = [this](const QVariant& v) { picks.push_back(v.toInt()); };
    return place(new QelDropdown(o, window.get()), x, y, width);
  }

  // The trigger is 28 high throughout, the number on which the expected panel heights rest. The
  // window is shown and the events run before the dropdown is returned, so its geometry is settled
  // when a test clicks.
  QelDropdown* place(QelDropdown* dd, int x, int y, int width = 0) {
    dd->setGeometry(x, y, width > 0 ? width : dd->sizeHint().width(), 28);
    dd->show();
    window->show();
    testing_support::spin();
    return dd;
  }

  // The click goes to the tap detector inside the dropdown, since that child and not the dropdown
  // itself takes the mouse.
  static void clickTrigger(QelDropdown* dd) { QTest::mouseClick(dd->findChild<app::QelTapDetector*>(), Qt::LeftButton); }

  // Tells whether a key was used. An ignored key press travels on to the parent widgets, so false
  // means that none of those reached took it either.
  static bool keyAccepted(QWidget* target, int key) {
    QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &e);
    return e.isAccepted();
  }

  testing_support::ManualClock clock;
  std::unique_ptr<QWidget> window;
  // Holds the values of the picked items in order, not their rows.
  std::vector<int> picks;
  int haptics = 0;
};

// The panel grows out of the trigger and keeps one edge on it: the top when it opens down, the
// bottom when it opens up. A bare dropdown lines up on the right edge instead of the left.
TEST_F(DropdownTest, PanelGrowsFromTheTriggerOnTheSideWithRoom) {
  struct Case {
    const char* name;
    bool expand;
    int x, y, width, n;
    bool up;
    QRect panel;  // fully open, in window coordinates
  };
  // The second trigger ends at 540 + 28 = 568 and has only 600 - 540 - 8 = 52 below, so its 275
  // high panel starts at 293. The third case's x of 0 is a placeholder, because the trigger's
  // width comes from its size hint.
  const std::vector<Case> cases = {
      {"framed, downwards from its top-left", true, 20, 40, 200, 3, false, {20, 40, 200, 125}},
      {"framed near the bottom, upwards to its bottom-left", true, 20, 540, 200, 8, true, {20, 568 - 275, 200, 275}},
      {"bare, minWidth wide from its right edge", false, 300, 40, 0, 2, false, {0, 40, 150, 95}},
  };
  for (const Case& c : cases) {
    QelDropdown* dd = make(c.n, 0, c.x, c.y, c.expand, c.width);
    clickTrigger(dd);
    ASSERT_NE(dd->panel(), nullptr) << c.name;
    EXPECT_EQ(dd->opensUp(), c.up) << c.name;
    // No time has passed since the click, so the panel exists but has not grown yet.
    EXPECT_EQ(dd->panel()->height(), 28) << c.name << ": starts at the trigger's height";
    // A little more than the duration, so the animation has surely reached its end.
    clock.advance(QelDropdownMath::openMs(c.n) + 16);
    QRect want = c.panel;
    // moveRight() shifts the rectangle and keeps its width of 150, so the placeholder x is
    // replaced by the one that meets the trigger's right edge.
    if (!c.expand) want.moveRight(dd->geometry().right());
    EXPECT_EQ(dd->panel()->geometry(), want) << c.name;
    if (c.up) EXPECT_EQ(dd->panel()->geometry().bottom(), dd->geometry().bottom()) << c.name;
    else EXPECT_EQ(dd->panel()->geometry().top(), dd->geometry().top()) << c.name;
    dd->close();
    // Closing takes 220 ms. The dropdown is then deleted, so the next case starts with an empty
    // window.
    clock.advance(240);
    EXPECT_EQ(dd->panel(), nullptr) << c.name;
    delete dd;
  }
}

TEST_F(DropdownTest, OpeningFadesInThirdsAndEndsAfterTheFormulaDuration) {
  QelDropdown* dd = make(3, 1, 20, 40, true, 200);
  clickTrigger(dd);
  // Row 0 is 36 of its 90 ms in, 0.4, which shows as 1/3. Row 1 started at 90 and is only 6 ms in,
  // so it is still invisible.
  clock.advance(96);  // e = 96 ms of 210
  EXPECT_DOUBLE_EQ(dd->dividerOpacityNow(), 2.0 / 3);
  EXPECT_DOUBLE_EQ(dd->rowOpacityNow(0), 1.0 / 3);
  EXPECT_DOUBLE_EQ(dd->rowOpacityNow(1), 0);
  EXPECT_GT(dd->panel()->height(), 28);
  EXPECT_LT(dd->panel()->height(), 125);
  // Now at 208 ms, just short of 210; the next 16 ms carry it past the end.
  clock.advance(112);
  EXPECT_LT(dd->value(), 1);
  clock.advance(16);
  EXPECT_DOUBLE_EQ(dd->value(), 1);
  EXPECT_DOUBLE_EQ(dd->rowOpacityNow(2), 1);

  // Pixel probe: the accent pill sits behind the selected row, the panel's surface behind the others.
  const QImage shot = window->grab().toImage();
  // The probes lie at half the height of a 30 high row and are mapped to the window, because the
  // picture is of the whole window.
  const QPoint onPill = dd->panel()->row(1)->mapTo(window.get(), QPoint(5, 15));
  const QPoint offPill = dd->panel()->row(2)->mapTo(window.get(), QPoint(5, 15));
  EXPECT_EQ(QColor(shot.pixel(onPill)).rgb(), QelColors::accent().rgb());
  EXPECT_EQ(QColor(shot.pixel(offPill)).rgb(), QelColors::bgSurface().rgb());

  // Closing: everything is gone after 45 % of the 220 ms; the panel after all of them.
  dd->close();
  EXPECT_TRUE(dd->closing());
  // 45 % of 220 ms is 99, so at 112 the rows are gone while the panel is still shrinking. At 224
  // it has been removed.
  clock.advance(112);
  EXPECT_DOUBLE_EQ(dd->rowOpacityNow(0), 0);
  EXPECT_NE(dd->panel(), nullptr);
  clock.advance(112);
  EXPECT_EQ(dd->panel(), nullptr);
  EXPECT_FALSE(dd->closing());
}

// Keys go to the panel, not to the trigger. The keyboard row starts from the selected one, stops
// at both ends without wrapping, and becomes the selection only with Return.
TEST_F(DropdownTest, KeyboardMovesWithinTheListPicksAndEscapes) {
  QelDropdown* dd = make(3, 1, 20, 40, true, 200);
  clickTrigger(dd);
  QWidget* panel = dd->panel();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(dd->selected(), 1);
  EXPECT_TRUE(keyAccepted(panel, Qt::Key_Down));
  EXPECT_EQ(dd->keyboardRow(), 2);
  EXPECT_TRUE(keyAccepted(panel, Qt::Key_Down));
  EXPECT_EQ(dd->keyboardRow(), 2) << "stays on the last row";
  // Three steps up from row 2 give 1, 0 and 0 again.
  for (int i = 0; i < 3; ++i) keyAccepted(panel, Qt::Key_Up);
  EXPECT_EQ(dd->keyboardRow(), 0) << "stays on the first row";
  EXPECT_FALSE(keyAccepted(panel, Qt::Key_A)) << "other keys pass on";

  EXPECT_TRUE(keyAccepted(panel, Qt::Key_Return));
  EXPECT_EQ(picks, std::vector<int>{0});
  EXPECT_EQ(haptics, 1);
  EXPECT_EQ(dd->selected(), 0);
  // The pick waits 160 ms and the closing takes 220, so 380 ms are enough.
  clock.advance(400);
  EXPECT_EQ(dd->panel(), nullptr);

  // Escape closes without a pick.
  clickTrigger(dd);
  // Only 16 ms in, the panel is still opening: Escape has to work before the opening has ended.
  clock.advance(16);
  keyAccepted(dd->panel(), Qt::Key_Escape);
  EXPECT_TRUE(dd->closing());
  clock.advance(240);
  EXPECT_EQ(dd->panel(), nullptr);
  EXPECT_EQ(picks, std::vector<int>{0});
}

// A pick reports its value at once and leaves the panel open for 160 ms before it closes. Picking
// the selected row still calls back, but without the haptic click.
TEST_F(DropdownTest, PickCallsBackOnceAndClosesAfter160Ms) {
  QelDropdown* dd = make(3, 1, 20, 40, true, 200);
  clickTrigger(dd);
  clock.advance(224);
  // The selected row again: the same value, no haptic click.
  QTest::mouseClick(dd->panel()->row(1), Qt::LeftButton);
  EXPECT_EQ(picks, std::vector<int>{10});
  EXPECT_EQ(haptics, 0);
  // 159 and then 1 ms pin the delay from both sides.
  clock.advance(159);
  EXPECT_FALSE(dd->closing());
  clock.advance(1);
  EXPECT_TRUE(dd->closing());
  // The panel still exists and can be clicked while it closes, so the dropdown itself has to
  // refuse the pick.
  QTest::mouseClick(dd->panel()->row(2), Qt::LeftButton);
  EXPECT_EQ(picks, std::vector<int>{10}) << "a pick while closing is ignored";
  clock.advance(224);
  EXPECT_EQ(dd->panel(), nullptr);

  // Another row: a haptic click and the pill slides there over 120 ms.
  clickTrigger(dd);
  clock.advance(224);
  QTest::mouseClick(dd->panel()->row(2), Qt::LeftButton);
  EXPECT_EQ(picks, (std::vector<int>{10, 20}));
  EXPECT_EQ(haptics, 1);
  // The pill goes from row 1 at 30 to row 2 at 60 in 120 ms: it is under way after 64 ms and there
  // after 128, before the 160 ms are over.
  clock.advance(64);
  EXPECT_GT(dd->panel()->pillTop(), 30);
  EXPECT_LT(dd->panel()->pillTop(), 60);
  clock.advance(64);
  EXPECT_DOUBLE_EQ(dd->panel()->pillTop(), 60);
  // A second pick restarts the 160 ms.
  QTest::mouseClick(dd->panel()->row(0), Qt::LeftButton);
  // The earlier pick was 128 ms before this one. Had its timer gone on, closing would have begun
  // 32 ms after the second pick, well within these 100.
  clock.advance(100);
  EXPECT_FALSE(dd->closing());
  clock.advance(60);
  EXPECT_TRUE(dd->closing());
}

TEST_F(DropdownTest, BarrierAndHeadClicksClose) {
  QelDropdown* dd = make(3, 0, 20, 40, true, 200);
  clickTrigger(dd);
  clock.advance(224);
  // The point is in the panel but below its 28 high head, whose click would close it.
  QTest::mouseClick(dd->panel(), Qt::LeftButton, {}, QPoint(2, 60));
  EXPECT_FALSE(dd->closing()) << "a click on the panel stays there";
  // The panel's parent reaches over the window and catches clicks outside the panel. Any such
  // press should close, so the right button is used here.
  QTest::mouseClick(dd->panel()->parentWidget(), Qt::RightButton, {}, QPoint(390, 590));
  EXPECT_TRUE(dd->closing());
  clock.advance(224);

  clickTrigger(dd);
  clock.advance(224);
  QTest::mouseClick(dd->panel()->head(), Qt::LeftButton);
  EXPECT_TRUE(dd->closing());
  EXPECT_TRUE(picks.empty());
}

// Without items or when disabled, the trigger is dimmed, keeps the plain arrow and opens neither
// by click nor by a direct call of open().
TEST_F(DropdownTest, InertTriggersDoNotOpen) {
  struct Case {
    const char* name;
    int n;
    bool enabled;
  };
  for (const Case& c : std::vector<Case>{{"no items", 0, true}, {"disabled", 3, false}}) {
    QelDropdown::Options o;
    o.items = items(c.n);
    o.label = QStringLiteral("Mode");
    o.enabled = c.enabled;
    QelDropdown* dd = place(new QelDropdown(o, window.get()), 20, 40);
    EXPECT_FALSE(dd->active()) << c.name;
    QColor muted = QelColors::textMuted();
    muted.setAlphaF(muted.alphaF() * 0.6);
    // rgba() includes the alpha, which is the part that differs here; rgb() would compare equal
    // without the dimming.
    EXPECT_EQ(dd->labelColour().rgba(), muted.rgba()) << c.name;
    EXPECT_EQ(dd->findChild<app::QelTapDetector*>()->cursor().shape(), Qt::ArrowCursor) << c.name;
    clickTrigger(dd);
    dd->open();
    EXPECT_EQ(dd->panel(), nullptr) << c.name;
    delete dd;
  }
}

TEST_F(DropdownTest, PillShowsTheMatchingLabelAndOpensOnTheFirstRowWhenNoneMatches) {
  const QList<QelDropdownPill::Option> opts = {{QStringLiteral("a"), QStringLiteral("Alpha")},
                                               {QStringLiteral("b"), QStringLiteral("Beta")}};
  QVariant got;
  auto* pill = new QelDropdownPill(QStringLiteral("zz"), opts, [&](const QVariant& v) { got = v; },
                                   {std::nullopt, true, true, 108}, window.get());
  place(pill, 20, 40, 200);
  // No option has the value "zz", so the pill shows the first label, and the open panel marks the
  // first row to agree with it.
  EXPECT_EQ(pill->label(), QStringLiteral("Alpha"));
  EXPECT_EQ(pill->options().maxWidth, 260);
  clickTrigger(pill);
  ASSERT_NE(pill->panel(), nullptr);
  EXPECT_EQ(pill->selected(), 0);
  QTest::mouseClick(pill->panel()->row(1), Qt::LeftButton);
  EXPECT_EQ(got, QVariant(QStringLiteral("b")));
  // The picked value is handed back as an owner would do after storing it, and the label follows.
  pill->setValue(got);
  EXPECT_EQ(pill->label(), QStringLiteral("Beta"));

  auto* empty = new QelDropdownPill(1, {}, [](const QVariant&) {}, {}, window.get());
  place(empty, 20, 100);
  EXPECT_EQ(empty->label(), QString());
  clickTrigger(empty);
  EXPECT_EQ(empty->panel(), nullptr);
}

// The click alone brings the panel to its full height of 125 and the pick moves the pill at once,
// both without the clock moving. advance(0) adds no time either, so the usual 160 ms wait is gone
// as well.
TEST_F(DropdownTest, ReducedMotionOpensAndClosesAtOnce) {
  QelMotion::setReduced(true);
  QelDropdown* dd = make(3, 0, 20, 40, true, 200);
  clickTrigger(dd);
  ASSERT_NE(dd->panel(), nullptr);
  EXPECT_EQ(dd->panel()->height(), 125);
  EXPECT_DOUBLE_EQ(dd->rowOpacityNow(2), 1);
  QTest::mouseClick(dd->panel()->row(2), Qt::LeftButton);
  EXPECT_DOUBLE_EQ(dd->panel()->pillTop(), 60);
  clock.advance(0);
  EXPECT_EQ(dd->panel(), nullptr);
  EXPECT_EQ(picks, std::vector<int>{20});
}

TEST_F(DropdownTest, DisposingWhileOpenTakesThePanelAndTimerAlong) {
  QelDropdown* dd = make(3, 0, 20, 40, true, 200);
  clickTrigger(dd);
  clock.advance(224);
  // The panel sits outside the dropdown's own small area. QPointer turns null as soon as the panel
  // is destroyed, so this shows that deleting the dropdown removes it without waiting for the
  // event loop.
  QPointer<QWidget> panel = dd->panel();
  QTest::mouseClick(dd->panel()->row(1), Qt::LeftButton);
  delete dd;
  EXPECT_TRUE(panel.isNull());
  EXPECT_EQ(clock.pendingTimers(), 0);
  // Goes past the 160 ms that the pick had started; a callback left behind would now reach a
  // deleted dropdown.
  clock.advance(500);
}

TEST_F(DropdownTest, PopoverContentIsClippedToTheRoundedPanel) {
  QelPopover::Options o;
  // Without padding the content reaches the panel's edges, so only the clip can keep red out of
  // the corners.
  o.padding = {};
  o.width = 200;
  auto* pop = new QelPopover(
      QelPopoverAlign::start, [](QelPopover*) { return new QLabel(QStringLiteral("Trigger")); },
      [](std::function<void()>) {
        auto* fill = new QLabel;
        fill->setStyleSheet(QStringLiteral("background: #ff0000"));
        fill->setMinimumSize(200, 120);
        return fill;
      },
      o, window.get());
  pop->setGeometry(50, 40, 100, 30);
  window->show();
  testing_support::spin();
  pop->open();
  clock.advance(208);
  const QImage shot = window->grab().toImage();
  const QRect r = pop->panel()->geometry();
  auto red = [&](QPoint p) { return QColor(shot.pixel(p)).rgb() == QColor(255, 0, 0).rgb(); };
  EXPECT_TRUE(red(r.center())) << "the content shows inside";
  // One pixel in from the corner is within the bounding rectangle but outside the curve.
  EXPECT_FALSE(red(r.topLeft() + QPoint(1, 1))) << "but not in the rounded corner";
  EXPECT_FALSE(red(r.bottomRight() - QPoint(1, 1)));
}

}  // namespace
}  // namespace app::ui
