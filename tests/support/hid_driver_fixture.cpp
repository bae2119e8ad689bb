/*
 * Installs the HID driver on the running driver host and polls its control interface until the
 * virtual device is ready. Each poll opens the interface afresh, as it may not be there yet on
 * earlier tries.
 */
#include "tests/support/hid_driver_fixture.h"

#include <cstring>

#include <gtest/gtest.h>

#include "platform/devices/qel_devices.h"
#include "tests/support/child_process.h"

namespace testing_support {

std::unique_ptr<platform::DeviceHandle> OpenHid(int* error) {
  int e = platform::ERROR_FILE_NOT_FOUND;
  auto list = platform::ListDeviceInterfaces(platform::kHidInterfaceGuid);
  std::unique_ptr<platform::DeviceHandle> h;
  if (!list.empty()) h = platform::OpenDevice(list.front(), &e);
  // With no interface listed, e still holds ERROR_FILE_NOT_FOUND; success sets 0.
  if (error) *error = h ? 0 : e;
  return h;
}

bool WaitForHidReady() {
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
        // The ready word is bytes 4 to 7 of the reply; memcpy avoids an unaligned read from the
        // byte array.
        std::memcpy(&ready, info + 4, 4);
        return ready == 1;
      },
      10000);
}

}  // namespace testing_support

void HidDriverTest::SetUp() {
  DriverHostTest::SetUp();
  if (HasFatalFailure()) return;
  ASSERT_EQ(InstallDriver("QelHidUm.inf", "Root\\QelHid"), 0);
  ASSERT_TRUE(WaitForReady());
}
