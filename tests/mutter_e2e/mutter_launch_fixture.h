#pragma once
// The GNOME desktop's end-to-end fixture with QEL as its user starts it: a private headless
// mutter (its session bus, PipeWire, WirePlumber; XWayland when asked) whose first monitor is
// 1920x1080, and bin/qel-launch run in that session's environment. Tablets are device emulators
// of this process that dial QEL's port; what QEL did is read from mutter (its monitors, a
// window's input), from the tablets and from the logs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/emulator/device_emulator.h"
#include "tests/emulator/media/screen_receiver.h"
#include "tests/emulator/media/screen_reports.h"
#include "tests/mutter_e2e/mutter_e2e_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/launched_qel.h"
#include "tests/support/mutter_keyboard.h"
#include "tests/support/private_mutter.h"
#include "tests/support/temp_env.h"

namespace mutter_e2e {

// How the session is given to QEL: Wayland's alone, or with XWayland's DISPLAY beside it.
enum class Session { Wayland, WithXWayland };

inline std::string SessionName(const ::testing::TestParamInfo<Session>& i) {
  return i.param == Session::Wayland ? "WaylandAlone" : "WithXWayland";
}

// Every second, for as long as it lives: each tablet that was let in pings (so its link stays
// alive), and each screen it shows is reported as a tablet reports it.
class Keepalive {
 public:
  Keepalive() : thread_([this] { Run(); }) {}
  ~Keepalive() {
    stop_ = true;
    thread_.join();
  }
  Keepalive(const Keepalive&) = delete;
  Keepalive& operator=(const Keepalive&) = delete;

  void Add(emu::DeviceEmulator* dev) {
    std::lock_guard lock(mu_);
    devices_.push_back(dev);
  }
  void Remove(emu::DeviceEmulator* dev) {
    std::lock_guard lock(mu_);
    std::erase(devices_, dev);
  }
  void Report(emu::media::ScreenReports* r) {
    std::lock_guard lock(mu_);
    reports_ = r;
  }

 private:
  void Run() {
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (std::chrono::steady_clock::now() < next) continue;
      next += std::chrono::seconds(1);
      std::lock_guard lock(mu_);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      for (emu::DeviceEmulator* d : devices_)
        if (d->welcomed() && !d->closed()) d->sendCommand("PING:" + std::to_string(ms));
      if (reports_) reports_->report();
    }
  }

  std::mutex mu_;  // held while a round runs: a device removed is not used after
  std::vector<emu::DeviceEmulator*> devices_;
  emu::media::ScreenReports* reports_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class MutterLaunchE2E : public ::testing::TestWithParam<Session> {
 protected:
  void SetUp() override {
    std::string why;
    if (!gnome_.Start(&why, {"1920x1080"}, GetParam() == Session::WithXWayland)) {
      if (gnome_.missing()) GTEST_SKIP() << why;
      FAIL() << why;
    }
    // This process reads mutter's monitors on the same bus.
    bus_.emplace("DBUS_SESSION_BUS_ADDRESS", gnome_.busAddress().c_str());
    bus_->Set("XDG_RUNTIME_DIR", gnome_.runtimeDir().c_str());
    before_ = ListMonitors();
    ASSERT_EQ(before_.size(), 1u) << Describe(before_);
    qel_ = std::make_unique<testing_support::LaunchedQel>(env_.dir() / "run", env_.systemRoot());
  }

  void TearDown() override {
    if (HasFailure() && qel_) std::cerr << qel_->AllLogs() << "\n";
    qel_.reset();  // the whole run ends before its desktop
    if (HasFailure() && gnome_.mutterPid() > 0) std::cerr << "GNOME desktop log:\n" << gnome_.Log() << "\n";
    gnome_.Stop();
    bus_.reset();
  }

  // A user's GNOME session on Wayland: its runtime folder, bus and Wayland display, and with
  // XWayland its DISPLAY too.
  std::map<std::string, std::string> UserSession() const {
    std::map<std::string, std::string> s{{"XDG_RUNTIME_DIR", gnome_.runtimeDir().string()},
                                         {"DBUS_SESSION_BUS_ADDRESS", gnome_.busAddress()},
                                         {"WAYLAND_DISPLAY", gnome_.waylandDisplay()},
                                         {"XDG_SESSION_TYPE", "wayland"},
                                         {"XDG_CURRENT_DESKTOP", "GNOME"},
                                         {"XDG_SESSION_DESKTOP", "gnome"}};
    if (GetParam() == Session::WithXWayland) {
      s["DISPLAY"] = gnome_.xDisplay();
      s["XAUTHORITY"] = gnome_.xAuthority();
    }
    return s;
  }

  // Starts QEL through the launcher; its port once it listens.
  int StartQel() {
    std::string why;
    EXPECT_TRUE(qel_->Start(UserSession(), &why)) << why;
    const auto port = qel_->WaitForPort(90'000);
    EXPECT_TRUE(port) << qel_->AllLogs();
    return port.value_or(0);
  }

  // Waits (no event loop of this process's runs anything) until cond holds.
  static bool WaitUntil(const std::function<bool()>& cond, int ms) { return testing_support::WaitFor(cond, ms); }

  // The tablet's monitor, once mutter places a second one of that size.
  std::optional<GnomeMonitor> WaitForTabletMonitor(int width, int height, int ms = 60'000) {
    std::vector<GnomeMonitor> all;
    WaitUntil(
        [&] {
          all = ListMonitors();
          return all.size() == 2 && all[1].placed && all[1].width == width && all[1].height == height;
        },
        ms);
    if (all.size() != 2 || !all[1].placed || all[1].width != width || all[1].height != height) return std::nullopt;
    return all[1];
  }

  bool WaitForMonitorGone(int ms) {
    return WaitUntil([] { return ListMonitors().size() == 1; }, ms);
  }

  // Types the code into QEL's window and confirms it, until the tablet got an answer to a try:
  // the window may not have the keyboard yet when the first key goes, and a try is made only by
  // Return, so the field is emptied before each.
  bool TypeCode(emu::DeviceEmulator& dev, const std::string& code) {
    constexpr uint32_t kReturn = 0xff0d, kBackSpace = 0xff08;
    testing_support::MutterKeyboard keyboard;
    std::string why;
    EXPECT_TRUE(keyboard.Open(gnome_.busAddress(), &why)) << why;
    for (int round = 0; round < 6 && why.empty(); ++round) {
      for (int i = 0; i < 8 && why.empty(); ++i) keyboard.Key(kBackSpace, &why);
      if (why.empty()) keyboard.Type(code, &why);
      if (why.empty()) keyboard.Key(kReturn, &why);
      if (WaitUntil([&] { return dev.authenticated() || !dev.pakeTries().empty() || dev.authFail(); }, 10'000))
        break;
    }
    EXPECT_TRUE(why.empty()) << why;
    return WaitUntil([&] { return dev.authenticated(); }, 20'000);
  }

  // The tablet asks for the screen on a panel of this size, as a tablet does: the stream first,
  // then, once this start is answered (the panel counts only from the screen's holder), its panel.
  void AskForScreen(emu::DeviceEmulator& dev, int width, int height) {
    const auto answers = [&] {
      const auto all = dev.sealedCommands();
      return std::count_if(all.begin(), all.end(), [](const std::string& c) { return c.rfind("START_SCREEN_STREAM", 0) == 0; });
    };
    const auto before = answers();
    dev.sendCommand("START_SCREEN_STREAM");
    ASSERT_TRUE(WaitUntil([&] { return answers() > before; }, 30'000)) << qel_->Log();
    dev.sendCommand("SCREEN_PANEL:" + std::to_string(width) + "x" + std::to_string(height));
  }

  testing_support::TempEnv env_;
  testing_support::PrivateMutter gnome_;
  std::optional<testing_support::EnvGuard> bus_;
  std::unique_ptr<testing_support::LaunchedQel> qel_;
  std::vector<GnomeMonitor> before_;
};

}  // namespace mutter_e2e
