#include "host/media/camera/gpu/camera_passes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "host/cast/gpu/filters/row_workers.h"

namespace host {
namespace {

// One axis of a bilinear sample: the two texels' indices and the weight of the second.
struct Tap {
  uint32_t i0 = 0, i1 = 0;
  float w = 0;
};

// Sample position coord (0..1) on an axis of n texels; clamp addressing.
Tap MakeTap(float coord, uint32_t n) {
  float a = coord * static_cast<float>(n) - 0.5f;
  a = std::isnan(a) ? 0.f : std::clamp(a, -1.f, static_cast<float>(n));  // keeps the conversion defined
  const float f = std::floor(a);
  const int i = static_cast<int>(f);
  const int last = static_cast<int>(n) - 1;
  return {static_cast<uint32_t>(std::clamp(i, 0, last)), static_cast<uint32_t>(std::clamp(i + 1, 0, last)), a - f};
}

inline uint8_t Unorm8(float v) {
  v = v < 0.f ? 0.f : (v > 1.f ? 1.f : v);
  return static_cast<uint8_t>(v * 255.f + 0.5f);
}

// The taps of one plane. Each output row samples one pair of source lines (rows without a
// turn, columns with an odd one) and each output column a pair of texels along them, so a row
// is drawn by first blending its two lines (only the span the columns reach) and then sampling
// the blend per pixel.
struct PlaneTaps {
  std::vector<Tap> cols, rows;
  uint32_t first = 0, last = 0;  // the span of line texels the columns reach
  bool colsOnCentres = true;     // every column samples one texel's centre (weight 0)
};

PlaneTaps MakeTaps(const FramingConstants& k, bool swapped, uint32_t planeW, uint32_t planeH, uint32_t outW,
                   uint32_t outH) {
  PlaneTaps p;
  p.cols.resize(outW);
  p.rows.resize(outH);
  for (uint32_t x = 0; x < outW; ++x) {
    const float t = (static_cast<float>(x) + 0.5f) / static_cast<float>(outW);
    p.cols[x] = swapped ? MakeTap(k.gm[2] * t + k.go[1], planeH) : MakeTap(k.gm[0] * t + k.go[0], planeW);
  }
  for (uint32_t y = 0; y < outH; ++y) {
    const float t = (static_cast<float>(y) + 0.5f) / static_cast<float>(outH);
    p.rows[y] = swapped ? MakeTap(k.gm[1] * t + k.go[0], planeW) : MakeTap(k.gm[3] * t + k.go[1], planeH);
  }
  p.first = UINT32_MAX;
  for (const Tap& c : p.cols) {
    p.first = std::min({p.first, c.i0, c.i1});
    p.last = std::max({p.last, c.i0, c.i1});
    p.colsOnCentres = p.colsOnCentres && c.w == 0.f;
  }
  return p;
}

// Blends channel-interleaved texels of the two source lines of row tap r into line (channels
// floats a texel, indexed by texel along the line), over the span of taps p.
template <int Channels>
void BlendLines(const PlaneView& src, bool swapped, int texelBytes, const Tap& r, const PlaneTaps& p, float* line) {
  // Without a turn the lines are source rows (texels texelBytes apart); with one, source
  // columns (texels a pitch apart).
  const size_t step = swapped ? src.pitch : size_t(texelBytes);
  const size_t across = swapped ? size_t(texelBytes) : src.pitch;
  const uint8_t* a = src.data + r.i0 * across;
  const uint8_t* b = src.data + r.i1 * across;
  const float w = r.w;
  if (w == 0.f) {  // on a line's centre: that line alone
    for (uint32_t k = p.first; k <= p.last; ++k)
      for (int c = 0; c < Channels; ++c) line[k * Channels + c] = a[k * step + c];
    return;
  }
  for (uint32_t k = p.first; k <= p.last; ++k)
    for (int c = 0; c < Channels; ++c) {
      const float va = a[k * step + c], vb = b[k * step + c];
      line[k * Channels + c] = va + (vb - va) * w;
    }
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

typedef float F8x __attribute__((vector_size(32)));
typedef int32_t I8x __attribute__((vector_size(32)));

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QEL_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QEL_WIDE_CLONES
#endif

// Samples (raw 8-bit scale) of n pixels to B8G8R8A8, eight at a time.
QEL_WIDE_CLONES void YuvToBgra(const float* Y, const float* U, const float* V, uint8_t* d, uint32_t n) {
  uint32_t x = 0;
  for (; x + 8 <= n; x += 8) {
    F8x y, u, v;
    std::memcpy(&y, Y + x, 32);
    std::memcpy(&u, U + x, 32);
    std::memcpy(&v, V + x, 32);
    y = y * kY + kYo;
    u = u * kC + kCo;
    v = v * kC + kCo;
    F8x c[3] = {y + 1.8556f * u, y - 0.1873f * u - 0.4681f * v, y + 1.5748f * v};
    const F8x zero = {}, one = zero + 1.f;
    I8x px = {};
    for (int i = 0; i < 3; ++i) {
      c[i] = c[i] < zero ? zero : c[i];
      c[i] = c[i] > one ? one : c[i];
      px |= __builtin_convertvector(c[i] * 255.f + 0.5f, I8x) << (8 * i);
    }
    px |= static_cast<int32_t>(0xFF000000u);
    std::memcpy(d + 4 * size_t{x}, &px, 32);
  }
  for (; x < n; ++x) {
    const float y = Y[x] * kY + kYo, u = U[x] * kC + kCo, v = V[x] * kC + kCo;
    uint8_t* p = d + 4 * size_t{x};
    p[0] = Unorm8(y + 1.8556f * u);
    p[1] = Unorm8(y - 0.1873f * u - 0.4681f * v);
    p[2] = Unorm8(y + 1.5748f * v);
    p[3] = 255;
  }
}

// Channels already on the 8-bit scale to B8G8R8A8 with alpha 1, eight pixels at a time.
QEL_WIDE_CLONES void PackBgra(const float* B, const float* G, const float* R, uint8_t* d, uint32_t n) {
  uint32_t x = 0;
  for (; x + 8 <= n; x += 8) {
    F8x c[3];
    std::memcpy(&c[0], B + x, 32);
    std::memcpy(&c[1], G + x, 32);
    std::memcpy(&c[2], R + x, 32);
    const F8x zero = {}, top = zero + 255.f;
    I8x px = {};
    for (int i = 0; i < 3; ++i) {
      c[i] = c[i] < zero ? zero : c[i];
      c[i] = c[i] > top ? top : c[i];
      px |= __builtin_convertvector(c[i] + 0.5f, I8x) << (8 * i);
    }
    px |= static_cast<int32_t>(0xFF000000u);
    std::memcpy(d + 4 * size_t{x}, &px, 32);
  }
  for (; x < n; ++x) {
    uint8_t* p = d + 4 * size_t{x};
    p[0] = Unorm8(B[x] * (1.f / 255.f));
    p[1] = Unorm8(G[x] * (1.f / 255.f));
    p[2] = Unorm8(R[x] * (1.f / 255.f));
    p[3] = 255;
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
  const PlaneTaps lt = MakeTaps(k, swapped, luma.width, luma.height, out.width, out.height);
  const PlaneTaps ct = MakeTaps(k, swapped, chroma.width, chroma.height, out.width, out.height);
  RunRows(out.height, workers, [&](uint32_t begin, uint32_t end) {
    std::vector<float> ly(lt.last + 1), luv(2 * (ct.last + 1));
    std::vector<float> Y(out.width), U(out.width), V(out.width);
    for (uint32_t y = begin; y < end; ++y) {
      BlendLines<1>(luma, swapped, 1, lt.rows[y], lt, ly.data());
      BlendLines<2>(chroma, swapped, 2, ct.rows[y], ct, luv.data());
      for (uint32_t x = 0; x < out.width; ++x) {
        const Tap& lc = lt.cols[x];
        const Tap& cc = ct.cols[x];
        Y[x] = ly[lc.i0] + (ly[lc.i1] - ly[lc.i0]) * lc.w;
        const float* c0 = &luv[2 * cc.i0];
        const float* c1 = &luv[2 * cc.i1];
        U[x] = c0[0] + (c1[0] - c0[0]) * cc.w;
        V[x] = c0[1] + (c1[1] - c0[1]) * cc.w;
      }
      YuvToBgra(Y.data(), U.data(), V.data(), out.data + size_t{out.pitch} * y, out.width);
    }
  });
  return true;
}

bool DrawBgraFramed(const FramingConstants& k, const PlaneView& bgra, const TargetView& out, RowWorkers* workers) {
  if (!AxisAligned(k) || Empty(bgra) || Empty(out)) return false;
  const bool swapped = !(k.gm[1] == 0.f && k.gm[2] == 0.f);
  // Every pixel on its own texel's centre (no zoom, turn or mirror at the picture's size): the
  // samples are the texels, so rows are copied with alpha 1.
  const bool identity = k.gm[0] == 1.f && k.gm[1] == 0.f && k.gm[2] == 0.f && k.gm[3] == 1.f && k.go[0] == 0.f &&
                        k.go[1] == 0.f && out.width == bgra.width && out.height == bgra.height;
  if (identity) {
    RunRows(out.height, workers, [&](uint32_t begin, uint32_t end) {
      for (uint32_t y = begin; y < end; ++y) {
        const uint8_t* src = bgra.data + size_t{bgra.pitch} * y;
        uint8_t* dst = out.data + size_t{out.pitch} * y;
        std::memcpy(dst, src, 4 * size_t{out.width});
        for (uint32_t x = 0; x < out.width; ++x) dst[4 * size_t{x} + 3] = 255;
      }
    });
    return true;
  }
  const PlaneTaps t = MakeTaps(k, swapped, bgra.width, bgra.height, out.width, out.height);
  RunRows(out.height, workers, [&](uint32_t begin, uint32_t end) {
    std::vector<float> line(3 * (t.last + 1));
    std::vector<float> ch[3] = {std::vector<float>(out.width), std::vector<float>(out.width),
                                std::vector<float>(out.width)};
    for (uint32_t y = begin; y < end; ++y) {
      BlendLines<3>(bgra, swapped, 4, t.rows[y], t, line.data());
      if (t.colsOnCentres) {
        for (uint32_t x = 0; x < out.width; ++x) {
          const float* a = &line[3 * t.cols[x].i0];
          for (int i = 0; i < 3; ++i) ch[i][x] = a[i];
        }
      } else {
        for (uint32_t x = 0; x < out.width; ++x) {
          const Tap& c = t.cols[x];
          const float* a = &line[3 * c.i0];
          const float* b = &line[3 * c.i1];
          for (int i = 0; i < 3; ++i) ch[i][x] = a[i] + (b[i] - a[i]) * c.w;
        }
      }
      PackBgra(ch[0].data(), ch[1].data(), ch[2].data(), out.data + size_t{out.pitch} * y, out.width);
    }
  });
  return true;
}

}  // namespace host
