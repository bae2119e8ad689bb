// The routing decision for single moves: pass reasons, crosses, easy crosses and walls, taken
// against the pointer's present zone.
#include <gtest/gtest.h>

#include "host/input/injected_input_tag.h"
#include "platform/display/topology.h"
#include "tests/cursor_router/router_fixture.h"

namespace {

using host::CursorZone;
using host::PassReason;
using router_test::Zone;
namespace desk = platform::desktop;

// Only kPass hands the move back (RouteMouseMove returns false); the other three swallow it and
// are checked by where the pointer ends up.
enum class Outcome { kPass, kCross, kEasy, kWall };

struct Case {
  const char* name;
  std::vector<CursorZone> zones;
  int32_t fromX, fromY;  // the pointer
  int32_t toX, toY;      // the move
  Outcome outcome;
  // Read only when outcome is kPass; the other rows fill the slot with {} just to reach the
  // landing columns.
  PassReason reason = PassReason::kInside;  // for kPass
  // Pass rows leave these at 0 because their pointer is expected to stay at fromX, fromY. Wall
  // rows repeat the starting point here.
  int32_t landX = 0, landY = 0;             // for the others
  uint64_t extraInfo = 0;
  // On by default, so a row that expects a wall beside a neighbour has to turn it off; otherwise a
  // move that misses the panel slides to its nearest row as kEasy.
  bool easy = true;
  bool ctrl = false;
  bool hidden = false;
  bool clipToPrimary = false;
};

std::vector<CursorZone> Desk() { return {router_test::Primary(), router_test::Tablet()}; }

// The primary with a neighbour on its right whose panel lies `gapMm` beyond its edge.
std::vector<CursorZone> Beside(double gapMm, double topMm = 0) {
  // The primary's panel is 527 mm wide, so 527 + gapMm is measured from its right edge. The pixels
  // touch at 1920 whatever the gap, which leaves the millimetres alone to decide whether the
  // neighbour qualifies.
  return {router_test::Primary(), Zone(1920, 0, 3200, 800, 527 + gapMm, topMm, 260, 163)};
}

// 2 px per mm (1920 px over 960 mm) beside a narrow neighbour of 4 px per mm.
std::vector<CursorZone> Densities() {
  // Row 100 leaves at 100.5 / 2 = 50.25 mm. Less the 0.1 mm panel top that is 50.15 mm, times 4 =
  // 200.6, so row 200; without the 0.1 the product would be exactly 201, right on a pixel
  // boundary.
  return {Zone(0, 0, 1920, 1080, 0, 0, 960, 540), Zone(1920, 0, 2020, 800, 960, 0.1, 25, 200)};
}

// One pixel per millimetre on both, the neighbour's panel top at topMm.
std::vector<CursorZone> MmGrid(double topMm) {
  // Row n has its centre at n + 0.5 mm, a value a double holds exactly, so the boundary rows
  // compare true equality and not a rounding accident.
  return {Zone(0, 0, 1920, 1080, 0, 0, 1920, 1080), Zone(1920, 0, 3200, 800, 1920, topMm, 1280, 800)};
}

// The rows for touch, pen, tag, ctrl, hidden and clip all reuse the move from (1919,600) to
// (1920,600), which crosses to (1920,669) when nothing interferes, so the one changed column must
// be what makes it pass. The "inside" rows carrying the same marks show that staying within the
// zone is decided before them.
std::vector<Case> Cases() {
  const auto L = Desk();
  // Overshoot counts from the zone's last pixel: in the tie row 1922 is 3 past column 1919 and -3
  // is 3 past row 0. Landing depth is scaled through millimetres: 2319 is 399 px beyond 1920, or
  // 109.5 mm, which is 539 px on the tablet, giving 2459.
  return {
      {"inside", L, 100, 100, 101, 100, Outcome::kPass, PassReason::kInside},
      {"inside even from touch", L, 100, 100, 101, 100, Outcome::kPass, PassReason::kInside, 0, 0, 0xFF515780},
      {"inside even with the tag", L, 100, 100, 101, 100, Outcome::kPass, PassReason::kInside, 0, 0,
       host::InjectedInputTag},
      {"nozone", L, 3000, 900, 3000, 901, Outcome::kPass, PassReason::kNoZone},
      {"touch", L, 1919, 600, 1920, 600, Outcome::kPass, PassReason::kTouch, 0, 0, 0xFF515780},
      {"pen", L, 1919, 600, 1920, 600, Outcome::kPass, PassReason::kTouch, 0, 0, 0xFF515700},
      {"tag", L, 1919, 600, 1920, 600, Outcome::kPass, PassReason::kTag, 0, 0, host::InjectedInputTag},
      {"ctrl", L, 1919, 600, 1920, 600, Outcome::kPass, PassReason::kCtrl, 0, 0, 0, true, true},
      {"hidden", L, 1919, 600, 1920, 600, Outcome::kPass, PassReason::kHidden, 0, 0, 0, true, false, true},
      {"clip", L, 1919, 600, 1920, 600, Outcome::kPass, PassReason::kClip, 0, 0, 0, true, false, false, true},
      {"jump of 401", L, 1919, 600, 2320, 600, Outcome::kPass, PassReason::kJump},
      {"outer", L, 0, 500, -1, 500, Outcome::kPass, PassReason::kOuter},
      // The pointer leaves at 164.6 mm, 83.7 % down the tablet's panel.
      {"cross at the physical height", L, 1919, 600, 1920, 600, Outcome::kCross, {}, 1920, 669},
      {"cross back left", L, 1920, 669, 1919, 669, Outcome::kCross, {}, 1919, 600},
      {"overshoot of 400 is routed", L, 1919, 600, 2319, 600, Outcome::kCross, {}, 2459, 669},
      {"tie dx 3 dy -3 is horizontal", Beside(0), 1919, 2, 1922, -3, Outcome::kCross, {}, 1923, 0},
      {"easy cross onto the last row", L, 1919, 1000, 1920, 1000, Outcome::kEasy, {}, 1920, 799},
      {"easy off walls", L, 1919, 1000, 1920, 1000, Outcome::kWall, {}, 1919, 1000, 0, false},
      {"edge 1.0 mm away qualifies", Beside(1.0), 1919, 100, 1920, 100, Outcome::kCross, {}, 1920, 135},
      {"edge 1.01 mm away walls", Beside(1.01), 1919, 100, 1920, 100, Outcome::kWall, {}, 1919, 100, 0, false},
      // Row 10 leaves at 10.5 mm: equal to panT crosses, equal to panT + panH does not.
      {"G at panT qualifies", MmGrid(10.5), 1919, 10, 1920, 10, Outcome::kCross, {}, 1920, 0},
      {"G at panT + panH is beyond", MmGrid(10.5 - 800), 1919, 10, 1920, 10, Outcome::kEasy, {}, 1920, 799},
      {"easy 30 mm off", Beside(0, 200), 1919, 400, 1920, 400, Outcome::kEasy, {}, 1920, 0},
      {"easy off, 30 mm off walls", Beside(0, 200), 1919, 400, 1920, 400, Outcome::kWall, {}, 1919, 400, 0, false},
      {"twice the density lands 10 in", Densities(), 1919, 100, 1925, 100, Outcome::kCross, {}, 1930, 200},
      {"landing never past the last column", Densities(), 1919, 100, 2300, 100, Outcome::kCross, {}, 2019, 200},
      {"first of two neighbours wins", {router_test::Primary(), Zone(1920, 0, 3200, 800, 527, 0, 260, 163),
                                        Zone(3200, 0, 4480, 800, 527, 0, 260, 163)},
       1919, 100, 1920, 100, Outcome::kCross, {}, 1920, 135},
      {"down into a desktop gap walls", L, 2500, 799, 2500, 800, Outcome::kWall, {}, 2500, 799, 0, false},
  };
}

class RoutingTable : public router_test::RouterTest {};

TEST_F(RoutingTable, EachMoveIsDecidedAndCountedOnce) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Clears the counters left by the previous row; the sum checked below would otherwise grow
    // with each case.
    State().ResetForTest();
    platform::desktop::ResetPointerInput();
    // Routing needs both a layout and the enabled switch; with either lacking, every row would
    // pass as kDisabled.
    State().ApplyLayout(host::CursorRouterState::MakeLayout(c.zones));
    State().SetEnabled(true);
    State().SetEasyCursor(c.easy);
    desk::SetKeyDown(desk::kVkControl, c.ctrl);
    platform::display::ShowCursor(!c.hidden);
    platform::display::Rect clip{0, 0, 1920, 1080};
    // The null clip matters as much as the rectangle: it releases a clip that an earlier row set.
    desk::ClipCursor(c.clipToPrimary ? &clip : nullptr);
    platform::display::MoveCursor(c.fromX, c.fromY);

    desk::MouseHookData move{c.toX, c.toY, 0, 0, c.extraInfo};
    const bool swallowed = State().RouteMouseMove(move);
    const host::RouterStats s = State().Stats();
    uint64_t passes = 0;
    for (uint64_t p : s.pass) passes += p;
    // Exactly one counter may move, so a decision counted twice, or under two headings, fails even
    // when the expected counter is right.
    EXPECT_EQ(passes + s.crosses + s.easyCrosses + s.walls, 1u);
    if (c.outcome == Outcome::kPass) {
      EXPECT_FALSE(swallowed);
      EXPECT_EQ(s.pass[static_cast<int>(c.reason)], 1u) << host::PassReasonWord(c.reason);
      // The hook is called directly and nothing applies the move afterwards, so an unmoved pointer
      // shows that the router itself did not touch it.
      EXPECT_EQ(Pointer(), std::make_pair(c.fromX, c.fromY));
    } else {
      EXPECT_TRUE(swallowed);
      EXPECT_EQ(s.crosses, c.outcome == Outcome::kCross ? 1u : 0u);
      EXPECT_EQ(s.easyCrosses, c.outcome == Outcome::kEasy ? 1u : 0u);
      EXPECT_EQ(s.walls, c.outcome == Outcome::kWall ? 1u : 0u);
      EXPECT_EQ(Pointer(), std::make_pair(c.landX, c.landY));
    }
    // Keeps a hidden row from leaving the pointer hidden for whatever runs next.
    platform::display::ShowCursor(true);
  }
}

// Takes away one condition at a time, with a move that would otherwise cross: first everything is
// off, then only the switch, then only the suspension.
TEST_F(RoutingTable, SwitchesAndSuspensionPassAsDisabled) {
  desk::MouseHookData move{1920, 600, 0, 0, 0};
  platform::display::MoveCursor(1919, 600);
  EXPECT_FALSE(State().RouteMouseMove(move));  // at start: off and suspended
  State().ApplyLayout(host::CursorRouterState::MakeLayout(Desk()));
  EXPECT_FALSE(State().RouteMouseMove(move));  // still off
  State().SetEnabled(true);
  State().SuspendForDisplayChange();
  EXPECT_FALSE(State().RouteMouseMove(move));
  EXPECT_EQ(Passed(PassReason::kDisabled), 3u);
  // Applying a layout is what lifts the suspension; the enabled switch has kept its value and is
  // not set again.
  State().ApplyLayout(host::CursorRouterState::MakeLayout(Desk()));
  EXPECT_TRUE(State().RouteMouseMove(move));
  EXPECT_EQ(State().Stats().crosses, 1u);
}

TEST_F(RoutingTable, ALandingPointOffTheDesktopFailsTheMoveAndIsLogged) {
  // A layout the desktop no longer matches: the neighbour lies beyond the virtual screen.
  StartRouting({router_test::Primary(), Zone(5000, 0, 6280, 800, 527, 0, 260, 163)});
  platform::display::MoveCursor(1919, 100);
  // Panels are matched in millimetres, and this one starts at 527 mm right against the primary, so
  // the router does choose it and aims at (5000,135). The placement then fails, and the move must
  // count as a bad placement, not as a cross.
  EXPECT_FALSE(desk::DeviceMouseMove(1920, 100));
  EXPECT_EQ(Pointer(), std::make_pair(1919, 100));
  EXPECT_EQ(State().Counters().badPlacements.load(), 1u);
  EXPECT_EQ(State().Stats().crosses, 0u);
  // The counter can be read at once, but the log line is looked for only after a Tick().
  ASSERT_TRUE(Tick());
  EXPECT_EQ(CountLines("placement outside the desktop at (5000,135)"), 1);
}

TEST_F(RoutingTable, PublishingKeepsFourLayoutsAndReadersKeepTheirs) {
  State().ApplyLayout(host::CursorRouterState::MakeLayout(Desk()));
  // Taken before six further layouts are published, so with four kept this one has dropped out and
  // lives on only through the handle held here.
  const auto held = State().CurrentLayout();
  for (int i = 0; i < 6; ++i) State().ApplyLayout(host::CursorRouterState::MakeLayout({router_test::Primary()}));
  EXPECT_EQ(State().KeptLayoutCount(), 4u);
  // The later layouts have one zone each, so two zones prove that the old contents were not
  // overwritten.
  ASSERT_EQ(held->zones.size(), 2u);  // still readable
  EXPECT_EQ(held->zones[1].r, 3200);
  EXPECT_EQ(State().CurrentLayout()->zones.size(), 1u);
}

TEST_F(RoutingTable, ApplyLayoutLogsTheLayoutAndItsZones) {
  State().ApplyLayout(host::CursorRouterState::MakeLayout(Desk()));
  State().SetEasyCursor(false);
  // The hook thread says what priority it got when it got it, between any of these.
  auto lines = LogLines();
  std::erase_if(lines, [](const std::string& l) { return l.rfind("hook thread priority: ", 0) == 0; });
  // Stops the test before the indexing below could run past the end.
  ASSERT_GE(lines.size(), 4u);
  // The virtual screen is the box around both zones: 3200 wide from the tablet, 1080 high from the
  // primary. It says enabled=0 because this test never turns routing on.
  EXPECT_EQ(lines[0], "setLayout zones=2 vscreen=(0,0)-(3200,1080) enabled=0");
  EXPECT_EQ(lines[1], "  zone px=(0,0)-(1920,1080) panel=(0.0,0.0 527.0x296.0) img=(0.0,0.0 527.0x296.0)");
  EXPECT_EQ(lines[2], "  zone px=(1920,0)-(3200,800) panel=(527.0,28.1 260.0x163.0) img=(527.0,28.1 260.0x163.0)");
  EXPECT_EQ(lines[3], "setEasyCursor 0");
}

}  // namespace
