#pragma once
// The real programs on a real X server (a private Xorg with the dummy driver): QEL started by its
// launcher in the X session's environment (or, for tests of the programs' start order, the
// driver host with the drivers on their nodes and QEL started one by one), tablets of the
// device emulator, and a plain RandR view of the server's monitors.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/devices/device_io.h"
#include "platform/devices/vdd_interface.h"
#include "tests/support/child_process.h"
#include "tests/support/launched_qel.h"
#include "tests/support/program_fixture.h"
#include "tests/support/temp_env.h"
#include "tests/support/xorg_dummy.h"

namespace x11_program {

namespace fs = std::filesystem;
using namespace testing_support;

struct Monitor {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
};

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The server's monitors and its screen size, read with plain RandR requests.
class XView {
 public:
  explicit XView(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (!xcb_connection_has_error(c_)) root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~XView() { xcb_disconnect(c_); }
  XView(const XView&) = delete;
  XView& operator=(const XView&) = delete;

  bool ok() const { return root_ != XCB_NONE; }

  std::vector<Monitor> Monitors() {
    std::vector<Monitor> out;
    Reply<xcb_randr_get_monitors_reply_t> r(
        xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, root_, 1), nullptr), &std::free);
    if (!r) return out;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
      Monitor m{AtomName(it.data->name), it.data->x, it.data->y, it.data->width, it.data->height};
      out.push_back(m);
    }
    return out;
  }

  std::pair<int, int> ScreenSize() {
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, root_), nullptr), &std::free);
    return g ? std::pair<int, int>{g->width, g->height} : std::pair<int, int>{-1, -1};
  }

 private:
  std::string AtomName(xcb_atom_t a) {
    Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, a), nullptr), &std::free);
    return r ? std::string(xcb_get_atom_name_name(r.get()), size_t(xcb_get_atom_name_name_length(r.get()))) : "";
  }

  xcb_connection_t* c_;
  xcb_window_t root_ = XCB_NONE;
};

inline std::string Describe(const std::vector<Monitor>& ms) {
  std::ostringstream o;
  for (const Monitor& m : ms) o << m.name << " " << m.width << "x" << m.height << "+" << m.x << "+" << m.y << "; ";
  return o.str();
}

// True once the display driver's adapter reports ready on the system root.
inline bool DisplayDriverReady() {
  auto list = platform::ListDeviceInterfaces(platform::vdd::kInterfaceGuid);
  if (list.empty()) return false;
  int error = 0;
  auto h = platform::OpenDevice(list.front(), &error);
  if (!h) return false;
  platform::vdd::VddInfoReply info{};
  uint32_t got = 0;
  return platform::DeviceIoControl(*h, platform::vdd::kIoctlGetInfo, nullptr, 0, &info, sizeof info, &got, &error) &&
         got == sizeof info && (info.flags & platform::vdd::kInfoAdapterReady);
}

class X11ProgramTest : public ProgramFixture {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("QEL_BIN_DIR");
    ASSERT_NE(bin, nullptr) << "QEL_BIN_DIR is not set";
    bin_ = bin;
    ASSERT_TRUE(FindTool("xdotool")) << "xdotool is missing: run scripts/deps.sh";
    std::string why;
    if (!xorg_.StartXorgDummy(&why)) GTEST_SKIP() << "no private Xorg with the dummy driver: " << why;
    display_.Set("DISPLAY", xorg_.display().c_str());
    view_ = std::make_unique<XView>(xorg_.display());
    ASSERT_TRUE(view_->ok());
    before_ = view_->Monitors();
    ASSERT_EQ(before_.size(), 1u) << Describe(before_);
    size_ = view_->ScreenSize();
  }

  // The driver host of the system root.
  void StartHost() {
    fs::create_directories(env.dir() / "driverhost");
    host_ = StartCaptured(bin_ / "qel-driverhost", {}, env.dir() / "driverhost");
    ASSERT_GT(host_, 0);
  }

  // The drivers' nodes, as the launcher installs them.
  void InstallNodes() {
    const fs::path nodeDir = env.dir() / "node";
    fs::create_directories(nodeDir);
    for (const auto& [inf, id] : {std::pair{"QelVDD.inf", "Root\\QelVDD"}, std::pair{"QelHidUm.inf", "Root\\QelHid"},
                                  std::pair{"QelAudio.inf", "Root\\QelAudio"}}) {
      const auto node = RunCaptured(bin_ / "qeldevnode", {"install", (bin_ / inf).string(), id}, nodeDir);
      ASSERT_EQ(node.code, 0) << inf << ": " << node.out << node.err;
    }
  }

  // The driver host with every driver on its node, as the launcher starts them.
  void StartDrivers() {
    StartHost();
    if (HasFatalFailure()) return;
    InstallNodes();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor(DisplayDriverReady, 20000)) << "the display driver did not come up";
  }

  // QEL as its user starts it on this server: bin/qel-launch in the X session's environment
  // (every driver's node installed, the driver host and the camera service started); its port
  // once it listens.
  int Launch() {
    launched_ = std::make_unique<LaunchedQel>(env.dir() / "launched", env.systemRoot());
    const fs::path runtime = env.dir() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    std::string why;
    EXPECT_TRUE(launched_->Start({{"DISPLAY", xorg_.display()},
                                  {"XDG_SESSION_TYPE", "x11"},
                                  {"XDG_RUNTIME_DIR", runtime.string()}},
                                 &why))
        << why;
    const auto port = launched_->WaitForPort(90000);
    EXPECT_TRUE(port) << launched_->AllLogs();
    return port.value_or(0);
  }

  void TearDown() override {
    if (launched_) {
      if (HasFailure()) std::cerr << launched_->AllLogs() << "\n";
      launched_.reset();  // the launcher ends what it started
    }
    // QEL and the tablet end first, then the driver host (which takes its monitor away), then
    // the server they all work on.
    EndAllWithEnv("QEL_SYSTEM_ROOT", env.systemRoot().string(), 10000, "QEL");
    // A tablet may be reaped already (it ends with its host); one still running is our child.
    for (const pid_t p : devices_) {
      const auto reaped = [&] {
        const pid_t r = ::waitpid(p, nullptr, WNOHANG);
        return r == p || r < 0;
      };
      if (reaped()) continue;
      ::kill(p, SIGTERM);
      if (!WaitFor(reaped, 10000)) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
      }
    }
    if (host_ > 0) {
      ::kill(host_, SIGTERM);
      WaitExit(host_, 10000);
    }
    if (HasFailure())
      std::cerr << "QEL's log:\n" << Log() << "\nThe driver host's:\n" << DriverHostLog() << "\nX server log:\n"
                << xorg_.Log();
    view_.reset();
    xorg_.Stop();
  }

  // QEL's log and the driver host's, of the launched run when there is one.
  std::string Log() const { return launched_ ? launched_->Log() : ProgramFixture::Log(); }
  std::string DriverHostLog() const {
    return launched_ ? launched_->DriverHostLog() : ReadAll(env.dir() / "driverhost" / "out");
  }

  // Starts QEL on the server; its pid once its transport listens, with the port. With
  // alongside, the driver host is started at the same instant.
  pid_t StartQel(int* port, bool alongside = false) {
    const size_t logBefore = Log().size();
    if (alongside) StartHost();
    const pid_t qel = Spawn(program, {}, work);
    std::optional<int> p;
    EXPECT_TRUE(WaitFor(
        [&] {
          // The port of this run's start line (the log may hold an earlier run's).
          const std::string all = Log();
          const std::string fresh = all.size() > logBefore ? all.substr(logBefore) : std::string();
          const std::string line = "Host transport lắng nghe port ";
          const size_t at = fresh.find(line);
          if (at == std::string::npos) return false;
          p = std::atoi(fresh.c_str() + at + line.size());
          return *p > 0;
        },
        60000))
        << Log();
    *port = p.value_or(0);
    return qel;
  }

  // A tablet run of the emulator that asks for the screen and stays for a long while; its
  // output in a folder of its own.
  pid_t StartTablet(int port, const std::vector<std::string>& how, const fs::path& dir) {
    fs::create_directories(dir);
    std::vector<std::string> args{"--port", std::to_string(port), "--name", "Tab on X", "--key-file",
                                  (env.dir() / "tab.key").string(), "--screen", (dir / "screen.png").string(),
                                  "--wait-ms", "180000"};
    args.insert(args.end(), how.begin(), how.end());
    const pid_t p = StartCaptured(bin_ / "qel-device-emulator", args, dir);
    devices_.push_back(p);
    return p;
  }

  // Types the code into QEL's window, once the host waits for it.
  void TypeCode(const std::string& code) {
    ASSERT_TRUE(WaitFor([&] { return Log().find("cho nguoi dung go ma hien tren tablet") != std::string::npos; },
                        30000))
        << Log();
    const fs::path dir = env.dir() / "xdotool";
    fs::create_directories(dir);
    const fs::path xdotool = *FindTool("xdotool");
    std::string window;
    ASSERT_TRUE(WaitFor(
        [&] {
          const auto r = RunCaptured(xdotool, {"search", "--onlyvisible", "--name", "^QEL$"}, dir, 20000);
          window = r.out.substr(0, r.out.find('\n'));
          return r.code == 0 && !window.empty();
        },
        30000));
    ASSERT_EQ(RunCaptured(xdotool, {"windowfocus", "--sync", window}, dir, 20000).code, 0);
    ASSERT_EQ(RunCaptured(xdotool, {"type", "--delay", "40", code}, dir, 20000).code, 0);
    ASSERT_EQ(RunCaptured(xdotool, {"key", "Return"}, dir, 20000).code, 0);
  }

  // A new tablet pairs by the code typed into the window and takes the screen; the monitor it
  // got, once its pictures arrive.
  std::optional<Monitor> PairAndTakeScreen(int port, const fs::path& dir) {
    StartTablet(port, {"--code", "246810"}, dir);
    TypeCode("246810");
    if (::testing::Test::HasFatalFailure()) return std::nullopt;
    EXPECT_TRUE(WaitFor([&] { return ReadAll(dir / "out").find("\"authenticated\"") != std::string::npos; }, 20000))
        << ReadAll(dir / "out") << ReadAll(dir / "err");
    const auto m = WaitForSecondMonitor();
    EXPECT_TRUE(m) << Describe(view_->Monitors());
    if (!m) return std::nullopt;
    EXPECT_TRUE(WaitFor([&] { return ReadAll(dir / "out").find("\"screen_stream\"") != std::string::npos; }, 30000))
        << ReadAll(dir / "out") << ReadAll(dir / "err");
    return m;
  }

  // The tablet's monitor, once the server has a second one.
  std::optional<Monitor> WaitForSecondMonitor() {
    std::vector<Monitor> ms;
    if (!WaitFor([&] { return (ms = view_->Monitors()).size() == 2; }, 60000)) return std::nullopt;
    return ms[1];
  }

  fs::path bin_;
  PrivateXServer xorg_;
  EnvGuard display_;
  EnvGuard desktop_{"QEL_DESKTOP", "x11"};
  EnvGuard qpa_{"QT_QPA_PLATFORM", "xcb"};
  std::unique_ptr<XView> view_;
  std::vector<Monitor> before_;
  std::pair<int, int> size_;
  pid_t host_ = -1;
  std::unique_ptr<LaunchedQel> launched_;
  std::vector<pid_t> devices_;
};

}  // namespace x11_program
