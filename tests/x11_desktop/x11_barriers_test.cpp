// Low-level mouse hooks on a real X server (a private Xorg with the dummy driver, two outputs
// side by side): a device move across the shared edge reaches the hooks before it happens,
// and goes on, stops at the edge or ends where the hook put the pointer.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop/pointer/input_injection.h"
#include "platform/desktop/pointer/low_level_hooks.h"
#include "platform/desktop/pointer/x_barriers.h"
#include "platform/desktop/windows/thread_messages.h"
#include "platform/display/topology.h"
#include "tests/support/child_process.h"
#include "tests/support/xorg_dummy.h"

namespace {

using namespace platform::display;
namespace desk = platform::desktop;
using testing_support::WaitFor;

// kWarpAndMoveOn: a warp, and the user moves the pointer on by kMoveOn columns before the
// answer reaches the barriers; then every move passes.
enum class Answer { kPass, kSwallow, kWarp, kWarpAndMoveOn };
constexpr int kMoveOn = 7;

struct HookSide {
  std::mutex mu;
  Answer answer = Answer::kPass;
  int32_t warpX = 0, warpY = 0;
  int32_t from = 0;  // moves that end left of this column pass
  std::vector<desk::MouseHookData> moves;
  xcb_connection_t* mover = nullptr;  // the user's device, for kWarpAndMoveOn
};
HookSide gHook;

intptr_t TestHook(int code, uint32_t message, const desk::MouseHookData& data) {
  if (code != desk::kHcAction || message != desk::kWmMouseMove) return 0;
  std::lock_guard lock(gHook.mu);
  gHook.moves.push_back(data);
  if (data.x < gHook.from) return 0;
  switch (gHook.answer) {
    case Answer::kPass: return 0;
    case Answer::kSwallow: return 1;
    case Answer::kWarp: desk::SetCursorPos(gHook.warpX, gHook.warpY); return 1;
    case Answer::kWarpAndMoveOn:
      desk::SetCursorPos(gHook.warpX, gHook.warpY);
      gHook.answer = Answer::kPass;
      xcb_test_fake_input(gHook.mover, XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, XCB_NONE, kMoveOn, 0, 0);
      std::free(xcb_get_input_focus_reply(gHook.mover, xcb_get_input_focus(gHook.mover), nullptr));
      return 1;
  }
  return 0;
}

// A thread with the hook installed, pumping its messages until destroyed.
class HookLoop {
 public:
  HookLoop() {
    std::promise<uint32_t> ready;
    auto id = ready.get_future();
    thread_ = std::thread([this, &ready] {
      desk::Message m;
      desk::PeekMessage(&m, false);
      hook_ = desk::SetWindowsHookEx(&TestHook, nullptr);
      ready.set_value(desk::GetCurrentThreadId());
      while (desk::GetMessage(&m)) {
      }
      desk::UnhookWindowsHookEx(hook_);
    });
    id_ = id.get();
  }
  ~HookLoop() {
    desk::PostThreadMessage(id_, desk::kWmQuit, 0, 0);
    thread_.join();
  }

 private:
  std::thread thread_;
  uint32_t id_ = 0;
  desk::HookHandle hook_ = 0;
};

Display Second() {
  Display d;
  d.adapterId = "ROOT\\QELVDD\\0000";
  d.monitorId = "MONITOR\\QEL0001\\{0d3f4a5e-1b2c-4d5e-8f90-a1b2c3d4e5f6}";
  d.friendlyName = "QEL Tablet";
  d.mode = {1280, 800, 60};
  d.modes = {d.mode};
  d.virtualMonitor = true;
  d.ownerPid = static_cast<uint32_t>(::getpid());
  return d;
}

class X11BarriersTest : public testing_support::XorgDummyTest {
 protected:
  void SetUp() override {
    XorgDummyTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    c_ = xcb_connect(xorg_.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c_));
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    ASSERT_FALSE(AddDisplay(Second()).empty()) << LastError();
    // The first output's right edge touches the second's left one.
    for (const auto& d : Read().displays) {
      if (!d.active) continue;
      if (d.virtualMonitor) second_ = d.Bounds();
      else first_ = d.Bounds();
    }
    ASSERT_EQ(first_.right, second_.left);
    std::lock_guard lock(gHook.mu);
    gHook.answer = Answer::kPass;
    gHook.from = second_.left;
    gHook.moves.clear();
  }
  void TearDown() override {
    if (c_) xcb_disconnect(c_);
    XorgDummyTest::TearDown();
  }

  void Sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  std::pair<int, int> Pointer() {
    auto* p = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
    const std::pair<int, int> at = p ? std::pair<int, int>{p->root_x, p->root_y} : std::pair<int, int>{-1, -1};
    std::free(p);
    return at;
  }
  void Warp(int x, int y) {
    xcb_warp_pointer(c_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<int16_t>(x), static_cast<int16_t>(y));
    Sync();
  }
  // A relative device move through XTest.
  void Motion(int dx, int dy) {
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, XCB_NONE, static_cast<int16_t>(dx),
                        static_cast<int16_t>(dy), 0);
    Sync();
  }
  // The pointer comes to rest at (x, y) by a device move from 10 columns before it, and the
  // hook has heard of it: the barriers know where the next move starts.
  void ArriveAt(int x, int y, int from) {
    const int step = x < from ? -10 : 10;
    {
      std::lock_guard lock(gHook.mu);
      gHook.moves.clear();
    }
    Warp(x - step, y);
    Motion(step, 0);
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(gHook.mu);
      return std::any_of(gHook.moves.begin(), gHook.moves.end(),
                         [&](const desk::MouseHookData& m) { return m.x == x && m.y == y; });
    }, 5000)) << "the hook never heard of the move to " << x << "," << y;
  }
  // Moves the hook saw that end at or right of column x.
  size_t MovesBeyond(int x) {
    std::lock_guard lock(gHook.mu);
    return static_cast<size_t>(std::count_if(gHook.moves.begin(), gHook.moves.end(),
                                             [&](const desk::MouseHookData& m) { return m.x >= x; }));
  }
  size_t MovesSeen() {
    std::lock_guard lock(gHook.mu);
    return gHook.moves.size();
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  Rect first_, second_;
};

TEST_F(X11BarriersTest, AMoveAcrossTheSharedEdgeGoesOnStopsOrEndsWhereTheHookPutIt) {
  const int edge = first_.right, y = 300;
  // Relative moves, as a mouse makes them: the server stops only those at a barrier.
  struct Case {
    const char* name;
    Answer answer;
    std::pair<int, int> end;
  };
  const Case cases[] = {
      {"pass", Answer::kPass, {edge + 50, y}},
      {"swallow", Answer::kSwallow, {edge - 1, y}},
      {"warp", Answer::kWarp, {second_.left + 500, 100}},
  };
  HookLoop hook;
  ASSERT_TRUE(WaitFor([] { return desk::XBarrierCount() > 0; }, 5000)) << "no barriers";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    {
      std::lock_guard lock(gHook.mu);
      gHook.answer = k.answer;
      gHook.warpX = k.end.first;
      gHook.warpY = k.end.second;
      gHook.moves.clear();
    }
    ArriveAt(edge - 50, y, edge);
    if (HasFatalFailure()) return;
    Motion(100, 0);
    ASSERT_TRUE(WaitFor([&] { return MovesBeyond(edge) > 0; }, 5000))
        << "the hook saw no move across; pointer at " << Pointer().first << "," << Pointer().second;
    EXPECT_TRUE(WaitFor([&] { return Pointer() == k.end; }, 5000))
        << "pointer at " << Pointer().first << "," << Pointer().second;
    std::lock_guard lock(gHook.mu);
    // The move the hook saw beyond the edge: where the whole motion takes the pointer from
    // where it was (the moves before it, inside the display, were reported as they happened).
    const auto hit = std::find_if(gHook.moves.begin(), gHook.moves.end(),
                                  [&](const desk::MouseHookData& m) { return m.x >= edge; });
    ASSERT_NE(hit, gHook.moves.end());
    EXPECT_EQ(hit->x, edge - 50 + 100);
    EXPECT_EQ(hit->y, y);
    EXPECT_EQ(hit->flags, 0u);
  }

  // Synthesised input the hooks have passed crosses without the barrier asking them again.
  Warp(edge - 40, y);
  {
    std::lock_guard lock(gHook.mu);
    gHook.answer = Answer::kPass;
    gHook.moves.clear();
  }
  ASSERT_EQ(desk::SendInput(std::vector<desk::MouseInput>{{100, 0, 0, desk::kMouseEventMove}}), 1u);
  EXPECT_EQ(Pointer(), (std::pair<int, int>{edge + 60, y}));
  std::lock_guard lock(gHook.mu);
  ASSERT_EQ(std::count_if(gHook.moves.begin(), gHook.moves.end(),
                          [](const desk::MouseHookData& m) { return m.flags == desk::kLlmhfInjected; }),
            1);
  desk::ResetInjection();
}

// A move across the edge ends where it takes the pointer from where it rested, whichever way it
// crosses; a pointer already at the edge goes on from there.
TEST_F(X11BarriersTest, ACrossingEndsWhereTheMoveTakesThePointer) {
  const int edge = first_.right, y = 420;
  struct Case {
    int from, dx, want;
  };
  const Case cases[] = {
      {edge - 1, 5, edge + 4},     // on the edge already
      {edge - 20, 40, edge + 20},  // 1900 + 40 on a 1920-wide display
      {edge + 39, -40, edge - 1},  // and back from 1959
      {edge - 5, 5, edge},         // 1915 + 5
      {edge + 10, -30, edge - 20},
  };
  HookLoop hook;
  ASSERT_TRUE(WaitFor([] { return desk::XBarrierCount() > 0; }, 5000)) << "no barriers";
  {
    std::lock_guard lock(gHook.mu);
    gHook.answer = Answer::kPass;
    gHook.from = 0;
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.from) + " by " + std::to_string(k.dx));
    // The rest is reached from the side the move leaves.
    ArriveAt(k.from, y, k.dx > 0 ? k.from - 1 : k.from + 1);
    if (HasFatalFailure()) return;
    Motion(k.dx, 0);
    EXPECT_TRUE(WaitFor([&] { return Pointer() == std::pair<int, int>{k.want, y}; }, 5000))
        << "pointer at " << Pointer().first << "," << Pointer().second;
  }
}

// The user moves on while the hook decides a crossing: the server made that move before the
// barriers learn the answer, and the hook hears of it.
TEST_F(X11BarriersTest, AMoveMadeWhileTheHookDecidesACrossingReachesIt) {
  const int edge = first_.right, y = 300;
  xcb_connection_t* mover = xcb_connect(xorg_.display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(mover));
  HookLoop hook;
  ASSERT_TRUE(WaitFor([] { return desk::XBarrierCount() > 0; }, 5000)) << "no barriers";
  const std::pair<int, int> landed{second_.left + 500, 100};
  const std::pair<int, int> on{landed.first + kMoveOn, landed.second};
  ArriveAt(edge - 50, y, edge);
  {
    std::lock_guard lock(gHook.mu);
    gHook.answer = Answer::kWarpAndMoveOn;
    gHook.warpX = landed.first;
    gHook.warpY = landed.second;
    gHook.mover = mover;
    gHook.moves.clear();
  }
  Motion(100, 0);
  EXPECT_TRUE(WaitFor([&] { return Pointer() == on; }, 5000))
      << "pointer at " << Pointer().first << "," << Pointer().second;
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(gHook.mu);
    return std::any_of(gHook.moves.begin(), gHook.moves.end(),
                       [&](const desk::MouseHookData& m) { return m.x == on.first && m.y == on.second; });
  }, 5000)) << "the hook never heard of the move on to " << on.first << "," << on.second;
  {
    std::lock_guard lock(gHook.mu);
    gHook.mover = nullptr;
  }
  xcb_disconnect(mover);
}

// Moves that stay inside a display meet no barrier: the hooks hear of each after the server made
// it, at the pointer's new place, and cannot hold it.
TEST_F(X11BarriersTest, MovesInsideADisplayReachTheHooksAfterTheFact) {
  HookLoop hook;
  ASSERT_TRUE(WaitFor([] { return desk::XBarrierCount() > 0; }, 5000)) << "no barriers";
  {
    std::lock_guard lock(gHook.mu);
    gHook.answer = Answer::kSwallow;
    gHook.from = 0;
  }
  for (const int dx : {30, -70}) {
    Warp(500, 400);
    const auto to = std::pair<int, int>{500 + dx, 400};
    Motion(dx, 0);
    EXPECT_TRUE(WaitFor([&] { return Pointer() == to; }, 5000));
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard lock(gHook.mu);
      return std::any_of(gHook.moves.begin(), gHook.moves.end(),
                         [&](const desk::MouseHookData& m) { return m.x == to.first && m.y == to.second; });
    }, 5000)) << "the hook never heard of the move to " << to.first;
  }
}

TEST_F(X11BarriersTest, WithoutAHookThereAreNoBarriers) {
  { HookLoop hook; ASSERT_TRUE(WaitFor([] { return desk::XBarrierCount() > 0; }, 5000)); }
  EXPECT_TRUE(WaitFor([] { return desk::XBarrierCount() == 0; }, 5000));
  Warp(first_.right - 40, 300);
  Motion(100, 0);
  EXPECT_TRUE(WaitFor([&] { return Pointer() == std::pair<int, int>{first_.right + 60, 300}; }, 5000))
      << "pointer at " << Pointer().first << "," << Pointer().second;
  EXPECT_EQ(MovesSeen(), 0u);
}

}  // namespace
