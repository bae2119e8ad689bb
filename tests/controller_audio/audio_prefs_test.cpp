// The stored audio settings: written on change, read back by the next run of the controller, and
// a bad stored value skips only its own key.
#include "app/common/store/preferences.h"
#include "app/controller/dashboard_controller.h"
#include "tests/controller/device_links_fixture.h"

#include <gtest/gtest.h>

namespace {

using app::EqTarget;

class AudioPrefsTest : public ::testing::Test, public links_test::ControllerFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(start()); }
};

TEST_F(AudioPrefsTest, TheAudioSettingsSurviveARestartButTheVolumesDoNot) {
  c->setMicGainDb(-6);
  c->setEqBand(EqTarget::mic, 0, 3.0);
  c->setEqBand(EqTarget::speaker, 9, -4.5);
  c->setEqEnabled(EqTarget::speaker, false);
  c->setMicNoiseSuppression(false);
  c->setMicAecMode(2);
  c->setAudioFormat({.sampleRate = 96000, .bits = 24, .channels = 1});
  c->setAndroidVolume(30);
  c->setMicMuted(true);
  // Copies, because the controller they come from does not outlive restart().
  const app::EqSettings micEq = c->micEq();
  const app::EqSettings speakerEq = c->speakerEq();
  // The equalisers' save is still pending: the restart's dispose writes it.
  restart();
  ASSERT_TRUE(start());
  EXPECT_EQ(c->micGainDb(), -6.0);
  EXPECT_EQ(c->micEq(), micEq);
  EXPECT_EQ(c->speakerEq(), speakerEq);
  EXPECT_FALSE(c->micNoiseSuppression());
  EXPECT_EQ(c->micAecMode(), 2);
  EXPECT_EQ(c->audioSampleRate(), 96000);
  EXPECT_EQ(c->audioBits(), 24);
  EXPECT_EQ(c->audioChannels(), 1);
  // The volume set above was 30 and the microphone was muted; neither is stored, so the new run
  // begins at 70 and unmuted.
  EXPECT_EQ(c->androidVolume(), 70.0);
  EXPECT_FALSE(c->micMuted());
}

TEST_F(AudioPrefsTest, ABadStoredValueKeepsItsDefaultAndTheOtherKeysStillLoad) {
  app::EqSettings speaker = app::EqSettings().withBand(4, 6.0);
  // The three format keys are judged one by one: 22050 and 20 are not accepted and give 48000 and
  // 16, while the valid channel count of 1 is kept.
  ASSERT_TRUE(prefs->setInt(QStringLiteral("audio_fmt_rate"), 22050));
  ASSERT_TRUE(prefs->setInt(QStringLiteral("audio_fmt_bits"), 20));
  ASSERT_TRUE(prefs->setInt(QStringLiteral("audio_fmt_channels"), 1));
  // JSON that breaks off halfway. The whole equaliser falls back to its default instead of taking
  // the gains read so far.
  ASSERT_TRUE(prefs->setString(QStringLiteral("audio_eq_mic"), QStringLiteral("{\"on\":false,\"g\":[1,2")));
  ASSERT_TRUE(prefs->setString(QStringLiteral("audio_eq_speaker"), speaker.toJson()));
  ASSERT_TRUE(prefs->setString(QStringLiteral("audio_mic_gain_db"), QStringLiteral("loud")));
  // Reads as 2, the upper end that setMicAecMode() clamps to as well.
  ASSERT_TRUE(prefs->setInt(QStringLiteral("audio_mic_aec_mode"), 7));
  // Text where a bool belongs: it is not read as "off", and suppression stays on.
  ASSERT_TRUE(prefs->setString(QStringLiteral("audio_mic_ns"), QStringLiteral("no")));
  restart();
  ASSERT_TRUE(start());
  EXPECT_EQ(c->audioSampleRate(), 48000);
  EXPECT_EQ(c->audioBits(), 16);
  EXPECT_EQ(c->audioChannels(), 1);
  EXPECT_EQ(c->micEq(), app::EqSettings());
  EXPECT_EQ(c->speakerEq(), speaker);
  EXPECT_EQ(c->micGainDb(), 0.0);
  EXPECT_EQ(c->micAecMode(), 2);
  EXPECT_TRUE(c->micNoiseSuppression());

  // A whole number of dB reads as the gain, clamped.
  ASSERT_TRUE(prefs->setInt(QStringLiteral("audio_mic_gain_db"), 99));
  // The value is read only when a controller starts, so it takes another run to see it.
  restart();
  ASSERT_TRUE(start());
  EXPECT_EQ(c->micGainDb(), 30.0);
}

}  // namespace
