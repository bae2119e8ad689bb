// The pointer between the desk monitor and the tablet from end to end: the real cursor router,
// display manager, screen caster and input injector in-process, the display driver in the driver
// host, and the controller on them. A trusted device emulator takes the screen and reports its
// panel's real size; device moves go through the desktop stand-in's low-level hooks; display
// changes reach the plugins as they reach the main window. Then the size ruler: lights, the pill
// named after the device, a drag and a wheel notch on the pill, and a restart after saving.
#include "app/controller/display/display_list.h"
#include "app/controller/display/display_physical.h"
#include "app/controller/display/virtual_display.h"
#include "app/link/display/physical_display.h"
#include "app/link/display/physical_layout.h"
#include "app/services/display/vdd_modes.h"
#include "host/cast/screen_caster_plugin.h"
#include "host/cursor_router/core/cursor_router_state.h"
#include "host/cursor_router/router_channel.h"
#include "host/cursor_router/router_log.h"
#include "host/cursor_router/router_plugin.h"
#include "host/cursor_router/ruler/ruler_events.h"
#include "host/cursor_router/ruler/ruler_pill_windows.h"
#include "host/display/display_manager_plugin.h"
#include "host/host_window.h"
#include "host/input/input_injector_plugin.h"
#include "host/win32_window.h"
#include "platform/desktop/pointer/low_level_hooks.h"
#include "platform/desktop/windows/layered_windows.h"
#include "platform/desktop/windows/thread_messages.h"
#include "platform/desktop/windows/window_input.h"
#include "tests/cast_e2e/qel_e2e_fixture.h"

#include <QWidget>

#include <cmath>
#include <optional>

namespace {

namespace pd = platform::desktop;
using e2e_test::qs;
using emu::DeviceEmulator;
using engine::EncodableMap;
using engine::EncodableValue;

// A 1280×800 panel at 125 dpi: 260.1×162.6 mm.
const std::string kPhys = "SCREEN_PHYS:xdpi=125.00;ydpi=125.00;panel=1280x800;image=0,0,1280,800";
constexpr int kPhysW = 1280;

host::CursorRouterState& Router() { return host::CursorRouterState::Instance(); }

// Hands the display changes a window receives to the plugins as the main window does; `after`
// runs once right after them, before anything else on the loop.
struct DisplayChangeRelay : QObject {
  host::HostWindow main{engine::Project::FromDataFolder("/nonexistent")};
  std::function<void()> after;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != static_cast<QEvent::Type>(host::kDisplayChangeEvent)) return false;
    main.OnWindowMessage(e);
    if (auto f = std::exchange(after, {})) f();
    return true;
  }
};

class CursorRouterE2E : public e2e_test::QelE2E {
 protected:
  void SetUp() override {
    QelE2E::SetUp();
    if (HasFatalFailure()) return;
    Router().ResetForTest();
    host::RulerShared::Instance().ResetForTest();
    host::ResetCursorRouterLogForTest(dir_);
    pd::ResetPointerInput();
    pd::ResetWindowInput();
    pd::UseTestTickClock(1'000'000);
    // The desk monitor: 23.8″, 527×296 mm by its EDID.
    platform::display::EnsureDefault();
    // (The EDID reaches the monitor's hardware key when the display is added.)
    platform::display::Display desk = platform::display::Read().displays.at(0);
    const QByteArray edid = app::buildQelEdid(QStringLiteral("desk"), QStringLiteral("Desk"), 527, 296);
    desk.edid.assign(edid.begin(), edid.end());
    ASSERT_TRUE(platform::display::RemoveDisplay(desk.deviceName));
    ASSERT_EQ(platform::display::AddDisplay(desk, true), desk.deviceName);
    startQel("qel_router.log", {{"DisplayManagerPlugin", &host::DisplayManagerPlugin::Register},
                                {"ScreenCasterPlugin", &host::ScreenCasterPlugin::Register},
                                {"CursorRouterPlugin", &host::CursorRouterPlugin::Register},
                                {"InputInjectorPlugin", &host::InputInjectorPlugin::Register}});
    if (HasFatalFailure()) return;
    window_ = std::make_unique<QWidget>();
    window_->installEventFilter(&relay_);
    host::WatchDesktopEvents(window_.get());
  }

  void TearDown() override {
    if (HasFailure()) {
      std::ifstream log(host::CursorRouterLogPath());
      std::cerr << "cursor router log:\n" << log.rdbuf();
    }
    window_.reset();
    stopQel();
    host::HostWindow::ClearDisplayChangeReceivers();
    Router().ResetForTest();
    host::RulerShared::Instance().ResetForTest();
    pd::UseRealTickClock();
    pd::ResetPointerInput();
    pd::ResetWindowInput();
    host::ResetCursorRouterLogForTest({});
    QelE2E::TearDown();
  }

  app::DashboardController& c() { return *fixture_->c; }

  // The device takes the screen and reports its panel; done once the router routes between the
  // desk and the tablet by their real sizes.
  void tabletOnTheRight(DeviceEmulator& dev) {
    takeScreen(dev);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pump([&] { return c().virtualDisplay().has_value(); })) << "no virtual display";
    dev.sendCommand(kPhys);
    ASSERT_TRUE(pump([&] { return routing(); })) << "the router never got the tablet's real size";
  }
  // The router has a layout with the tablet at its real size, its hook is in and nothing waits.
  bool routing() {
    const auto v = c().virtualDisplay();
    const auto layout = Router().CurrentLayout();
    if (!v || !layout || layout->zones.size() != 2 || !Router().HookInstalled() || Router().Suspended()) return false;
    const host::CursorZone& z = layout->zones[1];
    return z.l == v->posX && z.t == v->posY && std::abs(z.panH - 163) < 0.5 && std::abs(z.panW - 260) < 0.5 &&
           idle();
  }
  static bool idle() {
    const uint32_t id = Router().HookThreadId();
    return id != 0 && pd::WaitForThreadIdle(id, 5000);
  }

  // A device move from (x, y) by dx to the right; the pointer's place afterwards.
  static std::pair<int32_t, int32_t> moveRight(int32_t x, int32_t y, int32_t dx = 1) {
    pd::SetCursorPos(x, y);
    pd::DeviceMouseMove(x + dx, y);
    EXPECT_TRUE(idle());
    int32_t px = 0, py = 0;
    pd::GetCursorPos(&px, &py);
    return {px, py};
  }

  std::optional<EncodableMap> stats() {
    std::optional<engine::MethodReply> reply;
    engine_->messenger()->Invoke(engine::BinaryMessenger::Side::kApp, host::kCursorRouterChannel,
                                 {"getStats", EncodableValue()}, [&](engine::MethodReply r) { reply = std::move(r); });
    if (!pump([&] { return reply.has_value(); }, 5000) || !reply->ok()) return std::nullopt;
    const auto* m = reply->value.get_if<EncodableMap>();
    return m ? std::optional<EncodableMap>(*m) : std::nullopt;
  }
  static int64_t count(const std::optional<EncodableMap>& stats, const char* key) {
    if (!stats) return -1;
    const EncodableValue* v = engine::Find(*stats, key);
    const auto* n = v ? v->get_if<int64_t>() : nullptr;
    return n ? *n : -1;
  }
  static uint64_t passed(host::PassReason r) { return Router().Stats().pass[static_cast<int>(r)]; }

  std::string routerLog() const {
    std::ifstream in(host::CursorRouterLogPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Bumps the desktop's display configuration without moving any display.
  static void displayChange() {
    ASSERT_TRUE(platform::display::ChangeTopology([](platform::display::Topology& t) {
      t.displays.at(0).sdrWhiteLevel += 1;
      return true;
    }));
  }

  DisplayChangeRelay relay_;
  std::unique_ptr<QWidget> window_;
};

TEST_F(CursorRouterE2E, ThePointerCrossesOntoTheTabletAtTheSameRealHeight) {
  DeviceEmulator dev(e2e_test::TrustedTablet());
  tabletOnTheRight(dev);
  if (HasFatalFailure()) return;
  c().setCursorRouterEnabled(true);
  ASSERT_TRUE(pump([&] { return Router().Enabled() && routing(); }));
  const auto v = c().virtualDisplay();
  ASSERT_EQ(v->posX, 1920);
  ASSERT_EQ(v->posY, 0);
  const auto before = stats();
  ASSERT_TRUE(before);

  // Row 600 of the desk lies 164.6 mm down; the tablet's row at that height is 669.
  auto [x, y] = moveRight(1919, 600);
  EXPECT_EQ(x, 1920);
  EXPECT_NEAR(y, 669, 1);
  EXPECT_EQ(count(stats(), "crosses"), count(before, "crosses") + 1);

  // Ctrl held: by pixels.
  pd::SetKeyDown(pd::kVkControl, true);
  std::tie(x, y) = moveRight(1919, 600);
  pd::SetKeyDown(pd::kVkControl, false);
  EXPECT_EQ(std::make_pair(x, y), std::make_pair(1920, 600));
  EXPECT_EQ(passed(host::PassReason::kCtrl), 1u);

  // Below the tablet's lower edge: onto its last row; with easy crossing off, the edge holds.
  std::tie(x, y) = moveRight(1919, 1000);
  EXPECT_EQ(std::make_pair(x, y), std::make_pair(1920, 799));
  EXPECT_EQ(count(stats(), "easyCrosses"), count(before, "easyCrosses") + 1);
  c().setEasyCursor(false);
  ASSERT_TRUE(pump([&] { return !Router().Easy(); }));
  std::tie(x, y) = moveRight(1919, 1000);
  EXPECT_EQ(std::make_pair(x, y), std::make_pair(1919, 1000));
  EXPECT_EQ(count(stats(), "walls"), count(before, "walls") + 1);
  c().setEasyCursor(true);
  ASSERT_TRUE(pump([&] { return Router().Easy(); }));

  // The injector's moves carry its tag and pass: the device's finger goes to the tablet's middle.
  pd::SetCursorPos(1919, 600);
  dev.sendCommand("INPUT:m,0,m,32768,32768,0,0,0,0");
  ASSERT_TRUE(pump([&] { return passed(host::PassReason::kTag) == 1; }, 10'000));
  ASSERT_TRUE(idle());
  pd::GetCursorPos(&x, &y);
  EXPECT_EQ(std::make_pair(x, y), std::make_pair(1920 + kPhysW / 2, 400));

  // Every move reached the hook once.
  const auto after = stats();
  EXPECT_EQ(count(after, "events"), count(before, "events") + 5);
  // The statistics line of the next 10 s names the reasons.
  for (int second = 0; second < 10; ++second) {
    pd::AdvanceTickClock(1000);
    ASSERT_TRUE(idle());
  }
  EXPECT_NE(routerLog().find(" ctrl=1"), std::string::npos);
  EXPECT_NE(routerLog().find(" tag=1"), std::string::npos);

  // "Display alignment" off: the hook goes and the pointer crosses by pixels.
  c().setCursorRouterEnabled(false);
  ASSERT_TRUE(pump([&] { return !Router().HookInstalled() && idle(); }));
  std::tie(x, y) = moveRight(1919, 600);
  EXPECT_EQ(std::make_pair(x, y), std::make_pair(1920, 600));
  c().setCursorRouterEnabled(true);
  ASSERT_TRUE(pump([&] { return Router().Enabled() && routing(); }));

  // A display change: until the controller's next layout every move goes by pixels.
  std::optional<std::pair<int32_t, int32_t>> during;
  bool suspended = false;
  relay_.after = [&] {
    suspended = Router().Suspended();
    during = moveRight(1919, 600);
  };
  const uint64_t disabled = passed(host::PassReason::kDisabled);
  displayChange();
  ASSERT_TRUE(pump([&] { return during.has_value(); }, 10'000)) << "the display change never arrived";
  EXPECT_TRUE(suspended);
  EXPECT_EQ(*during, std::make_pair(1920, 600));
  EXPECT_EQ(passed(host::PassReason::kDisabled), disabled + 1);
  ASSERT_TRUE(pump([&] { return routing(); })) << "the next layout never came";
  std::tie(x, y) = moveRight(1919, 600);
  EXPECT_EQ(x, 1920);
  EXPECT_NEAR(y, 669, 1);
}

}  // namespace
