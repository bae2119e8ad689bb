// The camera stream: start and stop, quality and codec, the control sends, focus, the preview's
// geometry, the recording block and smart zoom.
#include "tests/controller_camera/camera_fixture.h"

#include "app/controller/core/controller_prefs.h"
#include "app/link/transport/transport.h"

using namespace app;
using namespace camera_test;

namespace {

const QString A = QStringLiteral("A");
const QString B = QStringLiteral("B");

class CameraStreamTest : public CameraFixture {};

}  // namespace

// Follows one camera from start to stop, then starts a second device over USB. takeSent() hands
// back what a device was sent and empties that list, while calls() keeps counting, so a message
// list covers the latest step and a count covers the whole test.
TEST_F(CameraStreamTest, AStartTellsTheDeviceItsQualityAndCodecAndChoosingTheHolderAgainStops) {
  addTablet(A);
  addTablet(B, /*usb=*/true);
  run(controller->setCameraDevice(std::nullopt));
  EXPECT_EQ(calls("stopReceiver"), 0) << "nothing to stop";

  run(controller->setCameraDevice(A));
  EXPECT_TRUE(controller->cameraActive());
  EXPECT_EQ(controller->cameraTextureId(), 7);
  EXPECT_EQ(controller->cameraHolderId(), A);
  EXPECT_EQ(takeSent(A), (QStringList{"CAMERA_QUALITY:100", "START_CAMERA_STREAM:h264"}));
  const auto& args = last("startReceiver")->ArgumentMap();
  EXPECT_EQ(engine::GetString(args, "transport"), "tcp");
  EXPECT_EQ(engine::GetInt(args, "port"), 8184);
  EXPECT_EQ(engine::GetString(args, "peerIp"), "127.0.0.1");
  EXPECT_EQ(engine::GetString(args, "codec"), "h264");
  const QByteArray key = ctx().keysOf[A]->camera();
  ASSERT_TRUE(engine::GetBytes(args, "key"));
  EXPECT_EQ(*engine::GetBytes(args, "key"), std::vector<uint8_t>(key.begin(), key.end()));
  // pendingOf() returns an optional, so comparing with true tells a start that still waits apart
  // from no start at all, which is nullopt. The caps report below moves it from the first to the
  // second.
  EXPECT_EQ(controller->pendingOf(StreamFunction::camera), true) << "until the device reports its caps";
  EXPECT_TRUE(logHas("Camera Tab A đã bật — textureId=7"));
  reportCaps(A);
  EXPECT_EQ(controller->pendingOf(StreamFunction::camera), std::nullopt);
  // The mode, the turn and the flip are set away from their defaults, so that the checks after the
  // stop prove a reset and not just values nobody touched.
  reportMode(A, 1920, 1080, 90);
  controller->rotatePreview(1);
  controller->toggleFlipH();
  takeSent(A);

  // The holder again turns the camera off and does not restart it.
  run(controller->setCameraDevice(A));
  EXPECT_EQ(takeSent(A), QStringList{"STOP_CAMERA_STREAM"});
  EXPECT_EQ(calls("stopReceiver"), 1);
  EXPECT_EQ(calls("startReceiver"), 1);
  EXPECT_FALSE(controller->cameraActive());
  EXPECT_EQ(controller->cameraTextureId(), std::nullopt);
  EXPECT_EQ(controller->cameraHolderId(), std::nullopt);
  EXPECT_EQ(controller->cameraCaps(), std::nullopt);
  EXPECT_EQ(controller->cameraModes(), std::nullopt);
  EXPECT_EQ(controller->quarterTurns(), 0);
  EXPECT_FALSE(controller->flipH());
  EXPECT_TRUE(logHas("Camera stream đã tắt"));

  // Quality "auto": 150 on the USB accessory link.
  run(controller->setCameraDevice(B));
  EXPECT_EQ(takeSent(B), (QStringList{"CAMERA_QUALITY:150", "START_CAMERA_STREAM:h264"}));
  EXPECT_EQ(engine::GetString(last("startReceiver")->ArgumentMap(), "transport"), "usb");
}

TEST_F(CameraStreamTest, AFailedStartReleasesTheCameraAndRejectsTheRequest) {
  addTablet(A);
  textureId(std::nullopt);
  run(controller->setCameraDevice(A));
  EXPECT_FALSE(controller->cameraActive());
  EXPECT_EQ(controller->cameraHolderId(), std::nullopt);
  EXPECT_EQ(controller->pendingOf(StreamFunction::camera), std::nullopt);
  // The reject is the whole list. Quality and the start command go out once the receiver is up, so
  // a failed start must not have told the device to stream.
  EXPECT_EQ(takeSent(A), QStringList{"STREAM_REJECT:camera:error"});
  EXPECT_TRUE(logHas("Lỗi: Không thể khởi động camera receiver"));

  // A device without a session cannot take the camera.
  textureId(7);
  ctx().sessions->unregister(A);
  run(controller->setCameraDevice(A));
  EXPECT_EQ(takeSent(A), QStringList{"STREAM_REJECT:camera:busy"});
  EXPECT_TRUE(logHas("Từ chối: camera đang được thiết bị khác giữ"));
  EXPECT_EQ(calls("startReceiver"), 1);
}

// The receiver listens elsewhere than the port the devices were told: every device hears the
// ports again, the starting one before its start command. A port that cannot be had at all
// refuses the start with the receiver's reason.
TEST_F(CameraStreamTest, AMovedPortIsAnnouncedFirstAndOneThatCannotBeHadIsTheReason) {
  // A start that moves a port writes it into the table behind activeChannelPorts(), which lives
  // outside the controller. This copy lets the table be put back below, so that 40444 does not
  // carry over into what runs afterwards.
  const app::ChannelPorts saved = app::activeChannelPorts();
  addTablet(A);
  addTablet(B);
  receiver->reply("startReceiver",
                  MethodReply::Success(map({{"textureId", EncodableValue(int64_t(7))}, {"port", EncodableValue(int32_t(40444))}})));
  takeSent(B);
  run(controller->setCameraDevice(A));
  EXPECT_EQ(app::portOf(app::activeChannelPorts(), app::LogicalChannel::camera), 40444);
  const QString ports = app::encodeChannelPorts(app::activeChannelPorts());
  const QStringList sent = takeSent(A);
  EXPECT_TRUE(sent.contains(ports)) << sent.join(" | ").toStdString();
  // indexOf() gives -1 for a missing line, and -1 is less than any index, so this check alone
  // would pass without an announcement. The contains() check above closes that gap.
  EXPECT_LT(sent.indexOf(ports), sent.indexOf(QStringLiteral("START_CAMERA_STREAM:h264"))) << sent.join(" | ").toStdString();
  EXPECT_EQ(takeSent(B), QStringList{ports});
  // The camera has to be off before A is chosen again: choosing the current holder would stop it,
  // and the error reply scripted below would not be used.
  run(controller->setCameraDevice(std::nullopt));
  app::activeChannelPorts() = saved;

  receiver->reply("startReceiver", MethodReply::Success(map(
                                       {{"error", EncodableValue("Failed to listen on camera port: port 70000: Invalid argument")}})));
  takeSent(A);
  run(controller->setCameraDevice(A));
  EXPECT_EQ(takeSent(A), QStringList{"STREAM_REJECT:camera:error"});
  ASSERT_TRUE(controller->notice());
  EXPECT_TRUE(controller->notice()->text.contains(QStringLiteral("port 70000: Invalid argument")))
      << controller->notice()->text.toStdString();
}

TEST_F(CameraStreamTest, AStopThatOvertakesAStartWins) {
  addTablet(A);
  receiver->hold("startReceiver");
  // Spawned and not run to its end, because the held reply keeps this start suspended until
  // release(). The spin takes it as far as the receiver call, so the stop that follows really
  // arrives in the middle of a start.
  ctx().spawn(controller->setCameraDevice(A));
  testing_support::spin();
  ASSERT_EQ(receiver->heldCount("startReceiver"), 1);
  ctx().spawn(controller->setCameraDevice(std::nullopt));
  testing_support::spin();
  receiver->release("startReceiver");
  // Two stops are needed: the receiver's reply comes after the stop was asked for, so a single
  // early one could leave a late receiver open. The spin then gives a stray start command time to
  // show up before its absence is checked.
  ASSERT_TRUE(testing_support::runUntil([this] { return calls("stopReceiver") == 2; }));
  testing_support::spin();
  EXPECT_FALSE(controller->cameraActive());
  EXPECT_EQ(controller->cameraHolderId(), std::nullopt);
  EXPECT_FALSE(takeSent(A).contains("START_CAMERA_STREAM:h264"));
}

TEST_F(CameraStreamTest, QualityPercentIsClampedAndPushedOnlyForCustom300msAfterTheLastChange) {
  addTablet(A);
  startCamera(A);
  // The limits are 10 and 200: 5 becomes 10 and 500 becomes 200. The value is saved at once, while
  // the push waits for 300 ms without another change, here counted from the second call.
  run(controller->setCameraQualityPercent(5));
  EXPECT_EQ(controller->cameraQualityPct(), 10);
  run(controller->setCameraQualityPercent(500));
  EXPECT_EQ(controller->cameraQualityPct(), 200);
  EXPECT_EQ(prefs->getInt("camera_quality_pct"), 200);
  clock.advance(299);
  EXPECT_FALSE(logHas("Chất lượng camera tuỳ chỉnh"));
  clock.advance(1);
  EXPECT_TRUE(logHas("Chất lượng camera tuỳ chỉnh: 200%"));
  EXPECT_TRUE(takeSent(A).isEmpty()) << "the preset is auto";

  run(controller->setCameraQuality("custom"));
  EXPECT_EQ(takeSent(A), QStringList{"CAMERA_QUALITY:200"});
  EXPECT_TRUE(logHas("Chất lượng camera: custom (200%)"));
  EXPECT_EQ(prefs->getString("camera_quality"), "custom");
  // Each change restarts the wait. With 50 set at 0 ms and 40 at 200 ms, the list is still empty
  // at 499 ms, and at 500 ms just 40 is sent; 50 never reaches the device.
  run(controller->setCameraQualityPercent(50));
  clock.advance(200);
  run(controller->setCameraQualityPercent(40));
  clock.advance(299);
  EXPECT_TRUE(takeSent(A).isEmpty());
  clock.advance(1);
  EXPECT_EQ(takeSent(A), QStringList{"CAMERA_QUALITY:40"});

  run(controller->setCameraQuality("ultra"));
  EXPECT_EQ(controller->cameraQuality(), "custom");
  run(controller->setCameraQuality("low"));
  EXPECT_EQ(takeSent(A), QStringList{"CAMERA_QUALITY:30"});
}

TEST_F(CameraStreamTest, H265FallsBackToH264WithoutTheEncoderAndAChangedCodecRestartsTheStream) {
  addTablet(A);
  // The wish is saved as h265 with no device there to check it against. The codec really used is
  // settled at the start, from what the device has reported so far.
  run(controller->setCameraCodecPref("h265"));
  EXPECT_EQ(prefs->getString("camera_codec"), "h265");
  run(controller->setCameraDevice(A));
  EXPECT_EQ(takeSent(A), (QStringList{"CAMERA_QUALITY:100", "START_CAMERA_STREAM:h264"}));
  EXPECT_TRUE(logHas("Camera: máy không có encoder H.265 phần cứng → dùng H.264"));

  // With the encoder reported, auto comes out as h265 while the stream still runs h264, and that
  // difference makes the preference change rebuild the receiver. The device gets new quality and
  // start lines with no stop between them.
  command(A, "SCREEN_CAPS:camh265=1");
  takeSent(A);
  run(controller->setCameraCodecPref("auto"));
  EXPECT_EQ(calls("stopReceiver"), 1);
  EXPECT_EQ(calls("startReceiver"), 2);
  EXPECT_EQ(engine::GetString(last("startReceiver")->ArgumentMap(), "codec"), "h265");
  EXPECT_EQ(takeSent(A), (QStringList{"CAMERA_QUALITY:100", "START_CAMERA_STREAM:h265"}));
  EXPECT_EQ(controller->cameraCodec(), "h265");
  EXPECT_TRUE(controller->cameraActive());
  EXPECT_TRUE(logHas("Camera Tab A: dựng lại theo đường mới"));

  // Asked again on the same route: only the start message.
  streams().grantStream(A, StreamFunction::camera);
  testing_support::spin();
  EXPECT_EQ(calls("startReceiver"), 2);
  EXPECT_EQ(takeSent(A), (QStringList{"CAMERA_QUALITY:100", "START_CAMERA_STREAM:h265"}));
}

TEST_F(CameraStreamTest, ControlChangesAreThrottledTo50msAndCarryTheLensRatioWithoutPan) {
  addTablet(A);
  startCamera(A);
  reportLenses(A);
  EXPECT_EQ(controller->cameraLensKey(), "main") << "the first lens of zoom 1 or more";
  reportCaps(A);
  clock.advance(1'000);
  takeSent(A);
  controller->selectCameraLens("tele");
  EXPECT_EQ(takeSent(A), QStringList{"CAMERA_LENS:tele"});

  CameraControlState state = controller->cameraControls();
  // The updates fall at 0, 10 and 20 ms and the loop ends at 30 ms. The first is sent at once and
  // opens a 50 ms window; the other two are merged. 19 ms more makes 49 ms with nothing sent, and
  // the last 1 ms reaches 50 ms and the trailing send.
  for (double zoom : {2.0, 2.5, 3.0}) {
    state.zoom = zoom;
    state.panX = 0.5;
    state.panY = -0.5;
    controller->updateCameraControls(state);
    clock.advance(10);
  }
  auto sent = takeControls(A);
  ASSERT_EQ(sent.size(), 1u) << "the first at once";
  clock.advance(19);
  EXPECT_TRUE(takeControls(A).empty());
  clock.advance(1);
  const auto trailing = takeControls(A);
  ASSERT_EQ(trailing.size(), 1u) << "one more when the window ends";
  sent.push_back(trailing[0]);
  // The first send was made at a digital zoom of 2.0, so its 3.0 can come from the tele lens
  // alone. The pan is kept from the device too; digital zoom and pan go to the receiver through
  // setFraming instead.
  for (const auto& s : sent) {
    EXPECT_EQ(s.zoom, 3.0) << "the lens's ratio, not the digital zoom";
    EXPECT_EQ(s.panX, 0.0);
    EXPECT_EQ(s.panY, 0.0);
  }
  EXPECT_EQ(controller->cameraControls().zoom, 3.0);
  EXPECT_EQ(controller->cameraPanDisplay(), QPointF(0.5, -0.5));
  const auto* framing = last("setFraming");
  ASSERT_TRUE(framing);
  EXPECT_EQ(engine::GetDouble(framing->ArgumentMap(), "zoom"), 3.0);
  EXPECT_EQ(engine::GetDouble(framing->ArgumentMap(), "panX"), 0.5);

  // Zoom and pan clamp to the caps; pans at zoom 1 do nothing.
  state.zoom = 50.0;
  state.panX = 4.0;
  controller->updateCameraControls(state);
  EXPECT_EQ(controller->cameraControls().zoom, 8.0);
  EXPECT_EQ(controller->cameraControls().panX, 1.0);
  state.zoom = 1.0;
  state.panX = 0.0;
  state.panY = 0.0;
  controller->updateCameraControls(state);
  controller->panCameraPreview({0.1, 0.1});
  controller->panCameraFraming({0.1, 0.1});
  EXPECT_EQ(controller->cameraPanDisplay(), QPointF(0.0, 0.0));
  // At zoom 3 a drag of 0.1 moves the pan by 0.1 · 2/(3−1) against the finger, or with the overview.
  state.zoom = 3.0;
  controller->updateCameraControls(state);
  controller->panCameraPreview({0.1, 0.0});
  EXPECT_NEAR(controller->cameraPanDisplay().x(), -0.1, 1e-12);
  // The pan goes from -0.1 to 0.2, a step of 0.3 and so three times the preview's. The overview
  // shows the whole frame, where a drag of 0.1 spans three times as much picture as in a view
  // zoomed to 3.
  controller->panCameraFraming({0.1, 0.0});
  EXPECT_NEAR(controller->cameraPanDisplay().x(), 0.2, 1e-12);
}

TEST_F(CameraStreamTest, ATapLocksFocusOnARectangleAroundThePointAndClearingUnlocks) {
  addTablet(A);
  startCamera(A);
  controller->tapCameraFocus({0.5, 0.5});
  EXPECT_FALSE(controller->cameraFocusLocked()) << "no caps yet";
  reportCaps(A);
  clock.advance(1'000);
  takeSent(A);

  // The tap becomes a square of side 0.15 around the point, in fractions of the frame. afRect
  // starts with its left edge, 0.5 - 0.075 = 0.425, and has the width in its third place.
  controller->tapCameraFocus({0.5, 0.5});
  ASSERT_TRUE(controller->focusRegion());
  const QRectF r = *controller->focusRegion();
  EXPECT_NEAR(r.center().x(), 0.5, 1e-12);
  EXPECT_NEAR(r.center().y(), 0.5, 1e-12);
  EXPECT_NEAR(r.width(), 0.15, 1e-12);
  EXPECT_NEAR(r.height(), 0.15, 1e-12);
  EXPECT_TRUE(controller->cameraFocusLocked());
  auto sent = takeControls(A);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].afLock);
  ASSERT_TRUE(sent[0].afRect);
  EXPECT_NEAR((*sent[0].afRect)[0], 0.425, 1e-12);
  EXPECT_NEAR((*sent[0].afRect)[2], 0.15, 1e-12);

  // At zoom 2 with pan (1, 1) a tap at the preview's corner lands in the frame's corner; the
  // sensor rectangle follows one quarter turn.
  clock.advance(100);
  CameraControlState state = controller->cameraControls();
  // Zoom 2 shows half the frame, and pan (1, 1) moves that half to the far corner, 0.5 to 1 on
  // both axes. The tap at 1.0 maps to 0.5 + 1.0 · 0.5 = 1.0, and the side shrinks to 0.15 / 2 =
  // 0.075.
  state.zoom = 2.0;
  state.panX = 1.0;
  state.panY = 1.0;
  controller->updateCameraControls(state);
  reportMode(A, 1920, 1080, 90);
  controller->tapCameraFocus({1.0, 1.0});
  EXPECT_NEAR(controller->focusRegion()->center().x(), 1.0, 1e-12);
  EXPECT_NEAR(controller->focusRegion()->width(), 0.075, 1e-12);
  // The square spans 0.9625 to 1.0375 on both display axes. After the turn, sensor y is 1 - 1.0375
  // = -0.0375: the rectangle is not cut at the frame's edge, so a negative value is expected here.
  const auto af = *controller->cameraControls().afRect;
  EXPECT_NEAR(af[0], 0.9625, 1e-12);  // sensor x = display y
  EXPECT_NEAR(af[1], -0.0375, 1e-12);

  clock.advance(100);
  takeSent(A);
  controller->clearCameraFocusLock();
  EXPECT_FALSE(controller->cameraFocusLocked());
  EXPECT_EQ(controller->focusRegion(), std::nullopt);
  sent = takeControls(A);
  ASSERT_EQ(sent.size(), 1u);
  // Unlocking still sends a rectangle, now the visible part of the frame in place of the tapped
  // square. Its sensor y is 1 - (0.5 + 0.5) = 0.
  EXPECT_FALSE(sent[0].afLock);
  // Now the crop window (0.5, 0.5)–(1, 1) turned once.
  EXPECT_NEAR((*sent[0].afRect)[0], 0.5, 1e-12);
  EXPECT_NEAR((*sent[0].afRect)[1], 0.0, 1e-12);
  EXPECT_NEAR((*sent[0].afRect)[2], 0.5, 1e-12);
}

TEST_F(CameraStreamTest, PreviewGeometryReachesTheReceiverOnlyWhenItChanges) {
  addTablet(A);
  startCamera(A);
  // The start may have sent geometry already, so the checks count from here. Three flips are three
  // changes, and the odd number leaves flipV on for the argument check further down.
  const int before = calls("setGeometry");
  controller->toggleFlipV();
  controller->toggleFlipV();
  controller->toggleFlipV();
  testing_support::spin();
  EXPECT_EQ(calls("setGeometry"), before + 3);
  run(controller->setCameraQuality("high"));
  testing_support::spin();
  EXPECT_EQ(calls("setGeometry"), before + 3) << "a change elsewhere sends no geometry";

  reportMode(A, 1920, 1080, 90);
  EXPECT_EQ(controller->effectiveQuarter(), 1);
  EXPECT_DOUBLE_EQ(controller->previewAspect(), 0.5625);
  const auto& geometry = last("setGeometry")->ArgumentMap();
  EXPECT_EQ(engine::GetInt(geometry, "quarterTurns"), 1);
  EXPECT_EQ(engine::GetBool(geometry, "flipV"), true);

  controller->rotatePreview(-1);
  EXPECT_DOUBLE_EQ(controller->previewAspect(), 1920.0 / 1080.0);
  controller->rotatePreview(1);
  // The lock stores the turn in effect, 1. The report of 180 degrees would mean 2 and is held off
  // until the reset drops both the lock and the flip.
  controller->toggleLockOrientation();
  EXPECT_EQ(controller->lockedQuarter(), 1);
  reportMode(A, 1920, 1080, 180);
  EXPECT_EQ(controller->effectiveQuarter(), 1) << "the lock keeps the turn";
  controller->resetOrientation();
  EXPECT_EQ(controller->effectiveQuarter(), 2);
  EXPECT_FALSE(controller->flipV());
}

TEST_F(CameraStreamTest, WhileRecordingLensFacingAndModeChangesAreRefusedWithANotice) {
  addTablet(A);
  startCamera(A);
  reportLenses(A);
  reportCaps(A);
  reportMode(A, 1280, 720);
  run(controller->toggleRecording());
  ASSERT_EQ(controller->recordState(), RecordState::recording);
  clock.advance(1'000);
  takeSent(A);
  const int resets = calls("resetDecoder");

  controller->selectCameraLens("tele");
  controller->flipCameraFacing();
  controller->reconfigureCamera(1920, 1080, 30);
  EXPECT_TRUE(takeSent(A).isEmpty());
  EXPECT_EQ(calls("resetDecoder"), resets);
  EXPECT_EQ(controller->cameraLensKey(), "main");
  EXPECT_EQ(noticeText(), "Đang quay video — dừng quay rồi mới đổi độ phân giải, tỷ lệ, fps, ống kính hay camera.");
  EXPECT_EQ(controller->notice()->durMs, 5'000);

  // Zooming while recording never asks for another size.
  CameraControlState state = controller->cameraControls();
  state.zoom = 2.0;
  controller->updateCameraControls(state);
  // A whole second is longer than the 700 ms that smart zoom waits after the recording, so the
  // silence here comes from the recording and not from a timer still running.
  clock.advance(1'000);
  for (const QString& line : takeSent(A)) EXPECT_FALSE(line.startsWith("CAMERA_RECONFIG:")) << line.toStdString();

  // After the stop, smart zoom asks for the size that covers zoom 2.
  run(controller->toggleRecording());
  clock.advance(699);
  for (const QString& line : takeSent(A)) EXPECT_FALSE(line.startsWith("CAMERA_RECONFIG:")) << line.toStdString();
  // The zoom set during the recording is not lost. The request is the mode reported at the start
  // times the zoom: 1280 · 2 by 720 · 2, or 2560×1440.
  clock.advance(1);
  EXPECT_EQ(takeSent(A), QStringList{"CAMERA_RECONFIG:{\"w\":2560,\"h\":1440,\"fps\":30}"});
  EXPECT_TRUE(logHas("Smart Zoom: nguồn → 2560×1440 (zoom 2.0×)"));

  controller->flipCameraFacing();
  EXPECT_EQ(takeSent(A), QStringList{"CAMERA_FACING:front"});
  controller->reconfigureCamera(1920, 1080, 60);
  EXPECT_EQ(takeSent(A), QStringList{"CAMERA_RECONFIG:{\"w\":1920,\"h\":1080,\"fps\":60}"});
}

TEST_F(CameraStreamTest, TheDeviceReportsSetCapsModesAndStateButKeepTheDigitalZoom) {
  addTablet(A);
  addTablet(B);
  startCamera(A);
  reportCaps(B);
  EXPECT_EQ(controller->cameraCaps(), std::nullopt) << "only the holder's reports count";
  reportCaps(A, 4.0);
  ASSERT_TRUE(controller->cameraCaps());
  EXPECT_TRUE(logHas("Caps camera: zoom 1.0–4.0×, lấy nét tự động, vùng đo có, flash có"));
  reportMode(A, 1280, 720);
  EXPECT_EQ(camera().smartZoomBaseWidth, 1280);
  // Smart zoom itself asks for larger modes, so a base that followed each report would feed on its
  // own requests: 1280 would become 2560 at zoom 2, then 5120. Another facing starts a new base.
  reportMode(A, 1920, 1080);
  EXPECT_EQ(camera().smartZoomBaseWidth, 1280) << "same facing keeps the base";
  reportMode(A, 1920, 1080, 0, "front");
  EXPECT_EQ(camera().smartZoomBaseWidth, 1920);

  CameraControlState state = controller->cameraControls();
  state.zoom = 2.0;
  state.panX = 0.3;
  controller->updateCameraControls(state);
  // The device is sent the lens ratio and no pan, so its own zoom and pan say nothing about the
  // digital framing, and taking them over would throw the user's view away. Flash and focus lock
  // are taken as reported.
  command(A, "CAMERA_STATE:{\"zoom\":1.0,\"panX\":0.0,\"panY\":0.0,\"flash\":true,\"afLock\":true}");
  EXPECT_EQ(controller->cameraControls().zoom, 2.0);
  EXPECT_EQ(controller->cameraControls().panX, 0.3);
  EXPECT_TRUE(controller->cameraControls().flashOn);
  EXPECT_TRUE(controller->cameraControls().afLock);

  command(A, "STOP_CAMERA_STREAM");
  EXPECT_FALSE(controller->cameraActive());
  EXPECT_EQ(controller->cameraHolderId(), std::nullopt);
}

TEST_F(CameraStreamTest, SavedCameraSettingsLoadWithinTheirRanges) {
  ASSERT_TRUE(prefs->setString("camera_codec", "h265"));
  ASSERT_TRUE(prefs->setString("camera_quality", "custom"));
  ASSERT_TRUE(prefs->setInt("camera_quality_pct", 500));
  ASSERT_TRUE(prefs->setString("camCaptureTarget", " both "));
  QCoro::waitFor(ctx().prefs->loadGeneralSettings());
  capture().loadCaptureTarget();
  EXPECT_EQ(controller->cameraCodecPref(), "h265");
  EXPECT_EQ(controller->cameraQuality(), "custom");
  EXPECT_EQ(controller->cameraQualityPct(), 200);
  EXPECT_EQ(controller->captureTarget(), CaptureTarget::both);

  // None of these three values is known. Loading into the same controller a second time shows that
  // an unknown value leaves the current setting alone and does not fall back to a default.
  ASSERT_TRUE(prefs->setString("camera_codec", "vp9"));
  ASSERT_TRUE(prefs->setString("camera_quality", "max"));
  ASSERT_TRUE(prefs->setString("camCaptureTarget", "cloud"));
  QCoro::waitFor(ctx().prefs->loadGeneralSettings());
  capture().loadCaptureTarget();
  EXPECT_EQ(controller->cameraCodecPref(), "h265");
  EXPECT_EQ(controller->cameraQuality(), "custom");
  EXPECT_EQ(controller->captureTarget(), CaptureTarget::both);
}

TEST_F(CameraStreamTest, DisposeLeavesNoCameraTimerRunning) {
  addTablet(A);
  startCamera(A);
  reportCaps(A);
  reportMode(A, 1280, 720);
  run(controller->toggleRecording());
  run(controller->setCameraQualityPercent(50));
  CameraControlState state = controller->cameraControls();
  state.zoom = 2.0;
  controller->updateCameraControls(state);
  // The second update falls inside the throttle window the first one opened. The ASSERT after it
  // makes sure there are timers to cancel, or the zero after dispose() would prove nothing.
  controller->updateCameraControls(state);
  ASSERT_GT(clock.pendingTimers(), 0);
  controller->dispose();
  EXPECT_EQ(clock.pendingTimers(), 0);
}
