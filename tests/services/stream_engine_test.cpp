// The screen-caster client: start replies and the casting flag, stops that fail, setters and
// their log lines, query defaults, and the encoder GPU push that precedes the first cast.
#include "app/common/store/preferences.h"
#include "app/link/transport/transport.h"
#include "app/services/screen/encoder_gpu_pref.h"
#include "app/services/screen/stream_engine.h"
#include "tests/services/client_test_support.h"
#include "tests/support/qt_app.h"
#include "tests/support/peers/scripted_plugin.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <functional>
#include <vector>

using namespace app;
using namespace routes_test;
using client_test::DebugLines;
using client_test::map;

namespace {

// Keeps the order of the calls as well as their values: {true, false} is a cast that began and
// then ended, and a repeated call would show as an extra entry.
class RecordingGuard : public FontSmoothingControl {
 public:
  void setStreaming(bool streaming) override { calls.push_back(streaming); }
  std::vector<bool> calls;
};

// Members are built in the order they are declared, and later ones take pointers or references to
// earlier ones: prefs needs dir, gpuPref needs messenger and prefs, engine needs messenger, guard
// and gpuPref. Moving a declaration would hand out an object that is not built yet. Destruction
// runs the other way, so engine goes before the objects it was given.
struct Fixture {
  Fixture()
      : native(&messenger, StreamEngine::kChannel),
        prefs(std::filesystem::path(dir.path().toStdString()) / "prefs.json"),
        gpuPref(&messenger, prefs),
        engine(&messenger, &guard, &gpuPref) {
    // The lambda holds this, so a fixture must stay where it was built and not be copied.
    QObject::connect(&engine, &StreamEngine::logs, [this](const QString& line) { logs << line; });
  }
  // The comma expression calls qtApp() for its effect and stores true; as the first member it
  // makes sure the application is there before the other members are built.
  bool app = (testing_support::qtApp(), true);
  QTemporaryDir dir;
  engine::BinaryMessenger messenger;
  ScriptedPlugin native;
  Preferences prefs;
  EncoderGpuPref gpuPref;
  RecordingGuard guard;
  StreamEngine engine;
  QStringList logs;
  DebugLines debug;
};

// Each key is 32 bytes of one letter, and the letters differ, so swapped keys would fail the test.
const QByteArray kScreenKey(32, 'S');
const QByteArray kCursorKey(32, 'C');

// The last argument picks the transport: false here is sent as "tcp", and true as "usb".
bool start(Fixture& f) { return QCoro::waitFor(f.engine.startEngine(kScreenKey, kCursorKey, "192.168.1.7", false)); }

}  // namespace

TEST(StreamEngine, StartSendsTheSessionWithTheActivePorts) {
  Fixture f;
  // A reference to a port table shared by the whole process. The test puts its own ports in, so
  // the old table has to be restored or later tests would see 9182 and 9183.
  auto& ports = activeChannelPorts();
  const ChannelPorts saved = ports;
  ports = {{LogicalChannel::screen, 9182}, {LogicalChannel::cursor, 9183}};
  f.native.reply("startCast", MethodReply::Success(map({{"casting", EncodableValue(true)}})));

  EXPECT_TRUE(start(f));
  // Restored right after the start, when the call has already been recorded with its ports. EXPECT
  // does not return on failure, so this line is reached in either case.
  ports = saved;
  EXPECT_TRUE(f.engine.casting());
  const auto& args = f.native.last("startCast")->ArgumentMap();
  EXPECT_EQ(engine::GetString(args, "transport"), "tcp");
  EXPECT_EQ(*engine::GetBytes(args, "keyScreen"), std::vector<uint8_t>(32, 'S'));
  EXPECT_EQ(*engine::GetBytes(args, "keyCursor"), std::vector<uint8_t>(32, 'C'));
  EXPECT_EQ(engine::GetString(args, "peerIp"), "192.168.1.7");
  EXPECT_EQ(engine::GetInt(args, "videoPort"), 9182);
  EXPECT_EQ(engine::GetInt(args, "cursorPort"), 9183);
  EXPECT_EQ(f.guard.calls, std::vector<bool>{true});
  EXPECT_EQ(f.logs, QStringList{"Stream Engine (native) đã khởi động"});
  EXPECT_EQ(f.debug.lines(), f.logs) << "every log line also goes to the debug output";
  // The GPU choice went out before the cast.
  const auto methods = f.native.methods();
  // The list was copied before the second start below, so it shows one start alone: the GPUs are
  // queried, the choice is set, and only then does the cast begin.
  EXPECT_EQ(methods, (std::vector<std::string>{"getEncoderGpus", "setEncoderGpu", "startCast"}));

  QCoro::waitFor(f.engine.startEngine(kScreenKey, kCursorKey, "", true));
  EXPECT_EQ(engine::GetString(f.native.last("startCast")->ArgumentMap(), "transport"), "usb");
}

// Each row makes one start that succeeds and then a second that gets the row's reply, to see what
// the second does to a cast already marked as running.
TEST(StreamEngine, StartRepliesAndFailures) {
  struct Case {
    const char* name;
    MethodReply reply;
    bool casting;                  // after a start that succeeded
    std::vector<bool> guardCalls;  // after the first start's true
    const char* line;
  };
  const char* refused = "Không thể khởi động Stream Engine";
  // A reply that arrives but lacks a boolean true under casting is a refusal: the flag drops and
  // the guard hears false. The integer 1 does not count as true. An error or a missing handler
  // says nothing about the running cast, so the flag stays true and the guard is not called again.
  const Case cases[] = {
      {"null", MethodReply::Success(EncodableValue()), false, {true, false}, refused},
      {"not a map", MethodReply::Success(EncodableValue(true)), false, {true, false}, refused},
      {"casting false", MethodReply::Success(map({{"casting", EncodableValue(false)}})), false, {true, false}, refused},
      {"casting 1", MethodReply::Success(map({{"casting", EncodableValue(int32_t(1))}})), false, {true, false}, refused},
      {"no key", MethodReply::Error("no_key", "startCast can keyScreen + keyCursor (32 byte)"), true, {true},
       "Lỗi khi khởi động Stream Engine: no_key startCast can keyScreen + keyCursor (32 byte)"},
      {"no plugin", MethodReply::NotImplemented(), true, {true},
       "Lỗi khi khởi động Stream Engine: không có xử lý cho startCast trên com.qel/screen_caster"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Replies are handed out in order. Without the first success the flag would be false from the
    // outset, and the last two rows could not show that it is kept.
    f.native.script("startCast", {MethodReply::Success(map({{"casting", EncodableValue(true)}})), c.reply});
    ASSERT_TRUE(start(f));
    // Drops the line logged by the first start, so the comparison below sees only the second one.
    f.logs.clear();
    EXPECT_FALSE(start(f));
    EXPECT_EQ(f.engine.casting(), c.casting);
    EXPECT_EQ(f.guard.calls, c.guardCalls);
    EXPECT_EQ(f.logs, QStringList{c.line});
  }
}

TEST(StreamEngine, AFailedStopIsReportedAndLeavesTheCastRunning) {
  struct Case {
    const char* name;
    MethodReply reply;
    const char* line;
  };
  const Case cases[] = {
      {"error", MethodReply::Error("busy", "threads"), "Lỗi khi dừng Stream Engine: busy threads"},
      {"no plugin", MethodReply::NotImplemented(),
       "Lỗi khi dừng Stream Engine: không có xử lý cho stopCast trên com.qel/screen_caster"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.native.reply("startCast", MethodReply::Success(map({{"casting", EncodableValue(true)}})));
    ASSERT_TRUE(start(f));
    f.logs.clear();
    // The first stop meets the row's failure and the second succeeds, which shows that a failed
    // stop can simply be tried again.
    f.native.script("stopCast", {c.reply, MethodReply::Success()});

    EXPECT_FALSE(QCoro::waitFor(f.engine.stopEngine()));
    EXPECT_TRUE(f.engine.casting());
    EXPECT_EQ(f.guard.calls, std::vector<bool>{true}) << "font smoothing stays off while the cast may run";
    EXPECT_EQ(f.logs, QStringList{c.line});

    EXPECT_TRUE(QCoro::waitFor(f.engine.stopEngine()));
    EXPECT_FALSE(f.engine.casting());
    // The guard hears false only once a stop has succeeded, so the failed attempt leaves no entry
    // of its own.
    EXPECT_EQ(f.guard.calls, (std::vector<bool>{true, false}));
    EXPECT_EQ(f.logs.last(), "Đã gửi lệnh tắt Stream Engine");
  }
}

TEST(StreamEngine, SettersSendTheirArgumentsAndLogFailures) {
  ImageGrade grade;
  grade.hue = -15;
  grade.gamma = {90, 100, 110};
  struct Case {
    const char* method;
    // std::function and not a plain function pointer, because the color grade row captures its
    // grade.
    std::function<QCoro::Task<void>(StreamEngine&)> call;
    EncodableValue args;
    const char* prefix;  // none: silent
  };
  const auto i = [](int v) { return EncodableValue(int32_t(v)); };
  // Argument shapes differ: some setters send a map, others such as setBitDepth a bare value, and
  // resyncCursor and forceIdr send null. The six pace numbers are all different, so two swapped
  // arguments would show. The color grade row expects grade.toMap(), so it checks that the grade
  // is passed on, not how the map is laid out.
  const Case cases[] = {
      {"setPanelResolution", [](StreamEngine& e) { return e.setPanelResolution(2560, 1600); },
       map({{"w", i(2560)}, {"h", i(1600)}}), "Lỗi gửi panelResolution: "},
      {"setMaxFps", [](StreamEngine& e) { return e.setMaxFps(120); }, map({{"fps", i(120)}}), "Lỗi gửi maxFps: "},
      {"setIdleTimeoutMs", [](StreamEngine& e) { return e.setIdleTimeoutMs(33); }, map({{"ms", i(33)}}),
       "Lỗi gửi idleTimeoutMs: "},
      {"setQualityPercent", [](StreamEngine& e) { return e.setQualityPercent(80); }, map({{"pct", i(80)}}),
       "Lỗi gửi preset chất lượng: "},
      {"setBitrate", [](StreamEngine& e) { return e.setBitrate(40000); }, map({{"kbps", i(40000)}}),
       "Lỗi gửi bitrate: "},
      {"setCodec", [](StreamEngine& e) { return e.setCodec("h265"); }, map({{"codec", EncodableValue("h265")}}),
       "Lỗi gửi codec: "},
      {"setBitDepth", [](StreamEngine& e) { return e.setBitDepth(10); }, i(10), "Lỗi gửi độ sâu màu: "},
      {"setClientRotation", [](StreamEngine& e) { return e.setClientRotation(true); }, EncodableValue(true),
       "Lỗi gửi clientRotation: "},
      {"setRequireVirtualDisplay", [](StreamEngine& e) { return e.setRequireVirtualDisplay(false); },
       EncodableValue(false), "Lỗi gửi cờ màn ảo bắt buộc: "},
      {"setDriverCapture", [](StreamEngine& e) { return e.setDriverCapture(true); }, EncodableValue(true),
       "Lỗi gửi nguồn khung: "},
      {"setColorGrade", [grade](StreamEngine& e) { return e.setColorGrade(grade); }, grade.toMap(),
       "Lỗi gửi color-grade: "},
      {"resyncCursor", [](StreamEngine& e) { return e.resyncCursor(); }, EncodableValue(), "Lỗi gửi resyncCursor: "},
      {"forceIdr", [](StreamEngine& e) { return e.forceIdr(); }, EncodableValue(), "Lỗi gửi forceIdr: "},
      {"setPaceFeedback", [](StreamEngine& e) { return e.setPaceFeedback(12, 30, 1, 2, 3, 4500); },
       map({{"age", i(12)}, {"ageP95", i(30)}, {"dup", i(1)}, {"skip", i(2)}, {"vs", i(3)}, {"dec", i(4500)}}),
       nullptr},
      {"appLog", [](StreamEngine& e) { return e.appLog("[app] hello"); }, map({{"line", EncodableValue("[app] hello")}}),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Fixture f;
    QCoro::waitFor(c.call(f.engine));
    // An ASSERT, because the next line dereferences the recorded call.
    ASSERT_EQ(f.native.count(c.method), 1);
    EXPECT_EQ(f.native.last(c.method)->arguments, c.args);

    // Covers both ways to fail. An error is logged as its code and message, "native boom"; a
    // missing handler as a sentence naming the method and the channel. The successful call before
    // must have logged nothing, or the list below would hold three lines.
    f.native.script(c.method, {MethodReply::Error("native", "boom"), MethodReply::NotImplemented()});
    QCoro::waitFor(c.call(f.engine));
    QCoro::waitFor(c.call(f.engine));
    // Without a prefix the failure is swallowed: neither the logs signal nor the debug output may
    // carry a line.
    if (c.prefix) {
      EXPECT_EQ(f.logs, (QStringList{QString(c.prefix) + "native boom",
                                     QString(c.prefix) + "không có xử lý cho " + c.method + " trên com.qel/screen_caster"}));
    } else {
      EXPECT_TRUE(f.logs.isEmpty());
      EXPECT_TRUE(f.debug.lines().isEmpty());
    }
  }
}

TEST(StreamEngine, QueriesReadRepliesWithDefaults) {
  Fixture f;
  f.native.script("getStreamStats",
                  {MethodReply::Success(map({{"framesSent", EncodableValue(int32_t(600))},
                                             {"bytesEnc", EncodableValue(int64_t(5'000'000'000))},
                                             {"encUs", EncodableValue(2100.9)},
                                             {"secure", EncodableValue(int32_t(1))}})),
                   MethodReply::Success(map({{"bits", EncodableValue(int32_t(10))}, {"secure", EncodableValue(true)}})),
                   MethodReply::Success(EncodableValue(int32_t(3))), MethodReply::Error("x")});
  // Traces the defaults: bits is missing and becomes 8, encUs 2100.9 is cut to 2100, and secure is
  // false because the integer 1 is not a boolean. The byte count of 5000000000 needs 64 bits.
  EXPECT_EQ(QCoro::waitFor(f.engine.getStreamStats()), (StreamStats{8, 5'000'000'000, 2100, 600, false, 0}));
  EXPECT_EQ(QCoro::waitFor(f.engine.getStreamStats()), (StreamStats{10, 0, 0, 0, true, 0}));
  // A reply that is not a map gives no statistics at all, the same as an error, and not a set of
  // defaults.
  EXPECT_EQ(QCoro::waitFor(f.engine.getStreamStats()), std::nullopt);
  EXPECT_EQ(QCoro::waitFor(f.engine.getStreamStats()), std::nullopt);

  f.native.script("getEncoderCaps",
                  {MethodReply::Success(map({{"backend", EncodableValue("NVENC (NVIDIA)")},
                                             {"h265", EncodableValue(true)},
                                             {"av1", EncodableValue("yes")}})),
                   MethodReply::Success(EncodableValue("caps")), MethodReply::NotImplemented()});
  // "yes" is not a boolean, so av1 reads as false, as do the flags that the reply leaves out.
  EXPECT_EQ(QCoro::waitFor(f.engine.getEncoderCaps()), (EncoderCaps{"NVENC (NVIDIA)", false, true, false, false}));
  EXPECT_EQ(QCoro::waitFor(f.engine.getEncoderCaps()), EncoderCaps{});
  // Two fallbacks that must stay distinct: a reply that is not a map gives a default EncoderCaps,
  // while a missing handler gives the backend "?" with the first flag set.
  EXPECT_EQ(QCoro::waitFor(f.engine.getEncoderCaps()), (EncoderCaps{"?", true, false, false, false}));

  f.native.script("getThroughput", {MethodReply::Success(map({{"tx", EncodableValue(int64_t(1) << 40)}})),
                                    MethodReply::Error("x")});
  // 1 << 40 does not fit in 32 bits, so a narrowing read would lose it. The direction missing from
  // the reply becomes 0.
  EXPECT_EQ(QCoro::waitFor(f.engine.getThroughput()), (Throughput{int64_t(1) << 40, 0}));
  // Unlike the statistics, a failed throughput query gives zeros and not nullopt.
  EXPECT_EQ(QCoro::waitFor(f.engine.getThroughput()), Throughput{});

  f.native.script("getLogPath", {MethodReply::Success(EncodableValue("C:/qel/qel.log")),
                                 MethodReply::Success(EncodableValue("")), MethodReply::NotImplemented()});
  EXPECT_EQ(QCoro::waitFor(f.engine.getLogPath()), "C:/qel/qel.log");
  EXPECT_EQ(QCoro::waitFor(f.engine.getLogPath()), std::nullopt);
  EXPECT_EQ(QCoro::waitFor(f.engine.getLogPath()), std::nullopt);

  f.native.script("powerResume", {MethodReply::Success(map({{"count", EncodableValue(int32_t(2))}})),
                                  MethodReply::Success(EncodableValue()), MethodReply::Error("x")});
  // The field missing from the map becomes -1, which keeps it apart from a real 0; a null reply or
  // an error gives no result at all.
  EXPECT_EQ(QCoro::waitFor(f.engine.powerResume()), (PowerResume{-1, 2}));
  EXPECT_EQ(QCoro::waitFor(f.engine.powerResume()), std::nullopt);
  EXPECT_EQ(QCoro::waitFor(f.engine.powerResume()), std::nullopt);
  EXPECT_TRUE(f.logs.isEmpty()) << "queries log nothing";
}

TEST(StreamEngine, ALoggingOnlyInstanceNeedsNoGuardNorGpuChoice) {
  bool app = (testing_support::qtApp(), true);
  (void)app;
  engine::BinaryMessenger messenger;
  // Guard and GPU choice are left at their defaults, so the engine has to work without either.
  StreamEngine logger(&messenger);
  // No plugin answers: nothing is thrown, nothing is logged.
  QCoro::waitFor(logger.appLog("line"));
  // With no handler the stop fails and returns false, and it must get there without a guard to
  // call.
  EXPECT_FALSE(QCoro::waitFor(logger.stopEngine()));
  EXPECT_FALSE(logger.casting());
}
