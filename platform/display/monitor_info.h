#pragma once
// Monitor queries of the stand-in desktop: the monitor at a point, the virtual screen's
// metrics, and a display's physical size as its device context reports it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/display/topology.h"

namespace platform::display {

// The device name of the active display whose bounds hold the point; none when no display does.
std::optional<std::string> MonitorFromPoint(int32_t x, int32_t y);

// The bounding rectangle of every active display (all 0 without any).
struct VirtualScreen {
  int32_t left = 0, top = 0, width = 0, height = 0;
};
VirtualScreen VirtualScreenMetrics();
// The same from the displays as last read (ReadPolled): for input, many times a second.
VirtualScreen VirtualScreenMetricsPolled();

// The physical width of a display in millimetres as its EDID gives it: the first detailed
// timing's image size, else the basic screen size in centimetres; 0 when neither is given.
int32_t EdidWidthMm(const std::vector<uint8_t>& edid);

// A display device context: opened by the display's device name, it reports the physical
// width (the horizontal size, in millimetres, 0 when unknown). None when no active display has
// the name.
std::optional<int32_t> DisplayHorizontalSizeMm(const std::string& deviceName);

}  // namespace platform::display
