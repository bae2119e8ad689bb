#pragma once
// The X desktop's end-to-end fixture: a private Xorg with the dummy driver (DUMMY0 the one
// monitor), QEL in-process on it with the display manager, the screen caster and the input
// injector, and a client of the server that draws test windows and reads xrandr.
#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/cast/screen_caster_plugin.h"
#include "host/display/display_manager_plugin.h"
#include "host/input/input_injector_plugin.h"
#include "platform/display/desktop_backend.h"
#include "tests/cast_e2e/qel_e2e_fixture.h"
#include "tests/support/hid_driver_fixture.h"
#include "tests/support/temp_env.h"
#include "tests/support/xorg_dummy.h"

namespace x11_e2e {

using emu::DeviceEmulator;
using e2e_test::MediaPorts;
using e2e_test::TrustedTablet;

struct XMonitor {
  std::string name;
  int width = 0, height = 0, x = 0, y = 0;
};

// The monitors `xrandr --listmonitors` lists, in its order.
inline std::vector<XMonitor> ListMonitors() {
  const auto run = testing_support::RunXTool("xrandr", {"--listmonitors"});
  std::vector<XMonitor> out;
  static const std::regex line(R"(^\s*\d+: [+*]*(\S+) (\d+)/\d+x(\d+)/\d+\+(\d+)\+(\d+))");
  std::istringstream in(run.out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line))
      out.push_back({m[1], std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5])});
  }
  return out;
}

// The screen's current size from `xrandr`'s first line.
inline std::pair<int, int> ScreenSize() {
  const auto run = testing_support::RunXTool("xrandr", {"--current"});
  std::smatch m;
  static const std::regex current(R"(current (\d+) x (\d+))");
  if (!std::regex_search(run.out, m, current)) return {-1, -1};
  return {std::stoi(m[1]), std::stoi(m[2])};
}

inline std::string Describe(const std::vector<XMonitor>& ms) {
  std::ostringstream o;
  for (const XMonitor& m : ms) o << m.name << " " << m.width << "x" << m.height << "+" << m.x << "+" << m.y << "; ";
  return o.str();
}

inline constexpr int kPanelW = 1280, kPanelH = 800;

class X11ScreenE2E : public e2e_test::QelE2E {
 protected:
  void SetUp() override {
    std::string why;
    if (!xorg_.StartXorgDummy(&why)) GTEST_SKIP() << "no private Xorg with the dummy driver: " << why;
    // The driver host and this process both work on the private server.
    display_.emplace("DISPLAY", xorg_.display().c_str());
    desktop_.emplace("QEL_DESKTOP", "x11");
    platform::display::ResetDesktopBackendForTest();
    QelE2E::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(platform::display::DesktopBackend(), platform::display::Desktop::X11);
    c_ = xcb_connect(xorg_.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c_));
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    before_ = ListMonitors();
    ASSERT_EQ(before_.size(), 1u) << Describe(before_);
    size_ = ScreenSize();
    // The launcher installs every driver's node, in this order, before QEL starts.
    if (withHidNode_) {
      ASSERT_EQ(InstallDriver("QelHidUm.inf", "Root\\QelHid"), 0);
      ASSERT_EQ(InstallDriver("QelAudio.inf", "Root\\QelAudio"), 0);
      ASSERT_TRUE(testing_support::WaitForHidReady());
    }
    startQel("qel_x11_screen.log", {{"DisplayManagerPlugin", host::DisplayManagerPlugin::Register},
                                    {"ScreenCasterPlugin", host::ScreenCasterPlugin::Register},
                                    {"InputInjectorPlugin", host::InputInjectorPlugin::Register}});
  }

  void TearDown() override {
    if (xorg_.pid() > 0) {
      stopQel();
      if (c_) xcb_disconnect(c_);
      c_ = nullptr;
      QelE2E::TearDown();  // the driver host before its server
      if (HasFailure()) std::cerr << "X server log:\n" << xorg_.Log();
      platform::display::ResetDesktopBackendForTest();
      xorg_.Stop();
    }
    desktop_.reset();
    display_.reset();
    platform::display::ResetDesktopBackendForTest();
  }

  void Sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  // The second monitor, once xrandr lists it.
  std::optional<XMonitor> WaitForSecondMonitor() {
    std::vector<XMonitor> ms;
    pump([&] {
      ms = ListMonitors();
      return ms.size() == 2;
    });
    if (ms.size() != 2) return std::nullopt;
    return ms[1];
  }

  // Pumps (or, frozen, only waits) until xrandr lists the first monitor alone.
  bool WaitForMonitorGone(int ms, bool frozen = false) {
    const auto gone = [] { return ListMonitors().size() == 1; };
    if (!frozen) return pump(gone, ms);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (gone()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return gone();
  }

  // A window over the whole monitor in a grid of flat blocks of distinct colours.
  static constexpr int kCols = 4, kRows = 2;
  static constexpr uint32_t kColours[kRows][kCols] = {{0xE02020, 0x20C040, 0x3050E0, 0xF0F0F0},
                                                      {0xE0C020, 0x20C0C0, 0xC040C0, 0x404040}};
  void DrawPattern(const XMonitor& m) {
    const xcb_window_t win = xcb_generate_id(c_);
    const uint32_t values[] = {screen_->black_pixel, 1u};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, screen_->root, static_cast<int16_t>(m.x),
                      static_cast<int16_t>(m.y), static_cast<uint16_t>(m.width), static_cast<uint16_t>(m.height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(c_, win);
    Sync();
    const int bw = m.width / kCols, bh = m.height / kRows;
    for (int r = 0; r < kRows; ++r)
      for (int col = 0; col < kCols; ++col) {
        const xcb_gcontext_t gc = xcb_generate_id(c_);
        const uint32_t rgb = kColours[r][col];
        xcb_create_gc(c_, gc, win, XCB_GC_FOREGROUND, &rgb);
        const xcb_rectangle_t rect{static_cast<int16_t>(col * bw), static_cast<int16_t>(r * bh),
                                   static_cast<uint16_t>(bw), static_cast<uint16_t>(bh)};
        xcb_poly_fill_rectangle(c_, win, gc, 1, &rect);
        xcb_free_gc(c_, gc);
      }
    Sync();
  }

  // The picture is width x height (each within slack) and every block's middle in it is its
  // colour, each channel within 3; else why not.
  static std::string PatternMismatch(const emu::media::Picture& p, int width = kPanelW, int height = kPanelH,
                                     int slack = 0) {
    if (std::abs(p.width - width) > slack || std::abs(p.height - height) > slack)
      return "picture " + std::to_string(p.width) + "x" + std::to_string(p.height);
    const int bw = p.width / kCols, bh = p.height / kRows;
    for (int r = 0; r < kRows; ++r)
      for (int col = 0; col < kCols; ++col) {
        const int x = col * bw + bw / 2, y = r * bh + bh / 2;
        const uint8_t* px = p.rgb.data() + size_t(y) * size_t(p.width) * 3 + size_t(x) * 3;
        const uint32_t want = kColours[r][col];
        const int w[3] = {int(want >> 16 & 0xFF), int(want >> 8 & 0xFF), int(want & 0xFF)};
        for (int i = 0; i < 3; ++i)
          if (std::abs(int(px[i]) - w[i]) > 3) {
            std::ostringstream o;
            o << "block " << r << "," << col << " at " << x << "," << y << ": R G B " << int(px[0]) << " "
              << int(px[1]) << " " << int(px[2]) << ", want 0x" << std::hex << want;
            return o.str();
          }
      }
    return {};
  }

  // The device connects and asks for the screen on its panel; the monitor it got, from xrandr.
  std::optional<XMonitor> TakeScreen(DeviceEmulator& dev) {
    takeScreen(dev, kPanelW, kPanelH, 60);
    if (HasFatalFailure()) return std::nullopt;
    return WaitForSecondMonitor();
  }

  // As the launcher leaves the system; a test of the pointer path without the HID driver clears
  // it before SetUp.
  bool withHidNode_ = true;
  testing_support::PrivateXServer xorg_;
  std::optional<testing_support::EnvGuard> display_, desktop_;
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  std::vector<XMonitor> before_;
  std::pair<int, int> size_;
};

}  // namespace x11_e2e
