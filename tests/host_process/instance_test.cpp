// The main program as real processes: single instance, side instances, GPU-loss restart.
#include <algorithm>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <utility>
#include <thread>

#include "host/cast/virtual_display_unplug.h"
#include "platform/devices/device_io.h"
#include "platform/gpu/adapters.h"
#include "platform/process/named_mutex.h"
#include "platform/desktop/windows/window_endpoint.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Runs copies of the main program as real child processes and judges them from outside: by exit
// code, log text, window state and the files they leave. The fixture installs the program in a
// temporary environment; a test then spawns it in the work folder and polls with WaitFor, since
// the child runs at its own pace. Log() reads from logFolder, so a test whose program logs
// elsewhere must redirect logFolder before it looks for a line. Several tests also act as the
// program's surroundings, as a display driver, a lost GPU or the holder of the single-instance
// mutex.
class InstanceTest : public ::testing::Test {
 protected:
  InstanceTest() : program(InstallProgramCopy(env.dir() / "prog")), work(env.dir() / "work") {
    fs::create_directories(work);
  }
  // Looks processes up by environment value, not by pid, which also reaches a copy the program
  // started itself after a GPU loss, whose pid no test has.
  ~InstanceTest() override { EndAllWithEnv("QEL_SYSTEM_ROOT", env.systemRoot().string()); }

  std::string Log() const { return ReadAll(logFolder / "qel_screencast.log"); }
  bool LogHas(const std::string& s) const { return Log().find(s) != std::string::npos; }
  // Empty both when the window is not found and when querying it yields nothing, so callers can
  // poll it from before the start.
  std::optional<platform::WindowState> MainWindow() const {
    auto w = platform::FindWindow("HOST_MAIN_WIN32_WINDOW", "QEL", 500);
    if (!w) return std::nullopt;
    return platform::QueryWindow(*w, 500);
  }
  // Every instance that got past the single-instance check writes this line once.
  int StartedInstances() const {
    const std::string log = Log();
    int n = 0;
    // Stepping p by one past the start of a match keeps find from returning the same match again.
    for (size_t p = 0; (p = log.find("[powerlock] power-throttling OFF", p)) != std::string::npos; ++p) ++n;
    return n;
  }

  // A virtual display driver that records the codes it is sent.
  struct FakeDisplayDriver {
    // The handler stores this and may run while the test reads the codes, hence the lock on both
    // sides. Requests get the same default reply, whatever their code.
    FakeDisplayDriver()
        : endpoint([this](const platform::IoRequest& r) {
            std::lock_guard lock(mu);
            codes.push_back(r.code);
            return platform::IoReply{};
          }) {}
    // The unplug requests among them (the application layer also asks for the driver's state).
    size_t Unplugs() {
      std::lock_guard lock(mu);
      return size_t(std::count(codes.begin(), codes.end(), host::kIoctlUnplug));
    }
    std::mutex mu;
    std::vector<uint32_t> codes;
    // Declared last, so it is built after the mutex and the vector its handler uses, and destroyed
    // before them.
    platform::DeviceEndpoint endpoint;
  };

  // The order of these members matters: program and work are built from env, and logFolder copies
  // work. Moving env or work down would read a member before it is constructed.
  TempEnv env;
  fs::path program;
  fs::path work;
  fs::path logFolder = work;
};

}  // namespace

TEST_F(InstanceTest, SecondMainInstanceRaisesTheFirstAndExits) {
  const pid_t first = Spawn(program, {"--minimized"}, work);
  // Shown hidden first, the window settles minimised.
  auto settled = [&](bool minimized) {
    const auto w = MainWindow();
    return w && w->visible && w->minimized == minimized;
  };
  // The window must be seen minimised before the second start; otherwise the wait for
  // settled(false) below could pass without the second instance having done anything.
  ASSERT_TRUE(WaitFor([&] { return settled(true); }, 15000)) << "settles minimised";
  // --minimized made the program's folder the working folder.
  EXPECT_TRUE(WaitFor([&] { return fs::exists(program.parent_path() / "qel_screencast.log"); }, 5000));

  const pid_t second = Spawn(program, {}, work);
  EXPECT_EQ(WaitExit(second, 10000), 0);
  EXPECT_TRUE(WaitFor([&] { return settled(false); }, 5000)) << "the second instance restores the first";
  EXPECT_TRUE(Running(first));
}

TEST_F(InstanceTest, MinimizedStartedByTheLauncherWorksInTheFolderItNames) {
  // The launcher names the user's data folder: a start at sign-in logs there, not beside the program.
  const fs::path data = env.dir() / "data";
  fs::create_directories(data);
  // Set in the test's own process and before Spawn, so that the child inherits it.
  EnvGuard named("QEL_WORK_FOLDER", data.c_str());
  logFolder = data;
  const pid_t pid = Spawn(program, {"--minimized"}, work);
  EXPECT_TRUE(WaitFor([&] { return LogHas("[powerlock] power-throttling OFF"); }, 15000)) << Log();
  // Checks the two other candidates: the folder a plain --minimized start logs in, and the folder
  // the child was started in.
  EXPECT_FALSE(fs::exists(program.parent_path() / "qel_screencast.log"));
  EXPECT_FALSE(fs::exists(work / "qel_screencast.log"));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid, 15000), 0) << Log();
}

TEST_F(InstanceTest, SideInstancesRunBesideTheMainOneAndOnlyOnce) {
  const pid_t side = Spawn(program, {"--side"}, work);
  // Waiting for a count of 1 before starting the main instance ties the step to 2 to that start.
  // Both write to the same log in the work folder.
  ASSERT_TRUE(WaitFor([&] { return StartedInstances() == 1; }, 15000));
  const pid_t main = Spawn(program, {}, work);
  ASSERT_TRUE(WaitFor([&] { return StartedInstances() == 2; }, 15000));

  const pid_t secondSide = Spawn(program, {"--side"}, work);
  EXPECT_EQ(WaitExit(secondSide, 10000), 0);
  // Read after the second side instance has exited, so it can no longer add a line: a count of 3
  // would mean it got past the check.
  EXPECT_EQ(StartedInstances(), 2);
  EXPECT_TRUE(Running(side));
  EXPECT_TRUE(Running(main));
}

TEST_F(InstanceTest, RestartsAfterTheGpuIsLostAndUnplugsTheVirtualDisplay) {
  FakeDisplayDriver vdd;
  ASSERT_TRUE(vdd.endpoint.PublishInterface(host::kVirtualDisplayInterface));

  // Started hidden, the window stays hidden: every watchdog pass sees it so.
  logFolder = program.parent_path();
  const pid_t first = Spawn(program, {"--minimized"}, work);
  ASSERT_TRUE(WaitFor([&] { return LogHas("[gpu-watchdog] theo doi device tren adapter mac dinh: "); }, 15000));
  // The device is lost after the watchdog has logged that it watches it. The code passed here must
  // come back in the log lines below.
  platform::gpu::LoseDevice(0x887A0005);

  EXPECT_EQ(WaitExit(first, 15000), 0) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("[gpu-watchdog] device adapter mac dinh MAT (reason 0x887a0005)"), std::string::npos);
  EXPECT_NE(log.find("[gpu] device adapter mac dinh mat (0x887a0005) -> cua so engine khong tu ve lai duoc"),
            std::string::npos);
  EXPECT_NE(log.find("[gpu] adapter mac dinh phan cung on dinh: "), std::string::npos);
  EXPECT_NE(log.find("[gpu] da mo ban moi: \"" + program.string() + "\" --gpu-restart --minimized\r\n"),
            std::string::npos)
      << log;
  // Exactly one request: the exit path must neither skip the unplug nor send it twice.
  EXPECT_EQ(vdd.Unplugs(), 1u);
  // The new copy waited for the mutex and runs.
  ASSERT_TRUE(WaitFor([&] { return LogHas("[gpu] app khoi dong lai sau GPU reset"); }, 15000)) << Log();
  // The first process has exited by now, so a window found here belongs to the new copy.
  EXPECT_TRUE(WaitFor([&] { return MainWindow().has_value(); }, 15000));
}

// The expected lines are built from the path where the program was installed. Once its file is
// replaced or deleted, a path asked from the system at that moment would no longer name it
// plainly, as the "(deleted)" note below shows.
TEST_F(InstanceTest, GpuRestartUsesTheProgramPathResolvedAtStart) {
  struct Case {
    const char* name;
    bool replaced;  // else deleted
    std::string line;
  } cases[] = {
      {"replaced by a new build", true,
       "[gpu] da mo ban moi: \"" + program.string() + "\" --gpu-restart --minimized\r\n"},
      {"deleted", false,
       "[gpu] file chuong trinh khong con (" + program.string() + ") -> khong the khoi dong lai, chi thoat\r\n"},
  };
  const fs::path build = env.dir() / "new-build";
  // Kept outside the program's folder as the source of the "new build".
  fs::copy_file(program, build);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work);
    fs::create_directories(work);
    // Minimised, so the restart line does not depend on whether the window was shown yet;
    // a minimised start logs in the program's folder.
    logFolder = program.parent_path();
    // Without this, lines left by the previous round would satisfy the waits below at once.
    fs::remove(logFolder / "qel_screencast.log");
    const pid_t first = Spawn(program, {"--minimized"}, work);
    ASSERT_TRUE(WaitFor([&] { return LogHas("[gpu-watchdog] theo doi device tren adapter mac dinh: "); }, 15000));
    if (c.replaced) {
      const fs::path next = program.parent_path() / "QEL.next";
      fs::copy_file(build, next);
      // A rename swaps the directory entry and leaves the running file's contents alone; writing
      // into a running executable would be refused. QEL.next lies in the same folder, so the
      // rename stays within one filesystem.
      fs::rename(next, program);  // the running file is now "(deleted)"
    } else {
      fs::remove(program);
    }
    platform::gpu::LoseDevice(0x887A0005);
    EXPECT_EQ(WaitExit(first, 15000), 0) << Log();
    EXPECT_NE(Log().find(c.line), std::string::npos) << Log();
    if (c.replaced) {
      EXPECT_TRUE(WaitFor([&] { return LogHas("[gpu] app khoi dong lai sau GPU reset"); }, 15000)) << Log();
      // The new copy has to go before the next round, or it would still hold the single-instance
      // mutex when that round starts.
      KillAllWithEnv("QEL_SYSTEM_ROOT", env.systemRoot().string());
      ASSERT_TRUE(WaitFor(
          [] {
            bool existed = true;
            int error = 0;
            // existed is read after Create has set it, because && evaluates left to right. The
            // mutex is a temporary, so a successful probe gives it up again when the statement
            // ends.
            return platform::NamedMutex::Create("Local\\QelHostSingleInstance", &existed, &error) && !existed;
          },
          10000));
    } else {
      EXPECT_EQ(Log().find("[gpu] da mo ban moi"), std::string::npos);
    }
  }
}

TEST_F(InstanceTest, TermIntAndHupEndTheProgramAsClosingTheWindowDoes) {
  FakeDisplayDriver vdd;
  ASSERT_TRUE(vdd.endpoint.PublishInterface(host::kVirtualDisplayInterface));
  for (const auto& [sig, name] :
       {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    // The driver outlives the three rounds, so its count keeps growing and is compared with the
    // value from before this start.
    const size_t unplugs = vdd.Unplugs();
    const pid_t pid = Spawn(program, {}, work);
    ASSERT_TRUE(WaitFor([&] { return MainWindow().has_value(); }, 15000));
    ASSERT_EQ(kill(pid, sig), 0);
    EXPECT_EQ(WaitExit(pid, 15000), 0) << Log();
    // The log also builds up over the rounds; the signal's name in the line tells them apart.
    EXPECT_NE(Log().find(std::string("[host] nhan tin hieu ") + name + " -> dong cua so va thoat\r\n"),
              std::string::npos)
        << Log();
    // The orderly exit ran: the virtual display was unplugged.
    EXPECT_GT(vdd.Unplugs(), unplugs);
  }
}

TEST_F(InstanceTest, WithoutADisplayLogsWhyAndExitsWithCode1) {
  // No platform chosen and no display to open.
  const pid_t pid = Spawn("/usr/bin/env",
                          {"-u", "QT_QPA_PLATFORM", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u",
                           "XDG_SESSION_TYPE", program.string()},
                          work);
  EXPECT_EQ(WaitExit(pid, 15000), 1) << Log();
  const std::string log = Log();
  const std::string line = "[host] khong mo duoc man hinh nao -> thoat (";
  const size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "one line";
  // No lock is left: the next start is the first instance.
  bool existed = true;
  int error = 0;
  auto mutex = platform::NamedMutex::Create("Local\\QelHostSingleInstance", &existed, &error);
  ASSERT_TRUE(mutex);
  EXPECT_FALSE(existed);
}

TEST_F(InstanceTest, GpuRestartWaitsForTheOldInstanceToGo) {
  bool existed = false;
  int error = 0;
  // The test itself plays the old instance by holding the mutex.
  auto held = platform::NamedMutex::Create("Local\\QelHostSingleInstance", &existed, &error);
  ASSERT_TRUE(held);
  // Every claim opens the mutex's lock file: three opens by the new copy are two retries.
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  // Placed after the test's own Create, whose open would otherwise be counted, and before Spawn,
  // so that the first claim is not missed.
  ASSERT_GE(inotify_add_watch(watch, (env.systemRoot() / "named").c_str(), IN_OPEN), 0);
  const std::string lockFile = platform::NamedMutex::LockFileName("Local\\QelHostSingleInstance");
  int opens = 0;
  auto countOpens = [&] {
    alignas(inotify_event) char buf[4096];
    // The descriptor is non-blocking: once the queue is empty, read returns -1 and the loop ends.
    // opens keeps its total between polls.
    for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->len > 0 && lockFile == e->name) ++opens;
        // Records vary in size: a 16-byte header followed by len bytes of padded name. With len 32
        // the next record starts 48 bytes on.
        p += sizeof(inotify_event) + e->len;
      }
    }
    return opens;
  };
  const pid_t restarted = Spawn(program, {"--gpu-restart"}, work);
  const bool retried = WaitFor([&] { return countOpens() >= 3; }, 10000);
  close(watch);
  ASSERT_TRUE(retried) << opens;
  EXPECT_TRUE(Running(restarted)) << "still waiting, not given up";
  // Together with the wait after held.reset(), this shows that releasing the mutex is what lets
  // the new copy go on.
  EXPECT_FALSE(LogHas("[gpu] app khoi dong lai sau GPU reset"));
  held.reset();
  ASSERT_TRUE(WaitFor([&] { return LogHas("[gpu] app khoi dong lai sau GPU reset"); }, 10000));
  EXPECT_TRUE(Running(restarted));
}
