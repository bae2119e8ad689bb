/*
 * Plays the device's side of stream requests: command() hands a line to the controller, and the
 * tests compare the answer lines, the holder, the pending marks and both logs. A request for a
 * free stream is granted at once, while one for a stream that another device holds goes through
 * the switch gate, which asks the user and then grants or refuses. Tests that need a holder call
 * sessions->acquire() directly, which sends nothing to the device. takeSent() empties the list it
 * returns, so each check covers just the lines since the call before it. Prompt, block and pending
 * times run on the fixture's clock and pass through clock.advance(), but work left to the event
 * loop also needs spin().
 */
#include "app/controller/streams/screen_stream.h"
#include "app/controller/streams/stream_requests.h"
#include "app/link/session/stream_switch_gate.h"
#include "tests/controller/dispatch_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace app;
using dispatch_test::DispatchFixture;

namespace {

// Ids are what screenHolderId() returns and what calls take; prompts, notices and log lines show
// the names given in SetUp().
const QString A = QStringLiteral("devA-0123456789");
const QString B = QStringLiteral("devB-0123456789");
const QString C = QStringLiteral("devC-0123456789");

class StreamRequestsTest : public DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    addDevice(A, QStringLiteral("Tab A"));
    addDevice(B, QStringLiteral("Tab B"));
    addDevice(C, QStringLiteral("Tab C"));
  }
  // For tests that change the holder on the sessions object and then make the gate look again
  // themselves.
  StreamSwitchGate& gate() { return *ctx().switchGate; }
};

// Until the screen caster can start, a screen grant ends in the caster's failure path.
TEST_F(StreamRequestsTest, AFreeScreenIsGrantedAndTheFailedStartIsReportedToTheDevice) {
  // The screen is free, so no prompt is needed and no STREAM_WAIT comes before the reject.
  command(A, "START_SCREEN_STREAM");
  EXPECT_EQ(takeSent(A), QStringList{"STREAM_REJECT:screen:error"});
  // The failed start has to undo the grant: a holder left behind would make the next device's
  // request wait for an answer about a screen that nobody is showing.
  EXPECT_EQ(controller->screenHolderId(), std::nullopt);
  EXPECT_EQ(controller->pendingOf(StreamFunction::screen), std::nullopt);
  EXPECT_TRUE(logHas("Lỗi: Không thể khởi động Stream Engine"));
  EXPECT_TRUE(native.contains("[stream] Tab A xin screen; dang giu: -; quyet dinh: proceed"));
  EXPECT_TRUE(native.contains("[stream] setScreenDevice[grant]: - -> Tab A"));
  // The failure is the user's notice too, once the desktop was asked (off the loop) why the
  // monitor did not join it; once it is closed no timer is left.
  for (int i = 0; i < 500 && !controller->notice(); ++i) {
    // The answer comes from outside the loop, so real time has to pass, not the fixture's clock.
    // Up to 500 rounds of at least 10 ms give it 5 s or more before the assertion below fails.
    testing_support::spin(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(controller->notice().has_value());
  EXPECT_TRUE(controller->notice()->text.contains(QStringLiteral("Stream Engine")));
  controller->dismissNotice();
  EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST_F(StreamRequestsTest, StreamsWithoutAStartInThisProgramAreRefusedWithAnError) {
  // The function is upper case in the command and lower case in the answer: START_CAMERA_STREAM is
  // answered by STREAM_REJECT:camera:error.
  for (const char* f : {"CAMERA", "AUDIO", "MIC"}) {
    command(A, QStringLiteral("START_%1_STREAM").arg(f));
    EXPECT_EQ(takeSent(A), QStringList{"STREAM_REJECT:" + QString::fromLatin1(f).toLower() + ":error"});
  }
}

TEST_F(StreamRequestsTest, TheHolderAskingAgainIsResumedWithoutPrompt) {
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, A));
  command(A, "START_SCREEN_STREAM");
  EXPECT_FALSE(controller->streamSwitchPrompt());
  // Kept in a variable because a second takeSent() would come back empty. Only the last line is
  // pinned, so the rebuild is free to send others before it.
  const QStringList sent = takeSent(A);
  EXPECT_FALSE(sent.contains("STREAM_WAIT:screen"));
  EXPECT_EQ(sent.last(), "STREAM_REJECT:screen:error");  // rebuilt, and the caster is missing
  // The left side is "-" although A holds the session: acquire() reserves the stream but sets no
  // screen device.
  EXPECT_TRUE(native.contains("[stream] setScreenDevice[resume]: - -> Tab A"));
}

TEST_F(StreamRequestsTest, AGrantWithoutACodecOrAfterDisposeDoesNothing) {
  dropCodec(A);
  // Called directly, past the gate. A grant can come long after its request, when the user answers
  // the prompt, and the device may have lost its codec by then.
  streams().grantStream(A, StreamFunction::screen);
  streams().grantStream(A, StreamFunction::camera);
  EXPECT_TRUE(native.filter("setScreenDevice").isEmpty());
  controller->dispose();
  // B still has its codec, so its silence can only come from dispose().
  streams().grantStream(B, StreamFunction::camera);
  EXPECT_TRUE(takeSent(B).isEmpty());
}

TEST_F(StreamRequestsTest, AHeldStreamIsPutToTheUserOnceAndADeclineBlocksTheRequesterFor60s) {
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, B));
  command(A, "START_SCREEN_STREAM");
  command(A, "START_SCREEN_STREAM");
  // Each request is answered with STREAM_WAIT, but the repeat adds no second prompt: the single
  // answer below leaves none open and sends a single refusal.
  EXPECT_EQ(takeSent(A), (QStringList{"STREAM_WAIT:screen", "STREAM_WAIT:screen"}));
  ASSERT_TRUE(controller->streamSwitchPrompt());
  EXPECT_EQ(controller->streamSwitchPrompt()->requesterName, "Tab A");
  EXPECT_EQ(controller->streamSwitchPrompt()->holderName, "Tab B");
  EXPECT_TRUE(logHas("Tab A xin screen đang ở Tab B → hỏi người dùng"));
  EXPECT_TRUE(native.contains("[stream] Tab A xin screen; dang giu: Tab B; quyet dinh: ask"));

  // The first argument allows the switch, the second means "don't ask again".
  controller->answerStreamSwitch(false, false);
  EXPECT_FALSE(controller->streamSwitchPrompt());
  EXPECT_EQ(takeSent(A), QStringList{"STREAM_REJECT:screen:declined:60"});
  EXPECT_TRUE(logHas("Không chuyển screen sang Tab A (chặn xin lại 60 s)"));
  EXPECT_EQ(controller->screenHolderId(), B);
  EXPECT_TRUE(controller->askBeforeSwitchStream());

  // This leaves 60 - 20.5 = 39.5 s of the block. Told 39, the device would ask again while still
  // blocked.
  clock.advance(20'500);
  command(A, "START_SCREEN_STREAM");
  EXPECT_EQ(takeSent(A), QStringList{"STREAM_REJECT:screen:declined:40"});  // 39.5 s, rounded up
  EXPECT_TRUE(native.contains("[stream] Tab A xin screen; dang giu: Tab B; quyet dinh: blocked"));
  // Another device is not blocked.
  command(C, "START_SCREEN_STREAM");
  EXPECT_EQ(takeSent(C), QStringList{"STREAM_WAIT:screen"});
}

TEST_F(StreamRequestsTest, NoAnswerWithin30sCountsAsARefusal) {
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, B));
  command(A, "START_SCREEN_STREAM");
  // Takes the STREAM_WAIT line away, so that the check at the end sees the refusal alone.
  takeSent(A);
  // Both sides of the limit are checked: the prompt still stands one millisecond before it and is
  // gone at it, with the same 60 s block as after a decline.
  clock.advance(StreamSwitchGate::kPromptTimeoutMs - 1);
  EXPECT_TRUE(controller->streamSwitchPrompt());
  clock.advance(1);
  EXPECT_FALSE(controller->streamSwitchPrompt());
  EXPECT_EQ(takeSent(A), QStringList{"STREAM_REJECT:screen:declined:60"});
}

TEST_F(StreamRequestsTest, AllowWithDontAskAgainGrantsEveryQueuedRequestAndStopsAsking) {
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, B));
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::camera, B));
  command(A, "START_SCREEN_STREAM");
  command(C, "START_CAMERA_STREAM");
  takeSent(A);
  takeSent(C);
  // One answer has to settle both requests: once asking is off, no further prompt would come up
  // for the one still queued.
  controller->answerStreamSwitch(true, true);
  // The switches run on the event loop, so it gets time to finish them before anything is checked.
  testing_support::spin(40);
  EXPECT_FALSE(controller->askBeforeSwitchStream());
  EXPECT_FALSE(controller->streamSwitchPrompt());
  // The screen moved from B to A and the camera from B to C; the missing caster failed the one and
  // C's link, which serves no camera channel, the other.
  EXPECT_EQ(takeSent(B), (QStringList{"STOP_SCREEN_STREAM", "STOP_CAMERA_STREAM"}));
  EXPECT_TRUE(logHas("Đổi máy giữ màn ảo (không rút cắm)"));
  EXPECT_EQ(takeSent(A), QStringList{"STREAM_REJECT:screen:error"});
  EXPECT_EQ(takeSent(C), QStringList{"STREAM_REJECT:camera:error"});

  // Later requests for a held stream proceed at once.
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, B));
  // A's failed start freed the screen, so B had to take it again. With a holder in place, the
  // missing STREAM_WAIT shows that asking is really off.
  command(C, "START_SCREEN_STREAM");
  EXPECT_FALSE(takeSent(C).contains("STREAM_WAIT:screen"));
}

TEST_F(StreamRequestsTest, DeclineWithDontAskAgainStillStopsAsking) {
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, B));
  command(A, "START_SCREEN_STREAM");
  takeSent(A);
  // The second argument counts whatever the first one says: this request is refused and blocked,
  // and later ones are no longer put to the user.
  controller->answerStreamSwitch(false, true);
  EXPECT_FALSE(controller->askBeforeSwitchStream());
  EXPECT_EQ(takeSent(A), QStringList{"STREAM_REJECT:screen:declined:60"});
}

TEST_F(StreamRequestsTest, WhenTheHolderLetsGoTheWaitingDeviceIsToldItIsFreeAndNothingMoves) {
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, B));
  command(A, "START_SCREEN_STREAM");
  takeSent(A);
  ctx().sessions->release(StreamFunction::screen);
  gate().reevaluate();  // the controller posts this after each holder change
  // "free" carries no block time, unlike "declined": A may ask again at once, and until it does
  // the screen has no holder.
  EXPECT_EQ(takeSent(A), QStringList{"STREAM_REJECT:screen:free"});
  EXPECT_EQ(controller->screenHolderId(), std::nullopt);
  EXPECT_TRUE(logHas("screen: máy đang giữ đã tắt — không tự chuyển sang Tab A (máy đó bấm lại nếu muốn)"));
  EXPECT_TRUE(native.contains("[stream] screen vua ranh (may giu tat) -> KHONG tu bat Tab A dang cho, bao no bam lai"));
}

TEST_F(StreamRequestsTest, AnUnderWayMarkLapsesAfter15sWithALogLineAndClearingCancelsIt) {
  // true marks a start that waits for the device, false a stop; pendingOf() gives no value when
  // neither is under way.
  streams().setPending(StreamFunction::screen, true);
  streams().setPending(StreamFunction::camera, false);
  EXPECT_EQ(controller->pendingOf(StreamFunction::screen), true);
  EXPECT_EQ(controller->pendingOf(StreamFunction::camera), false);
  clock.advance(10'000);
  streams().setPending(StreamFunction::screen, true);  // restarts its 15 s
  streams().clearPending(StreamFunction::camera);
  // The clock now stands at 10 + 14.999 = 24.999 s, past the first mark's 15 s. Had the restart
  // left the old timer running, the mark would be gone already.
  clock.advance(14'999);
  EXPECT_EQ(controller->pendingOf(StreamFunction::screen), true);
  // Read just before the last millisecond, so that a rise can come only from the lapse.
  const int before = changes;
  clock.advance(1);
  EXPECT_EQ(controller->pendingOf(StreamFunction::screen), std::nullopt);
  EXPECT_GT(changes, before);
  // One line for three setPending() calls: the restarted screen mark lapses once and the cleared
  // camera mark not at all.
  EXPECT_EQ(logLines().filter("chưa phản hồi").size(), 1);
  EXPECT_TRUE(logHas("screen: máy Android chưa phản hồi sau 15 s"));
  EXPECT_EQ(clock.pendingTimers(), 0);
}

// A start the holder never answers is turned off after 15 s, and the user is told so; an
// unanswered stop only lapses.
TEST_F(StreamRequestsTest, AStartTheHolderNeverAnswersIsTurnedOffWithANotice) {
  struct Case {
    StreamFunction function;
    const char* stop;
    const char* english;
  };
  // U+2068 and U+2069 isolate the device's name, so that a name written right to left cannot
  // reorder the sentence around it.
  const Case cases[] = {
      {StreamFunction::camera, "STOP_CAMERA_STREAM", "\u2068Tab A\u2069 did not answer within 15 s: the camera is off."},
      {StreamFunction::audio, "STOP_AUDIO_STREAM", "\u2068Tab A\u2069 did not answer within 15 s: PC audio is off."},
      {StreamFunction::mic, "STOP_MIC_STREAM", "\u2068Tab A\u2069 did not answer within 15 s: the mic is off."},
  };
  // S::english is shared by the whole program, so the old value is kept and put back at the end.
  const bool wasEnglish = S::english;
  S::english = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(streamFunctionName(c.function).toStdString());
    ASSERT_TRUE(ctx().sessions->acquire(c.function, A));
    streams().setPending(c.function, true);
    clock.advance(15'000);
    // advance() fires the timer, but turning the stream off is finished by the event loop.
    testing_support::spin(40);
    EXPECT_FALSE(ctx().sessions->holder(c.function).has_value());
    EXPECT_TRUE(takeSent(A).contains(QString::fromLatin1(c.stop)));
    ASSERT_TRUE(controller->notice().has_value());
    EXPECT_EQ(controller->notice()->text, QString::fromUtf8(c.english));
    controller->dismissNotice();
    // Clears whatever mark is left, so that it cannot lapse during the next case's 15 s.
    streams().clearPending(c.function);
  }
  // A stop that is not answered turns nothing off.
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::camera, A));
  // Same wait with a stop mark: the camera keeps its holder and no notice appears, since only an
  // unanswered start is turned off.
  streams().setPending(StreamFunction::camera, false);
  clock.advance(15'000);
  testing_support::spin(40);
  EXPECT_EQ(ctx().sessions->holder(StreamFunction::camera), A);
  EXPECT_FALSE(controller->notice().has_value());
  S::english = wasEnglish;
}

TEST_F(StreamRequestsTest, AFinishedDeviceLosesTheMarksOfTheStreamsItHolds) {
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::camera, A));
  streams().setPending(StreamFunction::camera, true);
  streams().setPending(StreamFunction::screen, true);
  // A mark names no device, so the holder decides which ones go: A holds the camera, but nobody
  // holds the screen, whose mark stays.
  streams().dropDeviceMarks(A);
  EXPECT_EQ(controller->pendingOf(StreamFunction::camera), std::nullopt);
  EXPECT_EQ(controller->pendingOf(StreamFunction::screen), true);
  // The screen's mark still has its 15 s timer, which is the one to cancel here.
  streams().cancelTimers();
  EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST(ScreenStreamTest, TheStartCommandNamesTheCodecUnlessItIsH264) {
  // The bare command stands for h264; another codec's name follows after a colon.
  EXPECT_EQ(ScreenStream::startScreenCommand("h264"), "START_SCREEN_STREAM");
  EXPECT_EQ(ScreenStream::startScreenCommand("h265"), "START_SCREEN_STREAM:h265");
  EXPECT_EQ(ScreenStream::startScreenCommand("av1"), "START_SCREEN_STREAM:av1");
}

}  // namespace

namespace {

// A device with session keys reaches the caster's start; a step there that throws (here the
// encoder GPU choice that this controller was not given) still ends in the device's answer.
TEST_F(StreamRequestsTest, AStartThatThrowsIsReportedAsAFailedStart) {
  // The keys only have to exist to get past the point where a start without them fails. Fixed
  // input will do, as no peer has to derive the same ones.
  ctx().keysOf[A] = std::make_shared<const Auth2Keys>(
      Auth2Keys::derive(QByteArray(32, '\x01'), QByteArrayLiteral("transcript")));
  command(A, "START_SCREEN_STREAM");
  EXPECT_EQ(takeSent(A), QStringList{"STREAM_REJECT:screen:error"});
  // An exception that escaped the start would skip this clean-up and leave A as holder of a screen
  // that never started.
  EXPECT_EQ(controller->screenHolderId(), std::nullopt);
  EXPECT_EQ(controller->pendingOf(StreamFunction::screen), std::nullopt);
  // Only the start of the line is compared, as the rest depends on what was thrown.
  EXPECT_TRUE(logHas("Lỗi khởi động Stream Engine: "));
}

}  // namespace
