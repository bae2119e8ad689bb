#pragma once
// Frame pacing of one cast session: how long the loop waits for a desktop frame, whether a
// frame is encoded now, and how long a new frame is held back so that it reaches the device
// in the middle of its display period (LOCK). KICK doubles the send rate for a while when
// motion starts after a still desktop or when the device's decoding falls behind.
//
// Lifetime: made by the cast loop at the start of a session and dropped at its end; every
// call comes from the loop's thread. The settings and LastMouseMoveTime outlive it.
#include "host/cast/pacing/pace_override.h"
#include "host/cast/pacing/pace_settings.h"

#include <atomic>
#include <cstdint>
#include <filesystem>

namespace host {

// The pacing's clocks, in microseconds.
class PaceClock {
 public:
  virtual ~PaceClock() = default;
  virtual int64_t SteadyUs() const = 0;
  // System clock since 1970, as frame acquire times and LastMouseMoveTime are kept.
  virtual int64_t SystemUs() const = 0;
  virtual void SleepUntilSteadyUs(int64_t deadline) const = 0;
};

const PaceClock& SystemPaceClock();

class FramePacer {
 public:
  // lastMouseMove: system-clock µs of the last mouse move, 0 = none.
  FramePacer(PaceSettings& settings, const std::atomic<int64_t>& lastMouseMove,
             std::filesystem::path overrideFile = DefaultPaceOverridePath(),
             const PaceClock& clock = SystemPaceClock(), PaceLog log = {});

  // Top of every iteration: KICK windows, the override file, new feedback. Gives the
  // acquire time-out in ms.
  int Bookkeeping();
  // After the acquire: a new frame's acquire time (system µs) counts as activity.
  void NoteAcquired(bool newFrame, int64_t acquireUs);
  // After the client check: counts a new frame and answers whether to encode now; when it
  // does for a new frame, it first sleeps the LOCK delay.
  bool SendDecision(bool newFrame, int64_t acquireUs);
  // A frame went to the encoder; answers whether it is a repeat (no new frame since the
  // previous encoded one; never for the first).
  bool MarkEncoded(int64_t acquireUs);
  // What MarkEncoded will answer for the frame about to be encoded.
  bool NextIsRepeat() const { return encodedAny_ && freshCount_ == freshAtEncoded_; }

  uint64_t freshCount() const { return freshCount_; }
  int64_t delayUs() const { return delay_; }
  bool kickActive() const { return kickAtStart_; }

 private:
  void MotionWindow(int64_t now);
  void Feedback(int64_t now, uint32_t seq);
  void Write(const std::string& line) const;

  PaceSettings& s_;
  const std::atomic<int64_t>& lastMouseMove_;
  const PaceClock& clock_;
  PaceLog log_;
  PaceOverride override_;

  bool started_ = false;
  int64_t lastOverrideRead_ = 0;

  // KICK
  int64_t kickEnd_ = INT64_MIN;
  bool kickWasActive_ = false;
  bool kickAtStart_ = false;  // now < the kick end at the start of this iteration
  bool kicked_ = false;       // a KICK has ended in this session
  int64_t lastKickEnd_ = 0;

  // motion windows of 250 ms
  int64_t windowStart_ = 0;
  uint64_t windowCount_ = 0;
  int stillWindows_ = 0;

  // feedback and LOCK
  uint32_t seenSeq_ = 0;
  bool lockChanged_ = false;
  uint32_t lockChangeSeq_ = 0;
  int64_t delay_ = 0;
  uint64_t countAtFeedback_ = 0;

  // frames
  uint64_t freshCount_ = 0;
  uint64_t freshAtEncoded_ = 0;
  bool encodedAny_ = false;
  int64_t lastEncodedUs_ = 0;
  int64_t lastNewFrameUs_ = 0;
};

}  // namespace host
