/*
 * Derives what a display can show from its EDID and uses that to answer the colour query packets
 * and to check the colour switch packets. Capabilities are parsed again on each call and not
 * stored; the state kept on the display is its colour mode, colour bits and SDR white level.
 * Injected faults can replace an answer with an error. The functions work on a Display passed in
 * by the caller, except the white level setter, which makes its own topology change.
 */
#include "platform/display/colour_state.h"

#include <algorithm>
#include <cstring>

#include "platform/base/win_error.h"

namespace platform::display {
namespace {

constexpr size_t kEdidBlock = 128;

template <typename P>
P* As(DeviceInfoHeader* h) {
  return reinterpret_cast<P*>(h);
}

// Reads the four bytes that follow the header, so the packet size must have been checked first, as
// ApplyColourState does. The copy avoids alignment and aliasing trouble.
uint32_t Value(const DeviceInfoHeader& h) {
  uint32_t v = 0;
  std::memcpy(&v, reinterpret_cast<const char*>(&h) + sizeof(DeviceInfoHeader), sizeof v);
  return v;
}

// Bits per channel the display runs at in the given mode.
uint32_t ChannelBits(const ColourCaps& caps, uint32_t mode) {
  return mode != kColourModeSdr && caps.panelBits >= 10 ? 10 : 8;
}

}  // namespace

ColourCaps ColourCapsFromEdid(const std::vector<uint8_t>& edid) {
  ColourCaps caps;
  if (edid.size() < kEdidBlock) return caps;
  const uint8_t input = edid[20];
  // Bit depth is defined for digital inputs from EDID 1.4 on. An input byte of 0xB5 has bit 7 set
  // and depth code 3, giving 10 bits; codes 0 and 7 give 0, meaning undefined.
  if ((input & 0x80) && edid[18] == 1 && edid[19] >= 4) {
    static constexpr uint32_t kDepth[8] = {0, 6, 8, 10, 12, 14, 16, 0};
    caps.panelBits = kDepth[(input >> 4) & 7];
  }
  bool bt2020 = false, pq = false;
  // Trusts the smaller of the declared and the present extension count: 3 declared in a 256-byte
  // EDID gives min(3, 1) = 1. The size check above keeps the subtraction from wrapping.
  const size_t blocks = std::min<size_t>(edid[126], edid.size() / kEdidBlock - 1);
  for (size_t b = 1; b <= blocks; ++b) {
    const uint8_t* e = edid.data() + b * kEdidBlock;
    if (e[0] != 0x02) continue;
    // Byte 2 is where the data blocks end. A value outside 4..127 becomes 4, so the loop below
    // does not run.
    const size_t end = e[2] >= 4 && e[2] <= 127 ? e[2] : 4;
    for (size_t i = 4; i < end;) {
      const uint8_t tag = e[i] >> 5, len = e[i] & 0x1F;
      // A block whose length runs past the end of the data area stops the walk, so the reads below
      // stay inside it.
      if (i + 1 + len > end) break;
      // Tag 7 keeps its real tag in the next byte; a length of 2 guarantees that byte and one byte
      // of payload.
      if (tag == 7 && len >= 2) {
        if (e[i + 1] == 0x05) bt2020 = bt2020 || (e[i + 2] & 0x80);
        if (e[i + 1] == 0x06) pq = pq || (e[i + 2] & 0x04);
      }
      i += 1 + len;
    }
  }
  caps.hdr = pq && caps.panelBits >= 10;
  caps.wide = caps.panelBits >= 10 || bt2020;
  return caps;
}

int32_t ReadColourInfo(const Display& d, DeviceInfoHeader* packet, const Faults& faults) {
  if (!d.active) return ERROR_INVALID_PARAMETER;
  const ColourCaps caps = ColourCapsFromEdid(d.edid);
  const uint32_t mode = d.colourMode;
  switch (packet->type) {
    case kDeviceInfoGetAdvancedColorInfo2: {
      if (faults.colourInfo2Missing) return ERROR_NOT_SUPPORTED;
      if (packet->size != sizeof(AdvancedColorInfo2Packet)) return ERROR_INVALID_PARAMETER;
      auto* p = As<AdvancedColorInfo2Packet>(packet);
      // A panel with both HDR and wide colour reports 0x51 in SDR mode (0x1 + 0x10 + 0x40) and
      // 0x73 in HDR mode, which adds 0x2 and 0x20.
      p->flags = (caps.hdr || caps.wide ? 0x1u : 0) | (mode != kColourModeSdr ? 0x2u : 0) | (caps.hdr ? 0x10u : 0) |
                 (mode == kColourModeHdr ? 0x20u : 0) | (caps.wide ? 0x40u : 0) | (mode == kColourModeWide ? 0x80u : 0);
      p->colorEncoding = kColorEncodingRgb;
      p->bitsPerColorChannel = ChannelBits(caps, mode);
      p->activeColorMode = mode;
      return ERROR_SUCCESS;
    }
    case kDeviceInfoGetAdvancedColorInfo: {
      if (packet->size != sizeof(AdvancedColorInfoPacket)) return ERROR_INVALID_PARAMETER;
      auto* p = As<AdvancedColorInfoPacket>(packet);
      p->flags = (caps.hdr || caps.wide ? 0x1u : 0) | (mode != kColourModeSdr ? 0x2u : 0) |
                 (mode == kColourModeWide ? 0x4u : 0);
      p->colorEncoding = kColorEncodingRgb;
      p->bitsPerColorChannel = ChannelBits(caps, mode);
      return ERROR_SUCCESS;
    }
    case kDeviceInfoGetSdrWhiteLevel: {
      if (packet->size != sizeof(SdrWhiteLevelPacket)) return ERROR_INVALID_PARAMETER;
      if (faults.failingWhiteLevel.count(d.deviceName)) return ERROR_GEN_FAILURE;
      As<SdrWhiteLevelPacket>(packet)->sdrWhiteLevel = d.sdrWhiteLevel;
      return ERROR_SUCCESS;
    }
    default:
      return ERROR_NOT_SUPPORTED;
  }
}

int32_t ApplyColourState(Display& d, const DeviceInfoHeader& packet, const Faults& faults) {
  if (packet.type != kDeviceInfoSetAdvancedColorState && packet.type != kDeviceInfoSetWideColorState)
    return ERROR_NOT_SUPPORTED;
  if (packet.size != sizeof(SetAdvancedColorStatePacket)) return ERROR_INVALID_PARAMETER;
  if (!d.active) return ERROR_INVALID_PARAMETER;
  const ColourCaps caps = ColourCapsFromEdid(d.edid);
  const bool enable = Value(packet) & 1;
  const bool hdr = packet.type == kDeviceInfoSetAdvancedColorState;
  const auto& refusals = hdr ? faults.advancedColourResult : faults.wideColourResult;
  // An injected refusal wins over the capability check below; an entry holding ERROR_SUCCESS is
  // ignored.
  if (auto it = refusals.find(d.deviceName); it != refusals.end() && it->second != ERROR_SUCCESS) return it->second;
  if (enable && !(hdr ? caps.hdr : caps.wide)) return ERROR_NOT_SUPPORTED;
  // Switching one feature off leaves the other alone: HDR off turns HDR into SDR but keeps wide
  // mode. Wide on lifts SDR to wide and does not lower HDR.
  if (hdr)
    d.colourMode = enable ? kColourModeHdr : (d.colourMode == kColourModeHdr ? kColourModeSdr : d.colourMode);
  else if (enable)
    d.colourMode = d.colourMode == kColourModeSdr ? kColourModeWide : d.colourMode;
  else if (d.colourMode == kColourModeWide)
    d.colourMode = kColourModeSdr;
  d.colorBits = d.colourMode == kColourModeSdr ? 8 : 10;
  return ERROR_SUCCESS;
}

bool SetSdrWhiteLevelSetting(const std::string& deviceName, uint32_t level) {
  // The scale is 80 nits per 1000, so the accepted range is 80 to 480 nits.
  if (level < 1000 || level > 6000) return false;
  bool found = false;
  const bool saved = ChangeTopology([&](Topology& t) {
    for (auto& d : t.displays)
      if (d.deviceName == deviceName) {
        d.sdrWhiteLevel = level;
        found = true;
      }
    return found;
  });
  return found && saved;
}

}  // namespace platform::display
