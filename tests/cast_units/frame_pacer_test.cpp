// Frame pacing on a manual clock: LOCK from scripted feedback, both KICKs, the acquire
// time-out rule, the send decision, and the override file.
#include "host/cast/pacing/frame_pacer.h"
#include "host/cast/pacing/pace_override.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

class ManualPaceClock : public host::PaceClock {
 public:
  int64_t SteadyUs() const override { return steady; }
  int64_t SystemUs() const override { return system; }
  void SleepUntilSteadyUs(int64_t deadline) const override {
    slept.push_back(deadline - steady);
    Advance(deadline - steady);
  }
  void Advance(int64_t us) const {
    steady += us;
    system += us;
  }
  mutable int64_t steady = 5'000'000'000;
  mutable int64_t system = 1'700'000'000'000'000;
  mutable std::vector<int64_t> slept;
};

class PaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qel-pace-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    file_ = dir_ / host::kPaceOverrideFileName;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  host::FramePacer& Start() {
    pacer_ = std::make_unique<host::FramePacer>(s_, mouse_, file_, clock_,
                                                [this](const std::string& l) { lines_.push_back(l); });
    return *pacer_;
  }
  // One loop iteration: bookkeeping, acquire, decision, encode when told.
  struct Step {
    int timeout;
    bool sent;
  };
  Step Iterate(bool newFrame) {
    const int t = pacer_->Bookkeeping();
    const int64_t acquire = clock_.SystemUs();
    pacer_->NoteAcquired(newFrame, acquire);
    const bool send = pacer_->SendDecision(newFrame, acquire);
    if (send) pacer_->MarkEncoded(acquire);
    return {t, send};
  }
  // `frames` new frames spread over one 250 ms window.
  void Window(int frames) {
    for (int i = 0; i < 25; ++i) {
      Iterate(i < frames);
      clock_.Advance(10'000);
    }
  }
  int Count(const std::string& prefix) const {
    return int(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  void WriteFile(const std::string& text, int64_t mtimeSec) {
    std::ofstream(file_, std::ios::trunc) << text;
    fs::last_write_time(file_, fs::file_time_type(std::chrono::seconds(mtimeSec)));
  }

  fs::path dir_, file_;
  host::PaceSettings s_;
  std::atomic<int64_t> mouse_{0};
  ManualPaceClock clock_;
  std::vector<std::string> lines_;
  std::unique_ptr<host::FramePacer> pacer_;
};

TEST_F(PaceTest, LockDelayFollowsTheFeedback) {
  const struct {
    const char* name;
    int cap;
    int age;
    int vs;
    int lock;
    int64_t delay;
  } cases[] = {
      {"late frame shifts by raw - half", 60, 12000, 60, 1, 3667},
      {"early frame takes the longest delay", 60, 3000, 60, 1, 7999},
      {"age inside the window keeps the delay", 60, 8000, 60, 1, 0},
      {"no cap runs at 120 fps", 0, 6000, 60, 1, 1834},
      {"cap 250 uses its own period", 250, 3000, 60, 1, 1000},
      {"too few vsyncs", 60, 12000, 59, 1, 0},
      {"no age yet", 60, -1, 60, 1, 0},
      {"lock off", 60, 12000, 60, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s_.cap = c.cap;
    s_.lock = c.lock;
    Start().Bookkeeping();
    s_.SetPaceFeedback(c.age, 20000, 1, 2, c.vs, 4000);
    pacer_->Bookkeeping();
    EXPECT_EQ(pacer_->delayUs(), c.delay);
  }
  const std::string lock = lines_[std::find_if(lines_.begin(), lines_.end(),
                                               [](const std::string& l) { return l.rfind("[pace] LOCK", 0) == 0; }) -
                                  lines_.begin()];
  EXPECT_EQ(lock, "[pace] LOCK: tuoi 12000us ngoai [5833, 10832] -> hoan 0 -> 3667us (tho 12000)");
  EXPECT_EQ(lines_.back(),
            "[pace] age avg=12000us p95=20000us dup=1 skip=2 /60 vsync | dec=4000us lock=0 delay=0us fresh=1 cap=60");
}

TEST_F(PaceTest, LockChangesAtMostOnceInThreeReports) {
  s_.cap = 60;
  Start().Bookkeeping();
  const struct {
    int age;
    int vs;
    int lock;
    int64_t delay;
  } reports[] = {
      {12000, 60, 1, 3667},  // 1: changed
      {3000, 60, 1, 3667},   // 2, 3: out of range but too soon
      {3000, 60, 1, 3667},
      {3000, 60, 1, 0},      // 4: raw (3667 + 3000) = 6667 lies in [lo, half)
      {12000, 60, 1, 0},     // 5, 6: too soon again
      {12000, 60, 1, 0},
      {12000, 60, 1, 3667},  // 7
      {3000, 10, 1, 3667},   // 8..10: too few vsyncs keep the delay
      {3000, 10, 1, 3667},
      {3000, 10, 1, 3667},
      {-1, 60, 1, 3667},     // 11: no age keeps it
      {12000, 60, 0, 0},     // lock off clears it
  };
  int n = 0;
  for (const auto& r : reports) {
    s_.lock = r.lock;
    s_.SetPaceFeedback(r.age, -1, 0, 0, r.vs, -1);
    pacer_->Bookkeeping();
    EXPECT_EQ(pacer_->delayUs(), r.delay) << "report " << ++n;
  }
}

TEST_F(PaceTest, FeedbackBeforeTheSessionWaitsForTheNextReport) {
  s_.cap = 60;
  s_.SetPaceFeedback(12000, -1, 0, 0, 60, -1);
  Start().Bookkeeping();
  pacer_->Bookkeeping();
  EXPECT_EQ(pacer_->delayUs(), 0);
  EXPECT_EQ(Count("[pace] age"), 0);
  s_.SetPaceFeedback(12000, -1, 0, 0, 60, -1);
  pacer_->Bookkeeping();
  EXPECT_EQ(pacer_->delayUs(), 3667);
}

TEST_F(PaceTest, NewFramesWaitTheLockDelayBeforeEncoding) {
  s_.cap = 60;
  Start().Bookkeeping();
  s_.SetPaceFeedback(12000, -1, 0, 0, 60, -1);
  Iterate(true);
  EXPECT_EQ(clock_.slept, std::vector<int64_t>{3667});
  clock_.Advance(20'000);
  Iterate(false);  // a repeat is not held back
  EXPECT_EQ(clock_.slept.size(), 1u);
}

TEST_F(PaceTest, SendDecisionKeepsTheCap) {
  s_.cap = 30;
  s_.fresh = 0;
  s_.lock = 0;
  auto& p = Start();
  p.Bookkeeping();
  const int64_t t0 = clock_.SystemUs();
  EXPECT_TRUE(p.SendDecision(true, t0));  // the first frame
  EXPECT_FALSE(p.MarkEncoded(t0));
  EXPECT_FALSE(p.SendDecision(true, t0 + 33'332));
  EXPECT_TRUE(p.SendDecision(false, t0 + 33'333));
  EXPECT_FALSE(p.MarkEncoded(t0 + 33'333));  // the new frame of the refused call goes now
  EXPECT_TRUE(p.SendDecision(false, t0 + 10));  // clock set back
  EXPECT_TRUE(p.MarkEncoded(t0 + 10));
  // fresh: a new frame goes at once, a repeat still waits.
  s_.fresh = 1;
  EXPECT_TRUE(p.SendDecision(true, t0 + 20));
  p.MarkEncoded(t0 + 20);
  EXPECT_FALSE(p.SendDecision(false, t0 + 30));
  // no cap: every iteration encodes, a repeat too
  s_.cap = 0;
  EXPECT_TRUE(p.SendDecision(false, t0 + 40));
  EXPECT_TRUE(p.MarkEncoded(t0 + 40));
  EXPECT_TRUE(p.SendDecision(false, t0 + 41));
  EXPECT_EQ(p.freshCount(), 3u);
}

// A still desktop polled every millisecond (the acquire time-out while active): repeats go at
// the cap's rate (doubled in a KICK), at every iteration without a cap; a new frame in between
// goes at once and the cap's period starts again from it.
TEST_F(PaceTest, RepeatsGoAtTheCapRate) {
  const struct {
    int cap;
    bool kick;
    int64_t period;  // µs between encoded frames; 0: every iteration
  } cases[] = {{60, false, 16'666}, {30, false, 33'333}, {20, false, 50'000},
               {60, true, 8'333},   {0, false, 0},       {1000, false, 1'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE("cap " + std::to_string(c.cap) + (c.kick ? " KICK" : ""));
    s_.cap = c.cap;
    s_.lock = 0;
    s_.idle = 33;
    Start();
    if (c.kick) {
      for (int w = 0; w < 4; ++w) Window(0);
      Window(20);
      Iterate(false);  // closes that window: the KICK starts
    }
    Iterate(true);
    ASSERT_EQ(pacer_->kickActive(), c.kick);
    std::vector<int64_t> sent, want;
    int64_t last = 0;
    for (int64_t t = 1000; t <= 120'000; t += 1000) {
      clock_.Advance(1000);
      const bool change = t == 40'000;
      const Step step = Iterate(change);
      EXPECT_EQ(step.timeout, 1) << t;
      if (step.sent) sent.push_back(t);
      if (change || t - last >= c.period) {
        want.push_back(t);
        last = t;
      }
    }
    EXPECT_EQ(sent, want);
  }
}

TEST_F(PaceTest, AcquireTimeoutFollowsActivity) {
  s_.idle = 33;
  auto& p = Start();
  EXPECT_EQ(p.Bookkeeping(), 33);
  p.NoteAcquired(true, clock_.SystemUs());
  clock_.Advance(2'999'999);
  EXPECT_EQ(p.Bookkeeping(), 1);
  clock_.Advance(1);
  EXPECT_EQ(p.Bookkeeping(), 33);
  mouse_ = clock_.SystemUs() - 100;
  EXPECT_EQ(p.Bookkeeping(), 1);
  s_.idle = 0;
  EXPECT_EQ(p.Bookkeeping(), 0);
}

TEST_F(PaceTest, MotionAfterStillnessKicks) {
  const struct {
    const char* name;
    int cap;
    int idle;
    int kick;
    bool kicks;
  } cases[] = {
      {"kick", 60, 33, 1, true},
      {"performance mode", 60, 1, 1, false},
      {"cap above 200", 250, 33, 1, false},
      {"no cap", 0, 33, 1, false},
      {"kick off", 60, 33, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s_.cap = c.cap;
    s_.idle = c.idle;
    s_.kick = c.kick;
    s_.fresh = 0;
    lines_.clear();
    Start();
    for (int w = 0; w < 4; ++w) Window(0);  // one still second
    Window(20);                             // 80 new frames per second
    Iterate(false);                         // closes that window
    EXPECT_EQ(Count("[pace] KICK mo dau"), c.kicks ? 1 : 0);
    if (!c.kicks) continue;
    EXPECT_EQ(lines_.back(), "[pace] KICK mo dau: khung tuoi 80/s sau 1 s tinh -> gui 2x 1,5 s");
    // During the KICK the cap doubles and the loop polls every millisecond.
    clock_.Advance(20'000);
    const Step first = Iterate(false);
    EXPECT_TRUE(pacer_->kickActive());
    EXPECT_TRUE(first.sent);
    clock_.Advance(8'400);
    const Step second = Iterate(false);
    EXPECT_TRUE(second.sent);  // 1/120 s after the last encoded frame
    clock_.Advance(8'000);
    EXPECT_FALSE(Iterate(false).sent);
    clock_.system += 3'000'000;  // the last new frame is long past: only the KICK polls fast
    EXPECT_EQ(pacer_->Bookkeeping(), 1);
    clock_.Advance(1'500'000);
    EXPECT_EQ(pacer_->Bookkeeping(), 33);
    EXPECT_EQ(Count("[pace] KICK xong -> ve tran thuong"), 1);
    EXPECT_FALSE(pacer_->kickActive());
  }
}

TEST_F(PaceTest, SlowDecodingKicksAndThenRests) {
  s_.cap = 60;
  s_.fresh = 0;
  Start().Bookkeeping();
  // 30 new frames since the last report and a decode time above 75 % of 16666 us
  auto report = [&](int frames, int dec) {
    for (int i = 0; i < frames; ++i) {
      clock_.Advance(5'000);
      Iterate(true);
    }
    s_.SetPaceFeedback(8000, -1, 0, 0, 60, dec);
    pacer_->Bookkeeping();
  };
  report(29, 15000);
  EXPECT_EQ(Count("[pace] KICK:"), 0);  // 2 x 29 < 60
  report(30, 12499);
  EXPECT_EQ(Count("[pace] KICK:"), 0);  // not above 75 %
  report(30, 15000);
  EXPECT_EQ(lines_[lines_.size() - 2], "[pace] KICK: dec=15000us > 75% chu ky 16666us -> gui 2x trong 3000 ms");
  clock_.Advance(10);
  s_.SetPaceFeedback(8000, -1, 0, 0, 60, 15000);
  pacer_->Bookkeeping();
  EXPECT_EQ(lines_.back().substr(lines_.back().size() - 5), " KICK");
  clock_.Advance(3'000'000);
  pacer_->Bookkeeping();
  EXPECT_EQ(Count("[pace] KICK xong"), 1);
  report(30, 15000);
  EXPECT_EQ(Count("[pace] KICK:"), 1);  // within kickrest of the end
  clock_.Advance(10'000'000);
  report(30, 15000);
  EXPECT_EQ(Count("[pace] KICK:"), 2);
}

TEST(PaceOverride, ParsesLines) {
  const struct {
    const char* name;
    const char* text;
    const char* field;
    int want;
  } cases[] = {
      {"plain", "cap=45", "cap", 45},
      {"not a number", "cap=abc", "cap", 0},
      {"blanks and trailing text", "cap=  72fps", "cap", 72},
      {"clamped high", "cap=5000", "cap", 1000},
      {"overflow saturates", "cap=99999999999999999999", "cap", 1000},
      {"negative clamps low", "idle=-4", "idle", 0},
      {"kickpct low", "kickpct=5", "kickpct", 10},
      {"kickms high", "kickms=99999", "kickms", 30000},
      {"kickrest", "kickrest=130000", "kickrest", 120000},
      {"target", "target=20001", "target", 20000},
      {"gain", "gain=-1", "gain", 0},
      {"flag", "fresh=7", "fresh", 1},
      {"flag off", "lock=0", "lock", 0},
      {"kick", "kick=x", "kick", 0},
      {"capital key ignored", "Cap=45", "cap", 7},
      {"key with a blank ignored", "cap =45", "cap", 7},
      {"no equals sign", "cap 45", "cap", 7},
      {"last one wins", "cap=10\n\ncap=20\n", "cap", 20},
      {"carriage return", "idle=12\r\n", "idle", 12},
      {"value with equals", "cap==5", "cap", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::PaceSettings s;
    s.cap = 7;
    std::istringstream in(c.text);
    host::ApplyPaceOverrideText(in, s);
    const std::string f = c.field;
    const int got = f == "cap"        ? s.cap.load()
                    : f == "idle"     ? s.idle.load()
                    : f == "fresh"    ? s.fresh.load()
                    : f == "lock"     ? s.lock.load()
                    : f == "kick"     ? s.kick.load()
                    : f == "target"   ? s.target.load()
                    : f == "gain"     ? s.gain.load()
                    : f == "kickpct"  ? s.kickpct.load()
                    : f == "kickms"   ? s.kickms.load()
                                      : s.kickrest.load();
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(PaceTest, OverrideFileIsReadAgainEverySecond) {
  // No file: nothing changes and nothing is logged.
  Start().Bookkeeping();
  EXPECT_EQ(s_.cap, 0);
  EXPECT_EQ(Count("[pace] pace_override.txt"), 0);

  WriteFile("cap=90\nidle=5\nbogus line\nkickms=700\n", 1000);
  clock_.Advance(1'000'000);
  pacer_->Bookkeeping();
  EXPECT_EQ(s_.cap, 0);  // not yet more than a second
  clock_.Advance(1);
  pacer_->Bookkeeping();
  EXPECT_EQ(s_.cap, 90);
  EXPECT_EQ(s_.idle, 5);
  EXPECT_EQ(lines_.back(),
            "[pace] pace_override.txt: cap=90 idle=5 fresh=1 lock=1 target=4000 gain=50 kick=1 kickpct=75 "
            "kickms=700 kickrest=10000");

  // The file applies again over the channel's value, logged only when it changed.
  s_.cap = 30;
  clock_.Advance(1'000'001);
  pacer_->Bookkeeping();
  EXPECT_EQ(s_.cap, 90);
  EXPECT_EQ(Count("[pace] pace_override.txt"), 1);
  WriteFile("cap=120\n", 2000);
  clock_.Advance(1'000'001);
  pacer_->Bookkeeping();
  EXPECT_EQ(s_.cap, 120);
  EXPECT_EQ(s_.idle, 5);  // a key removed keeps its last value
  EXPECT_EQ(Count("[pace] pace_override.txt"), 2);

  // Deleted: the values stay, and a later channel value then holds.
  fs::remove(file_);
  clock_.Advance(1'000'001);
  pacer_->Bookkeeping();
  EXPECT_EQ(s_.cap, 120);
  s_.cap = 45;
  clock_.Advance(1'000'001);
  pacer_->Bookkeeping();
  EXPECT_EQ(s_.cap, 45);
  // Written back with the same time as before: logged again, since the missing file forgot it.
  WriteFile("cap=120\n", 2000);
  clock_.Advance(1'000'001);
  pacer_->Bookkeeping();
  EXPECT_EQ(Count("[pace] pace_override.txt"), 3);
}

TEST_F(PaceTest, OverrideFileIsReadAtTheFirstIteration) {
  WriteFile("lock=0\nfresh=0\n", 1000);
  Start().Bookkeeping();
  EXPECT_EQ(s_.lock, 0);
  EXPECT_EQ(s_.fresh, 0);
}

// Only a small regular file at the path is read: a FIFO, a link or a file past the cap changes
// nothing, and reading never waits.
TEST_F(PaceTest, OverrideReadsOnlyASmallRegularFile) {
  const fs::path target = dir_ / "elsewhere.txt";
  std::ofstream(target) << "cap=90\n";
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0); }},
      {"link", [&] { fs::create_symlink(target, file_); }},
      {"past the cap", [&] { WriteFile("cap=90\n" + std::string(host::kPaceOverrideMaxBytes, '#'), 1000); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file_);
    c.make();
    s_.cap = 30;
    std::atomic<bool> done{false};
    std::thread first([&] {
      Start().Bookkeeping();
      done = true;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(done) << "the read waits on the file";
    if (!done) {
      // A writer that comes and goes lets a blocked reader see the end.
      const int fd = ::open(file_.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    first.join();
    EXPECT_EQ(s_.cap, 30);
    EXPECT_EQ(Count("[pace] pace_override.txt"), 0);
  }

  // At the cap it is still read.
  fs::remove(file_);
  WriteFile("cap=90\n" + std::string(host::kPaceOverrideMaxBytes - 7, '#'), 1000);
  Start().Bookkeeping();
  EXPECT_EQ(s_.cap, 90);
}

}  // namespace
