#pragma once
// The GNOME desktop's end-to-end fixture: a private headless mutter (with its session bus,
// PipeWire and WirePlumber) whose first monitor is 1920x1080; the driver host with every
// driver's node, and QEL in-process on it with the display manager, the screen caster and the
// input injector.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/cast/screen_caster_plugin.h"
#include "host/display/display_manager_plugin.h"
#include "host/input/input_injector_plugin.h"
#include "platform/display/desktop_backend.h"
#include "platform/display/mutter/mutter_topology.h"
#include "tests/cast_e2e/qel_e2e_fixture.h"
#include "tests/support/hid_driver_fixture.h"
#include "tests/support/private_mutter.h"
#include "tests/support/temp_env.h"

namespace mutter_e2e {

using emu::DeviceEmulator;
using e2e_test::MediaPorts;
using e2e_test::TrustedTablet;
namespace mutter = platform::display::mutter;

inline constexpr int kPanelW = 1280, kPanelH = 800;

// A monitor as mutter's GetCurrentState has it: connector, current mode, logical place.
struct GnomeMonitor {
  std::string connector;
  int width = 0, height = 0;
  double refresh = 0;
  bool placed = false;
  int x = 0, y = 0;
};

inline std::vector<GnomeMonitor> ListMonitors() {
  std::string why;
  std::vector<GnomeMonitor> out;
  const auto s = mutter::CurrentState(&why);
  if (!s) return out;
  for (const auto& m : s->monitors) {
    GnomeMonitor g;
    g.connector = m.id.connector;
    if (const auto* cur = m.Current()) {
      g.width = cur->width;
      g.height = cur->height;
      g.refresh = cur->refresh;
    }
    if (const auto* l = s->LogicalOf(m.id.connector)) {
      g.placed = true;
      g.x = l->x;
      g.y = l->y;
    }
    out.push_back(g);
  }
  return out;
}

inline std::string Describe(const std::vector<GnomeMonitor>& ms) {
  std::ostringstream o;
  for (const auto& m : ms)
    o << m.connector << " " << m.width << "x" << m.height << "@" << m.refresh << (m.placed ? "+" : " off+") << m.x
      << "+" << m.y << "; ";
  return o.str();
}

class MutterScreenE2E : public e2e_test::QelE2E {
 protected:
  void SetUp() override {
    std::string why;
    if (!gnome_.Start(&why, {"1920x1080"})) {
      if (gnome_.missing()) GTEST_SKIP() << why;
      FAIL() << why;
    }
    // The driver host and this process both work on the private desktop.
    env_.emplace("DBUS_SESSION_BUS_ADDRESS", gnome_.busAddress().c_str());
    env_->Set("XDG_RUNTIME_DIR", gnome_.runtimeDir().c_str());
    env_->Set("QEL_DESKTOP", "mutter");
    platform::display::ResetDesktopBackendForTest();
    QelE2E::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(platform::display::DesktopBackend(), platform::display::Desktop::Mutter);
    before_ = ListMonitors();
    ASSERT_EQ(before_.size(), 1u) << Describe(before_);
    // Every driver's node, in the launcher's order, before QEL starts.
    ASSERT_EQ(InstallDriver("QelHidUm.inf", "Root\\QelHid"), 0);
    ASSERT_EQ(InstallDriver("QelAudio.inf", "Root\\QelAudio"), 0);
    ASSERT_TRUE(testing_support::WaitForHidReady());
    startQel("qel_mutter_screen.log", {{"DisplayManagerPlugin", host::DisplayManagerPlugin::Register},
                                       {"ScreenCasterPlugin", host::ScreenCasterPlugin::Register},
                                       {"InputInjectorPlugin", host::InputInjectorPlugin::Register}});
  }

  void TearDown() override {
    if (gnome_.mutterPid() > 0) {
      stopQel();
      if (HasFailure()) PrintDriverHostLogs();
      QelE2E::TearDown();  // the driver host before its desktop
      if (HasFailure()) std::cerr << "GNOME desktop log:\n" << gnome_.Log();
      platform::display::ResetDesktopBackendForTest();
      gnome_.Stop();
    }
    env_.reset();
    platform::display::ResetDesktopBackendForTest();
  }

  void PrintDriverHostLogs() {
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_, ec)) {
      const std::string name = e.path().filename().string();
      if (name.find("driverhost") == std::string::npos || e.path().extension() != ".log") continue;
      std::ifstream in(e.path());
      std::cerr << "driver host log " << e.path().string() << ":\n" << in.rdbuf() << "\n";
    }
  }

  // The second monitor, once mutter places it.
  std::optional<GnomeMonitor> WaitForSecondMonitor(int ms = 60'000) {
    std::vector<GnomeMonitor> all;
    pump([&] {
      all = ListMonitors();
      return all.size() == 2 && all[1].placed;
    }, ms);
    if (all.size() != 2 || !all[1].placed) return std::nullopt;
    return all[1];
  }

  // Pumps (or, frozen, only waits) until mutter lists the first monitor alone.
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

  // The device connects and asks for the screen on its panel; the monitor it got.
  std::optional<GnomeMonitor> TakeScreen(DeviceEmulator& dev) {
    takeScreen(dev, kPanelW, kPanelH, 60);
    if (HasFatalFailure()) return std::nullopt;
    return WaitForSecondMonitor();
  }

  testing_support::PrivateMutter gnome_;
  std::optional<testing_support::EnvGuard> env_;
  std::vector<GnomeMonitor> before_;
};

}  // namespace mutter_e2e
