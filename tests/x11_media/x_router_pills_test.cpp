// The cursor router's edge lights and ruler pills on the X desktop (a private Xorg with the dummy
// driver, a tablet output right of the first): the lights are click-through windows of the
// server, the pill a window that takes the server's pointer, and a drag or a wheel notch on it
// made with the server's own input (XTest) reaches the application layer as ruler events. With
// QEL_SCREENSHOT_DIR set, the desktop with its lights and pill is written there as a PNG (under
// openbox when it is installed).
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QImage>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/services/desktop/devices/cursor_router_client.h"
#include "engine/method_channel.h"
#include "host/cursor_router/core/cursor_router_state.h"
#include "host/cursor_router/router_channel.h"
#include "host/cursor_router/router_log.h"
#include "host/cursor_router/router_plugin.h"
#include "host/cursor_router/ruler/ruler_events.h"
#include "host/cursor_router/ruler/ruler_pill_windows.h"
#include "platform/desktop/pointer/low_level_hooks.h"
#include "platform/desktop/windows/layered_windows.h"
#include "platform/desktop/windows/window_input.h"
#include "platform/desktop/x11/x_layered.h"
#include "platform/display/topology.h"
#include "tests/support/child_process.h"
#include "tests/support/qt_app.h"
#include "tests/support/xorg_dummy.h"

namespace host {
namespace {

namespace pd = platform::desktop;
using platform::display::Rect;
using testing_support::WaitFor;

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The first output (2048 x 1536, 540 mm wide) and the tablet right of it (1280 x 800), their
// tops level.
app::CursorZone AppZone(int l, int t, int r, int b, double panL, double panT, double panW, double panH) {
  return {l, t, r, b, panL, panT, panW, panH, panL, panT, panW, panH};
}
const app::CursorZone kPrimary = AppZone(0, 0, 2048, 1536, 0, 0, 540, 405);
constexpr uint32_t kGrey = 0x5A6470;
const app::CursorZone kTablet = AppZone(2048, 0, 3328, 800, 540, 0, 260, 162.5);

platform::display::Display Tablet() {
  platform::display::Display d;
  d.adapterId = "ROOT\\QELVDD\\0000";
  d.monitorId = "MONITOR\\QEL0001\\{0d3f4a5e-1b2c-4d5e-8f90-a1b2c3d4e5f6}";
  d.friendlyName = "QEL Tablet";
  d.mode = {1280, 800, 60};
  d.modes = {d.mode};
  d.virtualMonitor = true;
  d.ownerPid = static_cast<uint32_t>(::getpid());
  return d;
}

class XRouterPillsTest : public testing_support::XorgDummyTest {
 protected:
  void SetUp() override {
    XorgDummyTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    c_ = xcb_connect(xorg_.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c_));
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = screen_->root;
    ASSERT_FALSE(platform::display::AddDisplay(Tablet()).empty()) << platform::display::LastError();
    testing_support::qtApp();
    CursorRouterState::Instance().ResetForTest();
    RulerShared::Instance().ResetForTest();
    ResetCursorRouterLogForTest(dir_);
    pd::ResetPointerInput();
    pd::ResetWindowInput();
    plugin_ = std::make_unique<CursorRouterPlugin>(
        std::make_unique<engine::MethodChannel>(&messenger_, kCursorRouterChannel));
    client_.listen([this](const app::RulerEvent& e) { events_.push_back(e); });
  }
  void TearDown() override {
    plugin_.reset();
    CursorRouterState::Instance().ResetForTest();
    RulerShared::Instance().ResetForTest();
    pd::ResetPointerInput();
    pd::ResetWindowInput();
    ResetCursorRouterLogForTest({});
    for (pid_t p : {compositor_, wm_}) {
      if (p <= 0) continue;
      ::kill(p, SIGTERM);
      testing_support::WaitExit(p, 5000);
    }
    if (c_) xcb_disconnect(c_);
    XorgDummyTest::TearDown();
  }

  void Sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  void MoveTo(int x, int y) {
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<int16_t>(x),
                        static_cast<int16_t>(y), 0);
    Sync();
  }
  void Button(uint8_t button, bool down) {
    xcb_test_fake_input(c_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                        0);
    Sync();
  }
  std::pair<int, int> Pointer() {
    Reply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr), &std::free);
    return p ? std::pair<int, int>{p->root_x, p->root_y} : std::pair<int, int>{-1, -1};
  }
  bool Viewable(xcb_window_t win) {
    Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, win), nullptr), &std::free);
    return a && a->map_state == XCB_MAP_STATE_VIEWABLE && a->override_redirect;
  }
  size_t InputRects(xcb_window_t win) {
    Reply<xcb_shape_get_rectangles_reply_t> r(
        xcb_shape_get_rectangles_reply(c_, xcb_shape_get_rectangles(c_, win, XCB_SHAPE_SK_INPUT), nullptr),
        &std::free);
    return r ? static_cast<size_t>(xcb_shape_get_rectangles_rectangles_length(r.get())) : 0;
  }

  static std::vector<pd::WindowHandle> WindowsOf(const char* windowClass) {
    std::vector<pd::WindowHandle> out;
    for (pd::WindowHandle w = pd::FindWindowEx(0, windowClass); w != 0; w = pd::FindWindowEx(w, windowClass))
      out.push_back(w);
    return out;
  }

  void StartRuler() {
    EXPECT_EQ(QCoro::waitFor(client_.setLayout({kPrimary, kTablet})), 2);
    QCoro::waitFor(client_.setRuler(true, {{0, 0, 2048, 1536}}, {{2048, 0, 3328, 800, "Galaxy Tab S9"}}));
    ASSERT_TRUE(WaitFor([] { return WindowsOf(kPillWindowClass).size() == 1; }, 10000));
  }
  bool WaitEvents(size_t n) {
    return testing_support::runUntil([&] { return events_.size() >= n; });
  }

  // The desktop as a PNG for a person to look at, under a window manager where one is installed.
  void Shoot(const char* name) {
    const char* dir = std::getenv("QEL_SCREENSHOT_DIR");
    if (!dir || !*dir) return;
    const auto w = static_cast<uint16_t>(kTablet.r), h = static_cast<uint16_t>(kPrimary.b);
    Reply<xcb_get_image_reply_t> img(
        xcb_get_image_reply(c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 0, 0, w, h, ~0u), nullptr),
        &std::free);
    ASSERT_TRUE(img);
    QImage shot(xcb_get_image_data(img.get()), w, h, w * 4, QImage::Format_RGB32);
    const QString path = QString::fromUtf8(dir) + "/x11_" + name + ".png";
    ASSERT_TRUE(shot.copy().save(path)) << path.toStdString();
  }
  // The same desktop composited, where a compositing manager is installed: the lights' glow
  // blends into it.
  void ShootComposited(const char* name, pd::WindowHandle light) {
    if (!std::getenv("QEL_SCREENSHOT_DIR") || !std::filesystem::exists("/usr/bin/xcompmgr")) return;
    compositor_ = testing_support::Spawn("/usr/bin/xcompmgr", {}, dir_);
    Reply<xcb_intern_atom_reply_t> a(xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 13, "_NET_WM_CM_S0"), nullptr),
                                     &std::free);
    ASSERT_TRUE(a);
    auto cut = [&] {
      Reply<xcb_shape_query_extents_reply_t> e(
          xcb_shape_query_extents_reply(c_, xcb_shape_query_extents(c_, pd::x11::XWindowOf(light)), nullptr),
          &std::free);
      return e && e->bounding_shaped;
    };
    ASSERT_TRUE(WaitFor([&] { return !cut(); }, 10000)) << "no compositing manager came";
    // The glow beside the edge's line, painted by the compositing manager over the grey.
    auto glow = [&] {
      Reply<xcb_get_image_reply_t> img(
          xcb_get_image_reply(c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 2030, 100, 1, 1, ~0u), nullptr),
          &std::free);
      if (!img || xcb_get_image_data_length(img.get()) < 4) return false;
      const uint8_t* p = xcb_get_image_data(img.get());
      return (static_cast<uint32_t>(p[0]) | p[1] << 8 | p[2] << 16) != kGrey;
    };
    EXPECT_TRUE(WaitFor(glow, 10000));
    Shoot(name);
  }
  // A grey desktop with a managed window on it, as a person's desktop would have.
  void DressDesktop() {
    if (!std::getenv("QEL_SCREENSHOT_DIR")) return;
    xcb_change_window_attributes(c_, root_, XCB_CW_BACK_PIXEL, &kGrey);
    xcb_clear_area(c_, 0, root_, 0, 0, 0, 0);
    if (std::filesystem::exists("/usr/bin/openbox")) wm_ = testing_support::Spawn("/usr/bin/openbox", {}, dir_);
    const xcb_window_t win = xcb_generate_id(c_);
    const uint32_t values[] = {0xE8E8E8};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, root_, 1200, 300, 760, 500, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL, values);
    const std::string title = "A normal window";
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(title.size()), title.data());
    xcb_map_window(c_, win);
    Sync();
  }

  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t root_ = 0;
  pid_t wm_ = -1, compositor_ = -1;
  engine::BinaryMessenger messenger_;
  std::unique_ptr<CursorRouterPlugin> plugin_;
  app::CursorRouterClient client_{&messenger_};
  std::vector<app::RulerEvent> events_;
};

TEST_F(XRouterPillsTest, TheLightsPassThePointerAndADragOnThePillReachesTheApp) {
  DressDesktop();
  StartRuler();
  const auto lights = WindowsOf("QelEdgeLed");
  ASSERT_EQ(lights.size(), 2u) << "one light on each side of the shared edge";
  // The windows join the shared list just before the server's windows are made.
  ASSERT_TRUE(WaitFor([&] { return pd::x11::XWindowOf(WindowsOf(kPillWindowClass)[0]) != 0; }, 10000));
  for (pd::WindowHandle l : lights) {
    const xcb_window_t x = pd::x11::XWindowOf(l);
    ASSERT_NE(x, 0u);
    EXPECT_TRUE(WaitFor([&] { return Viewable(x); }, 10000));
    EXPECT_EQ(InputRects(x), 0u) << "the pointer goes through a light";
  }
  const pd::WindowHandle pill = WindowsOf(kPillWindowClass)[0];
  const xcb_window_t px = pd::x11::XWindowOf(pill);
  ASSERT_NE(px, 0u);
  ASSERT_TRUE(WaitFor([&] { return Viewable(px) && InputRects(px) > 0; }, 10000));
  Rect r;
  ASSERT_TRUE(pd::GetWindowRect(pill, &r));
  EXPECT_LT(r.right, 2048);
  Shoot("router_lights_and_pill");
  ShootComposited("router_lights_and_pill_composited", lights[0]);

  // Over the pill the router asks for an up-down pointer.
  const int cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
  MoveTo(cx, cy);
  EXPECT_TRUE(WaitFor([] { return pd::GetCursor() == pd::LoadCursor(pd::kIdcSizeNs); }, 10000));

  // Press, 100 pixels down, towards the tablet (the pointer stays on the first output), release.
  Button(1, true);
  // The drag's first event comes once the capture and the clip are taken.
  ASSERT_TRUE(WaitEvents(1));
  EXPECT_EQ(pd::GetCapture(), pill);
  MoveTo(cx, cy + 100);
  MoveTo(cx + 2000, cy + 100);
  EXPECT_EQ(Pointer(), (std::pair<int, int>{2047, cy + 100}));
  Button(1, false);
  ASSERT_TRUE(WaitFor([] { return pd::GetCapture() == 0; }, 10000));
  MoveTo(2500, 400);
  EXPECT_EQ(Pointer(), (std::pair<int, int>{2500, 400})) << "the drag's clip is gone";

  ASSERT_TRUE(WaitEvents(3));
  testing_support::runUntil([&] { return events_.back().phase == 2; });
  const double mm = -100.0 * 405 / 1536;
  EXPECT_EQ(events_.front().phase, 0);
  EXPECT_EQ(events_.back().phase, 2);
  EXPECT_NEAR(events_.back().dMm, mm, 1e-9);
  for (size_t i = 1; i + 1 < events_.size(); ++i) EXPECT_EQ(events_[i].phase, 1);
  for (const auto& e : events_) {
    EXPECT_FALSE(e.wheel);
    EXPECT_TRUE(e.vertical);
    EXPECT_EQ(e.l, 2048);
    EXPECT_EQ(e.r, 3328);
  }

  // A wheel notch over the pill (the server's button 4) is one event.
  events_.clear();
  MoveTo(cx, cy);
  Button(4, true);
  Button(4, false);
  ASSERT_TRUE(WaitEvents(1));
  EXPECT_TRUE(events_[0].wheel);
  EXPECT_EQ(events_[0].notches, 1);
  EXPECT_NEAR(events_[0].alongMm, (cy + 0.5) * 405 / 1536, 1e-9);
  EXPECT_DOUBLE_EQ(events_[0].edgeMm, 540);

  // The ruler off takes the windows off the server.
  const xcb_window_t light = pd::x11::XWindowOf(lights[0]);
  QCoro::waitFor(client_.setRuler(false, {}, {}));
  EXPECT_TRUE(WaitFor([&] { return WindowsOf(kPillWindowClass).empty() && !Viewable(px) && !Viewable(light); },
                      10000));
}

}  // namespace
}  // namespace host
