#pragma once
// The virtual HID driver as the system runs it, for one test: a private system
// root, the driver host program, and the driver's device node installed with
// qeldevnode. Tests talk to it over its control interface, as touchctl and QEL do.
#include <memory>

#include "platform/devices/device_io.h"
#include "tests/support/driver_host_fixture.h"

namespace testing_support {

// Opens the first present interface of the HID driver (nullptr with *error when none).
std::unique_ptr<platform::DeviceHandle> OpenHid(int* error = nullptr);
// True once the driver's GET_INFO reports its virtual HID device ready (within 10 s).
bool WaitForHidReady();

}  // namespace testing_support

class HidDriverTest : public DriverHostTest {
 protected:
  void SetUp() override;
  static bool WaitForReady() { return testing_support::WaitForHidReady(); }
  static std::unique_ptr<platform::DeviceHandle> OpenHid(int* error = nullptr) {
    return testing_support::OpenHid(error);
  }
};
