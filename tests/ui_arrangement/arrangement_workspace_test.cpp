// The display workspace over a scripted display state: status and information lines, the
// mirroring message, the wait badge, the calibration table opening on the motion clock, and a
// screenshot of the whole workspace for a person to look at.
#include "app/ui/display/arrangement/arrangement_workspace.h"

#include "app/common/ui_language.h"
#include "app/ui/display/arrangement/arrangement_canvas.h"
#include "app/ui/display/arrangement/arrangement_parts.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/display/arrangement/size_calibration_panel.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/theme/qel_colors.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"
#include "tests/ui/window_keys.h"
#include "tests/ui_arrangement/arrangement_fixture.h"

#include <QApplication>
#include <QDir>
#include <QMouseEvent>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

using app::ui::DisplayWorkspace;
using testing_support::settle;
using ui_arrangement::FakeArrangementSource;
using ui_arrangement::display;
using ui_arrangement::physical;

// Checks what the display workspace says and shows for a scripted display state: its status,
// information and wait texts, and whether the canvas, the mirror message and the calibration table
// appear. A test sets fields on the fake source and notifies, and the workspace works out
// everything from them again; no user action is needed except for nudges and drags. The canvas
// inside is the workspace's own child, reached through ws->canvas(). Table and nudge timing follow
// the manual clock, with motion reduced unless a test turns it back on.
class WorkspaceTest : public ui_arrangement::ArrangementUiTest {
 protected:
  void SetUp() override {
    ArrangementUiTest::SetUp();
    src.displays_ = {display(A, 0, 0, 1920, 1080, true), display(B, 1920, 0, 1280, 800, false, true)};
    src.phys_.insert(A, physical(527, 296, 1920, 1080));
    src.phys_.insert(B, physical(260, 163, 1280, 800, app::PhysicalSource::tablet));
    src.layout_ = {{A, {0, 0, 527, 296}}, {B, {527, 28.13, 787, 191.13}}};
    auto* col = openWindow(900, 760);
    ws = new DisplayWorkspace(src, window.get());
    col->addWidget(ws);
    showWindow();
  }

  DisplayWorkspace* ws = nullptr;
};

// Alignment is on and the physical sizes and layout are still filled in, so it is the empty
// display list alone that keeps the canvas and the calibration table away.
TEST_F(WorkspaceTest, AnEmptyListShowsTheDriverHintAndNothingElse) {
  src.displays_.clear();
  src.router_ = true;
  src.notify();
  EXPECT_EQ(testing_support::withoutIsolates(ws->statusText()), QStringLiteral("No virtual display"));
  EXPECT_EQ(ws->statusTip(), QStringLiteral("Enable the virtual display driver to arrange displays."));
  EXPECT_FALSE(ws->canvas()->isVisible());
  EXPECT_EQ(ws->infoText(), QStringLiteral("No virtual display"));
  EXPECT_FALSE(ws->calibrationShown());
  EXPECT_EQ(ws->calibrationHeight(), 0);
}

// Walks one source through its states without resetting it, so each step builds on the fields set
// before it. Mirroring outranks the plain holder text, and a screen that is starting or stopping
// outranks both.
TEST_F(WorkspaceTest, StatusFollowsHolderMirroringAndScreenStartsAndStops) {
  EXPECT_EQ(testing_support::withoutIsolates(ws->statusText()), QStringLiteral("Drag displays to arrange"));
  EXPECT_TRUE(ws->statusTip().contains(QStringLiteral("Arrow keys nudge 10 px")));
  // The arrow-key hint in the tip follows the mode, not the holder: it changes from 10 px to 1 mm
  // because router_ is turned on in the same step.
  src.holder_ = QStringLiteral("Tab S9");
  src.router_ = true;
  src.notify();
  EXPECT_EQ(testing_support::withoutIsolates(ws->statusText()), QStringLiteral("Showing on Tab S9"));
  EXPECT_TRUE(ws->statusTip().contains(QStringLiteral("Arrow keys nudge 1 mm")));

  // The display is still held and alignment is still on, yet the mirror message takes the place of
  // the calibration table.
  src.displays_[1].cloned = true;
  src.notify();
  EXPECT_EQ(testing_support::withoutIsolates(ws->statusText()), QStringLiteral("Mirroring → Tab S9"));
  EXPECT_TRUE(ws->mirrorMessageShown());
  EXPECT_FALSE(ws->calibrationShown());
  // The selected virtual display describes the mirror.
  EXPECT_EQ(ws->infoText(), QStringLiteral("Mirroring main display · 1280×800"));
  EXPECT_EQ(ws->infoTip(), QString());

  // While the screen starts the canvas shows under the wait badge and the status line goes.
  src.pending_ = true;
  src.notify();
  EXPECT_FALSE(ws->mirrorMessageShown());
  EXPECT_TRUE(ws->canvas()->isVisible());
  EXPECT_EQ(testing_support::withoutIsolates(ws->waitText()), QStringLiteral("Starting the screen → Tab S9…"));
  EXPECT_EQ(testing_support::withoutIsolates(ws->statusText()), QString());
  // pending_ has three states: true while the screen starts, false while it stops, and unset when
  // neither is going on. False is therefore not the same as nothing pending.
  src.pending_ = false;
  src.holder_.reset();
  src.notify();
  EXPECT_EQ(testing_support::withoutIsolates(ws->waitText()), QStringLiteral("Stopping the screen…"));
  // The display is still marked as cloned but the holder is gone, so the mirroring text falls back
  // to the word tablet.
  src.pending_.reset();
  src.notify();
  EXPECT_EQ(testing_support::withoutIsolates(ws->waitText()), QString());
  EXPECT_EQ(testing_support::withoutIsolates(ws->statusText()), QStringLiteral("Mirroring → tablet"));
}

TEST_F(WorkspaceTest, TheInformationLineShowsTheOffsetOnlyWhileMoving) {
  src.router_ = true;
  src.notify();
  EXPECT_EQ(ws->infoText(), QStringLiteral("Virtual display · 1280×800 · 12.1″"));
  EXPECT_EQ(ws->infoTip(), QStringLiteral("12.1″ (260×163 mm · from tablet) · center +393.5 / −38.4 mm"));
  ws->canvas()->setFocus();
  // One 1 mm step down brings the vertical offset from −38.4 to −37.4. The nudge is still pending
  // at this point, and that is what makes the line show the offset.
  ui_test::keyInto(ws->canvas(), Qt::Key_Down);
  EXPECT_EQ(ws->infoText(), QStringLiteral("Virtual display · 1280×800 · 12.1″ · center +393.5 / −37.4 mm"));
  // The nudge is applied 700 ms after the key. Nothing is moving any more, so the offset leaves
  // the line and remains in the tip.
  clock.advance(700);
  EXPECT_EQ(ws->infoText(), QStringLiteral("Virtual display · 1280×800 · 12.1″"));
  // The primary has no offset.
  src.selected_ = A;
  src.notify();
  // The same diagonal rule for A: the root of 527² + 296² is about 604.4 mm, or 23.8 inches.
  EXPECT_EQ(ws->infoTip(), QStringLiteral("23.8″ (527×296 mm · EDID)"));
}

// Shown and height are separate: calibrationShown() is already true when the opening starts, while
// the height still grows towards the panel's size hint.
TEST_F(WorkspaceTest, TheCalibrationTableOpensOver200MsAndAtOnceWithReducedMotion) {
  // The fixture reduces motion, which would skip the very animation measured here.
  app::QelMotion::setReduced(false);
  src.setCursorRouterEnabled(true);
  EXPECT_TRUE(ws->calibrationShown());
  const int full = ws->calibrationPanel()->sizeHint().height();
  ASSERT_GT(full, 0);
  // Halfway through the 200 ms the height has to be strictly between closed and full. The next
  // step reaches 220 ms, just past the end.
  clock.advance(100);
  EXPECT_GT(ws->calibrationHeight(), 0);
  EXPECT_LT(ws->calibrationHeight(), full);
  clock.advance(120);
  EXPECT_EQ(ws->calibrationHeight(), full);
  src.setCursorRouterEnabled(false);
  clock.advance(250);
  EXPECT_EQ(ws->calibrationHeight(), 0);

  app::QelMotion::setReduced(true);
  src.setCursorRouterEnabled(true);
  // No clock step comes before this check: with reduced motion the full height must be there as
  // soon as the mode changes.
  EXPECT_EQ(ws->calibrationHeight(), full);
}

// The name mixes Arabic words with 200 Hebrew letters without a space, so it can neither fit nor
// wrap at a word. The line has to be cut to the label's width.
TEST_F(WorkspaceTest, LongAndRightToLeftNamesStayInsideTheirLines) {
  src.holder_ = QStringLiteral("جهاز لوحي طويل الاسم جدا للاختبار ") + QString(200, QChar(u'ש'));
  src.notify();
  const auto* status = ws->findChild<app::ui::QelElidedText*>(QStringLiteral("display-status"));
  ASSERT_NE(status, nullptr);
  // Measures the text as laid out, with the label's own font, rather than the full status text,
  // which is longer than the label.
  EXPECT_LE(QFontMetrics(status->font()).horizontalAdvance(status->lines().value(0)), status->width());
  EXPECT_LE(status->geometry().right(), ws->width());
  src.holder_ = QString();
  src.notify();
  EXPECT_EQ(testing_support::withoutIsolates(ws->statusText()), QStringLiteral("Showing on "));
}

// Where the desktop moves the cursor itself (GNOME), the workspace arranges by pixels whatever the
// saved choice, says what the desktop does not give, and shows no calibration table.
TEST_F(WorkspaceTest, WithoutTheRouterTheWorkspaceArrangesByPixels) {
  src.router_ = true;
  src.offered_ = false;
  src.holder_ = QStringLiteral("Tab S9");
  src.notify();
  EXPECT_FALSE(ws->canvas()->realSize());
  EXPECT_TRUE(ws->statusTip().contains(QStringLiteral("Arrow keys nudge 10 px"))) << ws->statusTip().toStdString();
  EXPECT_FALSE(ws->statusTip().contains(QStringLiteral("1 mm")));
  EXPECT_FALSE(ws->statusTip().contains(QStringLiteral("turn on")));
  EXPECT_TRUE(ws->statusTip().contains(QStringLiteral("no real-size alignment, edge lights or ruler pills here")));
  EXPECT_FALSE(ws->calibrationShown());
  // A drag moves the display by pixels.
  src.calls.clear();
  auto* canvas = ws->canvas();
  const QPoint start = canvas->cardRect(B)->center().toPoint();
  auto send = [&](QEvent::Type type, QPoint pos, Qt::MouseButtons buttons) {
    QMouseEvent e(type, QPointF(pos), QPointF(canvas->mapToGlobal(pos)),
                  type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(canvas, &e);
  };
  send(QEvent::MouseButtonPress, start, Qt::LeftButton);
  // Steps of 40 canvas pixels, ending at the 160 where the button is released. In real-size mode
  // these moves would have produced previews, which are checked for below.
  for (int i = 1; i <= 4; ++i) send(QEvent::MouseMove, start + QPoint(0, 40 * i), Qt::LeftButton);
  send(QEvent::MouseButtonRelease, start + QPoint(0, 160), Qt::NoButton);
  // Stops the test when nothing was logged, because back() on an empty list is undefined.
  ASSERT_FALSE(src.calls.isEmpty());
  EXPECT_EQ(src.calls.back().op, QStringLiteral("applyPx"));
  EXPECT_TRUE(src.take(QStringLiteral("applyMm")).isEmpty());
  EXPECT_TRUE(src.take(QStringLiteral("preview")).isEmpty());
  src.offered_ = true;
  src.notify();
  EXPECT_TRUE(ws->canvas()->realSize());
  EXPECT_TRUE(ws->statusTip().contains(QStringLiteral("Arrow keys nudge 1 mm")));
}

// Writes the workspace in both modes as PNG files when QEL_SCREENSHOT_DIR is set (run it under
// a display server to see real fonts).
TEST_F(WorkspaceTest, Screenshot) {
  const QByteArray dir = qgetenv("QEL_SCREENSHOT_DIR");
  if (dir.isEmpty()) GTEST_SKIP() << "QEL_SCREENSHOT_DIR not set";
  // A long Vietnamese name followed by Hebrew puts shortening, diacritics and mixed text direction
  // into the same status line.
  src.holder_ = QStringLiteral("Galaxy Tab S9 Ultra của một người dùng có tên rất dài ") + QStringLiteral("שלום");
  src.selected_ = B;
  src.notify();
  QDir().mkpath(QString::fromLocal8Bit(dir));
  // The window's own background, as the host screen paints it.
  QPalette pal = window->palette();
  pal.setColor(QPalette::Window, app::QelColors::bgBase());
  window->setPalette(pal);
  window->setAutoFillBackground(true);
  settle();
  window->grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/arrangement_pixels.png"));
  src.router_ = true;
  src.calibrating_ = true;
  src.overrides_[A] = 27;
  // The third display stands upright to the left of the primary, at negative coordinates. Its
  // right edge is at 0 in both systems: -1080 + 1080 in pixels and -336 + 336 in millimetres. The
  // physical height agrees too, since 447 + 150 = 597.
  src.displays_.append(display(QStringLiteral("\\\\.\\DISPLAY3"), -1080, -400, 1080, 1920));
  src.phys_.insert(QStringLiteral("\\\\.\\DISPLAY3"), physical(336, 597, 1080, 1920));
  src.layout_.emplace_back(QStringLiteral("\\\\.\\DISPLAY3"), app::PhysRect{-336, -150, 0, 447});
  src.notify();
  // Lets the layout and any queued updates finish, so the picture shows the new state and not a
  // half-arranged window.
  settle();
  window->grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/arrangement_real_size.png"));
  // Where the router is not offered (GNOME): by pixels, both switches off with the reason.
  src.offered_ = false;
  src.holder_ = QString();
  // The display goes without a monitor name here, so this picture also shows how its card looks in
  // that case.
  src.displays_[1].monitorName = QString();
  src.notify();
  settle();
  window->grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/arrangement_not_offered.png"));
}

}  // namespace
