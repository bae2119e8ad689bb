// The controller's touch settings: the virtual touch health and its elevated repair, the touch,
// keyboard and pen switches, the throttled tablet brightness and the colour grade.
#include "app/common/store/preferences.h"
#include "app/controller/core/controller_prefs.h"
#include "app/controller/display/virtual_display.h"
#include "tests/controller_input/touch_fixture.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace app;
using engine::EncodableValue;
using engine::MethodReply;
using touch_test::RecordingPowerShell;
using touch_test::TouchFixture;

namespace {

const QString A = QStringLiteral("devA-0123456789");
const QString B = QStringLiteral("devB-0123456789");

class TouchSettingsTest : public TouchFixture {
 protected:
  void SetUp() override {
    TouchFixture::SetUp();
    addDevice(A, QStringLiteral("Tab A"));
    addDevice(B, QStringLiteral("Tab B"));
  }
  int logCount(const QString& part) const {
    int n = 0;
    for (const QString& line : controller->logs()) n += line.contains(part) ? 1 : 0;
    return n;
  }
};

// ---- virtual touch ----

TEST_F(TouchSettingsTest, DevicesHearTheVirtualTouchStateOnlyWhenItChanges) {
  installHid();
  EXPECT_FALSE(run(controller->refreshVirtualTouch()));
  EXPECT_TRUE(touch().health.installed);
  EXPECT_EQ(touch().health.parts.size(), 3);
  EXPECT_EQ(takeSent(A), QStringList{"VTOUCH:state=ok"});
  EXPECT_EQ(takeSent(B), QStringList{"VTOUCH:state=ok"});

  // The same health again: nothing.
  const int before = changes;
  EXPECT_FALSE(run(controller->refreshVirtualTouch()));
  EXPECT_TRUE(takeSent(A).isEmpty());
  EXPECT_EQ(changes, before);

  // The pen collection is disabled in Windows.
  setEnabled(2, false);
  EXPECT_TRUE(run(controller->refreshVirtualTouch()));
  EXPECT_TRUE(controller->virtualTouchOff());
  EXPECT_EQ(takeSent(A), QStringList{"VTOUCH:state=off"});
  EXPECT_EQ(takeSent(B), QStringList{"VTOUCH:state=off"});
  EXPECT_TRUE(logHas("Cảm ứng ảo của QEL đang bị tắt trong Windows — chạm từ tablet không vào được"));
  EXPECT_TRUE(controller->driverInfo().hidTouchOff);
  EXPECT_TRUE(controller->driverInfo().hidInstalled);

  // An unreadable reply counts as nothing installed: a change, reported as ok.
  injector.reply("hidHealth", MethodReply::Error("boom", "x"));
  healthFails = true;
  EXPECT_FALSE(run(controller->refreshVirtualTouch()));
  EXPECT_EQ(controller->virtualHidHealth(), VirtualHidHealth{});
  EXPECT_EQ(takeSent(A), QStringList{"VTOUCH:state=ok"});
  EXPECT_EQ(logCount("Cảm ứng ảo của QEL đang bị tắt"), 1);
}

TEST_F(TouchSettingsTest, EnableWithNothingDisabledStartsNoPowerShell) {
  installHid();
  EXPECT_TRUE(run(controller->enableVirtualTouch()));
  EXPECT_TRUE(powershell.requests().empty());
  EXPECT_FALSE(logHas("UAC"));
  // Nothing installed at all: nothing to enable either.
  int error = 0;
  ASSERT_TRUE(platform::setup::RemoveChildNode("HID\\HID_DEVICE_SYSTEM_VHF\\1&2D595CA7&0&0000", &error));
  EXPECT_TRUE(run(controller->enableVirtualTouch()));
  EXPECT_TRUE(powershell.requests().empty());
}

TEST_F(TouchSettingsTest, EnableRunsTheScriptThroughAnElevatedPowerShellAndJudgesByTheHealthAfter) {
  installHid();
  setEnabled(3, false);  // keyboard
  setEnabled(1, false);  // touch
  EXPECT_TRUE(run(controller->enableVirtualTouch()));

  const auto requests = powershell.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.program, "powershell");
  EXPECT_FALSE(r.elevated);  // the inner PowerShell elevates itself
  ASSERT_EQ(r.args.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(r.args.begin(), r.args.begin() + 5),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand"}));
  const QString elevate = touch_test::psDecode(QString::fromStdString(r.args[5]));
  EXPECT_TRUE(elevate.startsWith(
      "Start-Process powershell -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList "
      "'-NoProfile','-NonInteractive','-ExecutionPolicy','Bypass','-EncodedCommand','"))
      << elevate.toStdString();
  // Every disabled node in part order, the keyboard too.
  EXPECT_EQ(RecordingPowerShell::enabledIds(r), (QStringList{collection(1), collection(3)}));

  EXPECT_FALSE(controller->virtualTouchOff());
  EXPECT_FALSE(controller->virtualTouchEnabling());
  const QStringList lines = logLines();
  const auto start = lines.indexOf("Bật lại cảm ứng ảo trong Windows (UAC)…");
  const auto done = lines.indexOf("Đã bật lại cảm ứng ảo trong Windows");
  EXPECT_GE(start, 0);
  EXPECT_GT(done, start);
  // Devices heard "off" when the first read found touch off, then "ok".
  EXPECT_EQ(takeSent(A), (QStringList{"VTOUCH:state=off", "VTOUCH:state=ok"}));

  // A disabled keyboard alone does not turn touch off, yet it is re-enabled as well.
  setEnabled(3, false);
  EXPECT_TRUE(run(controller->enableVirtualTouch()));
  ASSERT_EQ(powershell.requests().size(), 2u);
  EXPECT_EQ(RecordingPowerShell::enabledIds(powershell.requests()[1]), QStringList{collection(3)});
}

TEST_F(TouchSettingsTest, ADeclinedPromptOrAFailedStartLeavesTouchOff) {
  installHid();
  setEnabled(2, false);
  for (bool started : {true, false}) {
    SCOPED_TRACE(started);
    powershell.started = started;
    powershell.enables = false;  // the user said no
    EXPECT_FALSE(run(controller->enableVirtualTouch()));
    EXPECT_TRUE(controller->virtualTouchOff());
    EXPECT_FALSE(controller->virtualTouchEnabling());
  }
  EXPECT_EQ(powershell.requests().size(), 2u);
  // Each says what happened: a prompt that changed nothing, a PowerShell that did not start.
  EXPECT_EQ(logCount("Chưa bật lại được cảm ứng ảo (UAC bị từ chối?)"), 1);
  EXPECT_EQ(logCount("Chưa bật lại được cảm ứng ảo (không chạy được PowerShell: declined)"), 1);
}

TEST_F(TouchSettingsTest, ASecondEnableWhileOneRunsAnswersFromTheHealthAndTheLimitEndsTheWait) {
  installHid();
  setEnabled(1, false);
  powershell.hold();
  std::optional<bool> first;
  auto wrap = [](QCoro::Task<bool> t, std::optional<bool>* slot) -> QCoro::Task<> { *slot = co_await std::move(t); };
  app::spawn(wrap(controller->enableVirtualTouch(), &first));
  ASSERT_TRUE(testing_support::runUntil([&] { return powershell.entered() == 1; }));
  EXPECT_TRUE(controller->virtualTouchEnabling());

  // The loop keeps running while the prompt is open; a second request does not elevate again.
  EXPECT_FALSE(run(controller->enableVirtualTouch()));
  EXPECT_EQ(powershell.entered(), 1);

  // Nobody answers the prompt: after 180 s the controller stops waiting and reads the health.
  clock.advance(TouchSettings::kEnableLimitMs - 1);
  testing_support::spin();
  EXPECT_FALSE(first.has_value());
  clock.advance(1);
  ASSERT_TRUE(testing_support::runUntil([&] { return first.has_value(); }));
  EXPECT_FALSE(*first);
  EXPECT_FALSE(controller->virtualTouchEnabling());
  EXPECT_TRUE(logHas("Chưa bật lại được cảm ứng ảo (quá 180 s chưa xong)"));
  // The late answer changes nothing by itself.
  powershell.enables = false;
  powershell.release();
  testing_support::spin(20);
  EXPECT_FALSE(controller->virtualTouchEnabling());
}

// ---- touch, keyboard, pen ----

TEST_F(TouchSettingsTest, SwitchesLogSaveAndTellEveryDevice) {
  // Touch allowed: stored and saved even when unchanged.
  controller->setTabletTouchAllowed(true);
  EXPECT_TRUE(logHas("Nhận chạm / bút từ tablet"));
  EXPECT_EQ(prefs->getBool("tabletTouchAllowed"), true);
  controller->setTabletTouchAllowed(false);
  EXPECT_FALSE(controller->tabletTouchAllowed());
  EXPECT_TRUE(logHas("Bỏ qua chạm / bút từ tablet"));
  EXPECT_EQ(prefs->getBool("tabletTouchAllowed"), false);
  EXPECT_TRUE(takeSent(A).isEmpty());

  // Touch keyboard: nothing when unchanged.
  controller->setTouchKeyboardAuto(false);
  testing_support::spin();
  EXPECT_EQ(injector.count("setTouchKeyboardAuto"), 0);
  controller->setTouchKeyboardAuto(true);
  testing_support::spin();
  EXPECT_TRUE(logHas("Bàn phím cảm ứng: tự hiện khi chạm ô nhập"));
  EXPECT_EQ(prefs->getBool("touchKeyboardAuto"), true);
  ASSERT_EQ(injector.count("setTouchKeyboardAuto"), 1);
  EXPECT_EQ(injector.last("setTouchKeyboardAuto")->arguments, EncodableValue(true));
  EXPECT_EQ(takeSent(A), QStringList{"TOUCH_KEYBOARD:auto=true"});
  EXPECT_EQ(takeSent(B), QStringList{"TOUCH_KEYBOARD:auto=true"});
  controller->setTouchKeyboardAuto(false);
  EXPECT_TRUE(logHas("Bàn phím cảm ứng: không tự hiện"));
  EXPECT_EQ(takeSent(A), QStringList{"TOUCH_KEYBOARD:auto=false"});
  EXPECT_EQ(takeSent(B), QStringList{"TOUCH_KEYBOARD:auto=false"});

  // Pen curve: the current one sends nothing.
  controller->setPenCurve(PenCurve::linear);
  EXPECT_TRUE(takeSent(A).isEmpty());
  EXPECT_FALSE(logHas("Lực bút"));
  controller->setPenCurve(PenCurve::late);
  EXPECT_EQ(controller->penCurve(), PenCurve::late);
  EXPECT_TRUE(logHas("Lực bút: late"));
  EXPECT_EQ(prefs->getString("penCurve"), "late");
  EXPECT_EQ(takeSent(A), QStringList{"PEN_CURVE:late"});
  EXPECT_EQ(takeSent(B), QStringList{"PEN_CURVE:late"});
}

TEST_F(TouchSettingsTest, TheGeneralLoadReadsTheTouchSettings) {
  ASSERT_TRUE(prefs->setBool("tabletTouchAllowed", false));
  ASSERT_TRUE(prefs->setBool("touchKeyboardAuto", true));
  ASSERT_TRUE(prefs->setString("penCurve", "early"));
  run(ctx().prefs->loadGeneralSettings());
  testing_support::spin();
  EXPECT_FALSE(controller->tabletTouchAllowed());
  EXPECT_TRUE(controller->touchKeyboardAuto());
  EXPECT_EQ(controller->penCurve(), PenCurve::early);
  ASSERT_EQ(injector.count("setTouchKeyboardAuto"), 1);
  EXPECT_EQ(injector.last("setTouchKeyboardAuto")->arguments, EncodableValue(true));

  // A name that matches no member gives linear; the keyboard off is not pushed to Windows.
  ASSERT_TRUE(prefs->setString("penCurve", "Late"));
  ASSERT_TRUE(prefs->setBool("touchKeyboardAuto", false));
  ASSERT_TRUE(prefs->remove("tabletTouchAllowed"));
  run(ctx().prefs->loadGeneralSettings());
  testing_support::spin();
  EXPECT_EQ(controller->penCurve(), PenCurve::linear);
  EXPECT_TRUE(controller->tabletTouchAllowed());
  EXPECT_EQ(injector.count("setTouchKeyboardAuto"), 1);
  EXPECT_TRUE(takeSent(A).isEmpty());
}

// ---- tablet brightness ----

TEST_F(TouchSettingsTest, BrightnessClampsAndGoesOnlyToTheScreenHolderWhileManual) {
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, A));
  EXPECT_EQ(controller->tabletBrightness(), 80);
  controller->setTabletBrightness(150);
  EXPECT_EQ(controller->tabletBrightness(), 100);
  controller->setTabletBrightness(-5);
  EXPECT_EQ(controller->tabletBrightness(), 0);
  EXPECT_TRUE(takeSent(A).isEmpty());  // automatic: nothing is sent

  controller->setTabletBrightness(40);
  controller->setTabletBrightnessManual(true);
  EXPECT_EQ(takeSent(A), QStringList{"TABLET_BRIGHTNESS:40"});
  EXPECT_EQ(prefs->getBool("tablet_brightness_manual"), true);
  controller->setTabletBrightnessManual(true);
  EXPECT_TRUE(takeSent(A).isEmpty());
  // The switch is not throttled.
  controller->setTabletBrightnessManual(false);
  EXPECT_EQ(takeSent(A), QStringList{"TABLET_BRIGHTNESS:-1"});
  EXPECT_EQ(prefs->getBool("tablet_brightness_manual"), false);
  controller->setTabletBrightnessManual(true);
  EXPECT_EQ(takeSent(A), QStringList{"TABLET_BRIGHTNESS:40"});
  EXPECT_TRUE(takeSent(B).isEmpty());

  // Without a screen holder nothing is sent.
  ctx().sessions->release(StreamFunction::screen);
  controller->setTabletBrightnessManual(false);
  EXPECT_TRUE(takeSent(A).isEmpty());
}

TEST_F(TouchSettingsTest, ASliderDragSendsItsFirstValueAtOnceAndItsLastWhenTheThrottleEnds) {
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, A));
  controller->setTabletBrightnessManual(true);
  takeSent(A);
  clock.advance(200);
  for (int step = 1; step <= 5; ++step) {
    controller->setTabletBrightness(10 * step);
    if (step == 1) {
      EXPECT_EQ(takeSent(A), QStringList{"TABLET_BRIGHTNESS:10"});
    }
    clock.advance(10);
  }
  EXPECT_TRUE(takeSent(A).isEmpty());
  clock.advance(29);  // 79 ms after the first send
  EXPECT_TRUE(takeSent(A).isEmpty());
  clock.advance(1);
  EXPECT_EQ(takeSent(A), QStringList{"TABLET_BRIGHTNESS:50"});
  // That send opened a new window that ends with nothing pending.
  clock.advance(80);
  testing_support::spin();
  EXPECT_TRUE(takeSent(A).isEmpty());
  controller->setTabletBrightness(51);
  EXPECT_EQ(takeSent(A), QStringList{"TABLET_BRIGHTNESS:51"});

  // Switching to automatic in the middle of a drag: the held-back value is not sent after -1.
  controller->setTabletBrightness(60);
  controller->setTabletBrightnessManual(false);
  EXPECT_EQ(takeSent(A), QStringList{"TABLET_BRIGHTNESS:-1"});
  clock.advance(80);
  EXPECT_TRUE(takeSent(A).isEmpty());
}

TEST_F(TouchSettingsTest, TheStartUpLoadReadsTheBrightnessMode) {
  ASSERT_TRUE(prefs->setBool("tablet_brightness_manual", true));
  run(touch().loadTabletBrightness());
  EXPECT_TRUE(controller->tabletBrightnessManual());
  EXPECT_EQ(controller->tabletBrightness(), 80);
}

// ---- colour grade ----

TEST_F(TouchSettingsTest, CommitPreviewAndRevertOfTheColourGrade) {
  ImageGrade warm;
  warm.brightness = {55, 50, 45};
  warm.gamma = {100, 110, 90};
  warm.vibrance = {0, 5, 10};
  warm.hue = 30;
  run(controller->commitImageGrade(warm));
  testing_support::spin();
  EXPECT_EQ(controller->imageGrade(), warm);
  EXPECT_TRUE(logHas("Chốt màu ảnh stream (NVIDIA): hue 30° · B/C/Gamma/Vibrance per-kênh"));
  EXPECT_EQ(prefs->getInt("grade_brR"), 55);
  EXPECT_EQ(prefs->getInt("grade_brB"), 45);
  EXPECT_EQ(prefs->getInt("grade_gaG"), 110);
  EXPECT_EQ(prefs->getInt("grade_vibB"), 10);
  EXPECT_EQ(prefs->getInt("grade_hue"), 30);
  const std::vector<int> warmValues{55, 50, 45, 50, 50, 50, 100, 110, 90, 0, 5, 10, 30};
  EXPECT_EQ(gradesSent(), (std::vector<std::vector<int>>{warmValues}));

  // A preview goes to the caster only; revert sends the stored grade again.
  ImageGrade cold = warm;
  cold.hue = -40;
  controller->previewImageGrade(cold);
  testing_support::spin();
  EXPECT_EQ(controller->imageGrade(), warm);
  EXPECT_EQ(prefs->getInt("grade_hue"), 30);
  controller->revertImageGrade();
  testing_support::spin();
  ASSERT_EQ(gradesSent().size(), 3u);
  EXPECT_EQ(gradesSent()[1][12], -40);
  EXPECT_EQ(gradesSent()[2], warmValues);

  // The panel's reset commits the neutral grade.
  run(controller->commitImageGrade(ImageGrade{}));
  EXPECT_TRUE(logHas("Màu ảnh stream: đặt lại mặc định"));
  const std::vector<std::pair<const char*, int>> defaults = {
      {"grade_brR", 50}, {"grade_brG", 50}, {"grade_brB", 50},   {"grade_coR", 50},   {"grade_coG", 50},
      {"grade_coB", 50}, {"grade_gaR", 100}, {"grade_gaG", 100}, {"grade_gaB", 100},  {"grade_vibR", 0},
      {"grade_vibG", 0}, {"grade_vibB", 0},  {"grade_hue", 0}};
  for (const auto& [key, value] : defaults) EXPECT_EQ(prefs->getInt(key), value) << key;
}

TEST_F(TouchSettingsTest, AGradeThatCannotBeSavedIsLoggedAndStillApplies) {
  // A store whose folder is a file: every write fails.
  QFile blocker(dir.filePath("blocker"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  Preferences broken(dir.filePath("blocker/prefs.json").toStdString());
  ctx().deps.prefs = &broken;
  ImageGrade g;
  g.hue = 12;
  run(controller->commitImageGrade(g));
  testing_support::spin();
  EXPECT_EQ(logCount("Không lưu được màu: "), 1);  // the first failure stops the writing
  EXPECT_EQ(controller->imageGrade(), g);
  EXPECT_EQ(gradesSent().size(), 1u);
  ctx().deps.prefs = prefs.get();
}

TEST_F(TouchSettingsTest, TheStartUpLoadSendsOnlyAGradeThatIsNotNeutral) {
  run(touch().loadGrade());
  testing_support::spin();
  EXPECT_TRUE(gradesSent().empty());
  EXPECT_EQ(controller->imageGrade(), ImageGrade{});

  ASSERT_TRUE(prefs->setInt("grade_coG", 60));
  ASSERT_TRUE(prefs->setInt("grade_hue", -15));
  run(touch().loadGrade());
  testing_support::spin();
  ImageGrade expected;
  expected.contrast[1] = 60;
  expected.hue = -15;
  EXPECT_EQ(controller->imageGrade(), expected);
  ASSERT_EQ(gradesSent().size(), 1u);
  EXPECT_EQ(gradesSent()[0][4], 60);

  // A value that no grade can hold leaves the neutral grade.
  ASSERT_TRUE(prefs->setInt("grade_gaB", qint64(1) << 40));
  run(touch().loadGrade());
  EXPECT_EQ(controller->imageGrade(), ImageGrade{});
  EXPECT_TRUE(logHas("Không đọc được màu đã lưu: "));
  EXPECT_EQ(gradesSent().size(), 1u);
}

TEST_F(TouchSettingsTest, TheDriverRefreshReadsTheHealthAndDisposeStopsTheThrottle) {
  installHid();
  setEnabled(1, false);
  run(controller->refreshDriverInfo());
  EXPECT_TRUE(controller->virtualTouchOff());
  EXPECT_TRUE(controller->driverInfo().hidInstalled);

  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, A));
  controller->setTabletBrightnessManual(true);
  controller->setTabletBrightness(20);
  takeSent(A);
  controller->dispose();
  clock.advance(100);
  testing_support::spin();
  EXPECT_TRUE(takeSent(A).isEmpty());
}

}  // namespace
