#pragma once
// The display driver as the system runs it, for one test: a private system root, the driver
// host program, and the driver's device node installed with qeldevnode.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/display/topology.h"

#include "tests/support/driver_host_fixture.h"

namespace testing_support {

// The virtual monitor in the shared display topology, if one is there.
std::optional<platform::display::Display> VirtualMonitorOnDesktop();
// A zero-terminated name of a driver reply (at most cap units; the names are ASCII).
std::string Narrow(const char16_t* s, size_t cap);

}  // namespace testing_support

class DisplayDriverTest : public DriverHostTest {
 protected:
  // The host, and the display driver installed on its node and ready.
  void SetUp() override;
  // True once the driver's adapter reports ready.
  static bool WaitForReady();
};
