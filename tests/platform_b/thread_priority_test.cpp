// Thread priorities: asked of a scripted RealtimeKit on a private system bus, and set by the
// process itself where no RealtimeKit answers, as far as it may.
#include "platform/process/thread_priority.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/temp_env.h"

namespace {

namespace proc = platform::process;
namespace fs = std::filesystem;
using testing_support::WaitFor;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// RealtimeKit's interface as the daemon offers it, its calls written to the mock's log.
constexpr const char* kTemplate = R"PY(import dbus
BUS_NAME = 'org.freedesktop.RealtimeKit1'
MAIN_OBJ = '/org/freedesktop/RealtimeKit1'
MAIN_IFACE = 'org.freedesktop.RealtimeKit1'
SYSTEM_BUS = True

def load(mock, parameters):
    mock.AddMethods(MAIN_IFACE, [('MakeThreadRealtime', 'tu', '', ''), ('MakeThreadHighPriority', 'ti', '', '')])
    mock.AddProperties(MAIN_IFACE, {'MaxRealtimePriority': dbus.Int32(20), 'MinNiceLevel': dbus.Int32(-15),
                                    'RTTimeUSecMax': dbus.Int64(200000)})
)PY";

// A thread's grant and what the kernel says of it.
struct Outcome {
  proc::PriorityGrant grant;
  pid_t tid = 0;
  int policy = -1;  // without SCHED_RESET_ON_FORK
  int nice = 0;
  int childPolicy = -1;  // of a thread the raised one starts
};

Outcome RaiseOnAThread() {
  Outcome o;
  std::thread t([&] {
    o.tid = proc::CurrentThreadId();
    o.grant = proc::SetCurrentThreadPriority(proc::ThreadPriority::Highest);
    o.policy = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    o.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(o.tid));
    std::thread child([&] { o.childPolicy = ::sched_getscheduler(0); });
    child.join();
  });
  t.join();
  return o;
}

class ThreadPriorityTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t p : {mock_, bus_})
      if (p > 0) {
        ::kill(p, SIGTERM);
        testing_support::WaitExit(p, 5000);
      }
    ::setrlimit(RLIMIT_RTTIME, &rttime_);
  }

  // A private bus as the system bus, with RealtimeKit on it when asked.
  bool StartBus(bool withRtkit, std::string* why) {
    for (const char* d : {"bus", "probe", "mock", "ask"}) fs::create_directories(env_.dir() / d);
    bus_ = testing_support::StartCaptured("/usr/bin/dbus-daemon",
                                          {"--session", "--print-address=1", "--nofork", "--nopidfile"},
                                          env_.dir() / "bus");
    std::string address;
    if (!WaitFor([&] { return (address = ReadFile(env_.dir() / "bus" / "out")).find('\n') != std::string::npos; },
                 10000)) {
      *why = "the private bus did not start";
      return false;
    }
    address.resize(address.find('\n'));
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    if (!withRtkit) return true;
    if (testing_support::RunCaptured("/usr/bin/python3", {"-c", "import dbusmock"}, env_.dir() / "probe", 30000).code !=
        0) {
      *why = "python3-dbusmock is not installed";
      return false;
    }
    const fs::path tmpl = env_.dir() / "rtkit_template.py";
    std::ofstream(tmpl) << kTemplate;
    calls_ = env_.dir() / "rtkit_calls.log";
    mock_ = testing_support::StartCaptured("/usr/bin/python3",
                                           {"-m", "dbusmock", "-t", tmpl.string(), "-l", calls_.string()},
                                           env_.dir() / "mock");
    const std::vector<std::string> ask = {"call", "--address", address, "--dest", "org.freedesktop.DBus",
                                          "--object-path", "/org/freedesktop/DBus", "--method",
                                          "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.RealtimeKit1"};
    if (!WaitFor([&] { return testing_support::RunCaptured("/usr/bin/gdbus", ask, env_.dir() / "ask", 5000).out.find("true") != std::string::npos; },
                 20000)) {
      *why = "the scripted RealtimeKit did not come: " + ReadFile(env_.dir() / "mock" / "err");
      return false;
    }
    return true;
  }

  testing_support::TempEnv env_;
  testing_support::EnvGuard systemBus_{"DBUS_SYSTEM_BUS_ADDRESS", nullptr};
  rlimit rttime_ = [] {
    rlimit r{};
    ::getrlimit(RLIMIT_RTTIME, &r);
    return r;
  }();
  pid_t bus_ = -1, mock_ = -1;
  fs::path calls_;
};

// Where RealtimeKit runs, the thread is made real-time through it, within its limits, once the
// process has bounded a real-time thread's CPU time as the daemon demands.
TEST_F(ThreadPriorityTest, RealtimeKitMakesTheThreadRealtime) {
  std::string why;
  if (!StartBus(true, &why)) GTEST_SKIP() << why;
  const Outcome o = RaiseOnAThread();
  EXPECT_EQ(o.grant.kind, proc::PriorityGrant::Realtime) << o.grant.text;
  EXPECT_TRUE(o.grant.viaRtkit);
  EXPECT_EQ(o.grant.value, 3);
  EXPECT_EQ(o.grant.text, "SCHED_RR 3 (RealtimeKit)");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(calls_).find("MakeThreadRealtime") != std::string::npos; }, 5000));
  EXPECT_NE(ReadFile(calls_).find("MakeThreadRealtime " + std::to_string(o.tid) + " 3"), std::string::npos)
      << ReadFile(calls_);
  rlimit r{};
  ASSERT_EQ(::getrlimit(RLIMIT_RTTIME, &r), 0);
  EXPECT_LE(r.rlim_max, rlim_t{200000});
  EXPECT_LT(r.rlim_cur, r.rlim_max) << "the soft limit warns before the hard one kills";
}

// A thread RealtimeKit made real-time that runs past the soft limit goes back to normal
// scheduling when SIGXCPU comes, so the hard limit never ends the process.
TEST_F(ThreadPriorityTest, PastTheSoftLimitRealtimeThreadsGoBackToNormal) {
  std::string why;
  if (!StartBus(true, &why)) GTEST_SKIP() << why;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread t([&] {
    tid = proc::CurrentThreadId();
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(WaitFor([&] { return tid != 0; }, 5000));
  sched_param rr{};
  rr.sched_priority = 1;
  if (::sched_setscheduler(tid, SCHED_RR, &rr) != 0) {
    done = true;
    t.join();
    GTEST_SKIP() << "this process may not make a thread real-time";
  }
  // The scripted daemon only records the call; the thread is real-time from above.
  EXPECT_TRUE(proc::SetThreadPriority(tid, proc::ThreadPriority::Highest).viaRtkit);
  ::raise(SIGXCPU);
  EXPECT_EQ(::sched_getscheduler(tid), SCHED_OTHER);
  done = true;
  t.join();
}

// Without RealtimeKit the process sets what it may, and the grant says what the kernel shows;
// a real-time thread's own threads start at normal priority.
TEST_F(ThreadPriorityTest, WithoutRealtimeKitTheProcessSetsWhatItMay) {
  std::string why;
  if (!StartBus(false, &why)) GTEST_SKIP() << why;
  const Outcome o = RaiseOnAThread();
  EXPECT_FALSE(o.grant.viaRtkit);
  switch (o.grant.kind) {
    case proc::PriorityGrant::Realtime:
      EXPECT_EQ(o.policy, SCHED_RR);
      EXPECT_EQ(o.grant.text, "SCHED_RR 3");
      EXPECT_EQ(o.childPolicy, SCHED_OTHER);
      break;
    case proc::PriorityGrant::Nice:
      EXPECT_EQ(o.policy, SCHED_OTHER);
      EXPECT_EQ(o.nice, o.grant.value);
      EXPECT_LT(o.nice, 0);
      break;
    case proc::PriorityGrant::None:
      EXPECT_EQ(o.policy, SCHED_OTHER);
      EXPECT_EQ(o.grant.text.rfind("uu tien thuong (", 0), 0u) << o.grant.text;
      break;
  }
  // Privileged, it is always real-time.
  if (::geteuid() == 0) {
    EXPECT_EQ(o.grant.kind, proc::PriorityGrant::Realtime);
  }
}

TEST(ThreadIds, TheProcessListsItsThreads) {
  pid_t other = 0;
  std::atomic<bool> done{false};
  std::thread t([&] {
    other = proc::CurrentThreadId();
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(WaitFor([&] { return other != 0; }, 5000));
  const auto ids = proc::ProcessThreadIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), proc::CurrentThreadId()), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), other), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), ::getpid()), ids.end());
  done = true;
  t.join();
}

}  // namespace
