/*
 * Raises a thread's scheduling by trying several ways in turn; each fills the PriorityGrant only
 * when it succeeds, and the first success ends the chain. The Rtkit object made for each call
 * opens its own bus connection, reads the service's limits and keeps the last error for the text
 * given when nothing worked. Before it asks for real-time, the process-wide CPU time limit is
 * bounded and a SIGXCPU handler installed. Threads granted that way go into a static table of
 * atomics, the one state shared with the handler.
 */
#include "platform/process/thread_priority.h"

#include <gio/gio.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace platform::process {

namespace {

// Below the sound server's own (5), so that sound keeps ahead of the picture.
constexpr int kRealtimePriority = 3;
constexpr int kHighNice = -10;
// Limit of one blocking D-Bus call. The Rtkit constructor makes three and each of its two requests
// one more, so a service that never answers can hold SetThreadPriority for about 10 seconds.
constexpr int kCallMs = 2000;

constexpr const char* kRtkit = "org.freedesktop.RealtimeKit1";
constexpr const char* kRtkitPath = "/org/freedesktop/RealtimeKit1";

// unique_ptr calls its deleter for non-null pointers only, which these GLib functions need.
struct Unref {
  void operator()(GDBusConnection* c) const { g_object_unref(c); }
  void operator()(GVariant* v) const { g_variant_unref(v); }
  void operator()(GError* e) const { g_error_free(e); }
};
using Connection = std::unique_ptr<GDBusConnection, Unref>;
using Variant = std::unique_ptr<GVariant, Unref>;
using Error = std::unique_ptr<GError, Unref>;

// A connection of its own to the system bus; none when there is no bus.
Connection SystemBus() {
  GError* raw = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw);
  Error err(raw);
  if (!address) return nullptr;
  raw = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  g_free(address);
  Error connectErr(raw);
  // Losing the bus must not end the process.
  if (c) g_dbus_connection_set_exit_on_close(c, FALSE);
  return Connection(c);
}

// The call takes over the floating reference of args, so callers pass a fresh g_variant_new and do
// not release it. A null replyType leaves the reply's type unchecked; a null error drops the
// message.
Variant Call(GDBusConnection* bus, const char* iface, const char* method, GVariant* args, const char* replyType,
             std::string* error) {
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kRtkit, kRtkitPath, iface, method, args,
                                                replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &raw);
  Error err(raw);
  if (!reply && error) *error = err ? err->message : "no reply";
  return Variant(reply);
}

// An integer property of RealtimeKit, or the fallback.
int64_t Property(GDBusConnection* bus, const char* name, int64_t fallback) {
  Variant reply = Call(bus, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kRtkit, name), "(v)",
                       nullptr);
  if (!reply) return fallback;
  GVariant* inner = nullptr;
  // Unpacking the variant gives a new reference, which value releases on every return below.
  g_variant_get(reply.get(), "(v)", &inner);
  Variant value(inner);
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(inner);
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_INT64)) return g_variant_get_int64(inner);
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(inner);
  return fallback;
}

// The threads RealtimeKit made real-time, for the SIGXCPU handler (no allocation there).
constexpr int kMaxRealtimeThreads = 64;
// Zero marks a free slot.
std::atomic<pid_t> gRealtimeThreads[kMaxRealtimeThreads];

void RememberRealtimeThread(pid_t tid) {
  for (auto& slot : gRealtimeThreads) {
    // Set afresh for each slot, because a failed exchange overwrites it with the slot's present
    // owner. The exchange lets only one of two racing threads claim a free slot, and the load
    // before it avoids a second entry for the same thread.
    pid_t empty = 0;
    if (slot.load() == tid || slot.compare_exchange_strong(empty, tid)) return;
  }
}

// A real-time thread that ran past the soft RLIMIT_RTTIME without sleeping: every thread made
// real-time goes back to normal scheduling before the hard limit ends the process.
void OnCpuTimeLimit(int) {
  // The signal may arrive between a failed call and the reading of its errno, so the interrupted
  // code must find the value unchanged.
  const int saved = errno;
  const sched_param normal{};
  for (auto& slot : gRealtimeThreads) {
    // Free slots must be skipped: to this system call, thread id 0 means the calling thread.
    const pid_t tid = slot.load();
    if (tid > 0) ::syscall(SYS_sched_setscheduler, tid, SCHED_OTHER, &normal);
  }
  // Written with write(), since stdio may not be used in a signal handler.
  static constexpr char kLine[] = "[prio] luong thoi gian thuc chay qua RLIMIT_RTTIME -> ve uu tien thuong\n";
  (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
  errno = saved;
}

// RealtimeKit gives real-time only to a process that bounds the CPU time a real-time thread may
// take without sleeping (RLIMIT_RTTIME) within its own limit. The soft limit sits below it, so a
// runaway thread is put back to normal (SIGXCPU) instead of the process being killed.
bool BoundRealtimeTime(int64_t maxUs) {
  if (maxUs <= 0) return false;
  // Installed once, and before any limit is lowered, because the default action of SIGXCPU ends
  // the process. The outcome is kept: if it failed, later calls return false too.
  static const bool handled = [] {
    struct sigaction sa {};
    sa.sa_handler = OnCpuTimeLimit;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGXCPU, &sa, nullptr) == 0;
  }();
  if (!handled) return false;
  rlimit r{};
  if (::getrlimit(RLIMIT_RTTIME, &r) != 0) return false;
  const auto max = static_cast<rlim_t>(maxUs);
  // Three quarters of the maximum: 200000 us gives a soft limit of 150000.
  const rlim_t soft = max / 4 * 3;
  // Limits that are already tight enough stay as they are.
  if (r.rlim_max != RLIM_INFINITY && r.rlim_max <= max && r.rlim_cur <= soft) return true;
  // An unprivileged process cannot raise its hard limit, so a lower one is kept. With a maximum of
  // 200000 and both limits at 180000, the hard limit stays at 180000 and the soft one drops to
  // 150000. RLIM_INFINITY is the largest value, so min replaces it.
  r.rlim_max = std::min(max, r.rlim_max);
  r.rlim_cur = std::min(soft, r.rlim_max);
  return ::setrlimit(RLIMIT_RTTIME, &r) == 0;
}

// What RealtimeKit answers on the system bus: its limits, then the calls.
class Rtkit {
 public:
  Rtkit() : bus_(SystemBus()) {
    if (!bus_) {
      error_ = "khong co system bus";
      return;
    }
    maxRealtime_ = static_cast<int>(Property(bus_.get(), "MaxRealtimePriority", 20));
    minNice_ = static_cast<int>(Property(bus_.get(), "MinNiceLevel", -15));
    rtTimeMax_ = Property(bus_.get(), "RTTimeUSecMax", 200000);
  }

  bool Realtime(pid_t tid, PriorityGrant* out) {
    // Asks for no more than the service allows; a maximum below 1 rules real-time out.
    const int rt = std::min(kRealtimePriority, maxRealtime_);
    if (!bus_ || rt < 1) return false;
    if (!BoundRealtimeTime(rtTimeMax_)) {
      error_ = "khong dat duoc RLIMIT_RTTIME";
      return false;
    }
    if (!Call(bus_.get(), kRtkit, "MakeThreadRealtime", g_variant_new("(tu)", guint64(tid), guint32(rt)), nullptr,
              &error_))
      return false;
    // Only after the grant, so the handler's table holds no thread that was refused.
    RememberRealtimeThread(tid);
    *out = {PriorityGrant::Realtime, rt, true, "SCHED_RR " + std::to_string(rt) + " (RealtimeKit)"};
    return true;
  }

  bool HighPriority(pid_t tid, PriorityGrant* out) {
    // Lower nice values are stronger, so max picks the weaker of wish and limit: -10 against a
    // minimum of -15 stays -10, against -5 it becomes -5.
    const int nice = std::max(kHighNice, minNice_);
    if (!bus_ || !Call(bus_.get(), kRtkit, "MakeThreadHighPriority", g_variant_new("(ti)", guint64(tid), gint32(nice)),
                       nullptr, &error_))
      return false;
    *out = {PriorityGrant::Nice, nice, true, "nice " + std::to_string(nice) + " (RealtimeKit)"};
    return true;
  }

  // When both requests have failed over the bus, this is the message of the later one; without a
  // bus it is the constructor's.
  const std::string& Error() const { return error_; }

 private:
  Connection bus_;
  int maxRealtime_ = 20, minNice_ = -15;
  int64_t rtTimeMax_ = 200000;
  std::string error_;
};

bool RealtimeDirectly(pid_t tid, PriorityGrant* out) {
  sched_param p{};
  p.sched_priority = kRealtimePriority;
  // A refusal leaves the thread's scheduling as it was, so the next way can still be tried.
  if (::sched_setscheduler(tid, SCHED_RR | SCHED_RESET_ON_FORK, &p) != 0) return false;
  *out = {PriorityGrant::Realtime, kRealtimePriority, false, "SCHED_RR " + std::to_string(kRealtimePriority)};
  return true;
}

bool NiceDirectly(pid_t tid, PriorityGrant* out) {
  // The lowest nice value RLIMIT_NICE lets an unprivileged process take is 20 - its limit.
  rlimit r{};
  int lowest = kHighNice;
  // A limit of 25 allows 20 - 25 = -5, and 30 or more reaches -10. A limit of 0 gives 20, which is
  // refused below as no improvement. The cap at 40 keeps the cast to int in range.
  if (::getrlimit(RLIMIT_NICE, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
    lowest = std::max(kHighNice, 20 - static_cast<int>(std::min<rlim_t>(r.rlim_cur, 40)));
  // -1 is a valid nice value as well as the error return, so only errno tells them apart and it
  // must be cleared first.
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  // A thread that already has this nice value or a stronger one is left alone.
  if (errno != 0 || lowest >= now) return false;
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), lowest) != 0) return false;
  *out = {PriorityGrant::Nice, lowest, false, "nice " + std::to_string(lowest)};
  return true;
}

}  // namespace

pid_t CurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::vector<pid_t> ProcessThreadIds() {
  std::vector<pid_t> ids;
  std::error_code ec;
  // With the error code overload, a directory that cannot be opened gives an empty list instead of
  // an exception.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string name = e.path().filename().string();
    char* end = nullptr;
    const long id = std::strtol(name.c_str(), &end, 10);
    // The whole name must be a positive number.
    if (end && *end == '\0' && id > 0) ids.push_back(static_cast<pid_t>(id));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

PriorityGrant SetThreadPriority(pid_t tid, ThreadPriority) {
  PriorityGrant out;
  Rtkit rtkit;
  if (rtkit.Realtime(tid, &out) || RealtimeDirectly(tid, &out) || rtkit.HighPriority(tid, &out) ||
      NiceDirectly(tid, &out))
    return out;
  // Reached only when all four ways failed: kind is still None, and the text carries the reason.
  out.text = "uu tien thuong (" + rtkit.Error() + "; tien trinh khong duoc dat SCHED_RR hay nice thap hon)";
  return out;
}

PriorityGrant SetCurrentThreadPriority(ThreadPriority priority) {
  return SetThreadPriority(CurrentThreadId(), priority);
}

}  // namespace platform::process
