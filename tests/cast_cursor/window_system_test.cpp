// The stand-in window system: windows shared between processes, and a low-level mouse hook
// that runs on its installing thread only when that thread pumps.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/desktop/windows/window_system.h"
#include "platform/display/topology.h"
#include "tests/gpu/fork_child.h"
#include "tests/support/temp_root.h"

namespace desk = platform::desktop;
namespace display = platform::display;

namespace {

class WindowSystemTest : public TempRootTest {};

TEST_F(WindowSystemTest, WindowsAreFoundByClassInCreationOrderAcrossProcesses) {
  // The child has exited before the parent looks, so the windows must outlive the process that
  // made them. The Progman between the two taskbars makes the search step over another class.
  pid_t child = gpu_test::ForkChild([] {
    desk::CreateWindow("Shell_SecondaryTrayWnd", {0, 0, 10, 10}, true);
    desk::CreateWindow("Progman", {0, 0, 1920, 1080}, true);
    auto second = desk::CreateWindow("Shell_SecondaryTrayWnd", {1, 2, 3, 4}, false);
    desk::SetForegroundWindow(second);
    desk::SetMoveSizeLoop(second, true);
    return 0;
  });
  // Waits for the child to end; 0 is the lambda's return value, so all the windows exist from here
  // on.
  ASSERT_EQ(gpu_test::Reap(child), 0);

  auto first = desk::FindWindow("Shell_SecondaryTrayWnd");
  auto second = desk::FindWindowEx(first, "Shell_SecondaryTrayWnd");
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  // The search continues after the given handle and gives 0 when no further window of the class
  // follows.
  EXPECT_EQ(desk::FindWindowEx(second, "Shell_SecondaryTrayWnd"), 0u);
  EXPECT_TRUE(desk::IsWindowVisible(first));
  EXPECT_FALSE(desk::IsWindowVisible(second));
  display::Rect r;
  ASSERT_TRUE(desk::GetWindowRect(second, &r));
  EXPECT_EQ(r.left + r.top + r.right + r.bottom, 1 + 2 + 3 + 4);
  // The second window is hidden, yet it still holds the foreground given to it in the child.
  EXPECT_EQ(desk::GetForegroundWindow(), second);
  uint32_t flags = 0;
  ASSERT_TRUE(desk::GetGuiThreadInfo(second, &flags));
  EXPECT_EQ(flags, desk::kGuiInMoveSize);

  // Destroying the foreground window leaves no foreground at all, and the old handle then fails in
  // every call below instead of reaching another window.
  ASSERT_TRUE(desk::DestroyWindow(second));
  EXPECT_EQ(desk::GetForegroundWindow(), 0u);
  EXPECT_FALSE(desk::GetWindowRect(second, &r));
  EXPECT_FALSE(desk::IsWindowVisible(second));
  EXPECT_FALSE(desk::GetGuiThreadInfo(second, &flags));
  EXPECT_FALSE(desk::ShowWindow(second, true));
  EXPECT_EQ(desk::FindWindow("Nothing"), 0u);
}

TEST_F(WindowSystemTest, HookRunsOnItsThreadOnlyWhenItPumps) {
  // Needs no lock, because the hook's callback runs only on this thread, the one that installs it.
  std::vector<std::pair<std::thread::id, desk::MouseHookData>> calls;
  int error = -1;
  auto hook = desk::MouseHook::Install(
      [&](int code, uint32_t msg, const desk::MouseHookData& d) {
        EXPECT_EQ(code, desk::kHcAction);
        EXPECT_EQ(msg, desk::kWmMouseMove);
        calls.emplace_back(std::this_thread::get_id(), d);
      },
      &error);
  ASSERT_NE(hook, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_FALSE(desk::InputPending());
  // With no objects and a timeout of 0 this only looks for input and returns at once.
  EXPECT_EQ(desk::MsgWaitForMultipleObjects({}, 0), platform::WAIT_TIMEOUT);

  std::thread other([] {
    display::MoveCursor(10, 20);
    EXPECT_EQ(desk::PumpMessages(), 0);  // not this thread's hook
    display::MoveCursor(30, 40);
  });
  other.join();
  // Both moves are still waiting for this thread; the other thread's pump neither ran the hook nor
  // used them up.
  EXPECT_TRUE(calls.empty());

  platform::Event never(false, false);
  // Input is reported as the index just past the objects, so 1 with a single object. The event is
  // never set, so only the moves made before the call can end this endless wait.
  EXPECT_EQ(desk::MsgWaitForMultipleObjects({&never}, platform::INFINITE), platform::WAIT_OBJECT_0 + 1);
  EXPECT_EQ(desk::PumpMessages(), 1);  // the two moves arrive as the latest position
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, std::this_thread::get_id());
  EXPECT_EQ(calls[0].second.x, 30);
  EXPECT_EQ(calls[0].second.y, 40);
  EXPECT_EQ(desk::PumpMessages(), 0);

  // A signalled object comes before input.
  platform::Event set(false, true);
  display::MoveCursor(1, 1);
  // The new move is pending as well, so a result of WAIT_OBJECT_0 rather than one more shows which
  // of the two wins.
  EXPECT_EQ(desk::MsgWaitForMultipleObjects({&set}, 0), platform::WAIT_OBJECT_0);

  // Removing the hook also discards the move to (1, 1) that was still waiting, so nothing is left
  // to pump and the count of calls stays at 1.
  hook.reset();
  EXPECT_FALSE(desk::InputPending());
  EXPECT_EQ(desk::PumpMessages(), 0);
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(WindowSystemTest, AWaitWhileThePointerStandsEndsOnAPostAMoveOrItsObject) {
  std::vector<uint32_t> messages;
  auto hook = desk::MouseHook::Install([&](int, uint32_t msg, const desk::MouseHookData&) { messages.push_back(msg); },
                                       nullptr);
  ASSERT_NE(hook, nullptr);
  platform::Event object(false, false);
  // Each from another thread, after the waiting thread has stood still a while.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"post", [] { desk::PostMouseEvent(desk::kWmLButtonDown, desk::MouseHookData{5, 5}); }},
      {"move", [] { display::MoveCursor(300, 200); }},
      {"object", [&] { object.Set(); }},
  };
  for (const auto& [name, act] : cases) {
    SCOPED_TRACE(name);
    // Lets the pointer rest first. The other thread then holds back another 100 ms, which gives
    // this one time to be inside the wait when the event comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      act();
    });
    const uint32_t r = desk::MsgWaitForMultipleObjects({&object}, platform::INFINITE);
    other.join();
    // The object has index 0; the post and the move are both input and come back as index 1.
    EXPECT_EQ(r, std::string(name) == "object" ? platform::WAIT_OBJECT_0 : platform::WAIT_OBJECT_0 + 1);
    // Uses up this case's input, which would otherwise end the next case's wait at once.
    desk::PumpMessages();
  }
  // The object case adds no message, so just the button and the move are left, in the order of the
  // cases.
  EXPECT_EQ(messages, (std::vector<uint32_t>{desk::kWmLButtonDown, desk::kWmMouseMove}));
}

TEST_F(WindowSystemTest, RefusedHooksAndCursorInfo) {
  // The refusal stays in force until it is set back to 0, and its number is what a failed Install
  // returns through `error`.
  desk::RefuseMouseHooks(5);
  int error = 0;
  EXPECT_EQ(desk::MouseHook::Install([](int, uint32_t, const desk::MouseHookData&) {}, &error), nullptr);
  EXPECT_EQ(error, 5);
  desk::RefuseMouseHooks(0);
  EXPECT_NE(desk::MouseHook::Install([](int, uint32_t, const desk::MouseHookData&) {}, &error), nullptr);

  display::MoveCursor(7, 8);
  desk::CursorInfo info;
  ASSERT_TRUE(desk::GetCursorInfo(&info));
  EXPECT_EQ(info.flags, desk::kCursorShowing);
  EXPECT_NE(info.cursor, 0u);
  EXPECT_EQ(info.x, 7);
  EXPECT_EQ(info.y, 8);
  // Hiding the cursor does not make the query fail; it still returns true and only the flags drop
  // to 0.
  display::ShowCursor(false);
  ASSERT_TRUE(desk::GetCursorInfo(&info));
  EXPECT_EQ(info.flags, 0u);
}

}  // namespace
