// The camera panel over a controller whose device reports its camera: which rows show, and
// that each control, clicked through the window, reaches the controller (and the device).
#include "app/ui/camera/modes/camera_mode_cluster.h"
#include "app/ui/camera/panel/camera_panel.h"
#include "app/ui/camera/panel/camera_panel_rows.h"
#include "app/ui/camera/panel/framing_canvas.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/controls/qel_dropdown.h"
#include "app/ui/kit/controls/qel_sliders.h"
#include "app/ui/kit/buttons/qel_switch.h"
#include "app/ui/kit/buttons/segmented_toggle.h"
#include "app/ui/kit/surfaces/advanced_section.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/motion/feedback/qel_press.h"
#include "app/ui/theme/qel_colors.h"
#include "tests/ui_camera/camera_fixture.h"

#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace camera_ui_test {
namespace {

using app::ui::CameraPanel;

// The device id the tests register with `addTablet`; `command`, `report` and `takeSent` address
// the device by it.
const QString kTab = QStringLiteral("tab-1");

// Holds the panel in a plain window and finds its controls by object name. A report or a pick can
// make the panel replace its rows, so tests fetch a control again after such a change instead of
// keeping the old pointer.
class CameraPanelTest : public CameraUiFixture {
 protected:
  // The layout makes the window the panel's parent, so `panel` is only a borrowed pointer and is
  // valid as long as `window` lives. A device may be registered and started before or after this
  // call.
  void open(int height = 1100) {
    window = std::make_unique<QWidget>();
    window->resize(268, height);
    auto* box = new QVBoxLayout(window.get());
    box->setContentsMargins(0, 0, 0, 0);
    panel = new CameraPanel(*controller);
    box->addWidget(panel);
    window->show();
    testing_support::spin(10);
  }
  QStringList keys() const { return panel->rowKeys(); }
  template <typename W = QWidget>
  W* child(const QString& name) {
    // Lets pending changes reach the panel before the search, so that the lookup sees the current
    // rows. The result is null when no child has both this name and the type W, which tests use to
    // prove that a control is absent.
    testing_support::settle();
    return panel->findChild<W*>(name);
  }
  // A failed ASSERT here leaves only this helper, not the test that called it.
  void openAdvanced() {
    auto* section = child<app::ui::QelAdvancedSection>(QStringLiteral("camera-advanced"));
    ASSERT_NE(section, nullptr);
    // Only a closed section is clicked, so the helper works whichever state the section starts in.
    if (!section->isOpen()) click(section->header());
    advance(600);
    ASSERT_TRUE(section->isOpen());
  }
  // Opens the dropdown by a click on its trigger and clicks the row with this label.
  void pickRow(const QString& name, const QString& label) {
    // The trigger is found by object name and the row by its visible label, so a changed label
    // text makes the pick fail.
    auto* dd = child<app::ui::QelDropdown>(name);
    ASSERT_NE(dd, nullptr) << name.toStdString();
    click(dd);
    ASSERT_NE(dd->panel(), nullptr) << "the menu opened";
    const auto& items = dd->options().items;
    for (int i = 0; i < items.size(); ++i) {
      if (items[i].label != label) continue;
      // Menu rows are addressed by the item's index, which relies on the menu listing its rows in
      // the order of the options.
      click(dd->panel()->row(i));
      advance(400);
      testing_support::spin(20);
      // Leaves at once: the pick may have rebuilt the panel, so neither `dd` nor `items` is read
      // again.
      return;
    }
    // Reached only when no item carried the label.
    FAIL() << "no row " << label.toStdString();
  }

  CameraPanel* panel = nullptr;
};

TEST_F(CameraPanelTest, NothingReportedShowsTheIdleHint) {
  open();
  EXPECT_EQ(keys(), (QStringList{"idle"}));
  QStringList texts;
  // The order of the found texts counts here: the title has to come before the hint.
  for (auto* t : panel->findChildren<app::ui::QelElidedText*>()) texts << t->text();
  EXPECT_EQ(texts, (QStringList{"Camera is off", "Click Turn on camera on the right."}));
}

TEST_F(CameraPanelTest, EachReportShowsOnlyItsOwnRows) {
  // Caps bring the focus and flash rows, modes bring the facing and mode rows, and either report
  // alone is enough for framing, orientation, webcam and advanced. The third case has both and
  // checks the merged order.
  struct Case {
    bool caps, modes;
    QStringList keys;
  } cases[] = {
      {true, false, {"framing-label", "framing", "orientation", "focus", "camera-label", "camera-flash", "vcam", "advanced"}},
      {false, true, {"framing-label", "framing", "orientation", "camera-label", "facing", "modes", "vcam", "advanced"}},
      {true, true,
       {"framing-label", "framing", "orientation", "focus", "camera-label", "facing", "modes", "camera-flash", "vcam",
        "advanced"}},
  };
  addTablet(kTab, QStringLiteral("Tab S9"));
  open();
  for (const auto& c : cases) {
    // Turning the camera off between cases drops the previous reports; otherwise the caps of the
    // first case could still add rows to the second, which reports modes only.
    if (controller->cameraActive()) run(controller->setCameraDevice(std::nullopt));
    ASSERT_FALSE(controller->cameraActive());
    // An explicit nullopt means that this report is not sent. Leaving the argument out would send
    // the fixture's default caps or modes instead.
    startCamera(kTab, c.caps ? std::optional(caps()) : std::nullopt, c.modes ? std::optional(modes()) : std::nullopt);
    testing_support::spin(10);
    QStringList shown;
    // Keys under "advanced/" are left out, so the comparison covers the top-level rows only.
    for (const QString& k : keys())
      if (!k.startsWith(QStringLiteral("advanced/"))) shown << k;
    EXPECT_EQ(shown, c.keys) << c.caps << c.modes;
  }
  // Without caps the zoom slider stays at 1 and does nothing.
  run(controller->setCameraDevice(std::nullopt));
  startCamera(kTab, std::nullopt, modes());
  auto* slider = child<app::ui::QelVSlider>(QStringLiteral("camera-zoom"));
  ASSERT_NE(slider, nullptr);
  // With a maximum of 1 the plus button has no room to step, so the zoom stays 1.0 and the readout
  // 100%.
  EXPECT_EQ(slider->options().max, 1.0);
  click(slider->plusButton());
  EXPECT_EQ(controller->cameraControls().zoom, 1.0);
  EXPECT_EQ(slider->readout(), QStringLiteral("100%"));
}

TEST_F(CameraPanelTest, TheLensSelectorShowsForTwoLensesAndAsksOnlyForAnotherOne) {
  addTablet(kTab, QStringLiteral("Tab S9"));
  startCamera(kTab);
  command(kTab, QStringLiteral(R"(CAMERA_LENSES:{"lenses":[{"key":"uw","zoom":0.5},{"key":"main","zoom":1.0}]})"));
  open();
  auto* lens = child<app::ui::SegmentedToggle>(QStringLiteral("camera-lens"));
  ASSERT_NE(lens, nullptr);
  // Index 1 is "main", the second lens in the reported list.
  EXPECT_EQ(lens->selected(), 1) << "the controller took the 1× lens";
  EXPECT_EQ(lens->toolTip(), QStringLiteral("Lens"));
  // Empties the list of sent messages, so that the next check sees only what the click causes.
  takeSent(kTab);
  click(lens->segment(1));
  EXPECT_TRUE(takeSent(kTab).filter(QStringLiteral("CAMERA_LENS:")).isEmpty()) << "the selected lens asks nothing";
  click(lens->segment(0));
  EXPECT_TRUE(takeSent(kTab).contains(QStringLiteral("CAMERA_LENS:uw")));
  // The controller takes the new key when it asks, without waiting for the device to report back.
  EXPECT_EQ(controller->cameraLensKey(), QStringLiteral("uw"));

  // A key no lens has: the first segment shows as selected, and a tap on it asks for it.
  ctx().camStream->cameraLensKey = QStringLiteral("gone");
  // The key was written straight into the stream's state, which announces nothing, so the signal
  // is emitted by hand to make the panel read it.
  emit controller->changed();
  lens = child<app::ui::SegmentedToggle>(QStringLiteral("camera-lens"));
  ASSERT_NE(lens, nullptr);
  EXPECT_EQ(lens->selected(), 0);
  // Segment 0 is only a stand-by selection here: the current key is "gone", not "uw", so the tap
  // still counts as asking for another lens.
  click(lens->segment(0));
  EXPECT_TRUE(takeSent(kTab).contains(QStringLiteral("CAMERA_LENS:uw")));

  // One lens: no selector.
  command(kTab, QStringLiteral(R"(CAMERA_LENSES:{"lenses":[{"key":"main","zoom":1.0}]})"));
  EXPECT_EQ(child<app::ui::SegmentedToggle>(QStringLiteral("camera-lens")), nullptr);
}

TEST_F(CameraPanelTest, TheCropWindowFollowsZoomAndPanAndDragsOnlyWhenZoomedIn) {
  using Canvas = app::ui::CameraFramingCanvas;
  // Pan beyond -1..1 keeps the window inside the box.
  const QSizeF inner(160, 90);
  // The window is the box divided by the zoom, and pan spreads it over the space left. At zoom 2
  // it is 80×45 with 80×45 to spare, so pan 0 puts it at (40, 22.5) and pan 1 at (80, 45). Pan (3,
  // -7) is held to (1, -1), giving (80, 0). Zoom 0.5 counts as 1, which leaves no space to pan in.
  struct Case {
    double zoom;
    QPointF pan;
    QRectF rect;
  } cases[] = {
      {1.0, {0, 0}, {0, 0, 160, 90}},          {0.5, {1, 1}, {0, 0, 160, 90}},
      {2.0, {0, 0}, {40, 22.5, 80, 45}},       {2.0, {-1, -1}, {0, 0, 80, 45}},
      {2.0, {1, 1}, {80, 45, 80, 45}},         {2.0, {3, -7}, {80, 0, 80, 45}},
  };
  for (const auto& c : cases) EXPECT_EQ(Canvas::cropRect(inner, c.zoom, c.pan), c.rect) << c.zoom;
  EXPECT_EQ(Canvas::cropRadius(1.0), 11);
  EXPECT_EQ(Canvas::cropRadius(1.5), 6);

  addTablet(kTab, QStringLiteral("Tab S9"));
  startCamera(kTab);
  open();
  auto* canvas = child<Canvas>(QStringLiteral("camera-framing"));
  ASSERT_NE(canvas, nullptr);
  EXPECT_EQ(canvas->height(), 140);
  // The box takes its shape from the reported 1920×1080 mode, which is 16:9.
  EXPECT_NEAR(canvas->box().width() / canvas->box().height(), 16.0 / 9.0, 1e-9);
  EXPECT_EQ(canvas->cropInWidget(), canvas->box()) << "zoom 1: the window fills the canvas";
  // The centre of the box lies inside the crop window at any zoom while the pan is 0, so both
  // drags below start on the window.
  const QPoint mid = canvas->box().center().toPoint();
  drag(canvas, mid, mid + QPoint(30, 10));
  EXPECT_EQ(controller->cameraPanDisplay(), QPointF(0, 0)) << "zoom 1 ignores drags";

  // The slider's plus steps the zoom by 0.1; then a drag pans.
  auto* slider = child<app::ui::QelVSlider>(QStringLiteral("camera-zoom"));
  ASSERT_NE(slider, nullptr);
  EXPECT_EQ(slider->options().max, 8.0);
  // Ten steps of 0.1 lead from 1.0 to 2.0. The sum of binary fractions need not be exact, hence
  // the tolerance in the check. The same slider and canvas pointers are used throughout, so the
  // panel has to update them in place while the zoom changes.
  for (int i = 0; i < 10; ++i) click(slider->plusButton());
  EXPECT_NEAR(controller->cameraControls().zoom, 2.0, 1e-9);
  EXPECT_EQ(slider->readout(), QStringLiteral("200%"));
  drag(canvas, mid, mid + QPoint(20, 0));
  EXPECT_GT(controller->cameraPanDisplay().x(), 0) << "dragging right moves the window right";
  EXPECT_EQ(controller->cameraPanDisplay().y(), 0);
  EXPECT_NE(canvas->cropInWidget(), canvas->box());
  // Reset: zoom 1, centred.
  click(slider->resetButton());
  EXPECT_EQ(controller->cameraControls().zoom, 1.0);
  EXPECT_EQ(controller->cameraPanDisplay(), QPointF(0, 0));

  // A camera without a zoom range: the buttons do nothing.
  auto fixed = caps();
  fixed.zoomMax = 1.0;
  // Only caps are sent; the modes reported earlier stay in force.
  report(kTab, fixed, std::nullopt);
  slider = child<app::ui::QelVSlider>(QStringLiteral("camera-zoom"));
  ASSERT_NE(slider, nullptr);
  click(slider->plusButton());
  EXPECT_EQ(controller->cameraControls().zoom, 1.0);
}

TEST_F(CameraPanelTest, OrientationFocusFacingAndFlashReachTheController) {
  addTablet(kTab, QStringLiteral("Tab S9"));
  startCamera(kTab);
  open();
  click(child(QStringLiteral("camera-flip")));
  EXPECT_TRUE(controller->flipH());
  click(child(QStringLiteral("camera-rotate")));
  EXPECT_EQ(controller->quarterTurns(), 1);
  EXPECT_EQ(child(QStringLiteral("camera-rotate"))->toolTip(), QStringLiteral("Rotate frame"));
  // Centring also undoes the flip and the rotation set just above.
  click(child(QStringLiteral("camera-center")));
  EXPECT_FALSE(controller->flipH());
  EXPECT_EQ(controller->quarterTurns(), 0);

  auto* status = child<app::ui::QelElidedText>(QStringLiteral("camera-focus-status"));
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->text(), QStringLiteral("Auto"));
  EXPECT_EQ(child(QStringLiteral("camera-focus-unlock")), nullptr);
  // The tap goes to the controller directly instead of through a click, so the event loop is run
  // before the panel is read. The unlock button exists only while the focus is locked.
  controller->tapCameraFocus(QPointF(0.3, 0.4));
  testing_support::spin(10);
  status = child<app::ui::QelElidedText>(QStringLiteral("camera-focus-status"));
  EXPECT_EQ(status->text(), QStringLiteral("Locked at tap"));
  auto* unlock = child(QStringLiteral("camera-focus-unlock"));
  ASSERT_NE(unlock, nullptr);
  EXPECT_EQ(unlock->toolTip(), QStringLiteral("Unlock — auto focus follows frame"));
  click(unlock);
  EXPECT_FALSE(controller->cameraFocusLocked());
  // A fixed-focus camera meters exposure.
  report(kTab, caps(8.0, true, false), std::nullopt);
  status = child<app::ui::QelElidedText>(QStringLiteral("camera-focus-status"));
  EXPECT_EQ(status->text(), QStringLiteral("Follows frame"));
  EXPECT_TRUE(keys().contains(QStringLiteral("focus")));
  EXPECT_NE(panel->row(QStringLiteral("focus")), nullptr);

  auto* facing = child<app::ui::QelButton>(QStringLiteral("camera-facing"));
  ASSERT_NE(facing, nullptr);
  // The button names the side it switches to, not the current one: the fixture's modes report
  // "back".
  EXPECT_EQ(facing->label(), QStringLiteral("To front"));
  takeSent(kTab);
  click(facing);
  EXPECT_TRUE(takeSent(kTab).contains(QStringLiteral("CAMERA_FACING:front")));
  // Plays the device's answer to the request, from which the button gets its new label.
  report(kTab, std::nullopt, modes(QStringLiteral("front")));
  facing = child<app::ui::QelButton>(QStringLiteral("camera-facing"));
  ASSERT_NE(facing, nullptr);
  EXPECT_EQ(facing->label(), QStringLiteral("To rear"));

  auto* flash = child<app::ui::QelSwitch>(QStringLiteral("camera-flash"));
  ASSERT_NE(flash, nullptr);
  click(flash);
  EXPECT_TRUE(controller->cameraControls().flashOn);
  EXPECT_TRUE(child<app::ui::QelSwitch>(QStringLiteral("camera-flash"))->value());
}

TEST_F(CameraPanelTest, AModePickAsksTheDeviceForIt) {
  addTablet(kTab, QStringLiteral("Tab S9"));
  startCamera(kTab);
  open();
  pickRow(QStringLiteral("cam-resolution"), QStringLiteral("HD · 1280×720"));
  // A size pick keeps the reported frame rate of 30.
  EXPECT_TRUE(takeSent(kTab).contains(QStringLiteral(R"(CAMERA_RECONFIG:{"w":1280,"h":720,"fps":30})")));
  pickRow(QStringLiteral("cam-fps"), QStringLiteral("60fps"));
  // The size is 1920×1080 again, not the 1280×720 picked before: the device never reported that
  // mode, and a request starts from the last reported one.
  EXPECT_TRUE(takeSent(kTab).contains(QStringLiteral(R"(CAMERA_RECONFIG:{"w":1920,"h":1080,"fps":60})")));
}

TEST_F(CameraPanelTest, TheWebcamRowShowsItsStatusInOrder) {
  addTablet(kTab, QStringLiteral("Tab S9"));
  startCamera(kTab);
  open();
  // The rows fix the precedence of the status: not installed wins over everything, then off, then
  // in use, then ready. The first row is enabled and active and still reads "Not installed". The
  // tooltip goes its own way: that same row names the size in use.
  struct Case {
    bool installed, enabled, active;
    int w, h;
    const char* status;
    bool switchShown;
    const char* tooltip;
  } cases[] = {
      {false, true, true, 1280, 720, "Not installed", false, "An app is using QEL Camera at 1280×720"},
      {true, false, true, 0, 0, "Off", true, "Pick \"QEL Camera\" in Teams / Meet / Zoom / OBS"},
      {true, true, true, 1280, 720, "In use", true, "An app is using QEL Camera at 1280×720"},
      {true, true, false, 0, 0, "Ready", true, "Pick \"QEL Camera\" in Teams / Meet / Zoom / OBS"},
  };
  for (const auto& c : cases) {
    if (controller->vcamEnabled() != c.enabled) controller->setVcamEnabled(c.enabled);
    // Scripts the receiver's answer and polls once, so the row shows exactly this case.
    vcam(c.active, c.installed, c.w, c.h);
    testing_support::settle();
    auto* row = qobject_cast<app::ui::VcamRow*>(panel->row(QStringLiteral("vcam")));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->status(), QString::fromUtf8(c.status));
    // `isVisible` is true only when the parents are shown too, so this depends on `open` having
    // shown the window.
    EXPECT_EQ(row->toggle()->isVisible(), c.switchShown) << c.status;
    EXPECT_EQ(row->statusView()->parentWidget()->toolTip(), QString::fromUtf8(c.tooltip)) << c.status;
    // The colour ignores whether the camera is installed: the first case is active and enabled, so
    // it gets the title colour.
    EXPECT_EQ(row->statusView()->colour(),
              c.active && c.enabled ? app::QelColors::textTitle() : app::QelColors::textMuted())
        << c.status;
  }
  auto* row = qobject_cast<app::ui::VcamRow*>(panel->row(QStringLiteral("vcam")));
  // The last case left the webcam installed and enabled, so the switch is visible and this click
  // turns it off.
  click(row->toggle());
  EXPECT_FALSE(controller->vcamEnabled());
  EXPECT_EQ(receiver.last("enableVirtualCamera")->ArgumentMap().count(EncodableValue("enabled")), 1u);
}

TEST_F(CameraPanelTest, TheAdvancedSectionSetsCodecQualityTargetAndFolders) {
  addTablet(kTab, QStringLiteral("Tab S9"));
  startCamera(kTab);
  open(1400);
  EXPECT_FALSE(child<app::ui::QelAdvancedSection>(QStringLiteral("camera-advanced"))->isOpen()) << "closed at first";
  openAdvanced();
  // Asked of the class under the key "camera", not of this section: the open state is kept outside
  // the widget.
  EXPECT_EQ(app::ui::QelAdvancedSection::remembered(QStringLiteral("camera")), std::optional<bool>(true));
  EXPECT_EQ(child<app::ui::QelDropdown>(QStringLiteral("camera-codec"))->label(), QStringLiteral("Auto · H.264"));

  pickRow(QStringLiteral("camera-codec"), QStringLiteral("H.265"));
  EXPECT_EQ(controller->cameraCodecPref(), QStringLiteral("h265"));

  // The level slider exists only while the quality is "Custom".
  EXPECT_EQ(child(QStringLiteral("camera-quality-level")), nullptr);
  pickRow(QStringLiteral("camera-quality"), QStringLiteral("Custom"));
  EXPECT_EQ(controller->cameraQuality(), QStringLiteral("custom"));
  auto* level = child<app::ui::QelStepperSlider>(QStringLiteral("camera-quality-level"));
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(level->readout(), QStringLiteral("100%"));
  run(controller->setCameraQualityPercent(140));
  testing_support::spin(10);
  EXPECT_EQ(child<app::ui::QelStepperSlider>(QStringLiteral("camera-quality-level"))->readout(),
            QStringLiteral("140%"));
  pickRow(QStringLiteral("camera-quality"), QStringLiteral("High"));
  EXPECT_EQ(child(QStringLiteral("camera-quality-level")), nullptr) << "only for custom";
  pickRow(QStringLiteral("camera-quality"), QStringLiteral("Custom"));
  level = child<app::ui::QelStepperSlider>(QStringLiteral("camera-quality-level"));
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(level->readout(), QStringLiteral("140%")) << "the controller kept the percent";

  pickRow(QStringLiteral("camera-save-target"), QStringLiteral("Both"));
  EXPECT_EQ(controller->captureTarget(), app::CaptureTarget::both);

  // Folders: "…" before the controller knows them, then the last part of the path.
  auto* photo = child<app::ui::FolderValue>(QStringLiteral("camera-photo-folder"));
  ASSERT_NE(photo, nullptr);
  EXPECT_EQ(photo->shown(), QStringLiteral("…"));
  run(ctx().capture->refreshCaptureDirs());
  testing_support::spin(10);
  photo = child<app::ui::FolderValue>(QStringLiteral("camera-photo-folder"));
  EXPECT_EQ(photo->shown(), QStringLiteral("QEL"));
  EXPECT_EQ(photo->valueView()->toolTip(), controller->photoFolderPath());
  EXPECT_FALSE(photo->resetButton()->isVisible());
  // Set before the click, because `pickFolder` copies the answer when it runs.
  folders.pickAnswer = dir.filePath(QStringLiteral("Shots/2026/"));
  click(photo->pickButton());
  // Picking is a coroutine, so the click returns before the folder is stored. The argument false
  // selects the photo folder.
  testing_support::runUntil([&] { return controller->isCustomCaptureDir(false); });
  testing_support::spin(10);
  EXPECT_EQ(folders.picks.size(), 1);
  photo = child<app::ui::FolderValue>(QStringLiteral("camera-photo-folder"));
  EXPECT_EQ(photo->shown(), QStringLiteral("2026")) << "a trailing separator is skipped";
  ASSERT_TRUE(photo->resetButton()->isVisible());
  click(photo->openButton());
  testing_support::runUntil([&] { return !folders.opens.isEmpty(); });
  EXPECT_EQ(folders.opens.size(), 1);
  click(photo->resetButton());
  testing_support::runUntil([&] { return !controller->isCustomCaptureDir(false); });
  EXPECT_FALSE(controller->isCustomCaptureDir(false));
  auto* video = child<app::ui::FolderValue>(QStringLiteral("camera-video-folder"));
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->openButton()->toolTip(), QStringLiteral("Open folder"));
  EXPECT_EQ(video->pickButton()->toolTip(), QStringLiteral("Change folder…"));
}

TEST(CameraPanelRows, FolderValuesShowTheLastNonEmptyPart) {
  // Both kinds of slash separate parts, and empty parts are skipped from the end. The mixed path
  // splits into "C:", "mixed", "sep", an empty part, "last" and an empty part, which gives "last".
  // Without a non-empty part, as in "" and "/", the ellipsis is shown.
  struct Case {
    const char* path;
    const char* shown;
  } cases[] = {{"", "…"},
               {"/", "…"},
               {"C:\\Users\\an\\Pictures\\QEL", "QEL"},
               {"/home/an/Videos/QEL/", "QEL"},
               {"C:\\mixed/sep\\\\last\\", "last"},
               {"single", "single"}};
  for (const auto& c : cases)
    EXPECT_EQ(app::ui::lastPathComponent(QString::fromUtf8(c.path)), QString::fromUtf8(c.shown)) << c.path;
}

}  // namespace
}  // namespace camera_ui_test
