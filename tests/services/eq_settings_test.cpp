// The equaliser value (stored form, channel form, bands, presets) and the levels reading.
#include "app/services/audio/audio_levels.h"
#include "app/services/audio/eq_settings.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace app;

TEST(EqSettings, FromJson) {
  const EqGains voice{-8, -6, -3, 0, 1, 2, 4, 4, 2, 0};
  struct Case {
    const char* text;  // none: no stored value
    EqSettings want;
  };
  // Parsing is all or nothing for the gains: unless there are exactly ten numbers, the whole
  // default is returned and "on":false is dropped with the rest. The flag is off only for a real
  // false, so "no" reads as on. Gains are limited to -12..12, so 20 becomes 12 and -30 becomes
  // -12, while 1.5 is kept.
  const Case cases[] = {
      {nullptr, EqSettings()},
      {"not json", EqSettings()},
      {"[1,2]", EqSettings()},
      {R"({"on":false,"g":[0,0,0,0,0,0,0,0,0]})", EqSettings()},          // nine gains
      {R"({"on":false,"g":[0,0,0,0,0,0,0,0,0,0,0]})", EqSettings()},      // eleven
      {R"({"on":false,"g":[0,0,0,0,"1",0,0,0,0,0]})", EqSettings()},      // a text
      {R"({"on":false,"g":"0"})", EqSettings()},
      {R"({"g":[-8,-6,-3,0,1,2,4,4,2,0]})", EqSettings(true, voice)},     // "on" missing: on
      {R"({"on":false,"g":[-8,-6,-3,0,1,2,4,4,2,0]})", EqSettings(false, voice)},
      {R"({"on":"no","g":[-8,-6,-3,0,1,2,4,4,2,0]})", EqSettings(true, voice)},
      {R"({"on":true,"g":[20,-30,0,0,0,0,0,0,0,1.5]})", EqSettings(true, {12, -12, 0, 0, 0, 0, 0, 0, 0, 1.5})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "none");
    EXPECT_EQ(EqSettings::fromJson(c.text ? std::optional<QString>(c.text) : std::nullopt), c.want);
  }
  // Since the default is on, the rejected rows above that carry "on":false also show that the flag
  // is not taken from a bad value.
  EXPECT_TRUE(EqSettings().on());
}

TEST(EqSettings, StoredFormRoundTripsAndBandsClamp) {
  // The calls chain because each returns a new value. Band 0 is limited from 30 to 12, and
  // copyWith(false) changes the flag while keeping the gains.
  const EqSettings eq = EqSettings().withBand(0, 30).withBand(9, -2.5).copyWith(false);
  EXPECT_EQ(eq.g()[0], 12.0);
  EXPECT_FALSE(eq.on());
  // The stored text is compared character for character, so key order and the ".0" on whole gains
  // are part of the form.
  EXPECT_EQ(eq.toJson(), R"({"on":false,"g":[12.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,-2.5]})");
  EXPECT_EQ(EqSettings::fromJson(eq.toJson()), eq);
  // Gains handed over whole are limited too, not just those set through withBand().
  EXPECT_EQ(EqSettings().copyWith(std::nullopt, EqGains{-40}).g()[0], -12.0);
}

TEST(EqSettings, MatchedPreset) {
  const auto& presets = EqPreset::all();
  ASSERT_EQ(presets.size(), 7u);
  EXPECT_STREQ(EqSettings().matchedPreset()->id, "flat");
  const EqGains voice = presets[1].gains;
  EqGains near = voice;
  // Matching allows a small difference per band, 0.005 dB here, so rounding does not lose the
  // preset. The limit is inclusive, as the next case shows.
  near[4] += 0.005;
  EXPECT_STREQ(EqSettings(false, near).matchedPreset()->id, "voice") << "the on flag plays no part";
  near = voice;
  near[6] -= 0.01;
  EXPECT_STREQ(EqSettings(true, near).matchedPreset()->id, "voice") << "exactly 0.01 dB still matches";
  near = voice;
  near[4] += 0.5;
  // One band 0.5 dB away is enough for no preset to match. The result is then a null pointer,
  // which callers must test before reading the id.
  EXPECT_EQ(EqSettings(true, near).matchedPreset(), nullptr);
  EXPECT_STREQ(EqSettings(true, presets[6].gains).matchedPreset()->id, "clarity");
}

TEST(AudioLevels, LabelAndPayload) {
  // The dash is chosen on the raw level, before rounding: -89.0 and below show it, while -88.96
  // lies above the limit and is then rounded to 89.0 with a minus sign. That sign is U+2212, not
  // the ASCII hyphen.
  const std::pair<double, QString> labels[] = {
      {-12.34, QString::fromUtf8("\u221212.3 dB")},
      {-89.0, QString::fromUtf8("\u2014")},
      {-88.96, QString::fromUtf8("\u221289.0 dB")},
      {-90.0, QString::fromUtf8("\u2014")},
      {0.0, "0.0 dB"},
  };
  // Element 0 carries the level. A payload of 114 numbers is accepted; the one of 113 further down
  // reads as silence.
  std::vector<double> payload(114, 0.25);
  for (const auto& [level, want] : labels) {
    payload[0] = level;
    EXPECT_EQ(AudioLevels::fromPayload(payload).label(), want) << level;
  }
  payload[0] = std::nan("");
  // Comparisons with NaN are false, so it does not fall under the dash limit. The test checks just
  // the ending, leaving open how the number itself is written.
  EXPECT_TRUE(AudioLevels::fromPayload(payload).label().endsWith(" dB")) << "not a number shows as a level";

  EXPECT_EQ(AudioLevels::silent().level(), -90.0);
  EXPECT_EQ(AudioLevels::silent().bands(), std::vector<double>(48, 0.0));
  EXPECT_EQ(AudioLevels::silent().history(), std::vector<double>(64, 0.0));
  EXPECT_EQ(AudioLevels::fromPayload(std::vector<double>(113, 1.0)), AudioLevels::silent());
  EXPECT_EQ(AudioLevels::fromReply(engine::EncodableValue("x")), AudioLevels::silent());
}
