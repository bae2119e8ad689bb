/*
 * Pins how display records are read from engine maps and what is derived from them: the current
 * mode, summary line, image grade map, display numbers and ruler labels. When reading, an absent
 * or null value takes its default and a value of the wrong kind usually throws DisplayRecordError,
 * with a few lenient spots the tests spell out. The reading tests start from fullEntry() and alter
 * single keys, while the later ones build records directly and check ordering, equality and range
 * limits.
 */
#include "app/link/display/display_models.h"

#include <gtest/gtest.h>

#include <QSet>

#include <limits>
#include <stdexcept>

namespace app {
namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

// Gives each key a valid value, so a test that changes one key knows any failure comes from that
// key. posY is deliberately a 64-bit integer among 32-bit ones, as both widths must be accepted.
EncodableMap fullEntry() {
  return EncodableMap{
      {"gdiName", "\\\\.\\DISPLAY2"},
      {"monitorId", "MONITOR\\ABC1234"},
      {"monitorName", "Generic PnP Monitor"},
      {"adapterString", "Adapter"},
      {"isVirtual", true},
      {"isPrimary", false},
      {"cloned", true},
      {"posX", int32_t(-1920)},
      {"posY", int64_t(-40)},
      {"width", int32_t(1920)},
      {"height", int32_t(1080)},
      {"refreshHz", int32_t(144)},
      {"bpp", int32_t(32)},
      {"orientation", int32_t(2)},
      {"edid", std::vector<uint8_t>{0x00, 0xFF, 0x10}},
      {"ccd", EncodableMap{{"sourceW", int32_t(1920)}, {"rotation", int32_t(1)}}},
  };
}

DisplayInfo display(QString name, bool isVirtual = false, bool isPrimary = false) {
  DisplayInfo d;
  d.gdiName = std::move(name);
  d.isVirtual = isVirtual;
  d.isPrimary = isPrimary;
  return d;
}

TEST(DisplayInfo, ReadsEveryKeyOfAListEntry) {
  const DisplayInfo d = DisplayInfo::fromMap(fullEntry());
  EXPECT_EQ(d.gdiName, "\\\\.\\DISPLAY2");
  EXPECT_EQ(d.monitorId, "MONITOR\\ABC1234");
  EXPECT_EQ(d.monitorName, "Generic PnP Monitor");
  EXPECT_TRUE(d.isVirtual);
  EXPECT_FALSE(d.isPrimary);
  EXPECT_TRUE(d.cloned);
  EXPECT_EQ(d.posX, -1920);
  EXPECT_EQ(d.posY, -40);
  EXPECT_EQ(d.width, 1920);
  EXPECT_EQ(d.height, 1080);
  EXPECT_EQ(d.refreshHz, 144);
  EXPECT_EQ(d.bpp, 32);
  EXPECT_EQ(d.orientation, 2);
  // The explicit length is needed because the first byte is zero, which would otherwise end the
  // string and leave an empty array.
  EXPECT_EQ(d.edid, QByteArray("\x00\xFF\x10", 3));
  ASSERT_TRUE(d.ccd);
  // Fields not named here keep their defaults, so this also checks that keys absent from the ccd
  // block read as defaults.
  EXPECT_EQ(*d.ccd, (app::DisplayCcd{.sourceW = 1920, .rotation = 1}));
}

TEST(DisplayInfo, AbsentNullAndNonBlockValuesTakeDefaults) {
  EXPECT_EQ(DisplayInfo::fromMap({}), DisplayInfo{});

  EncodableMap nulls;
  for (const auto& [key, value] : fullEntry()) nulls[key] = EncodableValue();
  EXPECT_EQ(DisplayInfo::fromMap(nulls), DisplayInfo{});

  // An EDID must be bytes and the path block a map; anything else reads as none.
  EncodableMap other = fullEntry();
  // A list of integers is not accepted as bytes even though both values would fit in one, and
  // neither is the int32_t vector below. Both read as no EDID and do not throw.
  other["edid"] = EncodableList{int32_t(0), int32_t(255)};
  other["ccd"] = "not a block";
  const DisplayInfo d = DisplayInfo::fromMap(other);
  EXPECT_FALSE(d.edid);
  EXPECT_FALSE(d.ccd);
  other["edid"] = std::vector<int32_t>{0, 255};
  other["ccd"] = EncodableList{};
  EXPECT_FALSE(DisplayInfo::fromMap(other).edid);
  EXPECT_FALSE(DisplayInfo::fromMap(other).ccd);
}

TEST(DisplayRecords, AValueOfTheWrongKindFailsTheWholeRecord) {
  struct Case {
    const char* key;
    EncodableValue value;
  };
  // Kinds are never converted: 1 is not a bool, "1920" is not an integer, and 2.0 is refused
  // although it is whole. A bad value inside a ccd map fails the entire record, unlike a ccd that
  // is not a map at all, which reads as none.
  const Case infoCases[] = {
      {"gdiName", int32_t(1)},           {"monitorName", true},
      {"adapterString", int32_t(3)},     {"isPrimary", int32_t(1)},
      {"isVirtual", "true"},             {"posX", 1.5},
      {"width", "1920"},                 {"orientation", true},
      {"ccd", EncodableMap{{"regionL", "0"}}},
      {"ccd", EncodableMap{{"rotation", 2.0}}},
  };
  for (const auto& c : infoCases) {
    // A fresh copy for each case keeps the wrong value of one case from causing the throw expected
    // in the next.
    EncodableMap m = fullEntry();
    m[c.key] = c.value;
    EXPECT_THROW(DisplayInfo::fromMap(m), DisplayRecordError) << c.key;
  }

  EXPECT_THROW(DisplayMode::fromMap({{"refreshHz", "60"}}), DisplayRecordError);
  EXPECT_THROW(DisplayScaleInfo::fromMap({{"recommended", "150"}}), DisplayRecordError);
  // The container is strict where its items are not: a lone integer in place of the list throws,
  // whereas odd items inside a real list are skipped.
  EXPECT_THROW(DisplayScaleInfo::fromMap({{"available", int32_t(100)}}), DisplayRecordError);
  EXPECT_THROW(DisplayScaleInfo::fromMap({{"current", 125.0}}), DisplayRecordError);
  EXPECT_THROW(SetModeResult::fromMap({{"code", "E1"}}), DisplayRecordError);
  EXPECT_THROW(SetModeResult::fromMap({{"success", int32_t(1)}}), DisplayRecordError);
}

TEST(DisplayScaleInfo, KeepsOnlyTheIntegerPercentages) {
  const EncodableMap reply{{"available", EncodableList{int32_t(100), "x", int64_t(125), 150.0, EncodableValue()}}};
  // Both integer widths are kept, while "x", 150.0 and null are dropped without an error. The keys
  // missing from the reply leave the first two fields at false and 100.
  EXPECT_EQ(DisplayScaleInfo::fromMap(reply), (DisplayScaleInfo{false, 100, {100, 125}}));
  EXPECT_EQ(SetModeResult::error("không"), (SetModeResult{false, "không"}));
}

TEST(DisplayInfo, CurrentModeUndoesAQuarterTurn) {
  DisplayInfo d;
  d.width = 1080;
  d.height = 1920;
  d.refreshHz = 60;
  d.bpp = 32;
  const struct {
    int orientation;
    // Orientations 1 and 3 swap width and height, so 1080x1920 becomes 1920x1080. The value 7 is
    // odd but not a known turn and must not swap, so testing for an odd number would be wrong.
    qint64 width, height;
  } cases[] = {{0, 1080, 1920}, {1, 1920, 1080}, {2, 1080, 1920}, {3, 1920, 1080}, {7, 1080, 1920}};
  for (const auto& c : cases) {
    d.orientation = c.orientation;
    const DisplayMode m = d.currentMode();
    EXPECT_EQ(m.width, c.width) << c.orientation;
    EXPECT_EQ(m.height, c.height) << c.orientation;
    EXPECT_EQ(m.refreshHz, 60);
    EXPECT_EQ(m.bpp, 32);
  }
}

// Equality ignores bpp, so the hash must ignore it too: QSet relies on equal values having equal
// hashes. If bpp entered the hash, deep and shallow could both stay in the set below and its size
// would be 3 instead of 2.
TEST(DisplayMode, DepthTakesNoPartInEqualityOrHash) {
  const DisplayMode deep{1920, 1080, 60, 32}, shallow{1920, 1080, 60, 16};
  EXPECT_EQ(deep, shallow);
  EXPECT_EQ(qHash(deep), qHash(shallow));
  EXPECT_NE(deep, (DisplayMode{1920, 1080, 144, 32}));
  EXPECT_NE(deep, (DisplayMode{1080, 1920, 60, 32}));
  EXPECT_EQ((QSet<DisplayMode>{deep, shallow, {1920, 1080, 144, 32}}).size(), 2);
  EXPECT_EQ(deep.resKey(), "1920x1080");
}

TEST(DisplayInfo, SummaryTagsPrimaryBeforeVirtual) {
  DisplayInfo d = display("\\\\.\\DISPLAY1");
  d.width = 2560;
  d.height = 1440;
  d.refreshHz = 75;
  d.monitorName = "Màn hình";
  // Both tags share one pair of brackets, and the brackets disappear when neither applies.
  const struct {
    bool primary, isVirtual;
    QString line;
  } cases[] = {
      {false, false, "\\\\.\\DISPLAY1 2560×1440@75 — Màn hình"},
      {true, false, "\\\\.\\DISPLAY1 2560×1440@75 — Màn hình [chính]"},
      {false, true, "\\\\.\\DISPLAY1 2560×1440@75 — Màn hình [ảo]"},
      {true, true, "\\\\.\\DISPLAY1 2560×1440@75 — Màn hình [chính, ảo]"},
  };
  for (const auto& c : cases) {
    d.isPrimary = c.primary;
    d.isVirtual = c.isVirtual;
    EXPECT_EQ(d.summary(), c.line);
  }
}

TEST(ImageGrade, NeutralGradeAndItsMap) {
  // Neutral is not all zeros: the br and co entries rest at 50, the ga entries at 100, and the vib
  // entries and hue at 0. A zero-filled grade would therefore not count as neutral.
  const ImageGrade neutral;
  EXPECT_TRUE(neutral.isNeutral());
  EXPECT_EQ(neutral.toMap(), (EncodableMap{{"brR", int32_t(50)},  {"brG", int32_t(50)},  {"brB", int32_t(50)},
                                           {"coR", int32_t(50)},  {"coG", int32_t(50)},  {"coB", int32_t(50)},
                                           {"gaR", int32_t(100)}, {"gaG", int32_t(100)}, {"gaB", int32_t(100)},
                                           {"vibR", int32_t(0)},  {"vibG", int32_t(0)},  {"vibB", int32_t(0)},
                                           {"hue", int32_t(0)}}));

  ImageGrade warm;
  // The arrays are indexed in R, G, B order, so index 2 comes out under "gaB".
  warm.gamma[2] = 90;
  warm.hue = -5;
  EXPECT_FALSE(warm.isNeutral());
  EXPECT_EQ(*warm.toMap().at("gaB").get_if<int32_t>(), 90);
  EXPECT_EQ(*warm.toMap().at("hue").get_if<int32_t>(), -5);
  ImageGrade same = warm;
  EXPECT_EQ(same, warm);
  EXPECT_EQ(qHash(same), qHash(warm));
  same.vibrance[0] = 1;
  EXPECT_NE(same, warm);
}

// Numbers are handed out from 1, physical displays first, and compared by value: DISPLAY3 precedes
// DISPLAY10, which text order would reverse. The virtual DISPLAY2 comes last despite its smaller
// number. Leading zeros do not count, so x07 and y7 tie and the name decides. A name without
// digits has a fixed rank, not an endless one: "plain" falls after 1073741823 but before
// 1073741825.
TEST(DisplayNumbers, PhysicalDisplaysByTrailingNumberThenTheVirtualOne) {
  EXPECT_EQ(displayNumbers({display("\\\\.\\DISPLAY10"), display("\\\\.\\DISPLAY2", true), display("\\\\.\\DISPLAY3")}),
            (QMap<QString, int>{{"\\\\.\\DISPLAY3", 1}, {"\\\\.\\DISPLAY10", 2}, {"\\\\.\\DISPLAY2", 3}}));

  // No digits sorts after every number; equal numbers by name; a repeated name keeps its number.
  EXPECT_EQ(displayNumbers({display("B"), display("x07"), display("A"), display("y7"), display("x07"), display("z1")}),
            (QMap<QString, int>{{"z1", 1}, {"x07", 2}, {"y7", 3}, {"A", 4}, {"B", 5}}));

  // Digit runs far beyond 64 bits still order by value.
  EXPECT_EQ(displayNumbers({display("d99999999999999999999999"), display("d1073741825"), display("plain"),
                            display("d1073741823")}),
            (QMap<QString, int>{{"d1073741823", 1}, {"plain", 2}, {"d1073741825", 3}, {"d99999999999999999999999", 4}}));

  EXPECT_TRUE(displayNumbers({}).isEmpty());
}

TEST(RulerLabels, EdgesFollowTheListWithTheGivenNames) {
  DisplayInfo a = display("A"), b = display("B");
  a.width = 1920;
  a.height = 1080;
  b.posX = -1280;
  b.posY = 100;
  b.width = 1280;
  b.height = 800;
  // Each label holds left, top, right and bottom, with right and bottom computed as position plus
  // size. For B that is -1280 + 1280 = 0 and 100 + 800 = 900. The text comes from the callback,
  // not from the record.
  const auto labels = rulerLabels({a, b}, [](const DisplayInfo& d) { return d.gdiName + "!"; });
  EXPECT_EQ(labels, (QList<RulerLabel>{{0, 0, 1920, 1080, "A!"}, {-1280, 100, 0, 900, "B!"}}));
}

TEST(RulerLabels, EdgesBeyondTheDesktopRangeAreAnError) {
  const auto name = [](const DisplayInfo&) { return QString(); };
  constexpr qint64 i32max = std::numeric_limits<int32_t>::max();
  constexpr qint64 i64max = std::numeric_limits<qint64>::max();
  DisplayInfo d;
  // The right edge lands exactly on the largest 32-bit value, which is still allowed; one more
  // pixel of width must throw instead of being clamped or wrapped.
  d.posX = i32max - 10;
  d.width = 10;
  EXPECT_EQ(rulerLabels({d}, name).at(0).r, i32max);
  d.width = 11;
  EXPECT_THROW(rulerLabels({d}, name), std::out_of_range);
  // Resetting the record removes the horizontal overflow, so the next throw can only come from the
  // vertical edge, which falls one below the smallest 32-bit value.
  d = DisplayInfo{};
  d.posY = std::numeric_limits<int32_t>::min();
  d.height = -1;
  EXPECT_THROW(rulerLabels({d}, name), std::out_of_range);
  d = DisplayInfo{};
  // This sum does not even fit in 64 bits. Wrapped around it would be -2, which looks like a valid
  // edge, so the range check must not depend on a plain addition.
  d.posX = i64max;
  d.width = i64max;
  EXPECT_THROW(rulerLabels({d}, name), std::out_of_range);
}

}  // namespace
}  // namespace app
