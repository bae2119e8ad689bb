// The virtual display's monitor made by a private mutter: listed at the mode offered first,
// beside the first monitor, frames through PipeWire, gone with its sessions.
#include "platform/display/mutter/virtual_monitor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/base/state_file.h"
#include "platform/base/system_root.h"
#include "platform/display/mutter/mutter_desktop.h"
#include "platform/display/mutter/mutter_topology.h"
#include "platform/display/mutter/pipewire_stream.h"
#include "platform/display/mutter/virtual_modes.h"
#include "tests/support/child_process.h"
#include "tests/support/gtk_probe.h"
#include "tests/support/private_mutter.h"
#include "tests/support/temp_env.h"

namespace platform::display::mutter {
namespace {

// A cursor change between two waits is heard by the next one, once; a wake ends a wait without one.
TEST(MutterCursorNoticesTest, AChangeBetweenWaitsIsHeardOnceAndAWakeEndsAWait) {
  CursorNotices notices;
  CursorChanged();
  EXPECT_TRUE(notices.Wait(60000));
  EXPECT_FALSE(notices.Wait(0));
  std::thread waker([&] { notices.Wake(); });
  EXPECT_FALSE(notices.Wait(60000));
  waker.join();
  std::thread changer([] { CursorChanged(); });
  EXPECT_TRUE(notices.Wait(60000));
  changer.join();
}

class MutterVirtualMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A process a test started on its desktop uses that one (its bus and runtime folder given).
    if (const char* run = std::getenv("QEL_TEST_GNOME_RUNTIME")) {
      bus_.Set("XDG_RUNTIME_DIR", run);
      bus_.Set("DBUS_SESSION_BUS_ADDRESS", std::getenv("QEL_TEST_GNOME_BUS"));
      return;
    }
    if (!gnome_.Start(&why, {"1280x720"})) {
      if (gnome_.missing()) GTEST_SKIP() << why;
      FAIL() << why;
    }
    bus_.Set("DBUS_SESSION_BUS_ADDRESS", gnome_.busAddress().c_str());
    bus_.Set("XDG_RUNTIME_DIR", gnome_.runtimeDir().c_str());
  }
  void TearDown() override {
    Stop();
    gnome_.Stop();
  }

  // Moves the monitor left or right of the other one.
  static ::testing::AssertionResult Place(VirtualMonitor& vm, bool left) {
    std::string why;
    const auto s = CurrentState(&why);
    if (!s) return ::testing::AssertionFailure() << why;
    Topology t = mutter::Read();
    Display* mine = nullptr;
    const Display* other = nullptr;
    for (auto& d : t.displays) {
      if (ConnectorOf(*s, d.deviceName) == vm.Connector())
        mine = &d;
      else
        other = &d;
    }
    if (!mine || !other) return ::testing::AssertionFailure() << "the monitors are not listed";
    const Rect mb = mine->Bounds(), ob = other->Bounds();
    mine->x = left ? ob.left - (mb.right - mb.left) : ob.right;
    if (!mutter::UpdateDisplay(*mine)) return ::testing::AssertionFailure() << LastError();
    return ::testing::AssertionSuccess();
  }

  // Waits for a frame of the monitor, placed left of the other: mutter paints a monitor that
  // moved, and one painted before its stream took frames is moved away and back.
  ::testing::AssertionResult PaintedLeft(VirtualMonitor& vm) {
    for (int i = 0; i < 10 && vm.FrameSequence() == 0; ++i) {
      if (i > 0 && !(Place(vm, false) && Place(vm, true))) return ::testing::AssertionFailure() << "not moved";
      testing_support::WaitFor([&] { return vm.FrameSequence() > 0; }, 1500);
    }
    if (vm.FrameSequence() > 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no frame\n" << gnome_.Log();
  }

  testing_support::TempEnv env_;
  testing_support::PrivateMutter gnome_;
  testing_support::EnvGuard bus_;
};

TEST_F(MutterVirtualMonitorTest, ListedAtItsModeBesideTheFirstWithFramesAndGoneAfter) {
  std::string why;
  auto vm = VirtualMonitor::Create({{1920, 1080, 60}, {1280, 720, 60}}, &why);
  ASSERT_TRUE(vm) << why;
  ASSERT_TRUE(vm->WaitListed(15000, &why)) << why << "\n" << gnome_.Log();
  const std::string connector = vm->Connector();
  auto s = CurrentState(&why);
  ASSERT_TRUE(s) << why;
  const Monitor* m = s->FindMonitor(connector);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Current());
  EXPECT_EQ(m->Current()->width, 1920);
  EXPECT_EQ(m->Current()->height, 1080);
  EXPECT_NEAR(m->Current()->refresh, 60, 0.5);
  const LogicalMonitor* l = s->LogicalOf(connector);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->x, 1280);
  EXPECT_EQ(l->y, 0);

  // Placed as the layout asks: left of the first, which moves right.
  Topology t = mutter::Read();
  Display* mine = nullptr;
  for (auto& d : t.displays)
    if (ConnectorOf(*s, d.deviceName) == connector) mine = &d;
  ASSERT_TRUE(mine);
  mine->x = -1920;
  ASSERT_TRUE(mutter::UpdateDisplay(*mine)) << LastError();
  s = CurrentState(&why);
  ASSERT_TRUE(s && s->LogicalOf(connector));
  EXPECT_EQ(s->LogicalOf(connector)->x, 0);
  EXPECT_EQ(s->logical.size(), 2u);
  for (const auto& other : s->logical) {
    if (&other != s->LogicalOf(connector)) {
      EXPECT_EQ(other.x, 1920);
    }
  }

  // mutter sends a first frame of the new monitor.
  ASSERT_TRUE(PaintedLeft(*vm));
  std::vector<uint8_t> frame(1920 * 1080 * 4);
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(vm->LatestFrame(frame.data(), 1920 * 4, 1920, 1080, &w, &h));
  EXPECT_EQ(w, 1920u);
  EXPECT_EQ(h, 1080u);
  EXPECT_EQ(frame[3], 255);
  EXPECT_TRUE(vm->Alive());

  vm.reset();
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        auto now = CurrentState(&why);
        return now && !now->FindMonitor(connector);
      },
      10000));
}

// Input in the stream's pixels reaches mutter's session; the pointer's place comes back as the
// stream's cursor metadata, never drawn into the frames.
TEST_F(MutterVirtualMonitorTest, InputThroughTheSessionAndTheCursorAsMetadata) {
  std::string why;
  auto vm = VirtualMonitor::Create({{1920, 1080, 60}}, &why);
  ASSERT_TRUE(vm) << why;
  ASSERT_TRUE(vm->WaitListed(15000, &why)) << why;
  // mutter sends frames on damage: a still headless desktop may send none after the first, so
  // the monitor is moved (left of the first) to have it painted again.
  ASSERT_TRUE(Place(*vm, true));
  ASSERT_TRUE(PaintedLeft(*vm));
  CursorNotices notices;
  ASSERT_TRUE(vm->PointerMotion(500, 400, &why)) << why;
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        const StreamCursor c = vm->Cursor();
        return c.visible && c.x == 500 && c.y == 400;
      },
      10000))
      << vm->Cursor().x << "," << vm->Cursor().y;
  // The move was told to the cursor's watchers.
  EXPECT_TRUE(notices.Wait(0));
  EXPECT_TRUE(vm->PointerButton(0x110, true, &why)) << why;
  EXPECT_TRUE(vm->PointerButton(0x110, false, &why)) << why;
  EXPECT_TRUE(vm->PointerAxis(0, 10, false, &why)) << why;
  EXPECT_TRUE(vm->PointerAxis(0, 0, true, &why)) << why;
  // Two fingers at once.
  EXPECT_TRUE(vm->TouchDown(0, 100, 100, &why)) << why;
  EXPECT_TRUE(vm->TouchDown(1, 300, 100, &why)) << why;
  EXPECT_TRUE(vm->TouchMotion(1, 320, 120, &why)) << why;
  EXPECT_TRUE(vm->TouchUp(0, &why)) << why;
  EXPECT_TRUE(vm->TouchUp(1, &why)) << why;
  EXPECT_TRUE(vm->Keysym(0x61, true, &why)) << why;
  EXPECT_TRUE(vm->Keysym(0x61, false, &why)) << why;
  // The next monitor is made at the mode and rate it offers.
  vm.reset();
  auto again = VirtualMonitor::Create({{1280, 720, 30}}, &why);
  ASSERT_TRUE(again) << why;
  ASSERT_TRUE(again->WaitListed(15000, &why)) << why;
  auto s = CurrentState(&why);
  ASSERT_TRUE(s);
  const Monitor* m = s->FindMonitor(again->Connector());
  ASSERT_TRUE(m && m->Current());
  EXPECT_EQ(m->Current()->width, 1280);
  EXPECT_NEAR(m->Current()->refresh, 30, 0.5);
}

// A fullscreen window that changes its whole picture many times, each change standing still
// until the next: every one reaches the monitor's stream (mutter sends a picture only on damage,
// so a lost one is never made good by a later frame).
TEST_F(MutterVirtualMonitorTest, EveryChangeOfAFullscreenWindowReachesTheStream) {
  if (std::getenv("QEL_TEST_GNOME_RUNTIME")) GTEST_SKIP();
  std::string why;
  auto vm = VirtualMonitor::Create({{1920, 1080, 60}}, &why);
  ASSERT_TRUE(vm) << why;
  ASSERT_TRUE(vm->WaitListed(15000, &why)) << why;
  constexpr int kChanges = 60;
  std::vector<std::string> colours;
  std::vector<std::array<uint8_t, 3>> rgb;
  for (int i = 0; i <= kChanges; ++i) {
    // Neighbours far apart in every channel.
    const std::array<uint8_t, 3> c{uint8_t(40 + (i * 67) % 176), uint8_t(40 + (i * 113 + 88) % 176),
                                   uint8_t(40 + (i * 29 + 44) % 176)};
    char text[8];
    std::snprintf(text, sizeof text, "%02x%02x%02x", c[0], c[1], c[2]);
    colours.push_back(text);
    rgb.push_back(c);
  }
  testing_support::GtkProbe window;
  ASSERT_TRUE(window.StartColours(gnome_, vm->Connector(), colours, env_.dir() / "window"));
  std::vector<uint8_t> frame(1920 * 1080 * 4);
  // The centre of the latest picture is colour i.
  auto shows = [&](int i) {
    uint32_t w = 0, h = 0;
    if (!vm->LatestFrame(frame.data(), 1920 * 4, 1920, 1080, &w, &h) || w != 1920 || h != 1080) return false;
    for (const size_t at : {size_t(540) * 1920 + 960, size_t(10) * 1920 + 10, size_t(1070) * 1920 + 1910}) {
      const uint8_t* p = &frame[at * 4];
      if (std::abs(p[2] - rgb[i][0]) > 2 || std::abs(p[1] - rgb[i][1]) > 2 || std::abs(p[0] - rgb[i][2]) > 2)
        return false;
    }
    return true;
  };
  auto drawn = [&](int i) { return window.Out().find("colour " + std::to_string(i) + "\n") != std::string::npos; };
  ASSERT_TRUE(testing_support::WaitFor([&] { return drawn(0); }, 20000)) << window.Out() << window.Err();
  ASSERT_TRUE(testing_support::WaitFor([&] { return shows(0); }, 5000)) << gnome_.Log();
  std::vector<int> missed;
  for (int i = 1; i <= kChanges; ++i) {
    window.Next();
    ASSERT_TRUE(testing_support::WaitFor([&] { return drawn(i); }, 5000)) << i << "\n" << window.Err();
    // A lost picture never comes: the bound is for a busy machine only.
    if (!testing_support::WaitFor([&] { return shows(i); }, 5000)) missed.push_back(i);
  }
  EXPECT_TRUE(missed.empty()) << missed.size() << " of " << kChanges << " changes missed, the first "
                              << missed.front();
}

// Run by the next test in a process of its own: makes a monitor, says its connector, waits.
TEST_F(MutterVirtualMonitorTest, DISABLED_OwnerProcess) {
  const char* out = std::getenv("QEL_TEST_MONITOR_FILE");
  ASSERT_TRUE(out);
  std::string why;
  auto vm = VirtualMonitor::Create({{1920, 1080, 60}}, &why);
  ASSERT_TRUE(vm) << why;
  ASSERT_TRUE(vm->WaitListed(15000, &why)) << why;
  {
    std::ofstream(std::string(out) + ".part") << vm->Connector() << "\n";
  }
  std::filesystem::rename(std::string(out) + ".part", out);
  for (;;) ::pause();
}

// A process killed outright takes its monitor with it: mutter ends the sessions of a bus
// connection that closed.
TEST_F(MutterVirtualMonitorTest, GoneWhenItsProcessIsKilled) {
  const std::filesystem::path file = env_.dir() / "connector";
  testing_support::EnvGuard child("QEL_TEST_MONITOR_FILE", file.c_str());
  // The owner shares this test's desktop, not a private one of its own.
  testing_support::EnvGuard shared("QEL_TEST_GNOME_RUNTIME", gnome_.runtimeDir().c_str());
  shared.Set("QEL_TEST_GNOME_BUS", gnome_.busAddress().c_str());
  const pid_t owner = testing_support::StartCaptured(
      "/proc/self/exe",
      {"--gtest_also_run_disabled_tests", "--gtest_filter=MutterVirtualMonitorTest.DISABLED_OwnerProcess"},
      env_.dir());
  ASSERT_GT(owner, 0);
  const bool written = testing_support::WaitFor([&] { return std::filesystem::exists(file); }, 30000);
  if (!written) {
    ::kill(owner, SIGKILL);
    testing_support::WaitExit(owner, 5000);
  }
  ASSERT_TRUE(written) << testing_support::ReadAll(env_.dir() / "out") << testing_support::ReadAll(env_.dir() / "err");
  std::string connector;
  std::ifstream(file) >> connector;
  std::string why;
  auto s = CurrentState(&why);
  ASSERT_TRUE(s) << why;
  ASSERT_TRUE(s->FindMonitor(connector)) << connector;
  ::kill(owner, SIGKILL);
  testing_support::WaitExit(owner, 5000);
  EXPECT_TRUE(testing_support::WaitFor(
      [&] {
        auto now = CurrentState(&why);
        return now && !now->FindMonitor(connector);
      },
      10000));
}

int CountEntries(const char* dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// mutter killed and started again (the shell crashed): the monitor it made is gone and says so;
// another client's monitor in the new mutter (which numbers its sessions, and may name its
// connectors, as the old one did) is not taken for it, and the old monitor ends without touching
// that one. Its stream, PipeWire thread and descriptors
// end with it.
TEST_F(MutterVirtualMonitorTest, AMonitorWhoseMutterWentIsGoneAndEndsWithoutTouchingTheNewOne) {
  if (std::getenv("QEL_TEST_GNOME_RUNTIME")) GTEST_SKIP();
  std::string why;
  // Once made and ended: what stays for the process (the bus connection, PipeWire's set-up) is
  // counted in.
  {
    auto warm = VirtualMonitor::Create({{1280, 720, 60}}, &why);
    ASSERT_TRUE(warm) << why;
    ASSERT_TRUE(warm->WaitListed(15000, &why)) << why;
  }
  const int fds = CountEntries("/proc/self/fd"), threads = CountEntries("/proc/self/task");
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto vm = VirtualMonitor::Create({{1280, 720, 60}}, &why);
    ASSERT_TRUE(vm) << why;
    ASSERT_TRUE(vm->WaitListed(15000, &why)) << why;
    EXPECT_TRUE(vm->Alive());
    EXPECT_EQ(vm->GoneWhy(), "");
    gnome_.KillMutter();
    EXPECT_TRUE(testing_support::WaitFor([&] { return !vm->Alive(); }, 10000));
    EXPECT_NE(vm->GoneWhy().find("compositor (mutter)"), std::string::npos) << vm->GoneWhy();
    ASSERT_TRUE(gnome_.StartMutter(&why)) << why;
    EXPECT_FALSE(vm->Alive()) << "a new mutter is not the one that made it";
    auto other = VirtualMonitor::Create({{1024, 768, 60}}, &why);
    ASSERT_TRUE(other) << why;
    ASSERT_TRUE(other->WaitListed(15000, &why)) << why;
    vm.reset();
    // The other client's monitor stays, and lives.
    auto s = CurrentState(&why);
    ASSERT_TRUE(s) << why;
    EXPECT_TRUE(s->FindMonitor(other->Connector()));
    EXPECT_TRUE(other->Alive());
    std::string said;
    EXPECT_TRUE(other->PointerMotion(10, 10, &said)) << said;
  }
  EXPECT_LE(CountEntries("/proc/self/fd"), fds + 2);
  EXPECT_LE(CountEntries("/proc/self/task"), threads);
}

// A session bus slow to answer (frozen past the owner query's wait, as on a busy machine) says
// nothing of mutter: the monitor lives on, and goes once mutter does.
TEST_F(MutterVirtualMonitorTest, ABusSlowToAnswerLeavesTheMonitorAlive) {
  if (std::getenv("QEL_TEST_GNOME_RUNTIME")) GTEST_SKIP();
  std::string why;
  auto vm = VirtualMonitor::Create({{1280, 720, 60}}, &why);
  ASSERT_TRUE(vm) << why;
  ASSERT_TRUE(vm->WaitListed(15000, &why)) << why;
  ASSERT_EQ(::kill(gnome_.busPid(), SIGSTOP), 0);
  bool alive = true;
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    alive = vm->Alive() && alive;
  }
  ::kill(gnome_.busPid(), SIGCONT);
  EXPECT_TRUE(alive) << vm->GoneWhy();
  EXPECT_TRUE(vm->Alive()) << vm->GoneWhy();
  gnome_.KillMutter();
  EXPECT_TRUE(testing_support::WaitFor([&] { return !vm->Alive(); }, 10000));
  EXPECT_EQ(vm->GoneWhy(), "the desktop's compositor (mutter) went away");
}

// A monitor made through the desktop's calls that left with its mutter, or with PipeWire, is
// forgotten, and its record says why until it joins again or is given up; one whose stream
// nothing links (no WirePlumber) is refused within a moment, saying so, and recorded too.
TEST_F(MutterVirtualMonitorTest, WhyAMonitorLeftOrNeverCameIsRecordedUntilItIsBackOrGivenUp) {
  if (std::getenv("QEL_TEST_GNOME_RUNTIME")) GTEST_SKIP();
  Display d;
  d.virtualMonitor = true;
  d.monitorId = "MONITOR\\QEL0001\\{loss}";
  d.mode = {1280, 720, 60};
  d.modes = {d.mode};
  const auto forgotten = [&] {
    return testing_support::WaitFor([&] { return !ForgetIfGone(d.monitorId).empty(); }, 10000);
  };
  std::string why;
  ASSERT_FALSE(mutter::AddDisplay(d, false).empty()) << LastError();
  EXPECT_EQ(VirtualMonitorLoss(), MonitorLoss::None);
  gnome_.KillMutter();
  EXPECT_TRUE(forgotten());
  EXPECT_EQ(VirtualMonitorLoss(), MonitorLoss::CompositorGone);
  ASSERT_TRUE(gnome_.StartMutter(&why)) << why;
  ASSERT_FALSE(mutter::AddDisplay(d, false).empty()) << LastError();
  EXPECT_EQ(VirtualMonitorLoss(), MonitorLoss::None) << "back on the desktop";
  gnome_.KillPipeWire();
  EXPECT_TRUE(forgotten());
  EXPECT_EQ(VirtualMonitorLoss(), MonitorLoss::PipeWireGone);
  ForgetLoss(d.monitorId);
  EXPECT_EQ(VirtualMonitorLoss(), MonitorLoss::None) << "given up";

  ASSERT_TRUE(gnome_.StartPipeWire(&why)) << why;
  gnome_.KillWirePlumber();
  EXPECT_TRUE(mutter::AddDisplay(d, false).empty());
  EXPECT_NE(LastError().find("never linked to mutter's: no PipeWire session manager (WirePlumber) runs"),
            std::string::npos)
      << LastError();
  EXPECT_EQ(VirtualMonitorLoss(), MonitorLoss::NoSessionManager);
  ForgetLoss(d.monitorId);
}

}  // namespace
}  // namespace platform::display::mutter

namespace platform::display::mutter {
namespace {

// The monitor takes another mode through its stream, asked here or by another process through
// the asks' file: mutter shows it at that mode and its frames come at that size.
TEST_F(MutterVirtualMonitorTest, AnotherModeIsTakenByItsStreamAndShownByMutter) {
  if (std::getenv("QEL_TEST_GNOME_RUNTIME")) GTEST_SKIP();
  std::string why;
  const std::vector<Mode> offered{{1280, 800, 60}, {1920, 1200, 60}, {2560, 1600, 60}, {1920, 1200, 50}};
  // Faster than mutter runs a virtual monitor: at 60 Hz where the size has no slower mode.
  std::vector<Mode> asked = offered;
  asked.insert(asked.end(), {{1920, 1200, 120}, {3840, 2160, 120}});
  auto vm = VirtualMonitor::Create(asked, &why);
  ASSERT_TRUE(vm) << why;
  ASSERT_TRUE(vm->WaitListed(15000, &why)) << why << "\n" << gnome_.Log();
  const std::string connector = vm->Connector();
  const uint32_t self = static_cast<uint32_t>(::getpid());
  // Every process reads what it can be shown at.
  std::vector<Mode> carried = offered;
  carried.push_back({3840, 2160, 60});
  const auto listed = OfferedModes(connector, self);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, carried);
  EXPECT_FALSE(OfferedModes(connector, self + 1));

  const auto current = [&]() -> std::string {
    const auto s = CurrentState(&why);
    const Monitor* m = s ? s->FindMonitor(connector) : nullptr;
    return m && m->Current() ? m->Current()->id : "none";
  };
  struct Case {
    Mode mode;
    bool asked;  // through the asks' file, as another process does
    const char* shown;
  };
  const Case cases[] = {
      {{1920, 1200, 60}, false, "1920x1200@60.000"},
      {{2560, 1600, 60}, true, "2560x1600@60.000"},
      {{1920, 1200, 50}, true, "1920x1200@50.000"},
      {{1280, 800, 60}, true, "1280x800@60.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const bool ok = c.asked ? AskVirtualMode(connector, self, c.mode, 8000, &why) : vm->SetMode(c.mode, &why);
    ASSERT_TRUE(ok) << why << " (shows " << current() << ")";
    EXPECT_EQ(current(), c.shown);
    // mutter paints on damage: the monitor moves until a frame of the new size came.
    std::vector<uint8_t> frame(2560 * 1600 * 4);
    uint32_t w = 0, h = 0;
    const auto resized = [&] { return vm->LatestFrame(frame.data(), 2560 * 4, 2560, 1600, &w, &h) && w == c.mode.width; };
    for (int i = 0; i < 10 && !resized(); ++i) {
      ASSERT_TRUE(Place(*vm, i % 2 == 0));
      testing_support::WaitFor(resized, 1500);
    }
    EXPECT_EQ(w, c.mode.width);
    EXPECT_EQ(h, c.mode.height);
  }
  EXPECT_FALSE(AskVirtualMode(connector, self, {1920, 1200, 120}, 8000, &why));
  EXPECT_NE(why.find("60 Hz at most"), std::string::npos) << why;
  EXPECT_EQ(current(), "1280x800@60.000");
  // New modes are offered to every process.
  vm->SetOffered({{1280, 800, 60}, {1024, 768, 60}});
  EXPECT_EQ(OfferedModes(connector, self), (std::vector<Mode>{{1280, 800, 60}, {1024, 768, 60}}));
  // An owner that is not there answers nothing.
  EXPECT_FALSE(AskVirtualMode(connector, 0, {1920, 1200, 60}, 1000, &why));
  EXPECT_TRUE(vm->Alive());
}

}  // namespace
}  // namespace platform::display::mutter

namespace platform::display::mutter {
namespace {

// The asks' file is any process's to write: what does not read as a mode is left out or refused,
// never taken.
TEST(VirtualModeAsksTest, WhatDoesNotReadAsAModeIsLeftOutOrRefused) {
  testing_support::TempEnv env;
  const uint32_t self = static_cast<uint32_t>(::getpid());
  std::vector<Mode> applied;
  VirtualModeServer server("Meta-7", {{1280, 800, 60}}, [&](const Mode& m, std::string*) {
    applied.push_back(m);
    return true;
  });
  const auto file = SystemPath("display/mutter") / "modes.json";
  const auto write = [&](const nlohmann::json& entry) {
    nlohmann::json e = entry;
    e["owner"] = self;
    WriteJson(file, {{"Meta-7", e}});
  };
  write({{"offered", {{1920, 1200, 60}, {1e30, 800, 60}, {-5, 800, 60}, "1280x800", {0, 800, 60}, {800, 1280, 60, 1}}}});
  EXPECT_EQ(OfferedModes("Meta-7", self), (std::vector<Mode>{{1920, 1200, 60}}));
  write({{"offered", "all"}});
  EXPECT_FALSE(OfferedModes("Meta-7", self));
  // Asks whose mode does not read are answered as refused; the server goes on.
  std::string why;
  for (const nlohmann::json& bad : {nlohmann::json{1e30, 1200, 60}, nlohmann::json("1920x1200"),
                                    nlohmann::json{1920, 1200, 5000}, nlohmann::json{1920, -1, 60}}) {
    SCOPED_TRACE(bad.dump());
    write({{"serial", 7}, {"mode", bad}, {"ok", "yes"}, {"why", 3}});
    ASSERT_TRUE(testing_support::WaitFor(
        [&] {
          const auto j = ReadJson(file);
          return j && j->contains("Meta-7") && (*j)["Meta-7"].value("answered", 0) == 7;
        },
        5000));
    EXPECT_FALSE((*ReadJson(file))["Meta-7"]["ok"].get<bool>());
  }
  EXPECT_TRUE(applied.empty());
  EXPECT_TRUE(AskVirtualMode("Meta-7", self, {1920, 1200, 60}, 5000, &why)) << why;
  EXPECT_EQ(applied, (std::vector<Mode>{{1920, 1200, 60}}));
}

}  // namespace
}  // namespace platform::display::mutter
