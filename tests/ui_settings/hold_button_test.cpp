// The hold button: a short press winds back and does nothing, a full hold fires once and empties
// the pill, leaving cancels, Enter and Space with their repeats, and a disabled button.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>
#include <QVBoxLayout>

#include "app/ui/kit/buttons/hold_button.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/theme/qel_colors.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"

namespace app::ui {
namespace {

// Drives a real hold button on a hand-moved clock and reads back its progress, its colours and how
// often its action ran. Each test presses by mouse or key, lets time pass in frames of 10 ms, and
// then compares the progress with the count in `fired_`. The clock goes into QelMotion before the
// button is built, and is taken out only after the host widget and its children are deleted. A
// second focusable widget stands above the button, so focus has somewhere else to be.
class HoldButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::qtApp();
    QelMotion::setClock(&clock_);
    // The reduced flag is set through a static call and so outlives a test; one test turns it on,
    // and this puts it back for the next.
    QelMotion::setReduced(false);
    host_ = std::make_unique<QWidget>();
    auto* column = new QVBoxLayout(host_.get());
    other_ = new QWidget;
    other_->setFocusPolicy(Qt::StrongFocus);
    column->addWidget(other_);
    // The action only counts, so a test can tell no firing, one and two apart. The hold lasts 1000
    // ms, which makes progress after n ms equal to n / 1000.
    button_ = new QelHoldButton(QStringLiteral("Hold to forget"), [this] { ++fired_; },
                                QStringLiteral("Press and hold 1 second to forget Tab"), 1000, true);
    column->addWidget(button_);
    host_->resize(240, 120);
    host_->show();
    testing_support::spin();
  }
  void TearDown() override {
    // The host owns both widgets through Qt's parent link, so this deletes them while the clock is
    // still set. The clock is a member of the fixture and must not stay registered after it.
    host_.reset();
    QelMotion::setClock(nullptr);
  }
  // Time passes frame by frame, as the animation sees it.
  void pass(qint64 ms) {
    // The last step is cut to what is left: 75 ms is seven steps of 10 and one of 5, so the total
    // is exact.
    for (qint64 t = 0; t < ms; t += 10) clock_.advance(std::min<qint64>(10, ms - t));
  }
  void press() { QTest::mousePress(button_, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10)); }
  void release(QPoint at = QPoint(10, 10)) { QTest::mouseRelease(button_, Qt::LeftButton, Qt::NoModifier, at); }
  // Sends to whichever widget has the focus, as the platform would, not straight to the button.
  // The result tells whether the key was taken; without a focused widget it is false.
  bool key(QEvent::Type type, int code, bool repeat = false) {
    QKeyEvent ev(type, code, Qt::NoModifier, code == Qt::Key_Space ? QStringLiteral(" ") : QString(), repeat);
    QWidget* target = QApplication::focusWidget();
    if (!target) return false;
    QApplication::sendEvent(target, &ev);
    return ev.isAccepted();
  }

  testing_support::ManualClock clock_;
  std::unique_ptr<QWidget> host_;
  QWidget* other_ = nullptr;
  QelHoldButton* button_ = nullptr;
  int fired_ = 0;
};

// The wind-back takes 150 ms, so 75 ms after a release at 0.4 half of that is left, 0.2.
TEST_F(HoldButtonTest, ShortPressWindsBackOver150msAndDoesNothing) {
  press();
  pass(400);
  EXPECT_NEAR(button_->progress(), 0.4, 0.02) << "the fill runs linearly";
  release();
  pass(75);
  EXPECT_NEAR(button_->progress(), 0.2, 0.03) << "halfway back after half the wind-back";
  pass(95);  // the next frame after 150 ms
  EXPECT_EQ(button_->progress(), 0.0);
  EXPECT_FALSE(button_->moving());
  // Twice the hold time: a hold still running after the release would show up in the count.
  pass(2000);
  EXPECT_EQ(fired_, 0);
}

TEST_F(HoldButtonTest, FullHoldFiresOnceAndEmptiesThePillWhileStillDown) {
  press();
  // 990 ms stops just short of the 1000 ms hold and the next 20 ms cross it, so the firing is
  // pinned between the two.
  pass(990);
  EXPECT_EQ(fired_, 0);
  pass(20);
  EXPECT_EQ(fired_, 1);
  EXPECT_EQ(button_->progress(), 0.0) << "empty at once, the pointer still down";
  // holding() follows the press, not the fill: it stays true after the firing although the
  // progress is back at 0.
  EXPECT_TRUE(button_->holding());
  pass(3000);
  release();
  pass(500);
  EXPECT_EQ(fired_, 1) << "holding on and letting go do nothing more";
  EXPECT_EQ(button_->progress(), 0.0);
  // A new press is a new hold.
  press();
  pass(1010);
  release();
  EXPECT_EQ(fired_, 2);
}

TEST_F(HoldButtonTest, PointerLeavingTheButtonCancelsTheHold) {
  struct Case {
    const char* name;
    std::function<void(QelHoldButton*)> leave;
  };
  const std::vector<Case> cases = {
      {"moved off while down",
       [](QelHoldButton* b) {
         // No button changes in a move, so the first argument is NoButton, while the second says
         // that the left one is still down. The point lies 20 px past the right edge.
         QMouseEvent move(QEvent::MouseMove, QPointF(b->width() + 20, 5), b->mapToGlobal(QPointF(b->width() + 20, 5)),
                          Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
         QApplication::sendEvent(b, &move);
       }},
      {"leave event",
       [](QelHoldButton* b) {
         QEvent leave(QEvent::Leave);
         QApplication::sendEvent(b, &leave);
       }},
  };
  // Both cases use the same button, so the second also needs the first cancel to have left it
  // ready for a new press.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    press();
    pass(500);
    c.leave(button_);
    EXPECT_FALSE(button_->holding());
    pass(2000);
    // The late release lands outside, after the cancel, and must neither fire nor bring the fill
    // back.
    release(QPoint(button_->width() + 20, 5));
    EXPECT_EQ(fired_, 0);
    EXPECT_EQ(button_->progress(), 0.0);
  }
}

TEST_F(HoldButtonTest, EnterAndSpaceHoldWhileFocusedAndTheirRepeatsDoNothing) {
  for (const int code : {int(Qt::Key_Space), int(Qt::Key_Return), int(Qt::Key_Enter)}) {
    SCOPED_TRACE(code);
    fired_ = 0;
    button_->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), button_);
    EXPECT_TRUE(key(QEvent::KeyPress, code));
    qreal last = 0;
    // The platform's repeats come as release and press pairs, both marked.
    for (int i = 0; i < 9; ++i) {
      pass(100);
      EXPECT_TRUE(key(QEvent::KeyRelease, code, true));
      EXPECT_TRUE(key(QEvent::KeyPress, code, true));
      EXPECT_GT(button_->progress(), last) << "a repeat neither restarts nor winds back";
      last = button_->progress();
    }
    // Nine rounds of 100 ms make 900, and 110 more make 1010, just past the hold. That sum only
    // works out if no repeat restarted the count.
    pass(110);
    EXPECT_EQ(fired_, 1);
    for (int i = 0; i < 5; ++i) {
      pass(100);
      key(QEvent::KeyRelease, code, true);
      key(QEvent::KeyPress, code, true);
    }
    // Only this unmarked release ends the hold, so the press that follows counts as a new one.
    EXPECT_TRUE(key(QEvent::KeyRelease, code));
    EXPECT_EQ(fired_, 1) << "fires once per hold";
    // A short key hold winds back.
    key(QEvent::KeyPress, code);
    pass(300);
    key(QEvent::KeyRelease, code);
    pass(200);
    EXPECT_EQ(fired_, 1);
    EXPECT_EQ(button_->progress(), 0.0);
  }
  // Other keys pass on.
  EXPECT_FALSE(key(QEvent::KeyPress, Qt::Key_A));
  EXPECT_EQ(button_->progress(), 0.0);
}

TEST_F(HoldButtonTest, DisabledButtonIgnoresPressesAndKeysAndTakesNoFocus) {
  QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(button_);
  ASSERT_NE(spoken, nullptr);
  EXPECT_EQ(spoken->role(), QAccessible::Button);
  EXPECT_EQ(spoken->text(QAccessible::Name), QStringLiteral("Press and hold 1 second to forget Tab"));
  EXPECT_FALSE(spoken->state().disabled);
  // An empty action is what disables the button. The accessible interface fetched earlier reports
  // the change without being asked for again.
  button_->setAction({});
  EXPECT_TRUE(spoken->state().disabled);
  EXPECT_FALSE(button_->active());
  EXPECT_EQ(button_->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(button_->cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(button_->paintOpacity(), 0.5);
  EXPECT_EQ(button_->borderColour(), QelColors::glassBorder());
  EXPECT_EQ(button_->labelColour(), QelColors::textMuted());
  // The focus is put elsewhere first, so the check below shows that the button did not take it.
  other_->setFocus();
  button_->setFocus();
  EXPECT_NE(QApplication::focusWidget(), button_);
  press();
  pass(1500);
  release();
  key(QEvent::KeyPress, Qt::Key_Space);
  pass(1500);
  EXPECT_EQ(button_->progress(), 0.0);
  EXPECT_EQ(fired_, 0);

  // Disabled in mid-hold: the hold ends and the fill is gone.
  button_->setAction([this] { ++fired_; });
  EXPECT_EQ(button_->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(button_->labelColour(), QColor::fromRgba(QelHoldButton::kAccentRed));
  press();
  pass(500);
  // Taking the action away at 500 ms must end the hold: the 1000 ms that follow would otherwise
  // carry it past its end.
  button_->setAction({});
  pass(1000);
  EXPECT_EQ(fired_, 0);
  EXPECT_EQ(button_->progress(), 0.0);
}

// The hold time guards against a tap, so it stays 1000 ms under reduced motion. Only the way back
// is skipped, hence the check for 0 right after the release with no time passed.
TEST_F(HoldButtonTest, ReducedMotionKeepsTheFullHoldAndDropsOnlyTheWindBack) {
  QelMotion::setReduced(true);
  press();
  pass(500);
  EXPECT_EQ(fired_, 0) << "a tap never fires";
  release();
  EXPECT_EQ(button_->progress(), 0.0) << "empty at once";
  press();
  pass(1010);
  EXPECT_EQ(fired_, 1);
  release();
}

TEST_F(HoldButtonTest, AnActionThatRemovesTheButtonEndsCleanly) {
  // The action deletes the button from inside its own callback. The QPointer turns null by itself
  // when that happens, so it can be checked afterwards.
  QPointer<QelHoldButton> b = button_;
  button_->setAction([this] {
    ++fired_;
    delete button_;
    button_ = nullptr;
  });
  QTest::mousePress(b, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
  // The firing comes at 1000 ms and the frames go on to 1100, so the animation is also stepped
  // after the button is gone.
  pass(1100);
  EXPECT_EQ(fired_, 1);
  EXPECT_TRUE(b.isNull());
}

TEST_F(HoldButtonTest, PillSizesAndFillFollowTheProgress) {
  EXPECT_GE(button_->height(), QelHoldButton::kCompactHeight);
  QelHoldButton full(QStringLiteral("Hold to forget device"), [] {}, QString(), 1000, false);
  EXPECT_GE(full.sizeHint().height(), QelHoldButton::kHeight);
  EXPECT_GT(full.sizeHint().width(), button_->sizeHint().width());
  // A fixed width gives the fill a known size: 250 ms of 1000 is a quarter, and a quarter of 120
  // px is 30. The pixels read below, at x 12 and 100, lie on either side of it.
  button_->resize(120, 28);
  press();
  pass(250);
  EXPECT_NEAR(button_->fillRect().width(), 30, 2);
  const QImage img = button_->grab().toImage();
  // Inside the fill the pill is tinted red; past it, clear.
  const QRgb inFill = img.pixel(12, 4), pastFill = img.pixel(100, 4);
  EXPECT_GT(qRed(inFill), qBlue(inFill));
  EXPECT_NE(inFill, pastFill);
  release();
  // A narrow pill cuts its label.
  button_->resize(50, 28);
  EXPECT_TRUE(button_->shownLabel().endsWith(QChar(0x2026)));
}

}  // namespace
}  // namespace app::ui
