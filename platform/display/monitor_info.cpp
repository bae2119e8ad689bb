/*
 * Answers placement and size queries from the display topology: which display holds a point, the
 * rectangle around the active ones, and a display's width in millimetres. Both virtual screen
 * queries share one bounds calculation and differ only in how they read the topology. The width is
 * decoded from raw EDID bytes, with height taking its place for a quarter turn.
 */
#include "platform/display/monitor_info.h"

#include <algorithm>
#include <climits>

namespace platform::display {

std::optional<std::string> MonitorFromPoint(int32_t x, int32_t y) {
  for (const Display& d : Read().displays) {
    if (!d.active || !d.cloneOf.empty()) continue;
    const Rect r = d.Bounds();
    // Right and bottom are exclusive: with displays spanning 0 to 1920 and 1920 to 3840, x = 1920
    // belongs to the second only.
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return d.deviceName;
  }
  return std::nullopt;
}

namespace {

VirtualScreen BoundsOf(const Topology& t) {
  int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
  for (const Display& d : t.displays) {
    if (!d.active) continue;
    const Rect r = d.Bounds();
    left = std::min<int64_t>(left, r.left);
    top = std::min<int64_t>(top, r.top);
    right = std::max<int64_t>(right, r.right);
    bottom = std::max<int64_t>(bottom, r.bottom);
  }
  // Without an active display the starting extremes remain, so left exceeds right.
  if (left > right || top > bottom) return {};
  return {static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right - left),
          static_cast<int32_t>(bottom - top)};
}

}  // namespace

VirtualScreen VirtualScreenMetrics() { return BoundsOf(Read()); }

VirtualScreen VirtualScreenMetricsPolled() { return BoundsOf(ReadPolled()); }

int32_t EdidWidthMm(const std::vector<uint8_t>& edid) {
  if (edid.size() < 128) return 0;
  // Descriptor 1 is a detailed timing when its pixel clock is not 0.
  if (edid[54] != 0 || edid[55] != 0) {
    // Twelve bits: bytes 0x58 and 0x20 give 0x258, 600 mm.
    const int32_t mm = edid[66] | ((edid[68] & 0xF0) << 4);
    if (mm > 0) return mm;
  }
  return edid[21] * 10;
}

std::optional<int32_t> DisplayHorizontalSizeMm(const std::string& deviceName) {
  for (const Display& d : Read().displays) {
    if (!d.active || d.deviceName != deviceName) continue;
    const bool turned = d.rotation == 2 || d.rotation == 4;
    int32_t mm = EdidWidthMm(d.edid);
    if (turned && d.edid.size() >= 128) {
      // The context reports the size across the display as it is turned.
      const int32_t heightMm = (d.edid[54] != 0 || d.edid[55] != 0) ? (d.edid[67] | ((d.edid[68] & 0x0F) << 8)) : 0;
      mm = heightMm > 0 ? heightMm : d.edid[22] * 10;
    }
    return mm;
  }
  return std::nullopt;
}

}  // namespace platform::display
