// The channel's argument readers and replies, bad arguments included.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/cursor_router/router_channel.h"

namespace host {
namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

// Feeds loosely typed values, as they would come over the channel, to the argument readers and
// checks what they keep, drop or replace by a default; the reply builders' output is then read
// back key by key. The helpers start from one good zone or rectangle and change a single entry, so
// a failing case points at one cause. A bad list entry costs only itself, and its good neighbours
// are still kept. The tests share no state.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

EncodableMap ZoneMap(EncodableValue l = int32_t{0}, EncodableValue r = int32_t{1920}) {
  return {{"l", l},         {"t", int32_t{0}},   {"r", r},           {"b", int32_t{1080}},
          {"panL", 0.0},    {"panT", 0.0},       {"panW", 527.0},    {"panH", 296.0},
          {"imgL", 0.0},    {"imgT", 0.0},       {"imgW", 527.0},    {"imgH", 296.0}};
}

EncodableValue Layout(EncodableList zones) { return EncodableMap{{"zones", EncodableValue(std::move(zones))}}; }

// Works on its own copy of the map, so one base such as rect can serve several cases. The key is
// overwritten if present and added if not, which is how a plain rectangle gets its name.
EncodableMap With(EncodableMap m, const char* key, EncodableValue v) {
  m[EncodableValue(key)] = std::move(v);
  return m;
}

// Each row gives the number of zones that must survive. In "r equal to l" the middle one of three
// has no width, so 2 remain. The last row has a finite, positive image width, yet 0.001 mm across
// 1920 pixels is still dropped.
TEST(RouterChannelArgs, LayoutZonesKeptAndDropped) {
  struct Case {
    const char* what;
    EncodableValue args;
    size_t kept;
  } cases[] = {
      {"ints", Layout({ZoneMap()}), 1},
      {"doubles and 64-bit", Layout({ZoneMap(EncodableValue(0.0), EncodableValue(int64_t{1920}))}), 1},
      {"not a map", EncodableValue(EncodableList{ZoneMap()}), 0},
      {"null", EncodableValue(), 0},
      {"zones not a list", EncodableMap{{"zones", ZoneMap()}}, 0},
      {"entries not maps", Layout({int32_t{3}, "zone", ZoneMap(), EncodableList{}}), 1},
      {"r equal to l", Layout({ZoneMap(), ZoneMap(int32_t{1920}, int32_t{1920}), ZoneMap()}), 2},
      {"NaN pixel", Layout({ZoneMap(EncodableValue(kNaN))}), 0},
      {"+inf pixel", Layout({ZoneMap(int32_t{0}, EncodableValue(kInf))}), 0},
      {"-inf pixel", Layout({ZoneMap(EncodableValue(-kInf))}), 0},
      {"1e300 pixel", Layout({ZoneMap(int32_t{0}, EncodableValue(1e300))}), 0},
      {"NaN millimetres", Layout({With(ZoneMap(), "imgW", kNaN)}), 0},
      {"inf millimetres", Layout({With(ZoneMap(), "panL", -kInf)}), 0},
      {"huge millimetres", Layout({With(ZoneMap(), "panT", 1e300)}), 0},
      {"zero size", Layout({With(ZoneMap(), "panH", 0.0)}), 0},
      {"negative size", Layout({With(ZoneMap(), "imgH", -296.0)}), 0},
      {"missing size", Layout({[] { auto m = ZoneMap(); m.erase(EncodableValue("imgW")); return m; }()}), 0},
      {"size as text", Layout({With(ZoneMap(), "panW", "527")}), 0},
      {"size as bool", Layout({With(ZoneMap(), "panW", true)}), 0},
      {"a pixel a thousandth of a millimetre", Layout({With(ZoneMap(), "imgW", 0.001)}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LayoutArgs args = ReadLayoutArgs(c.args);
    EXPECT_EQ(args.zones.size(), c.kept);
    // The count alone would not show which zones were kept, so each must also pass its own check.
    for (const CursorZone& z : args.zones) EXPECT_TRUE(z.Valid());
  }
}

TEST(RouterChannelArgs, LayoutNumbersAndLimits) {
  // Integers and doubles give the same zone; pixels are truncated toward zero.
  auto a = ReadLayoutArgs(Layout({ZoneMap(EncodableValue(-0.9), EncodableValue(1919.7))}));
  ASSERT_EQ(a.zones.size(), 1u);
  // -0.9 becomes 0 and 1919.7 becomes 1919; rounding to the nearest would give -1 and 1920.
  EXPECT_EQ(a.zones[0].l, 0);
  EXPECT_EQ(a.zones[0].r, 1919);
  EXPECT_DOUBLE_EQ(a.zones[0].imgW, 527);
  auto b = ReadLayoutArgs(Layout({ZoneMap(EncodableValue(-1.9))}));
  ASSERT_EQ(b.zones.size(), 1u);
  EXPECT_EQ(b.zones[0].l, -1);

  // 10,000 zones: the first ones up to the limit are kept, the rest refused.
  EncodableList many;
  // Each zone is 10 pixels wide and starts at ten times its index, so a kept zone's l tells its
  // place in the input.
  for (int i = 0; i < 10000; ++i) many.push_back(ZoneMap(int32_t{i * 10}, int32_t{i * 10 + 10}));
  const auto c = ReadLayoutArgs(Layout(std::move(many)));
  EXPECT_EQ(c.zones.size(), kMaxRulerZones);
  EXPECT_EQ(c.refused, 10000 - kMaxRulerZones);
  // With a limit of 64 the last kept zone has index 63 and starts at 630, so it is the tail of the
  // list that was cut.
  EXPECT_EQ(c.zones.back().l, static_cast<int32_t>(kMaxRulerZones - 1) * 10);
}

TEST(RouterChannelArgs, RulerArguments) {
  EncodableMap rect{{"l", int32_t{0}}, {"t", int32_t{0}}, {"r", int32_t{1920}}, {"b", int32_t{1080}}};
  EncodableList labels{
      With(rect, "name", "Tab S9 – màn phụ"),
      With(With(rect, "l", int32_t{5000}), "name", int32_t{7}),  // not text: empty; rectangle unchecked
      With(rect, "r", kNaN),                                     // dropped
      With(rect, "name", std::string(10000, 'x')),
      "not a map",
  };
  // Only the first is good: the others are empty, infinite, out of range and not a map.
  // Interactive rectangles must have an area, unlike the label above whose l of 5000 lies past its
  // r of 1920.
  EncodableList interactive{rect, With(rect, "r", int32_t{0}), With(rect, "b", -kInf), With(rect, "l", 1e300), 42};
  EncodableMap args{{"enabled", true}, {"interactive", interactive}, {"labels", labels}};
  const RulerArgs r = ReadRulerArgs(args);
  EXPECT_TRUE(r.enabled);
  ASSERT_EQ(r.interactive.size(), 1u);
  EXPECT_EQ(r.interactive[0], (PixelRect{0, 0, 1920, 1080}));
  ASSERT_EQ(r.labels.size(), 3u);
  EXPECT_EQ(r.labels[0].name, u"Tab S9 – màn phụ");
  EXPECT_EQ(r.labels[1].name, u"");
  EXPECT_EQ(r.labels[1].rect.l, 5000);
  EXPECT_EQ(r.labels[2].name.size(), 10000u);
  // Two labels (the NaN one and the text) and four interactive entries share this one count.
  EXPECT_EQ(r.dropped, 6u);

  // Not a map, or "enabled" of another kind: off, nothing.
  const RulerArgs none = ReadRulerArgs(EncodableValue(EncodableList{args}));
  EXPECT_FALSE(none.enabled);
  EXPECT_TRUE(none.interactive.empty());
  EXPECT_FALSE(ReadRulerArgs(EncodableMap{{"enabled", int32_t{1}}}).enabled);
}

// The second argument is the default, and only a real bool overrides it. The text "false" with a
// default of true gives true, and the number 1 with a default of false gives false: neither is
// converted.
TEST(RouterChannelArgs, SwitchesDefaultWhenMissingOrOfAnotherKind) {
  EXPECT_FALSE(ReadEnabled(EncodableValue(), false));
  EXPECT_TRUE(ReadEnabled(EncodableValue(), true));
  EXPECT_TRUE(ReadEnabled(EncodableMap{{"enabled", "false"}}, true));
  EXPECT_FALSE(ReadEnabled(EncodableMap{{"enabled", int32_t{1}}}, false));
  EXPECT_FALSE(ReadEnabled(EncodableMap{{"enabled", false}}, true));
  EXPECT_TRUE(ReadEnabled(EncodableMap{{"enabled", true}}, false));
}

TEST(RouterChannelArgs, RepliesCarryTheirKinds) {
  RouterStats s;
  s.zones = 2;
  // More than 32 bits can hold (at most 4,294,967,295), so the reply must carry it as a 64-bit
  // integer, while the zone count goes out as 32-bit.
  s.events = 5000000000ull;
  s.offered = false;
  const EncodableValue statsValue = StatsReply(s);
  const auto* stats = AsMap(statsValue);
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->size(), 13u);
  EXPECT_EQ(*engine::Find(*stats, "offered"), EncodableValue(false));
  EXPECT_EQ(*engine::Find(*stats, "zones"), EncodableValue(int32_t{2}));
  EXPECT_EQ(*engine::Find(*stats, "events"), EncodableValue(int64_t{5000000000}));
  // Not set above: a fresh RouterStats already counts as suspended.
  EXPECT_EQ(*engine::Find(*stats, "suspended"), EncodableValue(true));
  EXPECT_EQ(*engine::Find(*stats, "maxCallbackUs"), EncodableValue(int64_t{0}));

  RulerEvent e;
  e.wheel = true;
  e.notches = -2;
  e.l = 1920;
  e.alongMm = 12.5;
  const EncodableValue evValue = RulerEventArguments(e);
  const auto* ev = AsMap(evValue);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->size(), 11u);
  EXPECT_EQ(*engine::Find(*ev, "wheel"), EncodableValue(true));
  EXPECT_EQ(*engine::Find(*ev, "notches"), EncodableValue(int32_t{-2}));
  EXPECT_EQ(*engine::Find(*ev, "l"), EncodableValue(int32_t{1920}));
  // Left at its default, a millimetre value must still go out as a double, not as an integer 0.
  EXPECT_EQ(*engine::Find(*ev, "dMm"), EncodableValue(0.0));
  EXPECT_EQ(*engine::Find(*ev, "alongMm"), EncodableValue(12.5));
}

}  // namespace
}  // namespace host
