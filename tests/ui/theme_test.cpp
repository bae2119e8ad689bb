// Palettes, text styles and their size snapping, the theme, the language pair and the fonts.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>

#include <cmath>
#include <filesystem>
#include <limits>

#include "app/common/ui_language.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_theme.h"
#include "app/ui/theme/qel_type.h"
#include "tests/support/qt_app.h"

namespace app {
namespace {

class ThemeTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::qtApp(); }
  // QelTheme::data() also switches QelColors to the palette asked for. It is called here for that
  // effect alone and its result is dropped.
  void TearDown() override {
    QelTheme::data(false);
    S::english = false;
  }
};

TEST_F(ThemeTest, PalettesHoldTheirValuesAndSwapTogether) {
  struct Row {
    const char* name;
    // A function pointer, not a colour, so each pass reads the role again under the palette then
    // in force.
    QColor (*get)();
    // Written as 0xAARRGGBB: 0x29FFFFFF is white at alpha 41 of 255, so a row checks transparency
    // along with colour.
    QRgb dark, light;
  };
  const Row rows[] = {
      {"bgBase", &QelColors::bgBase, 0xFF000000, 0xFFE4E4E4},
      {"bgSurface", &QelColors::bgSurface, 0xFF1A1A1A, 0xFFFFFFFF},
      {"textTitle", &QelColors::textTitle, 0xFFFFFFFF, 0xFF000000},
      {"textBody", &QelColors::textBody, 0xFFB3B3B3, 0xFF454545},
      {"textMuted", &QelColors::textMuted, 0xFF8C8C8C, 0xFF5C5C5C},
      {"glassStrong", &QelColors::glassStrong, 0xFF0F0F0F, 0xFFF2F2F2},
      {"glassBorder", &QelColors::glassBorder, 0x29FFFFFF, 0x29000000},
      {"workspaceBg", &QelColors::workspaceBg, 0xFF000000, 0xFFD6D6D6},
      {"hairline", &QelColors::hairline, 0x29FFFFFF, 0x29000000},
      {"chipBg", &QelColors::chipBg, 0xFF262626, 0xFFDADADA},
      {"blockBg", &QelColors::blockBg, 0xFF1A1A1A, 0xFFFFFFFF},
      {"overlayDim", &QelColors::overlayDim, 0xB8000000, 0x73000000},
      {"glassBorderStrong", &QelColors::glassBorderStrong, 0x5CFFFFFF, 0x66000000},
      {"redText", &QelColors::redText, 0xFFFF4D4F, 0xFFD71921},
      {"accent", &QelColors::accent, 0xFFFFFFFF, 0xFF000000},
      {"onAccent", &QelColors::onAccent, 0xFF000000, 0xFFFFFFFF},
      {"accentRed", &QelColors::accentRed, 0xFFD71921, 0xFFD71921},
  };
  // Dark at start, then light, then dark again: every role follows the flag.
  EXPECT_FALSE(QelColors::light);
  // The second dark pass would expose a role that held on to its light value.
  for (bool light : {false, true, false}) {
    QelTheme::data(light);
    EXPECT_EQ(QelColors::light, light);
    EXPECT_EQ(QelColors::_p, light ? &QelPalette::light() : &QelPalette::dark());
    for (const Row& r : rows) {
      EXPECT_EQ(r.get().rgba(), light ? r.light : r.dark) << r.name << (light ? " light" : " dark");
    }
  }
}

// Sizes below 12 give 11, from 12 up to 14 give 13, from 14 up to 18 give 15, and from 18 on they
// stay as asked. So 10 grows to 11, 16 shrinks to 15, and 18.5 is not rounded.
TEST_F(ThemeTest, OrdinaryTextSnapsTo11_13_15Below18) {
  const qreal nan = std::numeric_limits<qreal>::quiet_NaN();
  struct Case {
    qreal asked, got;
  };
  const Case cases[] = {{10, 11},   {10.5, 11}, {11.99, 11}, {12, 13},  {12.5, 13}, {13.99, 13},
                        {14, 15},   {16, 15},   {17.99, 15}, {18, 18},  {18.5, 18.5}, {40, 40}};
  for (const Case& c : cases) {
    EXPECT_EQ(QelType::body(c.asked).size, c.got) << c.asked;
    EXPECT_EQ(QelType::heading(c.asked).size, c.got) << c.asked;
    EXPECT_EQ(QelType::label(Qt::red, c.asked).size, c.got) << c.asked;
    EXPECT_EQ(QelType::mono(c.asked).size, c.got) << c.asked;
    // Display text keeps its exact size.
    EXPECT_EQ(QelType::display(c.asked).size, c.asked) << c.asked;
  }
  // NaN has to come through unchanged. It is unequal to itself, so EXPECT_EQ could not check this.
  EXPECT_TRUE(std::isnan(QelType::snap(nan)));
  EXPECT_EQ(QelType::body().size, 13);
  EXPECT_EQ(QelType::label(Qt::red).size, 11);
}

TEST_F(ThemeTest, StylesUseTheirFamilyWeightAndDefaultColour) {
  // A weight of 700 comes back as 600, while 500 is kept.
  EXPECT_EQ(QelType::body(13, 700).weight, 600);
  EXPECT_EQ(QelType::body(13, 500).weight, 500);
  EXPECT_EQ(QelType::body(13, 400, std::nullopt, 1.4).height, 1.4);
  EXPECT_FALSE(QelType::body().height);
  EXPECT_EQ(QelType::body().color, QelColors::textBody());
  EXPECT_EQ(QelType::body(13, 400, QColor(Qt::red)).color, QColor(Qt::red));

  const QelTextStyle heading = QelType::heading(20);
  EXPECT_EQ(heading.family, "IBM Plex Sans");
  EXPECT_EQ(heading.weight, 600);
  EXPECT_EQ(heading.color, QelColors::textTitle());

  const QelTextStyle label = QelType::label(QelColors::accentRed());
  EXPECT_EQ(label.weight, 600);
  EXPECT_EQ(label.letterSpacing, 0.0);
  EXPECT_EQ(label.color, QelColors::accentRed());

  const QelTextStyle mono = QelType::mono(12);
  EXPECT_EQ(mono.family, "IBM Plex Mono");
  EXPECT_EQ(mono.weight, 500);
  EXPECT_EQ(mono.color, QelColors::textMuted());

  // 12 is chosen because the other styles would turn it into 13.
  const QelTextStyle display = QelType::display(12);
  EXPECT_EQ(display.family, "Doto");
  EXPECT_EQ(display.size, 12);
  EXPECT_EQ(display.weight, 800);
  EXPECT_EQ(display.color, QelColors::textTitle());
  // The list is compared in order, so "wght" must come before "ROND", and its 800 has to match the
  // weight above.
  const std::vector<std::pair<QString, qreal>> axes{{"wght", 800}, {"ROND", 100}};
  EXPECT_EQ(display.variations, axes);

  // Default colours come from the palette in force when the style is made.
  QelTheme::data(true);
  // In dark the same call gives 0xFFB3B3B3. Literals are used so that the check does not depend on
  // QelColors being right.
  EXPECT_EQ(QelType::body().color.rgba(), 0xFF454545u);
  EXPECT_EQ(QelType::display(30).color.rgba(), 0xFF000000u);
}

// Dark mixes 45 % towards white, light 25 % towards black. For 0xFFD71921 in dark, red is 215 +
// 0.45 × 40 = 233, green 25 + 0.45 × 230 = 128.5, rounded to 129, and blue 33 + 0.45 × 222 =
// 132.9, rounded to 133.
TEST_F(ThemeTest, AccentHighlightMixesTowardsBlackOrWhite) {
  QelTheme::data(false);
  EXPECT_EQ(qelAccentHi(QColor(0xFFFFFFFF)).rgba(), 0xFFFFFFFFu);
  // 0xD7,0x19,0x21 moved 45 % towards white.
  EXPECT_EQ(qelAccentHi(QColor::fromRgba(0xFFD71921)).rgba(), qRgba(233, 129, 133, 255));
  // The target is opaque black, so in 0x80C8C8C8 each colour falls from 200 to 150 while alpha
  // rises: 128 + 0.25 × 127 = 159.75, rounded to 160. fromRgba() is needed there because QColor's
  // constructor from a QRgb ignores alpha.
  QelTheme::data(true);
  EXPECT_EQ(qelAccentHi(QColor::fromRgba(0xFF000000)).rgba(), 0xFF000000u);
  // 25 % towards black; the alpha channel mixes too.
  EXPECT_EQ(qelAccentHi(QColor::fromRgba(0x80C8C8C8)).rgba(), qRgba(150, 150, 150, 160));
}

TEST_F(ThemeTest, ThemeDataFollowsTheFlag) {
  const QelThemeData light = QelTheme::data(true);
  EXPECT_TRUE(QelColors::light);
  EXPECT_EQ(light.primary.rgba(), 0xFF000000u);
  EXPECT_EQ(light.onPrimary.rgba(), 0xFFFFFFFFu);
  EXPECT_EQ(light.background.rgba(), 0xFFFFFFFFu);
  EXPECT_EQ(light.onError.rgba(), 0xFFFFFFFFu);
  // The canvas is the palette's bgBase and is not the same as background, which is white here. In
  // dark they differ too: 0xFF000000 against 0xFF121212.
  EXPECT_EQ(light.canvas.rgba(), 0xFFE4E4E4u);
  // The error colour is the grey of the light body text, not accentRed.
  EXPECT_EQ(light.error.rgba(), 0xFF454545u);

  const QelThemeData dark = QelTheme::data(false);
  EXPECT_FALSE(QelColors::light);
  EXPECT_EQ(dark.primary.rgba(), 0xFFFFFFFFu);
  EXPECT_EQ(dark.onPrimary.rgba(), 0xFF000000u);
  EXPECT_EQ(dark.background.rgba(), 0xFF121212u);
  EXPECT_EQ(dark.canvas.rgba(), 0xFF000000u);
  EXPECT_EQ(dark.surface.rgba(), 0xFF1A1A1Au);
  EXPECT_EQ(dark.divider.rgba(), 0x29FFFFFFu);
  EXPECT_EQ(dark.fontFamily, "IBM Plex Sans");
  EXPECT_EQ(dark.cardRadius, 18);
  EXPECT_EQ(dark.titleLarge.weight, 700);
  // The window role takes the canvas colour, not the 0xFF121212 of background.
  EXPECT_EQ(dark.palette().color(QPalette::Window).rgba(), 0xFF000000u);

  const QRadialGradient glow = QelGradients::windowGlow(QRectF(0, 0, 100, 100));
  // Every stop is fully transparent, so the glow paints nothing. A gradient given no stops would
  // fail here, as Qt then reports opaque black to white.
  for (const auto& stop : glow.stops()) EXPECT_EQ(stop.second.alpha(), 0);
}

TEST_F(ThemeTest, LanguagePairPicksByTheFlag) {
  S::english = false;
  EXPECT_EQ(S::t("Cài đặt", "Settings"), "Cài đặt");
  EXPECT_EQ(tr("Cài đặt", "Settings"), "Cài đặt");
  // The flag is read at each call, so the same pair gives the other text at once. A string picked
  // earlier does not change.
  S::english = true;
  EXPECT_EQ(S::t("Cài đặt", "Settings"), "Settings");
  EXPECT_EQ(tr("Cài đặt", "Settings"), "Settings");
}

TEST_F(ThemeTest, ShippedFontsRegisterAndCoverVietnamese) {
  // Looked up beside the test program, not in the working directory, so the build has to place the
  // fonts there.
  const std::filesystem::path dir =
      std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / "data" / "assets" / "fonts";
  // Stops the test on a mismatch, because the checks below mean nothing unless all the fonts are
  // registered.
  ASSERT_EQ(QelFonts::registerFrom(dir), static_cast<int>(QelFonts::files().size())) << dir;
  const QStringList families = QFontDatabase::families();
  for (const QString& f : {QelFontFamilies::sans, QelFontFamilies::mono, QelFontFamilies::display}) {
    EXPECT_TRUE(families.contains(f)) << f.toStdString();
  }
  // QFontInfo names the font Qt really matched. QFont would only repeat the family asked for and
  // hide a fallback.
  EXPECT_EQ(QFontInfo(QelType::display(24).font()).family(), "Doto");
  EXPECT_EQ(QFontInfo(QelType::mono(13).font()).family(), "IBM Plex Mono");
  const QFontMetricsF sans(QelType::body().font());
  // inFont() takes one UTF-16 unit, so each letter in the list must be a single precomposed
  // character.
  for (QChar c : QString("ăâđêôơưạảấầẩẫậếịọụỳỹ")) EXPECT_TRUE(sans.inFont(c)) << int(c.unicode());
  // A folder without the files registers nothing.
  EXPECT_EQ(QelFonts::registerFrom(dir / "missing"), 0);
}

}  // namespace
}  // namespace app
