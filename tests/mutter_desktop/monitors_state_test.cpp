/*
 * Checks how mutter's display state becomes the display list, with literal GVariant text in place
 * of a running mutter. Each text is turned into serialised bytes and read by
 * ParseCurrentStateBytes into monitors and logical monitors, which DisplaysOf then joins into
 * displays. One test follows a full desk through both steps; the other feeds broken entries and
 * malformed bytes, and expects the bad parts to be dropped while the rest is kept.
 */
#include "platform/display/mutter/monitors_state.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/display/mutter/mutter_topology.h"
#include "tests/support/temp_env.h"

namespace platform::display::mutter {
namespace {

// Serial, monitors with their modes, logical monitors, then properties. The texts below are parsed
// against this type, so a change here has to be matched in each of them.
constexpr const char* kType = "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})";

std::optional<MonitorsState> Parse(const char* text) {
  GError* err = nullptr;
  // With no end pointer given, text left over after the value is an error too.
  GVariant* v = g_variant_parse(G_VARIANT_TYPE(kType), text, nullptr, nullptr, &err);
  // EXPECT and not ASSERT, because a fatal assertion cannot return from a function that has a
  // result; callers stop on the empty optional.
  EXPECT_NE(v, nullptr) << (err ? err->message : "");
  g_clear_error(&err);
  if (!v) return std::nullopt;
  g_variant_ref_sink(v);
  // What the bus carries: the serialised bytes.
  auto s = ParseCurrentStateBytes(static_cast<const uint8_t*>(g_variant_get_data(v)), g_variant_get_size(v));
  g_variant_unref(v);
  return s;
}

// A desk: a 4K monitor turned by 90° at scale 2 and primary, a laptop panel cloned by the
// virtual monitor, and a monitor that no logical monitor shows.
constexpr const char* kDesk =
    "(uint32 7, ["
    "(('DP-1', 'DEL', 'DELL U2720Q', 'ABC123'), ["
    "('3840x2160@59.997', 3840, 2160, 59.997, 2.0, [1.0, 1.5, 2.0], {'is-current': <true>, 'is-preferred': <true>}),"
    "('1920x1080@60.000', 1920, 1080, 60.0, 1.0, [1.0, 2.0], @a{sv} {}),"
    "('1920x1080@59.940', 1920, 1080, 59.94, 1.0, [1.0, 2.0], @a{sv} {}),"
    "('1920x1080i@60.000', 1920, 1080, 60.0, 1.0, [1.0], {'is-interlaced': <true>})],"
    " {'is-builtin': <false>, 'display-name': <'Dell 27\"'>}),"
    "(('eDP-1', 'BOE', '0x0a1c', '0x0'), [('1920x1200@60.000', 1920, 1200, 60.0, 1.0, [1.0], {'is-current': <true>})],"
    " {'is-builtin': <true>}),"
    "(('Meta-0', 'MetaVendor', 'Virtual remote monitor', ''), [('1920x1200@60.000', 1920, 1200, 60.0, 1.0, [1.0],"
    " {'is-current': <true>})], @a{sv} {}),"
    "(('HDMI-1', 'GSM', 'LG', '1'), [('1280x720@50.000', 1280, 720, 50.0, 1.0, [1.0], {'is-preferred': <true>})],"
    " @a{sv} {})],"
    "[(0, 0, 2.0, uint32 1, true, [('DP-1', 'DEL', 'DELL U2720Q', 'ABC123')], @a{sv} {}),"
    " (2160, 0, 1.0, uint32 0, false, [('eDP-1', 'BOE', '0x0a1c', '0x0'),"
    " ('Meta-0', 'MetaVendor', 'Virtual remote monitor', '')], @a{sv} {})],"
    " {'layout-mode': <uint32 2>})";

TEST(MonitorsStateTest, ReadsMonitorsModesAndPlacesIntoDisplays) {
  testing_support::TempEnv env;
  const auto s = Parse(kDesk);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->serial, 7u);
  ASSERT_EQ(s->monitors.size(), 4u);
  EXPECT_EQ(s->monitors[0].id, (MonitorId{"DP-1", "DEL", "DELL U2720Q", "ABC123"}));
  EXPECT_TRUE(s->monitors[1].builtin);
  ASSERT_EQ(s->logical.size(), 2u);
  EXPECT_EQ(s->logical[0].transform, 1u);
  EXPECT_DOUBLE_EQ(s->logical[0].scale, 2.0);

  const auto d = DisplaysOf(*s);
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].deviceName, "\\\\.\\DISPLAY1");
  EXPECT_EQ(d[0].friendlyName, "Dell 27\"");
  // rfind from position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(d[0].monitorId.rfind("MONITOR\\DEL", 0), 0u) << d[0].monitorId;
  EXPECT_TRUE(d[0].primary);
  // Transform 1 of the logical monitor comes out as rotation 2, while the mode below keeps its
  // unturned size of 3840x2160.
  EXPECT_EQ(d[0].rotation, 2u);
  // 59.997 is rounded to the whole rate 60.
  EXPECT_EQ(d[0].mode, (Mode{3840, 2160, 60}));
  // The preferred first, one entry per size and whole rate, interlaced apart.
  ASSERT_EQ(d[0].modes.size(), 3u);
  // Four modes become three: 1920x1080 at 60.000 and at 59.940 both round to 60 and share one
  // entry.
  EXPECT_EQ(d[0].modes[0], (Mode{3840, 2160, 60}));
  EXPECT_EQ(d[0].modes[1], (Mode{1920, 1080, 60}));
  EXPECT_TRUE(d[0].modes[2].interlaced);
  EXPECT_EQ(d[1].x, 2160);
  EXPECT_FALSE(d[1].primary);
  EXPECT_TRUE(d[1].cloneOf.empty());
  // Both sit in the second logical monitor: the first one listed there is the source, and the
  // later one names it and shares its x.
  EXPECT_EQ(d[2].cloneOf, d[1].deviceName);
  EXPECT_EQ(d[2].x, 2160);
  // Shown by no logical monitor: off, at its preferred mode.
  EXPECT_FALSE(d[3].active);
  EXPECT_EQ(d[3].mode, (Mode{1280, 720, 50}));
  // HDMI-1 has no display-name property, so its product string is used.
  EXPECT_EQ(d[3].friendlyName, "LG");
}

TEST(MonitorsStateTest, LeavesOutWhatDoesNotRead) {
  testing_support::TempEnv env;
  struct Case {
    const char* name;
    const char* text;
    // Expected counts after reading; modes is that of the first monitor only.
    size_t monitors, modes, logical;
  };
  // In the second case the 0x0 and nan modes go and one of three stays. In the third the repeated
  // A-1 goes, and so do all three logical monitors: unknown connector, transform 9, scale -1.
  const Case cases[] = {
      {"no monitors", "(uint32 1, @a((ssss)a(siiddada{sv})a{sv}) [], @a(iiduba(ssss)a{sv}) [], @a{sv} {})", 0, 0, 0},
      {"mode of no size and one of a rate that is not a number",
       "(uint32 1, [(('A-1', 'X', 'Y', 'Z'), [('0x0', 0, 0, 60.0, 1.0, [1.0], @a{sv} {}),"
       " ('n', 640, 480, nan, 1.0, [1.0], @a{sv} {}), ('ok', 640, 480, 60.0, 1.0, [1.0], {'is-current': <true>})], @a{sv} {})],"
       " [(0, 0, 1.0, uint32 0, true, [('A-1', 'X', 'Y', 'Z')], @a{sv} {})], @a{sv} {})",
       1, 1, 1},
      {"same connector twice, logical monitor of an unknown one, one of a bad transform and scale",
       "(uint32 1, [(('A-1', 'X', 'Y', 'Z'), @a(siiddada{sv}) [], @a{sv} {}), (('A-1', 'X', 'Y', 'Z'),"
       " @a(siiddada{sv}) [], @a{sv} {})], [(0, 0, 1.0, uint32 0, true, [('B-1', 'X', 'Y', 'Z')], @a{sv} {}),"
       " (0, 0, 1.0, uint32 9, true, [('A-1', 'X', 'Y', 'Z')], @a{sv} {}),"
       " (0, 0, -1.0, uint32 0, true, [('A-1', 'X', 'Y', 'Z')], @a{sv} {})], @a{sv} {})",
       1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = Parse(c.text);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->monitors.size(), c.monitors);
    if (c.monitors) {
      EXPECT_EQ(s->monitors[0].modes.size(), c.modes);
    }
    EXPECT_EQ(s->logical.size(), c.logical);
    const auto d = DisplaysOf(*s);
    // Holds for all displays because no case has more than one monitor, shown by the one logical
    // monitor that survives or by none.
    for (const auto& x : d) EXPECT_EQ(x.active, c.logical > 0);
  }
  // Bytes of another shape: nothing, and no read past them.
  const uint8_t junk[] = {1, 2, 3};
  // Malformed or absent bytes still give a state, whereas a null variant gives none.
  EXPECT_TRUE(ParseCurrentStateBytes(junk, sizeof junk).has_value());
  EXPECT_TRUE(ParseCurrentStateBytes(nullptr, 0).has_value());
  EXPECT_FALSE(ParseCurrentState(nullptr));
}

}  // namespace
}  // namespace platform::display::mutter
