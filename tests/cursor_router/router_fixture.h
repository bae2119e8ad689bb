#pragma once
// A desktop of a 1920×1080 primary (527×296 mm) with a 1280×800 tablet (260×163 mm) on its
// right, the router's state reset around each test, and its log in the test's scratch folder.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/cursor_router/core/cursor_router_state.h"
#include "host/cursor_router/router_log.h"
#include "platform/desktop/pointer/low_level_hooks.h"
#include "platform/desktop/windows/thread_messages.h"
#include "platform/display/topology.h"
#include "tests/support/temp_root.h"

namespace router_test {

inline host::CursorZone Zone(int32_t l, int32_t t, int32_t r, int32_t b, double panL, double panT, double panW,
                             double panH) {
  host::CursorZone z;
  z.l = l, z.t = t, z.r = r, z.b = b;
  z.panL = panL, z.panT = panT, z.panW = panW, z.panH = panH;
  z.imgL = panL, z.imgT = panT, z.imgW = panW, z.imgH = panH;
  return z;
}

// The tablet's millimetre top as placing it by the middle of the shared pixel edge gives it.
inline constexpr double kTabletTopMm = 400.0 * 296.0 / 1080.0 - 81.5;

inline host::CursorZone Primary() { return Zone(0, 0, 1920, 1080, 0, 0, 527, 296); }
inline host::CursorZone Tablet() { return Zone(1920, 0, 3200, 800, 527, kTabletTopMm, 260, 163); }

class RouterTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    host::CursorRouterState::Instance().ResetForTest();
    host::ResetCursorRouterLogForTest(dir_);
    platform::desktop::ResetPointerInput();
    platform::desktop::UseTestTickClock(1'000'000);
    AddScreen(1920, 1080, true);
    AddScreen(1280, 800, false);
  }
  void TearDown() override {
    host::CursorRouterState::Instance().ResetForTest();
    platform::desktop::UseRealTickClock();
    platform::desktop::ResetPointerInput();
    platform::desktop::SetLowLevelHooksTimeout(300);
    host::ResetCursorRouterLogForTest({});
    TempRootTest::TearDown();
  }

  static std::string AddScreen(uint32_t w, uint32_t h, bool primary) {
    platform::display::Display d;
    d.adapterId = "PCI\\VEN_1234";
    d.monitorId = "MONITOR\\SIM0001\\{1}";
    d.mode = {w, h, 60};
    d.modes = {d.mode};
    d.primary = primary;
    return platform::display::AddDisplay(d);
  }

  static host::CursorRouterState& State() { return host::CursorRouterState::Instance(); }

  // Publishes the layout, switches the router on and waits for the hook thread.
  void StartRouting(std::vector<host::CursorZone> zones) {
    State().ApplyLayout(host::CursorRouterState::MakeLayout(std::move(zones)));
    State().SetEnabled(true);
    ASSERT_TRUE(Idle());
    ASSERT_TRUE(State().HookInstalled());
  }

  static bool Idle() { return platform::desktop::WaitForThreadIdle(State().HookThreadId(), 5000); }

  // One housekeeping second on the test clock.
  static bool Tick() {
    platform::desktop::AdvanceTickClock(1000);
    return Idle();
  }

  static std::pair<int32_t, int32_t> Pointer() {
    int32_t x = 0, y = 0;
    platform::desktop::GetCursorPos(&x, &y);
    return {x, y};
  }

  static std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    std::ifstream in(host::CursorRouterLogPath());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Past the "hh:mm:ss.mmm " time.
      lines.push_back(line.size() > 13 ? line.substr(13) : std::string());
    }
    return lines;
  }

  static int CountLines(const std::string& prefix) {
    int n = 0;
    for (const auto& l : LogLines())
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  static uint64_t Passed(host::PassReason r) { return State().Stats().pass[static_cast<int>(r)]; }
};

}  // namespace router_test
