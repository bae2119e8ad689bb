// The anchored popover: placement rules (a table), opening and closing on a manual clock, the
// menu rows, the trigger frame and the chevron.
#include "app/ui/kit/popover.h"
#include "app/ui/theme/qel_colors.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include "tests/ui/window_keys.h"

#include <vector>

namespace app::ui {
namespace {

using Align = QelPopoverAlign;

// The 14 are the 6 px gap to the trigger plus 8 px to the window edge. The preferred side wins if
// the estimate fits there, and otherwise the side with more room: preferring up with 150 above,
// 120 below and an estimate of 180 still opens up, but with only 100 above it opens down.
TEST(PopoverPlacement, OpensUpOrDownByRoom) {
  // The trigger is 30 high; room above = top - 14, room below = H - bottom - 14.
  struct Case {
    const char* name;
    double above, below;
    bool preferUp;
    // Counted as at most 380, the greatest height. With 390 below, an estimate of 1000 therefore
    // still fits and opens down, although there are 500 above.
    double estimate;
    bool up;
    double maxHeight;
  };
  const std::vector<Case> cases = {
      {"little room below, default estimate", 400, 100, false, 200, true, 380},
      {"enough below though more above", 400, 250, false, 200, false, 250},
      {"prefer up, more room above", 150, 120, true, 180, true, 150},
      {"prefer up, more room below", 100, 120, true, 180, false, 120},
      {"prefer up with room for the estimate", 200, 500, true, 180, true, 200},
      {"estimate taken as at most 380", 500, 390, false, 1000, false, 380},
      {"never lower than 80", 30, 20, false, 200, true, 80},
      {"never higher than 380", 10, 900, false, 200, false, 380},
  };
  for (const Case& c : cases) {
    // Works back from the wanted room to a position: 400 above puts the trigger's top at 414 and
    // its bottom at 444, and 100 below then makes the window 558 high.
    const QRectF anchor(100, c.above + 14, 80, 30);
    const QSizeF window(800, anchor.bottom() + c.below + 14);
    const auto p = QelPopoverGeometry::place(window, anchor, Align::start, 200, 0, c.preferUp, c.estimate);
    EXPECT_EQ(p.up, c.up) << c.name;
    EXPECT_DOUBLE_EQ(p.maxHeight, c.maxHeight) << c.name;
    // edgeY is the panel's edge next to the trigger, 6 px away from it, whichever way it opens.
    EXPECT_DOUBLE_EQ(p.edgeY, c.up ? anchor.top() - 6 : anchor.bottom() + 6) << c.name;
    // Content higher than any limit, so the height must be cut to maxHeight. The edge at the
    // trigger has to stay put while the far edge gives way.
    const QRectF r = p.rect(1000);
    EXPECT_DOUBLE_EQ(r.height(), c.maxHeight) << c.name;
    if (c.up) EXPECT_DOUBLE_EQ(r.bottom(), anchor.top() - 6) << c.name;
    else EXPECT_DOUBLE_EQ(r.top(), anchor.bottom() + 6) << c.name;
  }
}

TEST(PopoverPlacement, AlignsAndStaysInsideTheWindow) {
  struct Case {
    const char* name;
    Align align;
    QRectF anchor;
    // Without a width, start takes the content's width but at least the trigger's, so content of
    // 90 on a trigger of 150 gives 150. Center ignores the content and takes the trigger's width.
    std::optional<double> width;
    double content;
    double left, width_out;
  };
  // The panel keeps 8 px from both sides, so its right edge is at most 592. A start panel of 260
  // at x = 560 moves left to 592 - 260 = 332, and a width of 900 is cut to 600 - 16 = 584.
  const double W = 600;
  const std::vector<Case> cases = {
      {"start, left edges together", Align::start, {100, 10, 80, 30}, 200, 0, 100, 200},
      {"start near the right edge moves left", Align::start, {560, 10, 20, 30}, 260, 0, 332, 260},
      {"start content-sized near the right edge", Align::start, {500, 10, 40, 30}, std::nullopt, 300, 292, 300},
      {"start at least the trigger's width", Align::start, {100, 10, 150, 30}, std::nullopt, 90, 100, 150},
      {"start at the left edge", Align::start, {2, 10, 40, 30}, 100, 0, 8, 100},
      {"end, right edges together", Align::end, {300, 10, 100, 30}, 150, 0, 250, 150},
      {"end, 3 px from the right edge", Align::end, {497, 10, 100, 30}, 200, 0, 392, 200},
      {"end near the left edge moves right", Align::end, {180, 10, 50, 30}, 260, 0, 8, 260},
      {"center without width is the trigger's width", Align::center, {200, 10, 120, 30}, std::nullopt, 500, 200, 120},
      {"center with width", Align::center, {200, 10, 120, 30}, 200, 0, 160, 200},
      {"center clamped at the left", Align::center, {0, 10, 40, 30}, 200, 0, 8, 200},
      {"width at most W - 16", Align::start, {100, 10, 80, 30}, 900, 0, 8, 584},
  };
  for (const Case& c : cases) {
    const auto p = QelPopoverGeometry::place({W, 800}, c.anchor, c.align, c.width, c.content, false, 200);
    EXPECT_DOUBLE_EQ(p.left, c.left) << c.name;
    EXPECT_DOUBLE_EQ(p.width, c.width_out) << c.name;
    // The small tolerance allows for rounding in the sum. The margin itself is exact.
    EXPECT_LE(p.left + p.width, W - 8 + 1e-9) << c.name;
  }
}

// The second argument is the opening as a whole from 0 to 1, and the result is one row's own share
// of it. Row 0 runs from 0 to 0.55 and row 10 from 0.45 to 1, so both take 55 % of the time and
// differ just in their start.
TEST(MenuStagger, RowsDropInOneAfterAnother) {
  EXPECT_DOUBLE_EQ(QelMenuStagger::progress(0, 0), 0);
  EXPECT_GT(QelMenuStagger::progress(0, 0.05), 0);
  EXPECT_DOUBLE_EQ(QelMenuStagger::progress(0, 0.55), 1);
  // Index 10 starts at 45 % of the opening and ends at its end.
  EXPECT_DOUBLE_EQ(QelMenuStagger::progress(10, 0.45), 0);
  EXPECT_GT(QelMenuStagger::progress(10, 0.5), 0);
  EXPECT_LT(QelMenuStagger::progress(10, 0.99), 1);
  EXPECT_DOUBLE_EQ(QelMenuStagger::progress(10, 1), 1);
  // At the same moment a later row is behind an earlier one.
  EXPECT_LT(QelMenuStagger::progress(3, 0.3), QelMenuStagger::progress(2, 0.3));
}

// Fixture with motion switched on, since these tests measure the animations. The manual clock
// drives them, so the times are exact and no test has to wait.
class PopoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::qtApp();
    QelMotion::setClock(&clock);
    QelMotion::setReduced(false);
    window = std::make_unique<QWidget>();
    window->resize(600, 500);
  }
  void TearDown() override {
    // The widgets go while the manual clock is still installed. The clock belongs to the fixture
    // and must not be left behind as the global one.
    window.reset();
    testing_support::spin();
    QelMotion::setClock(nullptr);
  }

  // A popover with three tiles at (x, y) of the window; the middle tile is selected.
  QelPopover* make(int x, int y, Align align = Align::start, QelPopover::Options o = {}) {
    auto* pop = new QelPopover(
        align, [](QelPopover*) { return new QLabel(QStringLiteral("Trigger")); },
        [this](std::function<void()>) {
          auto* box = new QWidget;
          auto* lay = new QVBoxLayout(box);
          lay->setContentsMargins(0, 0, 0, 0);
          for (int i = 0; i < 3; ++i) {
            QelMenuTile::Options t;
            t.label = QStringLiteral("Row %1").arg(i);
            t.selected = i == 1;
            t.index = i;
            // Reads the popover member when the tile is tapped, not when it is built, and notes
            // whether the popover was still open at that moment.
            t.onTap = [this, i] { picks.push_back({i, popover->isOpen()}); };
            // The array is filled when the popover builds its content, so its entries stay null
            // until then.
            tiles[i] = new QelMenuTile(t);
            lay->addWidget(tiles[i]);
          }
          return box;
        },
        o, window.get());
    pop->setGeometry(x, y, 100, 30);
    popover = pop;
    window->show();
    testing_support::spin();
    return pop;
  }

  testing_support::ManualClock clock;
  std::unique_ptr<QWidget> window;
  QelPopover* popover = nullptr;
  QelMenuTile* tiles[3] = {};
  // The flag shows the order of closing and acting, which the row number alone would not.
  std::vector<std::pair<int, bool>> picks;  // (row, popover open when the action ran)
};

// The clock moves in multiples of 16 ms, so each animation is checked just before and just after
// its end: 176 and 192 around the 190 ms of opening, 96 and 112 around the 110 ms of closing.
TEST_F(PopoverTest, OpensIn190MsAndClosesIn110MsThenHidesThePanel) {
  auto* pop = make(50, 40);
  std::vector<bool> seen;
  QObject::connect(pop, &QelPopover::openChanged, [&](bool open) { seen.push_back(open); });
  pop->toggle();
  ASSERT_TRUE(pop->isOpen());
  ASSERT_NE(pop->panel(), nullptr);
  EXPECT_EQ(pop->anchor(), QRectF(50, 40, 100, 30));
  EXPECT_FALSE(pop->placement().up);
  // The trigger's top at 40, its height of 30 and the gap of 6 put the panel at 76.
  EXPECT_EQ(pop->panel()->geometry().top(), 40 + 30 + 6);
  clock.advance(176);
  EXPECT_LT(pop->value(), 1);
  clock.advance(16);
  EXPECT_DOUBLE_EQ(pop->value(), 1);
  // The panel is painted: its glass shows inside its border, beside the rows.
  const QImage shot = window->grab().toImage();
  // Two pixels in from the left at half height is past the border but not yet on a row, so the
  // pixel shows the bare panel colour.
  const QPoint inside = pop->panel()->geometry().topLeft() + QPoint(2, pop->panel()->height() / 2);
  EXPECT_EQ(QColor(shot.pixel(inside)).rgb(), QelColors::glassStrong().rgb());

  pop->toggle();
  EXPECT_FALSE(pop->isOpen());
  EXPECT_NE(pop->panel(), nullptr) << "the panel stays while it closes";
  clock.advance(96);
  EXPECT_NE(pop->panel(), nullptr);
  clock.advance(16);
  EXPECT_EQ(pop->panel(), nullptr);
  // One signal for each change of state, given when the state flips. The end of the closing
  // animation adds none.
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

// The trigger ends at 470 in a window 500 high, which leaves 500 - 470 - 14 = 16 px below against
// 426 above.
TEST_F(PopoverTest, PanelOpensAboveATriggerNearTheBottom) {
  auto* pop = make(50, 440);
  pop->open();
  ASSERT_NE(pop->panel(), nullptr);
  EXPECT_TRUE(pop->placement().up);
  // QRect::bottom() is the last row inside the rectangle, one less than top plus height, hence the
  // + 1.
  EXPECT_EQ(pop->panel()->geometry().bottom() + 1, 440 - 6);
}

TEST_F(PopoverTest, EscapeBarrierClickAndResizeClose) {
  auto* pop = make(50, 40);
  pop->open();
  clock.advance(200);
  // A click on the panel leaves it open; one on the barrier beside it closes it.
  QTest::mouseClick(pop->panel(), Qt::LeftButton, {}, QPoint(2, 2));
  EXPECT_TRUE(pop->isOpen());
  // The barrier is the panel's parent. The right button is used here to show that closing isn't
  // tied to the left one.
  QTest::mouseClick(pop->panel()->parentWidget(), Qt::RightButton, {}, QPoint(590, 490));
  EXPECT_FALSE(pop->isOpen());
  // Lets the 110 ms of closing finish, so that the next open() starts from a popover that is fully
  // gone.
  clock.advance(200);

  pop->open();
  ui_test::keyInto(window.get(), Qt::Key_Escape);
  EXPECT_FALSE(pop->isOpen());
  clock.advance(200);

  pop->open();
  window->resize(500, 500);
  EXPECT_TRUE(pop->isOpen()) << "closes after the frame, not inside the resize";
  // The close is posted and runs here. Closing inside the resize would take widgets down while the
  // window is still laying them out.
  testing_support::spin();
  EXPECT_FALSE(pop->isOpen());
}

TEST_F(PopoverTest, DisabledDoesNotOpenAndDisablingClosesAfterTheFrame) {
  auto* pop = make(50, 40);
  pop->setEnabled(false);
  pop->toggle();
  EXPECT_FALSE(pop->isOpen());
  EXPECT_EQ(pop->panel(), nullptr);

  pop->setEnabled(true);
  pop->toggle();
  ASSERT_TRUE(pop->isOpen());
  // Disabling an open popover leaves it open until posted work has run, so code that disables it
  // in the middle of an update doesn't lose the panel under its feet.
  pop->setEnabled(false);
  EXPECT_TRUE(pop->isOpen());
  testing_support::spin();
  EXPECT_FALSE(pop->isOpen());
}

TEST_F(PopoverTest, TileTapClosesThenActsAndOnlyTheSelectedShowsItsCheck) {
  QelPopover::Options o;
  o.accent = QColor(0, 120, 255);
  auto* pop = make(50, 40, Align::start, o);
  pop->open();
  clock.advance(200);
  ASSERT_NE(tiles[1], nullptr);
  // The tile finds its popover through the scope around the panel's content. The popover widget
  // itself is outside that scope and gets null.
  EXPECT_EQ(QelMenuScope::maybeOf(tiles[0])->popover, pop);
  EXPECT_EQ(tiles[0]->accent(), QColor(0, 120, 255));
  EXPECT_EQ(QelMenuScope::maybeOf(pop), nullptr);
  EXPECT_DOUBLE_EQ(tiles[1]->checkOpacity(), 1);
  EXPECT_DOUBLE_EQ(tiles[0]->checkOpacity(), 0);
  EXPECT_EQ(window->focusWidget(), tiles[1]) << "the selected row takes the focus";

  QTest::mouseClick(tiles[2], Qt::LeftButton);
  // The false is the point: the popover was already closed when the action ran, so an action may
  // open another one or a dialog without clashing with it.
  EXPECT_EQ(picks, (std::vector<std::pair<int, bool>>{{2, false}}));
  EXPECT_FALSE(pop->isOpen());
}

TEST_F(PopoverTest, TileCheckFadesIn140MsAndGrowsIn200Ms) {
  QelMenuTile tile({QStringLiteral("Row"), {}, std::nullopt, false, {}, 0});
  EXPECT_DOUBLE_EQ(tile.staggerProgress(), 1) << "outside a popover the row shows as it is";
  tile.setSelected(true);
  // 144 ms is the first 16 ms step past the 140 ms fade. The scale takes 200 ms and must still be
  // on its way; 64 ms more make 208.
  clock.advance(144);
  EXPECT_DOUBLE_EQ(tile.checkOpacity(), 1);
  EXPECT_NE(tile.checkScale(), 1);
  clock.advance(64);
  EXPECT_DOUBLE_EQ(tile.checkScale(), 1);
  tile.setSelected(false);
  clock.advance(208);
  EXPECT_DOUBLE_EQ(tile.checkOpacity(), 0);
  // An unselected check rests at a scale of 0.4 and not at 0, so it grows from there the next
  // time.
  EXPECT_DOUBLE_EQ(tile.checkScale(), 0.4);
}

TEST_F(PopoverTest, TileBackgroundByState) {
  QelMenuTile plain({QStringLiteral("A"), {}, std::nullopt, false, {}, 0});
  QelMenuTile picked({QStringLiteral("B"), {}, std::nullopt, true, {}, 0});
  EXPECT_EQ(plain.background().alpha(), 0);
  // A tolerance, because a QColor stores its alpha in whole steps and 0.16 isn't exactly one of
  // them.
  EXPECT_NEAR(picked.background().alphaF(), 0.16, 0.01);
  EXPECT_EQ(plain.sizeHint().height(), 30);
  QelMenuTile withSub({QStringLiteral("C"), QStringLiteral("sub"), std::nullopt, false, {}, 0});
  // A second line of text makes the row 12 px higher than the plain one.
  EXPECT_EQ(withSub.sizeHint().height(), 42);
}

TEST_F(PopoverTest, TriggerFrameBorderFollowsHoverOpenAndDisabled) {
  const QColor accent(0, 120, 255), border(80, 80, 80);
  int taps = 0;
  QelTriggerFrame frame(accent, new QLabel(QStringLiteral("x")), border, [&] { ++taps; });
  frame.resize(120, 32);
  frame.show();
  EXPECT_EQ(frame.targetBorder().rgba(), border.rgba());

  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  // The enter event is sent by hand, so the hover doesn't depend on where the real pointer is.
  QApplication::sendEvent(&frame, &enter);
  QColor hover = accent;
  hover.setAlphaF(0.45);
  // targetBorder() is where the glide is heading and changes at once. drawnBorder() follows on the
  // clock and gets there after 140 ms.
  EXPECT_EQ(frame.targetBorder().rgba(), hover.rgba());
  clock.advance(144);
  EXPECT_EQ(frame.drawnBorder().rgba(), hover.rgba());

  frame.setOpen(true);
  EXPECT_EQ(frame.targetBorder().rgba(), accent.rgba());
  clock.advance(64);
  EXPECT_NE(frame.drawnBorder().rgba(), accent.rgba()) << "glides over 140 ms";
  clock.advance(80);
  // 64 ms and 80 ms make 144, just past the end of the glide.
  EXPECT_EQ(frame.drawnBorder().rgba(), accent.rgba());

  QTest::mouseClick(&frame, Qt::LeftButton);
  frame.setFocus();
  ui_test::keyInto(&frame, Qt::Key_Space);
  // One tap from the click and one from Space.
  EXPECT_EQ(taps, 2);
  frame.setFrameEnabled(false);
  // Disabled wins over open and hovered, both of which still hold here, so the border falls back
  // to the plain colour.
  EXPECT_EQ(frame.targetBorder().rgba(), border.rgba());
  QTest::mouseClick(&frame, Qt::LeftButton);
  ui_test::keyInto(&frame, Qt::Key_Return);
  EXPECT_EQ(taps, 2);
}

TEST_F(PopoverTest, ChevronTurnsHalfATurnIn200Ms) {
  const QColor accent(0, 120, 255);
  QelChevron chev(accent, 14);
  EXPECT_EQ(chev.colour(), QelColors::textMuted());
  chev.setOpen(true);
  EXPECT_EQ(chev.colour(), qelAccentHi(accent));
  clock.advance(96);
  // A full swing is half a turn, so 0.25 is its middle. At 96 of 200 ms an even turn would be at
  // 0.24, still short of it.
  EXPECT_GT(chev.turns(), 0.25) << "the curve front-loads the turn";
  clock.advance(112);
  EXPECT_DOUBLE_EQ(chev.turns(), 0.5);
  chev.setOpen(false);
  clock.advance(208);
  // Closing turns it back the same way to 0 and doesn't go on to a full turn.
  EXPECT_DOUBLE_EQ(chev.turns(), 0);
}

}  // namespace
}  // namespace app::ui
