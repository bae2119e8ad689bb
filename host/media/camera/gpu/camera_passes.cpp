#include "host/media/camera/gpu/camera_passes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
  bool colsDirect = true;        // column x samples texel x's centre (within rounding): the line is the row
  // The columns as arrays for the sampling loop: line indices (texel times `scale`) and weights.
  std::vector<int32_t> c0, c1;
  std::vector<float> cw;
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
  for (uint32_t x = 0; x < outW; ++x) {
    const Tap& c = p.cols[x];
    p.first = std::min({p.first, c.i0, c.i1});
    p.last = std::max({p.last, c.i0, c.i1});
    p.colsOnCentres = p.colsOnCentres && c.w == 0.f;
    // (The centres' arithmetic in float may leave a weight a rounding error away from 0 or 1.)
    p.colsDirect = p.colsDirect && ((c.i0 == x && c.w < 1e-4f) || (c.i1 == x && c.w > 1.f - 1e-4f));
  }
  return p;
}

// The column arrays, indices scaled to a line of `scale` floats a texel.
void MakeColumnArrays(PlaneTaps& p, int32_t scale) {
  const size_t n = p.cols.size();
  p.c0.resize(n);
  p.c1.resize(n);
  p.cw.resize(n);
  for (size_t x = 0; x < n; ++x) {
    p.c0[x] = int32_t(p.cols[x].i0) * scale;
    p.c1[x] = int32_t(p.cols[x].i1) * scale;
    p.cw[x] = p.cols[x].w;
  }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QEL_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QEL_WIDE_CLONES
#endif

typedef float F8 __attribute__((vector_size(32)));
// Lane picks with constant indices (GCC and clang both take them): the even and the odd lanes
// of two vectors, and each of eight pixels' two nearest texels of a half-size line.
#define QEL_EVENS(a, b) __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14)
#define QEL_ODDS(a, b) __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15)
#define QEL_PAIRS_FIRST(t) __builtin_shufflevector(t, t, 0, 1, 1, 2, 2, 3, 3, 4)
#define QEL_PAIRS_SECOND(t) __builtin_shufflevector(t, t, 1, 2, 2, 3, 3, 4, 4, 5)
typedef int32_t I8 __attribute__((vector_size(32)));
typedef uint8_t B8 __attribute__((vector_size(8)));

// Eight bytes as floats (through a pointer: a 32-byte vector is not passed by value here).
#define QEL_LOAD8(out, p)          \
  do {                             \
    B8 bytes_;                     \
    std::memcpy(&bytes_, (p), 8);  \
    out = __builtin_convertvector(__builtin_convertvector(bytes_, I8), F8); \
  } while (0)

// n contiguous samples of two lines blended by w into floats (a alone when w is 0).
QEL_WIDE_CLONES void BlendSpan(const uint8_t* a, const uint8_t* b, float w, float* out, size_t n) {
  size_t i = 0;
  if (w == 0.f) {
    for (; i + 8 <= n; i += 8) {
      F8 v;
      QEL_LOAD8(v, a + i);
      std::memcpy(out + i, &v, 32);
    }
    for (; i < n; ++i) out[i] = a[i];
    return;
  }
  for (; i + 8 <= n; i += 8) {
    F8 va, vb;
    QEL_LOAD8(va, a + i);
    QEL_LOAD8(vb, b + i);
    const F8 v = va + (vb - va) * w;
    std::memcpy(out + i, &v, 32);
  }
  for (; i < n; ++i) {
    const float va = a[i], vb = b[i];
    out[i] = va + (vb - va) * w;
  }
}

// The chroma line of an NV12 row: n texels of interleaved U and V from the two source lines
// blended by w, split into u[1..n] and v[1..n]; u[0], v[0] and 8 floats past n repeat the
// edge texels (clamp addressing for the half-size step below).
QEL_WIDE_CLONES void SplitChroma(const uint8_t* a, const uint8_t* b, float w, float* u, float* v, uint32_t n) {
  uint32_t m = 0;
  for (; m + 8 <= n; m += 8) {
    // Eight texels: sixteen interleaved samples, blended, then split.
    F8 lo, hi;
    QEL_LOAD8(lo, a + 2 * size_t{m});
    QEL_LOAD8(hi, a + 2 * size_t{m} + 8);
    if (w != 0.f) {
      F8 blo, bhi;
      QEL_LOAD8(blo, b + 2 * size_t{m});
      QEL_LOAD8(bhi, b + 2 * size_t{m} + 8);
      lo = lo + (blo - lo) * w;
      hi = hi + (bhi - hi) * w;
    }
    const F8 uu = QEL_EVENS(lo, hi), vv = QEL_ODDS(lo, hi);
    std::memcpy(u + 1 + m, &uu, 32);
    std::memcpy(v + 1 + m, &vv, 32);
  }
  for (; m < n; ++m) {
    const float ua = a[2 * m], va = a[2 * m + 1];
    if (w == 0.f) {
      u[1 + m] = ua;
      v[1 + m] = va;
    } else {
      const float ub = b[2 * m], vb = b[2 * m + 1];
      u[1 + m] = ua + (ub - ua) * w;
      v[1 + m] = va + (vb - va) * w;
    }
  }
  u[0] = u[1];
  v[0] = v[1];
  for (uint32_t k = 1; k <= 8; ++k) {
    u[n + k] = u[n];
    v[n + k] = v[n];
  }
}

// The chroma of n output pixels over a line of half as many texels, each pixel's centre
// between two texel centres: pixel 2m takes 3/4 of texel m and 1/4 of texel m - 1, pixel 2m + 1
// 3/4 of texel m and 1/4 of texel m + 1. line[0] is texel -1 (see SplitChroma).
QEL_WIDE_CLONES void HalfSizeColumns(const float* line, float* out, uint32_t n) {
  const F8 w = {0.75f, 0.25f, 0.75f, 0.25f, 0.75f, 0.25f, 0.75f, 0.25f};
  uint32_t x = 0;
  for (; x + 8 <= n; x += 8) {
    F8 t;
    std::memcpy(&t, line + x / 2, 32);
    const F8 a = QEL_PAIRS_FIRST(t), b = QEL_PAIRS_SECOND(t);
    const F8 v = a + (b - a) * w;
    std::memcpy(out + x, &v, 32);
  }
  for (; x < n; ++x) {
    const float a = line[(x + 1) / 2], b = line[(x + 1) / 2 + 1];  // texels (x - 1) / 2 and the next
    out[x] = a + (b - a) * (x % 2 ? 0.25f : 0.75f);
  }
}

// n B8G8R8A8 pixels copied with alpha 1, in one pass.
QEL_WIDE_CLONES void CopyOpaque(const uint8_t* src, uint8_t* dst, uint32_t n) {
  uint32_t x = 0;
  for (; x + 8 <= n; x += 8) {
    I8 px;
    std::memcpy(&px, src + 4 * size_t{x}, 32);
    px |= static_cast<int32_t>(0xFF000000u);
    std::memcpy(dst + 4 * size_t{x}, &px, 32);
  }
  for (; x < n; ++x) {
    std::memcpy(dst + 4 * size_t{x}, src + 4 * size_t{x}, 3);
    dst[4 * size_t{x} + 3] = 255;
  }
}

// True when the columns of a plane of texels half the output's width step as HalfSizeColumns does.
bool HalfSizeTaps(const PlaneTaps& p, uint32_t texels) {
  for (size_t x = 0; x < p.cols.size(); ++x) {
    const int64_t i0 = (int64_t(x) - 1) >> 1;  // floor((x - 1) / 2)
    const uint32_t want0 = uint32_t(std::clamp<int64_t>(i0, 0, texels - 1));
    const uint32_t want1 = uint32_t(std::clamp<int64_t>(i0 + 1, 0, texels - 1));
    const float w = x % 2 ? 0.25f : 0.75f;
    const Tap& c = p.cols[x];
    if (c.i0 != want0 || c.i1 != want1 || (want0 != want1 && std::abs(c.w - w) > 1e-4f)) return false;
  }
  return true;
}

// out[x] = line[i0[x]] + (line[i1[x]] - line[i0[x]]) * w[x]: the columns' bilinear step.
void SampleColumnsPlain(const float* line, const int32_t* i0, const int32_t* i1, const float* w, float* out,
                        uint32_t n, uint32_t from) {
  for (uint32_t x = from; x < n; ++x) {
    const float a = line[i0[x]], b = line[i1[x]];
    out[x] = a + (b - a) * w[x];
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Eight columns at a time with the gathers of AVX2 (same operations, same order, no fused multiply-add).
__attribute__((target("avx2"))) void SampleColumnsAvx2(const float* line, const int32_t* i0, const int32_t* i1,
                                                       const float* w, float* out, uint32_t n) {
  uint32_t x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m256 a = _mm256_i32gather_ps(line, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(i0 + x)), 4);
    const __m256 b = _mm256_i32gather_ps(line, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(i1 + x)), 4);
    _mm256_storeu_ps(out + x, _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), _mm256_loadu_ps(w + x))));
  }
  SampleColumnsPlain(line, i0, i1, w, out, n, x);
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

void SampleColumns(const float* line, const int32_t* i0, const int32_t* i1, const float* w, float* out, uint32_t n) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (kHasAvx2) return SampleColumnsAvx2(line, i0, i1, w, out, n);
#endif
  SampleColumnsPlain(line, i0, i1, w, out, n, 0);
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
  if (!swapped && texelBytes == Channels) {  // the span's samples are contiguous bytes
    BlendSpan(a + size_t{p.first} * Channels, b + size_t{p.first} * Channels, w, line + size_t{p.first} * Channels,
              size_t{p.last - p.first + 1} * Channels);
    return;
  }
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

// Eight pixels of raw 8-bit samples to B8G8R8A8 words at out: the BT.709 limited-range matrix,
// clamped. Inlined into each clone, so it takes that clone's vector width (the vectors travel by
// reference: by value they would change the call's ABI between the clones).
__attribute__((always_inline)) inline void PackBgra8(const F8x& ys, const F8x& us, const F8x& vs, uint8_t* out) {
  const F8x zero = {}, one = zero + 1.f;
  const F8x y = ys * kY + kYo, u = us * kC + kCo, v = vs * kC + kCo;
  F8x b = y + 1.8556f * u, g = y - 0.1873f * u - 0.4681f * v, r = y + 1.5748f * v;
  b = b < zero ? zero : (b > one ? one : b);
  g = g < zero ? zero : (g > one ? one : g);
  r = r < zero ? zero : (r > one ? one : r);
  const I8x px = __builtin_convertvector(b * 255.f + 0.5f, I8x) | (__builtin_convertvector(g * 255.f + 0.5f, I8x) << 8) |
                 (__builtin_convertvector(r * 255.f + 0.5f, I8x) << 16) | static_cast<int32_t>(0xFF000000u);
  std::memcpy(out, &px, 32);
}

// Samples (raw 8-bit scale) of n pixels to B8G8R8A8, eight at a time.
QEL_WIDE_CLONES void YuvToBgra(const float* Y, const float* U, const float* V, uint8_t* d, uint32_t n) {
  uint32_t x = 0;
  for (; x + 8 <= n; x += 8) {
    F8x y, u, v;
    std::memcpy(&y, Y + x, 32);
    std::memcpy(&u, U + x, 32);
    std::memcpy(&v, V + x, 32);
    PackBgra8(y, u, v, d + 4 * size_t{x});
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

// One output row of an NV12 picture drawn at its own size, in one pass: the luma bytes are the
// samples, the chroma steps over the split lines as HalfSizeColumns does (lu[0] is texel -1).
QEL_WIDE_CLONES void Nv12RowAtSize(const uint8_t* luma, const float* lu, const float* lv, uint8_t* d, uint32_t n) {
  const F8x w = {0.75f, 0.25f, 0.75f, 0.25f, 0.75f, 0.25f, 0.75f, 0.25f};
  uint32_t x = 0;
  for (; x + 8 <= n; x += 8) {
    F8x y, tu, tv;
    QEL_LOAD8(y, luma + x);
    std::memcpy(&tu, lu + x / 2, 32);
    std::memcpy(&tv, lv + x / 2, 32);
    const F8x ua = QEL_PAIRS_FIRST(tu), ub = QEL_PAIRS_SECOND(tu);
    const F8x va = QEL_PAIRS_FIRST(tv), vb = QEL_PAIRS_SECOND(tv);
    F8x u = ua + (ub - ua) * w, v = va + (vb - va) * w;
    PackBgra8(y, u, v, d + 4 * size_t{x});
  }
  for (; x < n; ++x) {
    const size_t m = (x + 1) / 2;  // texel (x - 1) / 2 and the next, in lu's numbering
    const float wx = x % 2 ? 0.25f : 0.75f;
    const float uu = lu[m] + (lu[m + 1] - lu[m]) * wx, vv = lv[m] + (lv[m + 1] - lv[m]) * wx;
    const float yy = luma[x] * kY + kYo, cu = uu * kC + kCo, cv = vv * kC + kCo;
    uint8_t* p = d + 4 * size_t{x};
    p[0] = Unorm8(yy + 1.8556f * cu);
    p[1] = Unorm8(yy - 0.1873f * cu - 0.4681f * cv);
    p[2] = Unorm8(yy + 1.5748f * cv);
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
  PlaneTaps lt = MakeTaps(k, swapped, luma.width, luma.height, out.width, out.height);
  PlaneTaps ct = MakeTaps(k, swapped, chroma.width, chroma.height, out.width, out.height);
  MakeColumnArrays(lt, 1);
  MakeColumnArrays(ct, 2);  // U at 2i, V at 2i + 1 of the blended line
  // Nothing zoomed or turned at the picture's size: the luma line is the row and the chroma is
  // stepped at fixed weights, without a per-pixel look-up.
  if (!swapped && lt.colsDirect && HalfSizeTaps(ct, chroma.width)) {
    RunRows(out.height, workers, [&](uint32_t begin, uint32_t end) {
      std::vector<float> Y(out.width), lu(chroma.width + 10), lv(chroma.width + 10), U(out.width), V(out.width);
      for (uint32_t y = begin; y < end; ++y) {
        const Tap& cr = ct.rows[y];
        SplitChroma(chroma.data + size_t{chroma.pitch} * cr.i0, chroma.data + size_t{chroma.pitch} * cr.i1, cr.w,
                    lu.data(), lv.data(), chroma.width);
        uint8_t* row = out.data + size_t{out.pitch} * y;
        const Tap& lr = lt.rows[y];
        // On a luma line's centre (within rounding) its bytes are the samples.
        if (lr.w < 1e-4f || lr.w > 1.f - 1e-4f || lr.i0 == lr.i1) {
          const uint32_t line = lr.w > 0.5f ? lr.i1 : lr.i0;
          Nv12RowAtSize(luma.data + size_t{luma.pitch} * line, lu.data(), lv.data(), row, out.width);
          continue;
        }
        BlendSpan(luma.data + size_t{luma.pitch} * lr.i0, luma.data + size_t{luma.pitch} * lr.i1, lr.w, Y.data(),
                  out.width);
        HalfSizeColumns(lu.data(), U.data(), out.width);
        HalfSizeColumns(lv.data(), V.data(), out.width);
        YuvToBgra(Y.data(), U.data(), V.data(), row, out.width);
      }
    });
    return true;
  }
  RunRows(out.height, workers, [&](uint32_t begin, uint32_t end) {
    std::vector<float> ly(lt.last + 1), luv(2 * (ct.last + 1));
    std::vector<float> Y(out.width), U(out.width), V(out.width);
    for (uint32_t y = begin; y < end; ++y) {
      BlendLines<1>(luma, swapped, 1, lt.rows[y], lt, ly.data());
      BlendLines<2>(chroma, swapped, 2, ct.rows[y], ct, luv.data());
      // Nothing zoomed or turned at the picture's size: the blended luma line is the row.
      const float* rowY = ly.data();
      if (!lt.colsDirect) {
        SampleColumns(ly.data(), lt.c0.data(), lt.c1.data(), lt.cw.data(), Y.data(), out.width);
        rowY = Y.data();
      }
      SampleColumns(luv.data(), ct.c0.data(), ct.c1.data(), ct.cw.data(), U.data(), out.width);
      SampleColumns(luv.data() + 1, ct.c0.data(), ct.c1.data(), ct.cw.data(), V.data(), out.width);
      YuvToBgra(rowY, U.data(), V.data(), out.data + size_t{out.pitch} * y, out.width);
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
        CopyOpaque(bgra.data + size_t{bgra.pitch} * y, out.data + size_t{out.pitch} * y, out.width);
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
