// The arrangement canvas on a manual clock: drags that dock and line up (or not, with Alt),
// nudges applied once after the last key, centring, previews in real-size mode, the switches.
#include "app/ui/display/arrangement/arrangement_canvas.h"

#include "app/common/ui_language.h"
#include "app/ui/display/arrangement/arrangement_parts.h"
#include "app/ui/kit/buttons/qel_switch.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/motion/core/qel_motion.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"
#include "tests/ui/window_keys.h"
#include "tests/ui_arrangement/arrangement_fixture.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using app::ui::ArrangementCanvas;
using testing_support::settle;
using ui_arrangement::Call;
using ui_arrangement::FakeArrangementSource;
using ui_arrangement::display;
using ui_arrangement::physical;

// Drives the arrangement canvas with synthetic mouse and key events and checks what it asks of a
// fake source that logs calls. A test changes the source's fields and notifies, the changed signal
// rebuilds the canvas, events go in, and src.take then pulls the logged calls of one kind out of
// the log. The same gestures are checked in two coordinate systems: desktop pixels while alignment
// is off, millimetres while router_ is on and offered. Nudges and the card's centring hint run on
// the fixture's manual clock, so they come due when a test advances it.
class CanvasTest : public ui_arrangement::ArrangementUiTest {
 protected:
  void SetUp() override {
    ArrangementUiTest::SetUp();
    src.displays_ = {display("\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true),
                     display("\\\\.\\DISPLAY2", 1920, 0, 1280, 800)};
    src.phys_.insert(A, physical(527, 296, 1920, 1080));
    src.phys_.insert(B, physical(260, 163, 1280, 800, app::PhysicalSource::tablet));
    // Rectangles are left, top, right, bottom rather than sizes: 527 + 260 = 787 and 28.13 + 163 =
    // 191.13. B touches A's right edge in both coordinate systems, at x 1920 in pixels and x 527
    // in millimetres, so docking and centring have a neighbour to work from.
    src.layout_ = {{A, {0, 0, 527, 296}}, {B, {527, 28.13, 787, 191.13}}};
    src.selected_ = B;
    auto* col = openWindow(1600, 1000);
    // The window is the parent and deletes the canvas in TearDown, while src is a fixture member
    // and is still alive then.
    canvas = new ArrangementCanvas(src, window.get());
    col->addWidget(canvas);
    // The fixture makes this connection itself; the tests that write src fields directly rely on
    // it to have the canvas rebuilt from them.
    QObject::connect(&src, &FakeArrangementSource::changed, canvas, &ArrangementCanvas::rebuild);
    showWindow();
  }

  // Delivers the event straight to the canvas and returns after it is handled, so results can be
  // checked on the next line. Qt reports a move with no changing button and keeps the held ones in
  // buttons, which is why a move replaces the button argument with NoButton.
  void send(QEvent::Type type, QPointF pos, Qt::MouseButtons buttons, Qt::KeyboardModifiers mods,
            Qt::MouseButton button = Qt::LeftButton) {
    QMouseEvent e(type, pos, canvas->mapToGlobal(pos), type == QEvent::MouseMove ? Qt::NoButton : button, buttons,
                  mods);
    QApplication::sendEvent(canvas, &e);
  }

  // Drags a display's card by a canvas offset in a few moves; returns the layout offset made.
  QPointF drag(const QString& id, QPoint by, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    // Only the distance from the press point matters to the result, so rounding the centre to a
    // whole pixel does not disturb the expected offset.
    const QPoint start = canvas->cardRect(id)->center().toPoint();
    send(QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::NoModifier);
    // The last step is by * 4 / 4, exactly the full offset, so the release that follows adds no
    // further movement. The modifiers are on the moves and the release but not on the press.
    for (int i = 1; i <= 4; ++i) send(QEvent::MouseMove, start + by * i / 4, Qt::LeftButton, mods);
    send(QEvent::MouseButtonRelease, start + by, Qt::NoButton, mods);
    // Gives back the offset that was really sent, in layout units. It can differ slightly from the
    // one a caller asked for, because the pointer moved by whole canvas pixels.
    return QPointF(by) / canvas->geometry()->scale;
  }

  // Layout units to whole canvas pixels. The scale differs between pixel and real-size mode, so
  // call this after the source has been switched and notified.
  QPoint toCanvas(QPointF layoutDelta) const {
    const double s = canvas->geometry()->scale;
    return QPoint(qRound(layoutDelta.x() * s), qRound(layoutDelta.y() * s));
  }

  ArrangementCanvas* canvas = nullptr;
};

// One drag of B and the vertical position it should end at. The horizontal result needs no field,
// because every case is expected to dock on A's right edge.
struct SnapCase {
  const char* name;
  bool realSize;
  QPointF move;   // in layout units, from B's corner
  bool alt;
  std::optional<double> snappedY;  // none: the raw position, to the grid
};

// B's vertical guides against A are the top edge at 0, the centre and the bottom edge. In pixels
// they lie at 0, (1080 - 800) / 2 = 140 and 1080 - 800 = 280, so y 70 is 70 away from the nearest
// two and stays free. In millimetres they lie at 0, (296 - 163) / 2 = 66.5 and 133; a move of
// 35.87 from 28.13 gives 64, which is 2.5 short of the centre and takes it.
TEST_F(CanvasTest, DragDocksAndLinesUpWithin40PxOr4MmAndAltDragsFree) {
  const SnapCase cases[] = {
      {"px: 25 px off the top edge takes it", false, {10, 25}, false, 0},
      {"px: 70 px off every guide stays", false, {10, 70}, false, std::nullopt},
      {"px: centre 15 px off takes the centre", false, {10, 125}, false, 140},
      {"px: Alt keeps the dock but not the edge", false, {10, 25}, true, std::nullopt},
      {"px: Alt pulled away still docks", false, {400, 25}, true, std::nullopt},
      {"mm: 2 mm off the top edge takes it", true, {3, -26.13}, false, 0},
      {"mm: 10 mm off every guide stays", true, {3, -18.13}, false, std::nullopt},
      {"mm: centre 2.5 mm off takes the centre", true, {3, 35.87}, false, 66.5},
      {"mm: Alt keeps the dock but not the edge", true, {3, -26.13}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    src.router_ = c.realSize;
    // The rebuild must come before the drag, since both the card's place and the scale used by
    // toCanvas depend on the mode.
    src.notify();
    // Cleared after the notification, so that what is counted below comes from this drag alone.
    // The expected values in each case start from the same corner of B.
    src.calls.clear();
    const QPointF moved = drag(B, toCanvas(c.move), c.alt ? Qt::AltModifier : Qt::NoModifier);
    const QString op = c.realSize ? QStringLiteral("applyMm") : QStringLiteral("applyPx");
    const auto applied = src.take(op);
    ASSERT_EQ(applied.size(), 1);
    EXPECT_EQ(applied[0].gdi, B);
    // The grid is whole pixels or tenths of a millimetre: multiplying by 10, rounding and dividing
    // by 10 turns 10.04 mm into 10.0.
    const double k = c.realSize ? 10 : 1;
    const QPointF corner = c.realSize ? QPointF(527, 28.13) : QPointF(1920, 0);
    EXPECT_DOUBLE_EQ(applied[0].at.x(), corner.x()) << "docked on A's right";
    // An unsnapped case is compared with the offset really sent, not with c.move. At a scale of
    // 0.3, for example, 25 units are 7.5 canvas pixels, sent as 8, which is 26.67 units and rounds
    // to 27.
    const double y = c.snappedY.value_or(std::round((corner.y() + moved.y()) * k) / k);
    EXPECT_NEAR(applied[0].at.y(), y, 1e-9);
    EXPECT_FALSE(canvas->dragTarget());
    // Pixel mode tells nobody before the drop; real-size mode previews every move of the drag.
    const auto previews = src.take(QStringLiteral("preview"));
    EXPECT_EQ(previews.isEmpty(), !c.realSize);
    if (!previews.isEmpty()) {
      EXPECT_EQ(previews.last().at, applied[0].at);
    }
  }
}

// From y 28.13 the two moves lead to about 48 and 88 mm. Both are well over 4 mm from the guides
// at 0, 66.5 and 133, so y stays free while x, pulled 2 mm away, returns to the dock at 527.
TEST_F(CanvasTest, RealSizeDragPreviewsEachSnappedPositionAndAppliesTheLastOnRelease) {
  src.router_ = true;
  src.notify();
  const QPoint start = canvas->cardRect(B)->center().toPoint();
  send(QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::NoModifier);
  send(QEvent::MouseMove, start + toCanvas({2, 20}), Qt::LeftButton, Qt::NoModifier);
  send(QEvent::MouseMove, start + toCanvas({2, 60}), Qt::LeftButton, Qt::NoModifier);
  ASSERT_EQ(canvas->dragTarget(), B);
  const auto previews = src.take(QStringLiteral("preview"));
  // One preview for each move; the press by itself adds none.
  ASSERT_EQ(previews.size(), 2);
  EXPECT_EQ(previews[1].at, *canvas->snappedDrag());
  EXPECT_DOUBLE_EQ(previews[1].at.x(), 527);
  EXPECT_TRUE(src.take(QStringLiteral("applyMm")).isEmpty()) << "nothing applied before the drop";
  // The card is drawn where the drag is.
  EXPECT_GT(canvas->cardRect(B)->top(), canvas->geometry()->place({527, 28.13}, {0, 0, 1, 1}).top());
  // Released where the last move ended, so the applied position must equal the last preview
  // exactly.
  send(QEvent::MouseButtonRelease, start + toCanvas({2, 60}), Qt::NoButton, Qt::NoModifier);
  const auto applied = src.take(QStringLiteral("applyMm"));
  ASSERT_EQ(applied.size(), 1);
  EXPECT_EQ(applied[0].at, previews[1].at);
  EXPECT_EQ(src.selected_, B);
}

// After Escape the mouse button is still down as far as the events go. The release that arrives
// later must find no drag to finish, otherwise the cancelled position would be applied after all.
TEST_F(CanvasTest, EscapeCancelsADragWithoutApplying) {
  const QPoint start = canvas->cardRect(B)->center().toPoint();
  canvas->setFocus();
  send(QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::NoModifier);
  send(QEvent::MouseMove, start + QPoint(0, 60), Qt::LeftButton, Qt::NoModifier);
  ASSERT_TRUE(canvas->dragTarget());
  ui_test::keyInto(canvas, Qt::Key_Escape);
  EXPECT_FALSE(canvas->dragTarget());
  send(QEvent::MouseButtonRelease, start + QPoint(0, 60), Qt::NoButton, Qt::NoModifier);
  EXPECT_TRUE(src.take(QStringLiteral("applyPx")).isEmpty());
}

// Each key restarts the wait and adds to the pending position. Shift makes a step ten times
// larger: 3 x 100 = 300 px, or 28.13 + 3 x 10 = 58.13 mm, which the 0.1 mm grid turns into 58.1.
TEST_F(CanvasTest, ArrowKeysApplyOnce700MsAfterTheLastKey) {
  struct Case {
    bool realSize;
    Qt::KeyboardModifiers mods;
    QPointF expected;
  };
  const Case cases[] = {
      {false, Qt::NoModifier, {1920, 30}},   // three 10 px steps down
      {false, Qt::ShiftModifier, {1920, 300}},
      {true, Qt::NoModifier, {527, 31.1}},  // three 1 mm steps, on the 0.1 mm grid
      {true, Qt::ShiftModifier, {527, 58.1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "realSize " << c.realSize << " shift " << (c.mods != Qt::NoModifier));
    src.router_ = c.realSize;
    src.notify();
    src.calls.clear();
    // A click gives the canvas the focus; the keys then go through the window.
    const QPoint at = canvas->cardRect(B)->center().toPoint();
    // Press and release at the same point make a click, not a drag, so B is selected without a
    // position being applied.
    send(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::NoModifier);
    send(QEvent::MouseButtonRelease, at, Qt::NoButton, Qt::NoModifier);
    ASSERT_TRUE(canvas->hasFocus());
    for (int i = 0; i < 3; ++i) {
      ui_test::keyInto(canvas, Qt::Key_Down, c.mods);
      // The keys fall at 0, 300 and 600 ms and the loop ends at 900. A wait counted from the first
      // key would have run out at 700 and failed the check for no apply below.
      clock.advance(300);
    }
    const auto applyOp = c.realSize ? QStringLiteral("applyMm") : QStringLiteral("applyPx");
    EXPECT_TRUE(src.take(applyOp).isEmpty());
    ASSERT_TRUE(canvas->pendingOf(B));
    EXPECT_NEAR(canvas->pendingOf(B)->y(), c.expected.y(), 1e-9);
    EXPECT_EQ(src.take(QStringLiteral("preview")).size(), c.realSize ? 3 : 0);
    // 300 ms have already passed since the last key, so 399 more make 699 and the single
    // millisecond after that completes the 700.
    clock.advance(399);
    EXPECT_TRUE(src.take(applyOp).isEmpty()) << "699 ms after the last key";
    clock.advance(1);
    const auto applied = src.take(applyOp);
    ASSERT_EQ(applied.size(), 1);
    EXPECT_NEAR(applied[0].at.x(), c.expected.x(), 1e-9);
    EXPECT_NEAR(applied[0].at.y(), c.expected.y(), 1e-9);
    EXPECT_FALSE(canvas->pendingOf(B));
    // A timer left running after the apply would show up here as a second one.
    clock.advance(2000);
    EXPECT_TRUE(src.take(applyOp).isEmpty());
  }
}

// A pending position is in the units of the mode it was made in, so pixels must not be applied as
// millimetres once alignment is turned on. Both kinds of call are checked after the wait would
// have ended.
TEST_F(CanvasTest, AModeChangeDropsANudgeNotYetApplied) {
  canvas->setFocus();
  ui_test::keyInto(canvas, Qt::Key_Down);
  ASSERT_TRUE(canvas->pendingOf(B));
  src.setCursorRouterEnabled(true);
  EXPECT_FALSE(canvas->pendingOf(B));
  clock.advance(1000);
  EXPECT_TRUE(src.take(QStringLiteral("applyPx")).isEmpty());
  EXPECT_TRUE(src.take(QStringLiteral("applyMm")).isEmpty());
}

TEST_F(CanvasTest, KeysOtherThanArrowsAndADisplayWithoutRectangleAreNotHandled) {
  canvas->setFocus();
  ui_test::keyInto(canvas, Qt::Key_A);
  EXPECT_FALSE(canvas->pendingOf(B));
  // Real size: a display missing from the physical layout ignores the keys.
  src.router_ = true;
  // B is still in the display list and has a physical size, but without a rectangle in the layout
  // there is no card and no starting point for a nudge.
  src.layout_ = {{A, {0, 0, 527, 296}}};
  src.notify();
  EXPECT_FALSE(canvas->cardRect(B));
  ui_test::keyInto(canvas, Qt::Key_Down);
  EXPECT_FALSE(canvas->pendingOf(B));
  EXPECT_FALSE(canvas->nudgeTimerRunning());
}

// Centring works from the sizes along the shared edge: (1080 - 800) / 2 = 140 px, or (296 - 163) /
// 2 = 66.5 mm. x stays at the docked edge, and the apply comes at once, without the clock moving.
TEST_F(CanvasTest, DoubleClickCentresASecondaryOnItsNeighbour) {
  struct Case {
    bool realSize;
    const char* op;
    QPointF expected;
  };
  const Case cases[] = {{false, "applyPx", {1920, 140}}, {true, "applyMm", {527, 66.5}}};
  for (const auto& c : cases) {
    src.router_ = c.realSize;
    src.notify();
    src.calls.clear();
    const QPoint at = canvas->cardRect(B)->center().toPoint();
    send(QEvent::MouseButtonDblClick, at, Qt::LeftButton, Qt::NoModifier);
    const auto applied = src.take(QString::fromLatin1(c.op));
    ASSERT_EQ(applied.size(), 1);
    EXPECT_NEAR(applied[0].at.x(), c.expected.x(), 1e-9);
    EXPECT_NEAR(applied[0].at.y(), c.expected.y(), 1e-9);
    EXPECT_EQ(src.selected_, B);
  }
  // The primary is never centred.
  src.calls.clear();
  send(QEvent::MouseButtonDblClick, canvas->cardRect(A)->center().toPoint(), Qt::LeftButton, Qt::NoModifier);
  EXPECT_TRUE(src.take(QStringLiteral("applyMm")).isEmpty());
}

// B moves from 1920 to 2100, which leaves 180 px between it and A's right edge. Selecting A first
// makes the change of selection to B visible.
TEST_F(CanvasTest, CentringADisplayThatTouchesNothingOnlySelectsIt) {
  src.displays_[1].posX = 2100;  // a gap in pixels
  src.selected_ = A;
  src.notify();
  send(QEvent::MouseButtonDblClick, canvas->cardRect(B)->center().toPoint(), Qt::LeftButton, Qt::NoModifier);
  EXPECT_EQ(src.selected_, B);
  EXPECT_TRUE(src.take(QStringLiteral("applyPx")).isEmpty());
}

// Centring has to drop the waiting nudge. If its timer survived, y 10 would be applied 700 ms
// later and undo the centred y of 140.
TEST_F(CanvasTest, ANudgeIsCentredAwayAndNotAppliedTwice) {
  canvas->setFocus();
  ui_test::keyInto(canvas, Qt::Key_Down);
  canvas->centerDisplay(B);
  EXPECT_EQ(src.take(QStringLiteral("applyPx")).size(), 1);
  clock.advance(1000);
  EXPECT_TRUE(src.take(QStringLiteral("applyPx")).isEmpty());
}

// With no neighbour there is nothing to dock on or line up with. The display starts at 0, 0, so
// the offset dragged, rounded to whole pixels, is also the position expected.
TEST_F(CanvasTest, OneDisplayIsCentredAndDragsWithoutDocking) {
  src.displays_ = {display(A, 0, 0, 1920, 1080, true)};
  src.notify();
  const QRectF card = *canvas->cardRect(A);
  EXPECT_NEAR(card.center().x(), canvas->width() / 2.0, 1);
  EXPECT_NEAR(card.center().y(), canvas->height() / 2.0, 1);
  const QPointF moved = drag(A, QPoint(40, 30));
  const auto applied = src.take(QStringLiteral("applyPx"));
  ASSERT_EQ(applied.size(), 1);
  EXPECT_EQ(applied[0].at, QPointF(std::round(moved.x()), std::round(moved.y())));
}

// Moving B this far changes the area the displays cover. If the canvas refitted its scale to that
// during the drag, the card would slip away from under the pointer.
TEST_F(CanvasTest, TheScaleHoldsDuringADrag) {
  const double before = canvas->geometry()->scale;
  const QPoint start = canvas->cardRect(B)->center().toPoint();
  send(QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::NoModifier);
  send(QEvent::MouseMove, start + QPoint(300, 200), Qt::LeftButton, Qt::AltModifier);
  EXPECT_DOUBLE_EQ(canvas->geometry()->scale, before);
  send(QEvent::MouseButtonRelease, start + QPoint(300, 200), Qt::NoButton, Qt::NoModifier);
}

// The two switches depend on each other: the second one responds only while alignment is on. The
// clicks go to the toggle inside each pill, at its centre.
TEST_F(CanvasTest, SwitchesCallTheSourceAndEasyCursorWorksOnlyWithAlignment) {
  auto click = [](QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center()); };
  click(canvas->easyCursorSwitch()->toggle());
  EXPECT_TRUE(src.take(QStringLiteral("easy")).isEmpty()) << "inert while alignment is off";
  EXPECT_FALSE(canvas->easyCursorSwitch()->working());

  click(canvas->alignSwitch()->toggle());
  ASSERT_TRUE(src.router_);
  EXPECT_TRUE(canvas->easyCursorSwitch()->working());
  click(canvas->easyCursorSwitch()->toggle());
  EXPECT_EQ(src.take(QStringLiteral("easy")).size(), 1);
  EXPECT_FALSE(src.easy_);

  // Turning alignment off while calibrating leaves calibration first.
  src.calibrating_ = true;
  src.calls.clear();
  click(canvas->alignSwitch()->toggle());
  // The order matters as well as the count: calibration is ended while alignment is still on, and
  // then the router is turned off.
  ASSERT_EQ(src.calls.size(), 2);
  EXPECT_EQ(src.calls[0].op, QStringLiteral("calibration"));
  EXPECT_EQ(src.calls[1].op, QStringLiteral("router"));
  EXPECT_FALSE(src.calibrating_);
}

// Where the system gives the router no pointer hook, both switches show off, faded, say why, and
// a click changes nothing.
TEST_F(CanvasTest, SwitchesAreOffWhereTheRouterIsNotOffered) {
  auto click = [](QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center()); };
  src.router_ = true;
  src.offered_ = false;
  src.notify();
  for (app::ui::SwitchPill* pill : {canvas->alignSwitch(), canvas->easyCursorSwitch()}) {
    EXPECT_FALSE(pill->working());
    // router_ is true here, so the toggle must not simply mirror the saved choice. That choice is
    // kept all the same, and shows again below once the router is offered.
    EXPECT_FALSE(pill->toggle()->value());
    EXPECT_TRUE(pill->toolTip().contains(QStringLiteral("no pointer hook"))) << pill->toolTip().toStdString();
    click(pill->toggle());
    EXPECT_FALSE(pill->toggle()->value());
  }
  EXPECT_TRUE(src.calls.isEmpty());
  src.offered_ = true;
  src.notify();
  EXPECT_TRUE(canvas->alignSwitch()->working());
  EXPECT_TRUE(canvas->alignSwitch()->toggle()->value());
}

// The reason shows where the pointer rests: on either switch and on its label.
TEST_F(CanvasTest, TheReasonTheSwitchesAreOffShowsOnHoverOfSwitchAndLabel) {
  src.router_ = true;
  src.offered_ = false;
  src.notify();
  window->activateWindow();
  // Qt shows tooltips for widgets in an active window by default, so the hover below would have no
  // result without this wait.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  for (app::ui::SwitchPill* pill : {canvas->alignSwitch(), canvas->easyCursorSwitch()}) {
    QWidget* label = pill->findChild<app::ui::QelElidedText*>();
    ASSERT_NE(label, nullptr);
    for (QWidget* w : {static_cast<QWidget*>(pill->toggle()), label}) {
      SCOPED_TRACE(w->metaObject()->className());
      // The text is the same for each widget. A tip left over from the previous one would satisfy
      // the check, so it has to be gone before the pointer moves on.
      QToolTip::hideText();
      ASSERT_TRUE(testing_support::runUntil([] { return !QToolTip::isVisible(); }, 3000));
      // Away first, then onto the widget, as a pointer comes.
      QTest::mouseMove(window.get(), QPoint(5, window->height() - 5));
      QTest::mouseMove(w, w->rect().center());
      // Qt's own tooltip delay runs in real time, not on the manual clock, so this waits for the
      // tip instead of advancing.
      ASSERT_TRUE(testing_support::runUntil([] { return QToolTip::isVisible(); }, 5000));
      EXPECT_TRUE(QToolTip::text().contains(QStringLiteral("no pointer hook"))) << QToolTip::text().toStdString();
    }
  }
  QToolTip::hideText();
}

}  // namespace

namespace {

TEST_F(CanvasTest, ASecondaryCardOffersCentringAfter600MsOfHover) {
  // A move without a held button is hovering, not dragging.
  send(QEvent::MouseMove, canvas->cardRect(B)->center(), Qt::NoButton, Qt::NoModifier);
  EXPECT_EQ(canvas->cursor().shape(), Qt::OpenHandCursor);
  clock.advance(599);
  EXPECT_FALSE(QToolTip::isVisible());
  clock.advance(1);
  EXPECT_EQ(QToolTip::text(), QStringLiteral("Double-click to center"));
  QToolTip::hideText();
  // Hiding may finish a little later on Qt's side, and the check on the primary needs the tip to
  // be really gone.
  ASSERT_TRUE(testing_support::runUntil([] { return !QToolTip::isVisible(); }, 3000));
  // Not on the primary.
  send(QEvent::MouseMove, canvas->cardRect(A)->center(), Qt::NoButton, Qt::NoModifier);
  // Well past the 600 ms after which a secondary card would have shown its hint.
  clock.advance(1000);
  EXPECT_FALSE(QToolTip::isVisible());
}

}  // namespace
