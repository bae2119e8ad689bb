#pragma once
// Edge lights: glowing strips along every monitor edge whose panel physically touches another
// monitor, shown while the ruler is on. Finding the lit edges and rendering the two glow frames
// are plain functions; the windows and the 60 ms pulse belong to the hook thread.
#include <cstdint>
#include <string>
#include <vector>

#include "host/cursor_router/core/cursor_layout.h"

namespace host {

// A stretch of an edge shared with one neighbour, in panel millimetres along the edge
// (x for top and bottom edges, y for left and right edges).
struct EdgeSegment {
  double from = 0, to = 0;
  PixelRect neighbour;
  std::u16string name;  // the neighbour's ruler label; empty without one
};

enum EdgeSide : int32_t { kSideLeft = 0, kSideRight = 1, kSideTop = 2, kSideBottom = 3 };

struct EdgeLight {
  CursorZone zone;
  int32_t side = kSideLeft;
  PixelRect strip;  // the light's window, desktop pixels
  bool horizontal = false;  // top or bottom edge
  bool near = false;        // left or top edge
  bool active = false;      // the zone is one of the ruler's interactive rectangles
  std::vector<EdgeSegment> segments;
};

struct RulerLabel {
  PixelRect rect;
  std::u16string name;
};

// Rendering geometry of a light.
struct LightGeometry {
  int32_t w = 0, h = 0;                 // strip size
  int32_t lengthPx = 0, thicknessPx = 0;
  double across = 0, along = 0;         // pixels per millimetre
  double origin = 0, offset = 0;
  // Strip pixel along the edge of a millimetre position.
  double StripPixel(double mm) const { return (mm - origin) * along - offset; }
};
LightGeometry GeometryOf(const EdgeLight& light);

// The lit edges of a layout, zones in order, sides left, right, top, bottom.
std::vector<EdgeLight> FindEdgeLights(const CursorLayout& layout, const std::vector<PixelRect>& interactive,
                                      const std::vector<RulerLabel>& labels);

// The text that changes whenever a light must be rendered again.
std::string LightCacheKey(const EdgeLight& light);

// Both frames of a light, premultiplied BGRA, w × h, rows top-down.
struct GlowImage {
  int32_t w = 0, h = 0;
  std::vector<uint8_t> dim, bright;
};
void RenderGlow(const EdgeLight& light, GlowImage* image);

// 0 (dim) to 1 (bright), period 3.2 s of the tick count.
double GlowPulse(uint64_t tickMs);

// One animation frame: the blend of the two frames at pulse x into out (w × h × 4 bytes).
void BlendGlow(const GlowImage& image, double x, uint8_t* out);

}  // namespace host
