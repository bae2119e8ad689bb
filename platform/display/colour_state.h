#pragma once
// Advanced colour of the stand-in displays: what a display can show (read from its EDID),
// its colour mode and SDR white level, and the device-information packets that read and
// switch them. The state lives on the display in the shared topology, so a mode change is a
// display-configuration change (the change count moves, duplications of the display are lost).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/display/display_config.h"

namespace platform::display {

inline constexpr int32_t kDeviceInfoGetAdvancedColorInfo = 9;
inline constexpr int32_t kDeviceInfoSetAdvancedColorState = 10;
inline constexpr int32_t kDeviceInfoGetSdrWhiteLevel = 11;
inline constexpr int32_t kDeviceInfoGetAdvancedColorInfo2 = 15;
inline constexpr int32_t kDeviceInfoSetWideColorState = 17;

inline constexpr uint32_t kColorEncodingRgb = 0;

inline constexpr uint32_t kColourModeSdr = 0;
inline constexpr uint32_t kColourModeWide = 1;
inline constexpr uint32_t kColourModeHdr = 2;

// Older information. Flags: bit 0 supported, 1 enabled, 2 wide colour enforced, 3 forced off.
struct AdvancedColorInfoPacket {
  DeviceInfoHeader header;
  uint32_t flags = 0;
  uint32_t colorEncoding = 0;
  uint32_t bitsPerColorChannel = 0;
};
static_assert(sizeof(AdvancedColorInfoPacket) == 32);

// Version 2. Flags: bit 0 advanced colour supported, 1 active, 3 limited by policy, 4 HDR
// supported, 5 HDR enabled by the user, 6 wide colour supported, 7 wide colour enabled.
struct AdvancedColorInfo2Packet {
  DeviceInfoHeader header;
  uint32_t flags = 0;
  uint32_t colorEncoding = 0;
  uint32_t bitsPerColorChannel = 0;
  uint32_t activeColorMode = 0;  // kColourMode*
};
static_assert(sizeof(AdvancedColorInfo2Packet) == 36);

struct SdrWhiteLevelPacket {
  DeviceInfoHeader header;
  uint32_t sdrWhiteLevel = 0;
};
static_assert(sizeof(SdrWhiteLevelPacket) == 24);

// value bit 0: enable.
struct SetAdvancedColorStatePacket {
  DeviceInfoHeader header;
  uint32_t value = 0;
};
struct SetWideColorStatePacket {
  DeviceInfoHeader header;
  uint32_t value = 0;
};
static_assert(sizeof(SetAdvancedColorStatePacket) == 24 && sizeof(SetWideColorStatePacket) == 24);

// What a display's EDID declares: HDR when a CTA-861 extension lists the SMPTE ST 2084 transfer
// in its HDR static metadata and the panel takes 10 bits or more per primary; wide colour when
// the panel takes 10 bits or more, or a colorimetry block lists BT.2020 RGB. No EDID: neither.
struct ColourCaps {
  bool hdr = false;
  bool wide = false;
  uint32_t panelBits = 0;  // bits per primary from a digital EDID 1.4; 0 when undefined
};
ColourCaps ColourCapsFromEdid(const std::vector<uint8_t>& edid);

// Fills a get packet (older or version 2 information, SDR white level) for target d.
int32_t ReadColourInfo(const Display& d, DeviceInfoHeader* packet, const Faults& faults);
// Applies a set packet (advanced-colour or wide-colour state) to target d.
int32_t ApplyColourState(Display& d, const DeviceInfoHeader& packet, const Faults& faults);

// The system settings' SDR content brightness slider (1000 = 80 nits, 1000..6000).
// False for an unknown display or a level out of range.
bool SetSdrWhiteLevelSetting(const std::string& deviceName, uint32_t level);

}  // namespace platform::display
