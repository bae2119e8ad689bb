// The channel "com.qel/camera_receiver" driven through the messenger: starts and stops over
// TCP and the mux, the preview texture showing the device's pictures, recordings, photos and
// the small settings.
#include "host/media/camera/receiver/camera_receiver_plugin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <turbojpeg.h>

#include "engine/method_channel.h"
#include "host/links/media/media_frame.h"
#include "host/links/mux/mux_link.h"
#include "host/process_log.h"
#include "platform/gpu/faults.h"
#include "platform/stores/registry.h"
#include "tests/camera_receiver/clip_encoder.h"
#include "tests/mux/mux_fixture.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_env.h"

namespace {

using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;
constexpr const char* kChannel = "com.qel/camera_receiver";

// A name given twice keeps its last value.
EncodableValue Args(std::initializer_list<std::pair<const char*, EncodableValue>> kv) {
  EncodableMap m;
  for (const auto& [k, v] : kv) m[EncodableValue(k)] = v;
  return EncodableValue(std::move(m));
}

// Opens a blocking loopback connection in the device's place. The caller closes the descriptor; on
// failure it is already closed and -1 comes back.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Each case gets its own folder, log, messenger, textures, mux link and plugin. Calls go in
// through the messenger, pictures through a socket or straight into the link, and results are read
// from replies, the texture and the log. A case that sends pictures must key sealer_ first, since
// the constructor fills only key_.
class PluginTest : public ::testing::Test {
 protected:
  PluginTest() : logPath_(env_.dir() / "qel_screencast.log") {
    host::Log().OpenAt(logPath_);
    testing_support::qtApp();
    pipe_ = std::make_shared<mux_test::ScriptedTransport::Shared>();
    EXPECT_TRUE(link_.Start(std::make_unique<mux_test::ScriptedTransport>(pipe_, false), true));
    Make();
    // These are the same 32 bytes StartArgs sends, so what sealer_ seals under key_ can be opened
    // by the receiver.
    key_.assign(32, 0x5A);
  }
  ~PluginTest() override {
    // The plugin goes first because it was given raw pointers to the link and the textures; the
    // link is stopped only once nothing uses it.
    plugin_.reset();
    link_.Stop();
    // An injected GPU failure belongs to no fixture object, so without this it would carry over
    // into the next case.
    platform::gpu::ResetGpuFaults();
    host::Log().CloseForTest();
  }
  void Make() {
    // Assigning the new plugin directly would construct it before destroying the old one, and for
    // a moment two would share the link and the textures.
    plugin_.reset();
    plugin_ = std::make_unique<host::CameraReceiverPlugin>(&textures_, &link_);
    // The handler looks up plugin_ at each call instead of holding the plugin itself.
    messenger_.SetHandler(engine::BinaryMessenger::Side::kNative, kChannel,
                          [this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
                            plugin_->HandleMethodCall(call, std::move(result));
                          });
  }
  // Sends from the app's side and runs the event loop until the reply comes, so a method that
  // answers later looks synchronous here. If the wait ends without one, the result is an error
  // reading "no reply".
  MethodReply Call(const std::string& method, EncodableValue args = {}) {
    std::optional<MethodReply> reply;
    messenger_.Invoke(engine::BinaryMessenger::Side::kApp, kChannel, engine::MethodCall{method, std::move(args)},
                      [&](MethodReply r) { reply = std::move(r); });
    testing_support::runUntil([&] { return reply.has_value(); });
    return reply.value_or(MethodReply::Error("no reply"));
  }
  EncodableValue StartArgs(const std::string& transport = "tcp", const std::string& codec = "h264",
                           size_t keyLength = 32, int port = 0) {
    // With port 0 the port is not known beforehand, so a case that connects asks boundPort() after
    // the start. A keyLength other than 32 produces a start that is refused.
    return Args({{"port", EncodableValue(int32_t(port))},
                 {"transport", EncodableValue(transport)},
                 {"key", EncodableValue(Bytes(keyLength, 0x5A))},
                 {"peerIp", EncodableValue(std::string())},
                 {"codec", EncodableValue(codec)}});
  }
  // The texture id, or -1 with the reply's error text in *error.
  int64_t Start(const EncodableValue& args, std::string* error = nullptr) {
    const MethodReply r = Call("startReceiver", args);
    const EncodableMap* m = engine::AsMap(r.value);
    // -2 marks a reply that is an error or carries no map, which keeps a refusal apart from a
    // start that ran and failed, reported as -1 inside a successful reply.
    if (!r.ok() || !m) return -2;
    // A reply without an error clears the caller's text, so nothing is left over from an earlier
    // start.
    if (error) *error = engine::GetString(*m, "error").value_or("");
    return engine::GetInt(*m, "textureId").value_or(-1);
  }
  // A reply that is not a bool counts as not receiving.
  bool Receiving() {
    const MethodReply r = Call("isReceiving");
    return r.value.get_if<bool>() && *r.value.get_if<bool>();
  }
  // Builds one TCP record: a four-byte length, high byte first, then the sealed unit. The length
  // counts the sealed bytes only, so 300 of them are announced as 00 00 01 2C.
  Bytes Record(const Bytes& plain) {
    Bytes sealed;
    sealer_.Seal(plain.data(), plain.size(), sealed);
    Bytes out(4 + sealed.size());
    const uint32_t n = uint32_t(sealed.size());
    out[0] = uint8_t(n >> 24), out[1] = uint8_t(n >> 16), out[2] = uint8_t(n >> 8), out[3] = uint8_t(n);
    std::copy(sealed.begin(), sealed.end(), out.begin() + 4);
    return out;
  }
  // Sends units from up to, but not including, to. A failed ASSERT leaves only this helper; the
  // calling case goes on.
  void SendTcp(int fd, const std::vector<camera_test::AccessUnit>& clip, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const Bytes rec = Record(clip[i].bytes);
      // MSG_NOSIGNAL turns a closed peer into a failed send; otherwise SIGPIPE would end the whole
      // test program.
      ASSERT_EQ(::send(fd, rec.data(), rec.size(), MSG_NOSIGNAL), ssize_t(rec.size()));
    }
  }
  // The sealed unit goes without the four-byte length of the TCP path, as the payload of a mux
  // frame. It is handed to the link directly, past the scripted transport, and the same rx_ serves
  // each call.
  void SendMux(const std::vector<camera_test::AccessUnit>& clip, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      Bytes sealed;
      sealer_.Seal(clip[i].bytes.data(), clip[i].bytes.size(), sealed);
      const auto wire = mux_test::wire::frame(3, std::string(sealed.begin(), sealed.end()));
      ASSERT_TRUE(link_.Receive(rx_, reinterpret_cast<const uint8_t*>(wire.data()), wire.size()));
    }
  }
  // The frame number the preview shows (fetching its surface as the view does), -1 when none.
  // A quarter turn shows the source turned clockwise: it is turned back first.
  int Shown(int64_t id, bool turned = false) {
    std::vector<uint8_t> rgba;
    size_t vw = 0, vh = 0;
    // Fetching has a side effect: it lets the next picture mark the texture again, so cases that
    // count marks must watch where they call this.
    if (!textures_.CopyPixels(id, 0, 0, &rgba, &vw, &vh) || rgba.empty()) return -1;
    if (!turned) return camera_test::FrameNumberOf(rgba.data(), int(vw), int(vh));
    // The turned preview has the source's sides swapped: a 58x100 preview comes from a 100x58
    // source.
    const size_t sw = vh, sh = vw;
    std::vector<uint8_t> source(sw * sh * 4);
    // Source pixel (sx, sy) lies in preview row sx, column vw - 1 - sy. For a 100x58 source, (0,
    // 0) is found at column 57 of row 0, the top right corner, and (99, 0) at column 57 of row 99.
    for (size_t sy = 0; sy < sh; ++sy)
      for (size_t sx = 0; sx < sw; ++sx)
        std::copy_n(&rgba[((sx * vw) + (vw - 1 - sy)) * 4], 4, &source[(sy * sw + sx) * 4]);
    return camera_test::FrameNumberOf(source.data(), int(sw), int(sh));
  }
  // The frame number in the photo of the preview (-1 without one).
  int PhotoFrame() {
    // Reads the newest picture without touching the texture's marks, unlike Shown. It also gives
    // -1 when the JPEG does not decode.
    const MethodReply r = Call("capturePhoto");
    const EncodableMap* m = engine::AsMap(r.value);
    // The pointer leads into the reply's value, so r has to live until decoding is over.
    const Bytes* jpeg = m ? engine::GetBytes(*m, "jpeg") : nullptr;
    if (!jpeg) return -1;
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, colour = 0;
    std::vector<uint8_t> bgra;
    int n = -1;
    if (tjDecompressHeader3(tj, jpeg->data(), (unsigned long)jpeg->size(), &w, &h, &sub, &colour) == 0) {
      bgra.resize(size_t(w) * h * 4);
      if (tjDecompress2(tj, jpeg->data(), (unsigned long)jpeg->size(), bgra.data(), w, 0, h, TJPF_BGRA, 0) == 0)
        n = camera_test::FrameNumberOf(bgra.data(), w, h);
    }
    tjDestroy(tj);
    return n;
  }
  // Polls for exactly this number, so it should be the last picture sent: an earlier one may be
  // replaced between two polls. Each poll fetches the surface.
  bool WaitShown(int64_t id, int frame, bool turned = false) {
    return testing_support::runUntil([&] { return Shown(id, turned) == frame; }, 10000);
  }
  std::string Log() {
    // Flushed first so that lines still held by the log reach the file before it is read.
    host::Log().Flush();
    std::ifstream in(logPath_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Declared first because logPath_ is built from it, and destroyed last, so the folder outlives
  // the other members.
  testing_support::TempEnv env_;
  fs::path logPath_;
  engine::BinaryMessenger messenger_;
  engine::TextureRegistrar textures_;
  std::shared_ptr<mux_test::ScriptedTransport::Shared> pipe_;
  host::MuxLink link_;
  std::vector<uint8_t> rx_;
  std::unique_ptr<host::CameraReceiverPlugin> plugin_;
  Bytes key_;
  host::MediaFrameSealer sealer_;
};

TEST_F(PluginTest, TcpPreviewShowsTheDevicePictures) {
  sealer_.SetKey(key_.data(), 3);
  const auto clip = camera_test::EncodeClip(false, 128, 72, 30, 10);
  const int64_t id = Start(StartArgs());
  ASSERT_GE(id, 0);
  EXPECT_TRUE(Receiving()) << "receiving before any frame";
  // The texture exists from the start on, but holds no picture yet.
  EXPECT_EQ(Shown(id), -1);
  const int fd = Connect(plugin_->boundPort());
  ASSERT_GE(fd, 0);
  SendTcp(fd, clip, 0, 10);
  // Frames 8 ms and more apart, none fetched by the view: one mark only, every picture drawn
  // (the photo reads the newest one without fetching the surface).
  for (size_t i = 0; i < 10; ++i) {
    // The same ten units go out a second time, now spaced. Unit 0 is a key frame, so decoding can
    // begin again there.
    SendTcp(fd, clip, i, i + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(testing_support::runUntil([&] { return PhotoFrame() == 9; }, 10000));
  // The mark count is a running total. No fetch has happened since the first picture, so it stays
  // at 1 however many were drawn.
  EXPECT_EQ(textures_.FramesAvailable(id), 1u);
  ASSERT_EQ(Shown(id), 9);  // the view fetches: the next picture marks again
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  SendTcp(fd, clip, 10, 20);
  // One fetch allows one more mark. This wait does not fetch, so the total rests at 2 while the
  // remaining pictures arrive.
  EXPECT_TRUE(testing_support::runUntil([&] { return textures_.FramesAvailable(id) == 2; }, 10000));
  ASSERT_TRUE(WaitShown(id, 19));

  // A reset drops delta frames until the next key frame.
  EXPECT_TRUE(Call("resetDecoder").ok());
  // The clip has a key frame every ten units, so unit 20 is one and the reset decoder can take up
  // the stream immediately.
  SendTcp(fd, clip, 20, 30);
  ASSERT_TRUE(WaitShown(id, 29));

  // A new start while running: a new texture, the old one gone.
  const int64_t again = Start(StartArgs());
  ASSERT_GE(again, 0);
  EXPECT_NE(again, id);
  // The old id must be unknown to the registrar; no pixels are wanted, hence the null outputs.
  EXPECT_FALSE(textures_.CopyPixels(id, 0, 0, nullptr, nullptr, nullptr));
  ::close(fd);
  EXPECT_TRUE(Call("stopReceiver").ok());
  EXPECT_FALSE(Receiving());
  EXPECT_TRUE(Call("stopReceiver").ok()) << "a stop when stopped";
  EXPECT_NE(Log().find("[CameraReceiver] decoder=h264 d3d11va=no(fallback)"), std::string::npos);
}

TEST_F(PluginTest, MuxPreviewH265AndTheCodecOfARefusedStart) {
  sealer_.SetKey(key_.data(), 3);
  const auto clip = camera_test::EncodeClip(true, 128, 72, 30, 10);
  const int64_t id = Start(StartArgs("usb", "h265"));
  ASSERT_GE(id, 0);
  SendMux(clip, 0, 10);
  ASSERT_TRUE(WaitShown(id, 9));

  // A refused start (31-byte key) changes nothing: not the codec the reset reopens either.
  testing::internal::CaptureStderr();
  // Called directly instead of through Start, which would reduce the refusal to -2 and lose its
  // code and message.
  const MethodReply refused = Call("startReceiver", StartArgs("usb", "h264", 31));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[camera] startReceiver THIEU khoa ma hoa -> tu choi\n");
  EXPECT_EQ(refused.code, "no_key");
  EXPECT_EQ(refused.message, "startReceiver can key (32 byte)");
  EXPECT_TRUE(Receiving());
  EXPECT_TRUE(Call("resetDecoder").ok());
  // Unit 10 is an H.265 key frame. Had the refused start left h264 behind, the reset would have
  // opened the wrong decoder and frame 29 would never show.
  SendMux(clip, 10, 30);
  ASSERT_TRUE(WaitShown(id, 29));
  EXPECT_TRUE(Call("stopReceiver").ok());
}

TEST_F(PluginTest, StartFailuresReplyAnErrorAndLeaveNothingRunning) {
  // The camera port taken by another listener.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one and getsockname tells which. No fixed number
  // can then clash with another program.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof(sa);
  getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);
  // Taken: a free port instead, which the reply names.
  const MethodReply moved = Call("startReceiver", StartArgs("tcp", "h264", 32, port));
  ASSERT_TRUE(engine::AsMap(moved.value));
  EXPECT_GE(engine::GetInt(*engine::AsMap(moved.value), "textureId").value_or(-1), 0);
  EXPECT_NE(plugin_->boundPort(), port);
  // The reply has to carry the port really bound, as it is the only way for the caller to learn
  // that it moved.
  EXPECT_EQ(engine::GetInt(*engine::AsMap(moved.value), "port"), plugin_->boundPort());
  Call("stopReceiver");
  ::close(taken);
  // A port that cannot be had at all is the answer.
  std::string error;
  // 70000 is above the highest port, 65535, so this start fails instead of moving. The result is
  // -1, not -2: the failure travels in the map of a successful reply.
  EXPECT_EQ(Start(StartArgs("tcp", "h264", 32, 70000), &error), -1);
  EXPECT_NE(error.find("Failed to listen on camera port: port -1"), std::string::npos) << error;
  EXPECT_FALSE(Receiving());

  // No GPU: the listener made for the start is closed again (the port can be had).
  platform::gpu::SetDeviceCreationFailure(platform::HResult(0x887A0004));
  // The port is free again by now, so the listener can be made and only the GPU step fails.
  EXPECT_EQ(Start(StartArgs("tcp", "h264", 32, port), &error), -1);
  EXPECT_EQ(error, "Failed to init GPU present");
  EXPECT_FALSE(Receiving());
  platform::gpu::ResetGpuFaults();
  EXPECT_GE(Start(StartArgs("tcp", "h264", 32, port)), 0);
  // A listener left over from the failed start would still hold this port, and the new one would
  // have moved elsewhere as it did above.
  EXPECT_EQ(plugin_->boundPort(), port);
}

TEST_F(PluginTest, RecordingBeforeTheFirstPictureTakesTheSpsSize) {
  sealer_.SetKey(key_.data(), 3);
  const auto clip = camera_test::EncodeClip(false, 100, 58, 20, 10);
  const std::string path = (env_.dir() / "rec.mp4").string();
  EXPECT_EQ(Call("startRecording", Args({{"path", EncodableValue(std::string())}})).message, "thieu duong dan");
  // Stopping with nothing recorded is a successful reply whose map says ok = false, with an empty
  // path and zero counts.
  MethodReply r = Call("stopRecording");
  ASSERT_TRUE(r.ok());
  const EncodableMap* m = engine::AsMap(r.value);
  ASSERT_TRUE(m);
  EXPECT_EQ(engine::GetBool(*m, "ok"), false);
  EXPECT_EQ(engine::GetString(*m, "path"), "");
  EXPECT_EQ(engine::GetInt(*m, "durationMs"), 0);
  EXPECT_EQ(engine::GetInt(*m, "bytes"), 0);
  EXPECT_EQ(engine::GetString(*m, "error"), "khong ghi");

  const int64_t id = Start(StartArgs("usb"));
  ASSERT_GE(id, 0);
  // The turn is set before recording to show where it applies: the photo comes out 58x100, the
  // recorded file stays 100x58.
  ASSERT_EQ(Call("setGeometry", Args({{"quarterTurns", EncodableValue(int32_t(1))}})).kind,
            MethodReply::Kind::kSuccess);
  // No unit has arrived yet, so there is no decoded picture to take the size from; it has to come
  // with the stream.
  r = Call("startRecording", Args({{"path", EncodableValue(path)}}));
  EXPECT_TRUE(r.value.get_if<bool>() && *r.value.get_if<bool>());
  // The second start is refused and the first recording carries on, as the path returned by the
  // stop shows.
  EXPECT_EQ(Call("startRecording", Args({{"path", EncodableValue(path + "2")}})).message, "dang ghi");
  SendMux(clip, 0, 20);
  ASSERT_TRUE(WaitShown(id, 19, true));
  // The photo is the preview: a quarter turn gives 58 x 100.
  r = Call("capturePhoto");
  ASSERT_TRUE(r.ok()) << r.code << " " << r.message;
  // m points into r's value, so it must be fetched again each time r is assigned.
  m = engine::AsMap(r.value);
  EXPECT_EQ(engine::GetInt(*m, "width"), 58);
  EXPECT_EQ(engine::GetInt(*m, "height"), 100);
  ASSERT_TRUE(engine::GetBytes(*m, "jpeg"));
  EXPECT_EQ((*engine::GetBytes(*m, "jpeg"))[0], 0xFF);

  r = Call("stopRecording");
  m = engine::AsMap(r.value);
  ASSERT_TRUE(m);
  EXPECT_EQ(engine::GetBool(*m, "ok"), true) << engine::GetString(*m, "error").value_or("");
  EXPECT_EQ(engine::GetString(*m, "path"), path);
  // The reported count equals the size on disk, so the file is fully written by the time the reply
  // comes.
  EXPECT_EQ(engine::GetInt(*m, "bytes"), int64_t(fs::file_size(path)));
  const std::string probe = camera_test::Probe("-select_streams v:0 -show_entries stream=width,height -of csv=p=0", path);
  // The probe prints width, then height. 100x58 is the cropped size; the padded size of the coded
  // blocks would fail here.
  EXPECT_EQ(probe.substr(0, 6), "100,58") << probe;
  // A finished recording is forgotten: another stop answers as if none had been made.
  EXPECT_EQ(engine::GetString(*engine::AsMap(Call("stopRecording").value), "error"), "khong ghi");
  EXPECT_NE(Log().find("[photo] chup 58x100 -> "), std::string::npos);
}

TEST_F(PluginTest, SettingsAndStatus) {
  // Nothing is started in this case, so there is no picture to photograph.
  EXPECT_EQ(Call("capturePhoto").code, "no_frame");
  EXPECT_EQ(Call("capturePhoto").message, "Chua co khung camera de chup");
  EXPECT_EQ(Call("enableVirtualCamera", Args({{"enabled", EncodableValue(false)}})).value, EncodableValue(false));
  // The reply is the new state. This call also undoes the one before it, which is why the status
  // further down expects enabled to be true.
  EXPECT_EQ(Call("enableVirtualCamera").value, EncodableValue(true)) << "no arguments: on";
  EXPECT_TRUE(Call("setVirtualCameraFlip", Args({{"flipH", EncodableValue(true)}})).ok());
  // Only acceptance is checked for these settings; the values are not read back. Pausing succeeds
  // even though nothing is being recorded.
  EXPECT_TRUE(Call("setFraming", Args({{"zoom", EncodableValue(0.5)}})).ok());
  EXPECT_TRUE(Call("pauseRecording", Args({{"paused", EncodableValue(true)}})).ok());
  EXPECT_EQ(Call("noSuchMethod").kind, MethodReply::Kind::kNotImplemented);
  const MethodReply folders = Call("knownFolders");
  ASSERT_TRUE(engine::AsMap(folders.value));
  EXPECT_TRUE(engine::GetString(*engine::AsMap(folders.value), "pictures"));

  // The map is copied because the reply it lives in is gone when the lambda returns. Each call
  // asks the plugin afresh.
  auto status = [&] { return *engine::AsMap(Call("virtualCameraStatus").value); };
  EncodableMap s = status();
  EXPECT_EQ(engine::GetBool(s, "installed"), false);
  EXPECT_EQ(engine::GetBool(s, "enabled"), true);
  EXPECT_EQ(engine::GetBool(s, "active"), false);
  // -1 stands for no write so far, which an age of 0 could not express.
  EXPECT_EQ(engine::GetInt(s, "lastWriteAgeMs"), -1);
  const std::string key = "SOFTWARE\\Classes\\CLSID\\{A1B2C3D4-5E6F-4A7B-8C9D-E0F1A2B3C4D5}\\InprocServer32";
  const fs::path library = env_.dir() / "libQELVirtualCamera.so";
  {
    // The admin identity lasts only for this block, where the machine-wide hive is written; the
    // status is then read without it.
    testing_support::EnvGuard admin("QEL_IDENTITY", "admin");
    ASSERT_TRUE(platform::WriteString(platform::Hive::LocalMachine, key, "", library.string()));
  }
  EXPECT_EQ(engine::GetBool(status(), "installed"), false) << "the file is missing";
  // The content does not matter: one byte is enough, so the status looks for the registered file
  // without loading it.
  std::ofstream(library) << "x";
  EXPECT_EQ(engine::GetBool(status(), "installed"), true);
}

}  // namespace
