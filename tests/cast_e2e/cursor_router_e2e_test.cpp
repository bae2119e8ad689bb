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
#include "tests/emulator/media/screen_reports.h"
#include "platform/desktop/windows/window_input.h"
#include "tests/cast_e2e/qel_e2e_fixture.h"

#include <QWidget>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

namespace pd = platform::desktop;
using emu::DeviceEmulator;
using engine::EncodableMap;
using engine::EncodableValue;

// A 1280×800 panel at 125 dpi: 260.1×162.6 mm.
const std::string kPhys = "SCREEN_PHYS:xdpi=125.00;ydpi=125.00;panel=1280x800;image=0,0,1280,800";
constexpr int kPhysW = 1280;
constexpr double kTabletH = 800 * 25.4 / 125;

host::CursorRouterState& Router() { return host::CursorRouterState::Instance(); }

// Hands the display changes a window receives to the plugins as the main window does; `after`
// runs once right after them, before anything else on the loop.
struct DisplayChangeRelay : QObject {
  host::HostWindow main{engine::Project::FromDataFolder("/nonexistent")};
  std::function<void()> after;
  uint64_t handled = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != static_cast<QEvent::Type>(host::kDisplayChangeEvent)) return false;
    ++handled;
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
    changesBase_ = platform::display::Read().configChanges;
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
  void tabletOnTheRight(DeviceEmulator& dev, double heightMm = kTabletH) {
    takeScreen(dev);
    if (HasFatalFailure()) return;
    // The tablet says it shows the stream, as a tablet does: a start left unanswered for 15 s
    // is ended, which a busy machine's slow steps would otherwise meet.
    dev.sendCommand("SCREEN_STATS:" + emu::media::ScreenReports::format(1, 1, 1000, std::nullopt));
    ASSERT_TRUE(pump([&] { return c().virtualDisplay().has_value(); })) << "no virtual display";
    dev.sendCommand(kPhys);
    ASSERT_TRUE(pump([&] { return routing(heightMm); })) << "the router never got the tablet's real size";
  }
  // The router has a layout with the tablet at its real size (by default as the device reports
  // it), its hook is in and nothing waits.
  bool routing(double heightMm = kTabletH) {
    const auto v = c().virtualDisplay();
    const auto layout = Router().CurrentLayout();
    if (!settled() || !v || !layout || layout->zones.size() != 2 || !Router().HookInstalled() || Router().Suspended())
      return false;
    const host::CursorZone& z = layout->zones[1];
    return z.l == v->posX && z.t == v->posY && std::abs(z.panH - heightMm) < 0.01 &&
           idle();
  }
  // Every change of the display configuration so far has reached the plugins.
  bool settled() const { return relay_.handled == platform::display::Read().configChanges - changesBase_; }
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

  static std::vector<pd::WindowHandle> windowsOf(const char* windowClass) {
    std::vector<pd::WindowHandle> out;
    for (pd::WindowHandle w = pd::FindWindowEx(0, windowClass); w != 0; w = pd::FindWindowEx(w, windowClass))
      out.push_back(w);
    return out;
  }
  static void button(uint32_t message, int32_t wheel = 0) {
    pd::DeviceMouseButton(message, wheel);
    ASSERT_TRUE(idle());
  }
  // The one pill, once the hook thread shows it over the tablet's present place.
  // What the ruler shows once the hook thread has drawn it for the tablet's present place: the
  // pill and the lights, read together (a display change may still replace the windows later,
  // at the same places).
  struct RulerShown {
    pd::WindowHandle pill = 0;
    platform::display::Rect pillRect;
    pd::LayeredImage pillImage;
    std::vector<pd::LayeredImage> lights;
  };
  std::optional<RulerShown> rulerFor(const app::DisplayInfo& tablet, double heightMm = kTabletH) {
    std::optional<RulerShown> shown;
    pump([&] {
      const auto pills = windowsOf(host::kPillWindowClass);
      if (!routing(heightMm) || pills.size() != 1) return false;
      {
        std::lock_guard lock(Router().rulerMu);
        const host::PixelRect at{int32_t(tablet.posX), int32_t(tablet.posY), int32_t(tablet.posX + tablet.width),
                                 int32_t(tablet.posY + tablet.height)};
        if (std::none_of(Router().labels.begin(), Router().labels.end(), [&](const auto& l) { return l.rect == at; }))
          return false;
      }
      RulerShown r;
      r.pill = pills[0];
      if (!pd::GetWindowRect(r.pill, &r.pillRect) || !pd::GetLayeredImage(r.pill, &r.pillImage)) return false;
      for (pd::WindowHandle w : windowsOf("QelEdgeLed")) {
        r.lights.emplace_back();
        if (!pd::GetLayeredImage(w, &r.lights.back())) return false;
      }
      shown = std::move(r);
      return true;
    });
    return shown;
  }
  app::PhysRect physOf(const QString& gdi) {
    const app::PhysLayout layout = c().physLayout();
    const app::PhysRect* r = layout.find(gdi);
    EXPECT_NE(r, nullptr) << gdi.toStdString();
    return r ? *r : app::PhysRect{};
  }

  DisplayChangeRelay relay_;
  uint64_t changesBase_ = 0;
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

  // The system drops the hook without a word: the pointer goes by pixels until the next
  // second's tick puts the hook back and logs it.
  pd::AdvanceTickClock(1000);
  ASSERT_TRUE(idle());
  pd::DropMouseHooksSilently();
  std::tie(x, y) = moveRight(1919, 600);
  EXPECT_EQ(std::make_pair(x, y), std::make_pair(1920, 600));
  pd::AdvanceTickClock(1000);
  ASSERT_TRUE(idle());
  EXPECT_EQ(count(stats(), "reinstalls"), 1);
  EXPECT_NE(routerLog().find("watchdog: hook im lang ma con tro doi -> cai lai"), std::string::npos);
  std::tie(x, y) = moveRight(1919, 600);
  EXPECT_EQ(x, 1920);
  EXPECT_NEAR(y, 669, 1);
}

TEST_F(CursorRouterE2E, TheRulerMovesAndResizesTheTabletAndSaveKeepsItOverARestart) {
  const emu::DeviceOptions options = e2e_test::TrustedTablet();
  auto dev = std::make_unique<DeviceEmulator>(options);
  tabletOnTheRight(*dev);
  if (HasFatalFailure()) return;
  const app::DisplayInfo tablet = *c().virtualDisplay();
  const QString gdi = tablet.gdiName;
  const QString desk = QStringLiteral("\\\\.\\DISPLAY1");

  // Edit: a light on each side of the shared edge, and a pill named after the device on the desk.
  c().setSizeCalibration(true);
  const auto ruler = rulerFor(tablet);
  ASSERT_TRUE(ruler) << "no pill for the tablet";
  {
    std::lock_guard lock(Router().rulerMu);
    std::u16string name;
    for (const auto& l : Router().labels)
      if (l.rect.l == 1920) name = l.name;
    EXPECT_EQ(name, u"Emu Tab");
  }
  ASSERT_EQ(ruler->lights.size(), 2u);
  for (const pd::LayeredImage& image : ruler->lights) {
    const bool onDesk = image.x + int32_t(image.width) == 1920;
    EXPECT_TRUE(onDesk || image.x == 1920) << image.x;
    EXPECT_EQ(image.y, 0);
    const uint32_t edge = onDesk ? image.width - 1 : 0;
    auto alpha = [&](uint32_t row) { return image.bgra[(size_t(row) * image.width + edge) * 4 + 3]; };
    // Lit along the shared stretch (desk rows 103 to 697), dark far below it.
    EXPECT_GT(alpha(400), 0);
    if (onDesk) {
      EXPECT_EQ(alpha(1070), 0);
    }
  }
  const platform::display::Rect at = ruler->pillRect;
  EXPECT_EQ(at.right, 1920 - 18) << "on the desk's right edge";
  const pd::LayeredImage& shown = ruler->pillImage;
  ASSERT_EQ(shown.width, uint32_t(at.right - at.left));
  int ink = 0;
  for (uint32_t y = 0; y < shown.height; ++y)
    for (uint32_t x = shown.height; x < shown.width - shown.height; ++x) ink += shown.bgra[(y * shown.width + x) * 4] > 200;
  EXPECT_GT(ink, 30) << "the name is drawn";

  // A 100 px drag down the pill slides the tablet 27.4 mm down; the release moves it in pixels.
  const app::PhysRect start = physOf(gdi);
  const app::PhysSlideRange range = app::slideRange(c().physLayout(), gdi, true);
  const double top = std::clamp(start.top + 100 * 296.0 / 1080, range.lo, range.hi);
  const int32_t cx = (at.left + at.right) / 2, cy = (at.top + at.bottom) / 2;
  pd::SetCursorPos(cx, cy);
  button(pd::kWmLButtonDown);
  const auto pills = windowsOf(host::kPillWindowClass);
  ASSERT_EQ(pills.size(), 1u);
  ASSERT_EQ(pd::GetCapture(), pills[0]);
  pd::DeviceMouseMove(cx, cy + 100);
  ASSERT_TRUE(idle());
  button(pd::kWmLButtonUp);
  // Row 400 of the tablet goes level with the desk's row at the same height.
  const double mid = top + 400 * kTabletH / 800;
  const int32_t y = int32_t(std::lround(mid * 1080 / 296 - 400));
  ASSERT_TRUE(pump([&] {
    const auto v = testing_support::VirtualMonitorOnDesktop();
    return v && v->y != 0 && !fixture_->ctx().phys->layoutApplyBusy && c().virtualDisplay() &&
           c().virtualDisplay()->posY == v->y;
  })) << "the tablet never moved";
  EXPECT_NEAR(physOf(gdi).top, top, 1e-6);
  EXPECT_DOUBLE_EQ(physOf(gdi).left, start.left);
  EXPECT_NEAR(testing_support::VirtualMonitorOnDesktop()->y, y, 1);
  EXPECT_EQ(testing_support::VirtualMonitorOnDesktop()->x, 1920);

  // A wheel notch up over the pill: a millimetre more along the edge, the EDID rebuilt.
  const app::DisplayInfo moved = *c().virtualDisplay();
  const auto ruler2 = rulerFor(moved);
  ASSERT_TRUE(ruler2);
  const platform::display::Rect at2 = ruler2->pillRect;
  pd::SetCursorPos((at2.left + at2.right) / 2, (at2.top + at2.bottom) / 2);
  button(pd::kWmMouseWheel, 120);
  ASSERT_TRUE(pump([&] { return std::abs(c().displayPhysical()[gdi].sizeMm.height - (kTabletH + 1)) < 1e-6; }))
      << "the size did not change";
  const app::PhysSize size = c().displayPhysical()[gdi].sizeMm;
  EXPECT_EQ(c().displayPhysical()[gdi].source, app::PhysicalSource::user);
  ASSERT_TRUE(pump([&] { return routing(kTabletH + 1); }));
  // The next plug of the monitor carries the new size.
  dev->sendCommand("STOP_SCREEN_STREAM");
  ASSERT_TRUE(pump([&] { return !testing_support::VirtualMonitorOnDesktop(); }));
  dev->sendCommand("START_SCREEN_STREAM");
  std::optional<platform::display::Display> plugged;
  ASSERT_TRUE(pump([&] { return (plugged = testing_support::VirtualMonitorOnDesktop()).has_value(); }));
  const auto edid =
      app::parseEdid(QByteArray(reinterpret_cast<const char*>(plugged->edid.data()), qsizetype(plugged->edid.size())));
  ASSERT_TRUE(edid);
  EXPECT_EQ(edid->dtdHeightMm, std::lround(size.height));
  EXPECT_EQ(edid->dtdWidthMm, std::lround(size.width));
  EXPECT_NE(edid->dtdHeightMm, std::lround(kTabletH));

  // Save, then a new controller on the same preferences: the layout and the size are back.
  ASSERT_TRUE(pump([&] { return routing(kTabletH + 1); }));
  c().setSizeCalibration(false);
  ASSERT_TRUE(pump([&] { return windowsOf(host::kPillWindowClass).empty() && idle(); }));
  const app::PhysRect saved = physOf(gdi);
  const app::PhysRect savedDesk = physOf(desk);
  dropDevice();
  dev.reset();
  fixture_->restart();
  ASSERT_TRUE(fixture_->start());
  dev = std::make_unique<DeviceEmulator>(options);
  tabletOnTheRight(*dev, kTabletH + 1);
  if (HasFatalFailure()) return;
  const QString again = c().virtualDisplay()->gdiName;
  // The monitor plugged after the start takes the pixel place of the saved layout 600 ms later.
  EXPECT_TRUE(pump([&] {
    const auto v = testing_support::VirtualMonitorOnDesktop();
    return v && v->y == moved.posY && c().virtualDisplay() && c().virtualDisplay()->posY == moved.posY;
  })) << "the tablet stays at " << c().virtualDisplay()->posY;
  EXPECT_NEAR(c().displayPhysical()[again].sizeMm.height, size.height, 1e-6);
  EXPECT_NEAR(c().displayPhysical()[again].sizeMm.width, size.width, 1e-6);
  const app::PhysRect back = physOf(again);
  EXPECT_NEAR(back.left - physOf(desk).left, saved.left - savedDesk.left, 0.01);
  EXPECT_NEAR(back.top - physOf(desk).top, saved.top - savedDesk.top, 0.01);
  const auto layout = Router().CurrentLayout();
  ASSERT_TRUE(layout && layout->zones.size() >= 2) << "the router has no layout of both displays";
  EXPECT_NEAR(layout->zones[1].panT - layout->zones[0].panT, saved.top - savedDesk.top, 0.01);
}

}  // namespace
