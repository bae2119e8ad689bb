/*
 * Grades BGRA frames on the CPU: contrast, brightness and gamma per channel, then vibrance, then a
 * hue rotation. Settings become a parameter block, and GradePixel does the arithmetic for one
 * pixel. For whole rows the first step comes from tables and the rest runs eight pixels at a time,
 * so a change to GradePixel has to be repeated in the tables and the wide loop. Apply needs a
 * successful Init, rebuilds the tables when the block has changed, and shares the rows among
 * workers.
 */
#include "host/cast/gpu/filters/color_grade.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "host/process_log.h"

namespace host {

using namespace platform::gpu;

// These are the values that MakeColorGradeParams turns into offset 0, factor 1, exponent 1,
// vibrance 0 and angle 0. A hue of 360 does not count as neutral although it turns the colours by
// nothing.
bool ColorGradeSettings::IsNeutral() const {
  return brR == 50 && brG == 50 && brB == 50 && coR == 50 && coG == 50 && coB == 50 && gaR == 100 && gaG == 100 &&
         gaB == 100 && vibR == 0 && vibG == 0 && vibB == 0 && hue == 0;
}

ColorGradeParams MakeColorGradeParams(const ColorGradeSettings& s) {
  // Brightness 75 adds 0.25, contrast 75 multiplies by 1.5, and gamma 200 gives exponent 0.5,
  // which brightens. Gamma 0 is held at 0.01, giving exponent 100 instead of a division by zero.
  auto offset = [](int32_t v) { return static_cast<float>(v - 50) / 100.f; };
  auto factor = [](int32_t v) { return static_cast<float>(v) / 50.f; };
  auto exponent = [](int32_t v) { return 1.f / std::max(static_cast<float>(v) / 100.f, 0.01f); };
  auto vib = [](int32_t v) { return static_cast<float>(v) / 100.f; };
  // Hue is in degrees; its cosine and sine are worked out once here and not per pixel.
  float rad = static_cast<float>(s.hue) * 3.1415927f / 180.f;
  return ColorGradeParams{{offset(s.brR), offset(s.brG), offset(s.brB), 0.f},
                          {factor(s.coR), factor(s.coG), factor(s.coB), 0.f},
                          {exponent(s.gaR), exponent(s.gaG), exponent(s.gaB), 0.f},
                          {vib(s.vibR), vib(s.vibG), vib(s.vibB), 0.f},
                          {std::cos(rad), std::sin(rad), 0.f, 0.f}};
}

ColorGradeParams NeutralColorGradeParams() { return MakeColorGradeParams(ColorGradeSettings{}); }

Rgb GradePixel(const ColorGradeParams& p, Rgb c) {
  float v[3] = {c.r, c.g, c.b};
  for (int i = 0; i < 3; ++i) {
    // Contrast pivots on mid grey: 0.7 at factor 1.5 becomes 0.8, while 0.5 stays put.
    float x = (v[i] - 0.5f) * p.uContrast[i] + 0.5f;
    // The clamp has to come before pow, which gives NaN for a negative base with a fractional
    // exponent.
    x = Saturate(x + p.uBrightness[i]);
    v[i] = std::pow(x, p.uGamma[i]);
  }
  float luma = 0.299f * v[0] + 0.587f * v[1] + 0.114f * v[2];
  float d[3], ws = 0.f, dot = 0.f;
  for (int i = 0; i < 3; ++i) {
    d[i] = v[i] - luma;
    // Channels above the luma carry the weight, so vib becomes the mean of their vibrance
    // strengths, weighted by how far they stand out.
    float w = std::max(d[i], 0.f);
    ws += w;
    dot += p.uVibrance[i] * w;
  }
  // Pale pixels are pushed harder than vivid ones: a spread of 0.2 between the channels gives 0.8,
  // a spread of 1 gives 0.
  float s = 1.f - (std::max({v[0], v[1], v[2]}) - std::min({v[0], v[1], v[2]}));
  // A grey pixel has no channel above its luma; the threshold avoids dividing by zero.
  float vib = ws > 0.00001f ? dot / ws : 0.f;
  // Stretching the distances from luma keeps the luma itself, because the weighted distances add
  // up to zero.
  for (int i = 0; i < 3; ++i) v[i] = luma + d[i] * (1.f + vib * s);

  float cs = p.uMisc[0], sn = p.uMisc[1];
  float y = 0.299f * v[0] + 0.587f * v[1] + 0.114f * v[2];
  float ci = 0.596f * v[0] - 0.274f * v[1] - 0.322f * v[2];
  float cq = 0.211f * v[0] - 0.523f * v[1] + 0.312f * v[2];
  // Rotates the colour plane of YIQ by the hue angle; y is left out, so the turn leaves the luma
  // alone.
  float i2 = ci * cs - cq * sn;
  float q2 = ci * sn + cq * cs;
  return {Saturate(y + 0.956f * i2 + 0.621f * q2), Saturate(y - 0.272f * i2 - 0.647f * q2),
          Saturate(y - 1.106f * i2 + 1.703f * q2)};
}

namespace {

typedef float F8x __attribute__((vector_size(32)));
typedef int32_t I8x __attribute__((vector_size(32)));
typedef uint32_t U8x __attribute__((vector_size(32)));

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QEL_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QEL_WIDE_CLONES
#endif

// GradePixel on eight pixels at a time.
QEL_WIDE_CLONES void GradeRowWide(const ColorGradeParams& p, const ColorGradeTables& t, const uint8_t* src,
                                  uint8_t* dst, uint32_t width) {
  // Adding a scalar to a zero vector spreads it over the eight lanes.
  const F8x zero = {};
  const F8x one = zero + 1.f;
  const F8x scale = zero + 255.f, half = zero + 0.5f;
  const F8x tiny = zero + 0.00001f;
  const F8x kr = zero + 0.299f, kg = zero + 0.587f, kb = zero + 0.114f;
  const F8x vr = zero + p.uVibrance[0], vg = zero + p.uVibrance[1], vb = zero + p.uVibrance[2];
  F8x h[3][3];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) h[r][c] = zero + t.hue[r][c];
  const bool vibrance = t.vibrance;
  // The first step through the tables into planes of a chunk (vector loads of values stored
  // one by one a moment earlier would stall), then the rest eight at a time.
  constexpr uint32_t kChunk = 256;
  alignas(32) float planes[3][kChunk];
  uint32_t x = 0;
  while (x + 8 <= width) {
    // Whole groups of eight only: a width of 1366 runs five chunks of 256 and one of 80, leaving 6
    // pixels to the loop at the end.
    const uint32_t n = std::min(kChunk, (width - x) & ~7u);
    const uint8_t* q = src + 4 * size_t{x};
    // The chunk is read completely before its pixels are written, which lets src and dst be the
    // same row. Bytes lie in B, G, R order, so red is at index 2.
    for (uint32_t i = 0; i < n; ++i) {
      planes[0][i] = t.step1[0][q[4 * i + 2]];
      planes[1][i] = t.step1[1][q[4 * i + 1]];
      planes[2][i] = t.step1[2][q[4 * i]];
    }
    for (uint32_t at = 0; at < n; at += 8, x += 8) {
      F8x r, g, b;
      std::memcpy(&r, &planes[0][at], sizeof r);
      std::memcpy(&g, &planes[1][at], sizeof g);
      std::memcpy(&b, &planes[2][at], sizeof b);
      // With all strengths at zero the factor k would be 1, so the whole step can be skipped.
      if (vibrance) {
        const F8x luma = kr * r + kg * g + kb * b;
        const F8x dr = r - luma, dg = g - luma, db = b - luma;
        const F8x wr = dr > zero ? dr : zero, wg = dg > zero ? dg : zero, wb = db > zero ? db : zero;
        const F8x ws = wr + wg + wb;
        const F8x dot = vr * wr + vg * wg + vb * wb;
        F8x mx = r > g ? r : g;
        mx = b > mx ? b : mx;
        F8x mn = g < r ? g : r;
        mn = b < mn ? b : mn;
        const F8x s = one - (mx - mn);
        const I8x some = ws > tiny;
        // Both sides of a vector select are computed, so grey lanes divide by 1 to avoid 0/0
        // before zero is chosen for them.
        const F8x vib = some ? dot / (some ? ws : one) : zero;
        const F8x k = one + vib * s;
        r = luma + dr * k;
        g = luma + dg * k;
        b = luma + db * k;
      }
      F8x o[3];
      for (int i = 0; i < 3; ++i) {
        F8x c = h[i][0] * r + h[i][1] * g + h[i][2] * b;
        // Clamping before the scaling keeps a channel within its byte: 1.0 becomes 255.5 and
        // truncates to 255, with no carry into the neighbouring channel.
        c = c < zero ? zero : c;
        c = c > one ? one : c;
        o[i] = c * scale + half;
      }
      // Alpha is set to 255 whatever the source held.
      const U8x px = (U8x)__builtin_convertvector(o[2], I8x) | ((U8x)__builtin_convertvector(o[1], I8x) << 8) |
                     ((U8x)__builtin_convertvector(o[0], I8x) << 16) | 0xFF000000u;
      std::memcpy(dst + 4 * size_t{x}, &px, 32);
    }
  }
  // The last up to seven pixels go through GradePixel itself; c is complete before the output is
  // written, so this too works in place.
  for (; x < width; ++x) {
    const uint8_t* q = src + 4 * x;
    const Rgb c = GradePixel(p, {q[2] / 255.f, q[1] / 255.f, q[0] / 255.f});
    uint8_t* o = dst + 4 * x;
    o[0] = ToUnorm8(c.b);
    o[1] = ToUnorm8(c.g);
    o[2] = ToUnorm8(c.r);
    o[3] = 255;
  }
}

}  // namespace

// An 8-bit channel has 256 possible inputs, so 768 pow calls here replace three for each pixel of
// a frame.
ColorGradeTables MakeColorGradeTables(const ColorGradeParams& p) {
  ColorGradeTables t;
  for (int i = 0; i < 3; ++i)
    for (int b = 0; b < 256; ++b) {
      float x = (static_cast<float>(b) / 255.f - 0.5f) * p.uContrast[i] + 0.5f;
      x = Saturate(x + p.uBrightness[i]);
      t.step1[i][b] = std::pow(x, p.uGamma[i]);
    }
  // RGB -> YIQ, the rotation of I and Q, YIQ -> RGB, as GradePixel's third step.
  const double toYiq[3][3] = {{0.299, 0.587, 0.114}, {0.596, -0.274, -0.322}, {0.211, -0.523, 0.312}};
  const double cs = p.uMisc[0], sn = p.uMisc[1];
  const double turn[3][3] = {{1, 0, 0}, {0, cs, -sn}, {0, sn, cs}};
  const double toRgb[3][3] = {{1, 0.956, 0.621}, {1, -0.272, -0.647}, {1, -1.106, 1.703}};
  double mid[3][3] = {};
  // Multiplied right to left, rotation times toYiq and then toRgb times that. One matrix can stand
  // for all three steps because GradePixel clamps after the last of them and not in between.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k) mid[r][c] += turn[r][k] * toYiq[k][c];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      double v = 0;
      for (int k = 0; k < 3; ++k) v += toRgb[r][k] * mid[k][c];
      t.hue[r][c] = static_cast<float>(v);
    }
  t.vibrance = p.uVibrance[0] != 0.f || p.uVibrance[1] != 0.f || p.uVibrance[2] != 0.f;
  return t;
}

void GradeBgraRow(const ColorGradeParams& p, const ColorGradeTables& t, const uint8_t* src, uint8_t* dst,
                  uint32_t width) {
  GradeRowWide(p, t, src, dst, width);
}

bool ColorGrade::Init(std::shared_ptr<Device> device, DeviceContext* context, uint32_t width, uint32_t height) {
  // Stays false if the output cannot be created, so Apply refuses frames. The grade parameters are
  // left as they were.
  ready_ = false;
  device_ = std::move(device);
  context_ = context;
  width_ = width;
  height_ = height;
  output_ = MakePassTexture(device_.get(), width, height, FORMAT_B8G8R8A8_UNORM, kBindRenderTarget);
  if (!output_ || !context_) return false;
  ready_ = true;
  Log().Line("ColorGrade initialized (" + std::to_string(width) + "x" + std::to_string(height) + ")");
  return true;
}

// Takes effect at the next Apply, which compares the blocks and rebuilds the tables.
void ColorGrade::SetGrade(const ColorGradeSettings& s) { params_ = MakeColorGradeParams(s); }

bool ColorGrade::Apply(Texture2D* texture) {
  if (!ready_ || !texture) return false;
  // The bytewise comparison spares an unchanged grade the table rebuild; the null check covers the
  // first frame.
  if (!tables_ || std::memcmp(&constants_, &params_, sizeof params_) != 0) {
    constants_ = params_;
    tables_ = std::make_unique<ColorGradeTables>(MakeColorGradeTables(constants_));
  }
  // Rows are read straight from the frame: a copy first would double the memory traffic, which
  // is what bounds this pass on the CPU. Graded in place when the frame is the output itself.
  const TextureDesc& d = texture->Desc();
  // The row loops run over the output's size, so a smaller frame would be read past its end.
  if (d.width != width_ || d.height != height_ || d.format != FORMAT_B8G8R8A8_UNORM) return false;
  const MappedSubresource in = RawAccess(texture);
  const MappedSubresource out = RawAccess(output_.get());
  if (!workers_) workers_ = std::make_unique<RowWorkers>();
  // Bands write separate rows and just read the tables and constants, so they share nothing that
  // changes.
  workers_->Run(height_, 16, [&](uint32_t begin, uint32_t end) {
    for (uint32_t y = begin; y < end; ++y)
      GradeBgraRow(constants_, *tables_, in.data + size_t{in.rowPitch} * y, out.data + size_t{out.rowPitch} * y,
                   width_);
  });
  return true;
}

}  // namespace host
