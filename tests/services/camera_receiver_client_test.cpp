// The camera-receiver client: start replies and the texture id, reply reading, and which
// operations catch failures (with their debug lines) and which let them through.
#include "app/common/channel_call.h"
#include "app/services/media/camera_receiver_client.h"
#include "tests/services/client_test_support.h"
#include "tests/support/peers/scripted_plugin.h"
#include "tests/support/qt_app.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QStringList>

#include <functional>
#include <optional>

using namespace app;
using namespace routes_test;

namespace {

using client_test::DebugLines;
using client_test::failureOf;
using client_test::map;

// Runs the camera client against a scripted plugin on a shared messenger and checks both
// directions: the arguments the plugin receives and what the client makes of each reply. Tests
// script a reply, wait for the task, then look at the result, the stored texture id and the
// collected debug lines. Start, stop, the setters and the virtual camera calls swallow plugin
// errors, while capture, recording and folder calls throw them, which failureOf turns into a
// value. Members are built in declaration order, so the Qt application comes first and the debug
// collector last.
struct Fixture {
  Fixture() : native(&messenger, CameraReceiverClient::kChannel), client(&messenger) {}
  bool app = (testing_support::qtApp(), true);
  engine::BinaryMessenger messenger;
  ScriptedPlugin native;
  CameraReceiverClient client;
  // Destroyed first, and its destructor empties the static list, so a new Fixture starts with no
  // lines from the previous one.
  DebugLines debug;
};

// 0x5a is the letter Z, so a key that leaked into the debug output as text would show up as the
// ZZZZ the start test searches for.
const QByteArray kKey(32, '\x5a');

}  // namespace

TEST(CameraReceiverClient, StartSendsTheSessionAndKeepsTheTextureIdUntilStop) {
  Fixture f;
  EXPECT_EQ(f.client.textureId(), std::nullopt);
  // The id is sent as a 64-bit integer here and as a 32-bit one in the refusal test, so the client
  // has to read both widths.
  f.native.reply("startReceiver", MethodReply::Success(map({{"textureId", EncodableValue(int64_t(7))}})));

  EXPECT_EQ(QCoro::waitFor(f.client.startReceiver("h265", kKey, "192.168.1.20", 8184, false)), 7);
  EXPECT_EQ(f.client.textureId(), 7);
  const auto& args = f.native.last("startReceiver")->ArgumentMap();
  EXPECT_EQ(engine::GetInt(args, "port"), 8184);
  EXPECT_EQ(engine::GetString(args, "transport"), "tcp");
  ASSERT_TRUE(engine::GetBytes(args, "key"));
  EXPECT_EQ(*engine::GetBytes(args, "key"), std::vector<uint8_t>(32, 0x5a));
  EXPECT_EQ(engine::GetString(args, "peerIp"), "192.168.1.20");
  EXPECT_EQ(engine::GetString(args, "codec"), "h265");
  EXPECT_EQ(DebugLines::lines(), QStringList{"CameraReceiver started, textureId=7"});

  // The last argument picks the transport: false sent "tcp" above, true sends "usb" here.
  QCoro::waitFor(f.client.startReceiver("h264", kKey, "", 8184, true));
  EXPECT_EQ(engine::GetString(f.native.last("startReceiver")->ArgumentMap(), "transport"), "usb");

  // Stop clears the id also when the plugin fails.
  f.native.reply("stopReceiver", MethodReply::Error("busy", "stopping"));
  QCoro::waitFor(f.client.stopReceiver());
  EXPECT_EQ(f.client.textureId(), std::nullopt);
  // Code and message are joined by a space, so "busy" and "stopping" end the line. The start lines
  // come before it in the list, hence last().
  EXPECT_EQ(DebugLines::lines().last(), "Error stopping camera receiver: busy stopping");
  for (const QString& line : DebugLines::lines()) EXPECT_FALSE(line.contains("ZZZZ")) << "no key in the output";
}

TEST(CameraReceiverClient, StartRefusalsYieldNone) {
  struct Case {
    const char* name;
    MethodReply reply;
    // None means the refused start erased the earlier id, 3 means it left it alone. Only a reply
    // that is a map replaces the id, even when the map holds no textureId.
    std::optional<qint64> textureAfter;  // after a start that gave id 3
    // Null when the refusal is expected to print nothing.
    const char* line;
  };
  const Case cases[] = {
      {"gpu or decoder failure", MethodReply::Success(map({{"error", EncodableValue("Failed to init decoder")}})),
       std::nullopt, "CameraReceiver started, textureId=null"},
      {"short key", MethodReply::Error("no_key", "startReceiver can key (32 byte)"), 3,
       "Error starting camera receiver: no_key startReceiver can key (32 byte)"},
      {"no plugin", MethodReply::NotImplemented(), 3,
       "Error starting camera receiver: không có xử lý cho startReceiver trên com.qel/camera_receiver"},
      {"reply not a map", MethodReply::Success(EncodableValue()), 3, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The first reply gives the client id 3, so the second can show whether a refusal keeps or
    // clears it.
    f.native.script("startReceiver",
                    {MethodReply::Success(map({{"textureId", EncodableValue(int32_t(3))}})), c.reply});
    ASSERT_EQ(QCoro::waitFor(f.client.startReceiver("h264", kKey, "", 8184, false)), 3);
    // The successful first start printed a line of its own, which must not count against the
    // refusal.
    DebugLines::lines().clear();
    // The result is none in all four cases, even where textureId() still answers 3, so a caller
    // must judge the start by its result and not by the stored id.
    EXPECT_EQ(QCoro::waitFor(f.client.startReceiver("h264", kKey, "", 8184, false)), std::nullopt);
    EXPECT_EQ(f.client.textureId(), c.textureAfter);
    EXPECT_EQ(DebugLines::lines(), c.line ? QStringList{c.line} : QStringList{});
  }
}

TEST(CameraReceiverClient, SettersSendTheirArgumentsAndPrintFailures) {
  struct Case {
    const char* method;
    std::function<QCoro::Task<void>(CameraReceiverClient&)> call;
    EncodableValue args;
    // Only the prefix; the check below appends the code and message, giving for example "Error
    // resetting decoder: native boom".
    const char* line;
  };
  const Case cases[] = {
      {"resetDecoder", [](CameraReceiverClient& c) { return c.resetDecoder(); }, EncodableValue(),
       "Error resetting decoder: "},
      {"setGeometry", [](CameraReceiverClient& c) { return c.setGeometry(3, true, false); },
       map({{"quarterTurns", EncodableValue(int32_t(3))},
            {"flipH", EncodableValue(true)},
            {"flipV", EncodableValue(false)}}),
       "Error setting geometry: "},
      {"setFraming", [](CameraReceiverClient& c) { return c.setFraming(2.5, -0.5, 1.0); },
       map({{"zoom", EncodableValue(2.5)}, {"panX", EncodableValue(-0.5)}, {"panY", EncodableValue(1.0)}}),
       "Error setting framing: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Fixture f;
    // No reply is scripted for this first call, and the plugin's default answer must print
    // nothing.
    QCoro::waitFor(c.call(f.client));
    ASSERT_EQ(f.native.count(c.method), 1);
    EXPECT_EQ(f.native.last(c.method)->arguments, c.args);
    EXPECT_TRUE(DebugLines::lines().isEmpty());

    f.native.reply(c.method, MethodReply::Error("native", "boom"));
    // Reaching the next line is part of the check: an error that left the task would be thrown out
    // of waitFor.
    QCoro::waitFor(c.call(f.client));
    EXPECT_EQ(DebugLines::lines(), QStringList{QString(c.line) + "native boom"});
  }
}

TEST(CameraReceiverClient, CaptureAndRecordingFailuresReachTheCaller) {
  using Call = std::function<QCoro::Task<std::optional<ChannelError>>(CameraReceiverClient&)>;
  struct Case {
    const char* method;
    Call call;
  };
  const Case cases[] = {
      {"capturePhoto", [](CameraReceiverClient& c) { return failureOf(c.capturePhoto()); }},
      {"startRecording", [](CameraReceiverClient& c) { return failureOf(c.startRecording("/tmp/a.mp4", 30)); }},
      {"stopRecording", [](CameraReceiverClient& c) { return failureOf(c.stopRecording()); }},
      {"knownFolders", [](CameraReceiverClient& c) { return failureOf(c.knownFolders()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Fixture f;
    f.native.reply(c.method, MethodReply::Error("record", "thieu duong dan"));
    const auto error = QCoro::waitFor(c.call(f.client));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), "record");
    EXPECT_EQ(error->message(), "thieu duong dan");

    // A missing plugin is told from a refusal by the error's kind, as it brings no code from the
    // plugin.
    f.native.reply(c.method, MethodReply::NotImplemented());
    const auto missing = QCoro::waitFor(c.call(f.client));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind(), ChannelReply::Kind::notImplemented);
    EXPECT_TRUE(DebugLines::lines().isEmpty());
  }

  // Pausing ignores the plugin's refusal but not a missing plugin.
  Fixture f;
  f.native.reply("pauseRecording", MethodReply::Error("record", "no recorder"));
  // None from failureOf means the task finished without throwing, so the refusal was swallowed,
  // and the last check shows it was not printed either.
  EXPECT_EQ(QCoro::waitFor(failureOf(f.client.pauseRecording(true))), std::nullopt);
  EXPECT_EQ(f.native.last("pauseRecording")->arguments, map({{"paused", EncodableValue(true)}}));
  f.native.reply("pauseRecording", MethodReply::NotImplemented());
  const auto missing = QCoro::waitFor(failureOf(f.client.pauseRecording(false)));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind(), ChannelReply::Kind::notImplemented);
  EXPECT_TRUE(DebugLines::lines().isEmpty());
}

TEST(CameraReceiverClient, CaptureAndRecordingReplies) {
  Fixture f;
  // The replies are used up in order: a photo, a map without "jpeg", and a "jpeg" of the wrong
  // type.
  f.native.script("capturePhoto",
                  {MethodReply::Success(map({{"jpeg", bytes("\xff\xd8jpg")}, {"width", EncodableValue(640)}})),
                   MethodReply::Success(map({{"width", EncodableValue(640)}})),
                   MethodReply::Success(map({{"jpeg", EncodableValue("not bytes")}}))});
  EXPECT_EQ(QCoro::waitFor(f.client.capturePhoto()), QByteArray("\xff\xd8jpg"));
  // Takes the second and third replies. Both were successes on the channel, so the no_frame error
  // is raised by the client itself.
  for (int i = 0; i < 2; ++i) {
    const auto noFrame = QCoro::waitFor(failureOf(f.client.capturePhoto()));
    ASSERT_TRUE(noFrame);
    EXPECT_EQ(noFrame->code(), "no_frame");
    EXPECT_EQ(noFrame->message(), "Không có ảnh");
  }

  QCoro::waitFor(f.client.startRecording("/videos/cam 1.mp4", 24));
  EXPECT_EQ(f.native.last("startRecording")->arguments,
            map({{"path", EncodableValue("/videos/cam 1.mp4")}, {"fps", EncodableValue(int32_t(24))}}));

  // Four stops follow, one per reply: refused, finished, "ok" sent as text, and null.
  f.native.script("stopRecording",
                  {MethodReply::Success(map({{"ok", EncodableValue(false)}, {"error", EncodableValue("khong ghi")}})),
                   MethodReply::Success(map({{"ok", EncodableValue(true)},
                                             {"path", EncodableValue("/videos/cam 1.mp4")},
                                             {"durationMs", EncodableValue(int64_t(61500))},
                                             {"bytes", EncodableValue(int64_t(1 << 20))},
                                             {"error", EncodableValue("")}})),
                   MethodReply::Success(map({{"ok", EncodableValue("true")}})), MethodReply::Success(EncodableValue())});
  EXPECT_EQ(QCoro::waitFor(f.client.stopRecording()), (RecordingResult{0, "khong ghi", false, ""}));
  // The expected record lists duration, error, ok and path in that order; the reply's "bytes"
  // entry is not among them.
  EXPECT_EQ(QCoro::waitFor(f.client.stopRecording()), (RecordingResult{61500, "", true, "/videos/cam 1.mp4"}));
  EXPECT_FALSE(QCoro::waitFor(f.client.stopRecording()).ok) << "only the boolean true is ok";
  // A null reply gives the default record instead of an error.
  EXPECT_EQ(QCoro::waitFor(f.client.stopRecording()), RecordingResult{});

  f.native.script("knownFolders",
                  {MethodReply::Success(map({{"pictures", EncodableValue("C:/Users/an/Ảnh")},
                                             {"videos", EncodableValue("")}})),
                   MethodReply::Success(EncodableValue())});
  EXPECT_EQ(QCoro::waitFor(f.client.knownFolders()), (KnownFolders{"C:/Users/an/Ảnh", ""}));
  EXPECT_EQ(QCoro::waitFor(f.client.knownFolders()), KnownFolders{});
}

TEST(CameraReceiverClient, VirtualCameraSwitchAndStatus) {
  Fixture f;
  struct Case {
    MethodReply reply;
    bool requested;
    bool want;
  };
  // Only a real boolean in the reply overrides the request. The reply 1 is paired with a false
  // request to tell the readings apart: taken as true it would give true, but the request decides
  // and the answer is false.
  const Case cases[] = {
      {MethodReply::Success(EncodableValue(false)), true, false},  // the stored value wins
      {MethodReply::Success(EncodableValue()), true, true},        // no boolean: the request
      {MethodReply::Success(EncodableValue()), false, false},
      {MethodReply::Success(EncodableValue(int32_t(1))), false, false},
      {MethodReply::Error("reg", "denied"), true, false},  // failure: false
  };
  for (const auto& c : cases) {
    f.native.reply("enableVirtualCamera", c.reply);
    EXPECT_EQ(QCoro::waitFor(f.client.enableVirtualCamera(c.requested)), c.want);
    EXPECT_EQ(f.native.last("enableVirtualCamera")->arguments, map({{"enabled", EncodableValue(c.requested)}}));
  }
  // One Fixture serves the whole table, so this single line also proves that the four successful
  // replies printed nothing.
  EXPECT_EQ(DebugLines::lines(), QStringList{"Error toggling virtual camera: reg denied"});

  const EncodableValue status = map({{"installed", EncodableValue(true)},
                                     {"active", EncodableValue(false)},
                                     {"wantW", EncodableValue(int32_t(1280))},
                                     {"lastWriteAgeMs", EncodableValue(int32_t(-1))}});
  f.native.script("virtualCameraStatus", {MethodReply::Success(status), MethodReply::Success(EncodableValue("x")),
                                          MethodReply::Error("reg", "denied")});
  // The reply map is handed on whole, so negative values such as the age of -1 arrive unchanged.
  EXPECT_EQ(QCoro::waitFor(f.client.virtualCameraStatus()), *engine::AsMap(status));
  // A reply that is not a map gives none, the same answer as the refusal that follows.
  EXPECT_EQ(QCoro::waitFor(f.client.virtualCameraStatus()), std::nullopt);
  EXPECT_EQ(QCoro::waitFor(f.client.virtualCameraStatus()), std::nullopt);
  // The one line is left over from the failed switch above.
  EXPECT_EQ(DebugLines::lines().size(), 1) << "status failures print nothing";
}
