/*
 * Gives a thread a queue for posted messages, timers and hook calls, and keeps the tick clock that
 * timers are measured on. The owner creates its queue through Mine(); other threads find it in a
 * registry, add work under the queue's lock and signal wake. Inside GetMessage and PeekMessage the
 * owner first runs hook calls, then takes posted messages, then a quit, then due timers. The
 * answered condition goes the other way and tells hook callers and WaitForThreadIdle about
 * progress. When the thread ends, its queue is unregistered and marked dead, so that those still
 * holding it stop waiting.
 */
#include "platform/desktop/windows/thread_messages.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/desktop/windows/desktop_internal.h"

namespace platform::desktop {
namespace {

// ---- clock ----

std::atomic<bool> gTestClock{false};
// Read only while gTestClock is set.
std::atomic<uint64_t> gTestNow{0};

uint64_t RealTickMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// ---- queues ----

struct HookCall {
  LowLevelMouseProc proc = nullptr;
  uint32_t message = 0;
  // A copy, because the caller may time out and return while the procedure is still running.
  MouseHookData data;
  bool started = false;
  bool done = false;
  // Set when the caller gives up or the thread ends; a call not yet started is then skipped.
  bool abandoned = false;
  intptr_t answer = 0;
};

// Identified by window and id together. due is in milliseconds of the tick clock.
struct Timer {
  WindowHandle window = 0;
  uintptr_t id = 0;
  uint32_t ms = 0;
  uint64_t due = 0;
  bool pending = false;  // a kWmTimer for it is due and not yet taken
};

// mu guards everything but id, which is set before the queue is published.
struct Queue {
  uint32_t id = 0;
  std::mutex mu;
  std::condition_variable wake;      // the thread: something arrived
  std::condition_variable answered;  // hook callers and idle waiters
  std::deque<Message> posted;
  std::deque<std::shared_ptr<HookCall>> hookCalls;
  std::vector<Timer> timers;
  uintptr_t nextTimerId = 1;
  bool quit = false;
  bool waiting = false;  // blocked in GetMessage with nothing to do
  bool alive = true;
};

// Never held together with a queue's lock: users copy the shared pointer out, release this, and
// only then lock the queue.
std::mutex gRegistryMu;
std::unordered_map<uint32_t, std::shared_ptr<Queue>>& Registry() {
  static auto* r = new std::unordered_map<uint32_t, std::shared_ptr<Queue>>();
  return *r;
}
// Starts at 1, as 0 in tThreadId means that no id was given yet.
std::atomic<uint32_t> gNextThreadId{1};

// The shared pointer keeps the queue's memory valid past the end of its thread, so callers must
// check alive once they hold its lock.
std::shared_ptr<Queue> Find(uint32_t id) {
  std::lock_guard lock(gRegistryMu);
  auto& r = Registry();
  auto it = r.find(id);
  return it == r.end() ? nullptr : it->second;
}

// The calling thread's queue, removed from the registry when the thread ends.
struct ThreadQueue {
  std::shared_ptr<Queue> q;
  ~ThreadQueue() {
    if (!q) return;
    {
      // Unregistered first, so new lookups fail; whoever already holds the queue sees alive turn
      // false below.
      std::lock_guard lock(gRegistryMu);
      Registry().erase(q->id);
    }
    std::lock_guard lock(q->mu);
    q->alive = false;
    for (auto& c : q->hookCalls) c->abandoned = true;
    q->hookCalls.clear();
    // Lets hook callers return at once instead of sitting out their timeout.
    q->answered.notify_all();
  }
};
thread_local ThreadQueue tQueue;
thread_local uint32_t tThreadId = 0;

Queue& Mine() {
  if (!tQueue.q) {
    auto q = std::make_shared<Queue>();
    q->id = GetCurrentThreadId();
    {
      std::lock_guard lock(gRegistryMu);
      Registry()[q->id] = q;
    }
    tQueue.q = std::move(q);
  }
  return *tQueue.q;
}

void WakeAll() {
  std::vector<std::shared_ptr<Queue>> all;
  {
    std::lock_guard lock(gRegistryMu);
    for (auto& [id, q] : Registry()) all.push_back(q);
  }
  for (auto& q : all) {
    // Taking the lock before notifying closes the gap between GetMessage's look at the clock and
    // its wait; without it the wake could fall in between and be lost.
    std::lock_guard lock(q->mu);
    q->wake.notify_all();
    q->answered.notify_all();
  }
}

// Marks due timers pending; the earliest due time left, or UINT64_MAX.
uint64_t MarkDueTimers(Queue& q, uint64_t now) {
  // Pending timers are left out of the result. At now = 100, timers due at 90 and 130 give one
  // pending timer and a result of 130.
  uint64_t next = UINT64_MAX;
  for (Timer& t : q.timers) {
    if (!t.pending && now >= t.due) t.pending = true;
    if (!t.pending) next = std::min(next, t.due);
  }
  return next;
}

bool AnyDueTimer(Queue& q, uint64_t now) {
  for (const Timer& t : q.timers)
    if (t.pending || now >= t.due) return true;
  return false;
}

// Runs waiting hook calls; called with the lock held, releases it around each procedure.
void RunHookCalls(Queue& q, std::unique_lock<std::mutex>& lock) {
  // Checked afresh each round, as more calls may arrive while the lock is released.
  while (!q.hookCalls.empty()) {
    auto call = q.hookCalls.front();
    q.hookCalls.pop_front();
    if (call->abandoned) continue;
    call->started = true;
    // The procedure may post to this same queue, which would deadlock if the lock were still held.
    lock.unlock();
    const intptr_t answer = call->proc ? call->proc(kHcAction, call->message, call->data) : 0;
    lock.lock();
    call->answer = answer;
    call->done = true;
    q.answered.notify_all();
  }
}

// One message when one is there: posted ones first, then a due timer (coalesced: one
// kWmTimer per timer however late).
bool Take(Queue& q, Message* msg, bool remove) {
  if (!q.posted.empty()) {
    *msg = q.posted.front();
    if (remove) q.posted.pop_front();
    return true;
  }
  // Ranks below posted messages, so everything posted is delivered before kWmQuit. Taking it
  // clears the flag, and the queue can go on being used.
  if (q.quit) {
    *msg = {0, kWmQuit, 0, 0};
    if (remove) q.quit = false;
    return true;
  }
  const uint64_t now = GetTickCount64();
  MarkDueTimers(q, now);
  // When several timers are due, the one earliest in the list goes first.
  for (Timer& t : q.timers) {
    if (!t.pending) continue;
    *msg = {t.window, kWmTimer, t.id, 0};
    if (remove) {
      t.pending = false;
      // Counted from now, not from the old due time: a 10 ms timer due at 100 but taken at 135
      // gives one message and is next due at 145.
      t.due = now + t.ms;
    }
    return true;
  }
  return false;
}

}  // namespace

uint64_t GetTickCount64() { return gTestClock.load() ? gTestNow.load() : RealTickMs(); }

bool QueryPerformanceCounter(int64_t* value) {
  using namespace std::chrono;
  *value = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
  return true;
}

bool QueryPerformanceFrequency(int64_t* value) {
  *value = 1000000000;
  return true;
}

void UseTestTickClock(uint64_t startMs) {
  // Stored before the flag, so a reader that sees the test clock on also sees its start time.
  gTestNow.store(startMs);
  gTestClock.store(true);
  WakeAll();
}

void AdvanceTickClock(uint64_t ms) {
  gTestNow.fetch_add(ms);
  WakeAll();
}

void UseRealTickClock() {
  gTestClock.store(false);
  WakeAll();
}

uint32_t GetCurrentThreadId() {
  if (tThreadId == 0) tThreadId = gNextThreadId.fetch_add(1);
  return tThreadId;
}

bool PostThreadMessage(uint32_t threadId, uint32_t message, uint64_t wParam, int64_t lParam) {
  auto q = Find(threadId);
  if (!q) return false;
  std::lock_guard lock(q->mu);
  // The thread may have ended between the lookup and the lock.
  if (!q->alive) return false;
  q->posted.push_back({0, message, wParam, lParam});
  q->wake.notify_all();
  return true;
}

bool PostMessage(WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam) {
  uint32_t owner = 0;
  WindowProc proc = nullptr;
  if (!internal::WindowOwner(window, &owner, &proc)) return false;
  auto q = Find(owner);
  if (!q) return false;
  std::lock_guard lock(q->mu);
  if (!q->alive) return false;
  q->posted.push_back({window, message, wParam, lParam});
  q->wake.notify_all();
  return true;
}

void PostQuitMessage(int) {
  Queue& q = Mine();
  std::lock_guard lock(q.mu);
  // A flag, not a queued message, so several calls before it is taken yield one kWmQuit. The queue
  // is the caller's own, so there is no sleeper to wake.
  q.quit = true;
}

bool GetMessage(Message* msg) {
  Queue& q = Mine();
  std::unique_lock lock(q.mu);
  for (;;) {
    // Run again after every wake, so hook calls are answered even when no message arrives.
    RunHookCalls(q, lock);
    if (Take(q, msg, true)) return msg->message != kWmQuit;
    const uint64_t next = MarkDueTimers(q, GetTickCount64());
    // A timer may have come due since Take looked. It is then missing from next, and waiting on
    // next alone would oversleep it.
    if (AnyDueTimer(q, GetTickCount64())) continue;
    q.waiting = true;
    q.answered.notify_all();
    // Real time does not make a timer due on the test clock, so only a notification can end this
    // wait.
    if (next == UINT64_MAX || gTestClock.load()) {
      q.wake.wait(lock);
    } else {
      const uint64_t now = RealTickMs();
      q.wake.wait_for(lock, std::chrono::milliseconds(next > now ? next - now : 0));
    }
    q.waiting = false;
  }
}

// Hook calls run even when remove is false. A quit counts as a message here and returns true.
bool PeekMessage(Message* msg, bool remove) {
  Queue& q = Mine();
  std::unique_lock lock(q.mu);
  RunHookCalls(q, lock);
  return Take(q, msg, remove);
}

void TranslateMessage(const Message&) {}

intptr_t DispatchMessage(const Message& msg) {
  if (msg.window == 0) return 0;
  uint32_t owner = 0;
  WindowProc proc = nullptr;
  // The window may have been destroyed after the message was taken; the message is then dropped.
  if (!internal::WindowOwner(msg.window, &owner, &proc) || !proc) return 0;
  return proc(msg.window, msg.message, msg.wParam, msg.lParam);
}

uintptr_t SetTimer(WindowHandle window, uintptr_t id, uint32_t ms) {
  Queue& q = Mine();
  std::lock_guard lock(q.mu);
  ms = std::max<uint32_t>(ms, 10);
  // A thread timer gets a fresh id whatever was passed in, so this call cannot restart an existing
  // one.
  if (window == 0) id = q.nextTimerId++;
  else if (id == 0) return 0;
  for (Timer& t : q.timers) {
    // Setting the same window and id again restarts the timer in place and drops a tick that was
    // due but not taken.
    if (t.window == window && t.id == id) {
      t.ms = ms;
      t.due = GetTickCount64() + ms;
      t.pending = false;
      return id;
    }
  }
  q.timers.push_back({window, id, ms, GetTickCount64() + ms, false});
  q.wake.notify_all();
  return id;
}

// Looks only in the calling thread's queue. A tick not yet taken goes with the timer, as it is
// just the pending flag.
bool KillTimer(WindowHandle window, uintptr_t id) {
  Queue& q = Mine();
  std::lock_guard lock(q.mu);
  auto it = std::find_if(q.timers.begin(), q.timers.end(),
                         [&](const Timer& t) { return t.window == window && t.id == id; });
  if (it == q.timers.end()) return false;
  q.timers.erase(it);
  return true;
}

bool WaitForThreadIdle(uint32_t threadId, uint32_t timeoutMs) {
  auto q = Find(threadId);
  if (!q) return false;
  std::unique_lock lock(q->mu);
  return q->answered.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    // waiting alone is not enough: it stays true from the moment work is added until the thread
    // wakes. A dead queue ends the wait early, and the result is then false.
    return !q->alive || (q->waiting && q->posted.empty() && q->hookCalls.empty() && !q->quit &&
                         !AnyDueTimer(*q, GetTickCount64()));
  }) && q->alive;
}

namespace internal {

bool CallHookOnThread(uint32_t threadId, LowLevelMouseProc proc, uint32_t message, const MouseHookData& data,
                      uint32_t timeoutMs, intptr_t* answer) {
  // Called directly, since a thread waiting on its own queue would never get to answer. timeoutMs
  // has no effect here.
  if (threadId == GetCurrentThreadId()) {
    *answer = proc ? proc(kHcAction, message, data) : 0;
    return true;
  }
  auto q = Find(threadId);
  if (!q) return false;
  auto call = std::make_shared<HookCall>();
  call->proc = proc;
  call->message = message;
  call->data = data;
  std::unique_lock lock(q->mu);
  if (!q->alive) return false;
  q->hookCalls.push_back(call);
  q->wake.notify_all();
  const bool done = q->answered.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                         [&] { return call->done || call->abandoned || !q->alive; });
  if (!done || !call->done) {
    // A call still queued is removed. One already started runs to its end, kept alive by the
    // shared pointer, and its answer is ignored.
    call->abandoned = true;
    std::erase(q->hookCalls, call);
    return false;
  }
  *answer = call->answer;
  return true;
}

void ForgetWindowTimers(uint32_t threadId, WindowHandle window) {
  auto q = Find(threadId);
  if (!q) return;
  std::lock_guard lock(q->mu);
  std::erase_if(q->timers, [&](const Timer& t) { return t.window == window; });
  // Posted messages go as well as timers, so none is left to dispatch to a window that is gone.
  std::erase_if(q->posted, [&](const Message& m) { return m.window == window; });
}

}  // namespace internal
}  // namespace platform::desktop
