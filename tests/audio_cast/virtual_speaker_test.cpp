// Casts through "QEL Speaker": the driver shows it, the cast makes it the default output and
// reads it straight from the driver (or by loopback when the driver cannot), agrees its format,
// puts the old default back and hides the speaker 120 s after the cast, on the plugin's clock.
// Also the cast over the USB mux and a source that dies mid-cast.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "host/links/mux/mux_link.h"
#include "platform/audio/audio_client.h"
#include "platform/audio/audio_endpoints.h"
#include "platform/audio/standin_controls.h"
#include "tests/audio_cast/cast_fixture.h"
#include "tests/mux/mux_fixture.h"
#include "tests/support/audio_apps.h"
#include "tests/support/qt_app.h"

namespace {

using namespace cast_test;
using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
namespace audio = platform::audio;

// Asks the system afresh at each call, so a test sees the default as the last cast or stop left
// it. No default output gives an empty string, which equals no real endpoint id.
std::string DefaultOutput() {
  platform::ComScope com(platform::Apartment::Sta);
  return platform::GetDefaultEndpointId(platform::Flow::Render, platform::Role::Console).value_or("");
}

// Tells whether the endpoint is among the outputs at this moment. Since the hidden speaker drops
// out of that list, the tests use this to judge showing and hiding.
bool Listed(const std::string& id) {
  platform::ComScope com(platform::Apartment::Sta);
  for (const auto& e : platform::ListEndpoints(platform::Flow::Render))
    if (e.id == id) return true;
  return false;
}

// The search goes on one character after the last hit, so overlapping hits count too: "aa" in
// "aaa" is found at 0 and at 1 and gives 2. The tests use it to prove that a line was logged once
// and not merely at least once.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Plays a 1 kHz tone at -6 dBFS into the driver's speaker as 10 ms blocks of 48 kHz stereo,
// one per request, paced in real time.
class ToneFeeder {
 public:
  // The thread starts in the body, when driver_ and stop_ are already set. The driver is held by
  // reference and has to outlive the feeder; the tests keep the feeder as a local and the driver
  // in the fixture.
  explicit ToneFeeder(ScriptedAudioDriver& driver) : driver_(driver) {
    thread_ = std::thread([this] { Run(); });
  }
  // The flag goes up before the join, or the join would wait for ever. Run looks at it once a
  // turn, so the wait is about one short sleep.
  ~ToneFeeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Keeps a few blocks ahead of real time queued at the driver, so that a late wake-up of this
  // thread under load leaves no gap; sound nobody reads is lost, as a driver's would be.
  void Run() {
    const auto begin = std::chrono::steady_clock::now();
    uint64_t frame = 0, blocks = 0;
    while (!stop_) {
      // Whole 10 ms periods since the start, plus a lead of five. At 23 ms this is 2 + 5 = 7, so
      // blocks 0 to 6 have been made by then. Counting from a fixed start lets a late turn catch
      // up instead of drifting.
      const auto due = uint64_t((std::chrono::steady_clock::now() - begin) / std::chrono::milliseconds(10)) + 5;
      for (; blocks < due; ++blocks) {
        Bytes pcm;
        for (int i = 0; i < 480; ++i, ++frame) {
          // -6 dBFS is 10^(-6/20) = 0.501187 of full scale, a peak of about 16422. The frame
          // number runs on from block to block, so the sine has no step where two blocks meet.
          const int16_t v = static_cast<int16_t>(
              std::lrint(0.501187 * 32767 * std::sin(2 * std::numbers::pi * 1000 * double(frame) / 48000.0)));
          // Low byte first and the same sample on both channels: 480 frames of 4 bytes make a
          // block of 1920 bytes.
          for (int c = 0; c < 2; ++c) pcm.push_back(char(v & 0xFF)), pcm.push_back(char((v >> 8) & 0xFF));
        }
        // With five blocks waiting the new one is dropped, but blocks and frame have moved on, so
        // the tone stays on the clock. A dropped block causes no jump in phase either: 480 frames
        // hold exactly ten periods of 48 frames.
        if (driver_.queued() >= 5) continue;
        SpeakerBlock b;
        b.pcm = pcm;
        driver_.PushBlock(BuildBlock(b));
      }
      // Much shorter than a block of 10 ms, so the lead of five blocks is topped up long before it
      // is used.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ScriptedAudioDriver& driver_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Gives each test a plugin, a scripted driver and a player. The driver is not published here: a
// test that wants the speaker calls Publish, and FeedReads as well if the driver is to answer
// READ_SPEAKER.
class SpeakerTest : public ::testing::Test {
 protected:
  SpeakerTest() {
    audio::SetStandInArrivalDelayMs(20);
    // Taken before a cast can change the default, so this is the id that has to be back after
    // stopCast.
    speakers_ = DefaultOutput();
    speaker_ = audio::VirtualEndpointId(audio::VirtualEndpoint::Speaker);
  }
  // Playback ends before the members are destroyed, while the driver and the plugin it may be
  // playing into are still there.
  ~SpeakerTest() override { player_.Stop(); }
  // Looks the id up at the time of the call, inside its own COM scope, so a test can ask once the
  // cast has shown the speaker.
  std::string SpeakerId() {
    platform::ComScope com(platform::Apartment::Sta);
    return audio::VirtualEndpointId(audio::VirtualEndpoint::Speaker);
  }

  PluginRig rig_;
  ScriptedAudioDriver driver_;
  std::string speakers_;
  std::string speaker_;
  audio_apps::Player player_;
};

TEST_F(SpeakerTest, ReadStraightFromTheDriverWhileTheSpeakerIsTheDefaultOutput) {
  ASSERT_TRUE(driver_.Publish());
  driver_.FeedReads();
  // The tone runs before the cast starts, so the first requests of the source already find blocks
  // queued at the driver.
  ToneFeeder feeder(driver_);
  const auto [ok, status] = rig_.CallOkStatus("startCast", CastArgs({{"deviceId", EncodableValue("qel:speaker")}}));
  ASSERT_TRUE(ok) << status;
  EXPECT_EQ(
      status,
      "QEL Speaker - doc thang tu driver (-> gui 48000Hz/16bit/2ch)  [QEL Speaker: endpoint hien, thu QEL Speaker]");
  const std::string speaker = SpeakerId();
  ASSERT_FALSE(speaker.empty());
  // The cast has to move the default output to the speaker, or applications would go on playing to
  // the old device and the driver would have nothing to hand over.
  EXPECT_EQ(DefaultOutput(), speaker);

  CastReader reader(rig_.plugin().boundPort(), kKey);
  const Tone tone = WaitTone(reader, 1.0);
  // The level shows that the path from the driver to the decrypted stream applies no gain, and the
  // frequency that no frames are lost or resampled at a wrong rate.
  EXPECT_NEAR(tone.dbfs, -6, 0.5);
  EXPECT_NEAR(tone.hz, 1000, 2);
  EXPECT_TRUE(JoinHeader(reader.frames()));

  rig_.Call("stopCast");
  EXPECT_EQ(DefaultOutput(), speakers_);
  const std::string log = rig_.LogText();
  EXPECT_NE(log.find("[audio] thay QEL Speaker sau "), std::string::npos) << log;
  EXPECT_NE(log.find("[audio] doi output mac dinh Windows -> loa ao: OK"), std::string::npos);
  EXPECT_NE(log.find("[audio] dat Default Format loa ao 48000Hz/16bit -> mix 48000Hz sau "), std::string::npos);
  EXPECT_NE(log.find("[audio] QEL Speaker - doc thang tu driver"), std::string::npos);
  EXPECT_NE(log.find("[audio] tra output mac dinh Windows ve thiet bi cu"), std::string::npos);

  // Hidden 120 s after the cast, not before.
  EXPECT_EQ(rig_.timers().pending(), 1);
  // The two steps add up to 120,000 ms. The first stops 1 ms short and must leave the speaker
  // listed; the second reaches the limit and fires the timer.
  rig_.timers().Advance(119'999);
  EXPECT_TRUE(Listed(speaker));
  rig_.timers().Advance(1);
  EXPECT_FALSE(Listed(speaker));
  // The last visibility request at the driver has both words 0, so the speaker was hidden by way
  // of the driver.
  EXPECT_EQ(driver_.visibility().back(), std::make_pair(0u, 0u));
  EXPECT_NE(rig_.LogText().find("[audio] an QEL Speaker sau 120s khong phat"), std::string::npos);
  EXPECT_EQ(rig_.timers().pending(), 0);
}

TEST_F(SpeakerTest, AnOldDriverIsReadByLoopbackOfTheSpeaker) {
  ASSERT_TRUE(driver_.Publish());  // READ_SPEAKER unknown: error 1
  const auto [ok, status] = rig_.CallOkStatus("startCast", CastArgs({{"useQelSpeaker", EncodableValue(true)}}));
  ASSERT_TRUE(ok) << status;
  EXPECT_EQ(
      status,
      "QEL Speaker (48000Hz 2ch -> gui 48000Hz/16bit/2ch)  [loopback: driver loa ao ban cu (chua co READ_SPEAKER)]"
      "  [QEL Speaker: endpoint hien, thu QEL Speaker]");
  EXPECT_NE(rig_.LogText().find("[audio] doc thang loa ao khong duoc (driver loa ao ban cu (chua co READ_SPEAKER)) -> "
                                "WASAPI loopback"),
            std::string::npos);
  // An application plays into the default output, which is now the speaker.
  const std::string speaker = DefaultOutput();
  // The tone below is played into this endpoint. Were the default still the old output, the
  // loopback of the speaker would have nothing to capture and the test would fail later with a
  // less clear reason.
  ASSERT_EQ(speaker, SpeakerId());
  CastReader reader(rig_.plugin().boundPort(), kKey);
  ASSERT_TRUE(player_.PlaySine(speaker, 1000, -6, false)) << player_.error();
  const Tone tone = WaitTone(reader, 1.0);
  EXPECT_NEAR(tone.dbfs, -6, 0.5);
  EXPECT_NEAR(tone.hz, 1000, 2);
}

// Publish is not called, so the speaker cannot appear. The cast still succeeds, on the real
// default output, and the status tells the user why the speaker was not used.
TEST_F(SpeakerTest, WithoutTheDriverTheDefaultOutputIsCapturedByLoopback) {
  const auto [ok, status] = rig_.CallOkStatus("startCast", CastArgs({{"deviceId", EncodableValue("qel:speaker")}}));
  ASSERT_TRUE(ok) << status;
  EXPECT_EQ(status,
            "Speakers (stand-in) (48000Hz 2ch -> gui 48000Hz/16bit/2ch)  [QEL Speaker: driver chua cai, KHONG "
            "thay QEL Speaker -> thu mac dinh]");
  EXPECT_NE(rig_.LogText().find("ms van KHONG thay endpoint QEL Speaker"), std::string::npos);
  // With no speaker to switch to, the default must stay where it was; the player below relies on
  // that.
  EXPECT_EQ(DefaultOutput(), speakers_);
  CastReader reader(rig_.plugin().boundPort(), kKey);
  ASSERT_TRUE(player_.PlaySine(speakers_, 1000, -6, false));
  const Tone tone = WaitTone(reader, 0.5);
  EXPECT_NEAR(tone.dbfs, -6, 0.5);

  // The list offers only the real outputs.
  const auto devices = rig_.Call("listAudioDevices");
  const auto* list = devices.value.get_if<EncodableList>();
  ASSERT_TRUE(list);
  for (const auto& e : *list) EXPECT_NE(engine::GetString(*engine::AsMap(e), "id").value_or(""), "qel:speaker");
}

TEST_F(SpeakerTest, DevicesListStartsWithTheSpeakerWhenTheDriverIsThere) {
  ASSERT_TRUE(driver_.Publish());
  EXPECT_TRUE(rig_.Call("isAudioDriverPresent").value == EncodableValue(true));
  const auto reply = rig_.Call("listAudioDevices");
  const auto* list = reply.value.get_if<EncodableList>();
  ASSERT_TRUE(list);
  ASSERT_GE(list->size(), 2u);
  const EncodableMap& first = *engine::AsMap((*list)[0]);
  EXPECT_EQ(engine::GetString(first, "id").value_or(""), "qel:speaker");
  // The escapes are a UTF-8 dash. The space after them is needed: a hex escape runs on through
  // following hex digits, and the c of the next word is one.
  EXPECT_EQ(engine::GetString(first, "name").value_or(""),
            "QEL Virtual Audio Speaker (loa ao \xE2\x80\x94 chi tieng app ban route vao)");
  // The speaker comes first in the list although it is not the default; the flag belongs to the
  // real output that follows it.
  EXPECT_EQ(engine::GetBool(first, "isDefault"), std::optional<bool>(false));
  const EncodableMap& second = *engine::AsMap((*list)[1]);
  EXPECT_EQ(engine::GetString(second, "id").value_or(""), speakers_);
  EXPECT_EQ(engine::GetBool(second, "isDefault"), std::optional<bool>(true));
}

// 96 kHz on a speaker that the system keeps at 48 kHz: sent at 48 kHz, and not asked again.
TEST_F(SpeakerTest, ASpeakerHeldAtItsMixRateIsSentAtThatRateAndNotRetried) {
  ASSERT_TRUE(driver_.Publish());
  driver_.FeedReads();
  ToneFeeder feeder(driver_);
  // The speaker is shown by hand because the format hold is set on an existing endpoint, before
  // the first cast has a chance to ask for 96 kHz.
  ASSERT_EQ(audio::SetVirtualEndpointPresent(audio::VirtualEndpoint::Speaker, true), platform::S_OK);
  const std::string speaker = SpeakerId();
  // The endpoint arrives after a delay, 20 ms in this fixture, so a successful call above does not
  // yet mean that it is listed.
  ASSERT_TRUE(Eventually([&] { return Listed(speaker); }));
  ASSERT_EQ(audio::SetStandInFormatHold(speaker, audio::FormatHold::KeepMix), platform::S_OK);

  // The first cast asks for 96 kHz and learns that the mix stays at 48 kHz; the second goes by
  // what was learnt. Both give the same status and header, so only the log can tell them apart.
  for (int cast = 0; cast < 2; ++cast) {
    const auto [ok, status] = rig_.CallOkStatus(
        "startCast",
        CastArgs({{"deviceId", EncodableValue("qel:speaker")}, {"sampleRate", EncodableValue(int32_t(96000))}}));
    ASSERT_TRUE(ok) << status;
    EXPECT_NE(status.find("(-> gui 48000Hz/16bit/2ch)  [loa ao Windows giu 48000Hz -> gui 48000Hz]"), std::string::npos)
        << status;
    CastReader reader(rig_.plugin().boundPort(), kKey);
    ASSERT_TRUE(reader.WaitFrames(2));
    const auto h = JoinHeader(reader.frames());
    ASSERT_TRUE(h);
    // The header has to carry the rate really sent. A header of 96000 over 48 kHz samples would
    // play at double speed.
    EXPECT_EQ(h->rate, 48000);
    rig_.Call("stopCast");
  }
  const std::string log = rig_.LogText();
  // One line for two casts: the second did not ask the system again.
  EXPECT_EQ(Count(log, "[audio] dat Default Format loa ao 96000Hz/16bit -> mix 48000Hz sau "), 1u) << log;
  EXPECT_EQ(Count(log, "[audio] Windows giu mix 48000Hz -> gui 48000Hz, khong thu lai 96000Hz lan chay nay"), 1u);

  // A speaker that refuses the format outright: logged, sent at its mix rate, asked again next time.
  ASSERT_EQ(audio::SetStandInFormatHold(speaker, audio::FormatHold::Refuse), platform::S_OK);
  // A refusal is not remembered as a held mix rate is, so both casts ask and the log has two
  // failures. 44.1 kHz also differs from the 96 kHz given up above, which therefore does not stop
  // the request.
  for (int cast = 0; cast < 2; ++cast) {
    ASSERT_TRUE(rig_.CallOkStatus("startCast", CastArgs({{"deviceId", EncodableValue("qel:speaker")},
                                                         {"sampleRate", EncodableValue(int32_t(44100))},
                                                         {"bits", EncodableValue(int32_t(24))}}))
                    .first);
    rig_.Call("stopCast");
  }
  EXPECT_EQ(Count(rig_.LogText(), "[audio] SetDeviceFormat 44100Hz/24bit that bai (hr=0x88890008)"), 2u);
}

TEST_F(SpeakerTest, TheHideTimerFollowsCastsStopsAndTheCaster) {
  ASSERT_TRUE(driver_.Publish());
  // Idle: no timer, and the default output is still repaired.
  rig_.Call("stopCast");
  EXPECT_EQ(rig_.timers().pending(), 0);

  ASSERT_TRUE(rig_.CallOkStatus("startCast", CastArgs({{"deviceId", EncodableValue("qel:speaker")}})).first);
  const std::string speaker = SpeakerId();
  rig_.Call("stopCast");
  EXPECT_EQ(rig_.timers().pending(), 1);
  // Another stop while shown starts the countdown again.
  rig_.timers().Advance(100'000);
  // This stop comes 100 s into the countdown and starts a new one. After 100 s more, 200 s from
  // the first stop, the speaker is still there; it goes 20 s later, at 120 s from this stop.
  rig_.Call("stopCast");
  rig_.timers().Advance(100'000);
  EXPECT_TRUE(Listed(speaker));
  rig_.timers().Advance(20'000);
  EXPECT_FALSE(Listed(speaker));
  // Hidden: a stop arms nothing.
  rig_.Call("stopCast");
  EXPECT_EQ(rig_.timers().pending(), 0);

  // A cast cancels the countdown of the one before.
  ASSERT_TRUE(rig_.CallOkStatus("startCast", CastArgs({{"deviceId", EncodableValue("qel:speaker")}})).first);
  rig_.Call("stopCast");
  ASSERT_TRUE(rig_.CallOkStatus("startCast", CastArgs({{"deviceId", EncodableValue("qel:speaker")}})).first);
  EXPECT_EQ(rig_.timers().pending(), 0);
  // Well past 120 s: a countdown left over from the earlier stop would hide the speaker in the
  // middle of the running cast.
  rig_.timers().Advance(200'000);
  EXPECT_TRUE(Listed(speaker));

  // When no timer can be made the speaker hides at once.
  rig_.timers().failing = true;
  // Without a timer nothing would come back later to hide the speaker, so the stop has to do it
  // itself.
  rig_.Call("stopCast");
  EXPECT_FALSE(Listed(speaker));
  rig_.timers().failing = false;

  // The caster going hides a speaker its cast showed.
  ASSERT_TRUE(rig_.CallOkStatus("startCast", CastArgs({{"deviceId", EncodableValue("qel:speaker")}})).first);
  EXPECT_TRUE(Listed(speaker));
  // The plugin goes while its cast is running, with no stopCast before it. Its teardown alone must
  // restore the default output, hide the speaker and leave no timer behind.
  rig_.ResetPlugin();
  EXPECT_FALSE(Listed(speaker));
  EXPECT_EQ(DefaultOutput(), speakers_);
  EXPECT_EQ(rig_.timers().pending(), 0);
}

TEST_F(SpeakerTest, TwoCastsInARowPutTheFirstDefaultBackBeforeChangingIt) {
  // Three plain outputs with "spk" as the default, so that the original default differs from both
  // cast targets.
  audio::SetStandInEndpoints({{{"spk", "Speakers", platform::Flow::Render}, {}, 1.0f, false, audio::FormatHold::None},
                              {{"hp", "Headphones", platform::Flow::Render}, {}, 1.0f, false, audio::FormatHold::None},
                              {{"tv", "HDMI TV", platform::Flow::Render}, {}, 1.0f, false, audio::FormatHold::None}},
                             "spk", "");
  ASSERT_TRUE(rig_.CallOkStatus("startCast", CastArgs({{"deviceId", EncodableValue("hp")}})).first);
  EXPECT_EQ(DefaultOutput(), "hp");
  // No stop in between. If the restart took the current default as the one to restore, it would
  // remember "hp", and the stop below would leave the user there instead of on "spk".
  ASSERT_TRUE(rig_.CallOkStatus("startCast", CastArgs({{"deviceId", EncodableValue("tv")}})).first);
  EXPECT_EQ(DefaultOutput(), "tv");
  rig_.Call("stopCast");
  EXPECT_EQ(DefaultOutput(), "spk");
  const std::string log = rig_.LogText();
  const size_t restart = log.find("[audio] StartCast goi khi dang phat -> restart sach");
  const size_t back = log.find("[audio] tra output mac dinh Windows ve thiet bi cu", restart);
  // The last such line belongs to the cast to "tv". The restore found after the restart must stand
  // before it; if that restore is absent, find gives npos, the largest size_t, and the comparison
  // fails as well.
  const size_t second = log.rfind("[audio] doi output mac dinh Windows -> loa ao: OK");
  ASSERT_NE(restart, std::string::npos);
  EXPECT_LT(back, second);
  // Casting the default output itself changes nothing to put back.
  ASSERT_TRUE(rig_.CallOkStatus("startCast", CastArgs({{"deviceId", EncodableValue("spk")}})).first);
  rig_.Call("stopCast");
  // Two restores in the whole log, one by the restart and one by the first stopCast. The cast to
  // "spk" changed no default and adds none.
  EXPECT_EQ(Count(rig_.LogText(), "[audio] tra output mac dinh Windows ve thiet bi cu"), 2u);
}

TEST_F(SpeakerTest, ASourceThatDiesMidCastEndsTheCastAndTellsTheApplication) {
  ASSERT_TRUE(rig_.CallOkStatus("startCast", CastArgs({{"deviceId", EncodableValue(speakers_)}})).first);
  CastReader reader(rig_.plugin().boundPort(), kKey);
  ASSERT_TRUE(reader.WaitFrames(3));
  // The failure is tied to this endpoint and to the packet query, so the cast has started properly
  // and dies while it is capturing.
  audio::InjectAudioFailure(audio::AudioStep::GetNextPacketSize, audio::AUDCLNT_E_DEVICE_INVALIDATED, speakers_);
  ASSERT_TRUE(Eventually([&] { return rig_.plugin().status().find("[nguon dung: ") != std::string::npos; }));
  // Cleared before the new cast further down, which captures from the same endpoint and would die
  // in the same way.
  audio::ClearAudioFailures();
  // The cast stops on the platform thread: no longer casting, the stream closed, the application
  // layer told once with the reason.
  ASSERT_TRUE(testing_support::runUntil([&] { return !rig_.events().empty(); }, 20000));
  EXPECT_EQ(rig_.events(), std::vector<std::string>{"castEnded"});
  const EncodableValue event = rig_.lastEventArgs();
  const EncodableMap* args = engine::AsMap(event);
  ASSERT_NE(args, nullptr);
  EXPECT_EQ(engine::GetString(*args, "reason").value_or(""), "loopback: thiet bi phat khong con doc duoc");
  EXPECT_TRUE(rig_.Call("isCasting").value == EncodableValue(false));
  EXPECT_TRUE(Eventually([&] { return reader.ended(); }));
  EXPECT_EQ(Count(rig_.LogText(), "[audio] nguon am dung giua chung: "), 1u);
  // The cast ended by itself, and this one line shows that the stop ran once although the failure
  // came from the source.
  EXPECT_EQ(Count(rig_.LogText(), "[audio] StopCast"), 1u);
  // A new cast runs as before.
  ASSERT_TRUE(rig_.CallOkStatus("startCast", CastArgs({{"deviceId", EncodableValue(speakers_)}})).first);
  EXPECT_TRUE(rig_.Call("isCasting").value == EncodableValue(true));
  rig_.Call("stopCast");
  // Still the one event from the failure: a stop the application asks for itself sends no
  // castEnded.
  EXPECT_EQ(rig_.events().size(), 1u);
}

TEST_F(SpeakerTest, AFailedRestartBySetFormatIsLoggedOnceAndNamed) {
  ASSERT_TRUE(rig_.CallOkStatus("startCast", CastArgs({{"deviceId", EncodableValue(speakers_)}})).first);
  // Activation fails from here on, so the running cast is untouched until setFormat tries to open
  // the device again.
  audio::InjectAudioFailure(audio::AudioStep::Activate, audio::AUDCLNT_E_SERVICE_NOT_RUNNING, speakers_);
  const auto [ok, status] = rig_.CallOkStatus("setFormat", Args({{"sampleRate", EncodableValue(int32_t(44100))}}));
  audio::ClearAudioFailures();
  EXPECT_FALSE(ok);
  EXPECT_EQ(status, "loi: Activate IAudioClient that bai (Speakers (stand-in))");
  EXPECT_EQ(Count(rig_.LogText(), "[audio] doi dinh dang LOI: loi: Activate IAudioClient that bai"), 1u);
  // A failed change of format is not the end of the cast: the caller gets the error, and stopCast
  // is still needed.
  EXPECT_TRUE(rig_.Call("isCasting").value == EncodableValue(true));
  rig_.Call("stopCast");
}

// On USB the stream goes as mux frames of channel 4.
TEST(CasterMuxTest, FramesGoOnMuxChannelFour) {
  auto pipe = std::make_shared<mux_test::ScriptedTransport::Shared>();
  host::MuxLink link;
  // The rig keeps a pointer to the link, so the link is declared first and destroyed last.
  PluginRig rig(host::kStreamSendWait, &link);
  ASSERT_TRUE(link.Start(std::make_unique<mux_test::ScriptedTransport>(pipe, false), true));
  audio_apps::Player player;
  const std::string speakers = DefaultOutput();
  ASSERT_TRUE(rig.CallOkStatus("startCast", CastArgs({{"transport", EncodableValue("usb")}})).first);
  ASSERT_TRUE(player.PlaySine(speakers, 1000, -6, false));
  emu::media::FrameOpener opener(kKey, host::kAudioChannel);
  std::vector<Bytes> frames;
  ASSERT_TRUE(Eventually(
      [&] {
        {
          // The frames are taken and cleared under the transport's lock, so each is opened once
          // and in the order it was sent. The lock is released before the tone is measured, which
          // leaves the sender free to add more.
          std::lock_guard lock(pipe->mu);
          for (auto& f : pipe->frames) {
            EXPECT_EQ(f.channel, 4);
            auto plain = opener.Open(f.payload);
            EXPECT_TRUE(plain);
            if (plain) frames.push_back(*plain);
          }
          pipe->frames.clear();
        }
        return MeasureTone(frames).seconds >= 0.5;
      },
      30000, 100));
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(ParseHeader(frames[0]));
  EXPECT_NEAR(MeasureTone(frames).dbfs, -6, 0.5);
  EXPECT_NE(rig.LogText().find("[audio] transport: USB AOA (mux kenh 4)"), std::string::npos);
  // The cast stops first because it sends through the link, which is stopped last.
  rig.Call("stopCast");
  player.Stop();
  link.Stop();
}

}  // namespace
