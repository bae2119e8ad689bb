// The display panel on a scripted desktop: the Monitor tab's mode rows and Apply, the tabs that
// follow the selected display, the Stream tab's rows, the Colors tab's preview, commit and revert,
// and the Tablet and Input groups.
#include "app/common/ui_language.h"
#include "app/ui/display/panel/pen_curve_chart.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/buttons/qel_switch.h"
#include "app/ui/kit/buttons/segmented_toggle.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "tests/ui/window_keys.h"
#include "tests/ui_display/panel_fixture.h"
#include "tests/support/qt_app.h"

#include <gtest/gtest.h>

namespace panel_test {
namespace {

using testing_support::runUntil;
using testing_support::spin;

class DisplayPanelTest : public PanelFixture {
 protected:
  void SetUp() override {
    PanelFixture::SetUp();
    // The language flag is a static shared by every test in the program, so TearDown puts it back
    // to false for the tests that follow.
    app::S::english = true;
  }
  void TearDown() override {
    PanelFixture::TearDown();
    app::S::english = false;
  }
  // This is the highlight on the Apply button, while panel->pending() is the panel's own state;
  // the tests check both so that they cannot drift apart.
  bool pendingShown() const { return panel->applyButton()->pending(); }
};

TEST_F(DisplayPanelTest, ModeRowsOfferEachResolutionOnceWithItsRatesAndApplyChangesTheMode) {
  refresh();
  controller->selectDisplay(QStringLiteral("\\\\.\\DISPLAY1"));
  open();
  EXPECT_EQ(optionLabels("resolution"), (QStringList{"1920×1080", "1280×720"}));
  // The rates belong to the selected resolution, highest first: 1920×1080 has two, while 1280×720
  // below has only 60 Hz.
  EXPECT_EQ(optionLabels("refresh-rate"), (QStringList{"144 Hz", "60 Hz"}));
  EXPECT_EQ(dropdown("refresh-rate")->options().value, QVariant(60)) << "the current rate";
  EXPECT_FALSE(panel->pending());
  EXPECT_FALSE(pendingShown());

  // Another resolution: its only rate, and Apply is highlighted.
  pick("resolution", QStringLiteral("1280x720"));
  EXPECT_EQ(optionLabels("refresh-rate"), (QStringList{"60 Hz"}));
  EXPECT_TRUE(panel->pending());
  EXPECT_TRUE(pendingShown());

  // Back to the current resolution at the current rate: nothing is pending.
  pick("resolution", QStringLiteral("1920x1080"));
  EXPECT_EQ(dropdown("refresh-rate")->options().value, QVariant(60)) << "the chosen rate was cleared";
  EXPECT_FALSE(pendingShown());

  // 144 Hz, then Apply: one mode change for the display, a toast, and nothing pending after.
  pick("refresh-rate", 144);
  EXPECT_TRUE(pendingShown());
  tap(panel->applyButton());
  // The mode change reaches the desktop asynchronously, so the call is waited for before its
  // arguments are read.
  ASSERT_TRUE(runUntil([&] { return desktop.count("setMode") == 1; }));
  const EncodableMap args = desktop.last("setMode")->ArgumentMap();
  EXPECT_EQ(engine::GetInt(args, "width"), 1920);
  EXPECT_EQ(engine::GetInt(args, "height"), 1080);
  EXPECT_EQ(engine::GetInt(args, "refreshHz"), 144);
  EXPECT_EQ(engine::GetString(args, "gdiName"), "\\\\.\\DISPLAY1");
  ASSERT_TRUE(runUntil([&] { return app::ui::QelToast::current() != nullptr; }));
  EXPECT_EQ(app::ui::QelToast::current()->lines().join(' '), QStringLiteral("Applied."));
  // The chosen rate is dropped after a successful Apply, which is why the second tap below has
  // nothing to send.
  EXPECT_EQ(panel->pendingHz(), std::nullopt);
  tap(panel->applyButton());
  // Gives a wrong second call time to arrive; checking the count right after the tap could miss
  // it.
  spin(20);
  EXPECT_EQ(desktop.count("setMode"), 1) << "a second Apply changes no mode";
}

// Apply's toast waits for the display's answer: "Applied." only when the mode took, else why it
// did not, with the rates the display has; a panel closed before the answer shows nothing.
TEST_F(DisplayPanelTest, ApplySaysHowTheModeChangeWentOnlyOnceTheDisplayAnswers) {
  refresh();
  controller->selectDisplay(QStringLiteral("\\\\.\\DISPLAY1"));
  open();
  // Held calls arrive at the scripted desktop but get no answer until release, which opens a gap
  // between the tap and the result. The hold must be set before Apply is tapped.
  desktop.hold("setMode");
  // The result the scripted display will give on release. It is non-zero here, so the toast must
  // report a failure; the second half of the test uses 0 for success.
  changeResult = -2;
  pick("refresh-rate", 144);
  tap(panel->applyButton());
  ASSERT_TRUE(runUntil([&] { return desktop.heldCount("setMode") == 1; }));
  spin(20);
  EXPECT_EQ(app::ui::QelToast::current(), nullptr) << "nothing said before the display answers";
  desktop.release("setMode");
  ASSERT_TRUE(runUntil([&] { return app::ui::QelToast::current() != nullptr; }));
  EXPECT_EQ(app::ui::QelToast::current()->lines().join(' ').simplified(),
            QStringLiteral("Not applied: Mode không được hỗ trợ"));
  // After the refusal the chosen 144 is forgotten and the row returns to 60, so the panel does not
  // go on showing a rate the display never took.
  EXPECT_EQ(dropdown("refresh-rate")->options().value, QVariant(60)) << "the rate the display has";
  EXPECT_FALSE(pendingShown());

  // The first toast has to go, or the null check at the end would find it and say nothing about
  // the second Apply.
  app::ui::QelToast::removeNow();
  testing_support::settle();
  desktop.hold("setMode");
  pick("refresh-rate", 144);
  tap(panel->applyButton());
  ASSERT_TRUE(runUntil([&] { return desktop.heldCount("setMode") == 1; }));
  // The panel goes while its request is still unanswered. The answer that follows is a success, so
  // a missing toast can only come from the panel being closed.
  closePanel();
  changeResult = 0;
  desktop.release("setMode");
  testing_support::settle();
  spin(20);
  EXPECT_EQ(app::ui::QelToast::current(), nullptr);
}

TEST_F(DisplayPanelTest, APhysicalDisplayKeepsStreamAndColorsClosedAndShowsItsNoteUntilGotIt) {
  refresh();
  controller->selectDisplay(QStringLiteral("\\\\.\\DISPLAY2"));
  open();
  // Both tabs need the virtual display, and DISPLAY2 is a physical one, so each is disabled and
  // its tooltip tells the user what to select.
  for (DisplayTab t : {DisplayTab::stream, DisplayTab::color}) {
    EXPECT_FALSE(panel->subTab(t)->available());
    EXPECT_TRUE(panel->subTab(t)->toolTip().startsWith(QStringLiteral("Select the virtual display")));
  }
  tap(panel->subTab(DisplayTab::stream));
  EXPECT_EQ(panel->effectiveTab(), DisplayTab::display) << "a disabled tab cannot be tapped";
  // Without EDIDs the sizes are the 96 dpi estimate.
  EXPECT_EQ(optionLabels("monitor"), (QStringList{"Display 1 · 22.9″ (main)", "Display 2 · 17.1″"}));
  auto* stat = panel->row(QStringLiteral("stat-line"));
  ASSERT_NE(stat, nullptr);
  // The size is the pixel diagonal over 96: √(1280² + 1024²) is about 1639 pixels, giving 17.1
  // inches. The main display's 1920×1080 has a diagonal of about 2203 pixels, giving 22.9.
  EXPECT_EQ(static_cast<app::ui::QelElidedText*>(stat)->text(), QStringLiteral("1280×1024 · 75 Hz · 17.1″ · unknown"));
  EXPECT_EQ(dropdown("scale")->options().value, QVariant(100)) << "125 % is not offered: the first is shown";

  auto* got = child<app::ui::QelButton>(QStringLiteral("physical-note-dismiss"));
  ASSERT_NE(got, nullptr);
  tap(got);
  testing_support::settle();
  EXPECT_EQ(child(QStringLiteral("physical-note")), nullptr);
  closePanel();
  open();
  EXPECT_EQ(child(QStringLiteral("physical-note")), nullptr) << "dismissed for the rest of the run";
}

TEST_F(DisplayPanelTest, SelectingAnotherDisplayReturnsToMonitorAndDropsTheChosenMode) {
  // The display is added before refresh, so that the controller's list already holds it when it is
  // selected by name.
  addVirtual();
  refresh();
  controller->selectDisplay(QStringLiteral("\\\\.\\DISPLAY9"));
  open();
  EXPECT_EQ(testing_support::withoutIsolates(optionLabels("monitor").last()), QStringLiteral("Virtual display · Tab S9"));
  pick("resolution", QStringLiteral("1920x1200"));
  // Proves that a mode choice is pending before the switch, so that finding it empty afterwards
  // means it was dropped.
  ASSERT_TRUE(panel->pendingResKey());
  panel->setTab(DisplayTab::color);
  // The remembered tab is static and outlives any one panel, so changing display has to reset it
  // as well as the open panel's tab.
  EXPECT_EQ(DisplayPanel::rememberedTab(), DisplayTab::color);
  ASSERT_NE(slider("color-brightness"), nullptr);

  controller->selectDisplay(QStringLiteral("\\\\.\\DISPLAY1"));
  emit controller->changed();
  spin();
  EXPECT_EQ(panel->tab(), DisplayTab::display);
  EXPECT_EQ(DisplayPanel::rememberedTab(), DisplayTab::display);
  EXPECT_EQ(panel->pendingResKey(), std::nullopt);
  // The Colors rows are removed together with the tab, so looking up their slider now gives null.
  EXPECT_EQ(slider("color-brightness"), nullptr);
}

TEST_F(DisplayPanelTest, AMirroredVirtualDisplayLocksItsModeRowsAndHasNoScale) {
  addVirtual(true);
  refresh();
  controller->selectDisplay(QStringLiteral("\\\\.\\DISPLAY9"));
  open();
  ASSERT_NE(dropdown("resolution"), nullptr);
  EXPECT_FALSE(dropdown("resolution")->active());
  EXPECT_FALSE(dropdown("refresh-rate")->active());
  EXPECT_EQ(dropdown("scale"), nullptr);
  EXPECT_EQ(panel->row(QStringLiteral("scale-none")), nullptr);
  EXPECT_TRUE(testing_support::withoutIsolates(static_cast<app::ui::QelElidedText*>(panel->row(QStringLiteral("stat-line")))->text()).contains(
      QStringLiteral("mirroring · showing on Tab S9")));
}

TEST_F(DisplayPanelTest, StreamTabRowsFollowTheControllerAndTheCustomPercentWaitsForApply) {
  addVirtual();
  refresh();
  open();
  // No display was selected by the test, yet the Stream rows appear, so the panel must have opened
  // on the virtual display: a physical one keeps this tab closed.
  panel->setTab(DisplayTab::stream);
  EXPECT_EQ(dropdown("encoder-gpu"), nullptr) << "one encoder GPU: no row";
  EXPECT_EQ(optionLabels("codec").first(), QStringLiteral("Auto · H.264"));

  // A second GPU arrives: the row shows, Auto first.
  gpus.push_back({"qsv", "Intel(R) UHD Graphics 770"});
  // Adding to the scripted list changes nothing by itself; the preference reads it again only
  // here, and the open panel then gains the row.
  run(gpuPref->refreshGpus());
  ASSERT_NE(dropdown("encoder-gpu"), nullptr);
  // The label leaves out the "(R)" of the reported name, while the value picked below is the short
  // id.
  EXPECT_EQ(optionLabels("encoder-gpu"), (QStringList{"Auto", "GeForce RTX 4070", "Intel UHD Graphics 770"}));
  pick("encoder-gpu", QStringLiteral("qsv"));
  ASSERT_TRUE(runUntil([&] { return gpuPref->chosen() == QStringLiteral("qsv"); }));

  // 10-bit with H.264 preferred warns; Auto does not.
  pick("codec", QStringLiteral("h264"));
  pick("color-depth", 10);
  ASSERT_TRUE(runUntil([&] { return controller->screenBitDepth() == 10; }));
  spin();
  EXPECT_NE(child(QStringLiteral("warn-line")), nullptr);
  // The depth is still 10 here and only the codec changes, so the warning depends on the two
  // settings together.
  pick("codec", QStringLiteral("auto"));
  ASSERT_TRUE(runUntil([&] { return controller->screenCodecPref() == QStringLiteral("auto"); }));
  testing_support::settle();
  EXPECT_EQ(child(QStringLiteral("warn-line")), nullptr);

  // Custom quality: the slider shows; 120 is pending until Apply, which sends it once.
  EXPECT_EQ(slider("quality-level"), nullptr);
  pick("quality", QStringLiteral("custom"));
  ASSERT_TRUE(runUntil([&] { return slider("quality-level") != nullptr; }));
  // The slider rounds to whole percents: 119.6 becomes 120. The controller does not get the new
  // value until Apply.
  drag(slider("quality-level"), 119.6);
  EXPECT_EQ(panel->qualityPct(), 120);
  EXPECT_EQ(slider("quality-level")->readout(), QStringLiteral("120%"));
  EXPECT_TRUE(panel->pending());
  tap(panel->applyButton());
  ASSERT_TRUE(runUntil([&] { return controller->streamQualityPct() == 120; }));
  EXPECT_FALSE(panel->pending());

  // Away from custom: the slider goes and an unapplied percent no longer counts.
  drag(slider("quality-level"), 40);
  EXPECT_TRUE(panel->pending());
  pick("quality", QStringLiteral("high"));
  ASSERT_TRUE(runUntil([&] { return slider("quality-level") == nullptr; }));
  // The 40 dragged above was never applied. It stops counting as a change once its slider is gone,
  // so Apply has nothing left to send.
  EXPECT_FALSE(panel->pending());
}

TEST_F(DisplayPanelTest, ColorsPreviewPerChannelCommitOnApplyAndRevertWhenThePanelGoes) {
  addVirtual();
  refresh();
  open();
  panel->setTab(DisplayTab::color);
  // The pointer is kept so that a later check can tell whether the panel reused this slider or
  // built a new one while the channel changed.
  auto* brightness = slider("color-brightness");
  ASSERT_NE(brightness, nullptr);
  EXPECT_FALSE(panel->colorWarning()->isVisibleTo(panel));

  drag(brightness, 60);
  // With the All channel selected, one drag writes the same value to red, green and blue.
  EXPECT_EQ(panel->buildGrade().brightness, (std::array<int, 3>{60, 60, 60}));
  ASSERT_TRUE(runUntil([&] { return lastBrightness() == std::array<int64_t, 3>{60, 60, 60}; })) << "previewed";
  EXPECT_TRUE(panel->colorWarning()->isVisibleTo(panel));
  EXPECT_EQ(controller->imageGrade().brightness, (std::array<int, 3>{50, 50, 50})) << "not stored";

  child<app::ui::SegmentedToggle>(QStringLiteral("color-channel"))->setSelected(2);
  tap(child<app::ui::SegmentedToggle>(QStringLiteral("color-channel"))->segment(2));
  EXPECT_EQ(panel->channel(), 2);
  drag(slider("color-brightness"), 40);
  // Channel 0 is All and 1 to 3 are the single colours, so channel 2 writes only the middle value:
  // {60, 60, 60} becomes {60, 40, 60}.
  EXPECT_EQ(panel->buildGrade().brightness, (std::array<int, 3>{60, 40, 60}));
  EXPECT_EQ(slider("color-brightness"), brightness) << "the dragged slider is kept";
  tap(child<app::ui::SegmentedToggle>(QStringLiteral("color-channel"))->segment(0));
  EXPECT_EQ(slider("color-brightness")->readout(), QStringLiteral("60%")) << "All shows the red value";

  // Less than half a unit is no change; Gamma reads as a factor.
  drag(slider("color-gamma"), 100.4);
  // 100.4 rounds to 100, the neutral value, and the readout divides by 100 to show 1.00.
  EXPECT_EQ(slider("color-gamma")->readout(), QStringLiteral("1.00"));

  // Leaving the panel unapplied sends the stored grade again.
  const int before = gradeCalls();
  closePanel();
  ASSERT_TRUE(runUntil([&] { return gradeCalls() > before; }));
  // 50 is the stored brightness. The previewed 60 and 40 were sent to the display but never
  // committed, so closing has to undo them there.
  EXPECT_EQ(lastBrightness(), (std::array<int64_t, 3>{50, 50, 50}));

  // A new panel starts from the stored grade; Apply commits, Reset commits neutral at once.
  open();
  // The tab is remembered from the closed panel, so the colour sliders are there at once.
  EXPECT_EQ(panel->tab(), DisplayTab::color);
  drag(slider("color-contrast"), 70);
  tap(panel->applyButton());
  ASSERT_TRUE(runUntil([&] { return controller->imageGrade().contrast == std::array<int, 3>{70, 70, 70}; }));
  EXPECT_FALSE(panel->colorWarning()->isVisibleTo(panel));
  drag(slider("color-hue"), 200);
  EXPECT_TRUE(panel->colorWarning()->isVisibleTo(panel));
  tap(child(QStringLiteral("color-reset")));
  // Reset clears both the unapplied hue of 200 and the contrast of 70 that was already applied,
  // with no tap on Apply.
  EXPECT_TRUE(controller->imageGrade().isNeutral());
  EXPECT_FALSE(panel->colorWarning()->isVisibleTo(panel));
  EXPECT_EQ(slider("color-hue")->readout(), QStringLiteral("0°"));
}

TEST_F(DisplayPanelTest, TabletAndInputGroupsActAtOnce) {
  addVirtual();
  refresh();
  open();
  auto* autoBrightness = child<app::ui::QelSwitch>(QStringLiteral("tablet-auto-brightness"));
  ASSERT_NE(autoBrightness, nullptr);
  EXPECT_TRUE(autoBrightness->value());
  EXPECT_EQ(slider("tablet-brightness"), nullptr) << "no slider under automatic brightness";
  tap(autoBrightness);
  // The switch means automatic and the controller's flag means manual, so the two are opposites:
  // switching off sets the flag.
  EXPECT_TRUE(controller->tabletBrightnessManual());
  ASSERT_NE(slider("tablet-brightness"), nullptr);
  EXPECT_EQ(slider("tablet-brightness")->resetButton(), nullptr) << "no reset on brightness";
  drag(slider("tablet-brightness"), 33.4);
  // 33.4 is rounded to 33, stored and sent to the tablet straight away; this group does not wait
  // for Apply.
  EXPECT_EQ(controller->tabletBrightness(), 33);
  EXPECT_TRUE(takeSent(QStringLiteral("tab-1")).contains(QStringLiteral("TABLET_BRIGHTNESS:33")));

  auto* keyboard = child<app::ui::QelSwitch>(QStringLiteral("touch-keyboard"));
  ASSERT_NE(keyboard, nullptr);
  const bool was = controller->touchKeyboardAuto();
  tap(keyboard);
  // Compared with the value read before the tap, so the test does not depend on the default.
  EXPECT_EQ(controller->touchKeyboardAuto(), !was);

  auto* chart = child<app::ui::PenCurveChart>(QStringLiteral("pen-curve-chart"));
  ASSERT_NE(chart, nullptr);
  pick("pen-pressure", QStringLiteral("late"));
  EXPECT_EQ(controller->penCurve(), app::PenCurve::late);
  // The new curve goes to the tablet as well as to the controller, again without Apply.
  EXPECT_TRUE(takeSent(QStringLiteral("tab-1")).contains(QStringLiteral("PEN_CURVE:late")));
  EXPECT_EQ(child<app::ui::PenCurveChart>(QStringLiteral("pen-curve-chart")), chart) << "the chart is kept";
  // The "late" curve turns a 50% press into 25%. The marker is read straight after the pick, so
  // the chart must already show its end state.
  EXPECT_EQ(chart->painter().markerText(),
            app::S::english ? QStringLiteral("press 50% → PC 25%") : QStringLiteral("tay 50% → ra 25%"))
      << "reduced motion: at once, in the window's language";
}

TEST_F(DisplayPanelTest, KeysTypedIntoTheWindowReachTheTabsAndTheFocusedSlider) {
  addVirtual();
  refresh();
  open();
  // The brightness slider exists only in manual mode, so this must come before its track is looked
  // up.
  controller->setTabletBrightnessManual(true);
  spin();
  // Tab moves along the tab strip; Space picks the focused tab.
  panel->subTab(DisplayTab::display)->setFocus();
  ui_test::keyInto(panel, Qt::Key_Tab);
  // The key was given to the panel, not to a tab, so focus alone decides who handles it: Tab moves
  // the focus, and only the Space below changes the tab.
  EXPECT_EQ(QApplication::focusWidget(), panel->subTab(DisplayTab::stream));
  ui_test::keyInto(panel, Qt::Key_Space);
  EXPECT_EQ(panel->tab(), DisplayTab::stream);

  // Arrows move a focused slider, which keeps the focus as the panel rebuilds.
  panel->setTab(DisplayTab::display);
  auto* track = slider("tablet-brightness")->track();
  track->setFocus();
  // Each Right adds one, so the check is relative to the starting value and needs at least two
  // steps of room below the maximum.
  const int before = controller->tabletBrightness();
  ui_test::keyInto(panel, Qt::Key_Right);
  ui_test::keyInto(panel, Qt::Key_Right);
  EXPECT_EQ(controller->tabletBrightness(), before + 2);
  // The same track object still has the focus after two changes. If the panel rebuilt the slider
  // on each change, the second key would have nowhere to go.
  EXPECT_EQ(QApplication::focusWidget(), track);
}

}  // namespace
}  // namespace panel_test
