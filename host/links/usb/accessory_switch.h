#pragma once
// Switches an Android phone into accessory mode: get protocol (51), the six
// identification strings (52) and start (53), either through the
// accessory-switch driver "\\.\QelAoaSwitch" or through control transfers on
// one of the phone's WinUSB interfaces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {
class DeviceHandle;
}
namespace platform::usb {
class Device;
struct SetupPacket;
}  // namespace platform::usb

namespace host {

inline constexpr uint32_t kAoaListDevices = 0x222004;
inline constexpr uint32_t kAoaControlTransfer = 0x222008;
inline constexpr size_t kAoaListReplySize = 25860;
inline constexpr size_t kAoaListEntrySize = 404;
inline constexpr uint32_t kAoaListMaxEntries = 64;
inline constexpr uint32_t kAoaControlTimeoutMs = 2000;

// The identification strings in index order.
extern const char* const kAccessoryStrings[6];

// One entry of the driver's device list.
struct AoaDriverEntry {
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::u16string path;  // up to its zero, at most 200 characters
};

// Entries of a device-list reply of `returned` bytes: the announced count,
// held to 64 and to the whole entries the reply carries.
std::vector<AoaDriverEntry> ParseAoaDeviceList(const uint8_t* reply, size_t returned);

class AccessorySwitch {
 public:
  static bool ViaDriver(uint16_t vid, uint16_t pid, std::string* reason);
  static bool ViaWinUsb(uint16_t vid, uint16_t pid, std::string* reason);

  static std::u16string FindDriverPath(platform::DeviceHandle& driver, uint16_t vid, uint16_t pid);
  static bool DriverControlTransfer(platform::DeviceHandle& driver, const std::u16string& path,
                                    const platform::usb::SetupPacket& setup, const uint8_t* data, uint16_t length,
                                    uint8_t* answer);
  static std::vector<std::string> FindWinUsbPaths(uint16_t vid, uint16_t pid);
  static bool WinUsbControlTransfer(platform::usb::Device& device, const platform::usb::SetupPacket& setup,
                                    uint8_t* data, uint16_t length);
};

}  // namespace host
