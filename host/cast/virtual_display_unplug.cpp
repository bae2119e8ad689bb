#include "host/cast/virtual_display_unplug.h"

#include <cstdint>

#include "platform/devices/device_io.h"

namespace host {

void UnplugVirtualDisplay() {
  const auto paths = platform::ListDeviceInterfaces(kVirtualDisplayInterface);
  if (paths.empty()) return;
  int error = 0;
  auto device = platform::OpenDevice(paths.front(), &error);
  if (!device) return;
  uint32_t returned = 0;
  platform::DeviceIoControl(*device, kIoctlUnplug, nullptr, 0, nullptr, 0, &returned, &error);
}

}  // namespace host
