// Timings of the motion primitives, run on a manual animation clock.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include <QRegularExpression>

#include "app/ui/motion/transitions/qel_animated_color.h"
#include "app/ui/motion/transitions/qel_jump_text.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/motion/feedback/qel_press.h"
#include "app/ui/motion/feedback/qel_radial_fill.h"
#include "app/ui/motion/transitions/qel_sliding_select.h"
#include "app/ui/motion/feedback/qel_spinner.h"
#include "app/ui/motion/transitions/qel_step_blink.h"
#include "app/ui/theme/qel_type.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"

namespace app {
namespace {

class MotionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::qtApp();
    QelMotion::setClock(&clock_);
    QelMotion::setReduced(false);
  }
  void TearDown() override {
    QelMotion::setReduced(false);
    QelMotion::setClock(nullptr);
  }
  // Widgets are destroyed before the clock their timers live on.
  testing_support::ManualClock clock_;
};

TEST_F(MotionTest, PressScaleLosesAboutSixPixelsAtMostFourPercent) {
  struct Case {
    QSizeF size;
    qreal scale;
  };
  const Case cases[] = {{{0, 0}, 0.96},       {{40, 20}, 0.96},   {{150, 150}, 0.96},
                        {{300, 100}, 0.98},   {{100, 300}, 0.98}, {{600, 10}, 0.99}};
  for (const Case& c : cases) EXPECT_NEAR(QelPress::targetScale(c.size), c.scale, 1e-9) << c.size.width();
}

TEST_F(MotionTest, PressShrinksIn80MsAndReleasesIn110Ms) {
  int taps = 0;
  {
    QelTapDetector tap(new QLabel("x"));
    tap.resize(300, 100);
    tap.setOnTap([&] { ++taps; });
    QTest::mousePress(&tap, Qt::LeftButton, {}, QPoint(10, 10));
    clock_.advance(48);
    const qreal mid = tap.press()->scale();
    EXPECT_LT(mid, 1);
    EXPECT_GT(mid, 0.98);
    clock_.advance(32);
    EXPECT_DOUBLE_EQ(tap.press()->scale(), 0.98);
    QTest::mouseRelease(&tap, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(taps, 1);  // the press did not swallow the tap
    clock_.advance(96);
    EXPECT_LT(tap.press()->scale(), 1);
    clock_.advance(16);
    EXPECT_DOUBLE_EQ(tap.press()->scale(), 1);
  }
  // No tap handler, or reduced motion: the view stays at full size.
  {
    QelTapDetector idle(new QLabel("x"));
    idle.resize(100, 40);
    QTest::mousePress(&idle, Qt::LeftButton, {}, QPoint(5, 5));
    clock_.advance(100);
    EXPECT_EQ(idle.press()->scale(), 1);
    QTest::mouseRelease(&idle, Qt::LeftButton, {}, QPoint(5, 5));

    QelTapDetector reduced(new QLabel("x"));
    reduced.resize(100, 40);
    reduced.setOnTap([&] { ++taps; });
    QelMotion::setReduced(true);
    QTest::mousePress(&reduced, Qt::LeftButton, {}, QPoint(5, 5));
    clock_.advance(100);
    EXPECT_EQ(reduced.press()->scale(), 1);
    QTest::mouseRelease(&reduced, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(taps, 2);
  }
}

TEST_F(MotionTest, AnimatedColorShowsTheFirstColourAndGlidesAfterwards) {
  QelAnimatedColor c;
  c.setColor(QColor(0, 0, 0));
  EXPECT_EQ(c.current(), QColor(0, 0, 0));
  c.setColor(QColor(200, 0, 0));
  EXPECT_EQ(c.current(), QColor(0, 0, 0));
  clock_.advance(96);
  EXPECT_GT(c.current().red(), 100);  // the standard curve is past half way early
  EXPECT_LT(c.current().red(), 200);
  // A change mid-way starts from the colour on screen.
  const QColor shown = c.current();
  c.setColor(QColor(0, 0, 200));
  EXPECT_EQ(c.current(), shown);
  clock_.advance(200);
  EXPECT_EQ(c.current(), QColor(0, 0, 200));

  QelMotion::setReduced(true);
  c.setColor(QColor(0, 200, 0));
  EXPECT_EQ(c.current(), QColor(0, 200, 0));
}

// Whether the shown text is a scrambled form of want (same non-digits, digits anywhere).
bool sameShape(const QString& shown, const QString& want) {
  if (shown.size() != want.size()) return false;
  for (int i = 0; i < shown.size(); ++i) {
    if (want[i].isDigit() ? !shown[i].isDigit() : shown[i] != want[i]) return false;
  }
  return true;
}

TEST_F(MotionTest, JumpTextScramblesThreeFramesAndEndsOnTheNewestValue) {
  QelJumpText t("10 ms", QelType::mono(13));
  // Three changes within 100 ms make one jump that ends on the last value at 120 ms.
  t.setText("20 ms");
  EXPECT_TRUE(sameShape(t.shownText(), "20 ms"));
  clock_.advance(50);
  t.setText("31 ms");
  clock_.advance(40);
  t.setText("42 ms");
  EXPECT_TRUE(sameShape(t.shownText(), "42 ms"));
  clock_.advance(29);
  EXPECT_EQ(clock_.nowMs(), 119);
  clock_.advance(1);
  EXPECT_EQ(t.shownText(), "42 ms");
  EXPECT_EQ(clock_.pendingTimers(), 0);

  // 150 ms after that jump started: deferred by 100 ms.
  clock_.advance(30);
  t.setText("57 ms");
  EXPECT_EQ(t.shownText(), "42 ms");
  clock_.advance(99);
  EXPECT_EQ(t.shownText(), "42 ms");
  clock_.advance(1);
  EXPECT_TRUE(sameShape(t.shownText(), "57 ms"));
  clock_.advance(120);
  EXPECT_EQ(t.shownText(), "57 ms");
}

TEST_F(MotionTest, JumpTextWithoutDigitsOrUnderReducedMotionChangesAtOnce) {
  QelJumpText t("abc", QelType::body());
  t.setText("—");
  EXPECT_EQ(t.shownText(), "—");
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(sameShape(QelJumpText::scramble("-12.5 ms/s"), "-12.5 ms/s"));

  clock_.advance(1000);
  QelMotion::setReduced(true);
  t.setText("99 fps");
  EXPECT_EQ(t.shownText(), "99 fps");
  EXPECT_EQ(clock_.pendingTimers(), 0);
}

TEST_F(MotionTest, StepBlinkFlipsEvery500MsWhileActive) {
  QWidget host;
  auto* dot = new QLabel("●");
  auto* blink = new QelStepBlink(dot, &host);
  host.show();
  blink->setActive(true);
  EXPECT_TRUE(blink->childShown());
  clock_.advance(499);
  EXPECT_TRUE(blink->childShown());
  clock_.advance(1);
  EXPECT_FALSE(blink->childShown());
  EXPECT_FALSE(dot->isVisible());
  clock_.advance(500);
  EXPECT_TRUE(blink->childShown());
  clock_.advance(500);
  blink->setActive(false);  // stops with the child shown
  EXPECT_TRUE(blink->childShown());
  EXPECT_TRUE(dot->isVisible());
  EXPECT_FALSE(blink->blinking());

  QelMotion::setReduced(true);
  blink->setActive(true);
  EXPECT_FALSE(blink->blinking());
}

TEST_F(MotionTest, SlidingPillSnapsFirstThenSlidesFromWhereItIs) {
  QList<QWidget*> items;
  for (int i = 0; i < 3; ++i) {
    auto* item = new QLabel(QString::number(i));
    item->setFixedSize(50, 20);
    items.append(item);
  }
  QelSlidingSelect select(items, 0, {.pillColor = Qt::white, .pillRadius = 6, .gap = 10, .expand = false});
  select.resize(200, 20);
  select.show();
  testing_support::spin();
  ASSERT_TRUE(select.pillRect());
  EXPECT_EQ(*select.pillRect(), QRectF(items[0]->geometry()));
  EXPECT_FALSE(select.sliding());

  select.setSelected(2);
  EXPECT_TRUE(select.sliding());
  EXPECT_EQ(*select.pillRect(), QRectF(items[0]->geometry()));
  clock_.advance(96);
  const QRectF mid = *select.pillRect();
  EXPECT_GT(mid.left(), items[0]->x());
  EXPECT_LT(mid.left(), items[2]->x());
  // A new pick mid-slide starts from where the pill is.
  select.setSelected(1);
  EXPECT_EQ(*select.pillRect(), mid);
  clock_.advance(192);  // the frame before the end
  EXPECT_NE(*select.pillRect(), QRectF(items[1]->geometry()));
  clock_.advance(16);
  EXPECT_EQ(*select.pillRect(), QRectF(items[1]->geometry()));
  EXPECT_FALSE(select.sliding());

  // An index outside the items leaves the pill where it is.
  for (int bad : {-1, 3}) {
    select.setSelected(bad);
    EXPECT_FALSE(select.sliding());
    EXPECT_EQ(*select.pillRect(), QRectF(items[1]->geometry()));
  }
}

TEST_F(MotionTest, RadialFillMadeAgainMidAnimationCarriesOn) {
  const QString key = "radial-resume";
  {
    QelRadialFill first(key, false, Qt::red, 8);
    EXPECT_EQ(first.value(), 0);
    clock_.advance(1000);
    first.setOn(true);
    clock_.advance(120);
  }
  // Made again 120 ms after switching on: starts at 0.5 and finishes in the remaining 120 ms.
  QelRadialFill again(key, true, Qt::red, 8);
  EXPECT_DOUBLE_EQ(again.value(), 0.5);
  clock_.advance(0);
  clock_.advance(112);
  EXPECT_LT(again.value(), 1);
  EXPECT_GT(again.value(), 0.9);
  clock_.advance(16);
  EXPECT_EQ(again.value(), 1);

  // Long after the switch, or for a new key, the fill is at its end at once.
  clock_.advance(1000);
  QelRadialFill settled(key, true, Qt::red, 8);
  EXPECT_EQ(settled.value(), 1);
  QelRadialFill fresh("radial-fresh", true, Qt::red, 8);
  EXPECT_EQ(fresh.value(), 1);

  // Made with the other state than the memory: animates from the far end.
  QelRadialFill flipped(key, false, Qt::red, 8);
  EXPECT_EQ(flipped.value(), 1);
  clock_.advance(0);
  clock_.advance(240);
  EXPECT_EQ(flipped.value(), 0);
}

TEST_F(MotionTest, RadialFillPaintsInsideTheRoundedBox) {
  QelRadialFill fill("radial-paint", true, QColor(215, 25, 33), 20);
  fill.resize(80, 40);
  const QImage img = fill.grab().toImage();
  EXPECT_EQ(img.pixelColor(40, 20), QColor(215, 25, 33));
  EXPECT_EQ(img.pixelColor(0, 0).red() == 215 && img.pixelColor(0, 0).alpha() == 255, false);

  fill.setOn(false);
  clock_.advance(0);
  clock_.advance(240);
  EXPECT_NE(fill.grab().toImage().pixelColor(40, 20), QColor(215, 25, 33));
}

TEST_F(MotionTest, SpinnerGeometryAndTiming) {
  EXPECT_EQ(QelSpinner::dotCount(29), 3);
  EXPECT_EQ(QelSpinner::dotCount(30), 5);
  EXPECT_DOUBLE_EQ(QelSpinner::dotDiameter(13, 13), 13 / (3 + 1.6));
  EXPECT_DOUBLE_EQ(QelSpinner::dotDiameter(100, 40), 6);
  EXPECT_DOUBLE_EQ(QelSpinner::dotDiameter(100, 8), 4);
  // With three dots none is lit in the last two fifths of the cycle.
  EXPECT_EQ(QelSpinner::litDot(0.0), 0);
  EXPECT_EQ(QelSpinner::litDot(0.59), 2);
  EXPECT_GE(QelSpinner::litDot(0.61), 3);
  struct Arc {
    int arc, head;
    qreal alpha;
  };
  const Arc arcs[] = {{5, 5, 1.0}, {4, 5, 0.62}, {3, 5, 0.38}, {2, 5, 0.22}, {1, 5, 0.154}, {6, 5, 0.154}, {11, 0, 0.62}};
  for (const Arc& a : arcs) EXPECT_NEAR(QelSpinner::arcAlpha(a.arc, a.head), a.alpha, 1e-9) << a.arc << "/" << a.head;

  QelSpinner ring(Qt::white, true);
  EXPECT_TRUE(ring.animating());
  EXPECT_EQ(QelSpinner::ringHead(ring.cyclePosition()), 0);
  clock_.advance(200);
  EXPECT_EQ(QelSpinner::ringHead(ring.cyclePosition()), 1);
  clock_.advance(2200);
  EXPECT_EQ(QelSpinner::ringHead(ring.cyclePosition()), 0);
  QelMotion::setReduced(true);
  ring.refresh();
  EXPECT_FALSE(ring.animating());
}

}  // namespace
}  // namespace app
