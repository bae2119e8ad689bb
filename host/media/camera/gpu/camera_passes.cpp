#include "host/media/camera/gpu/camera_passes.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "host/cast/gpu/filters/row_workers.h"

namespace host {
namespace {

// One axis of a bilinear sample: the two texels' byte offsets and the weight of the second.
struct Tap {
  uint32_t o0 = 0, o1 = 0;
  float w = 0;
};

// Sample position coord (0..1) on an axis of n texels, stride bytes apart; clamp addressing.
Tap MakeTap(float coord, uint32_t n, uint32_t stride) {
  float a = coord * static_cast<float>(n) - 0.5f;
  a = std::clamp(a, -1.f, static_cast<float>(n));  // keeps the conversion below defined
  const float f = std::floor(a);
  const int i = static_cast<int>(f);
  const int last = static_cast<int>(n) - 1;
  Tap t;
  t.o0 = static_cast<uint32_t>(std::clamp(i, 0, last)) * stride;
  t.o1 = static_cast<uint32_t>(std::clamp(i + 1, 0, last)) * stride;
  t.w = a - f;
  return t;
}

inline float Bilinear(const uint8_t* base, const Tap& x, const Tap& y) {
  const uint8_t* a = base + y.o0;
  const uint8_t* b = base + y.o1;
  const float top = a[x.o0] + (static_cast<float>(a[x.o1]) - a[x.o0]) * x.w;
  const float bottom = b[x.o0] + (static_cast<float>(b[x.o1]) - b[x.o0]) * x.w;
  return top + (bottom - top) * y.w;
}

inline uint8_t Unorm8(float v) {
  v = v < 0.f ? 0.f : (v > 1.f ? 1.f : v);
  return static_cast<uint8_t>(v * 255.f + 0.5f);
}

// The taps of one plane: along the output's columns and rows. Without a turn the columns move
// along the source's x axis; with an odd turn along its y axis.
struct PlaneTaps {
  std::vector<Tap> cols, rows;
};

PlaneTaps MakeTaps(const FramingConstants& k, bool swapped, uint32_t planeW, uint32_t planeH, uint32_t texelBytes,
                   uint32_t pitch, uint32_t outW, uint32_t outH) {
  PlaneTaps p;
  p.cols.resize(outW);
  p.rows.resize(outH);
  for (uint32_t x = 0; x < outW; ++x) {
    const float t = (static_cast<float>(x) + 0.5f) / static_cast<float>(outW);
    p.cols[x] = swapped ? MakeTap(k.gm[2] * t + k.go[1], planeH, pitch) : MakeTap(k.gm[0] * t + k.go[0], planeW, texelBytes);
  }
  for (uint32_t y = 0; y < outH; ++y) {
    const float t = (static_cast<float>(y) + 0.5f) / static_cast<float>(outH);
    p.rows[y] = swapped ? MakeTap(k.gm[1] * t + k.go[0], planeW, texelBytes) : MakeTap(k.gm[3] * t + k.go[1], planeH, pitch);
  }
  return p;
}

bool Empty(const PlaneView& p) { return !p.data || p.width == 0 || p.height == 0; }
bool Empty(const TargetView& t) { return !t.data || t.width == 0 || t.height == 0; }

void RunRows(uint32_t rows, RowWorkers* workers, const std::function<void(uint32_t, uint32_t)>& band) {
  if (workers)
    workers->Run(rows, 16, band);
  else
    band(0, rows);
}

// BT.709 limited range to full range, on raw 8-bit samples.
constexpr float kY = 1.164384f / 255.f, kYo = -0.0627451f * 1.164384f;
constexpr float kC = 1.138393f / 255.f, kCo = -0.501961f * 1.138393f;

template <bool Swapped>
void Nv12Rows(const PlaneTaps& lt, const PlaneTaps& ct, const PlaneView& luma, const PlaneView& chroma,
              const TargetView& out, uint32_t begin, uint32_t end) {
  for (uint32_t y = begin; y < end; ++y) {
    uint8_t* d = out.data + size_t{out.pitch} * y;
    const Tap& lr = lt.rows[y];
    const Tap& cr = ct.rows[y];
    for (uint32_t x = 0; x < out.width; ++x, d += 4) {
      const Tap& lc = lt.cols[x];
      const Tap& cc = ct.cols[x];
      const float Y = Swapped ? Bilinear(luma.data, lr, lc) : Bilinear(luma.data, lc, lr);
      const float U = Swapped ? Bilinear(chroma.data, cr, cc) : Bilinear(chroma.data, cc, cr);
      const float V = Swapped ? Bilinear(chroma.data + 1, cr, cc) : Bilinear(chroma.data + 1, cc, cr);
      const float yy = Y * kY + kYo, u = U * kC + kCo, v = V * kC + kCo;
      d[0] = Unorm8(yy + 1.8556f * u);
      d[1] = Unorm8(yy - 0.1873f * u - 0.4681f * v);
      d[2] = Unorm8(yy + 1.5748f * v);
      d[3] = 255;
    }
  }
}

template <bool Swapped>
void BgraRows(const PlaneTaps& t, const PlaneView& src, const TargetView& out, uint32_t begin, uint32_t end) {
  for (uint32_t y = begin; y < end; ++y) {
    uint8_t* d = out.data + size_t{out.pitch} * y;
    const Tap& r = t.rows[y];
    for (uint32_t x = 0; x < out.width; ++x, d += 4) {
      const Tap& c = t.cols[x];
      for (int ch = 0; ch < 3; ++ch)
        d[ch] = Unorm8((Swapped ? Bilinear(src.data + ch, r, c) : Bilinear(src.data + ch, c, r)) / 255.f);
      d[3] = 255;
    }
  }
}

}  // namespace

bool AxisAligned(const FramingConstants& k) {
  return (k.gm[1] == 0.f && k.gm[2] == 0.f) || (k.gm[0] == 0.f && k.gm[3] == 0.f);
}

bool DrawNv12Framed(const FramingConstants& k, const PlaneView& luma, const PlaneView& chroma, const TargetView& out,
                    RowWorkers* workers) {
  if (!AxisAligned(k) || Empty(luma) || Empty(chroma) || Empty(out)) return false;
  const bool swapped = !(k.gm[1] == 0.f && k.gm[2] == 0.f);
  const PlaneTaps lt = MakeTaps(k, swapped, luma.width, luma.height, 1, luma.pitch, out.width, out.height);
  const PlaneTaps ct = MakeTaps(k, swapped, chroma.width, chroma.height, 2, chroma.pitch, out.width, out.height);
  RunRows(out.height, workers, [&](uint32_t b, uint32_t e) {
    if (swapped)
      Nv12Rows<true>(lt, ct, luma, chroma, out, b, e);
    else
      Nv12Rows<false>(lt, ct, luma, chroma, out, b, e);
  });
  return true;
}

bool DrawBgraFramed(const FramingConstants& k, const PlaneView& bgra, const TargetView& out, RowWorkers* workers) {
  if (!AxisAligned(k) || Empty(bgra) || Empty(out)) return false;
  const bool swapped = !(k.gm[1] == 0.f && k.gm[2] == 0.f);
  const PlaneTaps t = MakeTaps(k, swapped, bgra.width, bgra.height, 4, bgra.pitch, out.width, out.height);
  RunRows(out.height, workers, [&](uint32_t b, uint32_t e) {
    if (swapped)
      BgraRows<true>(t, bgra, out, b, e);
    else
      BgraRows<false>(t, bgra, out, b, e);
  });
  return true;
}

}  // namespace host
