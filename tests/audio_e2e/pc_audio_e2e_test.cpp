// The PC's sound from end to end on the stand-in system: a tablet pairs (or comes over the mux),
// asks for the PC's audio, and the controller shows "QEL Speaker", makes it the default output and
// casts it. A program's 1 kHz sine at -6 dBFS reaches the tablet on the announced port or on mux
// channel 4 after a "QELA" header, every frame opening, at its frequency and level; the caster's
// meter reads the sine's RMS. When the tablet ends it the old default output is back, and the
// speaker hides 120 s later.
#include "tests/audio_e2e/audio_e2e_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace audio_e2e;
using emu::media::AudioFormat;

class PcAudioE2E : public AudioE2E, public ::testing::WithParamInterface<const char*> {
 protected:
  bool mux() const { return std::string(GetParam()) == "mux"; }
};

TEST_P(PcAudioE2E, ASineReachesTheTabletAndTheDefaultOutputComesBack) {
  emu::mux::MuxPeer peer;
  AudioPeerOptions o;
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

  const std::string before = host::GetDefaultRenderEndpointId();
  ASSERT_EQ(before, RenderEndpointNamed("Speakers (stand-in)"));
  playPcAudio(t);
  if (HasFatalFailure()) return;
  std::string speaker;
  ASSERT_TRUE(pump([&] { return !(speaker = RenderEndpointNamed("QEL Speaker")).empty(); }))
      << "QEL Speaker is not shown";
  EXPECT_EQ(host::GetDefaultRenderEndpointId(), speaker);
  EXPECT_EQ(c().audioHolderId(), qs(t.id()));
  // The tablet's volume report confirms the stream.
  EXPECT_TRUE(pump([&] { return !c().pendingOf(app::StreamFunction::audio).has_value(); }));

  audio_apps::Player player;
  ASSERT_TRUE(player.PlaySine(speaker, 1000, -6)) << player.error();
  // What the tablet plays from half a second after the program started.
  const double from = t.audio->AudioSeconds() + 0.5;
  for (int channel : {0, 1}) {
    SCOPED_TRACE(channel);
    pump([&] { return t.audio->AudioSeconds() >= from + 1.0; });
    const auto tone = t.audio->AnalyzeAudio(channel, 1.0);
    EXPECT_NEAR(tone.frequencyHz, 1000, 2);
    EXPECT_NEAR(tone.levelDbfs, -6, 0.5);
  }
  EXPECT_NEAR(speakerMeterMedian(), -9, 1.0) << "the caster's meter";
  player.Stop();

  const auto s = t.audio->audioStats();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->headerFirst.empty());
  EXPECT_TRUE(s->headerFirst.front()) << "the first frame is the header";
  EXPECT_EQ(s->openFailures, 0u);
  EXPECT_EQ(s->pcmBeforeHeader, 0u);
  EXPECT_EQ(s->badHeaders, 0u);
  EXPECT_EQ(s->misaligned, 0u);
  ASSERT_FALSE(s->formats.empty());
  EXPECT_EQ(s->formats.front(), (AudioFormat{48000, 16, 2}));
  if (mux()) {
    EXPECT_EQ(s->connections, 0) << "no TCP on the mux route";
  } else {
    EXPECT_EQ(t.audio->audioPort(), e2e_test::ChannelPort(t.dev, "audio"));
    EXPECT_EQ(s->connections, 1);
  }

  // The tablet ends it: the old default output is back; the speaker stays shown for 120 s.
  t.audio->StopAudio();
  ASSERT_TRUE(pump([&] { return !c().audioHolderId().has_value() && c().audioSourceName().isEmpty(); }));
  EXPECT_EQ(host::GetDefaultRenderEndpointId(), before);
  EXPECT_EQ(RenderEndpointNamed("QEL Speaker"), speaker);
  CasterTimers().Advance(119'000);
  pumpFor(300);
  EXPECT_EQ(RenderEndpointNamed("QEL Speaker"), speaker);
  CasterTimers().Advance(1'000);
  EXPECT_TRUE(pump([&] { return RenderEndpointNamed("QEL Speaker").empty(); })) << "the speaker did not hide";
  EXPECT_EQ(host::GetDefaultRenderEndpointId(), before);
  forgetDevice(t.dev);
}

INSTANTIATE_TEST_SUITE_P(Routes, PcAudioE2E, ::testing::Values("tcp", "mux"));

}  // namespace
