// The display panel's reckoning: resolutions and rates, what is selected and pending, the fit
// line, and the labels.
#include "app/common/ui_language.h"
#include "app/ui/display/panel/panel_logic.h"
#include "tests/support/qt_app.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace app::ui {
namespace {

using namespace panel_logic;

// Checks the panel's reckoning on hand-built modes, displays and fit entries, without a widget or
// controller. A selection runs in steps: a pending key is settled against the offered modes, the
// settled key decides the rate, and both decide whether the choice differs from the display's
// current mode. The other tests cover key parsing and the labels and sentences shown, whose
// language follows a shared flag that the fixture sets and puts back to false.
DisplayMode mode(int w, int h, int hz) { return DisplayMode{w, h, hz, 32}; }

// Width and height are the size as shown, already turned, so a portrait display passes 1600 by
// 2560 with orientation 1.
DisplayInfo display(int w, int h, int hz, int orientation = 0) {
  DisplayInfo d;
  d.gdiName = QStringLiteral("\\\\.\\DISPLAY1");
  d.width = w;
  d.height = h;
  d.refreshHz = hz;
  d.orientation = orientation;
  return d;
}

class PanelLogicTest : public ::testing::Test {
 protected:
  void SetUp() override { S::english = true; }
  void TearDown() override { S::english = false; }
};

TEST_F(PanelLogicTest, ResolutionsRatesAndTheSelection) {
  const QList<DisplayMode> modes{mode(1920, 1080, 60), mode(1920, 1080, 144), mode(1280, 720, 60)};
  const DisplayInfo d = display(1920, 1080, 60);
  EXPECT_EQ(resolutionsOf(d, modes),
            (QList<ResolutionChoice>{{"1920x1080", "1920×1080"}, {"1280x720", "1280×720"}}));
  EXPECT_EQ(hzFor(modes, QStringLiteral("1920x1080")), (QList<int>{144, 60}));
  EXPECT_TRUE(hzFor(modes, std::nullopt).isEmpty());

  struct Case {
    std::optional<QString> pendingKey;
    std::optional<int> pendingHz;
    QString key;
    int hz;
    bool pending;
  };
  // In row four the size is the current one and 30 Hz is not offered, so the rate falls back to 60
  // and nothing is pending. In row two the rate stays 60 but the size differs, which is enough.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "1920x1080", 60, false},  // the current mode
      {"1280x720", std::nullopt, "1280x720", 60, true},      // its only rate
      {std::nullopt, 144, "1920x1080", 144, true},
      {"1920x1080", 30, "1920x1080", 60, false},             // a rate not offered
      {"800x600", std::nullopt, "1920x1080", 60, false},     // a key not offered: the current one
  };
  for (const Case& c : cases) {
    const auto key = selectedResKey(d, modes, c.pendingKey);
    // Takes the settled key, not the requested one: 800x600 has already become 1920x1080 when its
    // rate is chosen.
    const auto hz = selectedHz(d, modes, key, c.pendingHz);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(hz, c.hz);
    EXPECT_EQ(modePending(d, key, hz), c.pending);
  }
  // Not current and not offered: the first resolution at its highest rate.
  const DisplayInfo odd = display(1600, 900, 75);
  EXPECT_EQ(selectedResKey(odd, modes, std::nullopt), QStringLiteral("1920x1080"));
  EXPECT_EQ(selectedHz(odd, modes, QStringLiteral("1920x1080"), std::nullopt), 144);
  EXPECT_EQ(selectedResKey(d, {}, std::nullopt), std::nullopt);
  EXPECT_FALSE(modePending(std::nullopt, QStringLiteral("1920x1080"), 60));
}

TEST_F(PanelLogicTest, APortraitDisplayLabelsItsResolutionAsShownAndKeepsTheNativeKey) {
  const DisplayInfo d = display(1600, 2560, 60, 1);
  const auto res = resolutionsOf(d, {mode(2560, 1600, 60)});
  ASSERT_EQ(res.size(), 1);
  // The key keeps the mode's own order so that it still matches the mode list; only the label is
  // turned.
  EXPECT_EQ(res[0].key, QStringLiteral("2560x1600"));
  EXPECT_EQ(res[0].label, QStringLiteral("1600×2560"));
  EXPECT_EQ(selectedResKey(d, {mode(2560, 1600, 60)}, std::nullopt), QStringLiteral("2560x1600"));
}

TEST_F(PanelLogicTest, KeysSplitOnlyIntoTwoPositiveIntegers) {
  EXPECT_EQ(splitResKey(QStringLiteral("1920x1080")), (QPair<int, int>(1920, 1080)));
  // 0x1080 is a zero width, not a hexadecimal number, and 99999999999 does not fit a 32-bit int.
  for (const char* bad : {"", "x", "1920", "1920x", "x1080", "0x1080", "-5x10", "axb", "1920x1080x2", "99999999999x1"})
    EXPECT_EQ(splitResKey(QString::fromLatin1(bad)), std::nullopt) << bad;
}

TEST_F(PanelLogicTest, TheFitLineAndTheSuggestedResolution) {
  const QList<ResolutionChoice> res{{"2560x1600", "2560×1600"}, {"1920x1200", "1920×1200"}, {"1280x800", "1280×800"}};
  const QList<FitEntry> firstPushed{{"2560x1600", 0, true}, {"1920x1200", 12.6, false}, {"1280x800", 0, false}};
  // Only a flagged first entry calls for a suggestion, and the first unflagged one is taken even
  // though it has an offset of 12.6.
  EXPECT_EQ(suggestedKey(firstPushed), QStringLiteral("1920x1200"));
  EXPECT_EQ(suggestedKey({{"2560x1600", 0, false}, {"1920x1200", 0, true}}), std::nullopt) << "first not pushed";
  EXPECT_EQ(suggestedKey({}), std::nullopt);

  struct Case {
    QList<FitEntry> fits;
    std::optional<QString> key;
    std::optional<bool> warning;  // none: no line
    QString text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An offset of 12.6 reads as 13 px and is no warning; 0, NaN or an unlisted key gives no line.
  // With both entries flagged there is nothing to suggest, so the text ends differently. 3000x2000
  // has no entry in res, so its raw key stands in for a label.
  const std::vector<Case> cases = {
      {firstPushed, QStringLiteral("2560x1600"), true, "No room beside the neighbouring displays — suggested 1920×1200"},
      {firstPushed, QStringLiteral("1920x1200"), false,
       "Windows offsets it by 13 px (blocked by a neighbour) — cursor still follows real size"},
      {firstPushed, QStringLiteral("1280x800"), std::nullopt, ""},
      {firstPushed, QStringLiteral("800x600"), std::nullopt, ""},
      {{{"1280x800", nan, false}}, QStringLiteral("1280x800"), std::nullopt, ""},
      {{{"2560x1600", 0, true}, {"1280x800", 0, true}}, QStringLiteral("1280x800"), true,
       "No room beside the neighbouring displays — Windows detaches it from the main display"},
      {{{"2560x1600", 0, true}, {"3000x2000", 0, false}}, QStringLiteral("2560x1600"), true,
       "No room beside the neighbouring displays — suggested 3000x2000"},
  };
  for (const Case& c : cases) {
    const auto line = fitLine(c.fits, c.key, res);
    ASSERT_EQ(line.has_value(), c.warning.has_value()) << c.key.value_or("-").toStdString();
    if (!line) continue;
    EXPECT_EQ(line->warning, *c.warning);
    EXPECT_EQ(line->text, c.text);
  }
}

TEST_F(PanelLogicTest, LabelsOfDisplaysAndTheStatusLine) {
  DisplayInfo main = display(1920, 1080, 60);
  main.isPrimary = true;
  // 527 by 296 mm has a diagonal of about 604.4 mm, and divided by 25.4 that is 23.8 inches.
  const PhysicalSummary edid{diagonalInch(527, 296), PhysicalSource::edid};
  EXPECT_NEAR(edid.diagonalInch, 23.8, 0.05);
  EXPECT_EQ(displayLabel(main, {{main.gdiName, 1}}, edid, std::nullopt), QStringLiteral("Display 1 · 23.8″ (main)"));
  // The number comes from the map and is not read out of gdiName, so an empty map gives a question
  // mark.
  EXPECT_EQ(displayLabel(main, {}, std::nullopt, std::nullopt), QStringLiteral("Display ? (main)"));
  EXPECT_EQ(statLine(main, edid, std::nullopt), QStringLiteral("1920×1080 · 60 Hz · 23.8″ · EDID · main display"));

  DisplayInfo tab = display(1280, 800, 120);
  tab.isVirtual = true;
  tab.cloned = true;
  // U+2068 and U+2069 isolate the device name, so a right-to-left one cannot reorder the text
  // around it.
  EXPECT_EQ(displayLabel(tab, {}, std::nullopt, QStringLiteral("Tab")), QStringLiteral("Virtual display · \u2068Tab\u2069"));
  EXPECT_EQ(testing_support::withoutIsolates(statLine(tab, PhysicalSummary{12.0, PhysicalSource::tablet}, QStringLiteral("Tab"))),
            QStringLiteral("1280×800 · 120 Hz · 12.0″ · from tablet · mirroring · showing on Tab"));
  S::english = false;
  EXPECT_EQ(statLine(tab, PhysicalSummary{12.0, PhysicalSource::user}, std::nullopt),
            QStringLiteral("1280×800 · 120 Hz · 12.0″ · chỉnh tay · đang phản chiếu"));

  const QList<SessionInfo> sessions{{"a", "Tab A", {}, {}}, {"b", "Tab B", {}, {}}, {"c", " ", {}, {}}};
  EXPECT_EQ(holderName(sessions, QStringLiteral("b")), QStringLiteral("Tab B"));
  // The name is a single space, which counts as none; an id with no session, like z, is also
  // returned as it is.
  EXPECT_EQ(holderName(sessions, QStringLiteral("c")), QStringLiteral("c")) << "no name: its id";
  EXPECT_EQ(holderName(sessions, QStringLiteral("z")), QStringLiteral("z"));
  EXPECT_EQ(holderName(sessions, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace app::ui
