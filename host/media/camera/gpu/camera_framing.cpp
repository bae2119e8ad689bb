/*
 * Composes crop, then mirror, then quarter turn into one affine map from output to source
 * coordinates, keeps the settings in range for it, and rotates through the four preview surfaces.
 */
#include "host/media/camera/gpu/camera_framing.h"

#include <algorithm>
#include <cmath>

namespace host {

FramingConstants MakeFramingConstants(const FramingSettings& f) {
  // The crop takes a share s of the source starting at cx: zoom 2 with panX 0 gives s 0.5 and cx
  // 0.25, so t 0..1 samples 0.25..0.75; panX 1 moves it to 0.5..1.
  const float s = 1.f / f.zoom;
  const float cx = (f.panX + 1.f) * (1.f - s) / 2.f;
  const float cy = (f.panY + 1.f) * (1.f - s) / 2.f;
  const float sx = f.flipH ? -1.f : 1.f, tx = f.flipH ? 1.f : 0.f;
  const float sy = f.flipV ? -1.f : 1.f, ty = f.flipV ? 1.f : 0.f;
  // Rotation into source space: (A, B, C, E, F) per quarter turn.
  static constexpr float kTurn[4][5] = {{1, 0, 0, 0, 0}, {0, 1, -1, 0, 1}, {-1, 0, 0, 1, 1}, {0, -1, 1, 1, 0}};
  const float* r = kTurn[NormaliseQuarterTurns(f.quarterTurns)];
  const float A = r[0], B = r[1], C = r[2], E = r[3], F = r[4];
  FramingConstants k;
  k.gm[0] = A * sx * s;
  k.gm[1] = B * sy * s;
  k.gm[2] = C * sx * s;
  k.gm[3] = A * sy * s;
  k.go[0] = A * (sx * cx + tx) + B * (sy * cy + ty) + E;
  k.go[1] = C * (sx * cx + tx) + A * (sy * cy + ty) + F;
  k.go[2] = 0;
  k.go[3] = 0;
  return k;
}

float ClampZoom(float zoom) { return std::isnan(zoom) ? 1.f : std::max(zoom, 1.f); }
float ClampPan(float pan) { return std::isnan(pan) ? 0.f : std::clamp(pan, -1.f, 1.f); }
// A C++ remainder keeps the sign (-1 % 4 is -1), hence the added 4.
int NormaliseQuarterTurns(int q) { return ((q % 4) + 4) % 4; }

int PickBackSurface(int front, int previousFront) {
  for (int i = 1; i <= 4; ++i) {
    const int candidate = (front < 0 ? i : front + i) % 4;
    if (candidate != front && candidate != previousFront) return candidate;
  }
  return 0;
}

}  // namespace host
