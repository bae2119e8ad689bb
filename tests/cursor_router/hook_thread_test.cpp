// The router end to end on the stand-in desktop: device moves through the hook on the hook
// thread, the injector's moves, suspension, the watchdog, the statistics line and stopping.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <thread>

#include "host/input/injected_input_tag.h"
#include "platform/desktop/pointer/input_injection.h"
#include "platform/desktop/windows/window_system.h"
#include "tests/cursor_router/router_fixture.h"
#include "tests/support/child_process.h"

namespace {

using host::PassReason;
namespace desk = platform::desktop;

class HookThreadTest : public router_test::RouterTest {
 protected:
  static std::vector<host::CursorZone> Desk() { return {router_test::Primary(), router_test::Tablet()}; }
  // A device move from (fromX, fromY) to one pixel right; where the pointer ends.
  static std::pair<int32_t, int32_t> MoveRight(int32_t fromX, int32_t fromY, uint64_t extraInfo = 0) {
    desk::SetCursorPos(fromX, fromY);
    desk::DeviceMouseMove(fromX + 1, fromY, extraInfo);
    return Pointer();
  }
};

TEST_F(HookThreadTest, NoHookBeforeARouterLayoutOfTwoZones) {
  State().SetEnabled(true);
  ASSERT_TRUE(Idle());
  EXPECT_FALSE(State().HookInstalled());
  State().ApplyLayout(host::CursorRouterState::MakeLayout({router_test::Primary()}));
  ASSERT_TRUE(Idle());
  EXPECT_FALSE(State().HookInstalled());
  EXPECT_EQ(desk::InstalledMouseHookCount(), 0);
  State().ApplyLayout(host::CursorRouterState::MakeLayout(Desk()));
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(State().HookInstalled());
  EXPECT_EQ(CountLines("install hook -> OK (err 0)"), 1);
}

// A system that refuses the hook: the router is off, said once however many layouts ask again,
// and on once the hook is given. (GNOME's desktop has none, and is not asked.)
TEST_F(HookThreadTest, ARefusedHookIsSaidOnce) {
  desk::RefuseMouseHooks(5);
  State().SetEnabled(true);
  for (int i = 0; i < 3; ++i) {
    State().ApplyLayout(host::CursorRouterState::MakeLayout(Desk()));
    ASSERT_TRUE(Idle());
  }
  EXPECT_FALSE(State().HookInstalled());
  EXPECT_EQ(MoveRight(1919, 600), std::make_pair(1920, 600));  // as the system moves it
  EXPECT_EQ(CountLines("install hook -> FAIL (err 5)"), 1);
  EXPECT_EQ(CountLines("router off: the system refuses the pointer hook"), 1);
  desk::RefuseMouseHooks(0);
  State().ApplyLayout(host::CursorRouterState::MakeLayout(Desk()));
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(State().HookInstalled());
  EXPECT_EQ(MoveRight(1919, 600), std::make_pair(1920, 669));
}

// The hook delays every pointer move of the desktop: its thread runs raised where the process may
// raise it (as root here, or through RealtimeKit), and says what it got.
TEST_F(HookThreadTest, TheHookThreadRunsAtTheHighestPriority) {
  State().SetEnabled(true);
  State().ApplyLayout(host::CursorRouterState::MakeLayout(Desk()));
  ASSERT_TRUE(Idle());
  ASSERT_TRUE(testing_support::WaitFor([&] { return CountLines("hook thread priority: ") >= 1; }, 10000));
  // The hook's threads (a reinstalled hook has a new one, raised once it let its starter go).
  const auto hooks = [] {
    std::vector<pid_t> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream in(task.path() / "comm");
      std::string name;
      std::getline(in, name);
      if (name == "qel-cursor-hook") ids.push_back(static_cast<pid_t>(std::stoi(task.path().filename().string())));
    }
    return ids;
  };
  ASSERT_FALSE(hooks().empty()) << "no thread named qel-cursor-hook";
  if (::geteuid() != 0) GTEST_SKIP() << "only root raises its own threads without RealtimeKit";
  std::string seen;
  const auto raised = [&] {
    seen.clear();
    for (const pid_t hook : hooks()) {
      const int policy = ::sched_getscheduler(hook) & ~SCHED_RESET_ON_FORK;
      errno = 0;
      const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(hook));
      seen += "policy " + std::to_string(policy) + ", nice " + std::to_string(nice) + "; ";
      if (!(policy == SCHED_RR || policy == SCHED_FIFO || (errno == 0 && nice < 0))) return false;
    }
    return true;
  };
  EXPECT_TRUE(testing_support::WaitFor(raised, 10000)) << seen;
}

TEST_F(HookThreadTest, ThePointerCrossesWhereTheScreensMeetOnTheDesk) {
  StartRouting(Desk());
  EXPECT_EQ(MoveRight(1919, 600), std::make_pair(1920, 669));
  EXPECT_EQ(MoveRight(1919, 1000), std::make_pair(1920, 799));  // onto the tablet's last row

  desk::SetKeyDown(desk::kVkControl, true);
  EXPECT_EQ(MoveRight(1919, 600), std::make_pair(1920, 600));
  desk::SetKeyDown(desk::kVkControl, false);

  State().SetEasyCursor(false);
  EXPECT_EQ(MoveRight(1919, 1000), std::make_pair(1919, 1000));  // a wall

  // The injector's moves carry the tag and pass.
  desk::SetCursorPos(1919, 600);
  desk::MouseInput in;
  in.dx = 1;
  in.flags = desk::kMouseEventMove;
  in.extraInfo = host::InjectedInputTag;
  ASSERT_EQ(desk::SendInput({in}), 1u);
  EXPECT_EQ(Pointer(), std::make_pair(1920, 600));

  const host::RouterStats s = State().Stats();
  EXPECT_EQ(s.events, 5u);
  EXPECT_EQ(s.crosses, 1u);
  EXPECT_EQ(s.easyCrosses, 1u);
  EXPECT_EQ(s.walls, 1u);
  EXPECT_EQ(s.pass[static_cast<int>(PassReason::kCtrl)], 1u);
  EXPECT_EQ(s.pass[static_cast<int>(PassReason::kTag)], 1u);

  // Display alignment off: the hook goes and the pointer follows the pixel arrangement.
  State().SetEnabled(false);
  ASSERT_TRUE(Idle());
  EXPECT_FALSE(State().HookInstalled());
  EXPECT_EQ(MoveRight(1919, 600), std::make_pair(1920, 600));
  EXPECT_EQ(State().Stats().events, 5u);
  EXPECT_EQ(CountLines("uninstall hook"), 1);
}

TEST_F(HookThreadTest, ADisplayChangeSuspendsRoutingUntilTheNextLayout) {
  StartRouting(Desk());
  State().SuspendForDisplayChange();
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(State().HookInstalled());
  EXPECT_EQ(MoveRight(1919, 600), std::make_pair(1920, 600));
  EXPECT_EQ(Passed(PassReason::kDisabled), 1u);
  EXPECT_EQ(CountLines("suspend (WM_DISPLAYCHANGE)"), 1);

  State().ApplyLayout(host::CursorRouterState::MakeLayout(Desk()));
  ASSERT_TRUE(Idle());
  EXPECT_EQ(MoveRight(1919, 600), std::make_pair(1920, 669));
}

TEST_F(HookThreadTest, ASilentlyDroppedHookIsReinstalledAtTheNextTickAtMostEveryFiveSeconds) {
  StartRouting(Desk());
  desk::DropMouseHooksSilently();
  EXPECT_EQ(MoveRight(1919, 600), std::make_pair(1920, 600));  // nobody routes it
  ASSERT_TRUE(Tick());
  EXPECT_EQ(desk::InstalledMouseHookCount(), 1);
  EXPECT_EQ(State().Stats().reinstalls, 1u);
  EXPECT_EQ(CountLines("watchdog: hook im lang ma con tro doi -> cai lai"), 1);
  EXPECT_EQ(CountLines("install hook -> OK"), 2);
  EXPECT_EQ(MoveRight(1919, 600), std::make_pair(1920, 669));

  // Dropped again within five seconds: left alone until they have passed.
  desk::DropMouseHooksSilently();
  for (int i = 0; i < 4; ++i) {
    MoveRight(100 + i, 100);
    ASSERT_TRUE(Tick());
    EXPECT_EQ(desk::InstalledMouseHookCount(), 0) << i;
  }
  MoveRight(200, 100);
  ASSERT_TRUE(Tick());  // 5 s passed: not yet more than 5
  EXPECT_EQ(desk::InstalledMouseHookCount(), 0);
  MoveRight(300, 100);
  ASSERT_TRUE(Tick());
  EXPECT_EQ(desk::InstalledMouseHookCount(), 1);
  EXPECT_EQ(State().Stats().reinstalls, 2u);
}

TEST_F(HookThreadTest, AStatisticsLineEveryTenSecondsWhenMovesArrived) {
  StartRouting(Desk());
  MoveRight(1919, 600);
  MoveRight(100, 100);
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(Tick());
  EXPECT_EQ(CountLines("stats "), 0);
  ASSERT_TRUE(Tick());
  ASSERT_EQ(CountLines("stats "), 1);
  EXPECT_EQ(CountLines("stats events=2 crosses=1 walls=0 maxCb="), 1);
  std::string line;
  for (const auto& l : LogLines())
    if (l.rfind("stats ", 0) == 0) line = l;
  EXPECT_NE(line.find("us pass: disabled=0 nolayout=0 nozone=0 inside=1 touch=0 tag=0 ctrl=0 hidden=0 clip=0 "
                      "jump=0 outer=0"),
            std::string::npos)
      << line;
  // No moves since: no line; moves but no hook: no line either.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Tick());
  EXPECT_EQ(CountLines("stats "), 1);
  State().SetEnabled(false);
  ASSERT_TRUE(Idle());
  State().RouteMouseMove({5, 5, 0, 0, 0});
  State().Counters().events.fetch_add(1);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Tick());
  EXPECT_EQ(CountLines("stats "), 1);
}

TEST_F(HookThreadTest, StoppingWhileMovesWaitForTheHookThreadDoesNotWedge) {
  StartRouting(Desk());
  std::atomic<bool> stop{false};
  std::atomic<int> moves{0};
  std::thread mover([&] {
    while (!stop.load()) {
      desk::DeviceMouseMove(1920, 600);
      desk::SetCursorPos(1919, 600);
      ++moves;
    }
  });
  while (moves.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  State().StopHookThread();
  EXPECT_EQ(State().HookThreadId(), 0u);
  EXPECT_FALSE(State().HookInstalled());
  const int after = moves.load();
  while (moves.load() < after + 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop.store(true);
  mover.join();
  EXPECT_EQ(desk::InstalledMouseHookCount(), 0);

  // A later start serves again.
  StartRouting(Desk());
  EXPECT_EQ(MoveRight(1919, 600), std::make_pair(1920, 669));
}

TEST_F(HookThreadTest, AStopThatOvertakesTheStartWins) {
  for (int i = 0; i < 20; ++i) {
    State().EnsureHookThread();
    State().StopHookThread();
    EXPECT_EQ(State().HookThreadId(), 0u);
  }
}

}  // namespace
