// The device commands that lead to the touch settings: "INPUT:", "TOUCH_KEYBOARD:", "PEN_CURVE:",
// "VTOUCH_CHECK", "VTOUCH_ENABLE" and "TABLET_BRIGHT_STATE:".
#include "app/controller/devices/command_dispatcher.h"
#include "tests/controller_input/touch_fixture.h"

#include <gtest/gtest.h>

using namespace app;
using touch_test::TouchFixture;

namespace {

const QString A = QStringLiteral("devA-0123456789");
const QString B = QStringLiteral("devB-0123456789");

// Each test starts with two devices, no screen holder and all three collections enabled. The
// controller has not read the health yet, so its first read counts as a change that both devices
// hear.
class TouchCommandsTest : public TouchFixture {
 protected:
  void SetUp() override {
    TouchFixture::SetUp();
    addDevice(A, QStringLiteral("Tab A"));
    addDevice(B, QStringLiteral("Tab B"));
    // Comes after the base SetUp, which scripts the "hidHealth" replies. A failed ASSERT in here
    // marks the test as fatally failed, and gtest then skips its body.
    installHid();
  }
  // The ASSERT returns from this helper alone; a test that calls it runs on after a failure.
  void holdScreen(const QString& id) { ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, id)); }
  // Texts of all "inject" calls since the start of the test, in order. Reading does not clear
  // them, unlike takeSent.
  QStringList injected() const {
    QStringList out;
    for (const auto& call : injector.calls()) {
      if (call.method != "inject") continue;
      const auto* text = call.arguments.get_if<std::string>();
      // An argument that is not a string stays in the list as "?", so a wrong type shows up as a
      // mismatch instead of a missing call.
      out << (text ? QString::fromStdString(*text) : QStringLiteral("?"));
    }
    return out;
  }
};

TEST_F(TouchCommandsTest, InputReachesTheInjectorOnlyFromTheScreenHolderWhileTouchIsAllowed) {
  holdScreen(A);
  command(A, "INPUT:T:0:d:100:200");
  command(B, "INPUT:T:0:d:1:1");  // not the holder
  controller->setTabletTouchAllowed(false);
  command(A, "INPUT:T:0:u:100:200");
  controller->setTabletTouchAllowed(true);
  command(A, "INPUT:T:0:u:100:200");
  // Four commands, two injected. The "u" sent while touch was refused is dropped, not queued: a
  // late delivery would show a second "u" here.
  EXPECT_EQ(injected(), (QStringList{"T:0:d:100:200", "T:0:u:100:200"}));
  EXPECT_TRUE(takeSent(A).isEmpty());
  EXPECT_TRUE(takeSent(B).isEmpty());
}

TEST_F(TouchCommandsTest, InputIsHeldBackWhileTouchIsOffButStillChecksTheHealthEvery5s) {
  holdScreen(A);
  setEnabled(1, false);
  run(controller->refreshVirtualTouch());
  ASSERT_TRUE(controller->virtualTouchOff());
  // Drains the "off" that the refresh announced, so that the exact comparisons below see new
  // messages only.
  takeSent(A);
  takeSent(B);
  const int reads = injector.count("hidHealth");

  // Within 5 s of the construction: no check.
  clock.advance(5'000);
  command(A, "INPUT:a");
  EXPECT_EQ(injector.count("hidHealth"), reads);
  // The interval must be exceeded: at 5,000 ms nothing is read, at 5,001 ms the next input
  // triggers a read.
  clock.advance(1);
  command(A, "INPUT:b");
  EXPECT_EQ(injector.count("hidHealth"), reads + 1);
  // The interval now counts from the check at 5,001 ms. "c" comes at 10,000, 4,999 ms later, and
  // reads nothing; "d" at 10,002, 5,001 ms later, reads again.
  clock.advance(4'999);
  command(A, "INPUT:c");
  EXPECT_EQ(injector.count("hidHealth"), reads + 1);
  EXPECT_TRUE(injected().isEmpty());

  // The node is back: the next check tells every device, and input flows again.
  setEnabled(1, true);
  clock.advance(2);
  command(A, "INPUT:d");
  EXPECT_EQ(injector.count("hidHealth"), reads + 2);
  EXPECT_EQ(takeSent(A), QStringList{"VTOUCH:state=ok"});
  EXPECT_EQ(takeSent(B), QStringList{"VTOUCH:state=ok"});
  // "d" triggered the read but was itself held back, so "e" is the first text to be injected.
  command(A, "INPUT:e");
  EXPECT_EQ(injected(), QStringList{"e"});
}

TEST_F(TouchCommandsTest, TouchKeyboardFromTheHolderSetsItElseTheDeviceIsToldTheCurrentSetting) {
  holdScreen(A);
  command(A, "TOUCH_KEYBOARD:auto=1");
  EXPECT_TRUE(controller->touchKeyboardAuto());
  EXPECT_EQ(takeSent(A), QStringList{"TOUCH_KEYBOARD:auto=true"});
  EXPECT_EQ(takeSent(B), QStringList{"TOUCH_KEYBOARD:auto=true"});
  // A malformed value gets no answer even from the holder, whereas a well-formed one that is
  // refused is answered with the current setting.
  for (const char* ignored : {"TOUCH_KEYBOARD:toggle", "TOUCH_KEYBOARD:auto=2", "TOUCH_KEYBOARD:"}) {
    command(A, ignored);
    EXPECT_TRUE(takeSent(A).isEmpty()) << ignored;
  }

  // Not the holder: answered with the host's setting, which stays.
  command(B, "TOUCH_KEYBOARD:auto=0");
  EXPECT_TRUE(controller->touchKeyboardAuto());
  EXPECT_EQ(takeSent(B), QStringList{"TOUCH_KEYBOARD:auto=true"});
  EXPECT_TRUE(takeSent(A).isEmpty());
  command(B, "TOUCH_KEYBOARD:toggle");
  EXPECT_TRUE(takeSent(B).isEmpty());

  // The holder while touch is not taken: the same answer.
  controller->setTabletTouchAllowed(false);
  command(A, "TOUCH_KEYBOARD:auto=0");
  EXPECT_TRUE(controller->touchKeyboardAuto());
  EXPECT_EQ(takeSent(A), QStringList{"TOUCH_KEYBOARD:auto=true"});
}

TEST_F(TouchCommandsTest, PenCurveFromAnyDeviceChangesItForAllOrIsAnsweredWithTheCurrentOne) {
  // No device holds the screen in this test, and the spaces around the name are trimmed.
  command(B, "PEN_CURVE: early ");
  EXPECT_EQ(controller->penCurve(), PenCurve::early);
  EXPECT_EQ(takeSent(A), QStringList{"PEN_CURVE:early"});
  EXPECT_EQ(takeSent(B), QStringList{"PEN_CURVE:early"});
  // The current curve, a name in the wrong case and an empty name change nothing; the sender alone
  // gets the answer.
  for (const char* answered : {"PEN_CURVE:early", "PEN_CURVE:Late", "PEN_CURVE:"}) {
    command(A, answered);
    EXPECT_EQ(takeSent(A), QStringList{"PEN_CURVE:early"}) << answered;
    EXPECT_TRUE(takeSent(B).isEmpty());
  }
  EXPECT_EQ(controller->penCurve(), PenCurve::early);
}

TEST_F(TouchCommandsTest, VirtualTouchCheckAnswersTheAskingDevice) {
  command(A, "VTOUCH_CHECK");
  // The first read is a change (every device hears it), then the answer to A.
  EXPECT_EQ(takeSent(A), (QStringList{"VTOUCH:state=ok", "VTOUCH:state=ok"}));
  EXPECT_EQ(takeSent(B), QStringList{"VTOUCH:state=ok"});
  // The pen collection alone being disabled is enough for the state to be "off".
  setEnabled(2, false);
  command(B, "VTOUCH_CHECK");
  EXPECT_EQ(takeSent(B), (QStringList{"VTOUCH:state=off", "VTOUCH:state=off"}));
  // The health is the same as at the last read, so B gets its answer without a broadcast before
  // it. The one "off" A holds below dates from the previous check.
  command(B, "VTOUCH_CHECK");
  EXPECT_EQ(takeSent(B), QStringList{"VTOUCH:state=off"});
  EXPECT_EQ(takeSent(A), QStringList{"VTOUCH:state=off"});
}

TEST_F(TouchCommandsTest, VirtualTouchEnableShowsTheNoticeAndRepliesWithTheOutcome) {
  setEnabled(1, false);
  run(controller->refreshVirtualTouch());
  takeSent(A);
  takeSent(B);
  // PowerShell still starts and exits with 0, but the node stays disabled. The outcome is judged
  // by the health read afterwards, hence "cancel".
  powershell.enables = false;
  command(A, "VTOUCH_ENABLE");
  ASSERT_TRUE(testing_support::runUntil([&] { return !sentTo[A].isEmpty(); }));
  EXPECT_TRUE(logHas("Tab A xin bật lại cảm ứng ảo trong Windows"));
  ASSERT_TRUE(controller->notice());
  // U+2068 and U+2069 isolate the device name, so its text direction cannot reorder the sentence
  // around it.
  EXPECT_EQ(controller->notice()->text, "\u2068Tab A\u2069 xin bật lại cảm ứng ảo — bấm Có trên hộp UAC của Windows.");
  EXPECT_TRUE(controller->notice()->important);
  EXPECT_EQ(takeSent(A), QStringList{"VTOUCH:state=off,result=cancel"});
  EXPECT_TRUE(takeSent(B).isEmpty());
  // The outcome was queued behind the request's notice; dismissing the first brings it up.
  controller->dismissNotice();
  ASSERT_TRUE(controller->notice());
  EXPECT_EQ(controller->notice()->text, "Chưa bật lại được cảm ứng ảo cho \u2068Tab A\u2069: UAC bị từ chối?");

  powershell.enables = true;
  // Without this step B's request would fall within the gap after A's prompt and start no
  // PowerShell.
  clock.advance(TouchSettings::kDevicePromptGapMs);
  command(B, "VTOUCH_ENABLE");
  // Each message ends in a newline. Waiting for just any text could stop at the broadcast, before
  // the reply is there.
  ASSERT_TRUE(testing_support::runUntil([&] { return sentTo[B].count('\n') >= 2; }));
  EXPECT_EQ(takeSent(B), (QStringList{"VTOUCH:state=ok", "VTOUCH:state=ok"}));  // the change, then the reply
  EXPECT_EQ(takeSent(A), QStringList{"VTOUCH:state=ok"});
  EXPECT_EQ(powershell.requests().size(), 2u);
}

// This system's own runner asks no one to confirm: the device's request re-enables the node in
// the device tree, and the notices say that, then how it ended.
TEST_F(TouchCommandsTest, VirtualTouchEnableOnThisSystemReEnablesTheNodeAndSaysWhatHappened) {
  // Replaces the recording runner that SetUp installed. That one then sees no run, so the idle
  // wait in TearDown is met at once.
  platform::SetProcessRunner(nullptr);
  setEnabled(1, false);
  run(controller->refreshVirtualTouch());
  takeSent(A);
  takeSent(B);
  command(A, "VTOUCH_ENABLE");
  ASSERT_TRUE(testing_support::runUntil([&] { return sentTo[A].count('\n') >= 2; }));
  EXPECT_EQ(takeSent(A), (QStringList{"VTOUCH:state=ok", "VTOUCH:state=ok"}));
  EXPECT_FALSE(controller->virtualTouchOff());
  // Asks the device tree itself, so the check does not rest on what the controller believes.
  uint32_t status = 0, problem = 0;
  ASSERT_TRUE(platform::setup::NodeStatus(collection(1).toStdString(), &status, &problem));
  EXPECT_EQ(problem, 0u);
  EXPECT_TRUE(logHas("Bật lại cảm ứng ảo trong Windows…"));
  EXPECT_FALSE(logHas("UAC"));
  EXPECT_TRUE(logHas("Đã bật lại cảm ứng ảo trong Windows"));
  ASSERT_TRUE(controller->notice());
  EXPECT_EQ(controller->notice()->text, "\u2068Tab A\u2069 xin bật lại cảm ứng ảo — đang bật lại.");
  controller->dismissNotice();
  ASSERT_TRUE(controller->notice());
  EXPECT_EQ(controller->notice()->text, "Đã bật lại cảm ứng ảo — chạm từ \u2068Tab A\u2069 vào được Windows.");
}

TEST_F(TouchCommandsTest, DevicesRaiseAtMostOnePromptAMinuteWhileTheUsersOwnActionIsNotLimited) {
  setEnabled(1, false);
  run(controller->refreshVirtualTouch());
  takeSent(A);
  takeSent(B);
  powershell.enables = false;
  command(A, "VTOUCH_ENABLE");
  ASSERT_TRUE(testing_support::runUntil([&] { return !sentTo[A].isEmpty(); }));
  EXPECT_EQ(takeSent(A), QStringList{"VTOUCH:state=off,result=cancel"});
  EXPECT_EQ(powershell.requests().size(), 1u);

  // Right after the cancel, and again just before the minute is out: no prompt, the state as it is.
  for (const qint64 later : {qint64(0), TouchSettings::kDevicePromptGapMs - 1}) {
    // The passes add up: first 0 ms after the prompt, then one millisecond short of the gap.
    clock.advance(later);
    command(A, "VTOUCH_ENABLE");
    command(B, "VTOUCH_ENABLE");
    ASSERT_TRUE(testing_support::runUntil([&] { return !sentTo[A].isEmpty() && !sentTo[B].isEmpty(); }));
    // A request refused by the gap gets the same reply as a declined prompt.
    EXPECT_EQ(takeSent(A), QStringList{"VTOUCH:state=off,result=cancel"});
    EXPECT_EQ(takeSent(B), QStringList{"VTOUCH:state=off,result=cancel"});
    EXPECT_EQ(powershell.requests().size(), 1u);
    EXPECT_TRUE(logHas("Tab B xin bật lại cảm ứng ảo — chưa hỏi UAC lại (vừa hỏi trong 1 phút qua)"));
  }

  // The user's own action prompts at once.
  run(controller->enableVirtualTouch());
  // The runner still enables nothing, so the node stays disabled and the requests below have
  // something to repair.
  EXPECT_EQ(powershell.requests().size(), 2u);

  // A minute after that prompt, one device's request prompts again; two at once raise one.
  clock.advance(TouchSettings::kDevicePromptGapMs);
  takeSent(A);
  takeSent(B);
  command(A, "VTOUCH_ENABLE");
  command(B, "VTOUCH_ENABLE");
  ASSERT_TRUE(testing_support::runUntil([&] { return !sentTo[A].isEmpty() && !sentTo[B].isEmpty(); }));
  testing_support::runUntil([&] { return powershell.idle(); });
  EXPECT_EQ(powershell.requests().size(), 3u);
}

TEST_F(TouchCommandsTest, TabletBrightnessReportsFollowTheDeviceOnlyWhileAutomatic) {
  holdScreen(A);
  command(A, "TABLET_BRIGHT_STATE:42");
  EXPECT_EQ(controller->tabletBrightness(), 42);
  command(A, "TABLET_BRIGHT_STATE:250");
  EXPECT_EQ(controller->tabletBrightness(), 100);
  // The lowest 64-bit integer is still read as a number and clamped to 0, while "abc" below is no
  // number and is ignored.
  command(A, "TABLET_BRIGHT_STATE:-9223372036854775808");
  EXPECT_EQ(controller->tabletBrightness(), 0);
  command(A, "TABLET_BRIGHT_STATE:abc");
  command(B, "TABLET_BRIGHT_STATE:55");  // not the holder
  EXPECT_EQ(controller->tabletBrightness(), 0);
  // Sends nothing while automatic; the switch to manual on the next line sends the 70.
  controller->setTabletBrightness(70);
  controller->setTabletBrightnessManual(true);
  command(A, "TABLET_BRIGHT_STATE:10");
  EXPECT_EQ(controller->tabletBrightness(), 70);
  // The report is never echoed back.
  EXPECT_EQ(takeSent(A), QStringList{"TABLET_BRIGHTNESS:70"});
}

}  // namespace
