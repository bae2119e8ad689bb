/*
 * Gives each test its own driver host process, started in SetUp and asked to end in TearDown.
 * host_ is -1 while no host runs, so StopHost may be called again without effect.
 */
#include "tests/support/driver_host_fixture.h"

#include <signal.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/devices/device_io.h"
#include "tests/support/child_process.h"

using namespace testing_support;

void DriverHostTest::SetUp() {
  TempRootTest::SetUp();
  ASSERT_FALSE(BinDir().empty());
  ASSERT_EQ(platform::SystemRootTooLong(), "");  // the driver host would refuse this root
  StartHost();
}

void DriverHostTest::TearDown() {
  StopHost();
  // Finds leftovers by the root in their environment, such as children of the host that StopHost
  // does not wait for.
  KillAllWithEnv("QEL_SYSTEM_ROOT", root_.string());
  TempRootTest::TearDown();
}

std::filesystem::path DriverHostTest::BinDir() {
  const char* b = std::getenv("QEL_BIN_DIR");
  return b ? std::filesystem::path(b) : std::filesystem::path();
}

void DriverHostTest::StartHost() {
  host_ = Spawn(BinDir() / "qel-driverhost", {}, dir_, dir_ / "driverhost.log");
  ASSERT_GT(host_, 0);
}

void DriverHostTest::StopHost() {
  if (host_ > 0) {
    ::kill(host_, SIGTERM);
    // A timeout gives an empty optional, which also fails this check; EXPECT lets the reset of
    // host_ still run.
    EXPECT_EQ(WaitExit(host_, 10000), 0);
    host_ = -1;
  }
}

int DriverHostTest::RunTool(const std::string& name, const std::vector<std::string>& args) {
  pid_t p = Spawn(BinDir() / name, args, dir_);
  auto rc = WaitExit(p, 20000);
  return rc ? *rc : -1;
}
