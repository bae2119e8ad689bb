// The real program on a real X server (a private Xorg with the dummy driver) with the display
// driver in the driver host: a tablet pairs by the code typed into QEL's window and takes the
// screen, which adds a second RandR monitor. QEL is then killed outright while the tablet holds
// the screen: the monitor goes within the display lease and the screen is its old size again,
// and a new QEL plugs the monitor for the tablet once more. The same with QEL and the driver
// host started in either order or at once, and with the driver host restarted mid-cast.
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
#include "tests/support/program_fixture.h"
#include "tests/support/temp_env.h"
#include "tests/support/xorg_dummy.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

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

std::string Describe(const std::vector<Monitor>& ms) {
  std::ostringstream o;
  for (const Monitor& m : ms) o << m.name << " " << m.width << "x" << m.height << "+" << m.x << "+" << m.y << "; ";
  return o.str();
}

// True once the display driver's adapter reports ready on the system root.
bool DisplayDriverReady() {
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
    host_ = Spawn(bin_ / "qel-driverhost", {}, work);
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

  void StartDrivers() {
    StartHost();
    if (HasFatalFailure()) return;
    InstallNodes();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor(DisplayDriverReady, 20000)) << "the display driver did not come up";
  }

  void TearDown() override {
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
    if (HasFailure()) std::cerr << "QEL's log:\n" << Log() << "\nX server log:\n" << xorg_.Log();
    view_.reset();
    xorg_.Stop();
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
  std::vector<pid_t> devices_;
};

TEST_F(X11ProgramTest, KilledWhileTheTabletHoldsTheScreenItsMonitorGoesWithinTheLeaseAndANewRunPlugsItAgain) {
  StartDrivers();
  if (HasFatalFailure()) return;
  int port = 0;
  const pid_t qel = StartQel(&port);
  ASSERT_GT(port, 0);

  // A new tablet pairs by the code typed into the window, then asks for the screen.
  const fs::path first = env.dir() / "tablet1";
  StartTablet(port, {"--code", "246810"}, first);
  TypeCode("246810");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitFor([&] { return ReadAll(first / "out").find("\"authenticated\"") != std::string::npos; }, 20000))
      << ReadAll(first / "out") << ReadAll(first / "err");
  const auto m = WaitForSecondMonitor();
  ASSERT_TRUE(m) << Describe(view_->Monitors());
  EXPECT_EQ(m->x, before_[0].x + before_[0].width) << "beside the first monitor";
  EXPECT_GT(m->width, 0);
  const auto grown = view_->ScreenSize();
  EXPECT_EQ(grown.first, before_[0].width + m->width);
  // The tablet holds the screen: its pictures arrive.
  ASSERT_TRUE(WaitFor([&] { return ReadAll(first / "out").find("\"screen_stream\"") != std::string::npos; }, 30000))
      << ReadAll(first / "out") << ReadAll(first / "err");

  // Killed outright: nothing of it runs, so the lease it renewed runs out in the driver.
  ASSERT_EQ(::kill(qel, SIGKILL), 0);
  const auto killedAt = std::chrono::steady_clock::now();
  WaitExit(qel, 10000);
  std::vector<Monitor> now;
  const bool gone = WaitFor([&] { return (now = view_->Monitors()).size() == 1 && view_->ScreenSize() == size_; },
                            15'000 + 1'000 - int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - killedAt)
                                                     .count()));
  EXPECT_TRUE(gone) << Describe(now) << "screen " << view_->ScreenSize().first << "x" << view_->ScreenSize().second;
  EXPECT_EQ(now.size(), 1u);
  EXPECT_EQ(view_->ScreenSize(), size_);

  // A new run: the tablet comes back as a known device and its monitor is plugged again.
  int port2 = 0;
  StartQel(&port2);
  ASSERT_GT(port2, 0);
  const fs::path second = env.dir() / "tablet2";
  StartTablet(port2, {"--known"}, second);
  ASSERT_TRUE(WaitFor([&] { return ReadAll(second / "out").find("\"authenticated\"") != std::string::npos; }, 30000))
      << ReadAll(second / "out") << ReadAll(second / "err");
  const auto again = WaitForSecondMonitor();
  ASSERT_TRUE(again) << Describe(view_->Monitors());
  EXPECT_EQ(again->x, before_[0].x + before_[0].width);
  EXPECT_EQ(again->width, m->width);
  EXPECT_EQ(again->height, m->height);
}

// The driver host started without DISPLAY serves the simulated desktop while QEL casts X: the
// tablet's start is refused with the reason, and no monitor joins the X screen.
TEST_F(X11ProgramTest, ADriverHostOnAnotherDesktopRefusesTheScreenWithTheReason) {
  {
    EnvGuard elsewhere;
    elsewhere.Set("DISPLAY", nullptr);
    elsewhere.Set("QEL_DESKTOP", nullptr);
    StartHost();
  }
  if (HasFatalFailure()) return;
  InstallNodes();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitFor(DisplayDriverReady, 20000)) << "the display driver did not come up";
  int port = 0;
  StartQel(&port);
  ASSERT_GT(port, 0);
  const fs::path dir = env.dir() / "tablet";
  StartTablet(port, {"--code", "975310"}, dir);
  TypeCode("975310");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(WaitFor([&] { return ReadAll(dir / "out").find("STREAM_REJECT:screen:desktop") != std::string::npos; },
                      60000))
      << ReadAll(dir / "out") << ReadAll(dir / "err");
  EXPECT_NE(Log().find("Driver màn ảo ở màn hình khác: driver \"standin\""), std::string::npos) << Log();
  EXPECT_EQ(view_->Monitors().size(), 1u) << Describe(view_->Monitors());
}

enum class Order { hostFirst, qelFirst, together };

// The frames the tablet last said it received (it prints them every second); -1 before any.
long LastFrames(const fs::path& dir) {
  const std::string out = ReadAll(dir / "out");
  const std::string key = "\"frames\":";
  const size_t at = out.rfind(key);
  return at == std::string::npos ? -1 : std::atol(out.c_str() + at + key.size());
}

class X11StartOrderTest : public X11ProgramTest, public testing::WithParamInterface<Order> {
 protected:
  // QEL and the drivers in the order of the test, then a tablet paired by its code that casts
  // on its own monitor; QEL's pid.
  pid_t StartAndCast(const fs::path& dir) {
    int port = 0;
    pid_t qel = -1;
    switch (GetParam()) {
      case Order::hostFirst:
        StartDrivers();
        if (HasFatalFailure()) return -1;
        qel = StartQel(&port);
        break;
      case Order::qelFirst:
        qel = StartQel(&port);
        StartDrivers();
        if (HasFatalFailure()) return -1;
        break;
      case Order::together:
        InstallNodes();
        if (HasFatalFailure()) return -1;
        qel = StartQel(&port, true);
        break;
    }
    EXPECT_GT(port, 0);
    if (port <= 0) return -1;
    StartTablet(port, {"--code", "135790"}, dir);
    TypeCode("135790");
    if (HasFatalFailure()) return -1;
    const auto m = WaitForSecondMonitor();
    EXPECT_TRUE(m) << Describe(view_->Monitors());
    if (!m) return -1;
    EXPECT_TRUE(WaitFor([&] { return LastFrames(dir) > 0; }, 30000)) << ReadAll(dir / "out") << ReadAll(dir / "err");
    return qel;
  }
};

TEST_P(X11StartOrderTest, KilledWhileCastingItsMonitorGoesWithinTheLease) {
  const fs::path dir = env.dir() / "tablet";
  const pid_t qel = StartAndCast(dir);
  if (HasFailure() || qel <= 0) return;
  ASSERT_EQ(::kill(qel, SIGKILL), 0);
  const auto killedAt = std::chrono::steady_clock::now();
  WaitExit(qel, 10000);
  const int left = 15'000 + 1'000 -
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killedAt)
                           .count());
  std::vector<Monitor> now;
  EXPECT_TRUE(WaitFor([&] { return (now = view_->Monitors()).size() == 1 && view_->ScreenSize() == size_; }, left))
      << Describe(now);
}

TEST_P(X11StartOrderTest, ARestartedDriverHostGetsTheMonitorBackAndTheFramesFlowAgain) {
  const fs::path dir = env.dir() / "tablet";
  const pid_t qel = StartAndCast(dir);
  if (HasFailure() || qel <= 0) return;
  // The host ends (its monitor goes with it) and starts again.
  ::kill(host_, SIGTERM);
  ASSERT_TRUE(WaitExit(host_, 10000).has_value());
  host_ = -1;
  ASSERT_TRUE(WaitFor([&] { return view_->Monitors().size() == 1; }, 10000)) << Describe(view_->Monitors());
  StartHost();
  ASSERT_TRUE(WaitFor(DisplayDriverReady, 20000)) << "the display driver did not come up again";
  const auto ready = std::chrono::steady_clock::now();
  const long before = LastFrames(dir);
  EXPECT_TRUE(WaitFor([&] { return view_->Monitors().size() == 2; }, 5000)) << Describe(view_->Monitors());
  const int left =
      5'000 - int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ready).count());
  EXPECT_TRUE(WaitFor([&] { return LastFrames(dir) > before; }, std::max(left, 0) + 1'000))
      << "frames " << before << " -> " << LastFrames(dir) << "\n"
      << ReadAll(dir / "out");
  EXPECT_NE(Log().find("Màn ảo bị driver rút"), std::string::npos) << Log();
}

INSTANTIATE_TEST_SUITE_P(Orders, X11StartOrderTest,
                         testing::Values(Order::hostFirst, Order::qelFirst, Order::together),
                         [](const testing::TestParamInfo<Order>& i) {
                           switch (i.param) {
                             case Order::hostFirst: return std::string("DriverHostFirst");
                             case Order::qelFirst: return std::string("QelFirst");
                             case Order::together: return std::string("Together");
                           }
                           return std::string();
                         });

}  // namespace
