// The tablet's microphone from end to end on the stand-in system: the tablet offers it, the
// controller takes it, and the tablet's sealed 440 Hz tone (on the announced microphone port, or
// on mux channel 5) becomes "QEL Mic", which a program records at the sent level, 6 dB louder with
// the gain (the tablet hears "SET_MIC_GAIN:db=6.0"), silent when muted; with suppression on, white
// noise ends 10 dB lower. Without the virtual audio driver the microphone plays on the output the
// PC user chose.
#include "tests/audio_e2e/audio_e2e_fixture.h"

#include "platform/audio/audio_endpoints.h"
#include "platform/process/com.h"


#include <gtest/gtest.h>

namespace {

using namespace audio_e2e;
using audio_apps::Recording;
using audio_apps::StreamKind;

constexpr double kToneHz = 440;
constexpr double kToneDbfs = -12;

// The later half of a recording: what came after a setting had surely reached the receiver.
Recording LaterHalf(Recording r) {
  const size_t half = r.samples.size() / 2 / size_t(r.format.channels) * size_t(r.format.channels);
  r.samples.erase(r.samples.begin(), r.samples.begin() + std::ptrdiff_t(half));
  return r;
}

double Rms(const Recording& r) { return LoudWindows(r).rmsDbfs; }

double Peak(const Recording& r) {
  const std::vector<float> x = r.Channel(0);
  return audio_apps::PeakDbfs(x.data(), x.size());
}

class MicE2E : public AudioE2E, public ::testing::WithParamInterface<const char*> {
 protected:
  bool mux() const { return std::string(GetParam()) == "mux"; }
  // Until the tablet has sent `blocks` more blocks (10 ms each).
  void waitBlocks(Tablet& t, uint64_t blocks) {
    const uint64_t from = t.audio->micStats()->blocks;
    ASSERT_TRUE(pump([&] { return t.audio->micStats()->blocks >= from + blocks; }));
  }
};

TEST_P(MicE2E, TheTabletsToneIsQelMicAtItsLevelWithGainMuteAndSuppression) {
  emu::mux::MuxPeer peer;
  AudioPeerOptions o;
  o.mic = TestSignal(TestSignal::Kind::tone, kToneHz, kToneDbfs);
  if (mux()) {
    ASSERT_NE(peer.listen(), 0);
    o.mux = &peer;
  }
  Tablet t(mux() ? e2e_test::TrustedTablet() : PairingTablet(), o);
  if (mux())
    connectOverMux(t, peer);
  else
    pairOverTcp(t);
  if (HasFatalFailure()) return;
  c().setMicNoiseSuppression(false);

  giveMic(t);
  if (HasFatalFailure()) return;
  EXPECT_EQ(c().micHolderId(), qs(t.id()));
  // The tablet's processing report confirms the stream.
  EXPECT_TRUE(pump([&] { return !c().pendingOf(app::StreamFunction::mic).has_value(); }));
  std::string mic;
  ASSERT_TRUE(pump([&] { return !(mic = CaptureEndpointNamed("QEL Mic")).empty(); })) << "QEL Mic is not shown";
  if (mux()) {
    EXPECT_EQ(t.audio->micStats()->connections, 0) << "no TCP on the mux route";
  } else {
    EXPECT_EQ(t.audio->micPort(), e2e_test::ChannelPort(t.dev, "mic"));
    EXPECT_EQ(t.audio->micStats()->connections, 1);
  }

  const audio_apps::ToneReading plain = LoudTone(record(mic, StreamKind::Capture, 1.0), kToneHz);
  EXPECT_NEAR(plain.hz, kToneHz, 2);
  EXPECT_NEAR(plain.dbfs, kToneDbfs, 0.5);

  // The PC's gain: the holder is told, the recording is 6 dB louder.
  c().setMicGainDb(6);
  ASSERT_TRUE(pump([&] {
    const auto gains = t.audio->micGains();
    return !gains.empty() && gains.back() == "6.0";
  })) << "no SET_MIC_GAIN:db=6.0";
  const audio_apps::ToneReading louder = LoudTone(LaterHalf(record(mic, StreamKind::Capture, 1.2)), kToneHz);
  EXPECT_NEAR(louder.dbfs - plain.dbfs, 6, 0.5);

  // Muted: silence, while the tablet goes on sending.
  c().setMicMuted(true);
  const uint64_t sent = t.audio->micStats()->blocks;
  const Recording muted = LaterHalf(record(mic, StreamKind::Capture, 1.2));
  EXPECT_GT(t.audio->micStats()->blocks, sent);
  EXPECT_LE(Peak(muted), -90);
  c().setMicMuted(false);
  c().setMicGainDb(0);

  // White noise: as sent without suppression, 10 dB lower after a second with it.
  t.audio->SetMicSignal(TestSignal(TestSignal::Kind::noise, 0, -20));
  waitBlocks(t, 20);
  const double open = Rms(LaterHalf(record(mic, StreamKind::Capture, 1.2)));
  EXPECT_NEAR(open, -20, 1.0);
  c().setMicNoiseSuppression(true);
  waitBlocks(t, 100);
  const double suppressed = Rms(record(mic, StreamKind::Capture, 1.0));
  EXPECT_LE(suppressed, open - 10) << "without suppression " << open;

  // The tablet ends it: QEL Mic goes.
  t.audio->StopMic();
  ASSERT_TRUE(pump([&] { return !c().micHolderId().has_value(); }));
  EXPECT_TRUE(pump([&] { return CaptureEndpointNamed("QEL Mic").empty(); })) << "QEL Mic is still shown";
  forgetDevice(t.dev);
}

INSTANTIATE_TEST_SUITE_P(Routes, MicE2E, ::testing::Values("tcp", "mux"));

// No virtual audio driver; the PC has a second output, which the PC user picks for the microphone.
class MicWithoutDriverE2E : public AudioE2E {
 protected:
  bool WithDriver() const override { return false; }
};

TEST_F(MicWithoutDriverE2E, TheMicrophonePlaysOnTheChosenOutput) {
  const std::string speakers = RenderEndpointNamed("Speakers (stand-in)");
  ASSERT_FALSE(speakers.empty());
  {
    platform::ComScope com(platform::Apartment::Sta);
    platform::SetAudioEndpoints({{speakers, "Speakers (stand-in)", platform::Flow::Render},
                                 {"{0.0.0.00000000}.{headphones}", "Headphones (stand-in)", platform::Flow::Render},
                                 {"{0.0.1.00000000}.{microphone}", "Microphone (stand-in)", platform::Flow::Capture}},
                                speakers, "{0.0.1.00000000}.{microphone}");
  }
  const std::string headphones = RenderEndpointNamed("Headphones (stand-in)");
  ASSERT_FALSE(headphones.empty());
  c().refreshMicDevices();
  ASSERT_TRUE(pump([&] {
    for (const auto& d : c().micDevices())
      if (d.id == qs(headphones)) return true;
    return false;
  }));
  c().selectMicDevice(qs(headphones));
  ASSERT_TRUE(pump([&] { return c().selectedMicDeviceId() == qs(headphones); }));

  AudioPeerOptions o;
  o.mic = TestSignal(TestSignal::Kind::tone, kToneHz, kToneDbfs);
  Tablet t(PairingTablet(), o);
  pairOverTcp(t);
  if (HasFatalFailure()) return;
  c().setMicNoiseSuppression(false);
  giveMic(t);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(CaptureEndpointNamed("QEL Mic").empty());

  const audio_apps::ToneReading chosen = LoudTone(record(headphones, StreamKind::Loopback, 1.0), kToneHz);
  EXPECT_NEAR(chosen.hz, kToneHz, 2);
  EXPECT_NEAR(chosen.dbfs, kToneDbfs - 3, 0.5) << "mono at the centre's level of a stereo output";
  EXPECT_LE(Peak(record(speakers, StreamKind::Loopback, 0.5)), -90) << "the default output stays silent";
  t.audio->StopMic();
  ASSERT_TRUE(pump([&] { return !c().micHolderId().has_value(); }));
  forgetDevice(t.dev);
}

}  // namespace
