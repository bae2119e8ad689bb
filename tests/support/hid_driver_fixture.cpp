#include "tests/support/hid_driver_fixture.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>

#include "platform/devices/qel_devices.h"
#include "tests/support/child_process.h"

using namespace testing_support;

void HidDriverTest::SetUp() {
  TempRootTest::SetUp();
  ASSERT_FALSE(BinDir().empty());
  StartHost();
  ASSERT_EQ(RunTool("qeldevnode", {"install", (BinDir() / "QelHidUm.inf").string(), "Root\\QelHid"}), 0);
  ASSERT_TRUE(WaitForReady());
}

void HidDriverTest::TearDown() {
  StopHost();
  KillAllWithEnv("QEL_SYSTEM_ROOT", root_.string());
  TempRootTest::TearDown();
}

std::filesystem::path HidDriverTest::BinDir() {
  const char* b = std::getenv("QEL_BIN_DIR");
  return b ? std::filesystem::path(b) : std::filesystem::path();
}

void HidDriverTest::StartHost() {
  host_ = Spawn(BinDir() / "qel-driverhost", {}, dir_);
  ASSERT_GT(host_, 0);
}

void HidDriverTest::StopHost() {
  if (host_ > 0) {
    ::kill(host_, SIGTERM);
    EXPECT_EQ(WaitExit(host_, 10000), 0);
    host_ = -1;
  }
}

int HidDriverTest::RunTool(const std::string& name, const std::vector<std::string>& args) {
  pid_t p = Spawn(BinDir() / name, args, dir_);
  auto rc = WaitExit(p, 20000);
  return rc ? *rc : -1;
}

std::unique_ptr<platform::DeviceHandle> HidDriverTest::OpenHid(int* error) {
  int e = platform::ERROR_FILE_NOT_FOUND;
  auto list = platform::ListDeviceInterfaces(platform::kHidInterfaceGuid);
  std::unique_ptr<platform::DeviceHandle> h;
  if (!list.empty()) h = platform::OpenDevice(list.front(), &e);
  if (error) *error = h ? 0 : e;
  return h;
}

bool HidDriverTest::WaitForReady() {
  return WaitFor(
      [] {
        auto h = OpenHid();
        if (!h) return false;
        uint8_t info[40] = {};
        uint32_t got = 0;
        int error = 0;
        uint32_t ready = 0;
        if (!platform::DeviceIoControl(*h, platform::kIoctlHidGetInfo, nullptr, 0, info, sizeof info, &got, &error) ||
            got != sizeof info)
          return false;
        std::memcpy(&ready, info + 4, 4);
        return ready == 1;
      },
      10000);
}
