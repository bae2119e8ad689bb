// The emulator's camera commands against a host scripted here from the emulator's primitives:
// the device answers a start with its reports and a stream under the camera key, follows modes,
// controls and facing, keeps the recording and photo messages and puts photos back together.
#include "tests/camera_e2e/test_camera_port.h"
#include "tests/emulator/device_emulator.h"
#include "tests/emulator/media/camera/camera_peer.h"
#include "tests/emulator/media/camera/counter_pattern.h"
#include "tests/emulator/media/video_decoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

namespace {

using namespace emu;
using Json = nlohmann::ordered_json;
using camera_test::TestCameraPort;
using emu::media::CameraPeer;

// Sleeps 10 ms between tries, so the default of 20000 allows 2000 sleeps; the time cond itself
// takes comes on top. The last call after the loop counts a condition that turned true during the
// final sleep.
bool Eventually(const std::function<bool()>& cond, int ms = 20000) {
  for (int i = 0; i < ms / 10 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

// The host's side of a known device's authentication, then sealed lines both ways.
class ScriptedHost {
 public:
  ScriptedHost() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port asks the kernel for any free one, which getsockname reads back below.
    // Listening starts here, so a device can connect before authenticate() accepts it.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ScriptedHost() {
    if (fd_ >= 0) ::close(fd_);
    ::close(lfd_);
  }
  uint16_t port() const { return port_; }

  // Accepts the device and runs AUTH2 to its end; the session's keys.
  std::optional<KeySchedule> authenticate() {
    // Blocks without a time limit, so the device must already have been told to connect; the reads
    // after it do time out.
    fd_ = ::accept(lfd_, nullptr, nullptr);
    if (readLine().rfind("HELLO:", 0) != 0) return std::nullopt;
    send("WELCOME");
    const SigningKey me = SigningKey::generate();
    const Bytes eph = randomBytes(32);
    // The same fields are sent to the device and hashed into the transcript, so both must come
    // from this one object.
    HelloFields h{me.id(), "pc", me.pk, x25519Base(eph), randomBytes(16)};
    Json hello{{"v", 2}, {"hostId", h.hostId}, {"hostName", h.hostName}, {"pk", base64(h.pk)}, {"e", base64(h.e)},
               {"n", base64(h.n)}};
    send("CMD:AUTH2_HELLO:" + hello.dump());
    const std::string line = readLine();
    if (line.rfind("CMD:AUTH2_PROOF:", 0) != 0) return std::nullopt;
    const Json p = Json::parse(line.substr(16));
    ProofFields pf{p["id"], p["name"], *unbase64(p["pk"]), *unbase64(p["e"]), *unbase64(p["n"]), true, false};
    // The transcript covers both sides' fields and feeds the key schedule as well as the
    // signature, so a field the two sides see differently leaves them with different keys.
    const Bytes t = transcriptHash(h, pf);
    KeySchedule ks(*x25519(eph, pf.e), t);
    Json ok{{"sig", base64(me.sign(signedMessage('H', t)))}, {"fin", base64(ks.finished('H'))}};
    send("CMD:AUTH2_OK:" + ok.dump());
    // Each direction has its own key and direction constant. Both objects must exist before the
    // next read, because the device's closing AUTH2_FIN already arrives sealed.
    toDevice_ = std::make_unique<Sealer>(ks.key(Purpose::controlHostToTablet), kDirHostToDevice);
    fromDevice_ = std::make_unique<Opener>(ks.key(Purpose::controlTabletToHost), kDirDeviceToHost);
    if (nextCommand().rfind("AUTH2_FIN:", 0) != 0) return std::nullopt;
    return ks;
  }
  // Needs authenticate() to have got as far as making toDevice_, which is null until then.
  void command(const std::string& text) { send("ENC:" + base64(toDevice_->seal("CMD:" + text))); }
  // The next sealed command of the device (its text after "CMD:"); "" on a time-out or a fault.
  std::string nextCommand() {
    const std::string line = readLine();
    const auto frame = line.rfind("ENC:", 0) == 0 ? unbase64(line.substr(4)) : std::nullopt;
    Bytes plain;
    if (!frame || fromDevice_->open(*frame, plain) != Opener::Result::ok || plain.rfind("CMD:", 0) != 0) return "";
    return plain.substr(4);
  }
  // The next command with that prefix, skipping others.
  std::string nextWith(const std::string& prefix) {
    // Skipped commands are consumed and lost to later calls. An empty result ends the search at
    // once, so a time-out is not waited out 50 times.
    for (int i = 0; i < 50; ++i) {
      const std::string c = nextCommand();
      if (c.empty() || c.rfind(prefix, 0) == 0) return c;
    }
    return "";
  }

 private:
  // The extra byte in the length is the newline. MSG_NOSIGNAL turns a write to a closed connection
  // into an error instead of a signal that would end the test process.
  void send(const std::string& line) { ::send(fd_, (line + "\n").data(), line.size() + 1, MSG_NOSIGNAL); }
  // TCP may deliver half a line or several at once, so whatever follows the newline stays in buf_
  // for the next call. The 10 s limit starts again with each receive; time-out, error and close
  // all give "".
  std::string readLine() {
    for (;;) {
      const auto pos = buf_.find('\n');
      if (pos != std::string::npos) {
        std::string l = buf_.substr(0, pos);
        buf_.erase(0, pos + 1);
        return l;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return "";
      char tmp[4096];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return "";
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  int lfd_ = -1, fd_ = -1;
  uint16_t port_ = 0;
  std::string buf_;
  std::unique_ptr<Sealer> toDevice_;
  std::unique_ptr<Opener> fromDevice_;
};

TEST(CameraPeer, AnswersTheHostsCameraCommandsAndKeepsWhatItIsTold) {
  ScriptedHost host;
  DeviceOptions o;
  o.known = true;
  o.pair = false;
  DeviceEmulator dev(o);
  media::CameraPeerOptions co;
  // The size and rate come back as "cur" in the first modes report, and the final 7 is the frame
  // number read from the first picture. The codec gives way to the h265 that the host's start
  // command names.
  co.encoder = {"h264", 320, 180, 30, 15, 100, true, 7};
  co.rot = 90;
  auto cam = std::make_unique<CameraPeer>(dev, co);
  ASSERT_TRUE(dev.connectTo(host.port()));
  const auto keys = host.authenticate();
  ASSERT_TRUE(keys);
  // Can only be made now, since it opens frames under a key of the finished session.
  TestCameraPort port(keys->key(Purpose::camera));

  // The device's own requests.
  cam->DeclareCodecs(true);
  cam->RequestStart();
  // nextCommand rather than nextWith, so an unexpected command in between fails the test too.
  EXPECT_EQ(host.nextCommand(), "SCREEN_CAPS:camh265=1");
  EXPECT_EQ(host.nextCommand(), "START_CAMERA_STREAM");

  host.command("CHANNEL_PORTS:screen=1,cursor=2,camera=" + std::to_string(port.port()) + ",audio=4");
  host.command("CAMERA_QUALITY:150");
  host.command("START_CAMERA_STREAM:h265");
  EXPECT_EQ(host.nextCommand(), R"(CAMERA_CAPS:{"zoomMin":1.0,"zoomMax":8.0,"flash":true,"afRegions":true,"autoFocus":true})");
  EXPECT_EQ(host.nextCommand(),
            R"(CAMERA_MODES:{"sizes":[[640,360],[1280,720],[1920,1080]],"fps":[15,30,60],"cur":{"w":320,"h":180,"fps":30},"rot":90,"mirror":false,"facing":"back"})");
  EXPECT_EQ(host.nextCommand(),
            R"(CAMERA_LENSES:{"lenses":[{"key":"0","zoom":1.0,"maxW":3840,"maxH":2160,"ratio":1.0},{"key":"2","zoom":0.6,"maxW":1920,"maxH":1080,"ratio":0.6}]})");
  // The reports above answer the start command, which was sent last, so the port and quality
  // commands before it have been handled by now.
  EXPECT_EQ(cam->codec(), "h265");
  EXPECT_EQ(cam->quality(), 150);
  EXPECT_EQ(cam->cameraPort(), port.port());

  // The stream opens under the camera key and starts with a key frame of the codec asked for.
  ASSERT_TRUE(Eventually([&] { return port.seen().units.size() >= 3; }));
  EXPECT_TRUE(media::HasParameterSetsAndKeyFrame(port.seen().units[0], "h265"));
  media::VideoDecoder dec("h265");
  // A fresh decoder gets this one unit alone, so a picture comes out only if the unit needs
  // nothing before it.
  const auto pics = dec.Decode(port.seen().units[0]);
  ASSERT_EQ(pics.size(), 1u);
  const auto first = media::ReadCounter(pics[0].rgb.data(), pics[0].width, pics[0].height, pics[0].width * 3, 3);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->counter, 7u) << "the first frame number";

  host.command(R"(CAMERA_RECONFIG:{"w":640,"h":360,"fps":15})");
  EXPECT_EQ(host.nextWith("CAMERA_MODES:"),
            R"(CAMERA_MODES:{"sizes":[[640,360],[1280,720],[1920,1080]],"fps":[15,30,60],"cur":{"w":640,"h":360,"fps":15},"rot":90,"mirror":false,"facing":"back"})");
  // The modes report tells what was set, not what is being sent, so the sender's own figures are
  // polled.
  ASSERT_TRUE(Eventually([&] { return cam->senderStats()->width == 640 && cam->senderStats()->fps == 15; }));
  host.command(R"(CAMERA_CTRL:{"zoom":0.6,"panX":0.0,"panY":0.0,"flash":true,"afRect":[0.1,0.2,0.3,0.4],"afLock":true})");
  EXPECT_EQ(host.nextWith("CAMERA_STATE:"),
            R"(CAMERA_STATE:{"zoom":0.6,"panX":0.0,"panY":0.0,"flash":true,"afRect":[0.1,0.2,0.3,0.4],"afLock":true})");
  host.command("CAMERA_FACING:front");
  const std::string modes = host.nextWith("CAMERA_MODES:");
  EXPECT_NE(modes.find(R"("mirror":true,"facing":"front")"), std::string::npos) << modes;
  host.command("CAMERA_LENS:2");
  // The text is not needed; waiting for this report ensures the lens command was handled before
  // lens() is read.
  host.nextWith("CAMERA_MODES:");
  EXPECT_EQ(cam->lens(), "2");
  EXPECT_EQ(cam->facing(), "front");

  // Recording and photo messages.
  host.command("CAMERA_SAVE_TARGET:both");
  host.command("CAMERA_RECORD_STATE:recording:pc:QEL_20261218_101010.mp4");
  // The message holds colons of its own, so the result is expected back whole, unlike the record
  // state, which is split into three fields.
  host.command("CAMERA_RECORD_RESULT:ok:máy tính: /home/u/Videos/QEL/QEL_20261218_101010.mp4");
  host.command("CAMERA_SHOT_RESULT:fail:Camera chưa bật");
  std::string jpeg = randomBytes(100000);
  host.command("CAMERA_PHOTO_BEGIN:QEL_1.jpg:100000");
  // 100000 bytes go as 49152, 49152 and 1696, each piece encoded by itself. Random content makes a
  // lost or swapped piece show in the comparison below.
  for (size_t off = 0; off < jpeg.size(); off += 49152) host.command("CAMERA_PHOTO_DATA:" + base64(jpeg.substr(off, 49152)));
  host.command("CAMERA_PHOTO_END:QEL_1.jpg");
  // One whose size does not check out is not kept.
  host.command("CAMERA_PHOTO_BEGIN:QEL_2.jpg:5");
  // Four bytes against the five announced: this photo must add to brokenPhotos() and not to
  // photos().
  host.command("CAMERA_PHOTO_DATA:" + base64("abcd"));
  host.command("CAMERA_PHOTO_END:QEL_2.jpg");
  host.command("STOP_CAMERA_STREAM");
  // The stop was sent last, so once it is counted all the messages before it have been handled and
  // the checks below need no polling.
  ASSERT_TRUE(Eventually([&] { return cam->stops() == 1; }));
  EXPECT_FALSE(cam->streaming());
  EXPECT_EQ(cam->saveTarget(), "both");
  EXPECT_EQ(cam->recordStates(), (std::vector<std::vector<std::string>>{{"recording", "pc", "QEL_20261218_101010.mp4"}}));
  EXPECT_EQ(cam->recordResults(), std::vector<std::string>{"ok:máy tính: /home/u/Videos/QEL/QEL_20261218_101010.mp4"});
  EXPECT_EQ(cam->shotResults(), std::vector<std::string>{"fail:Camera chưa bật"});
  ASSERT_EQ(cam->photos().size(), 1u);
  EXPECT_EQ(cam->photos()[0].first, "QEL_1.jpg");
  EXPECT_EQ(cam->photos()[0].second, jpeg);
  EXPECT_EQ(cam->brokenPhotos(), 1);

  // The device's other requests.
  cam->Shot();
  cam->Record("start");
  cam->Unavailable("background");
  // nextWith passes over reports still unread from the steps above; the two requests after it must
  // then follow directly.
  EXPECT_EQ(host.nextWith("CAMERA_SHOT"), "CAMERA_SHOT");
  EXPECT_EQ(host.nextCommand(), "CAMERA_RECORD:start");
  EXPECT_EQ(host.nextCommand(), "CAMERA_UNAVAILABLE:background");
  // Ends the peer while the port is still there; port is declared later and would otherwise be
  // destroyed first.
  cam.reset();
}

}  // namespace
