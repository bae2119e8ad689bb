/*
 * Finds the monitor edges where two panels physically touch and draws the glow shown along them.
 * FindEdgeLights turns the layout into strips with lit segments in millimetres, and GeometryOf
 * gives the scale that brings these to strip pixels. RenderGlow draws a dim and a bright frame
 * once, which is the slow part; LightCacheKey tells the caller when that must be repeated. For
 * each animation step GlowPulse gives a weight and BlendGlow mixes the two frames with it. The
 * only state kept between calls is a blur table built on first use.
 */
#include "host/cursor_router/lights/edge_lights.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace host {
namespace {

constexpr double kTouchTolMm = 1.0;
// Covers 1802 × 0.02 = 36.04 mm, just past kReachMm, so the table lasts as far as the glow is
// drawn.
constexpr int kProfileLen = 1802;  // 0.02 mm steps
constexpr double kProfileStepMm = 0.02;
constexpr double kBandMm = 1.8;
constexpr double kReachMm = 36.0;
constexpr double kSigmaScale = 0.5 / 4.859529233105543;

// One row per frame, dim then bright, and one column per layer. Layers 0 to 2 are drawn white, 3
// to 7 red; a larger number blurs wider.
constexpr std::array<std::array<double, 8>, 2> kBlur = {{{4, 10, 18, 38, 73, 80, 94, 140},
                                                        {4, 11, 19, 40, 80, 90, 100, 150}}};
// Scales the red layers only; the white ones differ between the frames just by their blur.
constexpr double kFrameStrength[2] = {0.55, 1.0};

// profile[frame][layer][j]: a band 1.8 mm wide at the edge, blurred by a Gaussian.
using Profiles = std::array<std::array<std::array<float, kProfileLen>, 8>, 2>;

const Profiles& BlurProfiles() {
  static const Profiles* p = [] {
    auto* out = new Profiles();
    for (int f = 0; f < 2; ++f) {
      for (int k = 0; k < 8; ++k) {
        const double sigma = kBlur[f][k] * kSigmaScale;
        const double s2 = sigma * std::sqrt(2.0);
        for (int j = 0; j < kProfileLen; ++j) {
          // Distance from the panel edge. The two erf terms belong to the band's two sides: at its
          // middle, 0.9 mm, they add up to the peak, and far away they cancel.
          const double d = kProfileStepMm * j;
          (*out)[f][k][j] = static_cast<float>(0.5 * (std::erf(d / s2) - std::erf((d - kBandMm) / s2)));
        }
      }
    }
    return out;
  }();
  return *p;
}

// Negative when the ranges lie apart and 0 when they only meet at a point.
double Overlap(double a0, double a1, double b0, double b1) { return std::min(a1, b1) - std::max(a0, b0); }

}  // namespace

// Across runs from the panel edge into the picture, along runs with the edge. A zone 2560 pixels
// and 640 mm wide has 4 pixels per millimetre horizontally.
LightGeometry GeometryOf(const EdgeLight& light) {
  LightGeometry g;
  const CursorZone& z = light.zone;
  g.w = light.strip.r - light.strip.l;
  g.h = light.strip.b - light.strip.t;
  const double xPerMm = (z.r - z.l) / z.imgW;
  const double yPerMm = (z.b - z.t) / z.imgH;
  if (light.horizontal) {
    g.lengthPx = g.w;
    g.thicknessPx = g.h;
    g.across = yPerMm;
    g.along = xPerMm;
    g.origin = z.imgL;
    g.offset = light.strip.l - z.l;
  } else {
    g.lengthPx = g.h;
    g.thicknessPx = g.w;
    g.across = xPerMm;
    g.along = yPerMm;
    g.origin = z.imgT;
    g.offset = light.strip.t - z.t;
  }
  return g;
}

// Touching is mutual, so a pair of neighbours gives two lights, one on each side of the seam. A
// side with several neighbours gets one light with a segment for each.
std::vector<EdgeLight> FindEdgeLights(const CursorLayout& layout, const std::vector<PixelRect>& interactive,
                                      const std::vector<RulerLabel>& labels) {
  std::vector<EdgeLight> lights;
  const auto& zones = layout.zones;
  for (size_t zi = 0; zi < zones.size(); ++zi) {
    const CursorZone& z = zones[zi];
    for (int32_t side : {kSideLeft, kSideRight, kSideTop, kSideBottom}) {
      EdgeLight light;
      light.zone = z;
      light.side = side;
      light.horizontal = side == kSideTop || side == kSideBottom;
      light.near = side == kSideLeft || side == kSideTop;
      for (size_t ni = 0; ni < zones.size(); ++ni) {
        if (ni == zi) continue;
        const CursorZone& n = zones[ni];
        double gap = 0, overlap = 0, from = 0, to = 0;
        if (!light.horizontal) {
          // The signed distance between the facing panel edges: with this panel ending at 600 mm,
          // a neighbour starting at 600.5 touches and one starting at 602 does not.
          gap = side == kSideLeft ? n.panL + n.panW - z.panL : n.panL - (z.panL + z.panW);
          overlap = Overlap(n.panT, n.panT + n.panH, z.panT, z.panT + z.panH);
          from = std::max(n.panT, z.panT);
          to = std::min(n.panT + n.panH, z.panT + z.panH);
        } else {
          gap = side == kSideTop ? n.panT + n.panH - z.panT : n.panT - (z.panT + z.panH);
          overlap = Overlap(n.panL, n.panL + n.panW, z.panL, z.panL + z.panW);
          from = std::max(n.panL, z.panL);
          to = std::min(n.panL + n.panW, z.panL + z.panW);
        }
        // Panels that meet only at a corner have an overlap of 0 and get no light.
        if (!(std::fabs(gap) <= kTouchTolMm && overlap > 0)) continue;
        EdgeSegment seg;
        seg.from = from;
        seg.to = to;
        seg.neighbour = n.Pixels();
        for (const RulerLabel& label : labels) {
          if (label.rect == seg.neighbour) {
            seg.name = label.name;
            break;
          }
        }
        light.segments.push_back(std::move(seg));
      }
      if (light.segments.empty()) continue;
      light.active = std::find(interactive.begin(), interactive.end(), z.Pixels()) != interactive.end();
      const double perMm = light.horizontal ? (z.b - z.t) / z.imgH : (z.r - z.l) / z.imgW;
      const int32_t extent = light.horizontal ? z.b - z.t : z.r - z.l;
      // At 4 pixels per millimetre this is 148 pixels, a little more than kReachMm. Half the zone
      // caps it, but the minimum of 24 is applied last and wins on a tiny zone.
      int64_t c = std::min<int64_t>(std::llround(36.9 * perMm), extent / 2);
      if (c < 24) c = 24;
      const auto t = static_cast<int32_t>(c);
      switch (side) {
        case kSideLeft: light.strip = {z.l, z.t, z.l + t, z.b}; break;
        case kSideRight: light.strip = {z.r - t, z.t, z.r, z.b}; break;
        case kSideTop: light.strip = {z.l, z.t, z.r, z.t + t}; break;
        default: light.strip = {z.l, z.b - t, z.r, z.b}; break;
      }
      lights.push_back(std::move(light));
    }
  }
  return lights;
}

// Names and the active flag are left out because RenderGlow does not read them; a change of these
// alone causes no new rendering.
std::string LightCacheKey(const EdgeLight& light) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%ld,%ld,%ld,%ld;", static_cast<long>(light.strip.l), static_cast<long>(light.strip.t),
                static_cast<long>(light.strip.r), static_cast<long>(light.strip.b));
  std::string key = buf;
  const LightGeometry g = GeometryOf(light);
  for (const EdgeSegment& s : light.segments) {
    std::snprintf(buf, sizeof buf, "%.1f-%.1f;", g.StripPixel(s.from), g.StripPixel(s.to));
    key += buf;
  }
  return key;
}

void RenderGlow(const EdgeLight& light, GlowImage* image) {
  const LightGeometry g = GeometryOf(light);
  if (g.w < 1 || g.h < 1) return;
  const size_t bytes = static_cast<size_t>(g.w) * g.h * 4;
  image->w = g.w;
  image->h = g.h;
  image->dim.assign(bytes, 0);
  image->bright.assign(bytes, 0);
  const Profiles& prof = BlurProfiles();
  // The core fades over one pixel of the coarser axis, which keeps its border smooth in both
  // directions.
  const double coreSlope = std::min(g.across, g.along);
  uint8_t* frames[2] = {image->dim.data(), image->bright.data()};

  for (const EdgeSegment& seg : light.segments) {
    double t = g.StripPixel(seg.from) / g.along;
    double v = g.StripPixel(seg.to) / g.along;
    if (t > v) std::swap(t, v);
    if (v - t < kBandMm) continue;
    const double mid = (t + v) / 2;
    // Pulled in by the band width, so the rounded ends of the core stop at the segment's ends: 10
    // to 110 mm gives 11.8 to 108.2. In a segment under 3.6 mm both points meet in the middle.
    const double a = std::min(mid, t + kBandMm);
    const double b = std::max(mid, v - kBandMm);
    const int64_t i0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor((t - kReachMm) * g.along)));
    const int64_t i1 = std::min<int64_t>(g.lengthPx, static_cast<int64_t>(std::ceil((v + kReachMm) * g.along)));
    for (int64_t i = i0; i < i1; ++i) {
      const double pos = (i + 0.5) / g.along;
      const double gap = pos < a ? a - pos : (pos > b ? pos - b : 0);
      for (int32_t k = 0; k < g.thicknessPx; ++k) {
        const double acrossMm = (k + 0.5) / g.across;
        const double dist = std::sqrt(acrossMm * acrossMm + gap * gap);
        const double idxD = dist / kProfileStepMm;
        const int64_t idx = idxD >= kProfileLen ? kProfileLen : static_cast<int64_t>(idxD);
        const double core = std::clamp(0.5 - (dist - kBandMm) * coreSlope, 0.0, 1.0);
        if (idx >= kProfileLen && core <= 0) continue;
        int32_t px = 0, py = 0;
        // k counts from the panel edge, which is the strip's first row or column on a near side
        // and its last on a far side.
        if (light.horizontal) {
          px = static_cast<int32_t>(i);
          py = light.near ? k : g.h - 1 - k;
        } else {
          py = static_cast<int32_t>(i);
          px = light.near ? k : g.w - 1 - k;
        }
        const size_t at = (static_cast<size_t>(py) * g.w + px) * 4;
        for (int f = 0; f < 2; ++f) {
          double r = 0, gr = 0, bl = 0, cov = 0;
          // Lays a colour over what is there. The sums stay multiplied by their coverage: 0.5 of
          // white on nothing gives 127.5 and a coverage of 0.5.
          auto over = [&](double c, double lr, double lg, double lb) {
            if (!(c > 0)) return;
            r = r * (1 - c) + c * lr;
            gr = gr * (1 - c) + c * lg;
            bl = bl * (1 - c) + c * lb;
            cov = cov * (1 - c) + c;
          };
          if (idx < kProfileLen) {
            // From the widest blur to the narrowest, since each layer covers those before it; the
            // sharp core comes last.
            for (int layer = 7; layer >= 3; --layer) over(prof[f][layer][idx] * kFrameStrength[f], 215, 25, 33);
            for (int layer = 2; layer >= 0; --layer) over(prof[f][layer][idx], 255, 255, 255);
          }
          over(core, 255, 255, 255);
          const auto alpha = static_cast<int>(std::lround(std::clamp(cov, 0.0, 1.0) * 255));
          uint8_t* p = frames[f] + at;
          // Glows of adjoining segments overlap past their ends. The stronger one replaces the
          // pixel as a whole, so colour and alpha stay matched and no brighter seam appears.
          if (alpha > 0 && alpha > p[3]) {
            p[0] = static_cast<uint8_t>(std::lround(std::clamp(bl, 0.0, 255.0)));
            p[1] = static_cast<uint8_t>(std::lround(std::clamp(gr, 0.0, 255.0)));
            p[2] = static_cast<uint8_t>(std::lround(std::clamp(r, 0.0, 255.0)));
            p[3] = static_cast<uint8_t>(alpha);
          }
        }
      }
    }
  }
}

// One cycle lasts 3200 ms: 0 at its start, 0.5 at 800 and 1 at 1600.
double GlowPulse(uint64_t tickMs) {
  constexpr double kTwoPi = 6.283185307179586;
  return 0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(tickMs % 3200) / 3200.0);
}

// out must have room for as many bytes as image.dim holds, and image.bright must be of the same
// size.
void BlendGlow(const GlowImage& image, double x, uint8_t* out) {
  const uint32_t wt = static_cast<uint32_t>(std::lround(std::clamp(x, 0.0, 1.0) * 256));
  const uint32_t rest = 256 - wt;
  const size_t n = image.dim.size();
  const uint8_t* dim = image.dim.data();
  const uint8_t* bright = image.bright.data();
  // A byte equal in both frames comes out unchanged: (wt·b + (256 − wt)·b) >> 8 = b. Every sum
  // stays below 2^16, so sixteen bytes go at a time in 16-bit lanes.
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i vw = _mm_set1_epi16(static_cast<int16_t>(wt));
  const __m128i vr = _mm_set1_epi16(static_cast<int16_t>(rest));
  for (; i + 16 <= n; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bright + i));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dim + i));
    // The shift must be a logical one: 255 × 256 = 65280 sets the top bit of a lane, which an
    // arithmetic shift would take for a sign.
    const __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(b, zero), vw),
                                                    _mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), vr)),
                                      8);
    const __m128i hi = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(b, zero), vw),
                                                    _mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), vr)),
                                      8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
  }
#endif
  // Takes the bytes left after the last full sixteen, or all of them without SSE2, with the same
  // arithmetic, so both paths give equal results.
  for (; i < n; ++i) out[i] = static_cast<uint8_t>((wt * bright[i] + rest * dim[i]) >> 8);
}

}  // namespace host
