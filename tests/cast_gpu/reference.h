/*
 * Works out in doubles the colours a GPU pass should produce, and gives tests a device to run the
 * pass on. FromBgra turns bytes into an Image of 0 to 1 values, Bilinear samples it at normalised
 * coordinates, GradeRef applies the colour adjustment, and Code8 rounds a result to a byte. The
 * same bytes can go to the GPU through Bgra and be read back through Pixel. The fixture's texture
 * helpers need the device that SetUp creates.
 */
#pragma once
// Double-precision reference of the passes' pixel maths and texture sampling, written
// from the formulas alone, plus the fixture the pass tests share.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/process_log.h"
#include "platform/gpu/device.h"
#include "platform/gpu/format_support.h"
#include "tests/support/temp_root.h"

namespace castgpu_test {

using namespace platform::gpu;

struct C3 {
  double r = 0, g = 0, b = 0;
};

// An image of linear values as the reference sees it, row-major.
struct Image {
  int w = 0, h = 0;
  std::vector<C3> px;
  // Outside coordinates take the nearest edge pixel. The image must not be empty: with w or h at 0
  // the clamp's upper bound would fall below its lower one.
  C3 at(int x, int y) const {
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    return px[size_t(y) * w + x];
  }
};

inline C3 Bilinear(const Image& im, double u, double v) {
  // Pixel centres lie at half steps: with w = 4, u = 0.5 gives a = 1.5, an even mix of columns 1
  // and 2.
  double a = u * im.w - 0.5, b = v * im.h - 0.5;
  // Floor, not truncation: u = 0 gives a = -0.5, so x0 = -1 and fx = 0.5, and both columns clamp
  // to 0.
  int x0 = int(std::floor(a)), y0 = int(std::floor(b));
  double fx = a - x0, fy = b - y0;
  auto lerp = [](double p, double q, double t) { return p + (q - p) * t; };
  C3 p00 = im.at(x0, y0), p10 = im.at(x0 + 1, y0), p01 = im.at(x0, y0 + 1), p11 = im.at(x0 + 1, y0 + 1);
  return {lerp(lerp(p00.r, p10.r, fx), lerp(p01.r, p11.r, fx), fy),
          lerp(lerp(p00.g, p10.g, fx), lerp(p01.g, p11.g, fx), fy),
          lerp(lerp(p00.b, p10.b, fx), lerp(p01.b, p11.b, fx), fy)};
}

inline double Clamp01(double v) { return std::clamp(v, 0.0, 1.0); }
inline int Code8(double v) { return int(std::lround(Clamp01(v) * 255.0)); }
inline double Centre(int i, int n) { return (i + 0.5) / n; }

struct Grade {
  int br[3] = {50, 50, 50}, co[3] = {50, 50, 50}, ga[3] = {100, 100, 100}, vib[3] = {0, 0, 0}, hue = 0;
};

inline C3 GradeRef(const Grade& g, C3 in) {
  double c[3] = {in.r, in.g, in.b};
  for (int i = 0; i < 3; ++i) {
    // Contrast pivots on 0.5, and 50 is neutral for both settings: 0.6 with co 100 and br 60 gives
    // 0.1 * 2 + 0.5 + 0.1 = 0.8.
    double x = (c[i] - 0.5) * (g.co[i] / 50.0) + 0.5 + (g.br[i] - 50) / 100.0;
    // Clamped first, because a negative base with a fractional exponent gives NaN. The 0.01 floor
    // keeps the exponent finite when ga is 0.
    c[i] = std::pow(Clamp01(x), 1.0 / std::max(g.ga[i] / 100.0, 0.01));
  }
  double luma = 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
  double ws = 0, dot = 0, d[3];
  for (int i = 0; i < 3; ++i) {
    d[i] = c[i] - luma;
    // Only channels above luma carry weight, so the dominant ones decide which vib settings count.
    ws += std::max(d[i], 0.0);
    dot += g.vib[i] / 100.0 * std::max(d[i], 0.0);
  }
  double s = 1 - (std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}));
  // A grey pixel has no channel above luma; the threshold avoids 0 / 0 there.
  double vib = ws > 0.00001 ? dot / ws : 0;
  for (int i = 0; i < 3; ++i) c[i] = luma + d[i] * (1 + vib * s);
  double h = g.hue * M_PI / 180, cs = std::cos(h), sn = std::sin(h);
  // Hue turns the I, Q pair and leaves Y alone. The coefficients are rounded, so hue 0 is not an
  // exact identity: pure red returns about 0.9998.
  double Y = 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
  double I = 0.596 * c[0] - 0.274 * c[1] - 0.322 * c[2];
  double Q = 0.211 * c[0] - 0.523 * c[1] + 0.312 * c[2];
  double I2 = I * cs - Q * sn, Q2 = I * sn + Q * cs;
  return {Clamp01(Y + 0.956 * I2 + 0.621 * Q2), Clamp01(Y - 0.272 * I2 - 0.647 * Q2),
          Clamp01(Y - 1.106 * I2 + 1.703 * Q2)};
}

// Random B8G8R8A8 bytes, tightly packed.
inline std::vector<uint8_t> RandomBgra(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(size_t(w) * h * 4);
  for (auto& v : b) v = uint8_t(rng());
  return b;
}

inline Image FromBgra(const std::vector<uint8_t>& b, int w, int h) {
  Image im{w, h, {}};
  for (size_t i = 0; i < size_t(w) * h; ++i)
    im.px.push_back({b[4 * i + 2] / 255.0, b[4 * i + 1] / 255.0, b[4 * i] / 255.0});
  return im;
}

class PassTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    host::Log().OpenAt(dir_ / "qel_screencast.log");
    ASSERT_EQ(CreateDevice(0, 0, &device_), platform::S_OK);
    ctx_ = device_->ImmediateContext();
  }
  void TearDown() override {
    ResetFormatSupport();
    host::Log().CloseForTest();
    device_.reset();
    TempRootTest::TearDown();
  }
  std::string LogText() const {
    std::ifstream f(dir_ / "qel_screencast.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::shared_ptr<Texture2D> Texture(int w, int h, Format f, uint32_t bind, const void* data = nullptr) {
    TextureDesc d;
    d.width = uint32_t(w);
    d.height = uint32_t(h);
    d.format = f;
    d.bindFlags = bind;
    std::shared_ptr<Texture2D> t;
    // A failed creation fails the test without stopping it, so the caller may get a null texture.
    EXPECT_EQ(device_->CreateTexture2D(d, data, 0, &t), platform::S_OK);
    return t;
  }
  std::shared_ptr<Texture2D> Bgra(int w, int h, const std::vector<uint8_t>& bytes,
                                  uint32_t bind = kBindShaderResource | kBindRenderTarget) {
    return Texture(w, h, FORMAT_B8G8R8A8_UNORM, bind, bytes.data());
  }
  // Pixel (x, y) of a B8G8R8A8 texture as B, G, R, A.
  static const uint8_t* Pixel(Texture2D* t, int x, int y) {
    MappedSubresource m = RawAccess(t);
    // Rows are stepped by the mapped pitch, which need not equal 4 * width.
    return m.data + size_t(m.rowPitch) * y + 4 * x;
  }

  std::shared_ptr<Device> device_;
  // Not owned: it comes from device_, so it must not be used after TearDown resets that.
  DeviceContext* ctx_ = nullptr;
};

}  // namespace castgpu_test
