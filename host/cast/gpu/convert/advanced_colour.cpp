/*
 * Reads and switches the colour mode of a display given by its GDI name, and finds the virtual
 * monitor's name. The name is first resolved to an active display path, whose target ids then
 * address each request packet. Nothing is cached: each query or change looks the path up again, so
 * it follows the current display layout.
 */
#include "host/cast/gpu/convert/advanced_colour.h"

#include <iterator>
#include <vector>

#include "platform/display/colour_state.h"

namespace host {

using namespace platform::display;

// Only ASCII letters are folded to upper case, so the text searched for must itself be upper case.
bool IsVirtualMonitorId(const std::u16string& deviceId) {
  std::u16string up = deviceId;
  for (char16_t& c : up)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return up.find(u"QEL") != std::u16string::npos;
}

std::u16string FindVirtualMonitorGdiName() {
  DisplayDevice adapter;
  for (uint32_t i = 0; EnumDisplayDevices(u"", i, &adapter); ++i) {
    if (!(adapter.stateFlags & kDisplayDeviceAttachedToDesktop)) continue;
    DisplayDevice monitor;
    // Returns the adapter's name, not the monitor's, since that is what FindDisplayPath compares
    // with. Only the first monitor of each attached adapter is examined.
    if (EnumDisplayDevices(adapter.deviceName, 0, &monitor) && IsVirtualMonitorId(monitor.deviceId))
      return adapter.deviceName;
  }
  return {};
}

std::optional<PathInfo> FindDisplayPath(const std::u16string& gdiName) {
  uint32_t numPaths = 0, numModes = 0;
  if (GetDisplayConfigBufferSizes(kQdcOnlyActivePaths, &numPaths, &numModes) != 0) return std::nullopt;
  std::vector<PathInfo> paths(numPaths);
  std::vector<ModeInfo> modes(numModes);
  // The call writes the number of entries actually filled back to numPaths, which may be below the
  // allocated size, so the loop runs to numPaths and not paths.size().
  if (QueryDisplayConfig(kQdcOnlyActivePaths, &numPaths, paths.data(), &numModes, modes.data(), nullptr) != 0)
    return std::nullopt;
  for (uint32_t i = 0; i < numPaths; ++i) {
    SourceDeviceName name;
    name.header.type = kDeviceInfoGetSourceName;
    name.header.size = sizeof name;
    name.header.adapterId = paths[i].sourceInfo.adapterId;
    name.header.id = paths[i].sourceInfo.id;
    // A path whose name cannot be read is skipped, so one failing display does not hide the
    // others.
    if (DisplayConfigGetDeviceInfo(&name.header) != 0) continue;
    const char16_t* n = name.viewGdiDeviceName;
    size_t len = 0;
    while (len < std::size(name.viewGdiDeviceName) && n[len]) ++len;
    // The length was counted with the array size as its limit, so a name filling the whole buffer
    // without a terminator is still read within bounds. If several paths share a source, the first
    // one is returned.
    if (std::u16string(n, len) == gdiName) return paths[i];
  }
  return std::nullopt;
}

namespace {

// P must begin its request with a header member; size is that of the whole packet, not of the
// header. These requests address the target side of the path, unlike the name lookup above, which
// uses the source ids.
template <typename P>
P TargetPacket(const PathInfo& path, int32_t type) {
  P p{};
  p.header.type = type;
  p.header.size = sizeof p;
  p.header.adapterId = path.targetInfo.adapterId;
  p.header.id = path.targetInfo.id;
  return p;
}

// Both setters send the same packet layout and differ only in type. False covers an unknown
// display as well as a refused change.
bool SetState(const std::u16string& gdiName, int32_t type, bool enable) {
  const auto path = FindDisplayPath(gdiName);
  if (!path) return false;
  auto p = TargetPacket<SetAdvancedColorStatePacket>(*path, type);
  p.value = enable ? 1 : 0;
  return DisplayConfigSetDeviceInfo(&p.header) == 0;
}

}  // namespace

// The numbers are those of AdvancedColorInfo::activeMode as filled in below; anything else reads
// as SDR.
const char* ColourModeName(int mode) {
  switch (mode) {
    case 1:
      return "WCG 10-bit";
    case 2:
      return "HDR";
    default:
      return "SDR";
  }
}

AdvancedColorInfo GetAdvancedColorInfo(const std::u16string& gdiName) {
  AdvancedColorInfo info;
  const auto path = FindDisplayPath(gdiName);
  if (!path) return info;
  // Set as soon as the path is found, so valid stays true even if both queries below fail and the
  // other fields keep their defaults.
  info.valid = true;
  auto v2 = TargetPacket<AdvancedColorInfo2Packet>(*path, kDeviceInfoGetAdvancedColorInfo2);
  // The newer query is tried first because it tells wide colour from HDR; the older one serves
  // only when this fails.
  if (DisplayConfigGetDeviceInfo(&v2.header) == 0) {
    info.supported = v2.flags & 0x1;
    info.hdrSupported = v2.flags & 0x10;
    info.wideColorSupported = v2.flags & 0x40;
    info.bitsPerColorChannel = v2.bitsPerColorChannel;
    info.activeMode = v2.activeColorMode == kColourModeHdr ? 2 : v2.activeColorMode == kColourModeWide ? 1 : 0;
    return info;
  }
  auto v1 = TargetPacket<AdvancedColorInfoPacket>(*path, kDeviceInfoGetAdvancedColorInfo);
  if (DisplayConfigGetDeviceInfo(&v1.header) == 0) {
    // The older packet has a single support bit, so it fills both fields. Its enabled bit can only
    // report mode 2 or 0, never 1.
    info.supported = info.hdrSupported = v1.flags & 0x1;
    info.activeMode = (v1.flags & 0x2) ? 2 : 0;
    info.bitsPerColorChannel = v1.bitsPerColorChannel;
  }
  return info;
}

// 0 means the level is unknown, either because the display has no active path or because the query
// failed.
uint32_t GetSdrWhiteLevel(const std::u16string& gdiName) {
  const auto path = FindDisplayPath(gdiName);
  if (!path) return 0;
  auto p = TargetPacket<SdrWhiteLevelPacket>(*path, kDeviceInfoGetSdrWhiteLevel);
  return DisplayConfigGetDeviceInfo(&p.header) == 0 ? p.sdrWhiteLevel : 0;
}

bool SetAdvancedColorState(const std::u16string& gdiName, bool enable) {
  return SetState(gdiName, kDeviceInfoSetAdvancedColorState, enable);
}

bool SetWideColorState(const std::u16string& gdiName, bool enable) {
  return SetState(gdiName, kDeviceInfoSetWideColorState, enable);
}

}  // namespace host
