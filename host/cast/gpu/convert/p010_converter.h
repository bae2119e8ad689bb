#pragma once
// Ten-bit frames for the hardware encoders: B8G8R8A8 or scRGB half-float in,
// the colour grade applied on the way, P010 (BT.709, limited range) out.
#include <cstdint>
#include <memory>
#include <optional>

#include "host/cast/gpu/filters/color_grade.h"
#include "platform/gpu/device.h"

namespace host {

enum class P010Input : uint32_t { Bgra8 = 0, ScRgbFp16 = 1 };

class P010Converter {
 public:
  // Fails without a line for an output size that is not positive or is odd, or a
  // source size that is not positive.
  bool Init(std::shared_ptr<platform::gpu::Device> device, platform::gpu::DeviceContext* context, int width,
            int height, int sourceWidth, int sourceHeight, P010Input kind);
  // None: neutral, grade off. The block is replaced (and uploaded at the next
  // Convert) only when it differs.
  void SetGrade(const std::optional<ColorGradeSettings>& grade);
  // False for a texture of another format or size than Init's source.
  bool Convert(const std::shared_ptr<platform::gpu::Texture2D>& texture);

  bool Ready() const { return ready_; }
  // The grade block changed since the last upload.
  bool GradeDirty() const { return dirty_; }
  platform::gpu::Texture2D* Output() const { return p010_.get(); }

 private:
  Rgb InputStage(Rgb c) const;

  std::shared_ptr<platform::gpu::Device> device_;
  platform::gpu::DeviceContext* context_ = nullptr;
  uint32_t width_ = 0, height_ = 0, srcW_ = 0, srcH_ = 0;
  P010Input kind_ = P010Input::Bgra8;
  platform::gpu::Format expected_ = platform::gpu::FORMAT_B8G8R8A8_UNORM;
  bool ready_ = false;
  std::shared_ptr<platform::gpu::Texture2D> p010_;
  ColorGradeParams block_{};
  ColorGradeParams constants_{};  // the uploaded block
  bool dirty_ = false;
  // Input: the caller's texture read in place, or an internal copy of it.
  std::shared_ptr<platform::gpu::Texture2D> seen_;
  platform::gpu::Texture2D* view_ = nullptr;
  std::shared_ptr<platform::gpu::Texture2D> copy_;
};

}  // namespace host
