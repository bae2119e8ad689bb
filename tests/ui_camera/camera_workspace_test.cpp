// The camera workspace over a controller: the empty states and the turn-on button, the waiting
// badge, the orientation bar and the capture controls, each driven through the window; and the
// host screen's camera mode around it.
#include "app/ui/camera/panel/camera_panel.h"
#include "app/ui/camera/preview/camera_orientation_bar.h"
#include "app/ui/camera/preview/camera_preview_panel.h"
#include "app/ui/camera/workspace/camera_workspace.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/scroll_view.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/kit/surfaces/wait_badge.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/motion/transitions/qel_step_blink.h"
#include "app/ui/shell/host/control_panel.h"
#include "app/ui/shell/host/host_shell.h"
#include "tests/ui_camera/camera_fixture.h"
#include "tests/support/qt_app.h"

#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace camera_ui_test {
namespace {

using app::ui::CameraOrientationBar;
using app::ui::CameraWorkspace;
using app::ui::CamMode;

// Drives the camera workspace through clicks in a window and checks the controller, the commands
// sent to the tablets and the widgets shown. A test adds its tablets, calls open(), often starts
// the camera, then clicks and lets the asynchronous work finish before it asserts. The fixture's
// receiver can hold back a call or answer it with a failure, which makes the states between off
// and on visible. The last test builds the whole host screen instead of open() and follows the
// camera as the active device changes.
const QString kTab = QStringLiteral("tab-1");
const QString kOther = QStringLiteral("tab-2");

// The controller, receiver and clock helpers come from the base fixture. This class adds the
// workspace under test and the window around it.
class CameraWorkspaceTest : public CameraUiFixture {
 protected:
  // Without a device the workspace is opened with none chosen and has to find its target itself.
  // The layout hands the workspace to the window, which then owns it, and the zero margins make it
  // fill the 820×560 area that the position checks rely on.
  void open(std::optional<QString> device = std::nullopt) {
    window = std::make_unique<QWidget>();
    window->resize(820, 560);
    auto* box = new QVBoxLayout(window.get());
    box->setContentsMargins(0, 0, 0, 0);
    ws = new CameraWorkspace(*controller, std::move(device));
    box->addWidget(ws);
    window->show();
    testing_support::spin(10);
  }
  // Finished: the controller's asynchronous work after a click.
  void settleTasks() { testing_support::spin(60); }

  // Not owned: it points into the current window and is stale once that window is destroyed or
  // open() runs again.
  CameraWorkspace* ws = nullptr;
};

TEST_F(CameraWorkspaceTest, NoDeviceShowsTheHintAndNothingElse) {
  open();
  // With no tablet there is nothing to turn on, so the line and the hint stand without a button.
  auto* empty = ws->emptyState();
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->line(), QStringLiteral("No tablet connected"));
  EXPECT_EQ(empty->button(), nullptr);
  auto* hint = empty->findChild<app::ui::QelElidedText*>(QStringLiteral("cam-empty-hint"));
  ASSERT_NE(hint, nullptr);
  EXPECT_EQ(hint->text(), QStringLiteral("Open QEL on the tablet, then connect from the Connection card."));
  EXPECT_FALSE(ws->orientationBar()->isVisible());
  EXPECT_FALSE(ws->controlRow()->isVisible());
  EXPECT_EQ(ws->waitBadge(), nullptr);
}

TEST_F(CameraWorkspaceTest, TheButtonTurnsTheCameraOnForTheTargetOrMovesItHere) {
  // The order matters: the tablet added first is the one the workspace must pick when no device is
  // chosen.
  addTablet(kTab, QStringLiteral("Tab S9"));
  addTablet(kOther, QStringLiteral("Pixel Tablet"));
  open();
  // Without a chosen device the first session is the target.
  ASSERT_NE(ws->emptyState(), nullptr);
  // The device name can be wrapped in invisible direction marks, which keep a right-to-left name
  // from reordering the sentence. They are removed before the comparison.
  EXPECT_EQ(testing_support::withoutIsolates(ws->emptyState()->line()), QStringLiteral("Camera on Tab S9 is off"));
  ASSERT_NE(ws->emptyState()->button(), nullptr);
  EXPECT_EQ(ws->emptyState()->button()->label(), QStringLiteral("Turn on camera"));
  EXPECT_EQ(ws->emptyState()->button()->objectName(), QStringLiteral("cam-empty-on"));

  click(ws->emptyState()->button());
  settleTasks();
  // The click must both give the camera to the target and get it running, so the holder and the
  // active state are checked separately.
  EXPECT_EQ(controller->cameraHolderId(), std::optional<QString>(kTab));
  EXPECT_TRUE(controller->cameraActive());
  EXPECT_EQ(ws->emptyState(), nullptr) << "the camera runs: no empty state";
}

TEST_F(CameraWorkspaceTest, MoveCameraHereGivesTheCameraToTheChosenDevice) {
  addTablet(kTab, QStringLiteral("Tab S9"));
  addTablet(kOther, QStringLiteral("Pixel Tablet"));
  // The other device holds the camera, its stream not running here yet.
  ASSERT_TRUE(ctx().sessions->acquire(app::StreamFunction::camera, kOther));
  // The chosen tablet is not the holder, so the button must offer to move the camera and not to
  // turn it on.
  open(kTab);
  ASSERT_NE(ws->emptyState(), nullptr);
  EXPECT_EQ(testing_support::withoutIsolates(ws->emptyState()->line()), QStringLiteral("Camera on Tab S9 is off"));
  ASSERT_NE(ws->emptyState()->button(), nullptr);
  EXPECT_EQ(ws->emptyState()->button()->label(), QStringLiteral("Move camera here"));
  click(ws->emptyState()->button());
  settleTasks();
  EXPECT_EQ(controller->cameraHolderId(), std::optional<QString>(kTab));
  // The move has to tell the former holder to stop its stream, as well as changing the holder.
  EXPECT_TRUE(takeSent(kOther).contains(QStringLiteral("STOP_CAMERA_STREAM")));
  EXPECT_TRUE(controller->cameraActive());
}

TEST_F(CameraWorkspaceTest, AStartWaitsUnderTheBadgeAndAFailedOneBringsTheEmptyStateBack) {
  addTablet(kTab, QStringLiteral("Tab S9"));
  open(kTab);
  // Holding this call keeps the start unfinished, so the waiting state lasts long enough to be
  // checked.
  receiver.hold("startReceiver");
  click(ws->emptyState()->button());
  testing_support::spin(20);
  // The pending value tells the direction: true while the camera is being turned on, false while
  // it is being turned off.
  ASSERT_EQ(controller->pendingOf(app::StreamFunction::camera), std::optional<bool>(true));
  ASSERT_NE(ws->waitBadge(), nullptr);
  EXPECT_EQ(ws->waitBadge()->text(), QStringLiteral("Turning on the camera from the tablet…"));
  EXPECT_TRUE(ws->waitBadge()->isVisible());
  EXPECT_EQ(ws->emptyState(), nullptr);
  ASSERT_NE(ws->preview()->placeholder(), nullptr) << "an empty box";
  // The placeholder is a widget without children. It is there so that neither the empty state nor
  // the camera-off icon shows behind the badge.
  EXPECT_TRUE(ws->preview()->placeholder()->children().isEmpty());
  EXPECT_FALSE(ws->preview()->showsOffIcon());
  // The receiver fails: no texture id.
  receiver.script("startReceiver", {MethodReply::Success(EncodableMap{})});
  // The failing reply is scripted before the release, so the call that was held gets the answer
  // without a texture id.
  receiver.release("startReceiver");
  settleTasks();
  EXPECT_FALSE(controller->cameraActive());
  EXPECT_EQ(ws->waitBadge(), nullptr);
  ASSERT_NE(ws->emptyState(), nullptr);
  EXPECT_EQ(ws->emptyState()->button()->label(), QStringLiteral("Turn on camera"));

  // A stop under way: "Turning off the camera…".
  receiver.reply("startReceiver", MethodReply::Success(EncodableMap{
                                      {EncodableValue("textureId"), EncodableValue(int64_t(texture->id))}}));
  // The receiver answers with a texture id again, so this start succeeds and there is a running
  // camera to stop.
  startCamera(kTab);
  receiver.hold("stopReceiver");
  // Started without waiting for it, because it cannot finish while stopReceiver is held.
  app::spawn(controller->setCameraDevice(std::nullopt));
  testing_support::spin(20);
  ASSERT_EQ(controller->pendingOf(app::StreamFunction::camera), std::optional<bool>(false));
  ASSERT_NE(ws->waitBadge(), nullptr);
  EXPECT_EQ(ws->waitBadge()->text(), QStringLiteral("Turning off the camera…"));
  // Lets the stop run to its end, so that no held call is left when the test is torn down.
  receiver.release("stopReceiver");
  settleTasks();
}

TEST_F(CameraWorkspaceTest, ActiveShowsThePictureTheBarAndTheControls) {
  addTablet(kTab, QStringLiteral("Tab S9"));
  open(kTab);
  startCamera(kTab);
  testing_support::spin(10);
  // Gives the preview time to fetch and draw the texture, which the frame check below needs.
  advance(20);
  EXPECT_TRUE(ws->orientationBar()->isVisible());
  EXPECT_TRUE(ws->controlRow()->isVisible());
  EXPECT_EQ(ws->preview()->texture(), std::optional<qint64>(texture->id));
  EXPECT_EQ(ws->preview()->placeholder(), nullptr);
  EXPECT_FALSE(ws->preview()->frame().isNull()) << "the texture is drawn";
  EXPECT_EQ(ws->preview()->geometry(), ws->rect().adjusted(14, 14, -14, -14));
  // The bar 22 from the top and right edges; the row 22 from the bottom, left and right.
  const QRect bar = ws->orientationBar()->geometry();
  EXPECT_EQ(bar.top(), 22);
  // QRect::right() is the last column inside the rectangle, hence the extra 1. In a workspace 820
  // wide the bar has to end at column 797: 820 − 797 − 1 = 22. bottom() works the same way for the
  // control row.
  EXPECT_EQ(ws->width() - bar.right() - 1, 22);
  const QRect row = ws->controlRow()->geometry();
  EXPECT_EQ(ws->height() - row.bottom() - 1, 22);
  EXPECT_EQ(row.left(), 22);
  EXPECT_EQ(ws->mode(), CamMode::video);
  EXPECT_TRUE(ws->modePill()->isVisible());
  EXPECT_FALSE(ws->recInfo()->isVisible());

  // Orientation through the bar: reset only once something changed.
  using B = CameraOrientationBar;
  EXPECT_FALSE(ws->orientationBar()->button(B::reset)->isEnabled());
  click(ws->orientationBar()->button(B::rotateRight));
  EXPECT_EQ(controller->quarterTurns(), 1);
  EXPECT_NEAR(ws->preview()->aspect(), 9.0 / 16.0, 1e-9) << "a quarter turn shows the frame upright";
  // In a landscape preview an upright frame is limited by the height, so its box must come out
  // narrower than it is high.
  EXPECT_LT(ws->preview()->pictureBox().width(), ws->preview()->pictureBox().height());
  click(ws->orientationBar()->button(B::rotateLeft));
  click(ws->orientationBar()->button(B::rotateLeft));
  // Turns wrap around in steps of four: from 1, two left turns go to 0 and then to 3, not to −1.
  EXPECT_EQ(controller->quarterTurns(), 3);
  click(ws->orientationBar()->button(B::lock));
  EXPECT_TRUE(controller->orientationLocked());
  click(ws->orientationBar()->button(B::flipH));
  click(ws->orientationBar()->button(B::flipV));
  EXPECT_TRUE(controller->flipH());
  EXPECT_TRUE(controller->flipV());
  // The bar must mirror the controller after the clicks: locked, flipped both ways, and reset
  // available.
  EXPECT_EQ(ws->orientationBar()->state(), (B::State{true, true, true, true}));
  click(ws->orientationBar()->button(B::reset));
  EXPECT_FALSE(controller->orientationLocked());
  EXPECT_FALSE(controller->flipH());
  EXPECT_EQ(controller->quarterTurns(), 0);
  // Reset clears the lock, the flips and the turns together, after which there is nothing left to
  // reset and the button is disabled again.
  EXPECT_FALSE(ws->orientationBar()->button(B::reset)->isEnabled());

  // The facing switch asks the device.
  click(ws->facingButton());
  // The switch is checked by the command sent to the tablet, since the facing is changed there.
  EXPECT_TRUE(takeSent(kTab).contains(QStringLiteral("CAMERA_FACING:front")));
}

TEST_F(CameraWorkspaceTest, DragsPanOnlyWhenZoomedInAndClicksSetTheFocus) {
  addTablet(kTab, QStringLiteral("Tab S9"));
  open(kTab);
  startCamera(kTab);
  auto* preview = ws->preview();
  // Taken in the preview's own coordinates from the picture box, so the offsets below stay inside
  // the picture and not in the bars around it.
  const QPoint mid = preview->pictureBox().center().toPoint();
  drag(preview, mid, mid + QPoint(60, 0));
  // At zoom 1 the whole picture is already in view, so a drag has nowhere to move it.
  EXPECT_EQ(controller->cameraPanDisplay(), QPointF(0, 0));
  EXPECT_FALSE(controller->cameraFocusLocked()) << "a drag is no tap";
  click(preview, mid + QPoint(-100, 40));
  EXPECT_TRUE(controller->cameraFocusLocked()) << "tap to focus at zoom 1";

  controller->updateCameraControls(controller->cameraControls().copyWith({.zoom = 2.0}));
  testing_support::spin(10);
  // The pan action is set once the controls report a zoom of 2. Without it the drag below would
  // report nothing.
  ASSERT_TRUE(preview->hasPanAction());
  drag(preview, mid, mid + QPoint(60, 0));
  // The exact pan is left open; the test asks just that the same drag which did nothing at zoom 1
  // now moves the picture.
  EXPECT_NE(controller->cameraPanDisplay(), QPointF(0, 0));
}

TEST_F(CameraWorkspaceTest, PhotoModeTakesOnePhotoPerPress) {
  addTablet(kTab, QStringLiteral("Tab S9"));
  open(kTab);
  startCamera(kTab);
  click(ws->modePill()->segment(CamMode::photo));
  EXPECT_EQ(ws->mode(), CamMode::photo);
  // In photo mode the shutter is a white disc, 42 wide, where video mode has a red one of the same
  // size.
  EXPECT_EQ(ws->shutter()->shapeColour(), QColor(Qt::white));
  EXPECT_EQ(ws->shutter()->shapeSide(), 42);
  // Each photo ends with its log line (its file is written off the loop).
  auto shots = [&] { return int(logLines().filter(QStringLiteral("Đã chụp")).size()); };
  click(ws->shutter());
  // Waits for the first photo to finish before the next press, so the two captures do not overlap
  // and each press can be counted by itself.
  ASSERT_TRUE(testing_support::runUntil([&] { return shots() == 1; }));
  EXPECT_EQ(receiver.count("capturePhoto"), 1);
  click(ws->shutter());
  ASSERT_TRUE(testing_support::runUntil([&] { return shots() == 2; }));
  settleTasks();
  EXPECT_EQ(receiver.count("capturePhoto"), 2);
  // The same button starts a recording in video mode, so this makes sure the press was taken as a
  // photo.
  EXPECT_EQ(receiver.count("startRecording"), 0);
  EXPECT_EQ(ws->shutter()->shapeColour(), QColor(Qt::white)) << "a photo keeps the white disc";
  EXPECT_EQ(controller->recordState(), app::RecordState::idle);
}

TEST_F(CameraWorkspaceTest, RecordingShowsTheTimeWhichPausingFreezes) {
  // Part seconds are dropped: 75,400 ms is 75 s and reads 01:15. Minutes do not roll over into
  // hours, so 100 minutes read 100:00.
  EXPECT_EQ(app::ui::recordingTime(0), QStringLiteral("00:00"));
  EXPECT_EQ(app::ui::recordingTime(75'400), QStringLiteral("01:15"));
  EXPECT_EQ(app::ui::recordingTime(100 * 60'000), QStringLiteral("100:00"));

  addTablet(kTab, QStringLiteral("Tab S9"));
  open(kTab);
  startCamera(kTab);
  EXPECT_EQ(ws->shutter()->shapeColour(), app::ui::CamShutter::kRed);
  EXPECT_EQ(ws->shutter()->shapeSide(), 42);
  app::QelMotion::setReduced(false);  // the dot blinks only with motion
  click(ws->shutter());
  testing_support::runUntil([&] { return controller->recordState() == app::RecordState::recording; });
  testing_support::spin(10);
  EXPECT_EQ(receiver.count("startRecording"), 1);
  // The mode cannot be switched during a recording, so the pill gives way to the time display.
  EXPECT_FALSE(ws->modePill()->isVisible());
  ASSERT_TRUE(ws->recInfo()->isVisible());
  EXPECT_EQ(ws->recInfo()->timeText(), QStringLiteral("00:00"));
  EXPECT_TRUE(ws->recInfo()->blink()->blinking());
  EXPECT_EQ(ws->recInfo()->pauseButton()->toolTip(), QStringLiteral("Pause"));
  // Motion is on in this test, so the shutter needs time to shrink from the 42 disc to the 22
  // square.
  advance(200);
  EXPECT_EQ(ws->shutter()->shapeSide(), 22) << "a red square while recording";
  EXPECT_EQ(ws->shutter()->shapeRadius(), 6);
  EXPECT_EQ(ws->shutter()->ringColour(), app::ui::CamShutter::kRed);

  advance(75'000);
  // The clock has moved 200 + 75,000 = 75,200 ms since the start, which reads 01:15.
  EXPECT_EQ(ws->recInfo()->timeText(), QStringLiteral("01:15"));
  click(ws->recInfo()->pauseButton());
  // Pausing runs asynchronously, so the state is awaited before the display is checked.
  testing_support::runUntil([&] { return controller->recordState() == app::RecordState::paused; });
  testing_support::spin(10);
  EXPECT_FALSE(ws->recInfo()->blink()->blinking());
  EXPECT_EQ(ws->recInfo()->dotColour(), app::QelColors::textMuted());
  EXPECT_EQ(ws->recInfo()->pauseButton()->toolTip(), QStringLiteral("Resume recording"));
  advance(10'000);
  // Forces a refresh after ten seconds of pause. Without it the old text could still stand simply
  // because nothing had updated the view.
  emit controller->changed();
  EXPECT_EQ(ws->recInfo()->timeText(), QStringLiteral("01:15")) << "paused: the time stands";
  EXPECT_EQ(ws->shutter()->shapeSide(), 22) << "paused still shows the square";
  click(ws->recInfo()->pauseButton());
  testing_support::runUntil([&] { return controller->recordState() == app::RecordState::recording; });
  advance(5'000);
  // 75,200 + 5,000 = 80,200 ms reads 01:20. Had the ten seconds of pause been counted, it would
  // read 01:30.
  EXPECT_EQ(ws->recInfo()->timeText(), QStringLiteral("01:20"));
  EXPECT_TRUE(ws->recInfo()->blink()->blinking());

  // The shutter stops; the pill returns on video.
  click(ws->shutter());
  testing_support::runUntil([&] { return controller->recordState() == app::RecordState::idle; });
  settleTasks();
  // Lets the shutter grow back to 42 before its size is checked.
  advance(200);
  EXPECT_TRUE(ws->modePill()->isVisible());
  EXPECT_FALSE(ws->recInfo()->isVisible());
  EXPECT_EQ(ws->shutter()->shapeSide(), 42);
  EXPECT_EQ(ws->mode(), CamMode::video);
  // Undoes the switch made above, since the setting is static and would stay on for whatever runs
  // next.
  app::QelMotion::setReduced(true);
}

TEST_F(CameraWorkspaceTest, TheHostScreenShowsTheCameraModeAndMovesTheCameraToAPickedDevice) {
  addTablet(kTab, QStringLiteral("Tab S9"));
  addTablet(kOther, QStringLiteral("Pixel Tablet"));
  // The camera runs on the second tablet before the host screen exists, so the screen has to take
  // over a state it did not start itself.
  startCamera(kOther);
  auto shell = std::make_unique<app::ui::HostShell>(*controller);
  shell->resize(1100, 820);
  shell->show();
  shell->setMode(app::ui::QelMode::camera);
  testing_support::settle();
  auto* scroll = shell->findChild<app::ui::QelScrollView*>(QStringLiteral("panel-camera"));
  ASSERT_NE(scroll, nullptr);
  EXPECT_NE(scroll->findChild<app::ui::CameraPanel*>(), nullptr);
  auto* workspace = shell->findChild<CameraWorkspace*>();
  ASSERT_NE(workspace, nullptr);
  EXPECT_EQ(shell->activeDevice(), std::optional<QString>(kOther)) << "the active device follows the camera";
  // Picking the other device moves the camera to it.
  shell->setActiveDevice(kTab);
  testing_support::runUntil([&] { return controller->cameraHolderId() == std::optional<QString>(kTab); });
  // The result of the wait is not checked, so this assertion is the one that fails if the camera
  // never moves.
  EXPECT_EQ(controller->cameraHolderId(), std::optional<QString>(kTab));
  settleTasks();
  EXPECT_TRUE(controller->cameraActive());
  // Back to the display mode: the camera views go.
  shell->setMode(app::ui::QelMode::display);
  testing_support::settle();
  // Looked up again instead of using the earlier pointer, which may no longer be valid once the
  // mode has changed. settle() comes first so that widgets removed with a delay are gone too.
  EXPECT_EQ(shell->findChild<CameraWorkspace*>(), nullptr);
  EXPECT_EQ(shell->findChild<app::ui::CameraPanel*>(), nullptr);
  // The screen was built on the fixture's controller and has to be destroyed before it.
  shell.reset();
}

}  // namespace
}  // namespace camera_ui_test
