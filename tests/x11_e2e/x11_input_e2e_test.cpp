// The tablet's touch, pen and mouse on a real X server (a private Xorg with the dummy driver),
// read back from the server: where its pointer is, which of its buttons are down, and the button
// presses a window on the tablet's monitor gets. With the virtual HID driver's device node
// installed as the launcher installs it (no uhid here), touch and pen go through the virtual HID
// device and reach the server as its pointer on the tablet's monitor; without it, through the
// system's injection. Whatever the tablet pressed goes up when its link drops or its screen
// session ends.
#include <xcb/xcb.h>

#include <QCoreApplication>

#include <qcoro/qcorotask.h>

#include "tests/support/hid_driver_fixture.h"
#include "tests/x11_e2e/x11_e2e_fixture.h"

namespace {

using namespace x11_e2e;

struct Press {
  uint8_t button = 0;
  bool down = false;
  int x = 0, y = 0;  // on the tablet's monitor
  // The same press, within a pixel.
  bool operator==(const Press& o) const {
    return button == o.button && down == o.down && std::abs(x - o.x) <= 1 && std::abs(y - o.y) <= 1;
  }
};

std::ostream& operator<<(std::ostream& o, const Press& p) {
  return o << (p.down ? "press " : "release ") << int(p.button) << " at " << p.x << "," << p.y;
}

class X11InputE2E : public X11ScreenE2E {
 protected:
  explicit X11InputE2E(bool withHid) { withHidNode_ = withHid; }

  void TearDown() override {
    if (c_ && window_) xcb_destroy_window(c_, window_);
    X11ScreenE2E::TearDown();
  }

  // The device takes the screen; a window over its monitor reports the server's button presses.
  void Start(DeviceEmulator& dev) {
    const auto m = TakeScreen(dev);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(m) << Describe(ListMonitors());
    Watch(*m);
  }
  // The device gives the screen back: once its monitor is gone it takes it again.
  void Restart(DeviceEmulator& dev) {
    dev.sendCommand("STOP_SCREEN_STREAM");
    ASSERT_TRUE(WaitForMonitorGone(30'000)) << Describe(ListMonitors());
    if (window_) xcb_destroy_window(c_, window_);
    window_ = 0;
    dev.sendCommand("START_SCREEN_STREAM");
    const auto m = WaitForSecondMonitor();
    ASSERT_TRUE(m) << Describe(ListMonitors());
    Watch(*m);
  }
  void Watch(const XMonitor& m) {
    monitor_ = m;
    window_ = xcb_generate_id(c_);
    const uint32_t values[] = {screen_->black_pixel, 1u,
                               XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen_->root, static_cast<int16_t>(m.x),
                      static_cast<int16_t>(m.y), static_cast<uint16_t>(m.width), static_cast<uint16_t>(m.height),
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c_, window_);
    Sync();
  }

  // The server's pointer: on the tablet's monitor, and its button mask.
  struct PointerState {
    int x = -1, y = -1;
    uint16_t mask = 0;
  };
  PointerState Pointer() {
    std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> p(
        xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen_->root), nullptr), &std::free);
    if (!p) return {};
    return {p->root_x - monitor_.x, p->root_y - monitor_.y, p->mask};
  }
  static constexpr uint16_t kButtons = XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3;

  // The presses the window got since the last call.
  std::vector<Press> Presses() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      const uint8_t type = e->response_type & 0x7F;
      if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
        const auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
        presses_.push_back({b->detail, type == XCB_BUTTON_PRESS, b->event_x, b->event_y});
      }
      std::free(e);
    }
    return std::exchange(presses_, {});
  }

  // Pumps until the window got `want` (more presses after it fail the test).
  void ExpectPresses(const std::vector<Press>& want, const std::string& what) {
    std::vector<Press> got;
    pump([&] {
      for (const Press& p : Presses()) got.push_back(p);
      return got.size() >= want.size();
    }, 10'000);
    EXPECT_EQ(got, want) << what;
  }

  // Pumps until the pointer is at (x, y) of the tablet's monitor with exactly these buttons down.
  void ExpectPointer(int x, int y, uint16_t buttons, const std::string& what) {
    PointerState at;
    EXPECT_TRUE(pump([&] {
      at = Pointer();
      return std::abs(at.x - x) <= 1 && std::abs(at.y - y) <= 1 && (at.mask & kButtons) == buttons;
    }, 10'000)) << what << ": pointer at " << at.x << "," << at.y << " buttons 0x" << std::hex << (at.mask & kButtons)
                << ", want " << std::dec << x << "," << y << " buttons 0x" << std::hex << buttons;
  }

  // Bounded by the time a cast may take to end on a busy machine.
  void ExpectButtonsUp(const std::string& what) {
    PointerState at;
    EXPECT_TRUE(pump([&] { return ((at = Pointer()).mask & kButtons) == 0; }, 30'000))
        << what << ": buttons 0x" << std::hex << (at.mask & kButtons) << " still down";
  }

  XMonitor monitor_;
  xcb_window_t window_ = 0;
  std::vector<Press> presses_;
};

// The launcher's set-up: the HID driver's node is installed.
class X11HidInputE2E : public X11InputE2E {
 protected:
  X11HidInputE2E() : X11InputE2E(true) {}
};

// No HID driver: touch and pen take the system's injection.
class X11SystemInputE2E : public X11InputE2E {
 protected:
  X11SystemInputE2E() : X11InputE2E(false) {}
};

constexpr int kW = kPanelW - 1, kH = kPanelH - 1;

TEST_F(X11HidInputE2E, TouchAndPenReachTheServerOnTheTabletsMonitor) {
  DeviceEmulator dev(TrustedTablet());
  Start(dev);
  if (HasFatalFailure()) return;
  // The settings say what serves touch and pen.
  const bool off = QCoro::waitFor(fixture_->c->refreshVirtualTouch());
  EXPECT_FALSE(off);
  EXPECT_EQ(fixture_->c->virtualHidHealth().delivery, QStringLiteral("pointer"));
  ASSERT_TRUE(pump([&] { return fixture_->c->virtualHidHealth().installed; }));

  const auto send = [&](const std::string& records) { dev.sendCommand("INPUT:" + records); };

  // A tap: the left button down and up where the finger touched.
  send("t,1,d,32768,32768,0,0,0,0;t,1,u,32768,32768,0,0,0,0");
  ExpectPresses({{1, true, 640, 400}, {1, false, 640, 400}}, "tap");

  // A drag: down where the finger went down, held while it moves, up where it lifts.
  send("t,2,d,16384,16384,0,0,0,0;t,2,m,49152,49152,0,0,0,0");
  ExpectPointer(std::lround(49152 / 2 / 32767.0 * kW), std::lround(49152 / 2 / 32767.0 * kH), XCB_BUTTON_MASK_1,
                "drag");
  send("t,2,u,49152,49152,0,0,0,0");
  ExpectPresses({{1, true, 320, 200}, {1, false, 960, 600}}, "drag");

  // The pen: hovering moves the pointer, the tip is the left button, the tip with the barrel
  // button the right one.
  send("p,1,h,16384,49152,0,0,0,0");
  ExpectPointer(320, 600, 0, "hover");
  send("p,1,d,16384,49152,256,0,0,0");
  ExpectPointer(320, 600, XCB_BUTTON_MASK_1, "tip");
  send("p,1,u,16384,49152,0,0,0,0");
  ExpectPresses({{1, true, 320, 600}, {1, false, 320, 600}}, "tip");
  send("p,1,h,49152,16384,0,0,0,1;p,1,d,49152,16384,256,0,0,1");
  ExpectPointer(960, 200, XCB_BUTTON_MASK_3, "barrel");
  send("p,1,u,49152,16384,0,0,0,1;p,1,x,49152,16384,0,0,0,0");
  ExpectPresses({{3, true, 960, 200}, {3, false, 960, 200}}, "barrel");

  // A long press: a right click where the finger rests; its lift clicks nothing more.
  send("t,3,d,32768,16384,0,0,0,0");
  ExpectPresses({{3, true, 640, 200}, {3, false, 640, 200}}, "long press");
  send("t,3,u,32768,16384,0,0,0,0");
  pumpFor(300);
  EXPECT_EQ(Presses(), std::vector<Press>{}) << "after the long press";
  ExpectButtonsUp("after the long press");
}

// A contact, the pen or a mouse button held down when the screen session ends or the link drops:
// it goes up.
TEST_F(X11HidInputE2E, WhatTheTabletHoldsDownGoesUpWhenItsSessionEndsOrItLeaves) {
  struct Case {
    const char* hold;
    uint16_t buttons;
  };
  const Case cases[] = {
      {"t,1,d,16384,16384,0,0,0,0;t,1,m,49152,49152,0,0,0,0", XCB_BUTTON_MASK_1},
      {"p,1,d,16384,16384,256,0,0,1", XCB_BUTTON_MASK_3},
      {"m,0,d,16384,16384,0,0,0,0", XCB_BUTTON_MASK_1},
  };
  DeviceEmulator dev(TrustedTablet());
  Start(dev);
  if (HasFatalFailure()) return;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.hold);
    dev.sendCommand(std::string("INPUT:") + k.hold);
    PointerState at;
    ASSERT_TRUE(pump([&] { return ((at = Pointer()).mask & kButtons) == k.buttons; }, 10'000))
        << "buttons 0x" << std::hex << (at.mask & kButtons);
    Restart(dev);
    if (HasFatalFailure()) return;
    ExpectButtonsUp("the session ended");
  }
  // A finger and a mouse button down, then the link drops.
  dev.sendCommand("INPUT:t,2,d,16384,16384,0,0,0,0;t,2,m,49152,49152,0,0,0,0;m,0,d,16384,16384,0,0,0,2");
  PointerState at;
  ASSERT_TRUE(pump([&] { return ((at = Pointer()).mask & kButtons) == (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_3); },
                   10'000))
      << "buttons 0x" << std::hex << (at.mask & kButtons);
  dev.disconnect();
  ExpectButtonsUp("the link dropped");
}

// The system's injection: the mouse's buttons, a touch and the pen held down go up when the link
// drops, and when the screen session ends.
TEST_F(X11SystemInputE2E, WhatTheTabletPressedGoesUpWhenItLeaves) {
  DeviceEmulator dev(TrustedTablet());
  Start(dev);
  if (HasFatalFailure()) return;
  dev.sendCommand("INPUT:m,0,d,16384,16384,0,0,0,2;t,3,d,16384,16384,0,0,0,0;p,2,d,20000,20000,256,0,0,0");
  PointerState at;
  ASSERT_TRUE(pump([&] { return ((at = Pointer()).mask & kButtons) == (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_3); },
                   10'000))
      << "buttons 0x" << std::hex << (at.mask & kButtons);
  dev.disconnect();
  ExpectButtonsUp("the link dropped");
}

TEST_F(X11SystemInputE2E, WhatTheTabletPressedGoesUpWhenItsSessionEnds) {
  DeviceEmulator dev(TrustedTablet());
  Start(dev);
  if (HasFatalFailure()) return;
  dev.sendCommand("INPUT:m,0,d,16384,16384,0,0,0,2;t,3,d,16384,16384,0,0,0,0");
  PointerState at;
  ASSERT_TRUE(pump([&] { return ((at = Pointer()).mask & kButtons) == (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_3); },
                   10'000))
      << "buttons 0x" << std::hex << (at.mask & kButtons);
  dev.sendCommand("STOP_SCREEN_STREAM");
  ExpectButtonsUp("the session ended");
}

}  // namespace
