#pragma once
// The argument readers and reply builders of the channel "com.qel/cursor_router". Arguments
// that are not a map count as an empty map; numbers are a double, a 32-bit or a 64-bit integer
// (anything else, or a missing key, reads as 0). A number that is not finite or lies outside
// the range below drops its zone or rectangle; pixels are truncated toward zero.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/value.h"
#include "host/cursor_router/core/cursor_layout.h"
#include "host/cursor_router/core/cursor_router_state.h"
#include "host/cursor_router/lights/edge_lights.h"
#include "host/cursor_router/ruler/ruler_events.h"

namespace host {

inline constexpr const char* kCursorRouterChannel = "com.qel/cursor_router";

// Desktop pixels beyond this magnitude, and millimetres beyond kMaxMm, are out of range; so is
// a zone whose image holds fewer than kMinPixelsPerMm or more than kMaxPixelsPerMm.
inline constexpr double kMaxPixel = 1 << 20;
inline constexpr double kMaxMm = 100000;
inline constexpr double kMinPixelsPerMm = 0.01;
inline constexpr double kMaxPixelsPerMm = 1000;
// Zones, interactive rectangles and labels kept from one call at most; the rest is refused.
inline constexpr size_t kMaxRulerZones = 64;

// A number of the map; none for a missing key or another kind.
std::optional<double> ReadNumber(const engine::EncodableMap& map, const std::string& key);

struct LayoutArgs {
  std::vector<CursorZone> zones;  // the valid ones, in list order
  size_t dropped = 0;             // entries left out (not maps, invalid, out of range)
  size_t refused = 0;             // valid entries beyond kMaxRulerZones
};
LayoutArgs ReadLayoutArgs(const engine::EncodableValue& arguments);

struct RulerArgs {
  bool enabled = false;
  std::vector<PixelRect> interactive;
  std::vector<RulerLabel> labels;
  size_t dropped = 0;
  size_t refused = 0;
};
RulerArgs ReadRulerArgs(const engine::EncodableValue& arguments);

// setEnabled: false unless the boolean true; setEasyCursor: true unless the boolean false.
bool ReadEnabled(const engine::EncodableValue& arguments, bool fallback);

engine::EncodableValue StatsReply(const RouterStats& stats);
engine::EncodableValue RulerEventArguments(const RulerEvent& event);

}  // namespace host
