// Recording, photos, the capture target, the capture folders and the virtual camera's status.
#include "tests/controller_camera/camera_fixture.h"

#include "app/controller/devices/device_links.h"
#include "app/link/messages/camera_capture_messages.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

using namespace app;
using namespace camera_test;

namespace {

const QString A = QStringLiteral("A");
const QString B = QStringLiteral("B");
const QString C = QStringLiteral("C");

class CameraCaptureTest : public CameraFixture {
 protected:
  // The name a capture taken now gets.
  QString nameNow(bool video) const {
    // The name comes from the fake clock, so it matches a capture only while that clock stands
    // still between the two. Tests may take it just before or just after the capture, but not
    // across a clock.advance that reaches another second.
    return captureFileName(QDateTime::fromMSecsSinceEpoch(clock.wallMs()), video);
  }
  // Scripts the answer to stopRecording, so it has to run before the call that stops the
  // recording. The scripted duration is independent of the time the controller counts on the fake
  // clock.
  void stopReply(bool ok, const QString& path, qint64 durationMs, const QString& error = {}) {
    receiver->reply("stopRecording",
                    MethodReply::Success(map({{"ok", EncodableValue(ok)},
                                              {"path", EncodableValue(path.toStdString())},
                                              {"durationMs", EncodableValue(int64_t(durationMs))},
                                              {"error", EncodableValue(error.toStdString())}})));
  }
};

}  // namespace

// The device holds the camera through acquire, but no stream was started, so a refusal depends on
// the running camera and not on who holds it.
TEST_F(CameraCaptureTest, WithTheCameraOffRecordingAndPhotosOnlyShowANotice) {
  addTablet(A);
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::camera, A));
  run(controller->toggleRecording());
  EXPECT_EQ(controller->recordState(), RecordState::idle);
  EXPECT_EQ(noticeText(), "Bật camera trước khi quay video.");
  controller->dismissNotice();
  run(controller->takePhoto());
  EXPECT_EQ(noticeText(), "Bật camera trước khi chụp ảnh.");
  // The sent lines are taken once, after both attempts. A list with just the shot result therefore
  // also shows that the refused recording told the device nothing.
  EXPECT_EQ(takeSent(A), QStringList{"CAMERA_SHOT_RESULT:fail:Camera chưa bật"});
  EXPECT_EQ(calls("startRecording") + calls("capturePhoto"), 0);
}

// Follows one recording through idle, recording, paused, recording and idle. Each step takes the
// device's lines, so each comparison covers only what that step sent.
TEST_F(CameraCaptureTest, ARecordingRunsPausesAndStopsWithTheDeviceToldEachState) {
  addTablet(A);
  startCamera(A);
  // Taken before the start and used to the end: every later state line carries the name fixed at
  // the start, although the clock moves on by 18 s.
  const QString name = nameNow(true);
  run(controller->toggleRecording());
  ASSERT_EQ(controller->recordState(), RecordState::recording) << logLines().join("\n").toStdString();
  const QString folder = dir.filePath("Videos/QEL");
  EXPECT_TRUE(QFileInfo(folder).isDir()) << "made when missing";
  const auto& args = last("startRecording")->ArgumentMap();
  EXPECT_EQ(engine::GetString(args, "path"), QDir(folder).filePath(name).toStdString());
  EXPECT_EQ(engine::GetInt(args, "fps"), 30) << "no mode yet";
  EXPECT_EQ(takeSent(A), QStringList{"CAMERA_RECORD_STATE:recording:pc:" + name});
  EXPECT_TRUE(logHas("Bắt đầu quay " + name + " (lưu: pc)"));
  EXPECT_EQ(controller->recordElapsed(), 0);

  // 10 s, a 5 s pause, 3 s more: 13 s.
  clock.advance(10'000);
  run(controller->toggleRecordingPause());
  EXPECT_EQ(controller->recordState(), RecordState::paused);
  EXPECT_EQ(engine::GetBool(last("pauseRecording")->ArgumentMap(), "paused"), true);
  EXPECT_EQ(takeSent(A), QStringList{"CAMERA_RECORD_STATE:paused:pc:" + name});
  clock.advance(5'000);
  // The clock has moved 15 s since the start, but the 5 s spent in pause are left out, so the
  // elapsed time stays where the pause froze it.
  EXPECT_EQ(controller->recordElapsed(), 10'000);
  // The count is read before the resume, which may notify as well. That is why the check below
  // asks for at least 3 changes in the 3 s instead of exactly 3.
  const int before = changes;
  run(controller->toggleRecordingPause());
  EXPECT_EQ(controller->recordState(), RecordState::recording);
  EXPECT_EQ(takeSent(A), QStringList{"CAMERA_RECORD_STATE:recording:pc:" + name});
  clock.advance(3'000);
  EXPECT_EQ(controller->recordElapsed(), 13'000);
  EXPECT_GE(changes - before, 3) << "the 1 s ticker";

  // The plugin reports 12,600 ms while the fake clock counted 13,000. The log line below expects
  // 13s, so 12.6 s has to be rounded; cutting off the fraction would print 12s.
  stopReply(true, folder + "/" + name, 12'600);
  run(controller->toggleRecording());
  EXPECT_EQ(controller->recordState(), RecordState::idle);
  // An idle recorder has no elapsed time at all, which differs from the 0 seen right after a
  // start.
  EXPECT_EQ(controller->recordElapsed(), std::nullopt);
  // The order matters: the device first hears that recording is idle and then gets the result with
  // the saved path.
  EXPECT_EQ(takeSent(A), (QStringList{"CAMERA_RECORD_STATE:idle:pc:" + name,
                                      "CAMERA_RECORD_RESULT:ok:máy tính: " + folder + "/" + name}));
  EXPECT_TRUE(logHas("Đã lưu video " + folder + "/" + name + " (13s)"));
  EXPECT_EQ(noticeText(), "Đã lưu video: " + folder + "/" + name);
  const int afterStop = changes;
  clock.advance(5'000);
  // A ticker still running would add about 5 changes in these 5 s. One is tolerated.
  EXPECT_LE(changes - afterStop, 1) << "the ticker stopped";
}

// Covers both ends of a recording. A start that fails is shown on the PC alone, as the device was
// never told of a recording, while a stop that fails also has to reach the device.
TEST_F(CameraCaptureTest, AFailedStopIsReportedToTheDeviceAndAFailedStartStaysIdle) {
  addTablet(A);
  startCamera(A);
  receiver->reply("startRecording", MethodReply::Error("mux", "no encoder"));
  run(controller->toggleRecording());
  EXPECT_EQ(controller->recordState(), RecordState::idle);
  EXPECT_TRUE(noticeText().startsWith("Không bắt đầu quay được: ")) << noticeText().toStdString();
  EXPECT_TRUE(logHas("Quay video lỗi: "));
  EXPECT_TRUE(takeSent(A).isEmpty());

  // A scripted reply stays in force until it is replaced, so the error has to be overwritten
  // before the second attempt can start.
  receiver->reply("startRecording", MethodReply::Success(EncodableValue(true)));
  controller->dismissNotice();
  run(controller->toggleRecording());
  takeSent(A);
  // The call itself succeeds here and the failure is in the reply's ok field. Its error text is
  // passed on unchanged to the device and the notice.
  stopReply(false, "", 0, "khong ghi");
  run(controller->toggleRecording());
  EXPECT_EQ(controller->recordState(), RecordState::idle);
  EXPECT_EQ(takeSent(A).last(), "CAMERA_RECORD_RESULT:fail:khong ghi");
  EXPECT_EQ(noticeText(), "Video trên máy tính lỗi: khong ghi");
}

TEST_F(CameraCaptureTest, WithTargetAndroidOnlyTheStateIsSent) {
  addTablet(A);
  startCamera(A);
  controller->setCaptureTarget(CaptureTarget::android);
  // Changing the target sends a CAMERA_SAVE_TARGET line to the device. It is dropped here so that
  // the next comparison sees recording lines only.
  takeSent(A);
  const QString name = nameNow(true);
  run(controller->toggleRecording());
  EXPECT_EQ(takeSent(A), QStringList{"CAMERA_RECORD_STATE:recording:android:" + name});
  run(controller->toggleRecordingPause());
  run(controller->toggleRecording());
  EXPECT_EQ(takeSent(A), (QStringList{"CAMERA_RECORD_STATE:paused:android:" + name,
                                      "CAMERA_RECORD_STATE:idle:android:" + name}));
  // The device records by itself with this target: the PC's recorder is not called for start,
  // pause or stop, and the lines above hold no CAMERA_RECORD_RESULT.
  EXPECT_EQ(calls("startRecording") + calls("pauseRecording") + calls("stopRecording"), 0);
}

TEST_F(CameraCaptureTest, TheDeviceDrivesRecordingWithItsVerbs) {
  addTablet(A);
  startCamera(A);
  // A pause with nothing to pause is ignored and must not start a recording.
  command(A, "CAMERA_RECORD:pause");
  EXPECT_EQ(controller->recordState(), RecordState::idle);
  // Spaces around the verb are trimmed. Starting needs a reply from the plugin, so the test runs
  // the loop until the state changes.
  command(A, "CAMERA_RECORD: start ");
  ASSERT_TRUE(testing_support::runUntil([this] { return controller->recordState() == RecordState::recording; }));
  // A repeated start is dropped while recording. It must not act as a toggle, which would stop the
  // recording.
  command(A, "CAMERA_RECORD:start");
  EXPECT_EQ(calls("startRecording"), 1);
  command(A, "CAMERA_RECORD:pause");
  EXPECT_EQ(controller->recordState(), RecordState::paused);
  command(A, "CAMERA_RECORD:resume");
  EXPECT_EQ(controller->recordState(), RecordState::recording);
  command(A, "CAMERA_RECORD:stop");
  ASSERT_TRUE(testing_support::runUntil([this] { return controller->recordState() == RecordState::idle; }));
}

TEST_F(CameraCaptureTest, TheHoldersDisconnectWhileRecordingStopsItTheUsualWay) {
  addTablet(A);
  startCamera(A);
  run(controller->toggleRecording());
  takeSent(A);
  // Holding the reply keeps the stop unfinished, which opens the gap where the session is over but
  // the file is not yet closed. The checks before the release all look into that gap.
  receiver->hold("stopRecording");
  stopReply(true, "/v/clip.mp4", 4'000);

  ctx().links->endSessionNow(A);
  // The controller's state drops at once, without waiting for the plugin, so the UI shows no
  // camera or recording for a device that is gone.
  EXPECT_EQ(controller->recordState(), RecordState::idle);
  EXPECT_FALSE(controller->cameraActive());
  EXPECT_EQ(controller->cameraCaps(), std::nullopt);
  EXPECT_EQ(calls("stopReceiver"), 0) << "the file is closed first";
  receiver->release("stopRecording");
  // Once stopRecording is answered the receiver is stopped, exactly one time. Stopping it earlier
  // could cut off the file still being written.
  ASSERT_TRUE(testing_support::runUntil([this] { return calls("stopReceiver") == 1; }));
  const QStringList sent = takeSent(A);
  ASSERT_EQ(sent.size(), 2);
  EXPECT_TRUE(sent[0].startsWith("CAMERA_RECORD_STATE:idle:pc:"));
  EXPECT_EQ(sent[1], "CAMERA_RECORD_RESULT:ok:máy tính: /v/clip.mp4");
  EXPECT_EQ(noticeText(), "Đã lưu video: /v/clip.mp4");
}

TEST_F(CameraCaptureTest, TwoQuickShotsMakeOnePhotoAndShotsInOneSecondKeepTheirFiles) {
  addTablet(A);
  startCamera(A);
  photo(QByteArray(2'048, 'j'));
  receiver->hold("capturePhoto");
  // Both shots are spawned, not passed to run, because the held reply would keep run waiting. The
  // second starts while the first is pending and is dropped instead of queued.
  ctx().spawn(controller->takePhoto());
  ctx().spawn(controller->takePhoto());
  testing_support::spin();
  EXPECT_EQ(calls("capturePhoto"), 1);
  receiver->release("capturePhoto");
  const QString folder = dir.filePath("Pictures/QEL");
  // The clock has not moved since the shot, so this is still the name the photo got. The next shot
  // falls in the same second and asks for the same name.
  const QString name = nameNow(false);
  ASSERT_TRUE(testing_support::runUntil([this] { return sentTo[A].contains("CAMERA_SHOT_RESULT:ok:"); }));
  takeSent(A);
  EXPECT_TRUE(QFileInfo::exists(QDir(folder).filePath(name)));

  receiver->reply("capturePhoto", MethodReply::Success(map({{"jpeg", routes_test::bytes(QByteArray(10, 'k'))}})));
  run(controller->takePhoto());
  // chopped(4) removes ".jpg" so that the suffix goes before the extension, giving the base name
  // followed by "_2.jpg".
  const QString second = QDir(folder).filePath(name.chopped(4) + "_2.jpg");
  EXPECT_EQ(takeSent(A), QStringList{"CAMERA_SHOT_RESULT:ok:máy tính: " + second});
  QFile first(QDir(folder).filePath(name));
  ASSERT_TRUE(first.open(QIODevice::ReadOnly));
  EXPECT_EQ(first.readAll(), QByteArray(2'048, 'j')) << "the first photo is not replaced";
  QFile other(second);
  ASSERT_TRUE(other.open(QIODevice::ReadOnly));
  EXPECT_EQ(other.readAll(), QByteArray(10, 'k'));
  // The log names the shot by its plain name and gives the real file in the path after the arrow.
  // Ten bytes come out as 0 KB.
  EXPECT_TRUE(logHas("Đã chụp " + name + " (0 KB) → " + second));
  EXPECT_EQ(noticeText(), "Đã lưu ảnh: " + second);
}

TEST_F(CameraCaptureTest, TargetBothWritesThePhotoAndSendsItInChunks) {
  addTablet(A);
  startCamera(A);
  controller->setCaptureTarget(CaptureTarget::both);
  takeSent(A);
  QByteArray jpeg(100'000, '\0');
  // Multiplying by 7 modulo 256 runs through every byte value, zero included, so the data would
  // show a transfer that handles the photo as text.
  for (int i = 0; i < jpeg.size(); ++i) jpeg[i] = char(i * 7);
  photo(jpeg);
  const QString name = nameNow(false);
  run(controller->takePhoto());
  const QString path = QDir(dir.filePath("Pictures/QEL")).filePath(name);
  const QStringList sent = takeSent(A);
  // One begin line, three data lines, one end line and the shot result make six.
  ASSERT_EQ(sent.size(), 6);
  EXPECT_EQ(sent[0], "CAMERA_PHOTO_BEGIN:" + name + ":100000");
  QByteArray back;
  QList<int> sizes;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(sent[i].startsWith("CAMERA_PHOTO_DATA:"));
    // The prefix "CAMERA_PHOTO_DATA:" is 18 characters long, and the rest of the line is base64.
    const QByteArray part = QByteArray::fromBase64(sent[i].mid(18).toLatin1());
    sizes << int(part.size());
    back += part;
  }
  // 49,152 is a multiple of 3, so each full chunk encodes to 65,536 base64 characters without
  // padding. Two full chunks carry 98,304 bytes, which leaves 1,696 for the last.
  EXPECT_EQ(sizes, (QList<int>{49'152, 49'152, 1'696}));
  EXPECT_EQ(back, jpeg);
  EXPECT_EQ(sent[4], "CAMERA_PHOTO_END:" + name);
  EXPECT_EQ(sent[5], "CAMERA_SHOT_RESULT:ok:máy tính: " + path);
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), jpeg);
  // 100,000 / 1,024 is 97.66, which is rounded to 98 KB.
  EXPECT_TRUE(logHas("Đã chụp " + name + " (98 KB) → " + path));

  // Only to the device: nothing on the PC.
  controller->setCaptureTarget(CaptureTarget::android);
  takeSent(A);
  // Moving the clock gives the next photo a different name. If it were written to the PC it would
  // be a second file, which the count below would show.
  clock.advance(2'000);
  run(controller->takePhoto());
  EXPECT_EQ(takeSent(A).last(), "CAMERA_SHOT_RESULT:ok:");
  EXPECT_EQ(QDir(dir.filePath("Pictures/QEL")).entryList(QDir::Files).size(), 1);

  // No frame yet: the failure goes back to the device and the next shot works again.
  receiver->reply("capturePhoto", MethodReply::Success(map({})));
  run(controller->takePhoto());
  EXPECT_TRUE(takeSent(A).last().startsWith("CAMERA_SHOT_RESULT:fail:no_frame"));
  EXPECT_TRUE(logHas("Chụp ảnh lỗi: no_frame"));
  photo(jpeg);
  run(controller->takePhoto());
  EXPECT_EQ(takeSent(A).last(), "CAMERA_SHOT_RESULT:ok:");
}

// Covers both origins of a change: one asked for by a device skips that device, and one made on
// the PC goes to all of them.
TEST_F(CameraCaptureTest, ASaveTargetGoesToEveryOtherDeviceAndIsSaved) {
  addTablet(A);
  addTablet(B);
  addTablet(C);
  controller->setCaptureTarget(CaptureTarget::pc);
  EXPECT_TRUE(takeSent(A).isEmpty()) << "unchanged";
  command(B, "CAMERA_SAVE_TARGET: both ");
  EXPECT_EQ(controller->captureTarget(), CaptureTarget::both);
  EXPECT_TRUE(takeSent(B).isEmpty()) << "not echoed to the asker";
  EXPECT_EQ(takeSent(A), QStringList{"CAMERA_SAVE_TARGET:both"});
  EXPECT_EQ(takeSent(C), QStringList{"CAMERA_SAVE_TARGET:both"});
  EXPECT_EQ(prefs->getString("camCaptureTarget"), "both");
  // An unknown target is ignored. The next check on B's lines also shows that B got no answer to
  // it, because it expects the later change alone.
  command(B, "CAMERA_SAVE_TARGET:cloud");
  EXPECT_EQ(controller->captureTarget(), CaptureTarget::both);
  controller->setCaptureTarget(CaptureTarget::android);
  EXPECT_EQ(takeSent(B), QStringList{"CAMERA_SAVE_TARGET:android"});
}

TEST_F(CameraCaptureTest, FoldersFallBackToTheDefaultAndThePickerAndExplorerAreUsed) {
  // No known folders: HOME's Videos/QEL.
  testing_support::EnvGuard home;
  home.Set("HOME", dir.filePath("home").toUtf8().constData());
  knownFolders("", "");
  // The new knownFolders reply replaces the one from SetUp, and the paths follow it only after
  // this refresh.
  run(capture().refreshCaptureDirs());
  EXPECT_EQ(controller->videoFolderPath(), dir.filePath("home/Videos/QEL"));
  EXPECT_EQ(controller->photoFolderPath(), dir.filePath("home/Pictures/QEL"));
  EXPECT_FALSE(controller->isCustomCaptureDir(true));
  {
    // Without HOME: under the current folder.
    testing_support::EnvGuard noHome("HOME", nullptr);
    // run discards a task's result, so waitFor is used to get the folder itself. The result is a
    // relative path.
    EXPECT_EQ(QCoro::waitFor(capture().defaultCaptureDir(true)), "Videos/QEL");
  }

  // A cancelled pick changes nothing; a chosen folder is kept and saved.
  folders.pick = FolderPick{true, std::nullopt, {}};
  run(controller->pickCaptureFolder(true));
  // The dialog opens at the folder in use, here the default.
  EXPECT_EQ(folders.pickedFrom, QStringList{dir.filePath("home/Videos/QEL")});
  EXPECT_FALSE(controller->isCustomCaptureDir(true));
  folders.pick = FolderPick{false, std::nullopt, "no display"};
  run(controller->pickCaptureFolder(true));
  EXPECT_TRUE(logHas("Không mở được hộp chọn thư mục: no display"));
  const QString mine = dir.filePath("mine/clips");
  folders.pick = FolderPick{true, mine, {}};
  run(controller->pickCaptureFolder(true));
  EXPECT_TRUE(controller->isCustomCaptureDir(true));
  EXPECT_EQ(controller->videoFolderPath(), mine);
  EXPECT_EQ(prefs->getString("captureVideoDir"), mine);
  run(controller->openCaptureFolder(true));
  EXPECT_EQ(folders.opened, QStringList{mine});
  // The scripted shell only records the path it is given, so the directory on disk was made by the
  // controller.
  EXPECT_TRUE(QFileInfo(mine).isDir());

  // A custom folder that cannot be made falls back to the default with a log line.
  QFile blocker(dir.filePath("file"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  folders.pick = FolderPick{true, dir.filePath("file/sub"), {}};
  run(controller->pickCaptureFolder(true));
  folders.open = FolderOpen{false, "exit code 4"};
  run(controller->openCaptureFolder(true));
  // The default is opened instead, although the chosen folder is still the custom one until the
  // reset below.
  EXPECT_EQ(folders.opened.last(), dir.filePath("home/Videos/QEL"));
  EXPECT_TRUE(logHas("Thư mục lưu \"" + dir.filePath("file/sub") + "\" không dùng được ("));
  EXPECT_TRUE(logHas("Không mở được thư mục: exit code 4"));

  run(controller->resetCaptureFolder(true));
  EXPECT_FALSE(controller->isCustomCaptureDir(true));
  EXPECT_FALSE(prefs->contains("captureVideoDir"));
  EXPECT_EQ(controller->videoFolderPath(), dir.filePath("home/Videos/QEL"));
}

TEST_F(CameraCaptureTest, TheVirtualCameraSwitchIsSavedAndItsStatusLogsOnlyWhenActiveFlips) {
  // Saved before loadVcam, which reads the switch and passes it to the plugin even when it is off.
  ASSERT_TRUE(prefs->setBool("vcamEnabled", false));
  auto status = [this](bool active, bool installed, int w, int h) {
    receiver->reply("virtualCameraStatus",
                    MethodReply::Success(map({{"active", EncodableValue(active)},
                                              {"installed", EncodableValue(installed)},
                                              {"wantW", EncodableValue(int32_t(w))},
                                              {"wantH", EncodableValue(int32_t(h))}})));
  };
  status(false, true, 0, 0);
  run(capture().loadVcam());
  EXPECT_FALSE(controller->vcamEnabled());
  EXPECT_EQ(engine::GetBool(last("enableVirtualCamera")->ArgumentMap(), "enabled"), false);
  EXPECT_EQ(controller->vcamStatus(), (VcamStatus{false, true, 0, 0}));
  EXPECT_TRUE(controller->driverInfo().vcamInstalled);
  EXPECT_FALSE(controller->driverInfo().vcamActive) << "installed, no application using it";

  status(true, true, 1280, 720);
  // Advancing 2 s is enough for the next status poll, which then picks up the reply scripted just
  // before. The same pair of steps drives each change below.
  clock.advance(2'000);
  ASSERT_TRUE(testing_support::runUntil([this] { return controller->vcamStatus().active; }));
  EXPECT_TRUE(controller->driverInfo().vcamActive);
  EXPECT_TRUE(logHas("Webcam ảo: có app đang dùng (1280×720)"));
  status(true, true, 1920, 1080);
  clock.advance(2'000);
  ASSERT_TRUE(testing_support::runUntil([this] { return controller->vcamStatus().wantW == 1920; }));
  EXPECT_EQ(controller->logs().filter("Webcam ảo").size(), 1) << "a size change alone is not logged";
  receiver->reply("virtualCameraStatus", MethodReply::Error("gone", "x"));
  clock.advance(2'000);
  // A failed poll changes nothing that could be waited for, so the loop is simply run for a while
  // before the status is checked.
  testing_support::spin(40);
  EXPECT_TRUE(controller->vcamStatus().active) << "a failed poll keeps the status";
  status(false, true, 0, 0);
  clock.advance(2'000);
  ASSERT_TRUE(testing_support::runUntil([this] { return !controller->vcamStatus().active; }));
  EXPECT_TRUE(logHas("Webcam ảo: không còn app nào dùng"));

  controller->setVcamEnabled(true);
  EXPECT_EQ(prefs->getBool("vcamEnabled"), true);
  testing_support::spin();
  EXPECT_EQ(engine::GetBool(last("enableVirtualCamera")->ArgumentMap(), "enabled"), true);
  const int enables = calls("enableVirtualCamera");
  // Setting the value it already has must not call the plugin again, so the call count stays the
  // same.
  controller->setVcamEnabled(true);
  testing_support::spin();
  EXPECT_EQ(calls("enableVirtualCamera"), enables);

  controller->dispose();
  const int polls = calls("virtualCameraStatus");
  // At one poll every 2 s this would allow several more calls if the timer had outlived dispose.
  clock.advance(10'000);
  testing_support::spin();
  EXPECT_EQ(calls("virtualCameraStatus"), polls) << "dispose stops the poll";
}

TEST_F(CameraCaptureTest, ACameraStopThatOvertakesARecordingStartEndsIt) {
  addTablet(A);
  startCamera(A);
  receiver->hold("startRecording");
  ctx().spawn(controller->toggleRecording());
  // Waiting for the held call makes sure the start has reached the plugin. Otherwise the camera
  // could go off before there was any start to overtake.
  ASSERT_TRUE(testing_support::runUntil([this] { return receiver->heldCount("startRecording") == 1; }));
  ctx().spawn(controller->toggleRecording());  // a second start while the first runs does nothing
  run(controller->setCameraDevice(std::nullopt));
  receiver->release("startRecording");
  // The released start succeeds after the camera is gone, so the plugin is now recording with no
  // owner. The controller has to end that with its own stopRecording.
  ASSERT_TRUE(testing_support::runUntil([this] { return calls("stopRecording") == 1; }));
  EXPECT_EQ(calls("startRecording"), 1);
  EXPECT_EQ(controller->recordState(), RecordState::idle);
  // The device hears only that the stream stops. Recording never became official, so neither a
  // recording nor an idle state is sent.
  EXPECT_EQ(takeSent(A), QStringList{"STOP_CAMERA_STREAM"});
}
