// The channel "com.qel/audio_caster" driven as the application layer drives it: casts of the
// stand-in engine's outputs to a device reading the sealed stream on loopback, the header and
// its repeats, the default output moved and put back, the virtual speaker shown and hidden on
// the plugin's clock, format negotiation, volumes, the equaliser and the levels.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "host/media/audio/driver/audio_driver_client.h"
#include "platform/audio/audio_client.h"
#include "platform/audio/audio_endpoints.h"
#include "platform/audio/standin_controls.h"
#include "platform/desktop/pointer/input_injection.h"
#include "tests/audio_cast/cast_fixture.h"
#include "tests/support/audio_apps.h"

namespace {

using namespace cast_test;
using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;
namespace audio = platform::audio;

std::string DefaultOutput() {
  platform::ComScope com(platform::Apartment::Sta);
  return platform::GetDefaultEndpointId(platform::Flow::Render, platform::Role::Console).value_or("");
}

class CasterTest : public ::testing::Test {
 protected:
  CasterTest() { speakers_ = DefaultOutput(); }
  ~CasterTest() override { player_.Stop(); }

  // Plays the tone into the endpoint and reads the cast until `seconds` of it arrived.
  Tone CastTone(CastReader& reader, const std::string& endpoint, double hz, double dbfs, double seconds = 1.0) {
    // Polling with a 100 ms buffer: a loaded machine does not make the player's own gaps.
    EXPECT_TRUE(player_.PlaySine(endpoint, hz, dbfs, false)) << player_.error();
    return WaitTone(reader, seconds);
  }

  PluginRig rig_;
  std::string speakers_;
  audio_apps::Player player_;
};

TEST_F(CasterTest, ToneOfTheDefaultOutputArrivesSealedAfterAHeader) {
  const auto [ok, status] = rig_.CallOkStatus("startCast", CastArgs());
  ASSERT_TRUE(ok) << status;
  EXPECT_EQ(status, "Speakers (stand-in) (48000Hz 2ch -> gui 48000Hz/16bit/2ch)  [QEL Speaker: driver chua cai]");
  EXPECT_TRUE(rig_.Call("isCasting").value == EncodableValue(true));
  CastReader reader(rig_.plugin().boundPort(), kKey);
  ASSERT_TRUE(reader.connected());

  const Tone t = CastTone(reader, speakers_, 1000, -6);
  EXPECT_NEAR(t.hz, 1000, 2);
  EXPECT_NEAR(t.dbfs, -6, 0.5);
  const auto frames = reader.frames();
  ASSERT_FALSE(frames.empty());
  const auto first = JoinHeader(frames);
  ASSERT_TRUE(first) << "a receiver gets the header first";
  EXPECT_EQ(first->version, 1);
  EXPECT_EQ(first->rate, 48000);
  EXPECT_EQ(first->bits, 16);
  EXPECT_EQ(first->channels, 2);
  EXPECT_EQ(first->codingMode, 0);
  EXPECT_EQ(first->parameter, 0);
  EXPECT_EQ(reader.openFailures(), 0);
  // Also in the stream for the new receiver (and every second, see the join test).
  EXPECT_GE(HeaderIndexes(frames).size(), 2u);

  // The meter: a sine at -6 dBFS has an RMS of about -9 dBFS.
  const std::vector<double> list = SteadyLevels(rig_, player_, [](const std::vector<double>& l) {
    return l.size() == 114u && std::abs(l[0] + 9.0) <= 0.6 && std::abs(l[1] + 6.0) <= 0.6;
  });
  ASSERT_EQ(list.size(), 114u);
  EXPECT_NEAR(list[0], -9.0, 0.6);
  EXPECT_NEAR(list[1], -6.0, 0.6);

  rig_.Call("stopCast");
  EXPECT_TRUE(rig_.Call("isCasting").value == EncodableValue(false));
  EXPECT_TRUE(Eventually([&] { return reader.ended(); }));
  const std::string log = rig_.LogText();
  EXPECT_NE(log.find("[audio] transport: TCP 0"), std::string::npos) << log;
  EXPECT_NE(log.find("[audio] dang phat tren :"), std::string::npos);
  EXPECT_NE(log.find("[audio] StopCast"), std::string::npos);
}

// An endpoint id that is gone: the default output can't be moved to it, and the default output
// is captured and named instead.
TEST_F(CasterTest, AGoneEndpointCapturesTheDefaultOutput) {
  const auto [ok, status] = rig_.CallOkStatus("startCast", CastArgs({{"deviceId", EncodableValue("{gone}")}}));
  ASSERT_TRUE(ok) << status;
  EXPECT_EQ(status, "Speakers (stand-in) (48000Hz 2ch -> gui 48000Hz/16bit/2ch)  [QEL Speaker: driver chua cai]");
  EXPECT_NE(rig_.LogText().find("[audio] doi output mac dinh Windows -> loa ao: THAT BAI"), std::string::npos);
  EXPECT_EQ(DefaultOutput(), speakers_);
  rig_.Call("stopCast");
  EXPECT_EQ(rig_.LogText().find("[audio] tra output mac dinh Windows ve thiet bi cu"), std::string::npos);
}

TEST_F(CasterTest, KeyIsCheckedAndAShortOneLeavesTheRunningCastAlone) {
  const auto noKey = rig_.Call("startCast", Args({{"transport", EncodableValue("tcp")}}));
  EXPECT_EQ(noKey.code, "no_key");
  ASSERT_TRUE(rig_.CallOkStatus("startCast", CastArgs()).first);
  const uint16_t port = rig_.plugin().boundPort();
  const auto shortKey = rig_.Call("startCast", CastArgs({{"key", EncodableValue(std::vector<uint8_t>(31, 1))}}));
  EXPECT_EQ(shortKey.code, "no_key");
  EXPECT_EQ(shortKey.message, "startCast can key (32 byte)");
  EXPECT_TRUE(rig_.Call("isCasting").value == EncodableValue(true));
  EXPECT_EQ(rig_.plugin().boundPort(), port);
  EXPECT_NE(rig_.LogText().find("[audio] startCast THIEU khoa ma hoa -> tu choi"), std::string::npos);

  // A device with another key opens nothing.
  CastReader wrong(port, Bytes(32, '\x11'));
  ASSERT_TRUE(wrong.connected());
  EXPECT_TRUE(Eventually([&] { return wrong.openFailures() >= 3; }));
  EXPECT_EQ(wrong.count(), 0u);
}

TEST_F(CasterTest, UnsupportedFormatsFallBackOrAreRefused) {
  struct Case {
    int rate, bits, channels;
    int wantRate, wantBits, wantChannels;
  };
  const Case cases[] = {{22050, 16, 2, 48000, 16, 2},
                        {48000, 20, 2, 48000, 16, 2},
                        {44100, 24, 1, 44100, 24, 1},
                        {96000, 16, 3, 48000, 16, 2}};
  for (const auto& c : cases) {
    ASSERT_TRUE(rig_.CallOkStatus("startCast", CastArgs({{"sampleRate", EncodableValue(int32_t(c.rate))},
                                                         {"bits", EncodableValue(int64_t(c.bits))},
                                                         {"channels", EncodableValue(int32_t(c.channels))}}))
                    .first);
    CastReader reader(rig_.plugin().boundPort(), kKey);
    ASSERT_TRUE(reader.WaitFrames(2));
    const auto h = JoinHeader(reader.frames());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->rate, c.wantRate) << c.rate << "/" << c.bits << "/" << c.channels;
    EXPECT_EQ(h->bits, c.wantBits);
    EXPECT_EQ(h->channels, c.wantChannels);
  }
  EXPECT_NE(rig_.LogText().find("[audio] dinh dang khong ho tro (22050Hz/16bit/2ch) -> ve 48k/16/stereo"),
            std::string::npos);
  rig_.Call("stopCast");
  EXPECT_EQ(rig_.CallOkStatus("setFormat", Args({{"bits", EncodableValue(int32_t(20))}})),
            std::make_pair(false, std::string("dinh dang khong ho tro")));
}

// A format change reaches the running cast: the next frame is the new header.
TEST_F(CasterTest, SetFormatRestartsTheSourceBehindANewHeader) {
  ASSERT_TRUE(rig_.CallOkStatus("startCast", CastArgs()).first);
  CastReader reader(rig_.plugin().boundPort(), kKey);
  ASSERT_TRUE(reader.WaitFrames(3));
  const auto [ok, status] = rig_.CallOkStatus(
      "setFormat", Args({{"sampleRate", EncodableValue(int32_t(44100))}, {"bits", EncodableValue(int32_t(24))}}));
  ASSERT_TRUE(ok) << status;
  EXPECT_NE(status.find("-> gui 44100Hz/24bit/2ch"), std::string::npos) << status;
  const Tone t = CastTone(reader, speakers_, 1000, -6, 0.5);
  EXPECT_NEAR(t.hz, 1000, 2);
  EXPECT_NEAR(t.dbfs, -6, 0.5);
  const StreamHeader h = MeasureTone(reader.frames()).header;
  EXPECT_EQ(h.rate, 44100);
  EXPECT_EQ(h.bits, 24);
  // Every frame after the new header is 24-bit stereo: a whole number of 6-byte frames.
  const auto frames = reader.frames();
  const size_t last = HeaderIndexes(frames).back();
  for (size_t i = last + 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].size() % 6, 0u);
  EXPECT_NE(rig_.LogText().find("[audio] doi dinh dang OK: "), std::string::npos);
}

TEST_F(CasterTest, AJoiningReceiverGetsAHeaderBeforeTheNextPcm) {
  ASSERT_TRUE(rig_.CallOkStatus("startCast", CastArgs()).first);
  const uint16_t port = rig_.plugin().boundPort();
  CastReader a(port, kKey);
  ASSERT_TRUE(a.WaitFrames(5));
  CastReader c(port, kKey);
  // The join frame first; then the header the cast sends in the stream once it sees one more
  // receiver, within the next few frames (not a second later).
  ASSERT_TRUE(c.WaitFrames(5));
  EXPECT_TRUE(JoinHeader(c.frames()));
  const auto joined = HeaderIndexes(c.frames());
  ASSERT_GE(joined.size(), 2u);
  EXPECT_LE(joined[1], 3u);
  // One that leaves does not make a header: from then on the other sees headers a second apart
  // only (about 100 frames of 10 ms).
  ASSERT_TRUE(a.WaitFrames(a.count() + 20));
  const size_t closedAt = a.count();
  c.Close();
  ASSERT_TRUE(a.WaitFrames(closedAt + 250));
  const auto frames = a.frames();
  std::vector<size_t> later;
  for (size_t i : HeaderIndexes(frames))
    if (i >= closedAt) later.push_back(i);
  ASSERT_GE(later.size(), 2u);
  for (size_t i = 1; i < later.size(); ++i) EXPECT_GE(later[i] - later[i - 1], 50u);
}

// A port another program holds gives a free one, named in the reply; a server that cannot
// start at all fails the cast with its reason.
TEST_F(CasterTest, ATakenPortMovesAndAServerThatCannotStartFailsTheCast) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const int taken = ntohs(sa.sin_port);
  host::AudioCastPort() = taken;
  const MethodReply reply = rig_.Call("startCast", CastArgs());
  const EncodableMap* map = engine::AsMap(reply.value);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at(EncodableValue("ok")), EncodableValue(true));
  const uint16_t moved = rig_.plugin().boundPort();
  EXPECT_NE(moved, taken);
  EXPECT_NE(moved, 0);
  EXPECT_EQ(map->at(EncodableValue("port")), EncodableValue(int32_t(moved)));
  CastReader reader(moved, kKey);
  EXPECT_TRUE(reader.WaitFrames(2));
  reader.Close();
  rig_.Call("stopCast");
  ::close(fd);

  // Without a peer address on TCP the server refuses: the reason is the answer, no port.
  host::AudioCastPort() = 0;
  const MethodReply refused = rig_.Call("startCast", CastArgs({{"peerIp", EncodableValue()}}));
  const EncodableMap* r = engine::AsMap(refused.value);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at(EncodableValue("ok")), EncodableValue(false));
  EXPECT_NE(r->at(EncodableValue("status")).get_if<std::string>()->find("no allowed peer"), std::string::npos);
  EXPECT_EQ(r->at(EncodableValue("port")), EncodableValue(int32_t(0)));
  EXPECT_TRUE(rig_.Call("isCasting").value == EncodableValue(false));
}

TEST_F(CasterTest, APortGivenOnceServesLaterCastsToo) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);
  ::close(fd);
  ASSERT_TRUE(rig_.CallOkStatus("startCast", CastArgs({{"port", EncodableValue(int32_t(port))}})).first);
  EXPECT_EQ(rig_.plugin().boundPort(), port);
  rig_.Call("stopCast");
  ASSERT_TRUE(rig_.CallOkStatus("startCast", CastArgs()).first);
  EXPECT_EQ(rig_.plugin().boundPort(), port);
  // A 64-bit port is not taken.
  rig_.Call("stopCast");
  host::AudioCastPort() = 0;
  ASSERT_TRUE(rig_.CallOkStatus("startCast", CastArgs({{"port", EncodableValue(int64_t(port))}})).first);
  EXPECT_NE(rig_.plugin().boundPort(), port);
}

TEST_F(CasterTest, EqualiserSettingsShapeTheCastSound) {
  // +12 dB on the 1 kHz band (the gain list clamps 20 to 12); an integer entry counts as 0.
  rig_.Call(
      "setEq",
      Args({{"enabled", EncodableValue(true)},
            {"gains", EncodableValue(EncodableList{EncodableValue(int32_t(5)), EncodableValue(0.0), EncodableValue(0.0),
                                                   EncodableValue(0.0), EncodableValue(0.0), EncodableValue(20.0)})}}));
  ASSERT_TRUE(rig_.CallOkStatus("startCast", CastArgs()).first);
  CastReader reader(rig_.plugin().boundPort(), kKey);
  Tone t = CastTone(reader, speakers_, 1000, -24);
  EXPECT_NEAR(t.dbfs, -12, 0.5);
  // Off again (a list of 64-bit floats this time): the tone keeps its level.
  rig_.Call("setEq",
            Args({{"enabled", EncodableValue(false)}, {"gains", EncodableValue(std::vector<double>(10, 6.0))}}));
  player_.Stop();
  rig_.Call("stopCast");
  ASSERT_TRUE(rig_.CallOkStatus("startCast", CastArgs()).first);
  CastReader again(rig_.plugin().boundPort(), kKey);
  t = CastTone(again, speakers_, 1000, -24);
  EXPECT_NEAR(t.dbfs, -24, 0.5);
}

TEST_F(CasterTest, OutputVolumeOfTheCapturedEndpointAndTheSoundBeforeIt) {
  EXPECT_TRUE(rig_.Call("getOutVolume").value == EncodableValue(int32_t(-1)));
  EXPECT_TRUE(rig_.Call("setOutVolume", Args({{"percent", EncodableValue(int32_t(40))}})).value ==
              EncodableValue(false));
  ASSERT_TRUE(rig_.CallOkStatus("startCast", CastArgs({{"deviceId", EncodableValue(speakers_)}})).first);
  auto volume = [&] {
    audio::StandInEndpoint e;
    EXPECT_TRUE(audio::GetStandInEndpoint(speakers_, &e));
    return std::make_pair(e.volume, e.muted);
  };
  EXPECT_TRUE(rig_.Call("setOutVolume", Args({{"percent", EncodableValue(int32_t(0))}})).value == EncodableValue(true));
  EXPECT_EQ(volume(), std::make_pair(0.0f, true));
  EXPECT_TRUE(rig_.Call("setOutVolume", Args({{"percent", EncodableValue(29.6)}})).value == EncodableValue(true));
  EXPECT_NEAR(volume().first, 0.30f, 1e-6);
  EXPECT_FALSE(volume().second);
  EXPECT_TRUE(rig_.Call("getOutVolume").value == EncodableValue(int32_t(30)));
  // Bad values are refused before any conversion; a huge one is full volume.
  for (const EncodableValue& bad : {EncodableValue(std::nan("")), EncodableValue(-5.0), EncodableValue(int32_t(-5)),
                                    EncodableValue(INFINITY), EncodableValue(int64_t(50)), EncodableValue("50")})
    EXPECT_TRUE(rig_.Call("setOutVolume", Args({{"percent", bad}})).value == EncodableValue(false));
  EXPECT_NEAR(volume().first, 0.30f, 1e-6);
  EXPECT_TRUE(rig_.Call("setOutVolume", Args({{"percent", EncodableValue(1e300)}})).value == EncodableValue(true));
  EXPECT_EQ(volume(), std::make_pair(1.0f, false));

  // The cast takes the sound before the endpoint's volume: at 30 % the tone keeps its level.
  rig_.Call("setOutVolume", Args({{"percent", EncodableValue(int32_t(30))}}));
  CastReader reader(rig_.plugin().boundPort(), kKey);
  const Tone t = CastTone(reader, speakers_, 1000, -6);
  EXPECT_NEAR(t.dbfs, -6, 0.5);
  rig_.Call("stopCast");
  EXPECT_TRUE(rig_.Call("getOutVolume").value == EncodableValue(int32_t(-1)));
}

TEST_F(CasterTest, VolumeDisplayIsShownWithTwoStrokesThatCancelOut) {
  namespace desk = platform::desktop;
  desk::ResetInjection();
  desk::RecordInjectedInput(true);
  auto strokes = [] {
    std::vector<std::pair<uint16_t, bool>> out;  // key, released
    for (const auto& in : desk::TakeInjectedInput()) {
      EXPECT_EQ(in.kind, desk::InjectedInput::Kind::kKeyboard);
      EXPECT_EQ(in.keys.size(), 4u) << "one call";
      for (const auto& k : in.keys) out.push_back({k.virtualKey, (k.flags & desk::kKeyEventKeyUp) != 0});
    }
    return out;
  };
  const std::vector<std::pair<uint16_t, bool>> upDown = {
      {desk::kVkVolumeUp, false}, {desk::kVkVolumeUp, true}, {desk::kVkVolumeDown, false}, {desk::kVkVolumeDown, true}};
  const std::vector<std::pair<uint16_t, bool>> downUp = {
      {desk::kVkVolumeDown, false}, {desk::kVkVolumeDown, true}, {desk::kVkVolumeUp, false}, {desk::kVkVolumeUp, true}};
  // Idle: taken as 50 %.
  EXPECT_TRUE(rig_.Call("showVolumeOsd").value == EncodableValue(true));
  EXPECT_EQ(strokes(), upDown);
  // At full volume the first stroke goes down.
  ASSERT_TRUE(rig_.CallOkStatus("startCast", CastArgs({{"deviceId", EncodableValue(speakers_)}})).first);
  rig_.Call("setOutVolume", Args({{"percent", EncodableValue(int32_t(100))}}));
  EXPECT_TRUE(rig_.Call("showVolumeOsd").value == EncodableValue(true));
  EXPECT_EQ(strokes(), downUp);
  rig_.Call("setOutVolume", Args({{"percent", EncodableValue(int32_t(99))}}));
  EXPECT_TRUE(rig_.Call("showVolumeOsd").value == EncodableValue(true));
  EXPECT_EQ(strokes(), upDown);
  desk::InjectionFaults faults;
  faults.sendInputFails = true;
  desk::SetInjectionFaults(faults);
  EXPECT_TRUE(rig_.Call("showVolumeOsd").value == EncodableValue(false));
  desk::ResetInjection();
}

// Stops while the device has stopped reading: within the send wait however long that is.
TEST(CasterStopTest, StopCastReturnsWhenTheReceiverStopsReading) {
  PluginRig rig(std::chrono::hours(1));
  audio_apps::Player player;
  ASSERT_TRUE(rig.CallOkStatus("startCast", CastArgs()).first);
  CastReader reader(rig.plugin().boundPort(), kKey, 4096);
  ASSERT_TRUE(reader.WaitFrames(2));
  reader.Pause();
  ASSERT_TRUE(player.PlaySine(DefaultOutput(), 1000, -6, false));
  // Enough sound for the socket buffers to fill.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    rig.plugin().StopCast();
    stopped = true;
  });
  const bool quick = Eventually([&] { return stopped.load(); }, 10000);
  if (!quick) reader.Close();  // lets a sender stuck on the socket go
  stop.join();
  EXPECT_TRUE(quick) << "stopCast waited on the device";
}

}  // namespace
