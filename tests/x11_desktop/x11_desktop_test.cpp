// The desktop calls on a real X server (a private Xorg with the dummy driver): the displays
// RandR gives, changes made by another program, and the virtual monitor as an output.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>

#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "engine/app_channel.h"
#include "engine/engine.h"
#include "host/display/display_manager_plugin.h"
#include "platform/display/desktop_backend.h"
#include "platform/display/display_config.h"
#include "platform/display/monitor_info.h"
#include "platform/display/topology.h"
#include "tests/support/child_process.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_env.h"
#include "tests/support/xorg_dummy.h"

namespace {

using namespace platform::display;
using testing_support::RunXTool;
using testing_support::WaitFor;

struct Monitor {
  std::string name;
  uint32_t width = 0, height = 0;
  int32_t x = 0, y = 0;
  bool primary = false;
};

// What `xrandr --listmonitors` shows.
std::vector<Monitor> ListMonitors() {
  const auto run = RunXTool("xrandr", {"--listmonitors"});
  EXPECT_EQ(run.code, 0) << run.err;
  std::vector<Monitor> out;
  static const std::regex line(R"(^\s*\d+: \+(\*?)(\S+) (\d+)/\d+x(\d+)/\d+\+(-?\d+)\+(-?\d+))");
  std::istringstream in(run.out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_search(l, m, line)) continue;
    out.push_back({m[2], static_cast<uint32_t>(std::stoul(m[3])), static_cast<uint32_t>(std::stoul(m[4])),
                   std::stoi(m[5]), std::stoi(m[6]), m[1] == "*"});
  }
  return out;
}

// xrandr lists the primary monitor first: by name.
Monitor Named(const std::vector<Monitor>& monitors, const std::string& name) {
  for (const auto& m : monitors)
    if (m.name == name) return m;
  ADD_FAILURE() << "no monitor " << name;
  return {};
}

// The screen's current size as xrandr gives it.
std::pair<uint32_t, uint32_t> ScreenSize() {
  const auto run = RunXTool("xrandr", {"--current"});
  std::smatch m;
  static const std::regex current(R"(current (\d+) x (\d+))");
  if (!std::regex_search(run.out, m, current)) return {0, 0};
  return {static_cast<uint32_t>(std::stoul(m[1])), static_cast<uint32_t>(std::stoul(m[2]))};
}

std::string Verbose() { return RunXTool("xrandr", {"--verbose"}).out; }

// One detailed timing descriptor.
void PutTiming(uint8_t* b, uint32_t clockKHz, uint32_t w, uint32_t hblank, uint32_t hfront, uint32_t hsync, uint32_t h,
               uint32_t vblank, uint32_t vfront, uint32_t vsync) {
  const uint32_t clock = clockKHz / 10;
  b[0] = clock & 0xFF;
  b[1] = clock >> 8;
  b[2] = w & 0xFF;
  b[3] = hblank & 0xFF;
  b[4] = static_cast<uint8_t>((w >> 8) << 4 | (hblank >> 8));
  b[5] = h & 0xFF;
  b[6] = vblank & 0xFF;
  b[7] = static_cast<uint8_t>((h >> 8) << 4 | (vblank >> 8));
  b[8] = hfront & 0xFF;
  b[9] = hsync & 0xFF;
  b[10] = static_cast<uint8_t>((vfront & 0xF) << 4 | (vsync & 0xF));
  b[11] = static_cast<uint8_t>((hfront >> 8) << 6 | (hsync >> 8) << 4 | (vfront >> 4) << 2 | (vsync >> 4));
  b[17] = 0x1A;  // digital separate sync, +hsync -vsync
}

// A tablet's EDID as the display driver gives it: maker "QEL", a detailed timing for
// 2000x1200 at 60 Hz that is not CVT's (162 MHz, 2200 x 1227), and its name.
std::vector<uint8_t> TabletEdid() {
  std::vector<uint8_t> e(128, 0);
  const uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x44, 0xAC, 0x01, 0x00};
  std::copy(std::begin(header), std::end(header), e.begin());
  e[18] = 1;
  e[19] = 4;
  e[20] = 0x80;
  e[21] = 30;
  e[22] = 19;
  for (int i = 38; i < 54; ++i) e[i] = 0x01;
  PutTiming(&e[54], 162000, 2000, 200, 48, 32, 1200, 27, 3, 6);
  const char name[] = "QEL Tablet\n  ";
  e[75] = 0xFC;
  std::copy(name, name + 13, e.begin() + 77);
  e[93] = 0x10;
  e[111] = 0x10;
  uint8_t sum = 0;
  for (int i = 0; i < 127; ++i) sum = static_cast<uint8_t>(sum + e[i]);
  e[127] = static_cast<uint8_t>(256 - sum);
  return e;
}

Display Tablet(uint32_t owner = static_cast<uint32_t>(::getpid())) {
  Display d;
  d.adapterId = "ROOT\\QELVDD\\0000";
  d.monitorId = "MONITOR\\QEL0001\\{0d3f4a5e-1b2c-4d5e-8f90-a1b2c3d4e5f6}";
  d.friendlyName = "QEL Tablet";
  d.edid = TabletEdid();
  d.mode = {2000, 1200, 60};
  d.modes = {d.mode, {1280, 800, 60}};
  d.virtualMonitor = true;
  d.ownerPid = owner;
  return d;
}

const Display* Find(const Topology& t, const std::string& name) {
  for (const auto& d : t.displays)
    if (d.deviceName == name) return &d;
  return nullptr;
}

using X11DesktopTest = testing_support::XorgDummyTest;

TEST_F(X11DesktopTest, ReadListsTheConnectedOutputWithItsModes) {
  const Topology t = Read();
  ASSERT_EQ(t.displays.size(), 1u) << LastError();
  const Display& d = t.displays[0];
  EXPECT_EQ(d.deviceName, "\\\\.\\DISPLAY1");
  EXPECT_EQ(d.friendlyName, "DUMMY0");
  EXPECT_EQ(d.mode, (Mode{2048, 1536, 60}));
  EXPECT_EQ(d.modes.front(), d.mode);
  EXPECT_NE(std::find(d.modes.begin(), d.modes.end(), Mode{1920, 1080, 60}), d.modes.end());
  EXPECT_NE(std::find(d.modes.begin(), d.modes.end(), Mode{1600, 1200, 85}), d.modes.end());
  EXPECT_TRUE(d.active && d.primary);
  EXPECT_FALSE(d.virtualMonitor);
  EXPECT_EQ(d.x, 0);
  EXPECT_EQ(d.rotation, 1u);
  EXPECT_EQ(DisplayHorizontalSizeMm(d.deviceName), 0);
  const VirtualScreen v = VirtualScreenMetrics();
  EXPECT_EQ(v.width, 2048);
  EXPECT_EQ(v.height, 1536);
  // Reading again is the same configuration.
  EXPECT_EQ(Read().configChanges, t.configChanges);
}

TEST_F(X11DesktopTest, AChangeByXrandrWakesTheWaitAndShowsInRead) {
  const uint64_t since = Read().configChanges;
  std::thread xrandr([] { RunXTool("xrandr", {"--output", "DUMMY0", "--mode", "1920x1080"}); });
  const uint64_t now = WaitForConfigChange(since, 20000);
  xrandr.join();
  EXPECT_NE(now, since);
  EXPECT_TRUE(WaitFor([] { return !Read().displays.empty() && Read().displays[0].mode == Mode{1920, 1080, 60}; }, 10000));
  // The generation moves with it.
  const uint64_t generation = Read().generation;
  std::thread back([] { RunXTool("xrandr", {"--output", "DUMMY0", "--mode", "2048x1536"}); });
  EXPECT_NE(WaitForChange(generation, 20000), generation);
  back.join();
}

TEST_F(X11DesktopTest, AVirtualMonitorIsAnOutputRightOfTheOthersUntilRemoved) {
  const uint64_t before = Read().configChanges;
  const std::string name = AddDisplay(Tablet());
  ASSERT_EQ(name, "\\\\.\\DISPLAY2") << LastError();
  EXPECT_EQ(LastError(), "");

  const auto monitors = ListMonitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(Named(monitors, "DUMMY1").width, 2000u);
  EXPECT_EQ(Named(monitors, "DUMMY1").height, 1200u);
  EXPECT_EQ(Named(monitors, "DUMMY1").x, 2048);
  EXPECT_EQ(Named(monitors, "DUMMY1").y, 0);
  EXPECT_EQ(ScreenSize(), (std::pair<uint32_t, uint32_t>{4048, 1536}));
  // Its mode keeps the EDID's timing; the other one is CVT's reduced blanking.
  const std::string verbose = Verbose();
  EXPECT_NE(verbose.find("QEL-2000x1200@60-162.00"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("QEL-1280x800@60-71.00"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("total 2200"), std::string::npos);

  const Topology t = Read();
  EXPECT_GT(t.configChanges, before);
  const Display* v = Find(t, name);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->virtualMonitor);
  EXPECT_EQ(v->monitorId, Tablet().monitorId);
  EXPECT_EQ(v->friendlyName, "QEL Tablet");
  EXPECT_EQ(v->adapterId, "ROOT\\QELVDD\\0000");
  EXPECT_EQ(EdidManufacturer(v->edid), "QEL");
  EXPECT_EQ(v->mode, (Mode{2000, 1200, 60}));
  EXPECT_NE(std::find(v->modes.begin(), v->modes.end(), Mode{1280, 800, 60}), v->modes.end());
  EXPECT_EQ(v->x, 2048);
  EXPECT_FALSE(v->primary);
  EXPECT_EQ(MonitorFromPoint(2100, 10), name);
  // The display configuration sees it as the virtual monitor.
  EXPECT_EQ(CurrentTopologyId(t), kTopologyExtend);

  // Another process finds it too, by the same name.
  const auto other = testing_support::RunCaptured(QEL_X11_DESKTOP_HELPER, {"read"}, dir_);
  EXPECT_NE(other.out.find("\\\\.\\DISPLAY2 2048 0 2000x1200@60 1 QEL Tablet"), std::string::npos) << other.out;

  EXPECT_TRUE(RemoveDisplay(name)) << LastError();
  EXPECT_EQ(ListMonitors().size(), 1u);
  EXPECT_EQ(ScreenSize(), (std::pair<uint32_t, uint32_t>{2048, 1536}));
  EXPECT_EQ(Verbose().find("QEL-"), std::string::npos);
  EXPECT_EQ(Read().displays.size(), 1u);
  EXPECT_FALSE(RemoveDisplay(name));
  EXPECT_NE(LastError().find("no display is named"), std::string::npos) << LastError();
  // The machine's own display is not the program's to take away.
  EXPECT_FALSE(RemoveDisplay("\\\\.\\DISPLAY1"));
  EXPECT_EQ(ListMonitors().size(), 1u);
  // The next virtual monitor takes the same output, under the same name.
  EXPECT_EQ(AddDisplay(Tablet()), name) << LastError();
  EXPECT_EQ(Named(ListMonitors(), "DUMMY1").x, 2048);
}

TEST_F(X11DesktopTest, AVirtualMonitorWhoseOwnerDiedGoesWithTheNextRead) {
  const pid_t helper = testing_support::StartCaptured(QEL_X11_DESKTOP_HELPER, {"add", "1280", "800"}, dir_);
  ASSERT_TRUE(WaitFor([&] { return testing_support::ReadAll(dir_ / "out").find("added") != std::string::npos ||
                                   !testing_support::Running(helper); },
                      20000));
  ASSERT_NE(testing_support::ReadAll(dir_ / "out").find("added \\\\.\\DISPLAY2"), std::string::npos)
      << testing_support::ReadAll(dir_ / "out");
  const Display* v = nullptr;
  Topology t = Read();
  v = Find(t, "\\\\.\\DISPLAY2");
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->virtualMonitor);
  EXPECT_EQ(v->ownerPid, static_cast<uint32_t>(helper));
  EXPECT_EQ(ScreenSize(), (std::pair<uint32_t, uint32_t>{3328, 1536}));

  ::kill(helper, SIGKILL);
  ::waitpid(helper, nullptr, 0);
  t = Read();
  EXPECT_EQ(t.displays.size(), 1u);
  EXPECT_EQ(ListMonitors().size(), 1u);
  EXPECT_EQ(ScreenSize(), (std::pair<uint32_t, uint32_t>{2048, 1536}));
  EXPECT_EQ(Verbose().find("QEL-"), std::string::npos);
}

TEST_F(X11DesktopTest, ChangesOfModePositionPrimaryAndActivityReachTheServer) {
  const std::string name = AddDisplay(Tablet());
  ASSERT_FALSE(name.empty()) << LastError();

  // A smaller mode for the first display and the tablet moved next to it, in one change.
  ASSERT_TRUE(ChangeTopology([&](Topology& t) {
    for (auto& d : t.displays) {
      if (d.deviceName == name) {
        d.x = 1920;
        d.y = 0;
      } else {
        d.mode = {1920, 1080, 60};
      }
    }
    return true;
  })) << LastError();
  auto monitors = ListMonitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(Named(monitors, "DUMMY0").width, 1920u);
  EXPECT_EQ(Named(monitors, "DUMMY0").height, 1080u);
  EXPECT_EQ(Named(monitors, "DUMMY1").x, 1920);
  EXPECT_EQ(ScreenSize(), (std::pair<uint32_t, uint32_t>{3920, 1200}));

  // Left of the first: X has no negative places, so both move right together.
  ASSERT_TRUE(ChangeTopology([&](Topology& t) {
    for (auto& d : t.displays)
      if (d.deviceName == name) d.x = -2000;
    return true;
  })) << LastError();
  Topology t = Read();
  EXPECT_EQ(Find(t, name)->x, 0);
  EXPECT_EQ(Find(t, "\\\\.\\DISPLAY1")->x, 2000);
  EXPECT_EQ(MonitorFromPoint(10, 10), name);

  // The tablet as the primary display.
  Display tablet = *Find(t, name);
  tablet.primary = true;
  ASSERT_TRUE(UpdateDisplay(tablet)) << LastError();
  monitors = ListMonitors();
  ASSERT_EQ(monitors.size(), 2u);
  for (const auto& m : monitors) EXPECT_EQ(m.primary, m.name == "DUMMY1") << m.name;
  t = Read();
  EXPECT_TRUE(Find(t, name)->primary);
  EXPECT_FALSE(Find(t, "\\\\.\\DISPLAY1")->primary);

  // A mode the output does not have is refused, and nothing changes.
  Display first = *Find(t, "\\\\.\\DISPLAY1");
  first.mode = {1234, 567, 60};
  EXPECT_FALSE(UpdateDisplay(first));
  EXPECT_NE(LastError().find("has no mode 1234 x 567 at 60 Hz"), std::string::npos) << LastError();
  EXPECT_EQ(ListMonitors().size(), 2u);
  // The dummy driver's CRTCs do not turn.
  Display turned = *Find(t, "\\\\.\\DISPLAY1");
  turned.rotation = 2;
  EXPECT_FALSE(UpdateDisplay(turned));
  EXPECT_NE(LastError().find("cannot turn"), std::string::npos) << LastError();
  EXPECT_EQ(Named(ListMonitors(), "DUMMY0").width, 1920u);

  // Through the display settings: the tablet at its other mode.
  const std::u16string wide(name.begin(), name.end());
  DevMode dm;
  dm.fields = kDmPelsWidth | kDmPelsHeight;
  dm.pelsWidth = 1280;
  dm.pelsHeight = 800;
  EXPECT_EQ(ChangeDisplaySettingsEx(&wide, &dm, 0), kDispChangeSuccessful) << LastError();
  monitors = ListMonitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(Named(monitors, "DUMMY1").width, 1280u);

  // New modes from the driver: the tablet offers those, at the first, and the old ones go.
  Display offered = *Find(Read(), name);
  offered.mode = {1920, 1080, 60};
  offered.modes = {offered.mode, {1280, 720, 60}};
  ASSERT_TRUE(UpdateDisplay(offered)) << LastError();
  EXPECT_EQ(Named(ListMonitors(), "DUMMY1").width, 1920u);
  EXPECT_EQ(Find(Read(), name)->modes, offered.modes);
  const std::string verbose = Verbose();
  EXPECT_NE(verbose.find("QEL-1280x720@60"), std::string::npos);
  EXPECT_EQ(verbose.find("QEL-2000x1200@60"), std::string::npos);
  EXPECT_EQ(verbose.find("QEL-1280x800@60"), std::string::npos);

  // Off, the tablet stays a display of the desktop, inactive; on again, it shows.
  Display off = *Find(Read(), name);
  off.active = false;
  ASSERT_TRUE(UpdateDisplay(off)) << LastError();
  EXPECT_EQ(ListMonitors().size(), 1u);
  t = Read();
  ASSERT_NE(Find(t, name), nullptr);
  EXPECT_FALSE(Find(t, name)->active);
  off.active = true;
  ASSERT_TRUE(UpdateDisplay(off)) << LastError();
  EXPECT_EQ(ListMonitors().size(), 2u);
  EXPECT_TRUE(RemoveDisplay(name));
}

TEST_F(X11DesktopTest, CloneAndExtendMoveTheVirtualMonitor) {
  const std::string name = AddDisplay(Tablet());
  ASSERT_FALSE(name.empty()) << LastError();
  ASSERT_EQ(SetDisplayConfig(0, nullptr, 0, nullptr, kSdcApply | kSdcTopologyClone), 0) << LastError();
  Topology t = Read();
  EXPECT_EQ(Find(t, name)->cloneOf, "\\\\.\\DISPLAY1");
  EXPECT_EQ(CurrentTopologyId(t), kTopologyClone);
  auto monitors = ListMonitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(Named(monitors, "DUMMY1").x, 0);

  ASSERT_EQ(SetDisplayConfig(0, nullptr, 0, nullptr, kSdcApply | kSdcTopologyExtend), 0) << LastError();
  t = Read();
  EXPECT_EQ(Find(t, name)->cloneOf, "");
  EXPECT_EQ(Find(t, name)->x, 2048);
  EXPECT_EQ(CurrentTopologyId(t), kTopologyExtend);
}

// Settings the X server has no place for are kept beside it, for every process.
TEST_F(X11DesktopTest, StoredSettingsAndScaleStepsOutliveTheCall) {
  const std::u16string first = u"\\\\.\\DISPLAY1";
  DevMode dm;
  dm.fields = kDmPelsWidth | kDmPelsHeight;
  dm.pelsWidth = 1920;
  dm.pelsHeight = 1080;
  ASSERT_EQ(ChangeDisplaySettingsEx(&first, &dm, kCdsUpdateRegistry | kCdsNoReset), kDispChangeSuccessful);
  EXPECT_EQ(ListMonitors().at(0).width, 2048u);
  DevMode stored;
  ASSERT_TRUE(EnumDisplaySettingsEx(first, kEnumRegistrySettings, &stored));
  EXPECT_EQ(stored.pelsWidth, 1920u);
  // The applying call sets what was stored.
  ASSERT_EQ(ChangeDisplaySettingsEx(nullptr, nullptr, 0), kDispChangeSuccessful) << LastError();
  EXPECT_EQ(ListMonitors().at(0).width, 1920u);

  Display d = Read().displays.at(0);
  d.dpiStep = 1;
  ASSERT_TRUE(UpdateDisplay(d)) << LastError();
  EXPECT_EQ(Read().displays.at(0).dpiStep, 1);
}

// No usable X desktop: with QEL_DESKTOP=x11 one line says why, and the calls fail with it.
TEST(X11DesktopChoiceTest, WithoutAnXServerTheCallsFailAndOneLineSaysWhy) {
  struct Case {
    const char* display;
    const char* reason;
  };
  for (const Case& c : {Case{nullptr, "DISPLAY is not set"}, Case{":987", "no X server answers at DISPLAY :987"}}) {
    SCOPED_TRACE(c.display ? c.display : "(unset)");
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel-root-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const std::filesystem::path dir = tmpl;
    testing_support::EnvGuard env("QEL_SYSTEM_ROOT", (dir / "root").c_str());
    env.Set("DISPLAY", c.display);
    env.Set("QEL_DESKTOP", "x11");

    // In a process of its own: the line is on its standard error, once.
    const auto run = testing_support::RunCaptured(QEL_X11_DESKTOP_HELPER, {"read"}, dir);
    EXPECT_EQ(run.err, std::string("QEL_DESKTOP=x11, but the X desktop cannot be used: ") + c.reason + "\n");
    EXPECT_EQ(run.out, std::string("error: no X desktop: ") + c.reason + "\n");
    const auto add = testing_support::RunCaptured(QEL_X11_DESKTOP_HELPER, {"add", "1280", "800"}, dir);
    EXPECT_EQ(add.out, std::string("error: no X desktop: ") + c.reason + "\n");
    EXPECT_EQ(add.code, 1);

    // And in this one.
    ResetDesktopBackendForTest();
    testing::internal::CaptureStderr();
    EXPECT_EQ(DesktopBackend(), Desktop::Unavailable);
    EXPECT_TRUE(Read().displays.empty());
    EXPECT_EQ(AddDisplay(Tablet()), "");
    EXPECT_FALSE(ChangeTopology([](Topology&) { return true; }));
    EXPECT_EQ(LastError(), std::string("no X desktop: ") + c.reason);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    ResetDesktopBackendForTest();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

// An X server without a free output (Xvfb) has no room for the virtual monitor.
TEST(X11DesktopXvfbTest, WithoutAFreeOutputAddingTheVirtualMonitorSaysWhy) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qel-root-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  testing_support::PrivateXServer xvfb;
  std::string why;
  if (!xvfb.StartXvfb(&why)) GTEST_SKIP() << "no private Xvfb: " << why;
  testing_support::EnvGuard env("QEL_SYSTEM_ROOT", (dir / "root").c_str());
  env.Set("DISPLAY", xvfb.display().c_str());
  env.Set("QEL_DESKTOP", "x11");
  ResetDesktopBackendForTest();
  EXPECT_EQ(DesktopBackend(), Desktop::X11);
  const Topology t = Read();
  ASSERT_EQ(t.displays.size(), 1u);
  EXPECT_EQ(t.displays[0].mode.width, 1280u);
  EXPECT_EQ(AddDisplay(Tablet()), "");
  EXPECT_NE(LastError().find("no free output on the X screen for the virtual monitor"), std::string::npos)
      << LastError();
  EXPECT_EQ(Read().displays.size(), 1u);
  ResetDesktopBackendForTest();
  xvfb.Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The dummy driver's CRTCs do not turn: a turn asked for through the display manager's calls is
// refused as a mode the display does not have, before anything changes; upright is fine.
TEST_F(X11DesktopTest, ATurnTheServerCannotMakeIsRefusedAsAModeNotSupported) {
  const std::u16string first = u"\\\\.\\DISPLAY1";
  const Topology t = Read();
  ASSERT_NE(Find(t, "\\\\.\\DISPLAY1"), nullptr) << LastError();
  EXPECT_EQ(Find(t, "\\\\.\\DISPLAY1")->rotations, 1u);
  const std::string before = RunXTool("xrandr", {"--current"}).out;
  for (int32_t orientation : {1, 2, 3}) {
    SCOPED_TRACE(orientation);
    const host::ChangeResult r = host::ApplyDisplayMode(first, 2048, 1536, 60, orientation);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.code, kDispChangeBadMode);
    EXPECT_EQ(r.message, "Mode không được hỗ trợ");
    // The same through the settings call itself, applied at once.
    DevMode dm;
    dm.fields = kDmDisplayOrientation;
    dm.orientation = static_cast<uint32_t>(orientation);
    EXPECT_EQ(ChangeDisplaySettingsEx(&first, &dm, 0), kDispChangeBadMode);
  }
  EXPECT_EQ(RunXTool("xrandr", {"--current"}).out, before);
  const host::ChangeResult upright = host::ApplyDisplayMode(first, 1920, 1080, 60, 0);
  EXPECT_TRUE(upright.success) << upright.message;
  EXPECT_EQ(Named(ListMonitors(), "DUMMY0").width, 1920u);
}

// The display manager's channel on X as the window's thread calls it: a mode change the stopped
// server leaves waiting is answered failed, with why, once its bound runs out while a timer on
// that thread keeps firing; once the server runs again the calls after it are answered and land.
class X11DisplayChannelTest : public X11DesktopTest {
 protected:
  void SetUp() override {
    X11DesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    testing_support::qtApp();
    engine_ = std::make_unique<engine::Engine>(engine::Project::FromDataFolder("/nonexistent"));
    host::DisplayManagerPlugin::Register(engine_->GetRegistrarForPlugin("DisplayManagerPlugin"));
    app_ = std::make_unique<engine::AppChannel>(engine_->messenger(), "com.qel/display_manager");
  }
  void TearDown() override {
    if (stopped_) ::kill(xorg_.pid(), SIGCONT);
    app_.reset();
    engine_.reset();
    X11DesktopTest::TearDown();
  }

  std::optional<engine::MethodReply> Call(const std::string& method, engine::EncodableValue args, int* ticks = nullptr) {
    auto out = std::make_shared<std::optional<engine::MethodReply>>();
    int fired = 0;
    QTimer timer;
    timer.setInterval(50);
    QObject::connect(&timer, &QTimer::timeout, [&] {
      if (!*out) ++fired;
    });
    timer.start();
    app_->invoke(method, std::move(args), [out](engine::MethodReply r) { *out = std::move(r); });
    testing_support::runUntil([&] { return out->has_value(); }, 60000);
    if (ticks) *ticks = fired;
    return *out;
  }

  static engine::EncodableValue ModeArgs(int32_t width, int32_t height) {
    return engine::EncodableValue(engine::EncodableMap{
        {engine::EncodableValue("gdiName"), engine::EncodableValue("\\\\.\\DISPLAY1")},
        {engine::EncodableValue("width"), engine::EncodableValue(width)},
        {engine::EncodableValue("height"), engine::EncodableValue(height)}});
  }

  static std::string Outcome(const std::optional<engine::MethodReply>& r) {
    const engine::EncodableMap* m = r && r->ok() ? engine::AsMap(r->value) : nullptr;
    if (!m) return "no map";
    return std::string(*engine::GetBool(*m, "success") ? "true " : "false ") +
           std::to_string(*engine::GetInt(*m, "code")) + " " + *engine::GetString(*m, "message");
  }

  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<engine::AppChannel> app_;
  bool stopped_ = false;
};

TEST_F(X11DisplayChannelTest, AModeChangeAStoppedServerLeavesWaitingIsAnsweredFailedWhileTheWindowRuns) {
  ASSERT_EQ(::kill(xorg_.pid(), SIGSTOP), 0);
  stopped_ = true;
  int ticks = 0;
  EXPECT_EQ(Outcome(Call("setMode", ModeArgs(1920, 1080), &ticks)),
            "false 1460 Lỗi không xác định: hệ thống hiển thị không phản hồi sau 8 giây");
  EXPECT_GE(ticks, 3);

  ASSERT_EQ(::kill(xorg_.pid(), SIGCONT), 0);
  stopped_ = false;
  // In order: this one runs once the one the server held has returned.
  EXPECT_EQ(Outcome(Call("setMode", ModeArgs(1600, 1200))), "true 0 OK") << LastError();
  EXPECT_EQ(Named(ListMonitors(), "DUMMY0").width, 1600u);
}

}  // namespace
