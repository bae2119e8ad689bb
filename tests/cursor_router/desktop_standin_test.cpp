// The stand-in's low-level hooks, thread message queues and timers that the router runs on.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/desktop/pointer/input_injection.h"
#include "platform/desktop/windows/layered_windows.h"
#include "platform/desktop/pointer/low_level_hooks.h"
#include "platform/desktop/windows/thread_messages.h"
#include "tests/cursor_router/router_fixture.h"

namespace {

namespace desk = platform::desktop;

// What the hook saw. RecordingHook writes it on the hook's thread and the tests read it on their
// own, so both sides hold mu. It is global because the hook is a plain function with no context
// argument.
struct Seen {
  std::mutex mu;
  std::vector<desk::MouseHookData> moves;
  uint32_t thread = 0;
};
Seen gSeen;

// Swallows every move right of x = 1000.
intptr_t RecordingHook(int code, uint32_t message, const desk::MouseHookData& data) {
  std::lock_guard lock(gSeen.mu);
  if (code == desk::kHcAction && message == desk::kWmMouseMove) {
    gSeen.moves.push_back(data);
    gSeen.thread = desk::GetCurrentThreadId();
  }
  // Non-zero swallows the move: x = 1500 gives 1 and the pointer stays put, while x = 500 or
  // exactly 1000 gives 0 and passes. Swallowed moves have already been recorded above, so they
  // count in Calls().
  return data.x > 1000 ? 1 : 0;
}

// A thread that installs the hook and runs its message loop until told to quit.
class HookLoop {
 public:
  // Returns only once the hook is installed and the thread's id is known, so a move made right
  // afterwards already meets the hook. With pump false the hook is installed but its thread never
  // fetches a message.
  explicit HookLoop(bool pump = true) {
    std::promise<uint32_t> ready;
    auto id = ready.get_future();
    thread_ = std::thread([this, pump, &ready] {
      desk::Message m;
      // As on Windows, the first peek gives the thread its message queue. It comes before the id
      // is handed out, so a quit posted to that id has a queue to land in.
      desk::PeekMessage(&m, false);
      hook_ = desk::SetWindowsHookEx(&RecordingHook, nullptr);
      ready.set_value(desk::GetCurrentThreadId());
      if (!pump) {
        release_.get_future().wait();
      } else {
        // The body is empty because fetching messages is what lets the hook be called on this
        // thread. The quit message makes GetMessage return false and ends the loop.
        while (desk::GetMessage(&m)) {
        }
      }
      desk::UnhookWindowsHookEx(hook_);
    });
    id_ = id.get();
  }
  // Wakes the thread whichever way it waits: release_ for the one that does not pump, the quit
  // message for the one that does. The join must come last, since the thread still uses hook_ and
  // release_ until it has unhooked.
  ~HookLoop() {
    release_.set_value();
    desk::PostThreadMessage(id_, desk::kWmQuit, 0, 0);
    thread_.join();
  }
  uint32_t id() const { return id_; }

 private:
  std::thread thread_;
  uint32_t id_ = 0;
  desk::HookHandle hook_ = 0;
  std::promise<void> release_;
};

class DesktopStandIn : public router_test::RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    // gSeen outlives each test, so the moves of the previous one are dropped here.
    std::lock_guard lock(gSeen.mu);
    gSeen.moves.clear();
    gSeen.thread = 0;
  }
  static size_t Calls() {
    std::lock_guard lock(gSeen.mu);
    return gSeen.moves.size();
  }
};

TEST_F(DesktopStandIn, DeviceMovesWaitForTheHookOnItsThreadAndSetCursorPosBypassesIt) {
  HookLoop loop;
  desk::SetCursorPos(10, 10);
  EXPECT_TRUE(desk::DeviceMouseMove(500, 20, 0x1234));
  EXPECT_EQ(Pointer(), std::make_pair(500, 20));
  EXPECT_FALSE(desk::DeviceMouseMove(1500, 20));
  EXPECT_EQ(Pointer(), std::make_pair(500, 20));  // swallowed
  ASSERT_EQ(Calls(), 2u);
  {
    // The inner scope gives the lock back before Calls() below takes the same non-recursive mutex.
    std::lock_guard lock(gSeen.mu);
    EXPECT_EQ(gSeen.thread, loop.id());
    EXPECT_EQ(gSeen.moves[0].extraInfo, 0x1234u);
  }
  EXPECT_TRUE(desk::SetCursorPos(1500, 30));
  EXPECT_EQ(Pointer(), std::make_pair(1500, 30));
  EXPECT_EQ(Calls(), 2u);
}

TEST_F(DesktopStandIn, AHookThatDoesNotAnswerIsSkippedAfterTheTimeOut) {
  desk::SetLowLevelHooksTimeout(50);
  HookLoop stuck(false);
  desk::SetCursorPos(10, 10);
  EXPECT_TRUE(desk::DeviceMouseMove(1500, 20));  // would be swallowed, but nobody answers
  EXPECT_EQ(Pointer(), std::make_pair(1500, 20));
  EXPECT_EQ(Calls(), 0u);
}

TEST_F(DesktopStandIn, MovesStayInsideTheClipAndTheDesktop) {
  platform::display::Rect clip{100, 100, 200, 200};
  ASSERT_TRUE(desk::ClipCursor(&clip));
  platform::display::Rect got;
  ASSERT_TRUE(desk::GetClipCursor(&got));
  EXPECT_EQ(got.right, 200);
  desk::DeviceMouseMove(500, 5);
  // The clip's right edge is exclusive: x = 500 is held at 200 - 1 = 199, and y = 5 is raised to
  // the top, 100.
  EXPECT_EQ(Pointer(), std::make_pair(199, 100));
  desk::SetCursorPos(0, 0);
  EXPECT_EQ(Pointer(), std::make_pair(100, 100));
  // Null lifts the clip, and the clip read back is then the whole desktop, 3200 by 1080.
  desk::ClipCursor(nullptr);
  ASSERT_TRUE(desk::GetClipCursor(&got));
  EXPECT_EQ(got.left, 0);
  EXPECT_EQ(got.right, 3200);
  EXPECT_EQ(got.bottom, 1080);
  desk::DeviceMouseMove(5000, -5);
  EXPECT_EQ(Pointer(), std::make_pair(3199, 0));
}

TEST_F(DesktopStandIn, TouchAndInjectedMovesReachTheHookWithTheirMarks) {
  HookLoop loop;
  desk::ResetInjection();
  ASSERT_TRUE(desk::InitializeTouchInjection(1, desk::kFeedbackDefault));
  desk::TouchInfo touch;
  touch.pointer = {desk::kPointerTypeTouch, 0, desk::kPointerFlagDown | desk::kPointerFlagInContact, 300, 40};
  ASSERT_TRUE(desk::InjectTouchInput(&touch, 1));
  desk::MouseInput in;
  // Without an absolute flag dx is relative: the touch left the pointer at x = 300, so the hook
  // sees 305.
  in.dx = 5;
  in.flags = desk::kMouseEventMove;
  in.extraInfo = 77;
  ASSERT_EQ(desk::SendInput({in}), 1u);
  desk::ResetInjection();
  // Declared after loop, so it is released before HookLoop's destructor joins the hook's thread.
  std::lock_guard lock(gSeen.mu);
  ASSERT_EQ(gSeen.moves.size(), 2u);
  EXPECT_EQ(gSeen.moves[0].extraInfo & 0xFFFFFF00u, 0xFF515700u);
  EXPECT_EQ(gSeen.moves[0].flags & desk::kLlmhfInjected, desk::kLlmhfInjected);
  EXPECT_EQ(gSeen.moves[1].x, 305);
  EXPECT_EQ(gSeen.moves[1].extraInfo, 77u);
}

TEST_F(DesktopStandIn, ThreadTimersRunOnTheTestClockAndCoalesce) {
  std::atomic<int> timers{0};
  std::atomic<int> posted{0};
  std::promise<uint32_t> ready;
  auto id = ready.get_future();
  std::thread t([&] {
    desk::Message m;
    desk::PeekMessage(&m, false);
    const uintptr_t timer = desk::SetTimer(0, 0, 1000);
    // Handed out only after SetTimer, so the timer is already running when the test first advances
    // the clock.
    ready.set_value(desk::GetCurrentThreadId());
    while (desk::GetMessage(&m)) {
      if (m.message == desk::kWmTimer && m.wParam == timer) ++timers;
      if (m.message == desk::kWmApp + 1) ++posted;
    }
  });
  const uint32_t tid = id.get();
  ASSERT_TRUE(desk::WaitForThreadIdle(tid, 2000));
  desk::AdvanceTickClock(999);
  // Each advance is followed by a wait for the thread to go idle, otherwise the counters could be
  // read before it has handled the message.
  ASSERT_TRUE(desk::WaitForThreadIdle(tid, 2000));
  EXPECT_EQ(timers.load(), 0);
  // 999 + 1 = 1000 ms completes the first period.
  desk::AdvanceTickClock(1);
  ASSERT_TRUE(desk::WaitForThreadIdle(tid, 2000));
  EXPECT_EQ(timers.load(), 1);
  desk::AdvanceTickClock(5000);  // late: one message
  ASSERT_TRUE(desk::WaitForThreadIdle(tid, 2000));
  EXPECT_EQ(timers.load(), 2);
  ASSERT_TRUE(desk::PostThreadMessage(tid, desk::kWmApp + 1, 0, 0));
  ASSERT_TRUE(desk::WaitForThreadIdle(tid, 2000));
  EXPECT_EQ(posted.load(), 1);
  ASSERT_TRUE(desk::PostThreadMessage(tid, desk::kWmQuit, 0, 0));
  t.join();
  EXPECT_FALSE(desk::PostThreadMessage(tid, desk::kWmApp + 1, 0, 0));  // the thread has ended
  EXPECT_FALSE(desk::WaitForThreadIdle(tid, 10));
}

TEST_F(DesktopStandIn, EachDisplayHasAWorkAreaWithoutItsTaskbarBand) {
  desk::MonitorInfo info;
  // x = -50 lies left of the desktop, so the nearest display is the primary one.
  const std::string primary = desk::MonitorFromPointNearest(-50, 500);
  ASSERT_TRUE(desk::GetMonitorInfo(primary, &info));
  EXPECT_TRUE(info.primary);
  EXPECT_EQ(info.work.bottom, 1080);
  desk::SetTaskbarBand(primary, desk::kEdgeBottom, 48);
  ASSERT_TRUE(desk::GetMonitorInfo(primary, &info));
  EXPECT_EQ(info.monitor.bottom, 1080);
  // The band comes off the work area only: 1080 - 48 = 1032, while the monitor's own rectangle
  // keeps its 1080.
  EXPECT_EQ(info.work.bottom, 1032);
  const std::string tablet = desk::MonitorFromPointNearest(3300, 900);  // beyond its corner
  ASSERT_TRUE(desk::GetMonitorInfo(tablet, &info));
  EXPECT_EQ(info.monitor.left, 1920);
  EXPECT_EQ(info.work.right, 3200);
  desk::SetTaskbarBand(primary, desk::kEdgeBottom, 0);
  ASSERT_TRUE(desk::GetMonitorInfo(primary, &info));
  EXPECT_EQ(info.work.bottom, 1080);
  EXPECT_FALSE(desk::GetMonitorInfo("\\\\.\\DISPLAY9", &info));
}

}  // namespace
