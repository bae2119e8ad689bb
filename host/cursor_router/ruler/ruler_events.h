#pragma once
// The queue of ruler events the pills produce on the hook thread for the platform thread to
// deliver as "rulerEvent" calls.
//
// One per process (RulerShared::Instance, never destroyed). Its lock guards the queue; no other
// lock is taken while it is held. The notify function is called after the lock is released, at
// most once per batch still undelivered.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace host {

struct RulerEvent {
  bool wheel = false;
  int32_t phase = 0;  // 0 drag start (and every wheel event), 1 drag move, 2 drag end
  int32_t l = 0, t = 0, r = 0, b = 0;  // the neighbour the pill names
  bool vertical = false;  // the neighbour slides along y
  double dMm = 0;
  int32_t notches = 0;
  double alongMm = 0;
  double edgeMm = 0;
  bool operator==(const RulerEvent&) const = default;
};

// Events waiting at most; see PushRulerEvent for what happens beyond.
inline constexpr size_t kRulerQueueLimit = 1024;

class RulerShared {
 public:
  static RulerShared& Instance();

  // Queues an event. Consecutive drag moves merge into the last one. Past kRulerQueueLimit
  // (the platform thread has stopped draining): a wheel event adds its notches to a waiting
  // wheel event of the same neighbour, a drag that starts is dropped whole (its moves and end
  // with it), other moves merge and an end of a queued drag is still kept. Returns false when
  // the event was dropped.
  bool Push(const RulerEvent& event);
  // The whole queue, in order; the next push announces itself again.
  std::vector<RulerEvent> Take();
  size_t Waiting() const;
  uint64_t Dropped() const { return dropped_.load(); }

  // Called (without the ruler lock) when events wait and none were announced since the last
  // Take; an empty function stops the announcements.
  void SetNotify(std::function<void()> notify);

  // Tests: empties the queue and stops the announcements.
  void ResetForTest();

 private:
  RulerShared() = default;
  void Announce();

  mutable std::mutex mu_;  // the ruler lock
  std::vector<RulerEvent> queue_;
  bool announced_ = false;
  bool droppingDrag_ = false;
  std::atomic<uint64_t> dropped_{0};

  std::mutex notifyMu_;
  std::function<void()> notify_;
};

}  // namespace host
