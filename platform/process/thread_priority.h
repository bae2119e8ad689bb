#pragma once
// Thread priorities as Windows names them (THREAD_PRIORITY_HIGHEST, ...), given on Linux the
// way the desktop's sound server gets its own: RealtimeKit (org.freedesktop.RealtimeKit1 on the
// system bus, DBUS_SYSTEM_BUS_ADDRESS honoured) makes the thread round-robin real-time, or failing
// that raises its nice value; the process also sets what it may itself (SCHED_RR with the privilege
// or RLIMIT_RTPRIO, else the lowest nice value RLIMIT_NICE allows). In that order: real-time
// through RealtimeKit, real-time set directly, a nice value through RealtimeKit, one set directly.
// A real-time thread's children start at normal priority (SCHED_RESET_ON_FORK). RealtimeKit asks
// the process to bound RLIMIT_RTTIME by its RTTimeUSecMax (200 ms by default), as the sound server
// does: a real-time thread that computes that long without sleeping ends the process.
#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::process {

enum class ThreadPriority {
  Highest,  // THREAD_PRIORITY_HIGHEST: the cast loop, its encoder, the cursor and frame threads
};

struct PriorityGrant {
  enum Kind { None, Nice, Realtime } kind = None;
  int value = 0;        // the SCHED_RR priority, or the nice value
  bool viaRtkit = false;
  std::string text;     // for the log: what the thread got and how, or why it got nothing
};

// The calling thread.
PriorityGrant SetCurrentThreadPriority(ThreadPriority priority);
// A thread of this process, by its kernel thread id.
PriorityGrant SetThreadPriority(pid_t tid, ThreadPriority priority);

// The kernel thread id of the calling thread, and those of every thread of this process.
pid_t CurrentThreadId();
std::vector<pid_t> ProcessThreadIds();

}  // namespace platform::process
