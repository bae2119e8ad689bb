// The virtual audio driver on a PulseAudio server (a private one): SET_ENDPOINT_VISIBLE loads
// "QEL Speaker" and "QEL Mic", READ_SPEAKER frames what plays into the speaker at its level
// whatever the sink's volume, and INJECT_MIC reaches a recording of the microphone.
#include <gtest/gtest.h>

#include "platform/audio/audio_client.h"
#include "platform/devices/qel_devices.h"
#include "tests/audio_driver/audio_driver_fixture.h"
#include "tests/support/audio_apps.h"
#include "tests/support/private_pulse.h"

using namespace platform;
using namespace audio_driver_test;
using platform::audio::VirtualEndpoint;

namespace {

// The server is up before the driver host starts, so the host takes it too.
class PulseAudioDriverTest : public AudioDriverTest {
 protected:
  void SetUp() override {
    std::string why;
    if (!pulse_.Start(&why)) {
      if (pulse_.missing()) GTEST_SKIP() << "no private PulseAudio server: " << why;
      FAIL() << why;
    }
    AudioDriverTest::SetUp();
  }
  void TearDown() override {
    AudioDriverTest::TearDown();
    pulse_.Stop();
  }
  testing_support::PrivatePulse pulse_;
};

TEST_F(PulseAudioDriverTest, TheToneKeepsItsLevelThroughQelSpeakerAndQelMic) {
  ASSERT_EQ(audio::ActiveBackend(), audio::Backend::Pulse);
  ASSERT_TRUE(SetVisible(0, true));
  ASSERT_TRUE(SetVisible(1, true));
  ASSERT_TRUE(WaitListed(true, "QEL Speaker", true)) << pulse_.Log();
  ASSERT_TRUE(WaitListed(false, "QEL Mic", true)) << pulse_.Log();
  const std::string speaker = audio::VirtualEndpointId(VirtualEndpoint::Speaker);
  const std::string mic = audio::VirtualEndpointId(VirtualEndpoint::Mic);
  ASSERT_FALSE(speaker.empty());
  ASSERT_FALSE(mic.empty());

  // What plays into the speaker, read with its volume at 30 %.
  std::unique_ptr<audio::IEndpointVolume> volume;
  ASSERT_EQ(audio::ActivateEndpointVolume(speaker, &volume), S_OK);
  ASSERT_EQ(volume->SetMasterVolumeLevelScalar(0.3f), S_OK);
  audio_apps::Player player;
  ASSERT_TRUE(player.PlaySine(speaker, 1000, -6)) << player.error();
  {
    auto h = OpenControl(nullptr, kFileFlagOverlapped);
    ASSERT_TRUE(h);
    SpeakerReader reader(*h);
    const Capture c = ReadSeconds(reader, 1.5);
    ASSERT_FALSE(c.blocks.empty());
    EXPECT_EQ(c.blocks.back().version, 1u);
    EXPECT_EQ(c.blocks.back().headerSize, 48u);
    EXPECT_GT(c.blocks.back().rate, 0u);
    const Tone t = SoundingTone(audio_apps::Channel(c.run, c.channels, 0), c.rate, 1000);
    ASSERT_GE(t.windows, 50u) << "no half second of the tone";
    EXPECT_NEAR(t.dbfs, -6.0, 0.5);
    EXPECT_NEAR(t.hz, 1000.0, 2.0);
  }
  player.Stop();

  // The microphone's PCM, recorded as a program records "QEL Mic".
  audio_apps::Recorder recorder;
  ASSERT_TRUE(recorder.Start(mic, audio::StreamKind::Capture)) << recorder.error();
  auto sink = OpenControl();
  ASSERT_TRUE(sink);
  ASSERT_TRUE(InjectPaced(*sink, audio_apps::SineInt16(440, -6, 48000, 1, 1.5)));
  ASSERT_TRUE(recorder.WaitFor(1.5));
  const auto rec = recorder.Stop();
  const Tone t = SoundingTone(rec.Channel(0), rec.format.rate, 440);
  ASSERT_GE(t.windows, 50u) << "no half second of the tone";
  EXPECT_NEAR(t.dbfs, -6.0, 0.5);
  EXPECT_NEAR(t.hz, 440.0, 2.0);

  // Hidden, both go from the server.
  ASSERT_TRUE(SetVisible(0, false));
  ASSERT_TRUE(SetVisible(1, false));
  EXPECT_TRUE(WaitListed(true, "QEL Speaker", false));
  EXPECT_TRUE(WaitListed(false, "QEL Mic", false));
}

}  // namespace
