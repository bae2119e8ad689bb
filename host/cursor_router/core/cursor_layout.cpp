/*
 * Finds the monitor zone that holds a pixel, and gives the log word for a pass reason.
 */
#include "host/cursor_router/core/cursor_layout.h"

namespace host {

int ZoneAt(const CursorLayout& layout, int32_t x, int32_t y) {
  for (size_t i = 0; i < layout.zones.size(); ++i) {
    const CursorZone& z = layout.zones[i];
    // Right and bottom are exclusive: between zones 0-1920 and 1920-3840, x=1920 falls in the
    // second.
    if (x >= z.l && x < z.r && y >= z.t && y < z.b) return static_cast<int>(i);
  }
  return -1;
}

const char* PassReasonWord(PassReason reason) {
  // Indexed by PassReason, so both orders must match.
  static constexpr const char* kWords[kPassReasonCount] = {"disabled", "nolayout", "nozone", "inside",
                                                           "touch",    "tag",      "ctrl",   "hidden",
                                                           "clip",     "jump",     "outer"};
  const int i = static_cast<int>(reason);
  return i >= 0 && i < kPassReasonCount ? kWords[i] : "";
}

}  // namespace host
