// Bytes from USB devices and the accessory-switch driver: the driver's device
// list and the interface paths a bus hands back. Nothing may crash or read
// past what was returned.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/links/usb/accessory_switch.h"
#include "platform/usb/usb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto entries = host::ParseAoaDeviceList(data, size);
  if (entries.size() > host::kAoaListMaxEntries || (size >= 4 && entries.size() > (size - 4) / host::kAoaListEntrySize))
    __builtin_trap();
  for (const auto& e : entries)
    if (e.path.size() > 200) __builtin_trap();
  const std::string path(reinterpret_cast<const char*>(data), size);
  uint16_t vid = 0, pid = 0;
  int n = 0;
  std::string location;
  if (platform::usb::ParseInterfacePath(path, &vid, &pid, &n, &location) &&
      platform::usb::ParseInterfacePath(platform::usb::InterfacePath(vid, pid, n, location), &vid, &pid, &n,
                                        &location) == false)
    __builtin_trap();
  return 0;
}
