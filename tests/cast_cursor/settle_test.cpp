// Desktop settle detection against the stand-in's shell windows, on a manual clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/cast/cursor/desktop_settle.h"
#include "platform/desktop/windows/window_system.h"
#include "tests/support/temp_root.h"

namespace desk = platform::desktop;
using platform::display::Rect;

namespace {

// Step takes its times in microseconds while the tests think in milliseconds, so each time is
// multiplied by this before it goes in.
constexpr int64_t kMs = 1000;

// A frame source driven by the test. A test sets the three fields before a Step and they hold
// until it changes them, so a constant value acts like the same report from each frame. The fixed
// place and size describe the same area as kMonitor: 1920 + 1280 = 3200 and 0 + 800 = 800.
struct FakeFrames : host::ISettleSource {
  bool FrameWasUpdated() const override { return updated; }
  int DirtyPercent() const override { return dirty; }
  int BlackEdgePercent() const override { return black; }
  int32_t DesktopLeft() const override { return 1920; }
  int32_t DesktopTop() const override { return 0; }
  int32_t DesktopWidth() const override { return 1280; }
  int32_t DesktopHeight() const override { return 800; }
  bool updated = false;
  int dirty = 0, black = 0;
};

// Given as left, top, right, bottom. It must stay equal to the area FakeFrames reports, since
// windows are placed by one and judged by the other.
const Rect kMonitor{1920, 0, 3200, 800};

class DesktopSettleTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    // This value is shared by the whole process. A 1 left over from an earlier test would make the
    // next one wait for a taskbar, so it is put back both before and after each test.
    host::SecondaryTaskbarSeen = -1;
  }
  void TearDown() override {
    host::SecondaryTaskbarSeen = -1;
    TempRootTest::TearDown();
  }
  host::DesktopSettle Make(bool clientRotates) {
    // The logger captures the fixture, so every object made in one test writes into the same logs.
    // A test that looks for a second settle line therefore clears logs first.
    return host::DesktopSettle(clientRotates, [this](const std::string& l) { logs.push_back(l); });
  }
  // Steps every `every` ms (a new frame when fresh() says so) until settled; the settle time.
  template <typename F>
  int64_t RunUntilSettled(host::DesktopSettle& s, int64_t every, F before, int64_t limit = 5000) {
    // The first Step falls at t = 0 and the result is the time of the first Step that returns
    // false, so it is a multiple of `every`. before(t) runs ahead of the Step, which lets a window
    // change made at t be seen at that same t.
    for (int64_t t = 0; t <= limit; t += every) {
      before(t);
      if (!s.Step(0, t0 + (base + t) * kMs, frames)) return t;
    }
    // Past the limit without settling; no real settle time is negative, so the comparison in the
    // test fails.
    return -1;
  }
  std::string SettleLine() const {
    // Finds the first settle line only, and gives an empty string when there is none.
    auto it = std::find_if(logs.begin(), logs.end(), [](const std::string& l) { return l.starts_with("Desktop on dinh"); });
    return it == logs.end() ? "" : *it;
  }

  FakeFrames frames;
  std::vector<std::string> logs;
  const int64_t t0 = 50000 * kMs;
  int64_t base = 0;  // ms added to every run's times
};

TEST_F(DesktopSettleTest, NoShellWindowSettles80msAfterTheFirstIteration) {
  auto s = Make(true);
  EXPECT_TRUE(s.Settling());
  // With no shell window to wait for, the shell counts as ready at 0 ms and 80 quiet milliseconds
  // follow, which is why the line reads "shell 0 ms".
  EXPECT_EQ(RunUntilSettled(s, 10, [](int64_t) {}), 80);
  EXPECT_EQ(SettleLine(), "Desktop on dinh sau 80 ms (bat dau phien, shell xong, shell 0 ms)");
  EXPECT_EQ(host::SecondaryTaskbarSeen.load(), 0);
}

TEST_F(DesktopSettleTest, FirstFrameAfterTheShellCoversTheMonitorEndsIt30msLater) {
  // Only 80 of the monitor's 1280 pixels are covered at first, so the shell is not ready until the
  // resize at t = 100.
  auto progman = desk::CreateWindow("Progman", {1920, 0, 2000, 800}, true);
  auto s = Make(true);
  int64_t settled = RunUntilSettled(s, 10, [&](int64_t t) {
    if (t == 100) desk::SetWindowRect(progman, {0, 0, 3200, 800});
    // Just the step at 140 carries an update. Counted from it, the end is 140 + 30 = 170; without
    // a frame it would be 100 + 80 = 180, so the result tells the two rules apart.
    frames.updated = t == 140;
    frames.dirty = 50;
  });
  EXPECT_EQ(settled, 170);
  EXPECT_EQ(SettleLine(), "Desktop on dinh sau 170 ms (bat dau phien, shell xong, shell 100 ms)");
}

TEST_F(DesktopSettleTest, ContinuousAnimationSettlesAtTheThirtiethBigUpdate) {
  // This window lies wholly on another monitor, so the shell never becomes ready and the line
  // shows "shell -1 ms".
  desk::CreateWindow("Progman", {0, 0, 100, 100}, true);
  auto s = Make(true);
  frames.updated = true;
  frames.dirty = 12;
  // The step at t = 0 already counts as the first update, so the thirtieth comes 29 intervals
  // later, at 464 ms.
  EXPECT_EQ(RunUntilSettled(s, 16, [](int64_t) {}), 29 * 16);
  EXPECT_EQ(SettleLine(), "Desktop on dinh sau 464 ms (bat dau phien, hoat anh lien tuc, shell -1 ms)");

  // Updates more than 25 ms apart never make a run.
  logs.clear();
  auto slow = Make(true);
  // At 26 ms apart the run of updates keeps starting over, which leaves only the time cap: 57 * 26
  // = 1482 is still short of 1500, and 58 * 26 = 1508 is the first step past it.
  EXPECT_EQ(RunUntilSettled(slow, 26, [](int64_t) {}), 1508);  // first step at or past 1.5 s
  EXPECT_EQ(SettleLine(), "Desktop on dinh sau 1508 ms (bat dau phien, het tran, shell -1 ms)");
}

TEST_F(DesktopSettleTest, BlackBordersExtendTheWaitExceptForARotation) {
  frames.black = 10;
  auto s = Make(true);
  // The shell is ready at once, so the border alone stretches the wait from 80 ms to 2500 ms.
  EXPECT_EQ(RunUntilSettled(s, 10, [](int64_t) {}), 2500);
  EXPECT_EQ(SettleLine(), "Desktop on dinh sau 2500 ms (bat dau phien, shell xong, shell 0 ms, da cho dai den)");
  // The border is reported at every step, yet the message must appear only once.
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "Shell xong nhung khung con dai den 10% bam mep -> cho Windows ve"), 1);

  // A re-open: no black-border wait, and a 1.2 s cap while the shell does not cover the monitor.
  logs.clear();
  // The first run ended at 2500 ms; the new base keeps the clock moving forward for the same
  // object.
  base = 5000;
  s.RestartAsRotationEvent();
  // frames.black is still 10 here, so settling at 80 ms shows that the border is ignored after a
  // re-open.
  EXPECT_EQ(RunUntilSettled(s, 10, [](int64_t) {}), 80);
  EXPECT_EQ(SettleLine(), "Desktop on dinh sau 80 ms (xoay, shell xong, shell 0 ms)");

  // Created only now because the two runs above need a shell that is ready at once.
  desk::CreateWindow("Progman", {0, 0, 100, 100}, true);
  logs.clear();
  base = 10000;
  s.RestartAsRotationEvent();
  EXPECT_EQ(RunUntilSettled(s, 10, [](int64_t) {}), 1200);
  EXPECT_EQ(SettleLine(), "Desktop on dinh sau 1200 ms (xoay, het tran, shell -1 ms)");
}

TEST_F(DesktopSettleTest, AKnownTaskbarMustBeBackBeforeTheShellIsReady) {
  // States that a taskbar was seen before. Although no Progman is in the way, the shell then stays
  // unready until the bar appears at 200 ms, and 200 + 80 gives the 280 below.
  host::SecondaryTaskbarSeen = 1;
  desk::WindowHandle bar = 0;
  auto s = Make(true);
  int64_t settled = RunUntilSettled(s, 10, [&](int64_t t) {
    if (t == 200) bar = desk::CreateWindow("Shell_SecondaryTrayWnd", {1920, 760, 3200, 800}, true);
  });
  EXPECT_NE(bar, 0u);
  EXPECT_EQ(settled, 280);
  EXPECT_EQ(SettleLine(), "Desktop on dinh sau 280 ms (bat dau phien, shell xong, shell 200 ms, co taskbar)");
  EXPECT_EQ(host::SecondaryTaskbarSeen.load(), 1);

  // Once settled, the taskbar is checked every 2 s.
  s.Step(0, t0 + 290 * kMs, frames);
  // Hidden right after the step at 290 ms, so the remembered value stays at 1 until the next check
  // is due.
  desk::ShowWindow(bar, false);
  // 2289 - 290 = 1999 ms, one short of the interval; the step at 2290 completes it and notices the
  // hidden bar.
  s.Step(0, t0 + 2289 * kMs, frames);
  EXPECT_EQ(host::SecondaryTaskbarSeen.load(), 1);
  s.Step(0, t0 + 2290 * kMs, frames);
  EXPECT_EQ(host::SecondaryTaskbarSeen.load(), 0);
}

TEST_F(DesktopSettleTest, SecondaryTaskbarMustSpanAnEdgeInsideTheMonitor) {
  // To match, a window must be visible, stay inside kMonitor, touch one of its edges and span that
  // edge's whole length. The right-hand case does so with x from 3140 to 3200 and y from 0 to 800.
  struct Case {
    Rect rect;
    bool visible;
    bool expected;
  } cases[] = {
      {{1920, 760, 3200, 800}, true, true},    // bottom, full width
      {{1920, 0, 3200, 40}, true, true},       // top
      {{1920, 0, 1980, 800}, true, true},      // left, full height
      {{3140, 0, 3200, 800}, true, true},      // right
      {{1920, 760, 3200, 800}, false, false},  // hidden
      {{1920, 760, 3000, 800}, true, false},   // not the full width
      {{1920, 700, 3200, 740}, true, false},   // full width, touching no edge
      {{1900, 760, 3200, 800}, true, false},   // reaches outside the monitor
      {{0, 760, 1920, 800}, true, false},      // on another monitor
  };
  for (const auto& c : cases) {
    auto w = desk::CreateWindow("Shell_SecondaryTrayWnd", c.rect, c.visible);
    EXPECT_EQ(host::HasSecondaryTaskbar(kMonitor), c.expected) << c.rect.left << "," << c.rect.top;
    // Removed before the next case, since one matching window left behind would make every later
    // answer true.
    desk::DestroyWindow(w);
  }
  // Any one matching window of several answers true.
  desk::CreateWindow("Shell_SecondaryTrayWnd", {0, 760, 1920, 800}, true);
  // In the right place but of a different class, so it must not count.
  desk::CreateWindow("Shell_TrayWnd", {1920, 760, 3200, 800}, true);
  EXPECT_FALSE(host::HasSecondaryTaskbar(kMonitor));
  // This match comes after a window of the same class on another monitor, so the search has to go
  // on past the first one found.
  desk::CreateWindow("Shell_SecondaryTrayWnd", {1920, 760, 3200, 800}, true);
  EXPECT_TRUE(host::HasSecondaryTaskbar(kMonitor));
}

TEST_F(DesktopSettleTest, RedrawReportListsTheFramesOfOneSecond) {
  auto s = Make(true);
  for (int64_t t : {0, 16, 33}) {
    // The step at 16 has a dirty value of 21 but no update, so it is missing from the report; 0
    // and 33 appear with 5 and 38 percent.
    frames.updated = t != 16;
    frames.dirty = static_cast<int>(t) + 5;
    s.Step(0, t0 + t * kMs, frames);
  }
  frames.updated = false;
  // One millisecond before the second is over nothing may be written yet; the step at exactly 1000
  // ms writes the line.
  s.Step(1, t0 + 999 * kMs, frames);
  EXPECT_TRUE(std::none_of(logs.begin(), logs.end(), [](const std::string& l) { return l.starts_with("Ve lai"); }));
  s.Step(1, t0 + 1000 * kMs, frames);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "Ve lai 1s sau su kien: +0(5%) +33(38%)"), 1);
  s.Step(1, t0 + 2000 * kMs, frames);  // settled by now: the report closes without another
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const std::string& l) { return l.starts_with("Ve lai"); }), 1);

  // A report opened by a re-open that sees no frame.
  logs.clear();
  s.RestartAsRotationEvent();
  s.Step(1, t0 + 3000 * kMs, frames);
  s.Step(1, t0 + 4000 * kMs, frames);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "Ve lai 1s sau su kien: (khong)"), 1);
}

TEST_F(DesktopSettleTest, WithoutClientRotationNothingHappens) {
  host::SecondaryTaskbarSeen = 1;
  auto s = Make(false);
  EXPECT_FALSE(s.Settling());
  frames.updated = true;
  frames.black = 50;
  // The steps cover 5 s, longer than the 2 s between taskbar checks. No taskbar window exists, so
  // a check would have turned the remembered 1 into 0.
  for (int64_t t = 0; t < 5000; t += 100) EXPECT_FALSE(s.Step(0, t0 + t * kMs, frames));
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(host::SecondaryTaskbarSeen.load(), 1);
}

}  // namespace
