/*
 * Puts the display driver on top of the driver host and polls until it answers as ready. The base
 * set-up, the install and the poll must run in that order, as each needs the one before.
 */
#include "tests/support/display_driver_fixture.h"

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
  // Stops at the terminator or at cap, whichever comes first, so a name that fills its field is
  // still read within bounds.
  for (size_t i = 0; i < cap && s[i] != 0; ++i) out.push_back(static_cast<char>(s[i]));
  return out;
}

}  // namespace testing_support

void DisplayDriverTest::SetUp() {
  DriverHostTest::SetUp();
  // A failed ASSERT in the base SetUp only leaves that function, so it has to be checked here.
  if (HasFatalFailure()) return;
  ASSERT_EQ(InstallDriver("QelVDD.inf", "Root\\QelVDD"), 0);
  ASSERT_TRUE(WaitForReady());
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
        // The flags count only when the reply has its full size.
        return platform::DeviceIoControl(*h, platform::vdd::kIoctlGetInfo, nullptr, 0, &info, sizeof info, &got,
                                         &error) &&
               got == sizeof info && (info.flags & platform::vdd::kInfoAdapterReady);
      },
      10000);
}
