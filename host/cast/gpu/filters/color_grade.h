#pragma once
// The user's colour grade on 8-bit frames: contrast, brightness, gamma,
// vibrance and hue, rendered into the pass's own output texture.
#include <cstdint>
#include <memory>

#include "host/cast/gpu/filters/row_workers.h"
#include "host/cast/gpu/filters/texel_source.h"
#include "platform/gpu/device.h"

namespace host {

// The thirteen values of setColorGrade, in its order.
struct ColorGradeSettings {
  int32_t brR = 50, brG = 50, brB = 50;
  int32_t coR = 50, coG = 50, coB = 50;
  int32_t gaR = 100, gaG = 100, gaB = 100;
  int32_t vibR = 0, vibG = 0, vibB = 0;
  int32_t hue = 0;

  bool IsNeutral() const;
  bool operator==(const ColorGradeSettings&) const = default;
};

// The pass's constant block: five rows of four floats (the fourth unused except uMisc.z
// where a pass defines it).
struct ColorGradeParams {
  float uBrightness[4];
  float uContrast[4];
  float uGamma[4];
  float uVibrance[4];
  float uMisc[4];
};
static_assert(sizeof(ColorGradeParams) == 80);

ColorGradeParams MakeColorGradeParams(const ColorGradeSettings& s);
// Offsets 0, factors 1, exponents 1, vibrance 0, cos 1, sin 0.
ColorGradeParams NeutralColorGradeParams();
// The grade's four steps on a colour in 0..1, one pixel at a time.
Rgb GradePixel(const ColorGradeParams& p, Rgb c);

// What the grade of rows needs, made once per grade: the first step per channel
// for every 8-bit input (offsets, factors and exponents depend on nothing else),
// and the hue rotation with its way into and out of YIQ as one matrix.
struct ColorGradeTables {
  float step1[3][256];  // red, green, blue
  float hue[3][3];      // rows give red, green, blue
  bool vibrance;        // any vibrance; without, the second step changes nothing
};
ColorGradeTables MakeColorGradeTables(const ColorGradeParams& p);
// GradePixel on B8G8R8A8 rows, several pixels at once (alpha written as 255),
// within one code value of it.
void GradeBgraRow(const ColorGradeParams& p, const ColorGradeTables& t, const uint8_t* src, uint8_t* dst,
                  uint32_t width);

class ColorGrade {
 public:
  bool Init(std::shared_ptr<platform::gpu::Device> device, platform::gpu::DeviceContext* context, uint32_t width,
            uint32_t height);
  void SetGrade(const ColorGradeSettings& s);
  // Renders the graded texture into Output() (in place when given Output() itself); false, doing
  // nothing, when not ready, or with no texture or one of another size or format.
  bool Apply(platform::gpu::Texture2D* texture);

  bool Ready() const { return ready_; }
  const ColorGradeParams& Params() const { return params_; }
  platform::gpu::Texture2D* Output() const { return output_.get(); }

 private:
  std::shared_ptr<platform::gpu::Device> device_;
  platform::gpu::DeviceContext* context_ = nullptr;
  uint32_t width_ = 0, height_ = 0;
  bool ready_ = false;
  std::shared_ptr<platform::gpu::Texture2D> output_;
  ColorGradeParams params_ = NeutralColorGradeParams();
  ColorGradeParams constants_ = NeutralColorGradeParams();  // what the last draw used
  std::unique_ptr<ColorGradeTables> tables_;                 // made from constants_
  std::unique_ptr<RowWorkers> workers_;
};

}  // namespace host
