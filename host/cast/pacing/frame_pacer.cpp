/*
 * Decides, once per loop iteration, how long to wait for a frame, whether to encode it and how
 * long to hold it back. Bookkeeping comes first, since it fixes the KICK state that SendDecision
 * uses for the rate; NoteAcquired feeds the next time-out, and MarkEncoded records the frame that
 * later decisions measure from. Feedback, noticed by a changed sequence number, adjusts the LOCK
 * delay and can start a KICK. KICK and motion windows run on the steady clock, while acquire times
 * and activity are compared on the system clock.
 */
#include "host/cast/pacing/frame_pacer.h"

#include "host/process_log.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <sstream>
#include <thread>

namespace host {
namespace {

constexpr int64_t kWindowUs = 250'000;
constexpr int64_t kOverridePeriodUs = 1'000'000;
constexpr int64_t kMotionKickUs = 1'500'000;
constexpr int64_t kActiveUs = 3'000'000;

class RealPaceClock final : public PaceClock {
 public:
  int64_t SteadyUs() const override {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
  }
  int64_t SystemUs() const override {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  }
  void SleepUntilSteadyUs(int64_t deadline) const override {
    const int64_t left = deadline - SteadyUs();
    if (left > 0) std::this_thread::sleep_for(std::chrono::microseconds(left));
  }
};

int64_t SaturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

// The frame period of the feedback rules, µs.
int64_t PeriodUs(int cap) { return 1'000'000 / (cap > 0 ? std::min(cap, 300) : 120); }

}  // namespace

const PaceClock& SystemPaceClock() {
  static const RealPaceClock clock;
  return clock;
}

FramePacer::FramePacer(PaceSettings& settings, const std::atomic<int64_t>& lastMouseMove,
                       std::filesystem::path overrideFile, const PaceClock& clock, PaceLog log)
    : s_(settings),
      lastMouseMove_(lastMouseMove),
      clock_(clock),
      log_(log ? std::move(log) : PaceLog([](const std::string& line) { Log().Line(line); })),
      override_(std::move(overrideFile), log_),
      seenSeq_(settings.feedbackSeq.load()) {}

void FramePacer::Write(const std::string& line) const { log_(line); }

int FramePacer::Bookkeeping() {
  const int64_t now = clock_.SteadyUs();
  // Taken before the motion and feedback rules run, so a KICK they start now takes effect from the
  // next iteration.
  const int64_t kickEnd0 = kickEnd_;

  if (kickWasActive_ && now >= kickEnd_) {
    kicked_ = true;
    lastKickEnd_ = now;
    Write("[pace] KICK xong -> ve tran thuong");
  }
  kickWasActive_ = now < kickEnd_;
  kickAtStart_ = now < kickEnd0;

  if (!started_) {
    windowStart_ = now;
    windowCount_ = freshCount_;
  }
  MotionWindow(now);

  if (!started_ || now - lastOverrideRead_ > kOverridePeriodUs) {
    lastOverrideRead_ = now;
    override_.Run(s_);
  }
  started_ = true;

  const uint32_t seq = s_.feedbackSeq.load();
  if (seq != seenSeq_) {
    seenSeq_ = seq;
    Feedback(now, seq);
  }

  int t = s_.idle;
  if (kickAtStart_) t = std::min(t, 1);
  const int64_t lastActivity = std::max(lastNewFrameUs_, lastMouseMove_.load());
  // Activity within the last 3 s shortens the wait to 1 ms; an idle of 0 stays 0.
  if (t > 1 && lastActivity > 0 && clock_.SystemUs() - lastActivity < kActiveUs) t = 1;
  return t;
}

void FramePacer::MotionWindow(int64_t now) {
  if (now - windowStart_ < kWindowUs) return;
  // Scales a quarter-second count to a second: 15 new frames give 60.
  const uint64_t freshRate = (freshCount_ - windowCount_) * 4;
  windowStart_ = now;
  windowCount_ = freshCount_;
  if (freshRate >= 60) {
    const int cap = s_.cap;
    // Three still windows in a row are 0.75 s with fewer than 8 new frames in each.
    if (stillWindows_ >= 3 && s_.kick != 0 && now >= kickEnd_ && s_.idle > 1 && cap >= 1 && cap <= 200) {
      kickEnd_ = now + kMotionKickUs;
      std::ostringstream line;
      line << "[pace] KICK mo dau: khung tuoi " << freshRate << "/s sau " << stillWindows_ * 0.25
           << " s tinh -> gui 2x 1,5 s";
      Write(line.str());
    }
    stillWindows_ = 0;
  } else if (freshRate >= 30) {
    stillWindows_ = 0;
  } else {
    ++stillWindows_;
  }
}

void FramePacer::Feedback(int64_t now, uint32_t seq) {
  const int cap = s_.cap;
  const int64_t p = PeriodUs(cap);
  const int64_t age = s_.age;
  const bool lock = s_.lock != 0;

  if (lock && age >= 0 && s_.vs >= 60) {
    // For cap 60 the period is 16666 µs, the accepted age 5833 to 10832, the middle 8333 and the
    // largest delay 7999.
    const int64_t lo = p * 35 / 100, hi = p * 65 / 100, half = p / 2, maxDelay = p * 48 / 100;
    // After a change the sequence must move on by 3 before the next one; the unsigned difference
    // holds across a wrap.
    if ((age < lo || age > hi) && (!lockChanged_ || seq - lockChangeSeq_ >= 3)) {
      // Adding the current delay back gives the age without any delay. At cap 60 and no delay yet,
      // an age of 12000 leads to a delay of 3667, aiming at 8333. An age of 2000 gets the largest
      // delay, 7999, which moves it round the period to 10667, just inside the range.
      const int64_t raw = (delay_ + age) % p;
      const int64_t candidate = raw >= half ? raw - half : raw >= lo ? 0 : maxDelay;
      const int64_t next = std::min(candidate, maxDelay);
      if (next != delay_) {
        Write("[pace] LOCK: tuoi " + std::to_string(age) + "us ngoai [" + std::to_string(lo) + ", " +
              std::to_string(hi) + "] -> hoan " + std::to_string(delay_) + " -> " + std::to_string(next) +
              "us (tho " + std::to_string(raw) + ")");
        delay_ = next;
        lockChanged_ = true;
        lockChangeSeq_ = seq;
      }
    }
  } else if (!lock) {
    // Only switching the lock off clears the delay; with the lock on, a negative age or vs below
    // 60 leaves it as it was.
    delay_ = 0;
  }

  const uint64_t framesSince = freshCount_ - countAtFeedback_;
  countAtFeedback_ = freshCount_;
  const int64_t dec = s_.dec;
  const int64_t kickpct = s_.kickpct;
  const int64_t kickms = s_.kickms;
  // With cap 60 and kickpct 50, dec has to exceed 8333 µs and at least 30 new frames must have
  // come since the previous feedback. The rest time counts only once a KICK has ended.
  if (s_.kick != 0 && !kickAtStart_ && cap >= 1 && cap <= 200 && dec > 0 && 2 * framesSince >= uint64_t(cap) &&
      dec * 100 > kickpct * p && (!kicked_ || now - lastKickEnd_ > int64_t(s_.kickrest) * 1000)) {
    kickEnd_ = now + kickms * 1000;
    Write("[pace] KICK: dec=" + std::to_string(dec) + "us > " + std::to_string(kickpct) + "% chu ky " +
          std::to_string(p) + "us -> gui 2x trong " + std::to_string(kickms) + " ms");
  }

  Write("[pace] age avg=" + std::to_string(age) + "us p95=" + std::to_string(s_.ageP95) +
        "us dup=" + std::to_string(s_.dup) + " skip=" + std::to_string(s_.skip) + " /" + std::to_string(s_.vs) +
        " vsync | dec=" + std::to_string(dec) + "us lock=" + std::to_string(s_.lock) +
        " delay=" + std::to_string(delay_) + "us fresh=" + std::to_string(s_.fresh) + " cap=" + std::to_string(cap) +
        (kickAtStart_ ? " KICK" : ""));
}

void FramePacer::NoteAcquired(bool newFrame, int64_t acquireUs) {
  if (newFrame) lastNewFrameUs_ = acquireUs;
}

bool FramePacer::SendDecision(bool newFrame, int64_t acquireUs) {
  if (newFrame) ++freshCount_;
  const int cap = s_.cap;
  int64_t rate = cap;
  if (kickAtStart_) rate = cap > 0 ? std::min(2 * cap, 300) : 0;
  // Compares counts instead of using newFrame, so a new frame that was held back by the rate still
  // counts as fresh in later iterations.
  const bool fresh = freshCount_ != freshAtEncoded_;

  // With a limit a new frame goes at once (fresh) and anything else waits out the cap's
  // period since the last encoded frame; without one every iteration encodes.
  if (rate > 0 && !(fresh && s_.fresh != 0) && encodedAny_) {
    const int64_t elapsed = acquireUs - lastEncodedUs_;
    // Cap 60 gives a gap of 16666 µs, or 8333 during a KICK. A negative elapsed time, after the
    // system clock was set back, does not block sending.
    if (elapsed >= 0 && elapsed < 1'000'000 / rate) return false;
  }
  if (fresh && s_.lock != 0 && delay_ > 0) clock_.SleepUntilSteadyUs(SaturatingAdd(clock_.SteadyUs(), delay_));
  return true;
}

bool FramePacer::MarkEncoded(int64_t acquireUs) {
  // Must be asked before the fields below change, or every frame would look like a repeat.
  const bool repeat = NextIsRepeat();
  encodedAny_ = true;
  lastEncodedUs_ = acquireUs;
  freshAtEncoded_ = freshCount_;
  return repeat;
}

}  // namespace host
