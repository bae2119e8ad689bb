// The PC's sound and the tablet's microphone from end to end on a PulseAudio server (a private one,
// started before the driver host so that QEL and the driver both use it): the cast's "QEL Speaker"
// is the server's default sink while it runs and a program's sine reaches the tablet at its level;
// the tablet's tone is recorded from "QEL Mic" at the level sent. Skipped where pulseaudio is
// missing.
#include "tests/audio_e2e/audio_e2e_fixture.h"

#include "platform/audio/audio_client.h"
#include "tests/support/private_pulse.h"

#include <gtest/gtest.h>

namespace {

using namespace audio_e2e;
using audio_apps::StreamKind;

class PulseE2E : public AudioE2E {
 protected:
  void SetUp() override {
    std::string why;
    if (!pulse_.Start(&why)) {
      if (pulse_.missing()) GTEST_SKIP() << "no private PulseAudio server: " << why;
      FAIL() << why;
    }
    AudioE2E::SetUp();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "PulseAudio log:\n" << pulse_.Log() << "\n";
    AudioE2E::TearDown();
    pulse_.Stop();
  }
  testing_support::PrivatePulse pulse_;
};

TEST_F(PulseE2E, TheTonesPassQelSpeakerAndQelMic) {
  ASSERT_EQ(platform::audio::ActiveBackend(), platform::audio::Backend::Pulse);
  const std::string before = host::GetDefaultRenderEndpointId();
  ASSERT_EQ(before, RenderEndpointNamed("Test Output"));
  AudioPeerOptions o;
  o.mic = TestSignal(TestSignal::Kind::tone, 440, -12);
  Tablet t(PairingTablet(), o);
  pairOverTcp(t);
  if (HasFatalFailure()) return;

  playPcAudio(t);
  if (HasFatalFailure()) return;
  std::string speaker;
  ASSERT_TRUE(pump([&] { return !(speaker = RenderEndpointNamed("QEL Speaker")).empty(); }));
  EXPECT_EQ(host::GetDefaultRenderEndpointId(), speaker);
  audio_apps::Player player;
  ASSERT_TRUE(player.PlaySine(speaker, 1000, -6)) << player.error();
  const double from = t.audio->AudioSeconds() + 0.5;
  pump([&] { return t.audio->AudioSeconds() >= from + 1.0; });
  const auto tone = t.audio->AnalyzeAudio(0, 1.0);
  EXPECT_NEAR(tone.frequencyHz, 1000, 2);
  EXPECT_NEAR(tone.levelDbfs, -6, 0.5) << "at the shared volume of " << c().androidVolume() << " %";
  player.Stop();
  EXPECT_EQ(t.audio->audioStats()->openFailures, 0u);

  c().setMicNoiseSuppression(false);
  giveMic(t);
  if (HasFatalFailure()) return;
  std::string mic;
  ASSERT_TRUE(pump([&] { return !(mic = CaptureEndpointNamed("QEL Mic")).empty(); }));
  const audio_apps::ToneReading heard = LoudTone(record(mic, StreamKind::Capture, 1.0), 440);
  EXPECT_NEAR(heard.hz, 440, 2);
  EXPECT_NEAR(heard.dbfs, -12, 0.5);

  t.audio->StopAudio();
  t.audio->StopMic();
  ASSERT_TRUE(pump([&] { return !c().audioHolderId().has_value() && !c().micHolderId().has_value(); }));
  EXPECT_EQ(host::GetDefaultRenderEndpointId(), before);
  EXPECT_TRUE(pump([&] { return CaptureEndpointNamed("QEL Mic").empty(); }));
  CasterTimers().Advance(120'000);
  EXPECT_TRUE(pump([&] { return RenderEndpointNamed("QEL Speaker").empty(); }));
  forgetDevice(t.dev);
}

}  // namespace
