/*
 * Buffers ruler events between threads and signals the receiver when there is something to fetch.
 * Push decides under mu_ whether an event is appended, merged or dropped, and announces it if no
 * signal is outstanding; Take empties the queue and lets the next push signal again. The callback
 * has its own lock, notifyMu_, and runs with the queue unlocked, so it may call Take.
 */
#include "host/cursor_router/ruler/ruler_events.h"

#include <utility>

namespace host {
namespace {

bool IsMove(const RulerEvent& e) { return !e.wheel && e.phase == 1; }

bool SameTarget(const RulerEvent& a, const RulerEvent& b) {
  return a.l == b.l && a.t == b.t && a.r == b.r && a.b == b.b && a.vertical == b.vertical;
}

}  // namespace

RulerShared& RulerShared::Instance() {
  static RulerShared* s = new RulerShared();
  return *s;
}

bool RulerShared::Push(const RulerEvent& event) {
  bool kept = true;
  {
    std::lock_guard lock(mu_);
    const bool full = queue_.size() >= kRulerQueueLimit;
    if (!event.wheel && droppingDrag_) {
      // The rest of a drag whose start found the queue full.
      if (event.phase == 2) droppingDrag_ = false;
      kept = false;
    } else if (IsMove(event) && !queue_.empty() && IsMove(queue_.back())) {
      // The newer move replaces the waiting one, even below the limit; nothing is summed.
      queue_.back() = event;
    } else if (!full || (!event.wheel && event.phase != 0)) {
      // Drag moves and ends get in even when full: after a drag start in the last of the 1024
      // places, its move and end bring the queue to 1026.
      queue_.push_back(event);
    } else if (event.wheel && queue_.back().wheel && SameTarget(queue_.back(), event)) {
      RulerEvent& last = queue_.back();
      // Notches add up, so 2 and -1 leave 1, while the positions are those of the latest event.
      last.notches += event.notches;
      last.alongMm = event.alongMm;
      last.edgeMm = event.edgeMm;
    } else {
      // Only a drag start gets here without being a wheel event; its moves and end are then
      // dropped too.
      if (!event.wheel) droppingDrag_ = true;
      kept = false;
    }
    if (!kept) dropped_.fetch_add(1);
    if (!kept || announced_ || queue_.empty()) return kept;
    announced_ = true;
  }
  Announce();
  return kept;
}

std::vector<RulerEvent> RulerShared::Take() {
  std::vector<RulerEvent> out;
  std::lock_guard lock(mu_);
  out.swap(queue_);
  announced_ = false;
  return out;
}

size_t RulerShared::Waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void RulerShared::SetNotify(std::function<void()> notify) {
  // Tested before the move below, which leaves notify unspecified.
  const bool on = static_cast<bool>(notify);
  {
    std::lock_guard lock(notifyMu_);
    notify_ = std::move(notify);
  }
  if (!on) return;
  // Events that waited without a listener are announced again.
  bool waiting = false;
  {
    std::lock_guard lock(mu_);
    waiting = !queue_.empty();
    announced_ = waiting;
  }
  if (waiting) Announce();
}

void RulerShared::Announce() {
  // Held during the callback, so the callback must not call SetNotify, which would deadlock.
  std::lock_guard lock(notifyMu_);
  if (notify_) notify_();
}

void RulerShared::ResetForTest() {
  {
    std::lock_guard lock(mu_);
    queue_.clear();
    announced_ = false;
    droppingDrag_ = false;
  }
  dropped_ = 0;
  SetNotify({});
}

}  // namespace host
