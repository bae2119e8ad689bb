// The main program as real processes: single instance, side instances, GPU-loss restart.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/cast/virtual_display_unplug.h"
#include "platform/device_io.h"
#include "platform/gpu.h"
#include "platform/named_mutex.h"
#include "platform/window_endpoint.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

bool WaitFor(const std::function<bool()>& cond, int limitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

class InstanceTest : public ::testing::Test {
 protected:
  InstanceTest() : program(InstallProgramCopy(env.dir() / "prog")), work(env.dir() / "work") {
    fs::create_directories(work);
  }
  ~InstanceTest() override { KillAllWithEnv("QEL_SYSTEM_ROOT", env.systemRoot().string()); }

  std::string Log() const { return ReadAll(work / "qel_screencast.log"); }
  bool LogHas(const std::string& s) const { return Log().find(s) != std::string::npos; }
  std::optional<platform::WindowState> MainWindow() const {
    auto w = platform::FindWindow("HOST_MAIN_WIN32_WINDOW", "QEL", 500);
    if (!w) return std::nullopt;
    return platform::QueryWindow(*w, 500);
  }
  // Every instance that got past the single-instance check writes this line once.
  int StartedInstances() const {
    const std::string log = Log();
    int n = 0;
    for (size_t p = 0; (p = log.find("[powerlock] power-throttling OFF", p)) != std::string::npos; ++p) ++n;
    return n;
  }

  TempEnv env;
  fs::path program;
  fs::path work;
};

}  // namespace

TEST_F(InstanceTest, SecondMainInstanceRaisesTheFirstAndExits) {
  const pid_t first = Spawn(program, {"--minimized"}, work);
  ASSERT_TRUE(WaitFor([&] { return MainWindow().has_value(); }, 15000));
  EXPECT_FALSE(MainWindow()->visible) << "started hidden";
  // --minimized made the program's folder the working folder.
  EXPECT_TRUE(WaitFor([&] { return fs::exists(program.parent_path() / "qel_screencast.log"); }, 5000));

  const pid_t second = Spawn(program, {}, work);
  EXPECT_EQ(WaitExit(second, 10000), 0);
  ASSERT_TRUE(WaitFor([&] { return MainWindow() && MainWindow()->visible; }, 5000));
  EXPECT_TRUE(Running(first));
}

TEST_F(InstanceTest, SideInstancesRunBesideTheMainOneAndOnlyOnce) {
  const pid_t side = Spawn(program, {"--side"}, work);
  ASSERT_TRUE(WaitFor([&] { return StartedInstances() == 1; }, 15000));
  const pid_t main = Spawn(program, {}, work);
  ASSERT_TRUE(WaitFor([&] { return StartedInstances() == 2; }, 15000));

  const pid_t secondSide = Spawn(program, {"--side"}, work);
  EXPECT_EQ(WaitExit(secondSide, 10000), 0);
  EXPECT_EQ(StartedInstances(), 2);
  EXPECT_TRUE(Running(side));
  EXPECT_TRUE(Running(main));
}

TEST_F(InstanceTest, RestartsAfterTheGpuIsLostAndUnplugsTheVirtualDisplay) {
  // A virtual display driver that records what it is asked.
  std::mutex mu;
  std::vector<uint32_t> codes;
  platform::DeviceEndpoint vdd([&](const platform::IoRequest& r) {
    std::lock_guard lock(mu);
    codes.push_back(r.code);
    return platform::IoReply{};
  });
  ASSERT_TRUE(vdd.PublishInterface(host::kVirtualDisplayInterface));

  const pid_t first = Spawn(program, {}, work);
  ASSERT_TRUE(WaitFor([&] { return LogHas("[gpu-watchdog] theo doi device tren adapter mac dinh: "); }, 15000));
  ASSERT_TRUE(WaitFor([&] { return MainWindow() && MainWindow()->visible; }, 15000));
  // One more watchdog pass, so it has seen the window shown.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  platform::gpu::LoseDevice(0x887A0005);

  EXPECT_EQ(WaitExit(first, 15000), 0) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("[gpu-watchdog] device adapter mac dinh MAT (reason 0x887a0005)"), std::string::npos);
  EXPECT_NE(log.find("[gpu] device adapter mac dinh mat (0x887a0005) -> cua so engine khong tu ve lai duoc"),
            std::string::npos);
  EXPECT_NE(log.find("[gpu] adapter mac dinh phan cung on dinh: "), std::string::npos);
  EXPECT_NE(log.find("[gpu] da mo ban moi: \"" + program.string() + "\" --gpu-restart\r\n"), std::string::npos);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(codes, (std::vector<uint32_t>{host::kIoctlUnplug}));
  }
  // The new copy waited for the mutex and runs.
  ASSERT_TRUE(WaitFor([&] { return LogHas("[gpu] app khoi dong lai sau GPU reset"); }, 15000)) << Log();
  EXPECT_TRUE(WaitFor([&] { return MainWindow().has_value(); }, 15000));
}

TEST_F(InstanceTest, GpuRestartWaitsForTheOldInstanceToGo) {
  bool existed = false;
  int error = 0;
  auto held = platform::NamedMutex::Create("Local\\QelHostSingleInstance", &existed, &error);
  ASSERT_TRUE(held);
  const pid_t restarted = Spawn(program, {"--gpu-restart"}, work);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_TRUE(Running(restarted)) << "still waiting, not given up";
  EXPECT_FALSE(LogHas("[gpu] app khoi dong lai sau GPU reset"));
  held.reset();
  ASSERT_TRUE(WaitFor([&] { return LogHas("[gpu] app khoi dong lai sau GPU reset"); }, 10000));
  EXPECT_TRUE(Running(restarted));
}
