// The audio settings: equalisers, microphone processing and its device report, gain and mute,
// the shared volume both ways, the format, the PC device lists, the level poll and the volume
// watches, and disposal.
#include "tests/controller_audio/audio_fixture.h"

#include "app/common/store/preferences.h"

#include <cmath>
#include <limits>

namespace audio_test {
namespace {

using app::EqTarget;
using app::StreamFunction;

const QString A = QStringLiteral("dev-a");
const QString B = QStringLiteral("dev-b");
// NaN needs a check of its own, since comparisons with it are false and clamping would let it
// through. Infinity has an order and ends up at a limit.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class AudioSettingsTest : public AudioFixture {
 protected:
  // Timers fire inside clock.advance(), but the plugin replies and tasks they set off need the
  // event loop, hence the spin.
  void advance(qint64 ms) {
    clock.advance(ms);
    testing_support::spin(20);
  }
  // The lines the device was sent since the last call that begin with prefix.
  QStringList sentWith(const QString& id, const QString& prefix) {
    // takeSent() empties the device's list, so lines with another prefix are lost to later checks
    // too.
    QStringList out;
    for (const QString& line : takeSent(id))
      if (line.startsWith(prefix)) out << line;
    return out;
  }
  static MethodReply integer(int value) { return MethodReply::Success(EncodableValue(int32_t(value))); }
};

TEST_F(AudioSettingsTest, EqualiserBandsAreRoundedClampedPushedAndSavedOnce) {
  struct Case {
    int band;
    double db;
    std::optional<double> stored;  // none: nothing changes
  };
  // Bands run from 0 to 9 and gains from -12 to 12 dB in steps of 0.5: 5.3 / 0.5 = 10.6 rounds to
  // 11 steps, which is 5.5 dB.
  const Case cases[] = {{10, 3.0, std::nullopt}, {-1, 3.0, std::nullopt}, {2, 5.3, 5.5},
                        {3, 20.0, 12.0},         {4, kNaN, std::nullopt},  {5, -kInf, -12.0}};
  for (const Case& c : cases) {
    const app::EqSettings before = controller->micEq();
    const int pushes = receiver->count("setEq");
    controller->setEqBand(EqTarget::mic, c.band, c.db);
    if (!c.stored) {
      EXPECT_EQ(controller->micEq(), before) << c.band;
      EXPECT_EQ(receiver->count("setEq"), pushes);
    } else {
      EXPECT_EQ(controller->micEq().g()[size_t(c.band)], *c.stored);
      EXPECT_EQ(receiver->count("setEq"), pushes + 1);
    }
  }
  EXPECT_EQ(caster->count("setEq"), 0);
  // The plugin hears a change at once, but the save waits, so a slider being dragged does not
  // write to the store at each step.
  EXPECT_FALSE(prefs->getString(QStringLiteral("audio_eq_mic")));

  // The same gains again neither reach the plugin nor move the save.
  advance(400);
  // 5.4 also rounds to 5.5, which band 2 already has. The count stays at the three changes
  // accepted above.
  controller->setEqBand(EqTarget::mic, 2, 5.4);
  EXPECT_EQ(receiver->count("setEq"), 3);
  // 400 + 99 = 499 ms since the last real change; the save comes at 500. Had the repeated gain
  // restarted the wait, it would come at 900.
  advance(99);
  EXPECT_FALSE(prefs->getString(QStringLiteral("audio_eq_mic")));
  advance(1);
  EXPECT_EQ(prefs->getString(QStringLiteral("audio_eq_mic")), controller->micEq().toJson());
  // One save writes both equalisers, although only the microphone's was changed.
  EXPECT_EQ(prefs->getString(QStringLiteral("audio_eq_speaker")), controller->speakerEq().toJson());

  // The speaker's equaliser goes to the caster.
  controller->setEqBand(EqTarget::speaker, 0, -3.0);
  EXPECT_EQ(caster->count("setEq"), 1);
}

TEST_F(AudioSettingsTest, PresetsReplaceTheGainsAndAnUnknownOneGivesFlat) {
  controller->applyEqPreset(EqTarget::speaker, QStringLiteral("bass"));
  const auto& presets = app::EqPreset::all();
  // The expected gains are looked up in the preset table, so retuning a preset does not break this
  // test.
  const auto bass = std::find_if(presets.begin(), presets.end(), [](const auto& p) { return QLatin1String(p.id) == "bass"; });
  ASSERT_NE(bass, presets.end());
  EXPECT_EQ(controller->speakerEq().g(), bass->gains);
  controller->setEqEnabled(EqTarget::speaker, false);
  controller->applyEqPreset(EqTarget::speaker, QStringLiteral("no-such-preset"));
  EXPECT_EQ(controller->speakerEq().g(), app::EqGains{});
  // A preset replaces the gains and leaves the on/off switch alone, even when its name is unknown.
  EXPECT_FALSE(controller->speakerEq().on());
}

TEST_F(AudioSettingsTest, TheEchoModeIsClampedSavedAndSentToEveryDevice) {
  addTablet(A);
  addTablet(B);
  controller->setMicAecMode(5);
  EXPECT_EQ(controller->micAecMode(), 2);
  // The ns value sent follows the echo mode, 0 with mode 2 and 1 with mode 1. It is separate from
  // the PC's own suppression, which is switched further down and goes to the receiver plugin.
  EXPECT_EQ(takeSent(A), QStringList{"MIC_DSP:ns=0,aec=2"});
  // Neither device holds the microphone; both are told all the same.
  EXPECT_EQ(takeSent(B), QStringList{"MIC_DSP:ns=0,aec=2"});
  EXPECT_EQ(prefs->getInt(QStringLiteral("audio_mic_aec_mode")), 2);
  controller->setMicAecMode(1);
  EXPECT_EQ(takeSent(A), QStringList{"MIC_DSP:ns=1,aec=1"});
  // Setting the mode it already has sends nothing.
  controller->setMicAecMode(1);
  EXPECT_TRUE(takeSent(A).isEmpty());

  controller->setMicNoiseSuppression(false);
  EXPECT_EQ(prefs->getBool(QStringLiteral("audio_mic_ns")), false);
  EXPECT_EQ(engine::GetBool(args(*receiver, "setNoiseSuppression"), "on"), false);
}

TEST_F(AudioSettingsTest, TheDeviceProcessingReportBecomesReadableTextAndPausesThePcSuppression) {
  addTablet(A);
  struct Case {
    const char* report;
    // The user's setting for noise suppression on the PC, made before the report arrives.
    bool ns;
    bool english;
    const char* text;
    // Whether the report lets the PC's filter run. The plugin is told to filter only when this and
    // ns are both true.
    bool pcSuppression;
  };
  // comm=1 means call mode, and that alone pauses the PC's filter. Without it aec=hw reads as "not
  // needed" while aec=sw is still shown, and the auto gain part is left out. In call mode an
  // unknown aec value reads as off and a missing agc as the device's. Spaces around keys and
  // values and a repeated key do no harm.
  const Case cases[] = {
      {"comm=1,aec=hw,agc=disabled", true, true,
       "Call mode (speaker + mic) · echo cancel: hardware · noise filter: device's (RNNoise paused) · auto gain: off",
       false},
      {"aec=hw", true, true, "Mic only · echo cancel: not needed · noise filter: RNNoise on the PC", true},
      {"aec=sw", true, true, "Mic only · echo cancel: software AEC3 (tablet) · noise filter: RNNoise on the PC", true},
      {"comm=1, aec = preset ,comm=1", false, true,
       "Call mode (speaker + mic) · echo cancel: device's voice processing · noise filter: off · auto gain: device's",
       false},
      {"comm=1,aec=what", true, true,
       "Call mode (speaker + mic) · echo cancel: off · noise filter: device's (RNNoise paused) · auto gain: device's",
       false},
      // Broken reports: pieces without exactly one "=" are left out.
      {"comm==1,=,,comm,aec", true, true, "Mic only · echo cancel: not needed · noise filter: RNNoise on the PC", true},
      {"", true, true, "Mic only · echo cancel: not needed · noise filter: RNNoise on the PC", true},
      {"comm=1,aec=hw", true, false,
       "Đàm thoại (loa + mic) · khử echo: phần cứng · lọc ồn: của máy (RNNoise nghỉ) · tự chỉnh mức: của máy", false},
  };
  for (const Case& c : cases) {
    // Set before the report, because the text and the plugin's flag are both worked out from the
    // setting and the report together.
    controller->setMicNoiseSuppression(c.ns);
    app::S::english = c.english;
    command(A, QStringLiteral("MIC_DSP_STATE:") + QString::fromUtf8(c.report));
    EXPECT_EQ(controller->micDspStatus(), QString::fromUtf8(c.text)) << c.report;
    EXPECT_EQ(engine::GetBool(args(*receiver, "setNoiseSuppression"), "on"), c.pcSuppression && c.ns) << c.report;
    EXPECT_EQ(engine::GetString(args(*receiver, "logLine"), "line"),
              std::string("[echo] may dev-a bao DSP: ") + c.report);
  }
}

TEST_F(AudioSettingsTest, TheProcessingReportReachesTheNativeLogSafeAndCapped) {
  addTablet(A);
  // Line breaks and an escape code, which could pass for a log entry of their own, followed by
  // enough text to go over the length limit.
  const QString hostile = QStringLiteral("comm=1\r\n[ui] forged line\x1b[31m,aec=hw") + QString(5000, QLatin1Char('x'));
  command(A, QStringLiteral("MIC_DSP_STATE:") + hostile);
  const QString line = QString::fromStdString(*engine::GetString(args(*receiver, "logLine"), "line"));
  EXPECT_TRUE(line.startsWith("[echo] may dev-a bao DSP: comm=1")) << line.toStdString();
  // 0x20 is the space, the first code after the control characters, so no line break or escape
  // code is left.
  for (const QChar ch : line) EXPECT_GE(ch.unicode(), 0x20) << line.toStdString();
  // The cut is marked by one ellipsis.
  EXPECT_LE(line.size(), QStringLiteral("[echo] may dev-a bao DSP: ").size() + app::AudioSettings::kDspLogMaxChars + 1);
  // Nothing of it reaches the in-app log; the broken comm value is no call mode.
  EXPECT_FALSE(logHas("forged"));
  EXPECT_TRUE(controller->micDspStatus().startsWith("Mic only · echo cancel: not needed"));
}

TEST_F(AudioSettingsTest, TheMicGainIsRoundedClampedAppliedSavedAndSentToTheHolder) {
  addTablet(A);
  startMic(A);
  struct Case {
    double db;
    std::optional<const char*> sent;  // none: nothing happens
    double stored;
  };
  // Gains are rounded to whole dB and kept within -30 to 30. The cases build on each other: 7.4 is
  // stored as 7.0, so the 7.0 after it changes nothing. -0.4 rounds to a negative zero in floating
  // point, yet the device must read "0.0", not "-0.0".
  const Case cases[] = {{6.0, "SET_MIC_GAIN:db=6.0", 6.0},   {7.4, "SET_MIC_GAIN:db=7.0", 7.0},
                        {7.0, std::nullopt, 7.0},            {kNaN, std::nullopt, 7.0},
                        {99.0, "SET_MIC_GAIN:db=30.0", 30.0}, {-kInf, "SET_MIC_GAIN:db=-30.0", -30.0},
                        {-0.4, "SET_MIC_GAIN:db=0.0", 0.0}};
  for (const Case& c : cases) {
    controller->setMicGainDb(c.db);
    EXPECT_EQ(controller->micGainDb(), c.stored);
    const QStringList sent = sentWith(A, QStringLiteral("SET_MIC_GAIN:"));
    if (c.sent) {
      EXPECT_EQ(sent, QStringList{QString::fromLatin1(*c.sent)}) << c.db;
      EXPECT_EQ(engine::GetDouble(args(*receiver, "setGain"), "db"), c.stored);
      EXPECT_EQ(prefs->getDouble(QStringLiteral("audio_mic_gain_db")), c.stored);
    } else {
      EXPECT_TRUE(sent.isEmpty()) << c.db;
    }
  }
  // Muting sends -100 dB to the receiver; the same gain again unmutes.
  controller->setMicMuted(true);
  EXPECT_EQ(engine::GetDouble(args(*receiver, "setGain"), "db"), -100.0);
  controller->setMicGainDb(0.0);
  // The gain was 0.0 already, but while muted an equal value is not skipped: it has to bring the
  // sound back.
  EXPECT_FALSE(controller->micMuted());
  EXPECT_EQ(engine::GetDouble(args(*receiver, "setGain"), "db"), 0.0);
  // A single line since the loop: muting is done in the receiver and sends the device no gain.
  EXPECT_EQ(sentWith(A, QStringLiteral("SET_MIC_GAIN:")), QStringList{"SET_MIC_GAIN:db=0.0"});
}

TEST_F(AudioSettingsTest, TheHoldersGainReportIsTakenOnlyWhenItIsAFiniteNumber) {
  addTablet(A);
  addTablet(B);
  startMic(A);
  struct Case {
    const char* text;
    double stored;
  };
  // Unlike setMicGainDb(), a report keeps its fraction (4.25), and infinity is ignored instead of
  // clamped. 1e400 is too large for a double and is ignored as well; " -99 " is trimmed and
  // clamped to -30.
  const Case cases[] = {{"12.5", 12.5}, {"nan", 12.5},  {"inf", 12.5}, {"-inf", 12.5}, {"abc", 12.5},
                        {"", 12.5},     {"1e400", 12.5}, {" -99 ", -30.0}, {"4.25", 4.25}};
  for (const Case& c : cases) {
    // Muted again in each round, so the check after the loop shows that the last report, which was
    // accepted, unmuted it.
    controller->setMicMuted(true);
    command(A, QStringLiteral("MIC_GAIN:db=") + QString::fromLatin1(c.text));
    EXPECT_EQ(controller->micGainDb(), c.stored) << c.text;
  }
  EXPECT_FALSE(controller->micMuted());
  EXPECT_EQ(prefs->getDouble(QStringLiteral("audio_mic_gain_db")), 4.25);
  // The accepted gains are not sent back, or the two sides could go on answering each other.
  EXPECT_TRUE(sentWith(A, QStringLiteral("SET_MIC_GAIN:")).isEmpty());
  // Another device's report is ignored.
  command(B, QStringLiteral("MIC_GAIN:db=3"));
  // B does not hold the microphone, so its 3 dB must not replace the holder's 4.25.
  EXPECT_EQ(controller->micGainDb(), 4.25);
}

TEST_F(AudioSettingsTest, TheSharedVolumeIsClampedAndThrottledToOneSendPerWindow) {
  addTablet(A);
  startAudio(A);
  // Forgets the calls made by the start, so that the counts below belong to the volume changes
  // alone.
  caster->clear();
  controller->setAndroidVolume(50);
  EXPECT_EQ(takeSent(A), QStringList{"SET_AUDIO_VOLUME:pct=50"});
  // The send of 50 opened a window, and what follows falls into it: only the latest value goes out
  // when it ends, so 51 never reaches the device.
  controller->setAndroidVolume(51);
  controller->setAndroidVolume(kNaN);
  controller->setAndroidVolume(-5);
  controller->setAndroidVolume(52.6);
  EXPECT_TRUE(takeSent(A).isEmpty());
  // The fraction is kept here; rounding to 53 happens only on sending.
  EXPECT_DOUBLE_EQ(controller->androidVolume(), 52.6);
  advance(10);
  EXPECT_EQ(takeSent(A), QStringList{"SET_AUDIO_VOLUME:pct=53"});
  // The plugin is throttled like the device: it was called for 50 and for 53.
  EXPECT_EQ(caster->count("setOutVolume"), 2);
  EXPECT_EQ(engine::GetInt(args(*caster, "setOutVolume"), "percent"), 53);
  // Lets the window pass, so that the next change goes out at once, clamped from 150 to 100.
  advance(20);
  controller->setAndroidVolume(150);
  EXPECT_EQ(takeSent(A), QStringList{"SET_AUDIO_VOLUME:pct=100"});
  advance(20);

  // Mute sends 0 and unmute the volume before it.
  controller->setAndroidVolume(64);
  advance(20);
  controller->setAudioOutMuted(true);
  EXPECT_EQ(controller->androidVolume(), 0.0);
  // Without this pause the 0 and the 64 after it would share a window, and the device would never
  // hear of the mute.
  advance(20);
  controller->setAudioOutMuted(false);
  EXPECT_EQ(controller->androidVolume(), 64.0);
  EXPECT_EQ(takeSent(A), (QStringList{"SET_AUDIO_VOLUME:pct=64", "SET_AUDIO_VOLUME:pct=0", "SET_AUDIO_VOLUME:pct=64"}));
}

TEST_F(AudioSettingsTest, TheDevicesVolumeReportIsTakenOutsideTheEchoWindowAndShowsTheVolumeOnce) {
  addTablet(A);
  startAudio(A);
  // The host's own change opens the echo window, in which the device's reports are taken for its
  // answer to that change.
  controller->setAndroidVolume(40);
  takeSent(A);
  caster->clear();
  // The device echoing the host's own change.
  advance(300);
  command(A, QStringLiteral("AUDIO_VOLUME:pct=55"));
  EXPECT_EQ(controller->androidVolume(), 40.0);
  // The volume in the report was ignored, but its arrival still proves that the stream runs, so
  // the pending mark goes.
  EXPECT_FALSE(controller->pendingOf(StreamFunction::audio).has_value());
  // 700 ms after the host's change the window is over and reports count again.
  advance(400);
  struct Case {
    const char* text;
    double volume;
  };
  // Only whole numbers from 0 up are taken. A fraction, a number too long for an integer and a
  // negative one all leave the volume at 40, while 150 is clamped to 100.
  const Case cases[] = {{"-5", 40}, {"abc", 40}, {"5.5", 40}, {"", 40}, {"99999999999999999999", 40},
                        {"55", 55}, {"150", 100}, {"0", 0}};
  for (const Case& c : cases) {
    command(A, QStringLiteral("AUDIO_VOLUME:pct=") + QString::fromLatin1(c.text));
    EXPECT_EQ(controller->androidVolume(), c.volume) << c.text;
  }
  // A reported 0 counts as muted.
  EXPECT_TRUE(controller->audioOutMuted());
  // Three reports were accepted in a row, but the display is asked for just once.
  EXPECT_EQ(caster->count("showVolumeOsd"), 1);
  // The exact volume goes back 250 ms after the display.
  const int before = caster->count("setOutVolume");
  advance(250);
  EXPECT_EQ(caster->count("setOutVolume"), before + 1);
  EXPECT_EQ(engine::GetInt(args(*caster, "setOutVolume"), "percent"), 0);
  // 250 + 1250 = 1500 ms after the last report, long enough for the display to be shown again.
  advance(1250);
  command(A, QStringLiteral("AUDIO_VOLUME:pct=20"));
  EXPECT_EQ(caster->count("showVolumeOsd"), 2);
  // Nothing is sent back to the device.
  EXPECT_TRUE(sentWith(A, QStringLiteral("SET_AUDIO_VOLUME")).isEmpty());
}

TEST_F(AudioSettingsTest, AFormatChangeIsCheckedSavedAndReachesARunningCastThroughTheQueue) {
  addTablet(A);
  // Fields that are not named keep their present value, and a value that is not supported changes
  // and saves nothing.
  controller->setAudioFormat({.sampleRate = 22050});
  controller->setAudioFormat({.bits = 20});
  controller->setAudioFormat({.channels = 3});
  EXPECT_EQ(controller->audioSampleRate(), 48000);
  EXPECT_EQ(controller->audioBits(), 16);
  EXPECT_EQ(controller->audioChannels(), 2);
  EXPECT_FALSE(prefs->getInt(QStringLiteral("audio_fmt_rate")));

  startAudio(A);
  caster->reply("setFormat", status(true, "48 kHz 24-bit"));
  controller->setAudioFormat({.bits = 24});
  // The change waits its turn in the queue, so the test waits for its log line before looking at
  // the plugin's call.
  ASSERT_TRUE(testing_support::runUntil([&] { return logHas("Đổi định dạng audio → 48 kHz 24-bit"); }));
  const auto& format = args(*caster, "setFormat");
  EXPECT_EQ(engine::GetInt(format, "sampleRate"), 48000);
  EXPECT_EQ(engine::GetInt(format, "bits"), 24);
  EXPECT_EQ(engine::GetInt(format, "channels"), 2);
  // The source name shown is the plugin's own status text.
  EXPECT_EQ(controller->audioSourceName(), "48 kHz 24-bit");
  EXPECT_EQ(prefs->getInt(QStringLiteral("audio_fmt_bits")), 24);
  EXPECT_EQ(prefs->getInt(QStringLiteral("audio_fmt_rate")), 48000);
  EXPECT_EQ(prefs->getInt(QStringLiteral("audio_fmt_channels")), 2);

  caster->reply("setFormat", status(false, "format refused"));
  controller->setAudioFormat({.sampleRate = 96000});
  ASSERT_TRUE(testing_support::runUntil([&] { return logHas("Lỗi đổi định dạng: format refused"); }));
  // A refusal clears the source name but keeps the chosen 96000, which the start at the end of
  // this test uses.
  EXPECT_TRUE(controller->audioSourceName().isEmpty());

  // Without a cast the next start takes the format.
  ASSERT_TRUE(run(controller->setAudioDevice(std::nullopt)));
  const int changes = caster->count("setFormat");
  controller->setAudioFormat({.channels = 1});
  // Gives a change that was queued after all the time to show up in the count.
  testing_support::spin(20);
  EXPECT_EQ(caster->count("setFormat"), changes);
  startAudio(A);
  EXPECT_EQ(engine::GetInt(args(*caster, "startCast"), "sampleRate"), 96000);
  EXPECT_EQ(engine::GetInt(args(*caster, "startCast"), "channels"), 1);
}

TEST_F(AudioSettingsTest, ARefreshedListThatLacksTheSelectedDeviceDropsTheSelection) {
  caster->reply("listAudioDevices", deviceList({{"spk1", "Speakers"}, {"spk2", "Headset"}}));
  receiver->reply("listAudioDevices", deviceList({{"out1", "Speakers"}}));
  ASSERT_TRUE(run(controller->refreshAudioDevices()));
  ASSERT_TRUE(run(controller->refreshMicDevices()));
  ASSERT_TRUE(run(controller->selectAudioDevice(QStringLiteral("spk2"))));
  ASSERT_TRUE(run(controller->selectMicDevice(QStringLiteral("out1"))));
  EXPECT_EQ(controller->audioDevices().size(), 2);
  EXPECT_EQ(controller->selectedAudioDeviceId(), QStringLiteral("spk2"));
  EXPECT_EQ(controller->selectedMicDeviceId(), QStringLiteral("out1"));

  caster->reply("listAudioDevices", deviceList({{"spk1", "Speakers"}}));
  // A failed query is treated like an empty list, so the selection goes here as well.
  receiver->reply("listAudioDevices", MethodReply::Error("gone"));
  ASSERT_TRUE(run(controller->refreshAudioDevices()));
  ASSERT_TRUE(run(controller->refreshMicDevices()));
  EXPECT_FALSE(controller->selectedAudioDeviceId());
  EXPECT_FALSE(controller->selectedMicDeviceId());
  EXPECT_TRUE(controller->micDevices().isEmpty());
  // No cast ran: nothing was restarted.
  EXPECT_EQ(caster->count("startCast"), 0);
}

TEST_F(AudioSettingsTest, TheLevelPollAndTheVolumeWatchesReadThePluginsOnlyWhenTheyShould) {
  addTablet(A);
  // The fixture never starts the controller, so the watches have to be started by hand.
  settings().startWatches();
  // The plugin answers with a list of fixed length, whose first entry comes back as level().
  std::vector<double> payload(app::AudioLevels::kPayloadSize, 0.0);
  payload[0] = -12.0;
  caster->reply("getLevels", MethodReply::Success(EncodableValue(payload)));
  caster->reply("getOutVolume", integer(40));
  int levelChanges = 0;
  QObject::connect(controller->speakerLevels(), &app::AudioLevelsNotifier::changed, [&] { ++levelChanges; });

  // Nothing runs: no reads, silent meters.
  advance(200);
  EXPECT_EQ(caster->count("getLevels"), 0);
  EXPECT_EQ(caster->count("getOutVolume"), 0);
  EXPECT_EQ(controller->speakerLevels()->value(), app::AudioLevels::silent());

  startAudio(A);
  caster->clear();
  // Time enough for one poll, hence one change signal.
  advance(33);
  EXPECT_EQ(controller->speakerLevels()->value().level(), -12.0);
  EXPECT_EQ(levelChanges, 1);
  // The start set the PC volume: the watch waits 150 ms before reading it back.
  EXPECT_EQ(caster->count("getOutVolume"), 0);
  // 33 + 120 = 153 ms since the start, just past the 150 ms.
  advance(120);
  ASSERT_GE(caster->count("getOutVolume"), 1);
  EXPECT_EQ(controller->androidVolume(), 40.0);
  // The volume read from the PC is new to the controller, so it is passed on to the device.
  EXPECT_EQ(sentWith(A, QStringLiteral("SET_AUDIO_VOLUME")), QStringList{"SET_AUDIO_VOLUME:pct=40"});
  // A reading that fails or is above 100.
  caster->reply("getOutVolume", integer(-1));
  // -1 is not a volume and is dropped, whereas the 250 after it is clamped to 100.
  advance(30);
  EXPECT_EQ(controller->androidVolume(), 40.0);
  caster->reply("getOutVolume", integer(250));
  advance(30);
  EXPECT_EQ(controller->androidVolume(), 100.0);
  // One read at a time.
  caster->hold("getOutVolume");
  const int reads = caster->count("getOutVolume");
  // The held read stays unanswered for 100 ms, in which the watch comes round several times. One
  // more read is allowed, not one for each round.
  advance(100);
  EXPECT_EQ(caster->count("getOutVolume"), reads + 1);
  caster->release("getOutVolume");

  // The virtual microphone's volume: read while the receiver runs, not within 300 ms of a change.
  EXPECT_FALSE(controller->micInVolume());
  controller->setMicInVolume(50);
  // Without a running receiver there is no volume to report, and setting one does not invent it.
  EXPECT_FALSE(controller->micInVolume());
  startMic(A);
  receiver->reply("getInVolume", integer(80));
  advance(100);
  EXPECT_EQ(controller->micInVolume(), 80);
  controller->setMicInVolume(30.4);
  EXPECT_EQ(controller->micInVolume(), 30);
  EXPECT_EQ(engine::GetInt(args(*receiver, "setInVolume"), "percent"), 30);
  // 200 ms after the change the plugin's 80 is still ignored, so the slider does not jump back; at
  // 400 ms it is taken.
  advance(200);
  EXPECT_EQ(controller->micInVolume(), 30);
  advance(200);
  EXPECT_EQ(controller->micInVolume(), 80);
  ASSERT_TRUE(run(controller->setMicDevice(std::nullopt)));
  // Once the receiver has stopped, the last reading is dropped instead of being shown as current.
  advance(100);
  EXPECT_FALSE(controller->micInVolume());
}

TEST_F(AudioSettingsTest, DisposeWritesAPendingEqualiserSaveAndStopsEveryTimer) {
  addTablet(A);
  settings().startWatches();
  startAudio(A);
  controller->setEqBand(EqTarget::speaker, 1, 4.0);
  controller->setAndroidVolume(30);
  command(A, QStringLiteral("AUDIO_VOLUME:pct=20"));
  // Makes sure that there is something to stop; otherwise the check after dispose() would prove
  // nothing.
  ASSERT_GT(clock.pendingTimers(), 0);
  controller->dispose();
  EXPECT_EQ(clock.pendingTimers(), 0);
  // The save was not due yet, so dispose() must write it or the last change is lost.
  EXPECT_EQ(prefs->getString(QStringLiteral("audio_eq_speaker")), controller->speakerEq().toJson());
  // Cleared after dispose(), whose own calls are allowed. A timer that survived would show up as a
  // call within the next second.
  caster->clear();
  advance(1000);
  EXPECT_TRUE(caster->calls().empty());
}

}  // namespace
}  // namespace audio_test
