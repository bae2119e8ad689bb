// The cursor router on a private Xorg (dummy driver): the tablet's monitor right of a 1920-wide
// desk, both 508 mm for 1920 pixels, so a crossing keeps the move's pixels. Moves as remote
// desktop tools and pen tablets make them: XTest absolute motion or a warp (what `xdotool
// mousemove` does), and XTest relative motion (`xdotool mousemove_relative`), in any mix, each
// from a rest of half a second where the barriers' thread has read the pointer. Every crossing
// lands where the router's rule puts it, also after the hook's watchdog reinstalled the hook, and
// the watchdog takes none of these moves for a silent hook.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/cursor_router/core/cursor_router_state.h"
#include "host/cursor_router/router_log.h"
#include "platform/desktop/pointer/low_level_hooks.h"
#include "platform/desktop/pointer/x_barriers.h"
#include "platform/desktop/windows/thread_messages.h"
#include "platform/display/topology.h"
#include "tests/support/child_process.h"
#include "tests/support/xorg_dummy.h"

namespace {

using namespace platform::display;
namespace desk = platform::desktop;
using testing_support::WaitFor;

constexpr int kRow = 500;
constexpr double kMmWide = 508.0, kMmHigh = 508.0 * 1080 / 1920;

host::CursorRouterState& Router() { return host::CursorRouterState::Instance(); }

Display Tablet() {
  Display d;
  d.adapterId = "ROOT\\QELVDD\\0000";
  d.monitorId = "MONITOR\\QEL0001\\{0d3f4a5e-1b2c-4d5e-8f90-a1b2c3d4e5f6}";
  d.friendlyName = "QEL Tablet";
  d.mode = {1920, 1080, 60};
  d.modes = {d.mode};
  d.virtualMonitor = true;
  d.ownerPid = static_cast<uint32_t>(::getpid());
  return d;
}

host::CursorZone Zone(int32_t left, double mmLeft) {
  host::CursorZone z;
  z.l = left, z.t = 0, z.r = left + 1920, z.b = 1080;
  z.panL = z.imgL = mmLeft;
  z.panW = z.imgW = kMmWide;
  z.panH = z.imgH = kMmHigh;
  return z;
}

// One step of a row: absolute (XTest motion or a warp, by the row's kind) to x, or relative by dx.
struct Step {
  bool absolute;
  int value;
};
Step Abs(int x) { return {true, x}; }
Step Rel(int dx) { return {false, dx}; }

enum class Absolute { kXTest, kWarp };

class X11RouterCrossingsTest : public testing_support::XorgDummyTest {
 protected:
  void SetUp() override {
    XorgDummyTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const auto mode = testing_support::RunXTool("xrandr", {"--output", "DUMMY0", "--mode", "1920x1080"});
    ASSERT_EQ(mode.code, 0) << mode.err;
    c_ = xcb_connect(xorg_.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c_));
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    ASSERT_FALSE(AddDisplay(Tablet()).empty()) << LastError();
    Rect desk, tab;
    for (const auto& d : Read().displays) {
      if (!d.active) continue;
      (d.virtualMonitor ? tab : desk) = d.Bounds();
    }
    ASSERT_EQ(desk.right, 1920);
    ASSERT_EQ(tab.left, 1920);
    ASSERT_EQ(tab.top, 0);
    Router().ResetForTest();
    host::ResetCursorRouterLogForTest(dir_);
    desk::ResetPointerInput();
    desk::UseTestTickClock(1'000'000);
    Router().ApplyLayout(host::CursorRouterState::MakeLayout({Zone(0, 0), Zone(1920, kMmWide)}));
    Router().SetEnabled(true);
    ASSERT_TRUE(WaitFor([] { return Router().HookInstalled() && desk::XBarriersUp() && Idle(); }, 10'000))
        << "no hook or no barriers";
  }
  void TearDown() override {
    if (c_) {
      if (HasFailure()) {
        std::ifstream log(host::CursorRouterLogPath());
        std::cerr << "cursor router log:\n" << log.rdbuf();
      }
      Router().ResetForTest();
      desk::UseRealTickClock();
      desk::ResetPointerInput();
      host::ResetCursorRouterLogForTest({});
      xcb_disconnect(c_);
    }
    XorgDummyTest::TearDown();
  }

  static bool Idle() {
    const uint32_t id = Router().HookThreadId();
    return id != 0 && desk::WaitForThreadIdle(id, 5000);
  }
  void Sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  int PointerX() {
    auto* p = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
    const int x = p ? p->root_x : -1;
    std::free(p);
    return x;
  }

  void Make(const Step& s, Absolute kind) {
    if (!s.absolute)
      xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, XCB_NONE, static_cast<int16_t>(s.value), 0, 0);
    else if (kind == Absolute::kXTest)
      xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<int16_t>(s.value), kRow, 0);
    else
      xcb_warp_pointer(c_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<int16_t>(s.value), kRow);
    Sync();
  }

  // The pointer comes to rest at x: the barriers' thread has read it there, the router has
  // decided every move, and half a second passes (a mouse's acceleration starts afresh).
  ::testing::AssertionResult Rest(int x) {
    if (!WaitFor([&] { return PointerX() == x && desk::XBarriersKnowPointerAt(x, kRow) && Idle(); }, 10'000))
      return ::testing::AssertionFailure() << "the pointer is at " << PointerX() << ", not at rest at " << x;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return ::testing::AssertionSuccess();
  }

  // A second of the hook thread's clock: its watchdog looks whether moves reached the hook.
  void Tick() {
    desk::AdvanceTickClock(1000);
    ASSERT_TRUE(Idle());
  }

  // Makes the steps, each from a rest; the pointer's column at the end.
  int Run(const std::vector<Step>& steps, int lands, Absolute kind) {
    int expect = -1;
    for (size_t i = 0; i < steps.size(); ++i) {
      Make(steps[i], kind);
      // Where each step but the last one leaves the pointer: the row's own arithmetic.
      expect = steps[i].absolute ? steps[i].value : expect + steps[i].value;
      if (i + 1 == steps.size()) expect = lands;
      EXPECT_TRUE(Rest(expect)) << "after step " << i;
      Tick();
    }
    return PointerX();
  }

  std::string RouterLog() const {
    std::ifstream in(host::CursorRouterLogPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
};

struct Row {
  const char* name;
  std::vector<Step> steps;
  int lands;
  bool afterReinstall = false;
};

TEST_F(X11RouterCrossingsTest, EveryCrossingLandsWhereTheRulePutsItForAbsoluteAndRelativeMovesInAnyMix) {
  std::vector<Row> rows = {
      {"abs 1900, rel +40", {Abs(1900), Rel(40)}, 1940},
      {"abs 1880, rel +10, rel +40", {Abs(1880), Rel(10), Rel(40)}, 1930},
      {"abs 1960, rel -20, rel -40", {Abs(1960), Rel(-20), Rel(-40)}, 1900},
      {"abs 1500, abs 2200 after a reinstall", {Abs(1500), Abs(2200)}, 2200, true},
      {"abs 1915, abs 1925", {Abs(1915), Abs(1925)}, 1925},
      {"abs 1910, abs 1980", {Abs(1910), Abs(1980)}, 1980},
      {"abs 2500, abs 1900", {Abs(2500), Abs(1900)}, 1900},
      {"abs 1960, rel +5, rel -50: back onto the desk", {Abs(1960), Rel(5), Rel(-50)}, 1915},
  };
  // Relative steps of 4 pixels from a rest reached by relative moves, across the edge and on.
  Row steps{"relative steps of 4 px", {Abs(1880), Rel(10), Rel(2)}, 0};
  for (int i = 0; i < 10; ++i) steps.steps.push_back(Rel(4));
  steps.lands = 1892 + 40;
  rows.push_back(steps);

  uint64_t reinstalls = 0;
  for (const Absolute kind : {Absolute::kXTest, Absolute::kWarp}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (kind == Absolute::kXTest ? " (XTest absolute)" : " (warps)"));
      if (row.afterReinstall) {
        // The system drops the hook without a word; the pointer moves; the watchdog's next look
        // puts it back.
        desk::DropMouseHooksSilently();
        ASSERT_TRUE(WaitFor([] { return desk::XBarrierCount() == 0; }, 10'000));
        Make(Abs(1000), kind);
        ASSERT_TRUE(WaitFor([] {
          int32_t x = 0, y = 0;
          return desk::GetCursorPos(&x, &y) && x == 1000;
        }, 10'000));
        Tick();
        ++reinstalls;
        ASSERT_EQ(Router().Stats().reinstalls, reinstalls);
        ASSERT_TRUE(WaitFor([] { return Router().HookInstalled() && desk::XBarriersUp() && Idle(); }, 10'000));
        ASSERT_TRUE(Rest(1000));
      }
      const uint64_t crosses = Router().Stats().crosses;
      EXPECT_EQ(Run(row.steps, row.lands, kind), row.lands);
      // Relative moves across the edge are the router's crossings; absolute ones and warps
      // cross by themselves.
      if (!row.steps.back().absolute) {
        EXPECT_EQ(Router().Stats().crosses, crosses + 1);
      }
      EXPECT_EQ(Router().Stats().walls, 0u);
    }
  }
  // Moves of every kind reached the hook: the watchdog reinstalled it only when it was gone.
  EXPECT_EQ(Router().Stats().reinstalls, reinstalls);
  size_t said = 0;
  const std::string log = RouterLog();
  for (size_t at = log.find("watchdog:"); at != std::string::npos; at = log.find("watchdog:", at + 1)) ++said;
  EXPECT_EQ(said, reinstalls);
}

}  // namespace
