#include "host/cast/virtual_display_unplug.h"

#include <cstdint>

#include "platform/devices/device_io.h"

namespace host {
namespace {

constexpr uint32_t kUnplugWaitMs = 1000;

}  // namespace

void UnplugVirtualDisplay() {
  const auto paths = platform::ListDeviceInterfaces(kVirtualDisplayInterface);
  if (paths.empty()) return;
  int error = 0;
  // At exit, a hung driver host must not keep the program from ending.
  auto device = platform::OpenDevice(paths.front(), &error, 0, kUnplugWaitMs);
  if (!device) return;
  uint32_t returned = 0;
  platform::DeviceIoControl(*device, kIoctlUnplug, nullptr, 0, nullptr, 0, &returned, &error);
}

}  // namespace host
