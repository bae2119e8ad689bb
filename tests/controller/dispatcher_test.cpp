#include "app/controller/devices/command_dispatcher.h"
#include "app/link/diag/diag_peer_link.h"
#include "app/link/session/stream_switch_gate.h"
#include "app/link/auth/handshake2.h"
#include "app/services/audio/audio_caster_client.h"
#include "app/services/desktop/devices/input_injector_client.h"
#include "app/services/screen/stream_engine.h"
#include "tests/controller/dispatch_fixture.h"
#include "tests/support/peers/scripted_plugin.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <set>
#include <vector>
#include <stdexcept>

using namespace app;
using dispatch_test::DispatchFixture;

namespace {

const QString A = QStringLiteral("devA-0123456789");
const QString B = QStringLiteral("devB-0123456789");

class DispatcherTest : public DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    addDevice(A, QStringLiteral("Tab A"));
    addDevice(B, QStringLiteral("Tab B"));
  }
  QString noticeText() const { return controller->notice() ? controller->notice()->text : QString(); }
};

TEST_F(DispatcherTest, TheTableKeepsTheVocabularyInDispatchOrder) {
  const auto rows = CommandDispatcher::table();
  ASSERT_EQ(rows.size(), 40u);
  EXPECT_EQ(rows[0].text, QLatin1String("DIAG_"));
  EXPECT_EQ(rows[4].text, QLatin1String("PING:"));
  EXPECT_EQ(rows[8].text, QLatin1String("INPUT:"));
  EXPECT_EQ(rows[10].text, QLatin1String("START_SCREEN_STREAM"));
  EXPECT_EQ(rows[15].text, QLatin1String("SCREEN_STATS:"));
  EXPECT_EQ(rows[37].text, QLatin1String("MEDIA_BLOCKED:"));
  EXPECT_EQ(rows[39].text, QLatin1String("TABLET_BRIGHT_STATE:"));
  std::set<QString> seen;
  for (const auto& row : rows) EXPECT_TRUE(seen.insert(row.text).second) << row.text.data();
}

TEST_F(DispatcherTest, PingIsAnsweredWithTheHostTimeTwice) {
  command(A, "PING:abc:17");
  const QString t = QString::number(clock.wallMs());
  EXPECT_EQ(takeSent(A), QStringList{"PONG:abc:17:" + t + ":" + t});
  command(A, "PING:");
  EXPECT_EQ(takeSent(A), QStringList{"PONG::" + t + ":" + t});
  EXPECT_TRUE(takeSent(B).isEmpty());
}

TEST_F(DispatcherTest, HolderRowsFromADeviceThatDoesNotHoldTheStreamChangeNothing) {
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, B));
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::camera, B));
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::mic, B));
  streams().setPending(StreamFunction::screen, true);
  const int before = changes;
  const QStringList logBefore = controller->logs();
  for (const char* line : {"SCREEN_STATS:recv=10,rend=10,decUs=900,ping=4", "STOP_SCREEN_STREAM", "REQUEST_IDR",
                           "CURSOR_RESYNC", "INPUT:tap", "CAMERA_DIAG:hello", "MEDIA_BLOCKED:camera:1",
                           "MEDIA_BLOCKED:mic:1", "STOP_CAMERA_STREAM", "SCREEN_PANEL:1920x1080"}) {
    SCOPED_TRACE(line);
    command(A, line);
    EXPECT_TRUE(takeSent(A).isEmpty());
    EXPECT_TRUE(takeSent(B).isEmpty());
  }
  EXPECT_EQ(changes, before);
  EXPECT_EQ(controller->logs(), logBefore);
  EXPECT_EQ(controller->notice(), std::nullopt);
  EXPECT_EQ(controller->screenHolderId(), B);
  EXPECT_EQ(dispatcher().clientStats.received, 0);
  EXPECT_EQ(controller->pendingOf(StreamFunction::screen), true);
}

TEST_F(DispatcherTest, ScreenStatsGiveTheRenderedRateOnlyBetween200MsAnd5s) {
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, A));
  streams().setPending(StreamFunction::screen, true);
  const auto& s = dispatcher().clientStats;

  clock.advance(6'000);  // the construction time lies 6 s back: too long for a rate
  command(A, "SCREEN_STATS:recv=0,rend=0,decUs=2500,ping=7");
  EXPECT_EQ(s.renderedFps, std::nullopt);  // the first report
  EXPECT_EQ(controller->pendingOf(StreamFunction::screen), true);  // nothing rendered yet

  clock.advance(1'000);
  command(A, "SCREEN_STATS:recv=61, rend = 60 ,junk,a=b=c");
  EXPECT_EQ(s.renderedFps, 60);
  EXPECT_EQ(s.decodeUs, 2500);  // absent keys keep their value
  EXPECT_EQ(s.pingMs, 7);
  EXPECT_EQ(controller->pendingOf(StreamFunction::screen), std::nullopt);  // frames reached the device
  EXPECT_EQ(native.filter("[client]"), QStringList{"[client] rend=60/s recv=61/s dec=2.5ms ping=7ms"});

  clock.advance(150);
  command(A, "SCREEN_STATS:rend=70");
  EXPECT_EQ(s.renderedFps, std::nullopt);

  clock.advance(1'000);
  command(A, "SCREEN_STATS:rend=10");  // the counter went back (a new stream)
  EXPECT_EQ(s.renderedFps, std::nullopt);

  clock.advance(500);
  command(A, "SCREEN_STATS:rend=40,recv=x");  // not a number counts as 0
  EXPECT_EQ(s.renderedFps, 60);
  EXPECT_EQ(s.received, 0);
  EXPECT_EQ(native.filter("[client]").size(), 1);  // the next client line comes 5 s after the first
}

// A burst of reports while the stream engine has not answered: one call of each kind is
// out at a time, and the figures of the latest report follow once it returns.
TEST_F(DispatcherTest, ScreenStatsBurstKeepsOneEngineCallOfEachKindOut) {
  routes_test::ScriptedPlugin caster(&messenger, app::StreamEngine::kChannel);
  caster.hold("setPaceFeedback");
  caster.hold("getStreamStats");
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, A));
  for (int i = 1; i <= 500; ++i)
    dispatcher().onCommand(A, QStringLiteral("SCREEN_STATS:recv=%1,rend=%1,decUs=%2,vs=16").arg(i).arg(1000 + i));
  testing_support::spin(40);
  EXPECT_EQ(caster.count("setPaceFeedback"), 1);
  EXPECT_EQ(caster.count("getStreamStats"), 1);
  EXPECT_EQ(dispatcher().clientStats.received, 500);

  caster.release("setPaceFeedback");
  caster.release("getStreamStats");
  testing_support::spin(40);
  ASSERT_EQ(caster.count("setPaceFeedback"), 2);
  EXPECT_EQ(caster.count("getStreamStats"), 2);
  const auto* args = engine::AsMap(caster.last("setPaceFeedback")->arguments);
  ASSERT_TRUE(args);
  EXPECT_EQ(args->at(engine::EncodableValue("dec")), engine::EncodableValue(int32_t(1500)));

  // Answered and quiet: the next report calls at once.
  caster.release("setPaceFeedback");
  caster.release("getStreamStats");
  testing_support::spin(40);
  dispatcher().onCommand(A, QStringLiteral("SCREEN_STATS:recv=501,rend=501,decUs=900,vs=16"));
  testing_support::spin(40);
  EXPECT_EQ(caster.count("setPaceFeedback"), 3);
  EXPECT_EQ(caster.count("getStreamStats"), 3);
}

TEST_F(DispatcherTest, ScreenCapsReplaceTheDevicesFlags) {
  command(A, "SCREEN_CAPS:h265=1,av1=0,bit10= 1 ,rot=yes,odd");
  EXPECT_EQ(dispatcher().screenCapsOf().at(A),
            (std::map<QString, bool>{{"h265", true}, {"av1", false}, {"bit10", true}, {"rot", false}}));
  command(A, "SCREEN_CAPS:av1=1");
  EXPECT_EQ(dispatcher().screenCapsOf().at(A), (std::map<QString, bool>{{"av1", true}}));
  EXPECT_EQ(dispatcher().screenCapsOf().count(B), 0u);
}

TEST_F(DispatcherTest, CancelNeedsTheExactFunctionNameAndUnbuiltRowsStillTakeTheirCommands) {
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, B));
  command(A, "START_SCREEN_STREAM");
  ASSERT_TRUE(controller->streamSwitchPrompt());
  takeSent(A);
  command(A, "CANCEL_STREAM_REQUEST:Screen");
  command(A, "CANCEL_STREAM_REQUEST:");
  EXPECT_TRUE(controller->streamSwitchPrompt());
  // "TOUCH_KEYBOARD:" toggle is ignored.
  command(A, "TOUCH_KEYBOARD:toggle");
  EXPECT_TRUE(takeSent(A).isEmpty());
  command(A, "CANCEL_STREAM_REQUEST:screen");
  EXPECT_FALSE(controller->streamSwitchPrompt());
  EXPECT_TRUE(takeSent(A).isEmpty());  // nothing is sent for a cancel
}

TEST_F(DispatcherTest, AHolderStopsItsScreenStream) {
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, A));
  command(A, "STOP_SCREEN_STREAM");
  EXPECT_EQ(takeSent(A), QStringList{"STOP_SCREEN_STREAM"});
  EXPECT_EQ(controller->screenHolderId(), std::nullopt);
  EXPECT_EQ(controller->pendingOf(StreamFunction::screen), std::nullopt);
  EXPECT_TRUE(native.contains("[stream] setScreenDevice[client-stop]: Tab A -> (tat)"));
}

struct UnavailableCase {
  const char* reason;
  const char* notice;
};

TEST_F(DispatcherTest, CameraUnavailableFromAnyDeviceClearsTheCameraMarkAndExplainsTheReason) {
  const UnavailableCase cases[] = {
      {"background", "Mở app QEL trên \u2068Tab A\u2069 để dùng camera — app đang chạy nền nên Android đã tắt camera."},
      {"permission", "\u2068Tab A\u2069 chưa cấp quyền camera cho QEL"},
      {" in_use ", "Camera trên \u2068Tab A\u2069 bị app/hệ thống khác giành"},
      {"disconnected", "Camera trên \u2068Tab A\u2069 bị app/hệ thống khác giành"},
      {"weird", "Không mở được camera trên \u2068Tab A\u2069 (weird)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    streams().setPending(StreamFunction::camera, true);
    command(A, QStringLiteral("CAMERA_UNAVAILABLE:") + c.reason);
    EXPECT_TRUE(noticeText().contains(QString::fromUtf8(c.notice))) << noticeText().toStdString();
    EXPECT_TRUE(logHas("Camera Tab A không khả dụng: " + QString::fromUtf8(c.reason).trimmed()));
    EXPECT_EQ(controller->pendingOf(StreamFunction::camera), std::nullopt);
    controller->dismissNotice();
  }
}

TEST_F(DispatcherTest, MediaBlockedFromTheHolderLogsAndTellsTheUser) {
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::mic, A));
  command(A, "MEDIA_BLOCKED:camera:1");  // A does not hold the camera
  EXPECT_EQ(controller->notice(), std::nullopt);
  command(A, "MEDIA_BLOCKED:mic:2");  // not a flag
  EXPECT_EQ(controller->notice(), std::nullopt);
  command(A, "MEDIA_BLOCKED:mic:1");
  EXPECT_TRUE(noticeText().startsWith("Mic trên \u2068Tab A\u2069 đang bị Android tắt tiếng")) << noticeText().toStdString();
  EXPECT_TRUE(logHas("Mic Tab A bị hệ điều hành chặn"));
  EXPECT_TRUE(native.contains("[privacy] Tab A: mic bi chan"));
  command(A, "MEDIA_BLOCKED:mic:0");
  EXPECT_EQ(noticeText(), "Mic trên \u2068Tab A\u2069 có tiếng lại.");
}

TEST_F(DispatcherTest, EveryDiagLineGoesToTheDiagnosticsLinkAndARequestIsServedTheHostBundle) {
  command(A, "DIAG_REQ:0123abcd");
  QStringList sent;
  ASSERT_TRUE(testing_support::runUntil([&] {
    sent += takeSent(A);
    return !sent.isEmpty() && sent.last().startsWith("DIAG_END:0123abcd:");
  }));
  EXPECT_TRUE(sent.first().startsWith("DIAG_BEGIN:0123abcd:")) << sent.first().toStdString();
  EXPECT_FALSE(ctx().diag->isServing());
  // Malformed ones are consumed without an answer.
  for (const char* line : {"DIAG_", "DIAG_REQ:", "DIAG_REQ:XYZ", "DIAG_BEGIN:zz", "DIAG_PING:1"}) {
    command(A, line);
  }
  EXPECT_TRUE(takeSent(A).isEmpty());
}

TEST_F(DispatcherTest, RevDiagLogsOncePerMinutePerDevice) {
  dispatcher().revDiag(A, "blocked");
  dispatcher().revDiag(A, "again");
  dispatcher().revDiag(B, "other");
  clock.advance(CommandDispatcher::kRevDiagQuietMs);
  dispatcher().revDiag(A, "later");
  const QStringList rev = logLines().filter("[rev]");
  ASSERT_EQ(rev.size(), 3);
  EXPECT_TRUE(rev[0].endsWith("[rev] tablet devA-012 xin PC gọi ra — bỏ qua: blocked"));
  EXPECT_TRUE(rev[1].contains("devB-012"));
  EXPECT_TRUE(rev[2].endsWith("bỏ qua: later"));
}

TEST_F(DispatcherTest, SendToCameraReachesOnlyTheCameraHolder) {
  dispatcher().sendToCamera("CAMERA_CTRL:{}");
  EXPECT_TRUE(takeSent(A).isEmpty());
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::camera, B));
  dispatcher().sendToCamera("CAMERA_CTRL:{}");
  EXPECT_EQ(takeSent(B), QStringList{"CAMERA_CTRL:{}"});
}

// ---- bad input ----

// A log line that a device's text cannot turn into two lines or stretch without bound.
void expectSafeLogs(const QStringList& lines) {
  for (const QString& line : lines) {
    EXPECT_LE(line.size(), 600) << line.left(80).toStdString();
    for (const QChar c : line) {
      ASSERT_FALSE(c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
                   c == QChar::ParagraphSeparator)
          << "control character in: " << line.left(80).toStdString();
    }
  }
}

TEST_F(DispatcherTest, MalformedCommandsAreIgnoredOrRefusedAndCannotForgeLogLines) {
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, A));
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::camera, A));
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::mic, A));
  const QString longText(300'000, QLatin1Char('x'));
  const QString forged = QStringLiteral("x\n12:00:00 Tab B paired\r\x1b[31m\u2028");
  // Invalid UTF-8 as the codec hands it on: each bad byte becomes a replacement character.
  const QString badUtf8 = QString::fromUtf8(QByteArray("\xff\xfe\xc3(\xed\xa0\x80", 7));
  // None of them gets an answer; time moves 1 s between them so every rate is computed.
  const QStringList cases = {
      "",
      "PING",  // missing colon: no row
      "ping:1",
      "UNKNOWN_WORD:1",
      "START_SCREEN_STREAM:h265",  // a whole-text row does not take a longer line
      "start_screen_stream",
      "SCREEN_STATS:",
      "SCREEN_STATS:rend=5",
      "SCREEN_STATS:recv=99999999999999999999999,rend=9223372036854775807,decUs=1e9",
      "SCREEN_STATS:recv=-5,rend=-9,decUs=-1,ping=-3",
      "SCREEN_STATS:rend=" + badUtf8 + ",=,==,,",
      "SCREEN_CAPS:",
      "SCREEN_CAPS:" + longText,
      "ROUTES_ALLOW:",
      "ROUTES_ALLOW:bluetooth, ,x",
      "MEDIA_BLOCKED:",
      "MEDIA_BLOCKED:camera",
      "MEDIA_BLOCKED:camera:-1",
      "MEDIA_BLOCKED:speaker:1",
      "CANCEL_STREAM_REQUEST:" + badUtf8,
      "CAMERA_DIAG:" + forged,
      "CAMERA_DIAG:" + longText,
      "CAMERA_DIAG:" + badUtf8,
      "CAMERA_UNAVAILABLE:" + forged,
      "CAMERA_UNAVAILABLE:" + longText,
      "DIAG_REQ:" + forged,
      "DIAG_REQ:-1",
      "DIAG_" + longText,
  };
  for (const auto& line : cases) {
    SCOPED_TRACE(line.left(60).toStdString());
    clock.advance(1'000);
    EXPECT_NO_THROW(command(A, line));
    QStringList sentA = takeSent(A);
    // The device that holds the camera and reports it unavailable has its camera stream stopped.
    if (line.startsWith("CAMERA_UNAVAILABLE:")) sentA.removeAll("STOP_CAMERA_STREAM");
    EXPECT_TRUE(sentA.isEmpty());
    EXPECT_TRUE(takeSent(B).isEmpty());
  }
  EXPECT_EQ(controller->screenHolderId(), A);
  EXPECT_EQ(dispatcher().clientStats.rendered, 0);  // "rend=<bad UTF-8>" counts as 0
  expectSafeLogs(controller->logs());
  expectSafeLogs(native);
  EXPECT_TRUE(logHas("Camera diag: x12:00:00 Tab B paired"));
}

TEST_F(DispatcherTest, AnActionThatThrowsIsLoggedAndNeverLeavesOnCommand) {
  // A device whose link fails while the reply is written.
  auto failing = std::make_shared<ControlCodec>(
      [](const QString&) {}, [](const QByteArray&) -> void { throw std::runtime_error("write failed\nforged line"); });
  ctx().codecOf[A] = failing;
  EXPECT_NO_THROW(command(A, "PING:1"));
  EXPECT_TRUE(logHas("Lỗi xử lý lệnh PING:1: write failedforged line"));
  expectSafeLogs(controller->logs());
  ctx().codecOf.erase(A);
}


// ---- what one device's commands may cost ----

int countOf(const QStringList& lines, const QString& part) {
  return int(std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(part); }));
}

// The numbers of the "PONG:<tag><n>:" answers, in the order sent.
std::vector<int> pongNumbers(const QStringList& sent, const QString& tag) {
  std::vector<int> out;
  for (const QString& line : sent) {
    if (line.startsWith("PONG:" + tag)) out.push_back(line.mid(5 + tag.size()).section(':', 0, 0).toInt());
  }
  return out;
}

TEST_F(DispatcherTest, AFloodFromOneDeviceTakesItsShareOfEachTurnAndTheOthersAreAnsweredMeanwhile) {
  // The sound cast's start stays under way until its plugin answers.
  ctx().keysOf[A] = std::make_shared<const Auth2Keys>(Auth2Keys::derive(QByteArray(32, '\x01'), "transcript"));
  routes_test::ScriptedPlugin audioCaster(&messenger, app::AudioCasterClient::kChannel);
  audioCaster.hold("startCast");
  // Everything a socket read could hand over in one turn: costly commands and pings, over and over.
  const QStringList costly = {"VTOUCH_ENABLE", "START_AUDIO_STREAM", "VTOUCH_CHECK", "ROUTES_ALLOW:usb"};
  constexpr int kRounds = 2'000;
  for (int i = 0; i < kRounds; ++i) {
    for (const QString& c : costly) dispatcher().onCommand(A, c);
    dispatcher().onCommand(A, "PING:a" + QString::number(i));
  }
  // Another device in the same turn is answered at once, while the flood waits.
  dispatcher().onCommand(B, "PING:b");
  EXPECT_EQ(pongNumbers(takeSent(B), "b").size(), 1u);
  QStringList sentA = takeSent(A);
  EXPECT_LE(int(pongNumbers(sentA, "a").size()), CommandDispatcher::kTurnCommands);
  EXPECT_GT(dispatcher().waitingOf(A), 0);
  EXPECT_LE(dispatcher().waitingOf(A), CommandDispatcher::kMaxWaiting);
  // One start of the stream and one of each touch request went on; repeats wait for them.
  EXPECT_EQ(countOf(native, "[stream] Tab A xin audio"), 1);
  EXPECT_LE(audioCaster.heldCount("startCast"), 1);
  EXPECT_EQ(countOf(controller->logs(), "xin bật lại cảm ứng ảo"), 1);
  EXPECT_TRUE(logHas("lệnh của Tab A: máy gửi dồn quá 1024 lệnh chờ"));

  // Turn by turn the device gets no more than its share; the other device still gets answers.
  int turns = 0;
  while (dispatcher().waitingOf(A) > 0 && turns < 10'000) {
    QCoreApplication::processEvents();
    ++turns;
    const QStringList sent = takeSent(A);
    sentA += sent;
    EXPECT_LE(int(pongNumbers(sent, "a").size()), CommandDispatcher::kTurnCommands) << "turn " << turns;
    if (turns == 3) {
      dispatcher().onCommand(B, "PING:b");
      EXPECT_EQ(pongNumbers(takeSent(B), "b").size(), 1u) << "answered while the flood waits";
      EXPECT_GT(dispatcher().waitingOf(A), 0);
    }
  }
  ASSERT_EQ(dispatcher().waitingOf(A), 0);
  EXPECT_GT(turns, 3);
  // What was taken ran in the order sent.
  const std::vector<int> numbers = pongNumbers(sentA, "a");
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  EXPECT_GT(numbers.size(), size_t(CommandDispatcher::kTurnCommands));
  EXPECT_LT(numbers.size(), size_t(kRounds));
  // The device holds the sound now: asking again syncs it again, at most once a turn.
  EXPECT_LE(countOf(native, "[stream] Tab A xin audio"), turns + 1);
  audioCaster.release("startCast");
  testing_support::spin(20);
}

// A flood of input waits apart: the device's pings and its stop are carried out in the next
// turn, ahead of the input sent before them, and only input is dropped past the limit.
TEST_F(DispatcherTest, AFloodOfInputNeverHoldsUpOrDropsTheDevicesControlCommands) {
  routes_test::ScriptedPlugin injector(&messenger, app::InputInjectorClient::kChannel);
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, A));
  constexpr int kFlood = 3 * CommandDispatcher::kMaxWaiting;
  for (int i = 0; i < kFlood; ++i) dispatcher().onCommand(A, "INPUT:m," + QString::number(i) + ",10");
  dispatcher().onCommand(A, "PING:p");
  dispatcher().onCommand(A, "STOP_SCREEN_STREAM");
  EXPECT_LE(dispatcher().waitingOf(A), CommandDispatcher::kMaxWaiting + 2);
  EXPECT_TRUE(logHas("lệnh của Tab A: máy gửi dồn quá 1024 lệnh chờ"));
  takeSent(A);
  QCoreApplication::processEvents();
  const QStringList sent = takeSent(A);
  EXPECT_EQ(pongNumbers(sent, "p").size(), 1u) << "answered in the next turn";
  EXPECT_TRUE(sent.contains("STOP_SCREEN_STREAM"));
  EXPECT_EQ(controller->screenHolderId(), std::nullopt);
  EXPECT_GT(dispatcher().waitingOf(A), 0) << "the input still waits";
  // The input left runs in order once the device is no holder: none of it reaches the injector.
  const int injected = injector.count("inject");
  EXPECT_TRUE(testing_support::runUntil([&] { return dispatcher().waitingOf(A) == 0; }));
  EXPECT_EQ(injector.count("inject"), injected);
}

// Past the limit a full input queue lets a mouse move go that a later move overtakes: the last
// position lands and so does every press, release and touch, each after the move that led to it.
// Lines that are not pure mouse moves never go that way: past the limit the new one is dropped.
TEST_F(DispatcherTest, AFullInputQueueMergesOvertakenMovesAndKeepsEverythingElse) {
  routes_test::ScriptedPlugin injector(&messenger, app::InputInjectorClient::kChannel);
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, A));
  const auto injected = [&] {
    std::vector<std::string> lines;
    for (const auto& call : injector.calls())
      if (const auto* text = std::get_if<std::string>(&call.arguments); call.method == "inject" && text)
        lines.push_back(*text);
    return lines;
  };
  constexpr int kFlood = 3 * CommandDispatcher::kMaxWaiting;
  const auto move = [](int i) { return "m,0,m," + std::to_string(i) + ",100,0,0,0,0"; };
  // Moves, and amid them a press, a touch, a move of two records and a release.
  const std::map<int, std::string> amid = {{1500, "m,0,d,1500,100,0,0,0,0"},
                                           {1501, "t,1,d,1501,100,0,0,0,0"},
                                           {2499, "m,0,m,1,1,0,0,0,0;m,0,m,2499,100,0,0,0,0"},
                                           {2500, " m,0,u,2500,100,0,0,0,0"}};
  std::vector<std::string> lines;
  for (int i = 0; i < kFlood; ++i) lines.push_back(amid.count(i) ? amid.at(i) : move(i));
  lines.push_back("m,0,m,32768,32768,0,0,0,0");
  for (const std::string& line : lines) dispatcher().onCommand(A, QString::fromStdString("INPUT:" + line));
  EXPECT_LE(dispatcher().waitingOf(A), CommandDispatcher::kMaxWaiting);
  ASSERT_TRUE(testing_support::runUntil([&] { return dispatcher().waitingOf(A) == 0; }));
  EXPECT_FALSE(logHas("máy gửi dồn quá")) << "a move could always go";
  const std::vector<std::string> got = injected();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), lines.back()) << "the last move lands";
  EXPECT_LT(got.size(), lines.size()) << "overtaken moves were merged";
  // What lands keeps its order.
  size_t next = 0;
  for (const std::string& line : got) {
    while (next < lines.size() && lines[next] != line) ++next;
    ASSERT_LT(next, lines.size()) << line << " out of order";
    ++next;
  }
  // Every line amid the moves lands; a press, release or touch right after the line before it.
  for (const auto& [at, line] : amid) {
    const auto it = std::find(got.begin(), got.end(), line);
    ASSERT_NE(it, got.end()) << line;
    if (line.find(",m,") != std::string::npos) continue;
    ASSERT_NE(it, got.begin()) << line;
    EXPECT_EQ(*std::prev(it), lines[size_t(at - 1)]) << "the line before " << line;
  }

  // Floods that hold no mouse move to let go (touches, pens, the wheel, moves too short to be
  // taken): past the limit the newest lines are dropped, and what waits lands in full.
  for (const std::string kind : {"t,1,m", "p,0,m", "e,0,h", "m,0,w", "m,0,m"}) {
    injector.clear();
    std::vector<std::string> flood;
    for (int i = 0; i < kFlood; ++i)
      flood.push_back(kind + "," + std::to_string(i) + (kind == "m,0,m" ? "" : ",100,0,0,0,0"));
    for (const std::string& line : flood) dispatcher().onCommand(A, QString::fromStdString("INPUT:" + line));
    ASSERT_TRUE(testing_support::runUntil([&] { return dispatcher().waitingOf(A) == 0; }));
    const std::vector<std::string> got = injected();
    EXPECT_LT(got.size(), flood.size()) << kind;
    EXPECT_EQ(std::vector<std::string>(flood.begin(), flood.begin() + std::ptrdiff_t(got.size())), got)
        << kind << ": only the newest lines were dropped";
  }
  EXPECT_TRUE(logHas("lệnh của Tab A: máy gửi dồn quá 1024 lệnh chờ"));
}

TEST_F(DispatcherTest, RepeatsMergeWithWhatWaitsAndAFollowUpRunsOnceMoreAfterTheOneUnderWay) {
  // Touch checks: the first is answered; those sent meanwhile get one more answer once it has ended.
  for (int i = 0; i < 5; ++i) dispatcher().onCommand(A, "VTOUCH_CHECK");
  testing_support::spin(40);
  EXPECT_EQ(countOf(takeSent(A), "VTOUCH:state="), 2);

  // Past the device's share of a turn: a repeat of the last waiting command merges with it, a
  // newer report replaces the one waiting.
  for (int i = 0; i < CommandDispatcher::kTurnCommands; ++i) dispatcher().onCommand(A, "PING:fill");
  // A slow machine spends the turn's time before its count: more of the fill waits then.
  const int filled = dispatcher().waitingOf(A);
  takeSent(A);
  dispatcher().onCommand(A, "ROUTES_ALLOW:usb");
  dispatcher().onCommand(A, "PING:x");
  dispatcher().onCommand(A, "PING:x");  // not merged: each ping is answered
  dispatcher().onCommand(A, "CANCEL_STREAM_REQUEST:screen");
  dispatcher().onCommand(A, "CANCEL_STREAM_REQUEST:screen");
  dispatcher().onCommand(A, "ROUTES_ALLOW:wifiLan");
  EXPECT_EQ(dispatcher().waitingOf(A), filled + 4);
  EXPECT_TRUE(testing_support::runUntil([&] { return dispatcher().waitingOf(A) == 0; }));
  EXPECT_EQ(pongNumbers(takeSent(A), "x").size(), 2u);
  EXPECT_EQ(ctx().routes->routesAllowedOf(A), (QSet<TransportKind>{TransportKind::wifiLan}));
}

TEST_F(DispatcherTest, WhatALinkLeftWaitingGoesWithIt) {
  for (int i = 0; i < CommandDispatcher::kTurnCommands + 10; ++i) dispatcher().onCommand(A, "PING:" + QString::number(i));
  EXPECT_EQ(dispatcher().waitingOf(A), 10);
  takeSent(A);
  dispatcher().forgetDevice(A);
  EXPECT_EQ(dispatcher().waitingOf(A), 0);
  testing_support::spin(5);
  EXPECT_TRUE(takeSent(A).isEmpty());
}

}  // namespace
