#include "host/cast/gpu/convert/advanced_colour.h"

#include <iterator>
#include <vector>

namespace host {

using namespace platform::display;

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
  if (QueryDisplayConfig(kQdcOnlyActivePaths, &numPaths, paths.data(), &numModes, modes.data(), nullptr) != 0)
    return std::nullopt;
  for (uint32_t i = 0; i < numPaths; ++i) {
    SourceDeviceName name;
    name.header.type = kDeviceInfoGetSourceName;
    name.header.size = sizeof name;
    name.header.adapterId = paths[i].sourceInfo.adapterId;
    name.header.id = paths[i].sourceInfo.id;
    if (DisplayConfigGetDeviceInfo(&name.header) != 0) continue;
    const char16_t* n = name.viewGdiDeviceName;
    size_t len = 0;
    while (len < std::size(name.viewGdiDeviceName) && n[len]) ++len;
    if (std::u16string(n, len) == gdiName) return paths[i];
  }
  return std::nullopt;
}

}  // namespace host
