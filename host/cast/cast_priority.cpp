/*
 * Raises the calling thread to the highest priority and then, by name, the threads it started.
 * Linux gives a new thread its creator's name, so RaiseCastThread must run before the children
 * start, and RaiseThreadsStartedHere after them. A thread-local flag links the two calls, and both
 * report through Say.
 */
#include "host/cast/cast_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "host/process_log.h"
#include "platform/process/thread_priority.h"

namespace host {

namespace {

namespace proc = platform::process;

// Each role's grant once per process, and again only when it changes: a trace line.
void Say(const std::string& role, const std::string& text) {
  // Tested before the set is touched, so a grant met while tracing is off can still be logged
  // later.
  if (!Log().TraceOn()) return;
  static std::mutex mu;
  static std::set<std::string> said;
  std::lock_guard lock(mu);
  if (said.insert(role + "\n" + text).second) Log().Trace("[prio] luong " + role + ": " + text);
}

std::string NameOf(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

bool Raised(pid_t tid) {
  const int policy = ::sched_getscheduler(tid);
  if (policy == SCHED_RR || policy == SCHED_FIFO) return true;
  // getpriority can return -1 as a real nice value, so only a cleared errno tells it from a
  // failure.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  return errno == 0 && nice < 0;
}

// Set on a thread raised by RaiseCastThread: only its own children are looked for.
thread_local bool tRaisedHere = false;

}  // namespace

void RaiseCastThread(const char* threadName, const char* role) {
  pthread_setname_np(pthread_self(), threadName);
  tRaisedHere = true;
  Say(role, proc::SetCurrentThreadPriority(proc::ThreadPriority::Highest).text);
}

void RaiseThreadsStartedHere(const char* role) {
  if (!tRaisedHere) return;
  const pid_t self = proc::CurrentThreadId();
  const std::string name = NameOf(self);
  int count = 0;
  std::string text;
  for (const pid_t tid : proc::ProcessThreadIds()) {
    // A thread that ended since the listing reads as an empty name and is passed over.
    if (tid == self || NameOf(tid) != name || Raised(tid)) continue;
    text = proc::SetThreadPriority(tid, proc::ThreadPriority::Highest).text;
    ++count;
  }
  if (count > 0) Say(role, text);
}

}  // namespace host
