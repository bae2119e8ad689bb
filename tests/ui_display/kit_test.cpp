// The kit's sliders, collapsible section and wait badge, on the manual clock.
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/controls/qel_sliders.h"
#include "app/ui/kit/surfaces/advanced_section.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/kit/surfaces/wait_badge.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/motion/feedback/qel_press.h"
#include "app/ui/theme/qel_colors.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace app::ui {
namespace {

using testing_support::spin;

// Drives the kit's widgets with simulated mouse and key events while a hand-moved clock stands in
// for the motion clock, so an animation can be checked at a chosen millisecond. SetUp installs
// that clock, turns reduced motion off and clears the remembered sections. A test then puts its
// widget in the window, through show() or by hand, moves time with advance(), and reads accessors
// or values recorded by callbacks. TearDown destroys the window before it detaches the clock,
// which dies with the fixture.
class KitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::qtApp();
    QelMotion::setClock(&clock);
    QelMotion::setReduced(false);
    // Open states are kept by key outside the widgets, so a section opened in an earlier test
    // would otherwise start open here.
    QelAdvancedSection::forgetAll();
  }
  void TearDown() override {
    window.reset();
    testing_support::settle();
    QelMotion::setClock(nullptr);
  }
  void advance(qint64 ms) {
    clock.advance(ms);
    spin();
  }
  // The layout gives the window ownership of the widget. Replacing window destroys the one before
  // it with its content, so a pointer from an earlier call is invalid after the next.
  QWidget* show(QWidget* w, QSize size = {320, 60}) {
    window = std::make_unique<QWidget>();
    auto* box = new QVBoxLayout(window.get());
    box->addWidget(w);
    window->resize(size);
    window->show();
    spin();
    return w;
  }

  static QelStepperSlider::Options options(double value, double def, double step, std::vector<double>* seen = nullptr) {
    QelStepperSlider::Options o;
    o.accent = QColor(Qt::white);
    o.format = [](double v) { return QString::number(v); };
    o.label = QStringLiteral("Gain");
    o.onChanged = [seen](double v) {
      if (seen) seen->push_back(v);
    };
    o.min = 0;
    o.max = 200;
    o.step = step;
    o.value = value;
    o.defaultValue = def;
    return o;
  }

  testing_support::ManualClock clock;
  std::unique_ptr<QWidget> window;
};

TEST_F(KitTest, TheResetShowsOnlyWhenTheValueIsMoreThanHalfAStepFromItsDefault) {
  struct Case {
    double value, def, step;
    bool enabled, showReset, shown;
  };
  // Step 1 sets the limit at 0.5: 101 is 1 away and shows, 100.4 is 0.4 away and does not. Step 2
  // sets it at 1, so 101 sits exactly on it and stays hidden while 103 shows. The last two rows
  // are far enough away but are disabled or have showReset off.
  const std::vector<Case> cases = {
      {101, 100, 1, true, true, true},    {100.4, 100, 1, true, true, false}, {101, 100, 2, true, true, false},
      {103, 100, 2, true, true, true},    {101, 100, 1, false, true, false},  {150, 100, 1, true, false, false},
  };
  for (const Case& c : cases) {
    auto o = options(c.value, c.def, c.step);
    o.enabled = c.enabled;
    o.showReset = c.showReset;
    auto* s = static_cast<QelStepperSlider*>(show(new QelStepperSlider(o)));
    EXPECT_EQ(s->resetButton() != nullptr, c.shown) << c.value << " / " << c.def << " step " << c.step;
    EXPECT_EQ(QelStepperSlider::resetShown(o), c.shown);
  }
}

TEST_F(KitTest, TheStepperSliderReportsDragsAndResetsAndADisabledOneIgnoresThem) {
  std::vector<double> seen;
  auto* s = static_cast<QelStepperSlider*>(show(new QelStepperSlider(options(150, 100, 1, &seen))));
  QelSliderTrack* track = s->track();
  const int y = track->height() / 2;
  QTest::mousePress(track, Qt::LeftButton, {}, QPoint(8, y));
  QTest::mouseMove(track, QPoint(track->width() / 2, y));
  // The release is at the far end, where a report would read 200 and stand out as a third value.
  QTest::mouseRelease(track, Qt::LeftButton, {}, QPoint(track->width() - 8, y));
  ASSERT_EQ(seen.size(), 2u) << "press and one move; the release reports nothing";
  EXPECT_DOUBLE_EQ(seen[0], 0);
  EXPECT_NEAR(seen[1], 100, 2);

  ASSERT_NE(s->resetButton(), nullptr);
  QTest::mouseClick(s->resetButton(), Qt::LeftButton);
  EXPECT_EQ(seen.back(), 100);

  // Disabled: muted, no reset, and a drag reports nothing.
  seen.clear();
  s->setEnabled(false);
  EXPECT_EQ(s->readoutColour(), QelColors::textMuted());
  EXPECT_EQ(s->labelView()->colour(), QelColors::textMuted());
  EXPECT_EQ(s->resetButton(), nullptr);
  QTest::mousePress(track, Qt::LeftButton, {}, QPoint(20, y));
  QTest::mouseRelease(track, Qt::LeftButton, {}, QPoint(20, y));
  QTest::keyClick(track, Qt::Key_Right);
  EXPECT_TRUE(seen.empty());
}

TEST_F(KitTest, AValueOutsideTheRangePutsTheThumbAtTheEndAndReadsTheRealValue) {
  auto* s = static_cast<QelStepperSlider*>(show(new QelStepperSlider(options(250, 100, 1))));
  EXPECT_EQ(s->readout(), QStringLiteral("250"));
  const double end = s->track()->thumbPos();
  s->setValue(200);
  // 250 lies above the maximum of 200, so equal positions show that the thumb was held at the end.
  EXPECT_DOUBLE_EQ(s->track()->thumbPos(), end);
  s->setValue(-5);
  EXPECT_LT(s->track()->thumbPos(), end);
  EXPECT_EQ(s->readout(), QStringLiteral("-5"));
}

TEST_F(KitTest, TheVerticalSliderStepsWithinItsRangeAndResets) {
  std::vector<double> seen;
  int resets = 0;
  QelVSlider::Options o;
  o.value = 8;
  o.min = 1;
  o.max = 8;
  o.step = 0.1;
  o.onChanged = [&](double v) { seen.push_back(v); };
  o.onReset = [&] { ++resets; };
  o.accent = QColor(Qt::white);
  o.format = [](double v) { return QString::number(v, 'f', 1) + QStringLiteral("×"); };
  auto* s = static_cast<QelVSlider*>(show(new QelVSlider(o), {80, 300}));
  EXPECT_EQ(s->readout(), QStringLiteral("8.0×"));
  QTest::mouseClick(s->plusButton(), Qt::LeftButton);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_DOUBLE_EQ(seen.back(), 8) << "plus at the maximum stays at it";
  // 1.05 less a step of 0.1 is 0.95, below the minimum, so the click reports 1 instead.
  s->setValue(1.05);
  QTest::mouseClick(s->minusButton(), Qt::LeftButton);
  EXPECT_DOUBLE_EQ(seen.back(), 1);
  QTest::mouseClick(s->resetButton(), Qt::LeftButton);
  EXPECT_EQ(resets, 1);

  // The minimum is at the bottom.
  QelSliderTrack* track = s->track();
  // Qt counts y downward, so height - 8 is the low end and the later move to y = 8 reaches the
  // maximum.
  QTest::mousePress(track, Qt::LeftButton, {}, QPoint(track->width() / 2, track->height() - 8));
  EXPECT_DOUBLE_EQ(seen.back(), 1);
  QTest::mouseMove(track, QPoint(track->width() / 2, 8));
  QTest::mouseRelease(track, Qt::LeftButton, {}, QPoint(track->width() / 2, 8));
  EXPECT_DOUBLE_EQ(seen.back(), 8);
}

TEST_F(KitTest, ASectionRemembersItsKeyForTheRunAndCrossFadesIn220Ms) {
  auto* body = new QWidget;
  body->setFixedHeight(100);
  auto* a = static_cast<QelAdvancedSection*>(
      show(new QelAdvancedSection(QStringLiteral("Advanced settings"), body, QColor(Qt::white), "camera"), {320, 300}));
  EXPECT_FALSE(a->isOpen());
  // body() is not the widget passed in, which is fixed at 100, but a holder around it whose height
  // follows the opening.
  EXPECT_EQ(a->body()->height(), 0);
  EXPECT_EQ(a->iconColour(), QelColors::textMuted());
  QTest::mouseClick(a->header(), Qt::LeftButton);
  EXPECT_TRUE(a->isOpen());
  // 112 ms is just past half of 220, and the wide bounds leave room for the easing. The next 120
  // ms make 232, past the end.
  advance(112);
  EXPECT_GT(a->openness(), 0.3);
  EXPECT_LT(a->openness(), 0.7);
  advance(120);
  EXPECT_DOUBLE_EQ(a->openness(), 1);
  EXPECT_EQ(a->body()->height(), QelAdvancedSection::kGap + 100);
  EXPECT_EQ(QelAdvancedSection::remembered("camera"), true);
  EXPECT_EQ(QelAdvancedSection::remembered("audio"), std::nullopt);

  // A later section of the same key starts open; another key starts closed.
  auto* again = static_cast<QelAdvancedSection*>(
      show(new QelAdvancedSection(QStringLiteral("Advanced settings"), new QWidget, QColor(Qt::white), "camera")));
  // show() has already destroyed the first section, so this state can only come from the memory
  // under the key.
  EXPECT_TRUE(again->isOpen());
  auto* audio = static_cast<QelAdvancedSection*>(
      show(new QelAdvancedSection(QStringLiteral("Advanced settings"), new QWidget, QColor(Qt::white), "audio")));
  EXPECT_FALSE(audio->isOpen());

  // Reduced motion: the content shows at once; Enter on the focused header toggles too.
  QelMotion::setReduced(true);
  audio->header()->setFocus();
  QTest::keyClick(audio->header(), Qt::Key_Return);
  EXPECT_TRUE(audio->isOpen());
  // The clock has not moved since the key press, so the full openness did not come from an
  // animation.
  EXPECT_DOUBLE_EQ(audio->openness(), 1);
  QelMotion::setReduced(false);
}

TEST_F(KitTest, OpeningASectionScrollsItIntoViewAfter240MsUnlessClosedMeanwhile) {
  window = std::make_unique<QWidget>();
  window->resize(320, 300);
  auto* area = new QScrollArea(window.get());
  area->setGeometry(window->rect());
  area->setWidgetResizable(true);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  auto* filler = new QWidget;
  filler->setFixedHeight(600);
  column->addWidget(filler);
  auto* body = new QWidget;
  body->setFixedHeight(200);
  auto* section = new QelAdvancedSection(QStringLiteral("Advanced"), body, QColor(Qt::white), "scroll");
  column->addWidget(section);
  auto* below = new QWidget;
  below->setFixedHeight(400);
  column->addWidget(below);
  area->setWidget(content);
  window->show();
  spin();
  QScrollBar* bar = area->verticalScrollBar();
  EXPECT_EQ(bar->value(), 0);

  // Closed again before 240 ms: nothing scrolls.
  section->toggle();
  // 100 ms is inside the 240 ms wait; the 600 ms after closing would cover the rest of the wait
  // and the scroll.
  advance(100);
  section->toggle();
  advance(600);
  EXPECT_EQ(bar->value(), 0);

  section->toggle();
  // 230 ms is 10 short of the delay, and 20 more make 250, so the scroll must start between the
  // two checks.
  advance(230);
  EXPECT_EQ(bar->value(), 0);
  EXPECT_FALSE(section->scrolling());
  advance(20);
  EXPECT_TRUE(section->scrolling());
  advance(300);
  EXPECT_FALSE(section->scrolling());
  const int top = section->mapTo(area->viewport(), QPoint(0, 0)).y();
  // The section's top comes to rest at 2% of the viewport height, about 6 px for 300; 1.5 allows
  // for whole-pixel scrolling.
  EXPECT_NEAR(top, area->viewport()->height() * 0.02, 1.5);
}

TEST_F(KitTest, TheWaitBadgeLetsClicksThroughToWhatLiesUnder) {
  window = std::make_unique<QWidget>();
  window->resize(300, 100);
  int taps = 0;
  auto* under = new QelButton(QStringLiteral("Under"), [&] { ++taps; }, QelButtonKind::primary, std::nullopt, true,
                              window.get());
  under->setGeometry(0, 0, 300, 100);
  // Siblings made later are stacked on top in Qt, so the badge really covers the button.
  auto* badge = new WaitBadge(QStringLiteral("Waiting for the display…"), std::nullopt, window.get());
  badge->adjustSize();
  badge->move(50, 30);
  window->show();
  spin();
  EXPECT_EQ(badge->text(), QStringLiteral("Waiting for the display…"));
  const QPoint inBadge = badge->geometry().center();
  EXPECT_EQ(window->childAt(inBadge), under) << "the badge is not a target";
  // QTest sends the event straight to the widget it is given, so the target comes from childAt(),
  // which takes window coordinates, and the point is mapped into the button's own.
  QTest::mouseClick(window->childAt(inBadge), Qt::LeftButton, {}, under->mapFrom(window.get(), inBadge));
  EXPECT_EQ(taps, 1);
}

}  // namespace
}  // namespace app::ui
