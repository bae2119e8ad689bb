#pragma once
// Double-precision reference of the preview: the framing written as its three steps (crop,
// mirror, turn), bilinear clamp sampling at pixel centres, and the two pixel formulas.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace camgpu_test {

struct Settings {
  double zoom = 1, panX = 0, panY = 0;
  int turns = 0;  // 0..3
  bool flipH = false, flipV = false;
};

// Output coordinate (0..1) to source coordinate.
inline void MapToSource(const Settings& s, double x, double y, double* u, double* v) {
  const double k = 1 / s.zoom;
  const double cx = (s.panX + 1) * (1 - k) / 2, cy = (s.panY + 1) * (1 - k) / 2;
  double ux = k * x + cx, uy = k * y + cy;
  if (s.flipH) ux = 1 - ux;
  if (s.flipV) uy = 1 - uy;
  switch (s.turns) {
    case 1: *u = uy, *v = 1 - ux; break;
    case 2: *u = 1 - ux, *v = 1 - uy; break;
    case 3: *u = 1 - uy, *v = ux; break;
    default: *u = ux, *v = uy; break;
  }
}

// One channel of a plane: texel (x, y) is data[y * pitch + x * step].
struct Plane {
  const uint8_t* data;
  int pitch, step, w, h;
  double At(int x, int y) const {
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    return data[size_t(y) * pitch + size_t(x) * step];
  }
  double Sample(double u, double v) const {
    const double a = u * w - 0.5, b = v * h - 0.5;
    const int x0 = int(std::floor(a)), y0 = int(std::floor(b));
    const double fx = a - x0, fy = b - y0;
    auto lerp = [](double p, double q, double t) { return p + (q - p) * t; };
    return lerp(lerp(At(x0, y0), At(x0 + 1, y0), fx), lerp(At(x0, y0 + 1), At(x0 + 1, y0 + 1), fx), fy);
  }
};

inline int Unorm(double v) { return int(std::floor(std::clamp(v, 0.0, 1.0) * 255 + 0.5)); }

// The expected preview, BGRA rows of outW * 4 bytes. nv12: luma rows then chroma rows, one pitch.
inline std::vector<uint8_t> ReferenceFromNv12(const Settings& s, const uint8_t* nv12, int pitch, int w, int h,
                                              int outW, int outH) {
  const Plane Y{nv12, pitch, 1, w, h};
  const Plane U{nv12 + size_t(pitch) * h, pitch, 2, w / 2, h / 2};
  const Plane V{nv12 + size_t(pitch) * h + 1, pitch, 2, w / 2, h / 2};
  std::vector<uint8_t> out(size_t(outW) * outH * 4);
  for (int y = 0; y < outH; ++y)
    for (int x = 0; x < outW; ++x) {
      double u, v;
      MapToSource(s, (x + 0.5) / outW, (y + 0.5) / outH, &u, &v);
      const double yy = (Y.Sample(u, v) / 255 - 0.0627451) * 1.164384;
      const double cu = (U.Sample(u, v) / 255 - 0.501961) * 1.138393;
      const double cv = (V.Sample(u, v) / 255 - 0.501961) * 1.138393;
      uint8_t* p = &out[(size_t(y) * outW + x) * 4];
      p[0] = uint8_t(Unorm(yy + 1.8556 * cu));
      p[1] = uint8_t(Unorm(yy - 0.1873 * cu - 0.4681 * cv));
      p[2] = uint8_t(Unorm(yy + 1.5748 * cv));
      p[3] = 255;
    }
  return out;
}

inline std::vector<uint8_t> ReferenceFromBgra(const Settings& s, const uint8_t* bgra, int w, int h, int outW,
                                              int outH) {
  std::vector<uint8_t> out(size_t(outW) * outH * 4);
  for (int y = 0; y < outH; ++y)
    for (int x = 0; x < outW; ++x) {
      double u, v;
      MapToSource(s, (x + 0.5) / outW, (y + 0.5) / outH, &u, &v);
      uint8_t* p = &out[(size_t(y) * outW + x) * 4];
      for (int c = 0; c < 3; ++c) p[c] = uint8_t(Unorm(Plane{bgra + c, w * 4, 4, w, h}.Sample(u, v) / 255));
      p[3] = 255;
    }
  return out;
}

// The largest difference of any channel; -1 when the sizes differ.
inline int MaxDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return -1;
  int m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
  return m;
}

inline std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

}  // namespace camgpu_test
