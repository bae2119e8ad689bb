#pragma once
// The preview's framing: crop (zoom, pan), mirror and quarter turns as the affine map from an
// output coordinate t in [0, 1]^2 to the sampled source coordinate, uv = (gm.xy . t, gm.zw . t)
// + go.xy, which the vertex stage of the framing pass evaluates at each vertex.
namespace host {

struct FramingSettings {
  float zoom = 1.f;  // >= 1
  float panX = 0.f;  // -1 shows the left edge, +1 the right one
  float panY = 0.f;  // -1 the top edge, +1 the bottom one
  int quarterTurns = 0;  // 0..3, a quarter clockwise each
  bool flipH = false;
  bool flipV = false;
};

// The constant buffer of the framing pass (two float4, 32 bytes).
struct FramingConstants {
  float gm[4] = {1, 0, 0, 1};
  float go[4] = {0, 0, 0, 0};
};
static_assert(sizeof(FramingConstants) == 32);

FramingConstants MakeFramingConstants(const FramingSettings& s);

// Zoom raised to 1 (and a NaN to 1), pans clamped to -1..1 (a NaN to 0).
float ClampZoom(float zoom);
float ClampPan(float pan);
// Any integer into 0..3 (-1 is 3, 5 is 1).
int NormaliseQuarterTurns(int quarterTurns);

// The surface of four to draw next: neither the front (the view's next fetch) nor the previous
// front (the view may still read it); 0 when none is free.
int PickBackSurface(int front, int previousFront);

}  // namespace host
