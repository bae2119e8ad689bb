/*
 * Implements auto-reset and manual-reset events in two forms, one held in process memory and one
 * in shared memory found by name, and a wait over several of them. Both forms keep a signalled
 * flag under a mutex and a wake word that a signal moves on. WaitAny reads the wake words, asks
 * the objects in order through TryConsume, and sleeps only if none gave a signal, so a signal that
 * arrives in between changes a word and ends the sleep. For named events, access is checked once
 * against the stored descriptor at opening, and later calls test the rights kept in the handle.
 */
#include "platform/sync/event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/base/fnv.h"
#include "platform/base/system_root.h"
#include "platform/security/identity.h"
#include "platform/sync/named_section.h"
#include "platform/sync/shm_object.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left of a wait that began at start, INFINITE for an endless one.
uint32_t Remaining(Clock::time_point start, uint32_t ms) {
  if (ms == INFINITE) return INFINITE;
  // Whole milliseconds are rounded down, so a wait does not end early: with ms = 10 and 9.7 ms
  // gone, spent is 9 and 1 ms is left.
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return spent >= ms ? 0 : ms - static_cast<uint32_t>(spent);
}

// Processes map the same bytes, so a change to the layout of SharedEvent needs a new version here;
// Usable turns away objects that carry another one.
constexpr uint32_t kEventVersion = 2;
constexpr size_t kMaxSddl = 2048;

struct SharedEvent {
  shm::ObjectHead head;  // magic, version and creator
  pthread_mutex_t mutex;
  uint32_t wake;  // bumped by Set (shm::WakeAll)
  uint32_t signalled;
  uint32_t manual;
  // The text in sddl has no terminating NUL, so this length is the only mark of its end and a
  // descriptor may fill all 2048 bytes.
  uint32_t sddlLen;
  char sddl[kMaxSddl];
};

}  // namespace

// ---- Event ----

struct Event::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool manual = false;
  bool signalled = false;
  uint32_t wake = 0;                 // moved on by Set, for waits on several objects
  // Number of waits now using the wake word; while it is zero, Set saves itself the futex system
  // call.
  std::atomic<int> wordWaiters{0};
};

// The state sits behind a shared_ptr, so a copy of an Event is the same event: setting one signals
// the other.
Event::Event(bool manualReset, bool initialState) : s_(std::make_shared<State>()) {
  s_->manual = manualReset;
  s_->signalled = initialState;
}

Event::~Event() = default;

void Event::Set() {
  {
    std::lock_guard lock(s_->mutex);
    s_->signalled = true;
  }
  s_->cv.notify_all();
  // The order matters: flag first, then the word, then the look at wordWaiters. WaitAny raises
  // wordWaiters before it reads the word, so if Set still sees zero here, that wait reads the
  // moved word and finds the flag set when it asks.
  std::atomic_ref<uint32_t>(s_->wake).fetch_add(1);
  if (s_->wordWaiters.load() > 0) ::syscall(SYS_futex, &s_->wake, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

uint32_t* Event::WakeWord(bool* shared) {
  *shared = false;
  return &s_->wake;
}

void Event::Waiting(bool on) { s_->wordWaiters.fetch_add(on ? 1 : -1); }

void Event::Reset() {
  std::lock_guard lock(s_->mutex);
  s_->signalled = false;
}

// Set wakes all waiters, but an auto-reset signal is cleared under the same mutex, so one waiter
// returns and the others find the flag false and sleep on. Several Sets before a wait count as one
// signal. With ms = 0 the flag is just tested.
uint32_t Event::Wait(uint32_t ms) {
  std::unique_lock lock(s_->mutex);
  auto ready = [&] { return s_->signalled; };
  if (ms == INFINITE) {
    s_->cv.wait(lock, ready);
  } else if (!s_->cv.wait_for(lock, std::chrono::milliseconds(ms), ready)) {
    return WAIT_TIMEOUT;
  }
  if (!s_->manual) s_->signalled = false;
  return WAIT_OBJECT_0;
}

bool Event::TryConsume() {
  std::lock_guard lock(s_->mutex);
  if (!s_->signalled) return false;
  if (!s_->manual) s_->signalled = false;
  return true;
}

// Leaves the signal in place, even for an auto-reset event. The caller must still win it with
// TryConsume, and another waiter may be quicker.
void Event::WaitHint(uint32_t ms) {
  std::unique_lock lock(s_->mutex);
  if (ms == INFINITE) {
    s_->cv.wait(lock, [&] { return s_->signalled; });
  } else {
    s_->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return s_->signalled; });
  }
}

// ---- WaitAny ----

namespace {

std::atomic<bool> noVectorWait{false};

// Sleeps until one of the words moves on from the value seen, or ms pass; false when the
// kernel cannot wait on several words (from then on the objects are polled).
bool WaitOnWords(const std::vector<futex_waitv>& words, uint32_t ms) {
  timespec until{};
  timespec* deadline = nullptr;
  if (ms != INFINITE) {
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    // futex_waitv takes an absolute time, and tv_nsec must stay below one second. At 10.7 s with
    // ms = 2500, the sum is 12 s and 1200000000 ns, which the carry turns into 13 s and 200000000
    // ns.
    until.tv_sec += ms / 1000;
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
      ++until.tv_sec;
      until.tv_nsec -= 1000000000L;
    }
    deadline = &until;
  }
  if (::syscall(SYS_futex_waitv, words.data(), static_cast<unsigned>(words.size()), 0, deadline, CLOCK_MONOTONIC) >= 0)
    return true;
  // A word that moved on, the time up or a signal: the objects are asked again.
  if (errno == EAGAIN || errno == ETIMEDOUT || errno == EINTR) return true;
  // Any other error, such as a kernel without this call, is remembered for the whole process, so
  // later WaitAny calls do not gather words at all.
  noVectorWait = true;
  return false;
}

}  // namespace

uint32_t WaitAny(const std::vector<Waitable*>& objects, uint32_t ms) {
  if (objects.empty() || std::find(objects.begin(), objects.end(), nullptr) != objects.end()) return WAIT_FAILED;
  const auto start = Clock::now();
  // Several objects with wake words sleep on all the words at once; others are polled in 1 ms
  // slices.
  std::vector<futex_waitv> words;
  // A single object needs no words, because its own WaitHint can block for the full time.
  if (objects.size() > 1 && objects.size() <= FUTEX_WAITV_MAX && !noVectorWait) {
    for (Waitable* o : objects) {
      bool shared = false;
      uint32_t* word = o->WakeWord(&shared);
      // One object without a word sends the whole set to polling, since a sleep on the other words
      // would miss its signal.
      if (!word) {
        words.clear();
        break;
      }
      futex_waitv w{};
      w.uaddr = reinterpret_cast<uintptr_t>(word);
      // The private flag has to match the waking side: Event wakes with FUTEX_WAKE_PRIVATE, while
      // a word in shared memory must be waited on without the flag.
      w.flags = FUTEX_32 | (shared ? 0 : FUTEX_PRIVATE_FLAG);
      words.push_back(w);
    }
  }
  // Must come before the words are first read, or a Set could skip its wake-up call while this
  // thread goes to sleep.
  for (Waitable* o : objects)
    if (!words.empty()) o->Waiting(true);
  uint32_t result = WAIT_TIMEOUT;
  for (;;) {
    // The words are read before the objects are asked: a signal after the asking moves one.
    for (futex_waitv& w : words)
      w.val = std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(w.uaddr)).load();
    bool signalled = false;
    // Stops at the first success, so auto-reset signals of later objects stay for another wait.
    // This pass runs before the time check, so ms = 0 still asks every object once.
    for (size_t i = 0; i < objects.size() && !signalled; ++i)
      if (objects[i]->TryConsume()) {
        result = WAIT_OBJECT_0 + static_cast<uint32_t>(i);
        signalled = true;
      }
    if (signalled) break;
    const uint32_t left = Remaining(start, ms);
    if (left == 0) break;
    // When polling, the sleep is on the first object only, for at most 1 ms, so a signal on
    // another is noticed at the next pass.
    if (!words.empty() && WaitOnWords(words, left)) continue;
    // One object blocks on its own.
    objects.front()->WaitHint(objects.size() == 1 ? left : std::min<uint32_t>(left, 1));
  }
  for (Waitable* o : objects)
    if (!words.empty()) o->Waiting(false);
  return result;
}

// ---- NamedEvent ----

namespace {

// "/qel.<root hash>.": the start of every name under the current system root.
std::string RootPrefix() {
  // Room for eight hex digits and the NUL. The section code builds the same prefix for its own
  // sweep, so the two must stay alike.
  char hash[9];
  std::snprintf(hash, sizeof(hash), "%08x", Fnv1a32(SystemRoot().string()));
  return "/qel." + std::string(hash) + ".";
}

}  // namespace

size_t RemoveOrphanedNamedObjects() { return shm::RemoveOrphans(RootPrefix()) + RemoveAbandonedSections(); }

std::string ShmNameFor(const std::string& objectName) {
  // The prefix adds 14 characters, so the longest result is 214, within the usual 255-byte limit
  // for a file name.
  if (objectName.empty() || objectName.size() > 200) return {};
  std::string mapped;
  for (char c : objectName) {
    if (c == '\\') {
      mapped += '.';
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.') {
      mapped += c;
    } else {
      return {};
    }
  }
  return RootPrefix() + mapped;
}

struct NamedEvent::Mapping {
  std::unique_ptr<shm::Region> region;
  // Points into the memory of region, so it is valid only as long as region is.
  SharedEvent* ev = nullptr;
  std::string shmName;
  uint32_t granted = 0;  // expanded generic rights of this handle
};

namespace {

bool Usable(const shm::Region& r) {
  if (r.size() < sizeof(SharedEvent)) return false;
  const auto* ev = reinterpret_cast<const SharedEvent*>(r.data());
  return ev->head.magic == shm::kEventMagic && ev->head.version == kEventVersion;
}

// The creator's descriptor, from one read of its length (another process may change it).
bool ReadDescriptor(SharedEvent* ev, std::string* sddl) {
  const uint32_t len = std::atomic_ref<uint32_t>(ev->sddlLen).load(std::memory_order_relaxed);
  if (len > kMaxSddl) return false;
  sddl->assign(ev->sddl, len);
  return true;
}

// Spells out "all" as the three single rights, so that later checks need to test one bit only.
uint32_t GrantedRights(uint32_t desired) {
  uint32_t g = desired;
  if (g & security::kGenericAll) g |= security::kGenericRead | security::kGenericWrite | security::kGenericExecute;
  return g;
}

}  // namespace

std::unique_ptr<NamedEvent> NamedEvent::Create(const std::string& name, const std::string& sddl, bool manualReset,
                                               bool initialState, int* win32Error) {
  auto fail = [&](int e) {
    if (win32Error) *win32Error = e;
    return std::unique_ptr<NamedEvent>();
  };
  const std::string shmName = ShmNameFor(name);
  if (shmName.empty()) return fail(ERROR_INVALID_NAME);
  const std::string descriptor = sddl.empty() ? security::DefaultSecurityDescriptor(security::CurrentIdentity()) : sddl;
  if (descriptor.size() > kMaxSddl || !security::ValidSecurityDescriptor(descriptor)) return fail(ERROR_INVALID_PARAMETER);

  // The object is filled in completely while it has no name; whoever finds the name after Publish
  // finds the mutex and descriptor ready.
  auto region = shm::Region::CreateUnnamed(sizeof(SharedEvent));
  if (!region) return fail(ERROR_NOT_ENOUGH_MEMORY);
  auto* ev = reinterpret_cast<SharedEvent*>(region->data());
  ev->head.version = kEventVersion;
  shm::StampCreator(&ev->head);
  ev->manual = manualReset ? 1 : 0;
  ev->signalled = initialState ? 1 : 0;
  shm::InitMutex(&ev->mutex, true);
  ev->sddlLen = static_cast<uint32_t>(descriptor.size());
  std::memcpy(ev->sddl, descriptor.data(), descriptor.size());
  ev->head.magic = shm::kEventMagic;

  int err = region->Publish(shmName);
  if (err == EEXIST) {
    // A name left behind by a creator that died is taken over.
    auto old = shm::Region::Open(shmName);
    if (old && shm::CreatorGone(*old) && old->IsPublishedAs(shmName)) {
      shm::UnlinkName(shmName);
      // Tried once more only: if another process took the freed name first, this gives EEXIST
      // again and the caller gets ERROR_ALREADY_EXISTS.
      err = region->Publish(shmName);
    }
  }
  if (err == EEXIST) return fail(ERROR_ALREADY_EXISTS);
  if (err != 0) return fail(ERROR_INVALID_NAME);

  std::unique_ptr<NamedEvent> e(new NamedEvent());
  e->m_ = std::make_unique<Mapping>();
  e->m_->region = std::move(region);
  e->m_->ev = ev;
  e->m_->shmName = shmName;
  // The creator holds full rights without being checked against its own descriptor.
  e->m_->granted = GrantedRights(security::kGenericAll);
  e->name_ = name;
  e->creator_ = true;
  if (win32Error) *win32Error = ERROR_SUCCESS;
  return e;
}

std::unique_ptr<NamedEvent> NamedEvent::Open(const std::string& name, uint32_t desiredAccess, int* win32Error) {
  auto fail = [&](int e) {
    if (win32Error) *win32Error = e;
    return std::unique_ptr<NamedEvent>();
  };
  const std::string shmName = ShmNameFor(name);
  if (shmName.empty()) return fail(ERROR_INVALID_NAME);
  auto region = shm::Region::Open(shmName);
  if (!region) return fail(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
  // Has to precede any use of the fields, as a smaller object would be read past its end.
  if (!Usable(*region)) return fail(ERROR_INVALID_HANDLE);  // another kind of object has the name
  auto* ev = reinterpret_cast<SharedEvent*>(region->data());
  std::string sddl;
  if (!ReadDescriptor(ev, &sddl)) return fail(ERROR_INVALID_HANDLE);
  if (!security::AccessAllowed(sddl, security::CurrentIdentity(), desiredAccess)) return fail(ERROR_ACCESS_DENIED);

  std::unique_ptr<NamedEvent> e(new NamedEvent());
  e->m_ = std::make_unique<Mapping>();
  e->m_->region = std::move(region);
  e->m_->ev = ev;
  e->m_->shmName = shmName;
  e->m_->granted = GrantedRights(desiredAccess);
  e->name_ = name;
  if (win32Error) *win32Error = ERROR_SUCCESS;
  return e;
}

NamedEvent::~NamedEvent() {
  // Only the creator's handle removes the name; an opener's handle just drops its mapping.
  if (creator_ && m_) m_->region->Unpublish(m_->shmName);
}

bool NamedEvent::Set() {
  if (!(m_->granted & security::kGenericWrite)) return false;
  SharedEvent* ev = m_->ev;
  // Wait holds this mutex from its look at the flag until it calls TimedWait, so a Set cannot slip
  // in between unnoticed.
  shm::Locked lock(&ev->mutex);
  ev->signalled = 1;
  shm::WakeAll(&ev->wake);
  return true;
}

uint32_t NamedEvent::Wait(uint32_t ms) {
  if (!(m_->granted & security::kGenericExecute)) return WAIT_FAILED;
  SharedEvent* ev = m_->ev;
  const auto start = Clock::now();
  shm::Locked lock(&ev->mutex);
  for (;;) {
    if (ev->signalled) {
      if (!ev->manual) ev->signalled = 0;
      return WAIT_OBJECT_0;
    }
    const uint32_t left = Remaining(start, ms);
    if (left == 0) return WAIT_TIMEOUT;
    // Sleeps in slices of at most 60 s and looks again: 150000 ms becomes 60000, 60000 and about
    // 30000. An endless wait repeats full slices, as Remaining then never reaches 0.
    shm::TimedWait(&ev->wake, &ev->mutex, std::min<uint32_t>(left, 60000));
  }
}

bool NamedEvent::TryConsume() {
  // Without the execute right the answer is false even when the event is signalled, so WaitAny
  // passes over this handle.
  if (!(m_->granted & security::kGenericExecute)) return false;
  SharedEvent* ev = m_->ev;
  shm::Locked lock(&ev->mutex);
  if (!ev->signalled) return false;
  if (!ev->manual) ev->signalled = 0;
  return true;
}

uint32_t* NamedEvent::WakeWord(bool* shared) {
  // A handle that may not wait is never told of a signal: it polls.
  if (!(m_->granted & security::kGenericExecute)) return nullptr;
  *shared = true;
  return &m_->ev->wake;
}

void NamedEvent::WaitHint(uint32_t ms) {
  SharedEvent* ev = m_->ev;
  if (!(m_->granted & security::kGenericExecute)) {
    // Never signalled for this handle: just let the time pass.
    ::usleep(std::min<uint32_t>(ms, 1000) * 1000);
    return;
  }
  shm::Locked lock(&ev->mutex);
  // One sleep without a loop: it may return early or with no signal, and the caller has to ask
  // again.
  if (!ev->signalled) shm::TimedWait(&ev->wake, &ev->mutex, std::min<uint32_t>(ms, 60000));
}

}  // namespace platform
