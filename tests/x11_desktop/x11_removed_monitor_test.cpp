// The windows of a virtual monitor that goes away, on a real X server (a private Xorg with the
// dummy driver), under openbox and with no window manager: those that were on it come onto the
// display left, whole, at the same place relative to the monitor's corner as far as it fits; the
// others (and menus) stay where they were.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/display/topology.h"
#include "tests/support/child_process.h"
#include "tests/support/xorg_dummy.h"

namespace {

using namespace platform::display;
using testing_support::WaitFor;

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Box&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << b.w << "x" << b.h << "+" << b.x << "+" << b.y;
}

// A tablet of 2000 x 1200 right of the dummy's 2048 x 1536 display.
Display Tablet() {
  Display d;
  d.adapterId = "ROOT\\QELVDD\\0000";
  d.monitorId = "MONITOR\\QEL0001\\{0d3f4a5e-1b2c-4d5e-8f90-a1b2c3d4e5f6}";
  d.friendlyName = "QEL Tablet";
  d.mode = {2000, 1200, 60};
  d.modes = {d.mode};
  d.virtualMonitor = true;
  d.ownerPid = static_cast<uint32_t>(::getpid());
  return d;
}

class X11RemovedMonitorTest : public testing_support::XorgDummyTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    XorgDummyTest::SetUp();
    if (IsSkipped()) return;
    c_ = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(c_), 0);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  void TearDown() override {
    if (c_) xcb_disconnect(c_);
    if (wm_ > 0) {
      ::kill(wm_, SIGTERM);
      ::waitpid(wm_, nullptr, 0);
    }
    XorgDummyTest::TearDown();
  }

  xcb_atom_t Atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> a(
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
        &std::free);
    return a ? a->atom : 0;
  }
  bool HasProperty(xcb_window_t w, const char* name) {
    Reply<xcb_get_property_reply_t> p(
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, Atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr),
        &std::free);
    return p && p->type != XCB_NONE;
  }

  void StartOpenbox() {
    if (!std::filesystem::exists("/usr/bin/openbox")) GTEST_SKIP() << "openbox is not installed";
    wm_ = testing_support::Spawn("/usr/bin/openbox", {}, dir_);
    ASSERT_TRUE(WaitFor([&] { return HasProperty(root_, "_NET_SUPPORTING_WM_CHECK"); }, 20000))
        << "openbox did not come up";
    // Its check window comes before it manages what maps: ready once a probe window is managed
    // (one that mapped too early is not, so each try maps a new one).
    const bool ready = WaitFor(
        [&] {
          const xcb_window_t probe = Window({10, 10, 50, 50});
          const bool managed = WaitFor([&] { return HasProperty(probe, "WM_STATE"); }, 3000);
          xcb_destroy_window(c_, probe);
          xcb_flush(c_);
          return managed;
        },
        60000);
    ASSERT_TRUE(ready) << "openbox manages no window";
  }

  // A plain window whose outer corner is asked at (x, y), as a program that places itself asks.
  xcb_window_t Window(const Box& b, bool overrideRedirect = false) {
    const xcb_window_t w = xcb_generate_id(c_);
    const uint32_t values[] = {0xC0C0C0, overrideRedirect ? 1u : 0u};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, static_cast<int16_t>(b.x), static_cast<int16_t>(b.y),
                      static_cast<uint16_t>(b.w), static_cast<uint16_t>(b.h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    // WM_NORMAL_HINTS: USPosition and USSize, so a window manager keeps the place.
    uint32_t hints[18] = {1 | 2, static_cast<uint32_t>(b.x), static_cast<uint32_t>(b.y), static_cast<uint32_t>(b.w),
                          static_cast<uint32_t>(b.h)};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    xcb_map_window(c_, w);
    xcb_flush(c_);
    return w;
  }

  // The root's child that holds w (its frame under a window manager), and its outer box.
  Box Outer(xcb_window_t w) {
    xcb_window_t top = w;
    for (;;) {
      Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(c_, xcb_query_tree(c_, top), nullptr), &std::free);
      if (!t) return {};
      if (t->parent == root_ || t->parent == XCB_NONE) break;
      top = t->parent;
    }
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, top), nullptr), &std::free);
    if (!g) return {};
    return {g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width};
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  pid_t wm_ = -1;
};

TEST_P(X11RemovedMonitorTest, WindowsOfTheMonitorComeOntoTheDisplayLeft) {
  const bool withWm = GetParam();
  if (withWm) StartOpenbox();
  if (IsSkipped()) return;
  const std::string name = AddDisplay(Tablet());
  ASSERT_EQ(name, "\\\\.\\DISPLAY2") << LastError();

  struct Case {
    const char* what;
    Box asked;
    bool overrideRedirect;
    bool stays;
  };
  const Case cases[] = {
      {"on the tablet", {2048 + 300, 200, 640, 400}, false, false},
      {"in the tablet's far corner: pulled in whole", {2048 + 1700, 1000, 500, 300}, false, false},
      {"on the display left", {100, 100, 400, 300}, false, true},
      {"across the edge, mostly on the display left", {1700, 300, 500, 300}, false, true},
      {"a menu on the tablet (override-redirect)", {2048 + 600, 700, 200, 150}, true, true},
  };
  std::vector<xcb_window_t> windows;
  std::vector<Box> before;
  for (const Case& c : cases) {
    const xcb_window_t w = Window(c.asked, c.overrideRedirect);
    windows.push_back(w);
    if (withWm && !c.overrideRedirect) {
      ASSERT_TRUE(WaitFor([&] { return HasProperty(w, "WM_STATE"); }, 20000)) << c.what << ": not managed";
    }
  }
  // Placed, each with its centre where it was asked (a frame adds its edges around it).
  for (size_t i = 0; i < windows.size(); ++i) {
    Box b;
    ASSERT_TRUE(WaitFor(
        [&] {
          b = Outer(windows[i]);
          const int cx = b.x + b.w / 2, cxAsked = cases[i].asked.x + cases[i].asked.w / 2;
          return b.w > 0 && (cx >= 2048) == (cxAsked >= 2048);
        },
        20000))
        << cases[i].what << " at " << b;
    before.push_back(b);
  }

  ASSERT_TRUE(RemoveDisplay(name)) << LastError();
  for (size_t i = 0; i < windows.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // The same place relative to the tablet's corner, pulled in until whole on the 2048 x 1536 display.
    const Box& b = before[i];
    const Box want = c.stays ? b
                             : Box{std::clamp(b.x - 2048, 0, std::max(0, 2048 - b.w)),
                                   std::clamp(b.y, 0, std::max(0, 1536 - b.h)), b.w, b.h};
    Box now;
    EXPECT_TRUE(WaitFor(
        [&] {
          now = Outer(windows[i]);
          return now == want;
        },
        10000))
        << "at " << now << ", want " << want << " (was " << before[i] << ")";
    if (!c.stays) {
      EXPECT_LE(now.x + now.w, 2048) << "not whole on the display left";
      EXPECT_LE(now.y + now.h, 1536) << "not whole on the display left";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, X11RemovedMonitorTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "UnderOpenbox" : "WithoutAWindowManager"; });

}  // namespace
