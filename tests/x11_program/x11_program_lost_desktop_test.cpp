// The real programs, started by the launcher on a private Xorg, while a tablet holds the screen,
// when its desktop fails them: the user turns the tablet's output off with xrandr (the monitor comes back where it was
// and the pictures flow again), or the X server goes away (QEL and the driver host both say so,
// QEL takes its orderly way out: the cast stops, the tablet's link closes and the monitor is
// unplugged in the driver). The session bus launched for the X display goes with it; QEL never
// ends because the bus went.
#include <signal.h>

#include <fstream>
#include <regex>

#include "tests/x11_program/x11_program_fixture.h"

namespace x11_program {
namespace {

struct ScreenFigures {
  int frames = -1;
  int connections = -1;
};

// The tablet's last report of its screen stream.
ScreenFigures LastScreenReport(const std::string& out) {
  ScreenFigures f;
  std::istringstream in(out);
  static const std::regex frames(R"("frames":(\d+))"), connections(R"("connections":(\d+))");
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"screen_stream\"") == std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(line, m, frames)) f.frames = std::stoi(m[1]);
    if (std::regex_search(line, m, connections)) f.connections = std::stoi(m[1]);
  }
  return f;
}

// The session bus dbus-launch started for the X display of number `display` at a session-bus
// user's first call (without an address it keeps the bus's address and process in the home).
std::optional<pid_t> LaunchedBus(const fs::path& home, const std::string& display) {
  std::error_code ec;
  const std::string suffix = "-" + display.substr(display.find(':') + 1);
  for (const auto& e : fs::directory_iterator(home / ".dbus" / "session-bus", ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);)
      if (line.rfind("DBUS_SESSION_BUS_PID=", 0) == 0) {
        const pid_t pid = static_cast<pid_t>(std::atoi(line.c_str() + 21));
        if (pid > 0) return pid;
      }
  }
  return std::nullopt;
}

// The process has ended (or only its entry is left).
bool Ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const size_t paren = text.rfind(')');
  return paren == std::string::npos || (paren + 2 < text.size() && text[paren + 2] == 'Z');
}

bool SameMonitor(const Monitor& a, const Monitor& b) {
  return a.name == b.name && a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

using X11LostDesktopTest = X11ProgramTest;

TEST_F(X11LostDesktopTest, ATabletOutputTurnedOffComesBackAndItsPicturesFlowAgain) {
  const auto xrandr = FindTool("xrandr");
  ASSERT_TRUE(xrandr) << "xrandr is missing: run scripts/deps.sh";
  const int port = Launch();
  ASSERT_GT(port, 0);
  const fs::path tablet = env.dir() / "tablet";
  const auto m = PairAndTakeScreen(port, tablet);
  if (HasFatalFailure() || !m) return;
  ASSERT_TRUE(WaitFor([&] { return LastScreenReport(ReadAll(tablet / "out")).frames > 0; }, 30000))
      << ReadAll(tablet / "out");

  const fs::path tool = env.dir() / "xrandr";
  fs::create_directories(tool);
  const auto off = RunCaptured(*xrandr, {"--output", m->name, "--off"}, tool, 20000);
  ASSERT_EQ(off.code, 0) << off.out << off.err;
  const ScreenFigures atOff = LastScreenReport(ReadAll(tablet / "out"));

  // The monitor is on the desktop again where it was.
  std::vector<Monitor> now;
  EXPECT_TRUE(WaitFor(
      [&] {
        now = view_->Monitors();
        return now.size() == 2 && SameMonitor(now[1], *m);
      },
      15000))
      << Describe(now);
  // Pictures flow on it again (on the same connection, or on a new one the tablet dialled
  // when the cast started over).
  const ScreenFigures atBack = LastScreenReport(ReadAll(tablet / "out"));
  ScreenFigures later;
  EXPECT_TRUE(WaitFor(
      [&] {
        later = LastScreenReport(ReadAll(tablet / "out"));
        return later.frames > atBack.frames + 10;
      },
      30000))
      << "frames " << atOff.frames << " at off, " << atBack.frames << " when back, " << later.frames << " since\n"
      << ReadAll(tablet / "out");
  EXPECT_NE(DriverHostLog().find("was turned off on the desktop; turned on again"), std::string::npos)
      << DriverHostLog();
}

TEST_F(X11LostDesktopTest, TheXServerGoingAwayEndsQelInOrderAndBothProgramsSaySo) {
  const int port = Launch();
  ASSERT_GT(port, 0);
  // The session has no bus: QEL's first use of one launched it for the X display. It goes first,
  // while QEL runs on; a connection that ended the process with it would have done so before
  // the tablet is served.
  std::optional<pid_t> bus;
  ASSERT_TRUE(WaitFor([&] { return (bus = LaunchedBus(launched_->home(), xorg_.display())).has_value(); }, 30000))
      << "no session bus was launched for " << xorg_.display();
  ASSERT_EQ(::kill(*bus, SIGTERM), 0);
  ASSERT_TRUE(WaitFor([&] { return Ended(*bus); }, 10000));
  const fs::path tablet = env.dir() / "tablet";
  const auto m = PairAndTakeScreen(port, tablet);
  if (HasFatalFailure() || !m) return;
  EXPECT_EQ(Log().find("[host] nhan tin hieu"), std::string::npos) << Log();

  xorg_.Stop();
  // The orderly way out ends with code 0 (Qt's own handler exits with 1), and the launcher with it.
  EXPECT_EQ(launched_->WaitExit(30000), std::optional<int>(0)) << Log() << launched_->LauncherOutput();
  const std::string log = Log();
  const size_t gone = log.find("[host] mat ket noi X server (The X11 connection broke");
  ASSERT_NE(gone, std::string::npos) << log;
  // The cast stopped with the window: no session started once it was closed (one whose start
  // was under way when the server went is stopped by the closing).
  const size_t closed = log.find("[host] X server mat -> thoat co trat tu", gone);
  ASSERT_NE(closed, std::string::npos) << log.substr(gone);
  EXPECT_EQ(log.find("[host] nhan tin hieu"), std::string::npos) << log.substr(gone);
  EXPECT_EQ(log.find("Starting CastLoop...", closed), std::string::npos) << log.substr(gone);
  // The tablet was told: its link closed.
  EXPECT_TRUE(WaitFor([&] { return ReadAll(tablet / "out").find("\"reason\":\"ended\"") != std::string::npos; }, 20000))
      << ReadAll(tablet / "out");
  // The monitor was unplugged in the driver (or the driver host that held it ended, as the
  // launcher ends it after QEL), and the driver host said that the server went.
  EXPECT_TRUE(WaitFor(
      [&] {
        auto list = platform::ListDeviceInterfaces(platform::vdd::kInterfaceGuid);
        if (list.empty()) return true;
        int error = 0;
        auto h = platform::OpenDevice(list.front(), &error);
        platform::vdd::VddInfoReply info{};
        uint32_t got = 0;
        return h &&
               platform::DeviceIoControl(*h, platform::vdd::kIoctlGetInfo, nullptr, 0, &info, sizeof info, &got,
                                         &error) &&
               got == sizeof info && !(info.flags & platform::vdd::kInfoPlugged);
      },
      10000));
  // Its watcher's line, or the unplug's when the launcher ended it before the watcher looked.
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string host = DriverHostLog();
        return host.find(" is gone: ") != std::string::npos ||
               host.find("was not taken off the desktop: no X server answers at DISPLAY") != std::string::npos;
      },
      10000))
      << DriverHostLog();
}

}  // namespace
}  // namespace x11_program
