#include "tests/support/display_driver_fixture.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>

#include "platform/devices/device_io.h"
#include "platform/devices/vdd_interface.h"
#include "tests/support/child_process.h"

using namespace testing_support;

namespace testing_support {

std::optional<platform::display::Display> VirtualMonitorOnDesktop() {
  for (const auto& d : platform::display::Read().displays)
    if (d.virtualMonitor) return d;
  return std::nullopt;
}

std::string Narrow(const char16_t* s, size_t cap) {
  std::string out;
  for (size_t i = 0; i < cap && s[i] != 0; ++i) out.push_back(static_cast<char>(s[i]));
  return out;
}

}  // namespace testing_support

void DisplayDriverTest::SetUp() {
  TempRootTest::SetUp();
  ASSERT_FALSE(BinDir().empty());
  StartHost();
  ASSERT_EQ(RunTool("qeldevnode", {"install", (BinDir() / "QelVDD.inf").string(), "Root\\QelVDD"}), 0);
  ASSERT_TRUE(WaitForReady());
}

void DisplayDriverTest::TearDown() {
  StopHost();
  KillAllWithEnv("QEL_SYSTEM_ROOT", root_.string());
  TempRootTest::TearDown();
}

std::filesystem::path DisplayDriverTest::BinDir() {
  const char* b = std::getenv("QEL_BIN_DIR");
  return b ? std::filesystem::path(b) : std::filesystem::path();
}

void DisplayDriverTest::StartHost() {
  host_ = Spawn(BinDir() / "qel-driverhost", {}, dir_);
  ASSERT_GT(host_, 0);
}

void DisplayDriverTest::StopHost() {
  if (host_ > 0) {
    ::kill(host_, SIGTERM);
    EXPECT_EQ(WaitExit(host_, 10000), 0);
    host_ = -1;
  }
}

int DisplayDriverTest::RunTool(const std::string& name, const std::vector<std::string>& args) {
  pid_t p = Spawn(BinDir() / name, args, dir_);
  auto rc = WaitExit(p, 20000);
  return rc ? *rc : -1;
}

bool DisplayDriverTest::WaitForReady() {
  return WaitFor(
      [] {
        auto list = platform::ListDeviceInterfaces(platform::vdd::kInterfaceGuid);
        if (list.empty()) return false;
        int error = 0;
        auto h = platform::OpenDevice(list.front(), &error);
        if (!h) return false;
        platform::vdd::VddInfoReply info{};
        uint32_t got = 0;
        return platform::DeviceIoControl(*h, platform::vdd::kIoctlGetInfo, nullptr, 0, &info, sizeof info, &got,
                                         &error) &&
               got == sizeof info && (info.flags & platform::vdd::kInfoAdapterReady);
      },
      10000);
}
