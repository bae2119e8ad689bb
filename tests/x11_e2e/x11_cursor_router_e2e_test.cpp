// The cursor router on a real X server's pointer from end to end (a private Xorg with the dummy
// driver): the desk monitor is DUMMY0 at 1920×1080 with an EDID of 527×296 mm, a trusted device
// emulator takes the screen and reports its panel's real size, and the controller sends the
// router the physical layout. The pointer is moved as a mouse moves it (XTest relative motion)
// and read back from the server; the barriers along the display edges bring every crossing to
// the router before it happens.
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <QWidget>

#include <gtest/gtest.h>

#include "app/controller/display/display_physical.h"
#include "app/services/display/vdd_modes.h"
#include "host/cast/screen_caster_plugin.h"
#include "host/cursor_router/core/cursor_router_state.h"
#include "host/cursor_router/router_log.h"
#include "host/cursor_router/router_plugin.h"
#include "host/cursor_router/ruler/ruler_events.h"
#include "host/display/display_manager_plugin.h"
#include "host/host_window.h"
#include "host/win32_window.h"
#include "host/input/input_injector_plugin.h"
#include "platform/desktop/pointer/low_level_hooks.h"
#include "platform/desktop/pointer/x_barriers.h"
#include "platform/desktop/windows/thread_messages.h"
#include "platform/desktop/windows/window_input.h"
#include "platform/display/desktop_backend.h"
#include "tests/cast_e2e/qel_e2e_fixture.h"
#include "tests/support/temp_env.h"
#include "tests/support/xorg_dummy.h"

namespace {

namespace pd = platform::desktop;
using emu::DeviceEmulator;

// A 1280×800 panel at 125 dpi: 260.1×162.6 mm.
const std::string kPhys = "SCREEN_PHYS:xdpi=125.00;ydpi=125.00;panel=1280x800;image=0,0,1280,800";
constexpr int kPanelW = 1280, kPanelH = 800;
constexpr double kTabletH = 800 * 25.4 / 125;
constexpr uint32_t kControlL = 0xFFE3;

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XReply = std::unique_ptr<T, FreeReply>;

host::CursorRouterState& Router() { return host::CursorRouterState::Instance(); }

// An EDID of a monitor of the given image size that is not the virtual display's (another maker).
std::vector<uint8_t> DeskEdid(double widthMm, double heightMm) {
  const QByteArray e = app::buildQelEdid(QStringLiteral("desk"), QStringLiteral("Desk"), widthMm, heightMm);
  std::vector<uint8_t> edid(e.begin(), e.end());
  // "DSK": three letters of five bits each.
  const uint16_t maker = ('D' - '@') << 10 | ('S' - '@') << 5 | ('K' - '@');
  edid[8] = static_cast<uint8_t>(maker >> 8);
  edid[9] = static_cast<uint8_t>(maker & 0xFF);
  unsigned sum = 0;
  for (size_t i = 0; i < 127; ++i) sum += edid[i];
  edid[127] = static_cast<uint8_t>((256 - sum % 256) % 256);
  return edid;
}

// The name of the second monitor `xrandr --listmonitors` lists.
std::string SecondOutput() {
  const auto run = testing_support::RunXTool("xrandr", {"--listmonitors"});
  static const std::regex line(R"(^\s*1: [+*]*(\S+) )");
  std::istringstream in(run.out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line)) return m[1];
  }
  return {};
}

// Hands the display changes a window receives to the plugins as the main window does.
struct DisplayChangeRelay : QObject {
  host::HostWindow main{engine::Project::FromDataFolder("/nonexistent")};
  uint64_t handled = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != static_cast<QEvent::Type>(host::kDisplayChangeEvent)) return false;
    ++handled;
    main.OnWindowMessage(e);
    return true;
  }
};

using Point = std::pair<int, int>;

class X11CursorRouterE2E : public e2e_test::QelE2E {
 protected:
  void SetUp() override {
    std::string why;
    if (!xorg_.StartXorgDummy(&why)) GTEST_SKIP() << "no private Xorg with the dummy driver: " << why;
    display_.emplace("DISPLAY", xorg_.display().c_str());
    desktop_.emplace("QEL_DESKTOP", "x11");
    platform::display::ResetDesktopBackendForTest();
    c_ = xcb_connect(xorg_.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c_));
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    // The desk: 23.8″ at 1920×1080.
    const auto mode = testing_support::RunXTool("xrandr", {"--output", "DUMMY0", "--mode", "1920x1080"});
    ASSERT_EQ(mode.code, 0) << mode.err;
    ASSERT_TRUE(SetEdid("DUMMY0", DeskEdid(527, 296)));
    QelE2E::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(platform::display::DesktopBackend(), platform::display::Desktop::X11);
    Router().ResetForTest();
    host::RulerShared::Instance().ResetForTest();
    host::ResetCursorRouterLogForTest(dir_);
    pd::ResetPointerInput();
    pd::ResetWindowInput();
    pd::UseTestTickClock(1'000'000);
    startQel("qel_x11_router.log", {{"DisplayManagerPlugin", &host::DisplayManagerPlugin::Register},
                                    {"ScreenCasterPlugin", &host::ScreenCasterPlugin::Register},
                                    {"CursorRouterPlugin", &host::CursorRouterPlugin::Register},
                                    {"InputInjectorPlugin", &host::InputInjectorPlugin::Register}});
    if (HasFatalFailure()) return;
    window_ = std::make_unique<QWidget>();
    window_->installEventFilter(&relay_);
    changesBase_ = platform::display::Read().configChanges;
    host::WatchDesktopEvents(window_.get());
  }

  void TearDown() override {
    if (xorg_.pid() > 0) {
      if (HasFailure()) {
        std::ifstream log(host::CursorRouterLogPath());
        std::cerr << "cursor router log:\n" << log.rdbuf();
      }
      if (c_) {
        Key(kControlL, false);
        xcb_disconnect(c_);
      }
      c_ = nullptr;
      window_.reset();
      stopQel();
      host::HostWindow::ClearDisplayChangeReceivers();
      Router().ResetForTest();
      host::RulerShared::Instance().ResetForTest();
      pd::UseRealTickClock();
      pd::ResetPointerInput();
      pd::ResetWindowInput();
      host::ResetCursorRouterLogForTest({});
      QelE2E::TearDown();  // the driver host before its server
      if (HasFailure()) std::cerr << "X server log:\n" << xorg_.Log();
      platform::display::ResetDesktopBackendForTest();
      xorg_.Stop();
    }
    desktop_.reset();
    display_.reset();
    platform::display::ResetDesktopBackendForTest();
  }

  app::DashboardController& c() { return *fixture_->c; }

  void Sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  bool SetEdid(const char* output, const std::vector<uint8_t>& edid) {
    XReply<xcb_randr_get_screen_resources_current_reply_t> res(xcb_randr_get_screen_resources_current_reply(
        c_, xcb_randr_get_screen_resources_current(c_, root_), nullptr));
    XReply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 4, "EDID"), nullptr));
    if (!res || !atom) return false;
    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(res.get());
    for (int i = 0; i < xcb_randr_get_screen_resources_current_outputs_length(res.get()); ++i) {
      XReply<xcb_randr_get_output_info_reply_t> info(
          xcb_randr_get_output_info_reply(c_, xcb_randr_get_output_info(c_, outputs[i], res->config_timestamp), nullptr));
      if (!info) continue;
      const std::string name(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                             xcb_randr_get_output_info_name_length(info.get()));
      if (name != output) continue;
      xcb_randr_change_output_property(c_, outputs[i], atom->atom, XCB_ATOM_INTEGER, 8, XCB_PROP_MODE_REPLACE,
                                       static_cast<uint32_t>(edid.size()), edid.data());
      Sync();
      return true;
    }
    return false;
  }

  Point Pointer() {
    XReply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr));
    return p ? Point{p->root_x, p->root_y} : Point{-1, -1};
  }
  void Warp(int x, int y) {
    xcb_warp_pointer(c_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<int16_t>(x), static_cast<int16_t>(y));
    Sync();
  }
  // A relative move, as a mouse makes it.
  void Motion(int dx, int dy) {
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, XCB_NONE, static_cast<int16_t>(dx),
                        static_cast<int16_t>(dy), 0);
    Sync();
  }
  void Key(uint32_t keysym, bool down) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    XReply<xcb_get_keyboard_mapping_reply_t> map(
        xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, count), nullptr));
    ASSERT_TRUE(map);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    for (int k = 0; k < count; ++k)
      for (int l = 0; l < map->keysyms_per_keycode; ++l)
        if (syms[k * map->keysyms_per_keycode + l] == keysym) {
          xcb_test_fake_input(c_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, static_cast<uint8_t>(setup->min_keycode + k),
                              XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
          Sync();
          return;
        }
    FAIL() << "no key carries " << std::hex << keysym;
  }

  // The device takes the screen and reports its panel; done once the router routes between the
  // desk and the tablet by their real sizes, with barriers up.
  void tabletOnTheRight(DeviceEmulator& dev) {
    takeScreen(dev, kPanelW, kPanelH, 60);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pump([&] { return c().virtualDisplay().has_value(); })) << "no virtual display";
    dev.sendCommand(kPhys);
    c().setCursorRouterEnabled(true);
    ASSERT_TRUE(pump([&] { return routing(); })) << "the router never got the tablet's real size";
  }
  // The router has a layout of the desk and the tablet at its present place and real size, its
  // hook is in, barriers stand along the desk's right edge, and nothing waits (the controller
  // places no display any more).
  bool routing() {
    const auto& phys = *fixture_->ctx().phys;
    if (phys.pixelResyncPending || phys.layoutApplyBusy) return false;
    const auto v = c().virtualDisplay();
    const auto layout = Router().CurrentLayout();
    if (!settled() || !v || !layout || layout->zones.size() != 2 || !Router().Enabled() || !Router().HookInstalled() ||
        Router().Suspended())
      return false;
    const host::CursorZone& z = layout->zones[1];
    if (z.l != v->posX || z.t != v->posY || std::abs(z.panH - kTabletH) >= 0.01) return false;
    const auto lines = pd::XBarrierLines();
    const pd::XBarrierLine deskEdge{1920, 0, 1920, 1079};
    return std::find(lines.begin(), lines.end(), deskEdge) != lines.end() && idle();
  }
  bool settled() const { return relay_.handled == platform::display::Read().configChanges - changesBase_; }
  static bool idle() {
    const uint32_t id = Router().HookThreadId();
    return id != 0 && pd::WaitForThreadIdle(id, 5000);
  }
  static uint64_t passed(host::PassReason r) { return Router().Stats().pass[static_cast<int>(r)]; }

  // A mouse move by (dx, dy) from (x, y), once the router counted what `counted` looks for (or
  // the pointer is at `until`, for moves the router does not see); the pointer afterwards.
  Point Move(Point from, int dx, int dy, const std::function<bool()>& counted) {
    // A move away first ends any earlier pass through the barriers (they let the pointer
    // through until it leaves them).
    const Point away{from.first - 10 * (dx > 0) + 10 * (dx < 0), from.second - 10 * (dy > 0) + 10 * (dy < 0)};
    const Point further{away.first - (dx > 0) + (dx < 0), away.second - (dy > 0) + (dy < 0)};
    Warp(away.first, away.second);
    Motion(further.first - away.first, further.second - away.second);
    // The server may take a device move after requests that came later.
    EXPECT_TRUE(pump([&] { return Pointer() == further; }, 10'000));
    Warp(from.first, from.second);
    Motion(dx, dy);
    EXPECT_TRUE(pump(counted, 10'000)) << "the router did not decide the move from " << from.first << ","
                                       << from.second << "; pointer at " << Pointer().first << ","
                                       << Pointer().second;
    EXPECT_TRUE(idle());
    return Pointer();
  }
  // A mouse move by dx along the row from a pointer at rest at `from`: it came there by a move
  // of its own (10 columns, from the side it leaves) that the router heard of. The pointer
  // once the router crossed.
  Point MoveFromRest(Point from, int dx) {
    const int step = dx > 0 ? 10 : -10;
    const auto reported = Grows([] { return passed(host::PassReason::kInside); });
    Warp(from.first - step, from.second);
    Motion(step, 0);
    EXPECT_TRUE(pump([&] { return reported() && Pointer() == from; }, 10'000))
        << "the router never heard of the pointer at " << from.first << "," << from.second << "; pointer at "
        << Pointer().first << "," << Pointer().second;
    EXPECT_TRUE(idle());
    const auto crossed = Crossed();
    Motion(dx, 0);
    EXPECT_TRUE(pump(crossed, 10'000)) << "no crossing from " << from.first << "," << from.second << " by " << dx
                                       << "; pointer at " << Pointer().first << "," << Pointer().second;
    EXPECT_TRUE(idle());
    return Pointer();
  }
  Point Move(Point from, int dx, int dy, Point until) {
    Point at;
    Move(from, dx, dy, [&] { return (at = Pointer()) == until; });
    return at;
  }
  // The counter `which` has grown since now.
  static std::function<bool()> Grows(std::function<uint64_t()> which) {
    const uint64_t before = which();
    return [which, before] { return which() > before; };
  }
  static std::function<bool()> Crossed() {
    return Grows([] { return Router().Stats().crosses; });
  }
  static std::function<bool()> Walled() {
    return Grows([] { return Router().Stats().walls; });
  }
  static std::function<bool()> EasyCrossed() {
    return Grows([] { return Router().Stats().easyCrosses; });
  }

  // The row a pointer that left the desk at row `deskRow` lands on keeps its real height: within
  // one of the tablet's rows.
  static void ExpectSameHeight(int deskRow, int tabletRow) {
    const auto layout = Router().CurrentLayout();
    ASSERT_TRUE(layout && layout->zones.size() == 2);
    const host::CursorZone& desk = layout->zones[0];
    const host::CursorZone& tab = layout->zones[1];
    const double rowMm = tab.imgH / (tab.b - tab.t);
    EXPECT_NEAR(tab.RowMm(tabletRow), desk.RowMm(deskRow), rowMm)
        << "desk row " << deskRow << " lies " << desk.RowMm(deskRow) << " mm down, tablet row " << tabletRow
        << " " << tab.RowMm(tabletRow) << " mm";
  }

  std::string routerLog() const {
    std::ifstream in(host::CursorRouterLogPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing_support::PrivateXServer xorg_;
  std::optional<testing_support::EnvGuard> display_, desktop_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  DisplayChangeRelay relay_;
  uint64_t changesBase_ = 0;
  std::unique_ptr<QWidget> window_;
};

TEST_F(X11CursorRouterE2E, ThePointerCrossesAtTheSameRealHeightOrStopsAtAWall) {
  DeviceEmulator dev(e2e_test::TrustedTablet());
  tabletOnTheRight(dev);
  if (HasFatalFailure()) return;
  const auto v = c().virtualDisplay();
  ASSERT_EQ(v->posX, 1920);
  ASSERT_EQ(v->posY, 0);

  // Row 600 of the desk lies 164.6 mm down; the tablet's row at that height is 669.
  Point at = Move({1919, 600}, 1, 0, Crossed());
  EXPECT_EQ(at.first, 1920);
  EXPECT_NEAR(at.second, 669, 1);
  ExpectSameHeight(600, at.second);
  // A fast mouse: moves against the edge pile up while the first is decided. One crossing; the
  // moves that waited behind it are over, the pointer stays where the crossing put it.
  {
    const uint64_t crosses = Router().Stats().crosses;
    const auto crossed = Crossed();
    Warp(1909, 300);
    Motion(-1, 0);
    ASSERT_TRUE(pump([&] { return Pointer() == Point{1908, 300}; }, 10'000));
    // All three reach the server before anything of the router can.
    xcb_grab_server(c_);
    Warp(1919, 300);
    for (int i = 0; i < 3; ++i) Motion(1, 0);
    xcb_ungrab_server(c_);
    Sync();
    ASSERT_TRUE(pump(crossed, 10'000)) << "pointer at " << Pointer().first << "," << Pointer().second;
    const Point landed = Pointer();
    EXPECT_EQ(landed.first, 1920);
    ExpectSameHeight(300, landed.second);
    // A move on the tablet reaches the hook after every hit before it: then the pointer is
    // where the crossing put it, moved by that much.
    const auto reported = Grows([] { return passed(host::PassReason::kInside); });
    Motion(5, 0);
    ASSERT_TRUE(pump(reported, 10'000)) << "pointer at " << Pointer().first << "," << Pointer().second;
    EXPECT_TRUE(idle());
    EXPECT_EQ(Pointer(), (Point{landed.first + 5, landed.second}));
    EXPECT_EQ(Router().Stats().crosses, crosses + 1);
  }
  // Back onto the desk at the same height; the overshoot is carried over in millimetres.
  at = Move({1920, 669}, -1, 0, Crossed());
  EXPECT_EQ(at.first, 1919);
  EXPECT_NEAR(at.second, 600, 1);
  at = Move({1919, 300}, 6, 0, Crossed());
  EXPECT_EQ(at.first, 1920 + std::lround(5 * 527.0 / 1920 * kPanelW / (kPanelW * 25.4 / 125)));
  ExpectSameHeight(300, at.second);

  // Ctrl held on the server's keyboard: by pixels.
  Key(kControlL, true);
  at = Move({1919, 600}, 1, 0, Point{1920, 600});
  Key(kControlL, false);
  EXPECT_EQ(at, (Point{1920, 600}));
  EXPECT_EQ(passed(host::PassReason::kCtrl), 1u);

  // Below the tablet's real lower edge, where the pixels still touch: onto its last row; with
  // easy crossing off the barrier holds. Below the tablet's pixels, where the desk's edge faces
  // no display, the same.
  at = Move({1919, 750}, 1, 0, EasyCrossed());
  EXPECT_EQ(at, (Point{1920, 799}));
  at = Move({1919, 1000}, 1, 0, EasyCrossed());
  EXPECT_EQ(at, (Point{1920, 799}));
  c().setEasyCursor(false);
  ASSERT_TRUE(pump([&] { return !Router().Easy(); }));
  at = Move({1919, 750}, 1, 0, Walled());
  EXPECT_EQ(at, (Point{1919, 750}));
  at = Move({1919, 750}, 3, 0, Walled());
  EXPECT_EQ(at, (Point{1919, 750})) << "a wall lets no further move through";
  at = Move({1919, 1000}, 1, 0, Walled());
  EXPECT_EQ(at, (Point{1919, 1000}));
  c().setEasyCursor(true);
  ASSERT_TRUE(pump([&] { return Router().Easy(); }));

  // The injector's moves carry its tag and pass: the device's finger goes to the tablet's middle.
  Warp(1919, 600);
  dev.sendCommand("INPUT:m,0,m,32768,32768,0,0,0,0");
  ASSERT_TRUE(pump([&] { return passed(host::PassReason::kTag) == 1 && Pointer() == Point{1920 + kPanelW / 2, 400}; },
                   10'000))
      << "pointer at " << Pointer().first << "," << Pointer().second;

  // Moves inside a display reach the hook too: the watchdog keeps it, and the statistics line
  // of the next 10 s names the reasons.
  for (int second = 0; second < 10; ++second) {
    const auto reported = Grows([] { return passed(host::PassReason::kInside); });
    Warp(500 + second, 500);
    Motion(30, 0);
    ASSERT_TRUE(pump(reported, 10'000)) << "second " << second << ": pointer at " << Pointer().first << ","
                                        << Pointer().second;
    pd::AdvanceTickClock(1000);
    ASSERT_TRUE(idle());
  }
  EXPECT_EQ(Router().Stats().reinstalls, 0u);
  EXPECT_EQ(routerLog().find("watchdog:"), std::string::npos);
  EXPECT_NE(routerLog().find(" ctrl=1"), std::string::npos);
  EXPECT_NE(routerLog().find(" tag=1"), std::string::npos);

  // "Display alignment" off: the hook and the barriers go, and the pointer crosses by pixels.
  c().setCursorRouterEnabled(false);
  ASSERT_TRUE(pump([&] { return !Router().HookInstalled() && pd::XBarrierCount() == 0 && idle(); }));
  const uint64_t events = Router().Stats().events;
  at = Move({1919, 600}, 1, 0, Point{1920, 600});
  EXPECT_EQ(at, (Point{1920, 600}));
  EXPECT_EQ(Router().Stats().events, events);
  c().setCursorRouterEnabled(true);
  ASSERT_TRUE(pump([&] { return routing(); }));
  at = Move({1919, 600}, 1, 0, Crossed());
  EXPECT_EQ(at.first, 1920);
  EXPECT_NEAR(at.second, 669, 1);
}

// A crossing carries over the part of the move beyond the edge, no more: the column it lands on
// is where the move's own end lies past the edge, in millimetres.
TEST_F(X11CursorRouterE2E, ACrossingLandsWhereTheMoveTakesThePointer) {
  DeviceEmulator dev(e2e_test::TrustedTablet());
  tabletOnTheRight(dev);
  if (HasFatalFailure()) return;
  const auto layout = Router().CurrentLayout();
  ASSERT_TRUE(layout && layout->zones.size() == 2);
  const host::CursorZone& desk = layout->zones[0];
  const host::CursorZone& tab = layout->zones[1];
  ASSERT_EQ(desk.r, 1920);
  // The column a move that ends at `end` beyond the edge of `from` lands on in `to`.
  auto landing = [](const host::CursorZone& from, const host::CursorZone& to, int end) {
    const bool right = end >= from.r;
    const int a = right ? end - from.r : from.l - end - 1;
    const double mm = a * from.imgW / (from.r - from.l);
    const int i = static_cast<int>(std::lround(mm * (to.r - to.l) / to.imgW));
    return std::clamp(right ? to.l + i : to.r - 1 - i, to.l, to.r - 1);
  };
  struct Case {
    Point from;
    int dx;
    const host::CursorZone& leaves;
    const host::CursorZone& enters;
  };
  const Case cases[] = {
      {{1900, 400}, 40, desk, tab},   // ends at 1940: 20 columns past the edge
      {{1959, 400}, -40, tab, desk},  // ends at 1919, the desk's last column
      {{1915, 200}, 5, desk, tab},    // ends at 1920, the tablet's first
      {{1950, 500}, -45, tab, desk},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.from.first) + " by " + std::to_string(k.dx));
    const Point at = MoveFromRest(k.from, k.dx);
    EXPECT_EQ(at.first, landing(k.leaves, k.enters, k.from.first + k.dx));
  }
  // From 1900 by 40 the tablet's column is 27 past its edge, not 53 as from a start on the edge.
  EXPECT_EQ(landing(desk, tab, 1940), 1947);
  EXPECT_EQ(landing(tab, desk, 1919), 1919);
  EXPECT_EQ(landing(desk, tab, 1920), 1920);
}

// xrandr moves the tablet down: the router's layout and the barriers follow it, crossings land at
// the real height on its new place, and its new upper edge, which faces no display, is a wall.
TEST_F(X11CursorRouterE2E, TheBarriersFollowTheTabletWhenAnotherProgramMovesIt) {
  DeviceEmulator dev(e2e_test::TrustedTablet());
  tabletOnTheRight(dev);
  if (HasFatalFailure()) return;
  const std::string output = SecondOutput();
  ASSERT_FALSE(output.empty());
  const pd::XBarrierLine oldBottom{1920, 800, 1920 + kPanelW - 1, 800};
  const pd::XBarrierLine newTop{1920, 280, 1920 + kPanelW - 1, 280};
  auto has = [](const pd::XBarrierLine& l) {
    const auto lines = pd::XBarrierLines();
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };
  EXPECT_TRUE(has(oldBottom));
  // Down from the tablet's lower edge, over the desk's side: no display there.
  Point at = Move({2500, 799}, 0, 1, Walled());
  EXPECT_EQ(at, (Point{2500, 799}));

  const auto run = testing_support::RunXTool("xrandr", {"--output", output, "--pos", "1920x280"});
  ASSERT_EQ(run.code, 0) << run.err;
  ASSERT_TRUE(pump([&] { return c().virtualDisplay() && c().virtualDisplay()->posY == 280 && routing() && has(newTop); }))
      << "the router and the barriers never followed the tablet";
  EXPECT_FALSE(has(oldBottom));

  // Across the desk's edge onto the tablet at the real height, and back.
  const auto layout = Router().CurrentLayout();
  const host::CursorZone& tab = layout->zones[1];
  const host::CursorZone& desk = layout->zones[0];
  // The desk's row level with the middle of the tablet's panel.
  const int row = desk.MmRow(tab.panT + tab.panH / 2);
  ASSERT_GE(row, 280);
  at = Move({1919, row}, 1, 0, Crossed());
  EXPECT_EQ(at.first, 1920);
  ExpectSameHeight(row, at.second);
  at = Move({1920, at.second}, -1, 0, Crossed());
  EXPECT_EQ(at.first, 1919);
  EXPECT_NEAR(at.second, row, 1);
  // Up from the tablet's new upper edge: a wall.
  at = Move({2500, 280}, 0, -1, Walled());
  EXPECT_EQ(at, (Point{2500, 280}));
}

}  // namespace
