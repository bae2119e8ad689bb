#include "host/cast/gpu/filters/color_grade.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "host/process_log.h"

namespace host {

using namespace platform::gpu;

bool ColorGradeSettings::IsNeutral() const {
  return brR == 50 && brG == 50 && brB == 50 && coR == 50 && coG == 50 && coB == 50 && gaR == 100 && gaG == 100 &&
         gaB == 100 && vibR == 0 && vibG == 0 && vibB == 0 && hue == 0;
}

ColorGradeParams MakeColorGradeParams(const ColorGradeSettings& s) {
  auto offset = [](int32_t v) { return static_cast<float>(v - 50) / 100.f; };
  auto factor = [](int32_t v) { return static_cast<float>(v) / 50.f; };
  auto exponent = [](int32_t v) { return 1.f / std::max(static_cast<float>(v) / 100.f, 0.01f); };
  auto vib = [](int32_t v) { return static_cast<float>(v) / 100.f; };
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
    float x = (v[i] - 0.5f) * p.uContrast[i] + 0.5f;
    x = Saturate(x + p.uBrightness[i]);
    v[i] = std::pow(x, p.uGamma[i]);
  }
  float luma = 0.299f * v[0] + 0.587f * v[1] + 0.114f * v[2];
  float d[3], ws = 0.f, dot = 0.f;
  for (int i = 0; i < 3; ++i) {
    d[i] = v[i] - luma;
    float w = std::max(d[i], 0.f);
    ws += w;
    dot += p.uVibrance[i] * w;
  }
  float s = 1.f - (std::max({v[0], v[1], v[2]}) - std::min({v[0], v[1], v[2]}));
  float vib = ws > 0.00001f ? dot / ws : 0.f;
  for (int i = 0; i < 3; ++i) v[i] = luma + d[i] * (1.f + vib * s);

  float cs = p.uMisc[0], sn = p.uMisc[1];
  float y = 0.299f * v[0] + 0.587f * v[1] + 0.114f * v[2];
  float ci = 0.596f * v[0] - 0.274f * v[1] - 0.322f * v[2];
  float cq = 0.211f * v[0] - 0.523f * v[1] + 0.312f * v[2];
  float i2 = ci * cs - cq * sn;
  float q2 = ci * sn + cq * cs;
  return {Saturate(y + 0.956f * i2 + 0.621f * q2), Saturate(y - 0.272f * i2 - 0.647f * q2),
          Saturate(y - 1.106f * i2 + 1.703f * q2)};
}

bool ColorGrade::Init(std::shared_ptr<Device> device, DeviceContext* context, uint32_t width, uint32_t height) {
  ready_ = false;
  device_ = std::move(device);
  context_ = context;
  width_ = width;
  height_ = height;
  input_ = MakePassTexture(device_.get(), width, height, FORMAT_B8G8R8A8_UNORM, kBindShaderResource);
  output_ = MakePassTexture(device_.get(), width, height, FORMAT_B8G8R8A8_UNORM, kBindRenderTarget);
  if (!input_ || !output_ || !context_) return false;
  ready_ = true;
  Log().Line("ColorGrade initialized (" + std::to_string(width) + "x" + std::to_string(height) + ")");
  return true;
}

void ColorGrade::SetGrade(const ColorGradeSettings& s) { params_ = MakeColorGradeParams(s); }

bool ColorGrade::Apply(Texture2D* texture) {
  if (!ready_ || !texture) return false;
  constants_ = params_;
  context_->CopyResource(input_.get(), texture);
  TexelSource src(input_.get());
  RunBgraStage(output_.get(), width_, height_,
               [&](uint32_t x, uint32_t y) { return GradePixel(constants_, src.Fetch(int(x), int(y))); });
  return true;
}

}  // namespace host
