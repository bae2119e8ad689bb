// Mode ladders of panels, their merge, the driver catalogue and the choice of the mode to apply.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "app/services/display/vdd_modes.h"

namespace app {
inline void PrintTo(const VddMode& m, std::ostream* os) { *os << m.toString().toStdString(); }
}  // namespace app

namespace {

using app::ModeSet;
using app::RatioProfile;
using app::VddMode;

QList<VddMode> grid(const QList<QPair<uint32_t, uint32_t>>& sizes, const QList<int>& rates) {
  QList<VddMode> out;
  for (const auto& s : sizes)
    for (int r : rates) out.append({s.first, s.second, uint32_t(r)});
  return out;
}

std::string show(const QList<VddMode>& modes) {
  QStringList parts;
  for (const auto& m : modes) parts << m.toString();
  return parts.join(u' ').toStdString();
}

ModeSet ladderFor(int w, int h, std::optional<int> hz) {
  return app::profileModes(app::recommendProfile(w, h), w, h, hz);
}

TEST(VddLadder, PanelsGiveTheirLadders) {
  struct Case {
    int w, h;
    std::optional<int> hz;
    RatioProfile profile;
    QList<VddMode> modes;
    int native;
  };
  const Case cases[] = {
      {2560, 1600, 120, RatioProfile::r16x10, grid({{1280, 800}, {1920, 1200}, {2560, 1600}}, {60, 90, 120}), 8},
      {1920, 1080, 60, RatioProfile::r16x9, grid({{1280, 720}, {1920, 1080}}, {60}), 1},
      {2000, 1200, 60, RatioProfile::native, grid({{1200, 720}, {1800, 1080}, {2000, 1200}}, {60}), 2},
      {2340, 1080, 90, RatioProfile::native, grid({{1560, 720}, {2340, 1080}}, {60, 90}), 3},
      {1024, 600, 60, RatioProfile::native, grid({{1024, 600}}, {60}), 0},
      {2800, 1752, 144, RatioProfile::r16x10,
       grid({{1280, 800}, {1920, 1200}, {2560, 1600}, {2800, 1752}}, {60, 90, 120, 144}), 15},
      {1280, 800, std::nullopt, RatioProfile::r16x10, grid({{1280, 800}}, {60, 90, 120}), 2},
      // 16:9 by the ratio check, but no tier fits under its short side.
      {1000, 560, 60, RatioProfile::r16x9, grid({{1000, 560}}, {60}), 0},
      // 2:1 with no adaptive height below it.
      {1000, 500, 60, RatioProfile::native, grid({{1000, 500}}, {60}), 0},
      // A 4:3 panel that matches neither tier table: adaptive heights below 1536.
      {2048, 1536, 0, RatioProfile::native,
       grid({{960, 720}, {1440, 1080}, {1920, 1440}, {2048, 1536}}, {60, 90, 120}), 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(QStringLiteral("%1x%2").arg(c.w).arg(c.h).toStdString());
    EXPECT_EQ(c.profile, app::recommendProfile(c.w, c.h));
    const ModeSet set = ladderFor(c.w, c.h, c.hz);
    EXPECT_EQ(show(c.modes), show(set.modes));
    EXPECT_EQ(c.native, set.nativeIndex);
  }
}

TEST(VddLadder, StandardLadderOffRatioFallsBackToTiers) {
  // 1.0 is not 16:9: the tiers under 1100 and the last of them as native.
  ModeSet s = app::_standardLadder({{1280, 720}, {1920, 1080}, {2560, 1440}}, 1100, 1100, {60, 120}, 16.0 / 9);
  EXPECT_EQ(show(grid({{1280, 720}, {1920, 1080}}, {60, 120})), show(s.modes));
  EXPECT_EQ(3, s.nativeIndex);
  // Nothing fits under 500 and the ratio does not match: the first tier alone.
  s = app::_standardLadder({{1280, 720}, {1920, 1080}}, 500, 500, {60}, 16.0 / 9);
  EXPECT_EQ(show(grid({{1280, 720}}, {60})), show(s.modes));
}

TEST(VddLadder, RefreshLadder) {
  struct Case {
    std::optional<int> hz;
    QList<int> want;
  };
  const Case cases[] = {
      {144, {60, 90, 120, 144}}, {75, {60, 75}},          {50, {50}},
      {120, {60, 90, 120}},      {std::nullopt, {60, 90, 120}}, {0, {60, 90, 120}},
      {-30, {60, 90, 120}},      {1, {1}},                {1000, {60, 90, 120, 1000}},
      {1001, {60, 90, 120, 1000}}, {INT_MAX, {60, 90, 120, 1000}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, app::refreshLadder(c.hz)) << (c.hz ? *c.hz : -1);
}

// Panels reported with extreme sides and rates: every ladder holds only modes the driver takes,
// and a bad report never spills into the next panel's results.
TEST(VddLadder, ExtremePanelsStayWithinTheDriversLimits) {
  struct Case {
    int w, h;
    std::optional<int> hz;
    VddMode native;  // the ladder's preferred mode
    int count;
  };
  const Case cases[] = {
      {0, 0, 60, {1280, 720, 60}, 1},              // nothing known: the first 16:9 tier
      {-1920, -1080, 60, {1280, 720, 60}, 1},
      {0, 1080, 60, {1920, 1080, 60}, 2},         // no ratio: the tiers under its short side
      {1, 1, 60, {1, 1, 60}, 1},
      {16384, 16384, 60, {16384, 16384, 60}, 4},
      {16385, 16385, 60, {16384, 16384, 60}, 4},   // clamped to the limit
      {INT_MAX, INT_MAX, 60, {16384, 16384, 60}, 4},
      {INT_MAX, 9216, 60, {16384, 9216, 60}, 5},    // 16384x9216 is 16:9 once clamped
      {2560, 1600, 0, {2560, 1600, 120}, 9},
      {2560, 1600, 1000, {2560, 1600, 1000}, 12},
      {2560, 1600, 1001, {2560, 1600, 1000}, 12},
      {2560, 1600, INT_MAX, {2560, 1600, 1000}, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(QStringLiteral("%1x%2@%3").arg(c.w).arg(c.h).arg(c.hz.value_or(-1)).toStdString());
    const ModeSet set = ladderFor(c.w, c.h, c.hz);
    EXPECT_EQ(c.count, set.modes.size()) << show(set.modes);
    ASSERT_FALSE(set.isEmpty());
    ASSERT_GE(set.nativeIndex, 0);
    ASSERT_LT(set.nativeIndex, set.modes.size());
    EXPECT_EQ(c.native, set.modes[set.nativeIndex]);
    for (const auto& m : set.modes) EXPECT_TRUE(app::isDriverMode(m)) << m.toString().toStdString();
  }
  // Panels that are not there at all fall back to the default set in the adaptive family.
  EXPECT_EQ(app::defaultModeSet(), app::adaptiveForPanel(0, 1080, 60));
  EXPECT_EQ(app::defaultModeSet(), app::adaptiveForPanel(-5, -5, std::nullopt));
}

TEST(VddLadder, DefaultSetIsFourSixteenByNineSizesWithTheFullHdNative) {
  const ModeSet d = app::defaultModeSet();
  EXPECT_EQ(show(grid({{1280, 720}, {1920, 1080}, {2560, 1440}, {3840, 2160}}, {60, 90, 120})), show(d.modes));
  EXPECT_EQ(5, d.nativeIndex);
}

TEST(VddLadder, GenerateModes) {
  // Heights sorted and made distinct; widths rounded and made even; rates sorted, non-positive dropped.
  EXPECT_EQ(show({{1086, 723, 30}, {1086, 723, 60}, {1088, 725, 30}, {1088, 725, 60}}),
            show(app::generateModes({725, 723, 725, 0, -10}, {60, 30, 60, -1}, 1.5)));
  // No rates given: 60, 90, 120; rates given but none usable: nothing.
  EXPECT_EQ(show(grid({{1280, 720}}, {60, 90, 120})), show(app::generateModes({720}, {}, 16.0 / 9)));
  EXPECT_TRUE(app::generateModes({720}, {0, -60}, 16.0 / 9).isEmpty());
  // Widths never fall below 2 and never exceed the driver's limit.
  EXPECT_EQ(show({{2, 10, 60}}), show(app::generateModes({10}, {60}, 0.0)));
  EXPECT_EQ(show({{2, 10, 60}}), show(app::generateModes({10}, {60}, -3.0)));
  EXPECT_EQ(show({{16384, 8192, 60}}), show(app::generateModes({8192, 8193, 16385}, {60}, 2.0)));
  EXPECT_TRUE(app::generateModes({720}, {60}, 1e300).isEmpty());
  EXPECT_EQ(show({{720, 720, 1000}}), show(app::generateModes({720}, {1000, 1001}, 1.0)));
  EXPECT_THROW(app::generateModes({720}, {60}, std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
  EXPECT_THROW(app::generateModes({720}, {60}, std::numeric_limits<double>::infinity()), std::invalid_argument);
}

QList<VddMode> distinctModes(int count, uint32_t baseWidth) {
  QList<VddMode> out;
  for (int i = 0; i < count; ++i) out.append({baseWidth + 2 * uint32_t(i), 720, 60});
  return out;
}

TEST(VddLadder, CapKeepsTheNativeMode) {
  const QList<VddMode> many = distinctModes(70, 1000);
  // Native among the first 64: kept in place.
  ModeSet s = app::_capModes(many, 10);
  EXPECT_EQ(64, s.modes.size());
  EXPECT_EQ(10, s.nativeIndex);
  // Native beyond: it takes the 64th place.
  s = app::_capModes(many, 68);
  ASSERT_EQ(64, s.modes.size());
  EXPECT_EQ(63, s.nativeIndex);
  EXPECT_EQ(many[68], s.modes[63]);
  EXPECT_EQ(many[62], s.modes[62]);
  // An index that points nowhere.
  EXPECT_EQ(0, app::_capModes(many, 70).nativeIndex);
  EXPECT_EQ(0, app::_capModes(many, -1).nativeIndex);
  EXPECT_EQ(2, app::_capModes(distinctModes(3, 1000), 9).nativeIndex);
  EXPECT_EQ(0, app::_capModes({}, 4).nativeIndex);
}

TEST(VddLadder, UnionKeepsOrderCapsAt64AndFollowsTheFirstNative) {
  ModeSet a{distinctModes(40, 1000), 30};
  ModeSet b{distinctModes(60, 1040), 5};  // its first 20 modes repeat a's last 20
  const ModeSet u = app::unionModeSets({a, b});
  ASSERT_EQ(64, u.modes.size());
  EXPECT_EQ(a.modes, u.modes.first(40));
  EXPECT_EQ(b.modes.mid(20, 24), u.modes.mid(40));
  EXPECT_EQ(30, u.nativeIndex);

  // Real panels: two ladders merged, the first's native mode where it landed.
  const ModeSet p1 = ladderFor(2340, 1080, 90);
  const ModeSet p2 = ladderFor(2560, 1600, 120);
  const ModeSet m = app::unionModeSets({p2, p1});
  EXPECT_EQ(p2.modes, m.modes.first(p2.modes.size()));
  EXPECT_EQ(p2.modes.size() + p1.modes.size(), m.modes.size());
  EXPECT_EQ(p2.nativeIndex, m.nativeIndex);

  EXPECT_EQ(ModeSet{}, app::unionModeSets({}));
}

TEST(VddLadder, UnionAndCatalogueDropModesTheDriverRefuses) {
  // A set from a bad report must not take a slot nor make the driver refuse the whole list.
  ModeSet bad{{{0, 1080, 60}, {20000, 1080, 60}, {1920, 1080, 0}, {1920, 1080, 1001}, {1920, 1080, 60}}, 4};
  ModeSet good = ladderFor(2560, 1600, 120);
  const ModeSet u = app::unionModeSets({bad, good});
  EXPECT_EQ(VddMode({1920, 1080, 60}), u.modes.first());
  EXPECT_EQ(0, u.nativeIndex);
  EXPECT_EQ(1 + good.modes.size(), u.modes.size());
  for (const auto& m : u.modes) EXPECT_TRUE(app::isDriverMode(m));

  const QList<VddMode> cat = app::catalogModes({bad, good});
  EXPECT_EQ(VddMode({1920, 1080, 60}), cat.first());
  for (const auto& m : cat) EXPECT_TRUE(app::isDriverMode(m)) << m.toString().toStdString();
}

TEST(VddLadder, Catalogue) {
  const QList<VddMode> fixed = app::catalogModes({});
  ASSERT_EQ(68, fixed.size());
  EXPECT_EQ(VddMode({1280, 720, 60}), fixed[0]);
  EXPECT_EQ(VddMode({1280, 720, 90}), fixed[1]);
  EXPECT_EQ(VddMode({1280, 800, 60}), fixed[16]);     // 16:10 tiers after the four 16:9 tiers
  EXPECT_EQ(VddMode({3200, 1440, 144}), fixed[67]);
  EXPECT_EQ(fixed, app::_dedup(fixed));

  // Ladder modes come first; fixed modes they already hold are not repeated.
  const ModeSet ladder = ladderFor(1920, 1080, 60);  // 1280x720@60, 1920x1080@60
  const QList<VddMode> withLadder = app::catalogModes({ladder});
  EXPECT_EQ(ladder.modes, withLadder.first(2));
  EXPECT_EQ(68, withLadder.size());
  EXPECT_EQ(VddMode({1280, 720, 90}), withLadder[2]);

  // Never more than the driver's 512.
  QList<ModeSet> big;
  for (int i = 0; i < 10; ++i) big.append(ModeSet{distinctModes(60, 4000 + 120 * uint32_t(i)), 0});
  const QList<VddMode> capped = app::catalogModes(big);
  EXPECT_EQ(512, capped.size());
  EXPECT_EQ(big[0].modes.first(), capped.first());
}

TEST(VddLadder, DefaultMode) {
  // The largest area up to 1200 lines; the higher refresh on equal area; the earlier on a full tie.
  EXPECT_EQ(VddMode({1920, 1200, 120}), app::defaultVddMode(ladderFor(2560, 1600, 120)));
  EXPECT_EQ(VddMode({1600, 1200, 60}),
            app::defaultVddMode(ModeSet{{{1900, 1000, 60}, {1600, 1200, 60}, {1200, 1600, 90}}, 0}));
  EXPECT_EQ(VddMode({2000, 1000, 90}),
            app::defaultVddMode(ModeSet{{{1000, 1000, 60}, {2000, 1000, 90}, {1000, 2000, 90}, {2000, 1000, 60}}, 0}));
  // Nothing at 1200 lines or less: the native mode, else nothing.
  EXPECT_EQ(VddMode({3840, 2160, 60}), app::defaultVddMode(ModeSet{{{2560, 1440, 60}, {3840, 2160, 60}}, 1}));
  EXPECT_EQ(std::nullopt, app::defaultVddMode(ModeSet{{{2560, 1440, 60}}, 3}));
  EXPECT_EQ(std::nullopt, app::defaultVddMode(ModeSet{}));
}

TEST(VddLadder, PickModeToApply) {
  const ModeSet set{{{1920, 1080, 60}, {1920, 1080, 120}, {2560, 1600, 60}, {1280, 800, 90}}, 2};
  struct Case {
    const char* name;
    int dw, dh, orientation;
    bool portrait;
    std::optional<VddMode> wanted;
    std::optional<VddMode> want;
  };
  const std::optional<VddMode> none;
  const Case cases[] = {
      {"upright already shown", 1080, 1920, 1, true, VddMode{1920, 1080, 60}, none},
      {"upright needs turning back", 1080, 1920, 1, false, VddMode{1920, 1080, 60}, VddMode{1920, 1080, 60}},
      {"landscape already shown, refresh ignored", 1920, 1080, 0, false, VddMode{1920, 1080, 120}, none},
      {"upside down counts as unrotated", 1920, 1080, 2, false, VddMode{1920, 1080, 60}, none},
      {"other size", 1280, 800, 0, false, VddMode{1920, 1080, 120}, VddMode{1920, 1080, 120}},
      {"refresh not in set: first of that size", 0, 0, 0, false, VddMode{1920, 1080, 75}, VddMode{1920, 1080, 60}},
      {"wanted size not in set: default mode", 0, 0, 0, false, VddMode{800, 600, 60}, VddMode{1920, 1080, 120}},
      {"no wish: default mode", 0, 0, 0, false, none, VddMode{1920, 1080, 120}},
      {"default already shown", 1920, 1080, 0, false, none, none},
      {"portrait wanted but not rotated", 1920, 1080, 0, true, none, VddMode{1920, 1080, 120}},
      {"odd orientation counts as unrotated", 1920, 1080, 7, false, none, none},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.want, app::pickVddModeToApply(c.dw, c.dh, c.orientation, c.portrait, set, c.wanted)) << c.name;
  EXPECT_EQ(std::nullopt, app::pickVddModeToApply(1920, 1080, 0, false, ModeSet{}, VddMode{1920, 1080, 60}));
}

}  // namespace
