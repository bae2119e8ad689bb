// The cursor thread: position and hidden records, move/size mode, shapes with the hash list
// and its resync, on a manual clock; and the thread itself with the stand-in's mouse hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "host/cast/cursor/cursor_streamer.h"
#include "platform/desktop/windows/window_system.h"
#include "platform/display/topology.h"
#include "tests/cast_cursor/cursor_fakes.h"
#include "tests/support/temp_root.h"

using namespace cursor_test;
namespace desk = platform::desktop;
namespace display = platform::display;

namespace {

// The streamer's clock also counts microseconds; 100 * kMs is the 100 ms resend interval.
constexpr int64_t kMs = 1000;

class CursorStreamerTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    // The limit on shapes drawn into the log is counted over the whole process. Without this
    // reset, the eviction test's count of four would depend on which tests ran before it.
    host::ResetCursorLogForTest();
    source.left = 1920;
    source.top = 0;
    source.width = 1280;
    source.height = 800;
    // 80 pixels right of the monitor's left edge and halfway down, so a test that leaves the
    // pointer alone expects 80 / 1280 and 400 / 800 = 0.5.
    display::MoveCursor(2000, 400);
  }

  // The start time is taken from `now` as it stands here, so call this before moving the clock.
  // The callbacks capture the fixture and read `now` afresh, which keeps the streamer's own
  // readings in step with the times passed to Step.
  host::CursorStreamer Make() {
    host::CursorStreamer::Options o;
    o.steadyMicros = [this] { return now; };
    o.log = [this](const std::string& l) { logs.push_back(l); };
    return host::CursorStreamer(live, resync, source, sink, o);
  }

  // Compares whole lines, so a message with an extra ending is a different one.
  bool Logged(const std::string& text) const {
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l == text; });
  }

  // Both flags are shared with the running streamer: clearing live ends Run, and the streamer
  // itself clears resync once it has handled the request.
  std::atomic<bool> live{true}, resync{false};
  FakeCursorSource source;
  RecordingSink sink;
  std::vector<std::string> logs;
  int64_t now = 1000 * kMs;
};

TEST_F(CursorStreamerTest, PositionsAreFractionsOfTheMonitorSentOnChangeOrEvery100ms) {
  auto s = Make();
  display::MoveCursor(1920, 400);  // the monitor's left edge
  s.Step(now);
  EXPECT_EQ(sink.Take(), (std::vector<std::vector<uint8_t>>{Position(0.0f, 0.5f, 1280, 800)}));

  display::MoveCursor(1919, 0);  // one pixel left of the monitor: still sent
  s.Step(now += 1 * kMs);
  // The fraction is not clamped to the monitor: -1 / 1280 goes out as a small negative number.
  EXPECT_EQ(sink.Take(), (std::vector<std::vector<uint8_t>>{
                             Position(static_cast<float>(-1.0 / 1280), 0.0f, 1280, 800)}));

  // The last record went out at 1 ms, so this step at 100 ms is only 99 ms later. The interval
  // counts from the last record sent, not from the start.
  s.Step(now += 99 * kMs);  // still: nothing until 100 ms have passed
  EXPECT_TRUE(sink.Take().empty());
  s.Step(now += 1 * kMs);
  EXPECT_EQ(sink.Take().size(), 1u);
  s.Step(now += 100 * kMs);
  EXPECT_EQ(sink.Take().size(), 1u);
}

TEST_F(CursorStreamerTest, HiddenCursorSendsMinusOneEvery100msAndNoShape) {
  auto s = Make();
  source.Show(SolidShape(2, 2, 0, 0, 0, 255));
  display::ShowCursor(false);
  const auto hidden = Position(-1.0f, -1.0f, 1280, 800);
  s.Step(now);
  EXPECT_EQ(sink.Take(), (std::vector<std::vector<uint8_t>>{hidden}));
  // Half the interval has passed with nothing changed, so the hidden record is not repeated until
  // the next step.
  s.Step(now += 50 * kMs);
  EXPECT_TRUE(sink.Take().empty());
  s.Step(now += 50 * kMs);
  EXPECT_EQ(sink.Take(), (std::vector<std::vector<uint8_t>>{hidden}));
  EXPECT_TRUE(source.pending.has_value());  // shapes wait while hidden

  // The driver's visible cursor stands in for the hidden system cursor (monitor-relative).
  source.driverAnswers = true;
  // The driver's coordinates already start at the monitor's corner, so 640 / 1280 = 0.5 and 200 /
  // 800 = 0.25 with no 1920 taken off.
  source.driverVisible = true;
  source.driverX = 640;
  source.driverY = 200;
  s.Step(now += 1 * kMs);
  auto recs = sink.Take();
  // The position comes first, then the two records of the shape that had been waiting since the
  // cursor was hidden.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0], Position(0.5f, 0.25f, 1280, 800));
  EXPECT_EQ(Kinds(recs), (std::vector<uint8_t>{1, 6, 2}));

  // Shown again at the very spot: the position is resent after a hidden record.
  source.driverVisible = false;
  // Only 1 ms after the last record, so it is the change from visible to hidden that sends this
  // one, not the interval.
  s.Step(now += 1 * kMs);
  EXPECT_EQ(sink.Take(), (std::vector<std::vector<uint8_t>>{hidden}));
  display::ShowCursor(true);
  display::MoveCursor(1920 + 640, 200);
  s.Step(now += 1 * kMs);
  EXPECT_EQ(sink.Take(), (std::vector<std::vector<uint8_t>>{Position(0.5f, 0.25f, 1280, 800)}));
}

TEST_F(CursorStreamerTest, MovingOrSizingAWindowHidesTheCursorButShapesGoOn) {
  auto s = Make();
  auto w = desk::CreateWindow("Notepad", {0, 0, 100, 100}, true);
  desk::SetForegroundWindow(w);
  s.Step(now);
  EXPECT_EQ(sink.Take().size(), 1u);

  // The system cursor itself stays visible here; the hidden position below comes from the window's
  // move/size state alone.
  desk::SetMoveSizeLoop(w, true);
  source.Show(SolidShape(2, 2, 0, 0, 0, 255));
  s.Step(now += 1 * kMs);
  auto recs = sink.Take();
  EXPECT_EQ(recs.at(0), Position(-1.0f, -1.0f, 1280, 800));
  // Unlike with a hidden system cursor, the new shape is sent at once and does not stay pending.
  EXPECT_EQ(Kinds(recs), (std::vector<uint8_t>{1, 6, 2}));

  desk::SetMoveSizeLoop(w, false);
  s.Step(now += 1 * kMs);
  recs = sink.Take();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], Position(static_cast<float>(80.0 / 1280), 0.5f, 1280, 800));
}

TEST_F(CursorStreamerTest, TwoCursorsAreSentInFullOnceThenByHashUntilTheResync) {
  auto s = Make();
  s.Step(now);
  // Throws away the starting position so that later batches hold only what the shapes cause.
  sink.Take();
  const auto arrow = SolidShape(4, 4, 255, 255, 255, 255, 0, 0);
  const auto ibeam = IBeam();
  host::ConvertedCursor a, b;
  // The expected hashes and records are built with the host's own conversion, so this test checks
  // which records are sent and in what order, not the pixels.
  ASSERT_TRUE(host::ConvertCursorShape(arrow, &a));
  ASSERT_TRUE(host::ConvertCursorShape(ibeam, &b));

  auto show = [&](const host::RawCursorShape& shape) {
    source.Show(shape);
    s.Step(now += 10 * kMs);
    auto recs = sink.Take();
    // The first byte of a record is its kind. Position records are dropped because their 100 ms
    // resend could otherwise land among the shape records.
    std::erase_if(recs, [](const auto& r) { return r[0] == host::kCursorPosition; });
    return recs;
  };
  auto arrowFull = show(arrow);
  // Kind 6 carries the hash and kind 2 the colour image; a shape the list already holds is sent as
  // a single kind 5 with its hash.
  EXPECT_EQ(Kinds(arrowFull), (std::vector<uint8_t>{6, 2}));
  EXPECT_EQ(ReadHash(arrowFull[0]), host::CursorShapeHash(a));
  EXPECT_EQ(arrowFull[1], host::CursorColourShapeRecord(a));

  auto ibeamFull = show(ibeam);  // inverting: the mask goes between
  EXPECT_EQ(Kinds(ibeamFull), (std::vector<uint8_t>{6, 4, 2}));
  EXPECT_EQ(ibeamFull[1], host::CursorInvertMaskRecord(b));
  // For the 8x8 shape, a 9-byte header and one mask byte for each of the 64 pixels; the colour
  // record below has a 21-byte header and four bytes per pixel.
  EXPECT_EQ(ibeamFull[1].size(), 9u + 64u);
  EXPECT_EQ(ibeamFull[2].size(), 21u + 4u * 64u);

  // The order is arrow, I-beam, arrow. Ending on the arrow makes it the current shape that the
  // timed resync below must resend.
  for (int i = 0; i < 3; ++i) {
    auto again = show(i % 2 ? ibeam : arrow);
    ASSERT_EQ(Kinds(again), (std::vector<uint8_t>{5}));
    EXPECT_EQ(ReadHash(again[0]), host::CursorShapeHash(i % 2 ? b : a));
  }
  EXPECT_TRUE(Logged("[cursor-tx] 4x4 hot=0,0 type=2 new frame=1280x800"));
  EXPECT_TRUE(Logged("[cursor-tx] 8x8 hot=0,0 type=1 reuse frame=1280x800"));

  // 5 s after the start the list is emptied and the current shape (the arrow) resent in full.
  int resends = source.resends;
  // The streamer was made at 1000 ms, so the resync is due at 6000 ms; this is one microsecond
  // earlier.
  now = 1000 * kMs + 5000 * kMs - 1;
  s.Step(now);
  EXPECT_EQ(source.resends, resends);
  s.Step(now += 1);
  EXPECT_EQ(source.resends, resends + 1);
  auto recs = sink.Take();
  std::erase_if(recs, [](const auto& r) { return r[0] == host::kCursorPosition; });
  // The arrow was known by hash a moment ago, so its full records prove the list was emptied. It
  // holds just this one shape afterwards.
  EXPECT_EQ(Kinds(recs), (std::vector<uint8_t>{6, 2}));
  EXPECT_EQ(s.Hashes().size(), 1u);
  // The timed resync is silent; only a requested one writes this line.
  EXPECT_FALSE(std::any_of(logs.begin(), logs.end(),
                           [](const std::string& l) { return l.starts_with("[cursor] resync"); }));
}

TEST_F(CursorStreamerTest, RequestedResyncLogsAndResends) {
  auto s = Make();
  s.Step(now);
  // Asked for before any shape has been shown, which gives the longer message ending in "(chua co
  // hinh)".
  resync = true;
  s.Step(now += 1 * kMs);
  EXPECT_FALSE(resync.load());
  EXPECT_TRUE(Logged("[cursor] resync: xoa LRU + gui lai hinh (chua co hinh)"));

  source.Show(IBeam());
  s.Step(now += 1 * kMs);
  // Removes the first full sending of the I-beam, so the records checked at the end can only come
  // from the resync.
  sink.Take();
  resync = true;
  s.Step(now += 1 * kMs);
  EXPECT_TRUE(Logged("[cursor] resync: xoa LRU + gui lai hinh"));
  auto recs = sink.Take();
  std::erase_if(recs, [](const auto& r) { return r[0] == host::kCursorPosition; });
  EXPECT_EQ(Kinds(recs), (std::vector<uint8_t>{6, 4, 2}));
}

TEST_F(CursorStreamerTest, SeventeenthShapeEvictsTheLeastRecentlyUsed) {
  auto s = Make();
  // One colour byte differs for each number, which is enough to give every shape its own hash.
  auto shape = [](int i) { return SolidShape(2, 2, static_cast<uint8_t>(i), 0, 0, 255); };
  auto show = [&](int i) {
    source.Show(shape(i));
    s.Step(now += 1 * kMs);
    auto recs = sink.Take();
    std::erase_if(recs, [](const auto& r) { return r[0] == host::kCursorPosition; });
    return Kinds(recs);
  };
  for (int i = 0; i < 16; ++i) EXPECT_EQ(show(i), (std::vector<uint8_t>{6, 2}));
  EXPECT_EQ(show(0), (std::vector<uint8_t>{5}));  // 0 becomes the most recent; 1 is now the oldest
  // The list is full, so adding 16 drops 1, the oldest since 0 was used again; the size stays at
  // 16.
  EXPECT_EQ(show(16), (std::vector<uint8_t>{6, 2}));
  EXPECT_EQ(s.Hashes().size(), 16u);
  EXPECT_EQ(show(0), (std::vector<uint8_t>{5}));
  EXPECT_EQ(show(1), (std::vector<uint8_t>{6, 2}));  // evicted: sent in full again
  EXPECT_EQ(show(2), (std::vector<uint8_t>{6, 2}));  // pushed out by 1
  // Adding 1 dropped 2, and adding 2 again dropped 3, so 16 is still listed and goes by hash.
  EXPECT_EQ(show(16), (std::vector<uint8_t>{5}));

  // Only the first four shapes of the process are drawn into the log.
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const std::string& l) { return l.starts_with("[cursor-shape] type="); }),
            4);
}

TEST_F(CursorStreamerTest, ThreadIsWokenByTheHookAndStopsTheSink) {
  // Cleared so that a value other than zero at the end can only have been set by the hook during
  // this test.
  host::LastMouseMoveTime = 0;
  // No manual clock is given, since nothing would advance it while Run works on its own thread.
  // The log lines are dropped because the fixture's vector has no lock.
  host::CursorStreamer s(live, resync, source, sink, {.steadyMicros = {}, .log = [](const std::string&) {}});
  std::thread t([&] { s.Run(); });
  // Take empties the sink, so records that come before the wanted one, or in the same batch, are
  // gone afterwards. Wait for positions in the order they are expected.
  auto waitFor = [&](const std::vector<uint8_t>& rec) {
    for (;;) {
      auto recs = sink.Take();
      if (std::find(recs.begin(), recs.end(), rec) != recs.end()) return;
      std::this_thread::yield();
    }
  };
  // Seeing the starting position shows that the thread is already stepping before the pointer
  // moves.
  waitFor(Position(static_cast<float>(80.0 / 1280), 0.5f, 1280, 800));
  display::MoveCursor(1920 + 320, 200);
  waitFor(Position(0.25f, 0.25f, 1280, 800));
  while (host::LastMouseMoveTime.load() == 0) std::this_thread::yield();
  // Must come before the join, because Run goes on while live is true. The sink is looked at only
  // after the join, when the thread no longer touches it.
  live = false;
  t.join();
  EXPECT_TRUE(sink.stopped);
}

TEST_F(CursorStreamerTest, RefusedHookFallsBackToPolling) {
  // Set before the thread starts, since Run is what tries to install the hook; the same 5 appears
  // in the logged line.
  desk::RefuseMouseHooks(5);
  host::LastMouseMoveTime = 0;
  std::mutex mu;
  std::vector<std::string> lines;
  host::CursorStreamer s(live, resync, source, sink,
                         {.steadyMicros = {}, .log = [&](const std::string& l) {
                            // The callback runs on the cursor thread. After the join, `lines` can
                            // be read without the lock.
                            std::lock_guard<std::mutex> lock(mu);
                            lines.push_back(l);
                          }});
  std::thread t([&] { s.Run(); });
  display::MoveCursor(1920 + 320, 200);
  for (;;) {
    auto recs = sink.Take();
    if (std::find(recs.begin(), recs.end(), Position(0.25f, 0.25f, 1280, 800)) != recs.end()) break;
    std::this_thread::yield();
  }
  live = false;
  t.join();
  // The moved position arrived although no hook ever stored a time, so it was found by polling.
  EXPECT_EQ(host::LastMouseMoveTime.load(), 0);
  ASSERT_FALSE(lines.empty());
  // The three escapes are the UTF-8 bytes of a dash. The space after the last one is needed: a hex
  // escape takes in every hex digit that follows, and the f of "fallback" is one.
  EXPECT_EQ(lines[0], "[cursor] WH_MOUSE_LL hook FAIL (5) \xE2\x80\x94 fallback poll 4ms");
}

TEST_F(CursorStreamerTest, ReportGivesRatesEveryTwoSeconds) {
  auto s = Make();
  // Kept apart because `now` moves on, while the report times count from when the streamer was
  // made.
  const int64_t start = now;
  s.Step(now);
  source.Show(IBeam());
  s.Step(now += 1 * kMs);
  s.Report(start + 1999 * kMs);
  EXPECT_FALSE(std::any_of(logs.begin(), logs.end(), [](const std::string& l) { return l.starts_with("[cursor] wake"); }));
  s.Report(start + 4000 * kMs);  // 4 s since the start: 1 position record -> 0/s
  // One position record over 4 s is 0.25 per second, shown as 0. The shape figure is a plain
  // count, so the single I-beam shows as 1.
  EXPECT_TRUE(Logged("[cursor] wake=0/s tx=0/s shape=1 reuse=0"));
}

}  // namespace
