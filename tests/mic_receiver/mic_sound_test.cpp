// The microphone receiver with the stand-in audio engine: the device's tone recorded from
// "QEL Mic" at the sent level, louder with gain, silent when muted, noise taken down; the
// virtual microphone's input volume; the output devices; and, without the driver, the monitor
// sink playing on the chosen output (recorded from its loopback), its failures and the ring.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "host/media/mic/wasapi_render_sink.h"
#include "platform/audio/standin_controls.h"
#include "tests/mic_receiver/mic_plugin_fixture.h"
#include "tests/support/audio_apps.h"

namespace {

using namespace mic_test;
using platform::audio::StreamKind;

constexpr const char* kSpeakersId = "{0.0.0.00000000}.{6F1B2C3D-0001-4A5B-9C8D-000000000001}";
constexpr const char* kHeadphonesId = "{0.0.0.00000000}.{6F1B2C3D-0101-4A5B-9C8D-000000000101}";

// Two outputs: the stand-in's speakers (the default) and headphones.
void TwoOutputs() {
  platform::audio::StandInEndpoint speakers, headphones;
  speakers.endpoint = {kSpeakersId, "Speakers (stand-in)", platform::Flow::Render};
  headphones.endpoint = {kHeadphonesId, "Headphones (stand-in)", platform::Flow::Render};
  platform::audio::SetStandInEndpoints({speakers, headphones}, kSpeakersId, "");
}

// Sends pcm in 10 ms blocks over the mux as the device does.
class SoundTest : public MicPluginTest {
 protected:
  SoundTest() { platform::audio::SetStandInArrivalDelayMs(0); }
  ~SoundTest() override { platform::audio::ClearAudioFailures(); }
  void SendBlocks(MicDevice& device, const Pcm& pcm) {
    for (size_t at = 0; at < pcm.size(); at += 480)
      SendMux(device, Pcm(pcm.begin() + std::ptrdiff_t(at), pcm.begin() + std::ptrdiff_t(std::min(pcm.size(), at + 480))));
  }
  // Records `endpoint` while the block is sent (ahead of real time by less than the feed holds),
  // until `seconds` are in and, with `played`, the sound sent has been heard and is over: a busy
  // machine plays it late. Overlapping short recordings beside the whole one look for it.
  audio_apps::Recording RecordWhile(const std::string& endpoint, StreamKind kind, const std::function<void()>& send,
                                    double seconds, bool played = true) {
    audio_apps::Recorder rec;
    EXPECT_TRUE(rec.Start(endpoint, kind)) << rec.error();
    EXPECT_TRUE(rec.WaitFor(0.05));
    auto look = std::make_unique<audio_apps::Recorder>();
    EXPECT_TRUE(look->Start(endpoint, kind)) << look->error();
    send();
    EXPECT_TRUE(rec.WaitFor(seconds));
    bool heard = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (played && std::chrono::steady_clock::now() < end) {
      if (!look->WaitFor(0.1)) break;
      auto next = std::make_unique<audio_apps::Recorder>();
      if (!next->Start(endpoint, kind)) break;
      const std::vector<float> x = look->Stop().Channel(0);
      look = std::move(next);
      const double peak = audio_apps::PeakDbfs(x.data(), x.size());
      if (peak >= -40) heard = true;
      else if (heard && peak <= -90) break;
    }
    look.reset();
    return rec.Stop();
  }
  // The tone's level over the loud part of a recording's first channel; -120 when none.
  static double LoudTone(const audio_apps::Recording& r, double hz, double thresholdDbfs = -40) {
    const std::vector<float> x = r.Channel(0);
    const auto [b, e] = audio_apps::LoudSpan(x, r.format.rate, thresholdDbfs);
    if (e <= b) return -120;
    return audio_apps::ToneDbfs(x.data() + b, e - b, r.format.rate, hz);
  }
};

TEST_F(SoundTest, QelMicRecordsTheToneWithGainAndMute) {
  MakeDriver(false, true);
  ASSERT_TRUE(StartTcp().ok);
  const std::string mic = host::FindMicEndpointId();
  ASSERT_FALSE(mic.empty()) << "QEL Mic is shown while receiving";
  Connection c(port_);
  ASSERT_TRUE(c.ok());
  MicDevice device(key_);
  const Pcm tone = Sine(440, -12, 24000);
  auto send = [&] {
    for (size_t at = 0; at < tone.size(); at += 480) {
      const Bytes record = MicDevice::Record(device.Seal(Pcm(tone.begin() + std::ptrdiff_t(at), tone.begin() + std::ptrdiff_t(at + 480))));
      ASSERT_TRUE(c.Send(record));
    }
  };
  const size_t blocks = tone.size() / 480;
  const size_t base = driver_->Blocks();
  const auto plain = RecordWhile(mic, StreamKind::Capture, send, 0.8);
  EXPECT_NEAR(LoudTone(plain, 440), -12.0, 0.5);
  EXPECT_NEAR(audio_apps::EstimateFrequency(plain.Channel(0).data(), plain.Channel(0).size(), plain.format.rate), 440, 2);

  EXPECT_TRUE(Call("setGain", Args({{"db", EncodableValue(6.0)}})).ok());
  const auto louder = RecordWhile(mic, StreamKind::Capture, send, 0.8);
  EXPECT_NEAR(LoudTone(louder, 440) - LoudTone(plain, 440), 6.0, 0.2);

  // Muted as the application mutes it: every block arrives, and the microphone is silent.
  // Every louder block is in before the mute, so that it is not counted with the muted ones.
  ASSERT_TRUE(driver_->WaitBlocks(base + 2 * blocks, 30000)) << driver_->Blocks();
  EXPECT_TRUE(Call("setGain", Args({{"db", EncodableValue(-100.0)}})).ok());
  const size_t before = driver_->Blocks();
  const auto muted = RecordWhile(mic, StreamKind::Capture, send, 0.8, false);
  driver_->WaitBlocks(before + blocks, 30000);
  EXPECT_EQ(driver_->Blocks() - before, blocks);
  const std::vector<float> m = muted.Channel(0);
  EXPECT_LE(audio_apps::PeakDbfs(m.data(), m.size()), -90.0);

  // A stop hides it.
  EXPECT_TRUE(Call("stopReceiver").ok());
  EXPECT_TRUE(host::FindMicEndpointId().empty());
}

TEST_F(SoundTest, SuppressionLowersRecordedNoise) {
  MakeDriver(false, true);
  ASSERT_TRUE(StartUsb().ok);
  Call("setNoiseSuppression", Args({{"on", EncodableValue(true)}}));
  const std::string mic = host::FindMicEndpointId();
  ASSERT_FALSE(mic.empty());
  MicDevice device(key_);
  const Pcm noise = WhiteNoise(-20, 2 * 48000);
  audio_apps::Recorder rec;
  ASSERT_TRUE(rec.Start(mic, StreamKind::Capture)) << rec.error();
  ASSERT_TRUE(rec.WaitFor(0.05));
  // In halves of a second, each when the microphone has played most of the one before.
  const uint64_t start = rec.frames();
  for (int half = 0; half < 4; ++half) {
    if (half > 0) {
      ASSERT_TRUE(rec.WaitFor(double(start + uint64_t(half) * 24000 - 4800) / 48000));
    }
    SendBlocks(device, Pcm(noise.begin() + half * 24000, noise.begin() + (half + 1) * 24000));
  }
  ASSERT_TRUE(rec.WaitFor(double(start) / 48000 + 2.3));
  const audio_apps::Recording r = rec.Stop();
  const std::vector<float> x = r.Channel(0);
  // Where the noise begins in the recording, then the second after its first second.
  size_t first = 0;
  while (first < x.size() && x[first] == 0.0f) ++first;
  ASSERT_LT(first + size_t(r.format.rate) * 2, x.size());
  const double in = RmsDbfs(noise.data() + 48000, 48000);
  const double out = audio_apps::RmsDbfs(x.data() + first + size_t(r.format.rate) * 1, size_t(r.format.rate) * 9 / 10);
  EXPECT_LE(out, in - 10.0) << "in " << in << " dBFS, recorded " << out << " dBFS";
}

TEST_F(SoundTest, InputVolumeOfQelMic) {
  MakeDriver(false, true);
  EXPECT_EQ(Call("getInVolume").value, EncodableValue(int32_t(-1)));
  EXPECT_EQ(Call("setInVolume", Args({{"percent", EncodableValue(int32_t(50))}})).value, EncodableValue(false));
  ASSERT_TRUE(StartUsb().ok);
  ASSERT_TRUE(testing_support::runUntil([&] { return Call("getInVolume").value != EncodableValue(int32_t(-1)); }, 10000));
  EXPECT_NE(LogText().find("[mic] mo am luong QEL Mic: 100%"), std::string::npos);
  const std::string mic = host::FindMicEndpointId();
  struct Case {
    const char* what;
    EncodableValue percent;
    bool done;
    int32_t reads;
    bool muted;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"33.5 rounds up", EncodableValue(33.5), true, 34, false},
      {"0 mutes", EncodableValue(int32_t(0)), true, 0, true},
      {"an integer", EncodableValue(int32_t(71)), true, 71, false},
      {"not a number asks for nothing", EncodableValue(nan), false, 71, false},
      {"negative asks for nothing", EncodableValue(-5.0), false, 71, false},
      {"a huge real is held at 100", EncodableValue(1e300), true, 100, false},
      {"above 100 as an integer", EncodableValue(int32_t(150)), true, 100, false},
      {"a string counts as missing", EncodableValue("40"), false, 100, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call("setInVolume", Args({{"percent", c.percent}})).value, EncodableValue(c.done)) << c.what;
    EXPECT_EQ(Call("getInVolume").value, EncodableValue(c.reads)) << c.what;
    platform::audio::StandInEndpoint e;
    ASSERT_TRUE(platform::audio::GetStandInEndpoint(mic, &e));
    EXPECT_EQ(e.muted, c.muted) << c.what;
  }
  EXPECT_TRUE(Call("stopReceiver").ok());
  EXPECT_EQ(Call("getInVolume").value, EncodableValue(int32_t(-1)));
}

TEST_F(SoundTest, OutputDevices) {
  TwoOutputs();
  const MethodReply r = Call("listAudioDevices");
  const auto* list = r.value.get_if<EncodableList>();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  const EncodableMap* first = engine::AsMap((*list)[0]);
  const EncodableMap* second = engine::AsMap((*list)[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(engine::GetString(*first, "id"), kSpeakersId);
  EXPECT_EQ(engine::GetString(*first, "name"), "Speakers (stand-in)");
  EXPECT_EQ(engine::GetBool(*first, "isDefault"), true);
  EXPECT_EQ(engine::GetString(*second, "name"), "Headphones (stand-in)");
  EXPECT_EQ(engine::GetBool(*second, "isDefault"), false);

  platform::audio::SetStandInEndpoints({}, "", "");
  const MethodReply none = Call("listAudioDevices");
  ASSERT_TRUE(none.value.get_if<EncodableList>());
  EXPECT_TRUE(none.value.get_if<EncodableList>()->empty());
}

TEST_F(SoundTest, WithoutTheDriverTheChosenOutputPlaysIt) {
  driver_.reset();
  TwoOutputs();
  const Started s = StartReply(Args({{"deviceId", EncodableValue(kHeadphonesId)},
                                     {"transport", EncodableValue("usb")},
                                     {"key", EncodableValue(std::vector<uint8_t>(key_.begin(), key_.end()))}}));
  ASSERT_TRUE(s.ok) << s.status;
  EXPECT_EQ(s.status, "render OK (48000Hz 2ch)  [QEL Mic: driver chua cai]");
  EXPECT_NE(LogText().find("[mic] VadMicSink loi (loi: driver chua cai) -> fallback monitor ra loa"), std::string::npos);

  MicDevice device(key_);
  const Pcm tone = Sine(440, -12, 9600);  // 200 ms
  audio_apps::Recorder other;
  ASSERT_TRUE(other.Start(kSpeakersId, StreamKind::Loopback)) << other.error();
  const auto r = RecordWhile(kHeadphonesId, StreamKind::Loopback, [&] { SendBlocks(device, tone); }, 0.8);
  const audio_apps::Recording elsewhere = other.Stop();
  // Mono into both channels at the centre's mix level (-3 dB).
  for (int ch = 0; ch < 2; ++ch) {
    const std::vector<float> x = r.Channel(ch);
    const auto [b, e] = audio_apps::LoudSpan(x, r.format.rate, -40);
    ASSERT_GT(e, b) << "channel " << ch;
    const Played p = PlayedTone(r, ch, 440);
    EXPECT_NEAR(p.peak, -15.0, 0.5) << "channel " << ch;
    EXPECT_GE(p.above, 20.0) << "channel " << ch;
    // Played once: silence after it, not the ring again.
    EXPECT_LE(audio_apps::PeakDbfs(x.data() + e + size_t(r.format.rate) / 20, x.size() - e - size_t(r.format.rate) / 20),
              -90.0);
  }
  const std::vector<float> d = elsewhere.Channel(0);
  EXPECT_LE(audio_apps::PeakDbfs(d.data(), d.size()), -90.0) << "the default output stays silent";
}

TEST_F(SoundTest, AnOutputThatIsGonePlaysOnTheDefault) {
  driver_.reset();
  TwoOutputs();
  ASSERT_TRUE(StartReply(Args({{"deviceId", EncodableValue("{gone}")},
                               {"transport", EncodableValue("usb")},
                               {"key", EncodableValue(std::vector<uint8_t>(key_.begin(), key_.end()))}}))
                  .ok);
  MicDevice device(key_);
  const auto r = RecordWhile(kSpeakersId, StreamKind::Loopback, [&] { SendBlocks(device, Sine(440, -12, 9600)); }, 0.6);
  const Played p = PlayedTone(r, 0, 440);
  EXPECT_NEAR(p.peak, -15.0, 0.5);
  EXPECT_GE(p.above, 20.0);
}

TEST_F(SoundTest, MonitorSinkFailures) {
  TwoOutputs();
  using platform::audio::AudioStep;
  struct Case {
    AudioStep step;
    const char* status;
  };
  const std::vector<Case> cases = {
      {AudioStep::CreateEnumerator, "loi: CoCreateInstance enumerator that bai"},
      {AudioStep::Activate, "loi: khong mo duoc thiet bi output"},
      {AudioStep::GetMixFormat, "loi: GetMixFormat that bai"},
      {AudioStep::Initialize, "loi: IAudioClient::Initialize render that bai"},
      {AudioStep::GetService, "loi: GetService render client that bai"},
      {AudioStep::Start, "loi: IAudioClient::Start render that bai"},
  };
  for (const auto& c : cases) {
    platform::audio::InjectAudioFailure(c.step, platform::E_FAIL);
    host::WasapiRenderSink sink(kHeadphonesId);
    EXPECT_EQ(sink.Describe(), "chua khoi tao");
    EXPECT_FALSE(sink.Open()) << c.status;
    EXPECT_EQ(sink.Describe(), c.status);
    const Pcm block = Sine(440, -6, 480);
    sink.Write(reinterpret_cast<const uint8_t*>(block.data()), block.size() * 2);
    sink.Close();
    platform::audio::ClearAudioFailures();
  }

  // Both sinks failing: the start answers false with the monitor's reason and hides the mic.
  driver_.reset();
  platform::audio::InjectAudioFailure(AudioStep::Activate, platform::E_FAIL);
  const Started s = StartUsb();
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.status, "loi: khong mo duoc thiet bi output  [QEL Mic: driver chua cai]");
  EXPECT_NE(LogText().find("[mic] StartReceiver: sink init loi: " + s.status), std::string::npos);
  EXPECT_FALSE(plugin_->started());
}

TEST_F(SoundTest, MonitorSinkRingAndADeviceLostMidStream) {
  TwoOutputs();
  host::WasapiRenderSink sink(kHeadphonesId);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(sink.Open()) << sink.Describe();
  EXPECT_TRUE(sink.Open());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[mic] WASAPI render started: render OK (48000Hz 2ch)\n");
  EXPECT_EQ(sink.RingBytes(), 76800u);
  EXPECT_EQ(sink.bytesPerFrame(), 8);

  // A writer keeps writing while the device goes: the render thread ends, the writes do nothing,
  // and only Close frees the conversion.
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    const Pcm block = Sine(440, -6, 480);
    while (writing) {
      sink.Write(reinterpret_cast<const uint8_t*>(block.data()), block.size() * 2);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  platform::audio::InjectAudioFailure(platform::audio::AudioStep::GetCurrentPadding, platform::audio::AUDCLNT_E_DEVICE_INVALIDATED);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  writing = false;
  writer.join();
  sink.Close();
  sink.Write(nullptr, 0);
  EXPECT_EQ(sink.Describe(), "render OK (48000Hz 2ch)");
}

}  // namespace
