// The system as a user starts it on GNOME (bin/qel-launch: the driver host, the camera service,
// every driver's node, then QEL) on a private headless mutter whose session bus is at a fixed
// address, with settings read through dconf as in a user's session. The session bus killed and
// started again ends neither QEL nor what the launcher started; after a PipeWire restart QEL ends
// on SIGTERM, and so does all the launcher started, without waiting on the compositor (mutter
// is frozen meanwhile).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/private_mutter.h"
#include "tests/support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process of that command name whose environment has name=value; none when there is none.
std::optional<pid_t> ProcessWithEnv(const std::string& comm, const std::string& name, const std::string& value) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string c = ReadText(e.path() / "comm");
    while (!c.empty() && c.back() == '\n') c.pop_back();
    if (c != comm) continue;
    const std::string env = ReadText(e.path() / "environ");
    const std::string want = name + "=" + value;
    for (size_t at = 0; at < env.size();) {
      const size_t end = env.find('\0', at);
      if (env.compare(at, (end == std::string::npos ? env.size() : end) - at, want) == 0) return std::stoi(pid);
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return std::nullopt;
}

bool Exists(pid_t pid) { return ::kill(pid, 0) == 0; }

class MutterProgramE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("QEL_BIN_DIR");
    ASSERT_NE(bin, nullptr) << "QEL_BIN_DIR is not set";
    launcher_ = fs::path(bin) / "qel-launch";
    ASSERT_TRUE(fs::exists(launcher_)) << launcher_;
    std::string why;
    if (!gnome_.Start(&why, {"1920x1080"})) {
      if (gnome_.missing()) GTEST_SKIP() << why;
      FAIL() << why;
    }
    // A Wayland session of GNOME's: its bus, runtime folder and display; the window off screen.
    session_.Set("DBUS_SESSION_BUS_ADDRESS", gnome_.busAddress().c_str());
    session_.Set("XDG_RUNTIME_DIR", gnome_.runtimeDir().c_str());
    session_.Set("WAYLAND_DISPLAY", gnome_.waylandDisplay().c_str());
    session_.Set("XDG_SESSION_TYPE", "wayland");
    session_.Set("XDG_CURRENT_DESKTOP", "GNOME");
    session_.Set("DISPLAY", nullptr);
    session_.Set("QEL_DESKTOP", nullptr);
    session_.Set("QT_QPA_PLATFORM", "offscreen");
    session_.Set("GSETTINGS_BACKEND", "dconf");
    session_.Set("QEL_NET_SCOPE", "loopback");
    fs::create_directories(env_.dir() / "launch");
  }

  void TearDown() override {
    EndAllWithEnv("QEL_SYSTEM_ROOT", env_.systemRoot().string(), 10000);
    if (launcher_pid_ > 0) {
      if (!WaitExit(launcher_pid_, 10000)) {
        ::kill(launcher_pid_, SIGKILL);
        WaitExit(launcher_pid_, 5000);
      }
    }
    if (HasFailure())
      std::cerr << "QEL's log:\n" << Log() << "\nThe driver host's:\n" << DriverHostLog() << "\nThe launcher's:\n"
                << ReadText(env_.dir() / "launch" / "out") << "\nGNOME desktop log:\n" << gnome_.Log();
    gnome_.Stop();
  }

  fs::path DataDir() const { return env_.home() / ".local" / "share" / "QEL"; }
  std::string Log() const { return ReadText(DataDir() / "qel_screencast.log"); }
  std::string DriverHostLog() const { return ReadText(DataDir() / "qel-driverhost.log"); }

  // Starts the launcher; QEL's pid once its transport listens.
  std::optional<pid_t> Launch() {
    launcher_pid_ = Spawn(launcher_, {}, env_.dir() / "launch", env_.dir() / "launch" / "out");
    if (launcher_pid_ <= 0) return std::nullopt;
    if (!WaitFor([&] { return Log().find("Host transport lắng nghe port") != std::string::npos; }, 90'000))
      return std::nullopt;
    return ProcessWithEnv("QEL", "QEL_SYSTEM_ROOT", env_.systemRoot().string());
  }

  TempEnv env_;
  EnvGuard session_;
  PrivateMutter gnome_;
  fs::path launcher_;
  pid_t launcher_pid_ = -1;
};

TEST_F(MutterProgramE2E, TheBusGoingEndsNothingAndAfterAPipeWireRestartSigtermEndsAllWithoutTheCompositor) {
  const auto qel = Launch();
  ASSERT_TRUE(qel) << Log();
  const auto host = ProcessWithEnv("qel-driverhost", "QEL_SYSTEM_ROOT", env_.systemRoot().string());
  ASSERT_TRUE(host);

  // The bus goes (mutter with it): a while for a process that would end with it to do so.
  gnome_.KillBus();
  EXPECT_FALSE(WaitFor([&] { return !Exists(*qel) || !Exists(*host); }, 3000)) << "a process ended with the bus";
  std::string why;
  ASSERT_TRUE(gnome_.StartBus(&why)) << why;
  if (gnome_.mutterRunning()) gnome_.KillMutter();
  ASSERT_TRUE(gnome_.StartMutter(&why)) << why;
  EXPECT_TRUE(Exists(*qel));
  EXPECT_TRUE(Exists(*host));

  gnome_.KillPipeWire();
  ASSERT_TRUE(gnome_.StartPipeWire(&why)) << why;
  EXPECT_TRUE(Exists(*qel));

  // mutter answers nothing while everything ends; should an end wait on it after all, it goes
  // on after a generous while, so that the test cannot hang. What counts is that all ended while
  // it was frozen.
  const pid_t mutterPid = gnome_.mutterPid();
  ASSERT_EQ(::kill(mutterPid, SIGSTOP), 0);
  std::atomic<bool> thawed{false}, ended{false};
  std::thread thaw([&] {
    for (int i = 0; i < 600 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!ended) {
      thawed = true;
      ::kill(mutterPid, SIGCONT);
    }
  });
  ASSERT_EQ(::kill(*qel, SIGTERM), 0);
  // The launcher ends with QEL's code once what it started ended too.
  const auto code = WaitExit(launcher_pid_, 90'000);
  const bool endedFrozen = !thawed;
  ended = true;
  thaw.join();
  ::kill(mutterPid, SIGCONT);
  EXPECT_TRUE(endedFrozen) << "an end waited on mutter";
  EXPECT_EQ(code, std::optional<int>(0));
  if (code) launcher_pid_ = -1;
  EXPECT_FALSE(Exists(*qel));
  EXPECT_FALSE(Exists(*host));
  EXPECT_NE(Log().find("nhan tin hieu SIGTERM -> dong cua so va thoat"), std::string::npos) << Log();
}

}  // namespace
