// The pen pressure chart: what it paints, and its glide from one curve to the next.
#include "app/common/ui_language.h"
#include "app/ui/display/panel/pen_curve_chart.h"
#include "app/ui/motion/core/qel_motion.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace app::ui {
namespace {

using testing_support::spin;

// Drives the pen curve chart on a hand-moved clock and checks its marker text, its glide and its
// painted pixels. SetUp creates the Qt application before it installs the clock, and advance()
// moves that clock before spinning the event loop, so a glide's position follows from the
// milliseconds a test passes. Clock, reduced motion and language are global state, so what a test
// changes has to be put back for the next one.
class PenChartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::qtApp();
    QelMotion::setClock(&clock);
    QelMotion::setReduced(false);
  }
  // The clock is a member of the fixture and dies with it, so the global pointer must be cleared
  // first.
  void TearDown() override { QelMotion::setClock(nullptr); }
  void advance(qint64 ms) {
    clock.advance(ms);
    spin(1);
  }
  testing_support::ManualClock clock;
};

TEST_F(PenChartTest, AtRestTheMarkerReadsEachCurvesHalfPressureInTheUiLanguage) {
  struct Case {
    bool english;
    PenCurve curve;
    QString marker, across, up;
  };
  const std::vector<Case> cases = {
      {false, PenCurve::early, QStringLiteral("tay 50% → ra 75%"), QStringLiteral("lực tay →"), QStringLiteral("ra PC")},
      {false, PenCurve::linear, QStringLiteral("tay 50% → ra 50%"), QStringLiteral("lực tay →"), QStringLiteral("ra PC")},
      {false, PenCurve::late, QStringLiteral("tay 50% → ra 25%"), QStringLiteral("lực tay →"), QStringLiteral("ra PC")},
      {true, PenCurve::early, QStringLiteral("press 50% → PC 75%"), QStringLiteral("press →"), QStringLiteral("to PC")},
      {true, PenCurve::late, QStringLiteral("press 50% → PC 25%"), QStringLiteral("press →"), QStringLiteral("to PC")},
  };
  for (const Case& c : cases) {
    // Set before any text is read: the axis labels are static calls with no chart to carry a
    // language, so they follow this flag.
    app::S::english = c.english;
    PenCurveChart chart(c.curve, Qt::white);
    EXPECT_FALSE(chart.animating()) << "a new chart shows its curve without a glide";
    EXPECT_EQ(chart.painter().markerText(), c.marker);
    EXPECT_EQ(app::ui::PenCurvePainter::acrossLabel(), c.across);
    EXPECT_EQ(app::ui::PenCurvePainter::upLabel(), c.up);
  }
  app::S::english = false;
}

TEST_F(PenChartTest, AChangeGlidesIn220MsEasingOutAndASecondStartsFromThePreviousTarget) {
  PenCurveChart chart(PenCurve::linear, Qt::white);
  chart.setCurve(PenCurve::early);
  EXPECT_EQ(chart.from(), PenCurve::linear);
  // No time has passed since setCurve, so the marker still reads the old curve.
  EXPECT_EQ(chart.painter().markerText(), QStringLiteral("tay 50% → ra 50%"));
  // 112 of 220 ms is 0.509, within the 0.08 allowed around one half; the second 112 makes 224,
  // just past the end.
  advance(112);
  EXPECT_NEAR(chart.controllerValue(), 0.5, 0.08);
  EXPECT_GT(chart.progress(), chart.controllerValue()) << "eased out";
  const double mid = chart.painter().markerValue();
  EXPECT_GT(mid, 0.5);
  EXPECT_LT(mid, 0.75);
  advance(112);
  EXPECT_FALSE(chart.animating());
  EXPECT_EQ(chart.painter().markerText(), QStringLiteral("tay 50% → ra 75%"));

  // Same curve: nothing restarts.
  chart.setCurve(PenCurve::early);
  EXPECT_FALSE(chart.animating());

  // To late, then at once to linear: the second glide starts from late, not from half-way.
  chart.setCurve(PenCurve::late);
  advance(48);
  chart.setCurve(PenCurve::linear);
  EXPECT_EQ(chart.from(), PenCurve::late);
  EXPECT_EQ(chart.painter().markerText(), QStringLiteral("tay 50% → ra 25%"));
  advance(240);
  EXPECT_EQ(chart.painter().markerText(), QStringLiteral("tay 50% → ra 50%"));

  // Reduced motion: the new curve at once.
  QelMotion::setReduced(true);
  chart.setCurve(PenCurve::late);
  EXPECT_FALSE(chart.animating());
  EXPECT_EQ(chart.painter().markerText(), QStringLiteral("tay 50% → ra 25%"));
  QelMotion::setReduced(false);
}

TEST_F(PenChartTest, TheBoldCurveInterpolatesAndATooSmallChartPaintsNothing) {
  PenCurvePainter p{PenCurve::linear, PenCurve::late, 0.5, Qt::white, Qt::gray, Qt::gray};
  // Linear returns x itself, so half-way to late is the plain mean: at x = 0.5, 0.5 and 0.25 give
  // 0.375.
  for (double x : {0.0, 0.25, 0.5, 1.0})
    EXPECT_DOUBLE_EQ(p.currentAt(x), (x + applyPenCurve(PenCurve::late, x)) / 2);
  EXPECT_EQ(PenCurvePainter::plotRect({240, 132}), QRectF(30, 6, 204, 108));

  const auto painted = [&p](QSize size) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels; cleared to transparent, any alpha found later was
    // painted by the chart.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    p.paint(painter, QSizeF(size));
    painter.end();
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (qAlpha(image.pixel(x, y)) != 0) return true;
    return false;
  };
  // The margins take 36 px of width and 24 of height, so 46 wide or 34 high leaves a plot of 10,
  // which stays blank; 47 by 35 leaves 11 by 11 and paints.
  EXPECT_FALSE(painted({46, 132}));
  EXPECT_FALSE(painted({240, 34}));
  EXPECT_TRUE(painted({47, 35}));
  EXPECT_TRUE(painted({240, 132}));
}

}  // namespace
}  // namespace app::ui
