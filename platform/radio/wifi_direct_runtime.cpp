/*
 * Lets processes under one system root share an "air", a state file of peers, links, publishers
 * and requests. A process changes it by read, edit and write under DirLock, then pokes the others
 * through Unix datagram sockets. A poke or a Kick wakes the loop thread, which reconciles: it
 * compares the file with what each registered watcher, device, publisher, listener and tablet last
 * reported, and turns differences into events. Events go through strands, which keep their order,
 * to a shared thread pool; with synchronous delivery, those caused by a call run on the calling
 * thread instead. Locks are taken in the order reconcileMu_, then DirLock, and handlers run after
 * both are released.
 */
#include "platform/radio/wifi_direct_runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <new>
#include <thread>

#include "platform/base/atomic_file.h"
#include "platform/base/fnv.h"
#include "platform/base/state_file.h"
#include "platform/base/system_root.h"

namespace platform::wfd {

using airstate::State;

namespace {

constexpr size_t kMaxQueued = 4096;     // events waiting on one strand
// Air::After drops a timer beyond this count, and its function then does not run.
constexpr size_t kMaxTimers = 65536;
constexpr int kMaxPoolThreads = 32;
constexpr int kLivenessPollMs = 1000;  // only where pidfds are missing

// Monotonic time in nanoseconds, so a change of the wall clock does not move timers: 2 s and 5 ns
// give 2000000005.
int64_t MonoNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}


// Threads for the runtime's events; they wait on a condition while idle.
class Pool {
 public:
  // A thread counts as idle until it has woken and retaken the lock, so the queue length is
  // compared with idle_ rather than idle_ with zero. With one idle thread and two queued tasks, 2
  // > 1 starts another thread. At the thread limit the task waits in the queue.
  void Submit(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(fn));
    if (tasks_.size() > static_cast<size_t>(idle_) && threads_ < kMaxPoolThreads) {
      ++threads_;
      std::thread([this] { Run(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      // Checked again after each wake: a wait can end spuriously, or a busy thread may have taken
      // the task first.
      while (tasks_.empty()) {
        ++idle_;
        cv_.wait(lock);
        --idle_;
      }
      auto fn = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      // Runs without mu_, because a task may call Submit itself, as Drain does to continue a
      // strand.
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  int idle_ = 0;
  int threads_ = 0;
};

// Never destroyed: detached threads may still use them while the process exits. A forked child
// starts afresh (the parent's threads are not there).
std::atomic<Pool*> g_pool{nullptr};
std::atomic<Air*> g_air{nullptr};
// Remade in place in a forked child (no allocation there): a parent's thread may have held it.
alignas(std::mutex) unsigned char g_makeMuStorage[sizeof(std::mutex)];
std::mutex* g_makeMu = new (g_makeMuStorage) std::mutex;

// Makes the pool on first use without a lock. When two threads race, the loser's exchange fails
// and loads the winner's pointer into p; its own pool has no threads yet and can be deleted.
Pool& ThePool() {
  Pool* p = g_pool.load();
  if (p) return *p;
  auto* fresh = new Pool;
  if (g_pool.compare_exchange_strong(p, fresh)) return *fresh;
  delete fresh;
  return *p;
}

std::atomic<EventToken> g_token{0};

// Turns a socket name into an address. A leading '@' means an abstract name: that byte stays zero
// in sun_path, and the length counts the name without a terminator, since every byte up to the
// length belongs to an abstract name. A path counts its terminating zero too, so it must be one
// byte shorter than sun_path. On failure len is left unset.
bool SockAddress(const std::string& name, sockaddr_un* addr, socklen_t* len) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (name.empty()) return false;
  if (name[0] == '@') {
    if (name.size() > sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path + 1, name.data() + 1, name.size() - 1);
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    return true;
  }
  if (name.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, name.data(), name.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  return true;
}


}  // namespace

// The increment comes first, so the first token is 1 and a fresh count of 0 is not handed out.
EventToken NextToken() { return ++g_token; }

// The switch is on the unsigned value because these codes have the top bit set and are negative as
// int32_t. A code without a text is printed in hex: 5 gives "Error 0x00000005".
std::string HrMessage(int32_t hr) {
  switch (static_cast<uint32_t>(hr)) {
    case 0x80004005u: return "Unspecified error";
    case 0x8000000Eu: return "A method was called at an unexpected time.";
    case 0x8000000Du: return "A state change was not allowed.";
    case 0x80000013u: return "The object has been closed.";
    case 0x80004003u: return "Invalid pointer";
    case 0x80070005u: return "Access is denied.";
    case 0x80070490u: return "Element not found.";
    case 0x800705B4u: return "This operation returned because the timeout period expired.";
    case 0x8007001Fu: return "A device attached to the system is not functioning.";
    case 0x80070015u: return "The device is not ready.";
    case 0x800704C7u: return "The operation was canceled by the user.";
    default: break;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "Error 0x%08X", static_cast<unsigned>(hr));
  return buf;
}

// The lowest free address prefix + n, n from first up to 254; empty when all are taken.
std::string FreeLinkAddress(const State& s, const std::string& prefix, int first, const std::string& taken) {
  // Collects what the state already uses, plus the caller's own taken address. The answer holds
  // for this s, so a caller that needs it to stay free has to record it before others change the
  // state.
  std::set<std::string> used{taken};
  for (const auto& p : s.peers)
    if (!p.goIp.empty()) used.insert(p.goIp);
  for (const auto& l : s.links) {
    used.insert(l.pcIp);
    used.insert(l.tabletIp);
  }
  if (prefix == "192.168.137.") used.insert("192.168.137.1");
  for (int n = first; n <= 254; ++n) {
    std::string ip = prefix + std::to_string(n);
    if (!used.count(ip)) return ip;
  }
  return {};
}

void ThrowHr(int32_t hr, const std::string& message) { throw RuntimeError(hr, message.empty() ? HrMessage(hr) : message); }

namespace detail {

// running_ means that a Drain is queued or at work. At most one exists per strand, which is what
// makes tasks run one at a time and in the order posted. The task holds a shared_ptr, so the
// strand outlives its last drain.
void Strand::Post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (tasks_.size() >= kMaxQueued) return;  // bounded: a flood of events loses the excess
  tasks_.push_back(std::move(fn));
  if (running_) return;
  running_ = true;
  ThePool().Submit([self = shared_from_this()] { self->Drain(); });
}

void Strand::Drain() {
  // At most 64 tasks per turn, so a busy strand does not hold a pool thread. With 100 queued, 64
  // run now and 36 in the next turn; running_ stays true in between, so Post does not start a
  // second drain.
  for (int n = 0; n < 64; ++n) {
    // Declared outside the lock's scope, so what the task captured is released without mu_ held; a
    // destructor may then post to this strand.
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) {
        // Cleared under the same lock as the empty check. Otherwise a Post in between would see
        // running_ still true and leave its task with nobody to run it.
        running_ = false;
        return;
      }
      fn = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      fn();
    } catch (...) {
      // A handler's failure goes back to the runtime and no further.
    }
  }
  // Others get their turn; this strand goes on in a later task.
  ThePool().Submit([self = shared_from_this()] { self->Drain(); });
}

// Ends an operation once: the first caller sets the outcome and gets true, a later one gets false
// and changes nothing. So a timeout and a completion may race.
bool Settle(const std::shared_ptr<AsyncState>& op, AsyncStatus status, std::shared_ptr<void> result, int32_t hr,
            const std::string& message, bool inCall) {
  std::function<void(AsyncStatus)> handler;
  {
    std::lock_guard lock(op->mu);
    if (op->status != AsyncStatus::Started) return false;
    op->status = status;
    op->result = std::move(result);
    op->hr = hr;
    op->message = message;
    // Taken out under the lock but delivered after it: a handler run inline may read the
    // operation, which needs op->mu again.
    handler = std::move(op->handler);
    op->handler = nullptr;
  }
  if (handler) op->air->Deliver(op->strand, [handler, status] { handler(status); }, inCall);
  return true;
}

}  // namespace detail

// ---- the air of this process -------------------------------------------------------------

Air& Air::Get() {
  // The root is looked up on each call, so a changed root is noticed here and replaces the
  // process's Air.
  const std::filesystem::path root = SystemRoot();
  Air* a = g_air.load(std::memory_order_acquire);
  if (a && a->root_ == root) return *a;
  std::lock_guard lock(*g_makeMu);
  // Looked at again under the lock, since another thread may have made the Air while this one
  // waited.
  a = g_air.load();
  if (!a || a->root_ != root) {
    // Another system root (a test's own): this process joins the air there and leaves the old.
    if (a) {
      a->Retire();
      static auto* retired = new std::vector<Air*>;  // kept: handles made on that root still use it
      retired->push_back(a);
    }
    a = new Air(root);
    g_air.store(a, std::memory_order_release);
  }
  return *a;
}

// Leaving is done by the loop thread on its next pass, so the old root's state may still list this
// process when Get returns.
void Air::Retire() {
  retired_ = true;
  Kick();
}

// An abstract name has no file to remove. Errors are ignored, as a file may already be gone.
// Callers hold DirLock.
void Air::RemoveLiveFiles(int pid, const std::string& sock) const {
  std::error_code ec;
  std::filesystem::remove(LockFile(pid), ec);
  if (!sock.empty() && sock[0] != '@') std::filesystem::remove(sock, ec);
}

void Air::AtForkChild() {
  // The parent's threads are gone: this process joins the air afresh on its next call. The
  // old objects are left alone (their locks may be held); their descriptors are closed.
  Air* old = g_air.load();
  if (old) {
    // A flock belongs to the open file, which parent and child share after a fork. If the child
    // kept lockFd_, the parent would seem alive after its end. Closing the child's copy does not
    // release the parent's lock.
    for (int fd : {old->lockFd_, old->sockFd_, old->wakeFd_})
      if (fd >= 0) ::close(fd);
  }
  g_air.store(nullptr);
  g_pool.store(nullptr);
  g_makeMu = new (g_makeMuStorage) std::mutex;
}

// Joins the air at this root. Dead processes are cleared out, then this one takes its lock, binds
// its socket and records itself, all in one DirLock section, so others see the join as a single
// step. The loop thread starts last because it uses everything set up here.
Air::Air(std::filesystem::path root)
    : pid_(::getpid()), root_(std::move(root)), dir_(root_ / "air"), live_(dir_ / "live") {
  std::error_code ec;
  std::filesystem::create_directories(live_, ec);
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) hostName_ = host;
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sockFd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const std::string path = (live_ / (std::to_string(pid_) + ".sock")).string();
  {
    DirLock lock(dir_);
    State s = Read();
    std::vector<airstate::ProcRec> gone;
    // A record with this pid was there before the join, so it is a leftover, for example of an
    // ended process whose pid was reused.
    for (const auto& p : s.procs)
      if (p.pid == pid_ || !Alive(p.pid)) gone.push_back(p);
    for (const auto& p : gone) {
      RemoveProcess(s, p.pid);
      RemoveLiveFiles(p.pid, p.sock);
    }
    // This lock is the sign of life that Alive tests. It is held as long as the descriptor is
    // open, and the kernel drops it when the process ends, even in a crash.
    lockFd_ = ::open(LockFile(pid_).c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Waits rather than failing at once, since a probe in Alive may hold the lock for a moment.
    if (lockFd_ >= 0) ::flock(lockFd_, LOCK_EX);
    sockaddr_un addr{};
    socklen_t len = 0;
    sockName_ = path;
    if (!SockAddress(sockName_, &addr, &len)) {
      // Too long for a path: an abstract name from the root and the process.
      char name[96];
      std::snprintf(name, sizeof name, "@qel-air-%08x-%d", static_cast<unsigned>(Fnv1a32(root_.string())),
                    pid_);
      sockName_ = name;
      SockAddress(sockName_, &addr, &len);
    } else {
      ::unlink(path.c_str());
    }
    // Bound before the record is written, so whoever reads the record can already reach the
    // socket. The unlink above is needed because bind fails on a path that exists, such as one
    // left by an ended process.
    if (sockFd_ >= 0) ::bind(sockFd_, reinterpret_cast<sockaddr*>(&addr), len);
    // With a full list the process is not recorded, and PokeAll in other processes then passes it
    // by.
    if (s.procs.size() < airstate::kMaxProcs) s.procs.push_back({pid_, sockName_});
    WriteState(s);
    PokeAll(s);
  }
  // A fork handler cannot be taken back, so it is registered once however many roots this process
  // visits.
  static std::once_flag atFork;
  std::call_once(atFork, [] { ::pthread_atfork(nullptr, nullptr, &Air::AtForkChild); });
  std::thread([this] { Loop(); }).detach();
}

// A file that is absent or does not parse counts as an empty state, and sync_ then keeps its last
// value. ReconcileLocked calls this without DirLock and so relies on writers replacing the file as
// a whole.
State Air::Read() {
  auto bytes = ReadSmallFile(StateFile(), airstate::kMaxFileBytes);
  if (!bytes) return State{};
  auto s = airstate::Parse(*bytes);
  if (!s) return State{};
  sync_ = s->synchronous;
  return std::move(*s);
}

// The caller holds DirLock from its Read up to this write; otherwise a change made by another
// process in between would be overwritten.
void Air::WriteState(const State& s) {
  WriteFileAtomic(StateFile(), airstate::Serialize(s), nullptr, FileMode::OwnerOnly, Durability::Volatile);
  sync_ = s.synchronous;
}

void Air::Change(const std::function<void(State&)>& fn, bool inCall) {
  // In a call the reconcile lock is held from the write on: the loop thread's reconcile either
  // ran before the write or sees it after this call's own reconcile, so with synchronous
  // delivery the events the change causes are raised here and not on an air thread.
  std::vector<std::function<void()>> now;
  bool reconciled = false;
  {
    // Left unlocked for calls that are not inCall: those leave the reconcile to the loop thread.
    std::unique_lock reconcileLock(reconcileMu_, std::defer_lock);
    if (inCall) reconcileLock.lock();
    State s;
    {
      DirLock lock(dir_);
      s = Read();
      // Runs with DirLock held, so other processes that want to change the state wait for it.
      fn(s);
      WriteState(s);
    }
    PokeAll(s);
    // Tests the state just written, not an older cached flag, so a change that switches
    // synchronous delivery takes effect for its own events.
    if (inCall && s.synchronous) {
      ReconcileLocked(true, now);
      reconciled = true;
    }
  }
  if (!reconciled) Kick();
  // Runs after reconcileMu_ is released, since a handler may call Change again and the mutex is
  // not recursive.
  RunNow(now);
}

// Like Change, but for what is kept in this process's objects: nothing is written and nobody is
// poked. local runs under the reconcile lock, so a reconcile sees its effect entirely or not at
// all.
void Air::Refresh(bool inCall, const std::function<void()>& local) {
  std::vector<std::function<void()>> now;
  bool reconciled = false;
  {
    std::unique_lock reconcileLock(reconcileMu_, std::defer_lock);
    if (inCall) reconcileLock.lock();
    if (local) local();
    if (inCall && sync_) {
      ReconcileLocked(true, now);
      reconciled = true;
    }
  }
  if (!reconciled) Kick();
  RunNow(now);
}

// Each function has its own try, so a failing handler does not keep the later ones from running.
void Air::RunNow(std::vector<std::function<void()>>& now) {
  for (auto& fn : now) {
    try {
      fn();
    } catch (...) {
    }
  }
}

// Appends one line under DirLock, so that appends and the trimming below do not mix between
// processes. Failure is silent: a journal that cannot be opened loses the entry.
void Air::Journal(const std::string& entry) {
  DirLock lock(dir_);
  const auto file = JournalFile();
  const std::string line = airstate::JournalLine(entry);
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ssize_t w = ::write(fd, line.data(), line.size());
  (void)w;
  struct stat st{};
  const bool big = ::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) > airstate::kMaxJournalBytes;
  ::close(fd);
  if (!big) return;
  // Keeps the newer half.
  auto bytes = ReadSmallFile(file, airstate::kMaxJournalBytes * 2);
  if (!bytes) return;
  size_t cut = bytes->size() / 2;
  // Moves the cut to the end of a line so that the kept part starts with a whole entry. With 1000
  // bytes the search starts at 500; a newline at 520 keeps the bytes from 521 on. If none follows,
  // the journal is emptied.
  cut = bytes->find('\n', cut);
  WriteFileAtomic(file, cut == std::string::npos ? std::string() : bytes->substr(cut + 1), nullptr,
                  FileMode::OwnerOnly, Durability::Volatile);
}

std::vector<std::string> Air::JournalEntries() {
  // The limit is doubled because an append may take the file past kMaxJournalBytes before it is
  // trimmed.
  auto bytes = ReadSmallFile(JournalFile(), airstate::kMaxJournalBytes * 2);
  return bytes ? airstate::ParseJournal(*bytes) : std::vector<std::string>{};
}

void Air::ClearJournal() {
  // Keeps the clearing from falling between an append and the trim in Journal, which would write
  // old entries back.
  DirLock lock(dir_);
  WriteFileAtomic(JournalFile(), "", nullptr, FileMode::OwnerOnly, Durability::Volatile);
}

// An inline call does not pass through the strand, so it can run beside a task of that strand and
// ahead of tasks already queued. Callers must not hold a lock that fn needs.
void Air::Deliver(const std::shared_ptr<detail::Strand>& strand, std::function<void()> fn, bool inCall) {
  if (inCall && sync_) {
    try {
      fn();
    } catch (...) {
    }
    return;
  }
  strand->Post(std::move(fn));
}

void Air::After(int ms, const std::shared_ptr<detail::Strand>& strand, std::function<void()> fn) {
  {
    std::lock_guard lock(timerMu_);
    if (timers_.size() >= kMaxTimers) return;
    // A negative delay counts as zero. The sequence number orders timers with equal due times by
    // their calls.
    timers_.push_back({MonoNs() + static_cast<int64_t>(std::max(ms, 0)) * 1000000, ++timerSeq_, strand, std::move(fn)});
    // The standard heap keeps its largest element in front, so the comparison is reversed to put
    // the earliest timer there. The pop in Loop must use the same order or the heap breaks.
    std::push_heap(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
      return a.dueNs != b.dueNs ? a.dueNs > b.dueNs : a.seq > b.seq;
    });
  }
  const uint64_t one = 1;
  // Wakes the poll so that it works out a new timeout; without this an earlier timer would wait
  // for the old one. kicked_ stays as it is, as a timer needs no reconcile.
  ssize_t w = ::write(wakeFd_, &one, sizeof one);
  (void)w;
}

void Air::Kick() {
  // Set before the write, while the loop reads the eventfd before it clears the flag. A Kick that
  // falls in between leaves the eventfd readable, so it costs an extra wake but is not lost.
  // Several kicks may merge into one reconcile.
  kicked_ = true;
  const uint64_t one = 1;
  ssize_t w = ::write(wakeFd_, &one, sizeof one);
  (void)w;
}

// The byte has no meaning; the receiver reads the state file. Sending does not block, and a poke
// lost to a full queue does no harm, because those already queued will wake the receiver. Call it
// after the state is written.
void Air::PokeAll(const State& s) {
  if (sockFd_ < 0) return;
  for (const auto& p : s.procs) {
    if (p.pid == pid_) continue;
    sockaddr_un addr{};
    socklen_t len = 0;
    if (!SockAddress(p.sock, &addr, &len)) continue;
    ::sendto(sockFd_, "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  }
}

// Drops expired entries and returns strong pointers to the rest, which keep the objects alive once
// regMu_ is released. The caller holds regMu_.
template <class T>
static std::vector<std::shared_ptr<T>> Live(std::vector<std::weak_ptr<T>>& list) {
  std::vector<std::shared_ptr<T>> out;
  std::erase_if(list, [&](const std::weak_ptr<T>& w) {
    auto p = w.lock();
    if (!p) return true;
    out.push_back(std::move(p));
    return false;
  });
  return out;
}

// The lists hold weak pointers, so registering does not keep an object alive.
void Air::Register(const std::shared_ptr<DeviceWatcherImpl>& w) {
  std::lock_guard lock(regMu_);
  watchers_.push_back(w);
}
void Air::Register(const std::shared_ptr<WiFiDirectDeviceImpl>& d) {
  std::lock_guard lock(regMu_);
  devices_.push_back(d);
}
void Air::Register(const std::shared_ptr<PublisherImpl>& p) {
  std::lock_guard lock(regMu_);
  // Called for its pruning alone, so the list does not grow with dead entries between reconciles.
  Live(publishers_);
  publishers_.push_back(p);
}
void Air::Register(const std::shared_ptr<ListenerImpl>& l) {
  std::lock_guard lock(regMu_);
  Live(listeners_);
  listeners_.push_back(l);
}
void Air::Register(const std::shared_ptr<TabletState>& t) {
  std::lock_guard lock(regMu_);
  Live(tablets_);
  tablets_.push_back(t);
}

// Probes the process's lock file without waiting: the lock being refused means its holder still
// lives. A pid reused by an unrelated process counts as dead, since that one does not hold the
// lock. The file is opened without O_CREAT, so a probe leaves no file behind.
bool Air::Alive(int pid) const {
  if (pid == pid_) return true;
  if (pid <= 0) return false;
  const int fd = ::open(LockFile(pid).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const int r = ::flock(fd, LOCK_EX | LOCK_NB);
  const bool alive = r != 0 && errno == EWOULDBLOCK;
  // Released explicitly, because a child forked at this moment would share the open file and keep
  // the lock after the close.
  if (r == 0) ::flock(fd, LOCK_UN);
  ::close(fd);
  return alive;
}

// Edits the given state; writing it is up to the caller. A link goes when either end is this
// process. Requests go by owner, so one that another process aimed at this pid stays.
void Air::RemoveProcess(State& s, int pid) {
  std::erase_if(s.procs, [&](const airstate::ProcRec& p) { return p.pid == pid; });
  std::erase_if(s.peers, [&](const airstate::PeerRec& p) { return p.owner == pid; });
  std::erase_if(s.links, [&](const airstate::LinkRec& l) { return l.pc == pid || l.tablet == pid; });
  std::erase_if(s.publishers, [&](const airstate::PublisherRec& p) { return p.owner == pid; });
  std::erase_if(s.requests, [&](const airstate::RequestRec& r) { return r.owner == pid; });
}

void Air::CheckDead(const std::vector<int>& pids) {
  std::vector<int> dead;
  // A first look without DirLock, so the usual case of living processes costs no locking between
  // processes.
  for (int pid : pids)
    if (!Alive(pid)) dead.push_back(pid);
  if (dead.empty()) return;
  State s;
  bool changed = false;
  {
    DirLock lock(dir_);
    s = Read();
    for (int pid : dead) {
      auto it = std::find_if(s.procs.begin(), s.procs.end(), [&](const airstate::ProcRec& p) { return p.pid == pid; });
      // Tested again under the lock: another process may have removed the record, or a new process
      // with this pid may have joined.
      if (it == s.procs.end() || Alive(pid)) continue;
      // Copied first, as RemoveProcess erases the record that it points into.
      const std::string sock = it->sock;
      RemoveProcess(s, pid);
      RemoveLiveFiles(pid, sock);
      changed = true;
    }
    if (changed) WriteState(s);
  }
  if (changed) PokeAll(s);
}

// Matches the watched pidfds to the listed processes and returns the pids that look dead. It runs
// on the loop thread, the one user of pidfds_ and lingering_, so these need no lock.
std::vector<int> Air::SyncPidfds(const std::vector<airstate::ProcRec>& procs) {
  std::vector<int> check;
  std::set<int> listed;
  for (const auto& p : procs) {
    if (p.pid == pid_) continue;
    listed.insert(p.pid);
    if (pidfds_.count(p.pid) || lingering_.count(p.pid)) continue;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, p.pid, 0));
    if (fd < 0) {
      // ESRCH means the process is already gone. Other errors, such as a kernel without pidfds,
      // say nothing about the process.
      if (errno == ESRCH) {
        check.push_back(p.pid);
      } else {
        lingering_.insert(p.pid);  // watched by the periodic check instead
      }
      continue;
    }
    pidfds_[p.pid] = fd;
    // The pid may have been reused before the pidfd was opened, which would then watch a stranger;
    // the lock tells.
    if (!Alive(p.pid)) check.push_back(p.pid);
  }
  for (auto it = pidfds_.begin(); it != pidfds_.end();) {
    if (!listed.count(it->first)) {
      ::close(it->second);
      it = pidfds_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(lingering_, [&](int pid) { return !listed.count(pid); });
  return check;
}

// One pass waits for pokes, kicks, ended processes and due timers, then handles them in that order
// and reconciles at most twice. Handlers are posted to strands and do not run here, so a slow one
// does not hold up the air.
void Air::Loop() {
  int64_t nextSweepNs = 0;
  std::vector<pollfd> fds;
  std::vector<int> fdPids;
  for (;;) {
    if (retired_) {
      // Off this root's air: as if the process had ended here.
      {
        DirLock lock(dir_);
        State s = Read();
        RemoveProcess(s, pid_);
        WriteState(s);
        PokeAll(s);
        RemoveLiveFiles(pid_, sockName_);
      }
      for (const auto& [pid, fd] : pidfds_) ::close(fd);
      pidfds_.clear();
      // The lock goes; the sockets stay open for threads that still hold this air.
      if (lockFd_ >= 0) ::close(lockFd_);
      return;
    }
    // Without timers or lingering processes the poll waits with no limit.
    int timeout = -1;
    {
      std::lock_guard lock(timerMu_);
      if (!timers_.empty()) {
        const int64_t left = timers_.front().dueNs - MonoNs();
        // Rounded up to whole milliseconds: with 1 ns left the wait is 1 ms, where rounding down
        // would give 0 and spin until the timer is due. The cap of 60000 keeps the cast within
        // int; a longer timer takes several passes.
        timeout = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, 60000));
      }
    }
    if (!lingering_.empty()) timeout = timeout < 0 ? kLivenessPollMs : std::min(timeout, kLivenessPollMs);
    fds.clear();
    fdPids.clear();
    // The first two places are fixed, so the pidfd at index i belongs to fdPids[i - 2]. poll skips
    // negative descriptors, so a socket that could not be made is harmless here.
    fds.push_back({sockFd_, POLLIN, 0});
    fds.push_back({wakeFd_, POLLIN, 0});
    for (const auto& [pid, fd] : pidfds_) {
      fds.push_back({fd, POLLIN, 0});
      fdPids.push_back(pid);
    }
    const int n = ::poll(fds.data(), fds.size(), timeout);
    // An interrupted poll goes on with every revents still 0, so the pass handles timers and the
    // sweep.
    if (n < 0 && errno != EINTR) {
      ::usleep(100000);
      continue;
    }
    bool reconcile = false;
    if (fds[0].revents & POLLIN) {
      char buf[64];
      // Empties the queue, so a burst of pokes leads to one reconcile.
      while (::recv(sockFd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
      }
      reconcile = true;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t v = 0;
      ssize_t r = ::read(wakeFd_, &v, sizeof v);
      (void)r;
      if (kicked_.exchange(false)) reconcile = true;
    }
    std::vector<int> check;
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const int pid = fdPids[i - 2];
      // The process ended: its pidfd stays readable, so it is closed here. A lock still held
      // (a forked child keeps it) leaves the process to the periodic check.
      ::close(pidfds_[pid]);
      pidfds_.erase(pid);
      lingering_.insert(pid);
      check.push_back(pid);
    }
    // Limits the probing to once per interval even when pokes or timers wake the loop more often.
    // nextSweepNs starts at 0, so the first sweep comes at once.
    if (!lingering_.empty() && MonoNs() >= nextSweepNs) {
      nextSweepNs = MonoNs() + static_cast<int64_t>(kLivenessPollMs) * 1000000;
      check.insert(check.end(), lingering_.begin(), lingering_.end());
    }
    // Timers due.
    for (;;) {
      // Timers are taken out one at a time, so timerMu_ is free again before the strand's lock is
      // taken.
      Timer t;
      {
        std::lock_guard lock(timerMu_);
        if (timers_.empty() || timers_.front().dueNs > MonoNs()) break;
        std::pop_heap(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
          return a.dueNs != b.dueNs ? a.dueNs > b.dueNs : a.seq > b.seq;
        });
        t = std::move(timers_.back());
        timers_.pop_back();
      }
      t.strand->Post(std::move(t.fn));
    }
    if (!check.empty()) {
      CheckDead(check);
      // PokeAll leaves out this process, so it has to ask for its own reconcile after a removal.
      reconcile = true;
    }
    if (reconcile) {
      // The list of processes comes from the state just read, so newcomers are watched from this
      // pass on.
      const auto procs = Reconcile(false);
      const auto more = SyncPidfds(procs);
      if (!more.empty()) {
        CheckDead(more);
        SyncPidfds(Reconcile(false));
      }
    }
  }
}


// For callers that do not hold reconcileMu_; Change and Refresh hold it already and call
// ReconcileLocked directly.
std::vector<airstate::ProcRec> Air::Reconcile(bool inCall) {
  std::vector<std::function<void()>> now;  // synchronous delivery: run after the lock
  std::vector<airstate::ProcRec> procs;
  {
    std::lock_guard reconcileLock(reconcileMu_);
    procs = ReconcileLocked(inCall, now);
  }
  RunNow(now);
  return procs;
}

// The caller holds reconcileMu_, so two passes cannot report the same difference twice or queue
// events in the wrong order. Each object is compared and updated under its own lock, and its
// events are emitted after that. Inline events are collected in now, for the caller to run once
// the lock is released.
std::vector<airstate::ProcRec> Air::ReconcileLocked(bool inCall, std::vector<std::function<void()>>& now) {
  std::vector<airstate::ProcRec> procs;
  {
    // The objects first, then the state: an object is registered after the state that holds it
    // was written, so the state read next holds it (a device read against an older state would
    // seem to have lost its link).
    std::vector<std::shared_ptr<DeviceWatcherImpl>> watchers;
    std::vector<std::shared_ptr<WiFiDirectDeviceImpl>> devices;
    std::vector<std::shared_ptr<PublisherImpl>> publishers;
    std::vector<std::shared_ptr<ListenerImpl>> listeners;
    std::vector<std::shared_ptr<TabletState>> tablets;
    {
      std::lock_guard lock(regMu_);
      watchers = Live(watchers_);
      devices = Live(devices_);
      publishers = Live(publishers_);
      listeners = Live(listeners_);
      tablets = Live(tablets_);
    }
    State s = Read();
    procs = s.procs;
    const bool inl = inCall && s.synchronous;
    auto emit = [&](const std::shared_ptr<detail::Strand>& strand, std::function<void()> fn) {
      if (inl) {
        now.push_back(std::move(fn));
      } else {
        strand->Post(std::move(fn));
      }
    };

    // Watchers: peers in range against what each one reported.
    for (const auto& w : watchers) {
      std::vector<std::function<void()>> events;
      uint64_t run = 0;
      {
        std::lock_guard lock(w->mu);
        if (w->status != DeviceWatcherStatus::Started && w->status != DeviceWatcherStatus::EnumerationCompleted)
          continue;
        // Events remember the run they belong to, so the check before delivery can tell whether
        // the watcher has moved on.
        run = w->run;
        std::map<std::string, std::string> current;
        for (const auto& p : s.peers)
          if (p.inRange && (!w->pairedOnly || s.Paired(p.id))) current.emplace(p.id, p.name);
        // If A was known as "x" and B as "y", and A is now "z" and C has appeared, this loop
        // reports A updated and C added, and the next one reports B removed.
        for (const auto& [id, name] : current) {
          auto it = w->known.find(id);
          if (it == w->known.end()) {
            w->known.emplace(id, name);
            auto info = std::make_shared<DeviceInformationImpl>(this, id, name, DeviceInformationKind::AssociationEndpoint);
            events.push_back([w, info] {
              DeviceInformation di(info);
              for (const auto& h : w->added.Snapshot()) h(di);
            });
          } else if (it->second != name) {
            it->second = name;
            events.push_back([w, id = id] {
              DeviceInformationUpdate u{id};
              for (const auto& h : w->updated.Snapshot()) h(u);
            });
          }
        }
        for (auto it = w->known.begin(); it != w->known.end();) {
          if (current.count(it->first)) {
            ++it;
            continue;
          }
          events.push_back([w, id = it->first] {
            DeviceInformationUpdate u{id};
            for (const auto& h : w->removed.Snapshot()) h(u);
          });
          it = w->known.erase(it);
        }
        // Comes after the first comparison, so the peers found by it are announced before the
        // completion.
        if (!w->enumerated) {
          w->enumerated = true;
          w->status = DeviceWatcherStatus::EnumerationCompleted;
          events.push_back([w] {
            for (const auto& h : w->enumerationCompleted.Snapshot()) h();
          });
        }
      }
      for (auto& e : events) {
        emit(w->strand, [w, run, e = std::move(e)] {
          {
            std::lock_guard lock(w->mu);
            if (w->run != run) return;  // stopped or restarted since
          }
          e();
        });
      }
    }

    // The PC's devices: a link gone is Disconnected; a scripted Connected event is raised once.
    for (const auto& d : devices) {
      bool fire = false;
      {
        std::lock_guard lock(d->mu);
        // A device already reported as Disconnected is passed over, so the loss of its link is not
        // raised again on each pass.
        if (d->status != ConnectionStatus::Connected) continue;
        const airstate::LinkRec* link = s.FindLink(d->link);
        if (!link) {
          d->status = ConnectionStatus::Disconnected;
          fire = true;
        } else if (link->connectedSeq > d->connectedSeq) {
          d->connectedSeq = link->connectedSeq;
          fire = true;
        }
      }
      if (fire) {
        emit(d->strand, [d] {
          WiFiDirectDevice sender(d);
          for (const auto& h : d->statusChanged.Snapshot()) h(sender);
        });
      }
    }

    // Publishers: spontaneous statuses asked for on the air.
    bool started = false;
    for (const auto& p : publishers) {
      std::function<void()> event;
      {
        std::lock_guard lock(p->mu);
        const airstate::PublisherRec* rec = p->key ? s.FindPublisher(p->key) : nullptr;
        // The record keeps just the latest event. Two events between passes therefore show as one,
        // the later. The steps still planned for the publisher are dropped, as the event overrides
        // them.
        if (rec && rec->eventSeq > p->eventSeq) {
          p->eventSeq = rec->eventSeq;
          p->status = static_cast<PublisherStatus>(rec->eventStatus);
          p->steps.clear();
          p->step = 0;
          // Copied now, so the handler gets the status of this event even if the publisher has
          // changed by the time it runs.
          PublisherStatusChangedEventArgs args{p->status, static_cast<WiFiDirectError>(rec->eventError)};
          event = [p, args] {
            WiFiDirectAdvertisementPublisher sender(p);
            for (const auto& h : p->statusChanged.Snapshot()) h(sender, args);
          };
        }
        // Judged after the event above is applied, so a publisher that it has just stopped does
        // not count.
        if (p->key && p->status == PublisherStatus::Started && rec) started = true;
      }
      if (event) emit(p->strand, std::move(event));
    }

    // Connection requests for this process's listeners (those with a handler).
    std::erase_if(listeners, [](const std::shared_ptr<ListenerImpl>& l) { return l->requested.Empty(); });
    if (started && !listeners.empty()) {
      std::vector<int64_t> pending;
      for (const auto& r : s.requests)
        if (r.state == airstate::RequestState::Pending && (r.target == pid_ || r.target == 0)) pending.push_back(r.key);
      if (!pending.empty()) {
        std::vector<airstate::RequestRec> delivered;
        State after;
        {
          DirLock lock(dir_);
          after = Read();
          // The scan above ran without DirLock, so each request is checked again before it is
          // claimed. If two processes see the same request with target 0, the first to get the
          // lock marks it Delivered with its own pid, and the second then skips it.
          for (int64_t key : pending) {
            airstate::RequestRec* r = after.FindRequest(key);
            if (!r || r->state != airstate::RequestState::Pending || (r->target != pid_ && r->target != 0)) continue;
            r->state = airstate::RequestState::Delivered;
            r->target = pid_;
            delivered.push_back(*r);
          }
          if (!delivered.empty()) WriteState(after);
        }
        if (!delivered.empty()) PokeAll(after);
        for (const auto& r : delivered) {
          // One object per request, shared by this process's listeners, so their handlers act on
          // the same request.
          auto impl = std::make_shared<ConnectionRequestImpl>();
          impl->air = this;
          impl->key = r.key;
          impl->peerId = r.peerId;
          impl->name = r.name;
          for (const auto& l : listeners) {
            emit(l->strand, [l, impl] {
              ConnectionRequestedEventArgs args(impl);
              for (const auto& h : l->requested.Snapshot()) h(args);
            });
          }
        }
      }
    }

    // Tablets of this process: their link and their pending join.
    for (const auto& t : tablets) {
      const airstate::LinkRec* link = nullptr;
      for (const auto& l : s.links)
        if (l.peerId == t->id && l.tablet == pid_ && (!link || l.key > link->key)) link = &l;
      std::function<void(bool)> handler;
      bool up = false;
      bool fire = false;
      bool again = false;  // a new link replaced the one reported
      {
        std::lock_guard lock(t->mu);
        up = link != nullptr;
        const int64_t key = link ? link->key : 0;
        if (up != t->up || key != t->link) {
          fire = true;
          // If link 3 was reported and link 5 has replaced it between passes, up is true both
          // times and the key alone differs. The handler then gets false followed by true, so it
          // does not miss the loss of link 3.
          again = up && t->up;
          t->up = up;
          t->link = key;
          handler = t->onLinkChanged;
        }
        if (t->request) {
          const airstate::RequestRec* r = s.FindRequest(t->request);
          if (!r) {
            t->requestGone = true;
          } else {
            t->requestState = r->state;
            t->requestLink = r->link;
          }
          // Notifies on each pass with a request open, changed or not, so a waiter has to test the
          // request fields again after it wakes.
          t->cv.notify_all();
        }
      }
      if (fire && handler) {
        emit(t->strand, [handler, up, again] {
          if (again) handler(false);
          handler(up);
        });
      }
    }
  }
  return procs;
}

}  // namespace platform::wfd
