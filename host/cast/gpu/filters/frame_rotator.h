#pragma once
// Turns the duplicated image of a rotated monitor upright: one point sample per
// pixel of the caller's target texture, at the source coordinate the rotation gives.
#include <cstdint>
#include <memory>

#include "platform/gpu/device.h"

namespace host {

// Source coordinate of output (u, v): (rowU.x u + rowU.y v + rowU.z, rowV.x u + rowV.y v + rowV.z).
struct FrameRotatorParams {
  float rowU[4];
  float rowV[4];
};
static_assert(sizeof(FrameRotatorParams) == 32);

// For a DXGI rotation (2 = 90°, 3 = 180°, 4 = 270°; anything else the identity).
FrameRotatorParams MakeFrameRotatorParams(uint32_t rotation);

class FrameRotator {
 public:
  // target: a B8G8R8A8 render target of desktop width x height.
  bool Init(std::shared_ptr<platform::gpu::Device> device, platform::gpu::DeviceContext* context,
            uint32_t nativeWidth, uint32_t nativeHeight, uint32_t desktopWidth, uint32_t desktopHeight,
            uint32_t rotation, std::shared_ptr<platform::gpu::Texture2D> target);
  // False, doing nothing, when not ready or no texture.
  bool Draw(platform::gpu::Texture2D* nativeTexture);
  // Drops the view on the target; not ready until the next Init.
  void Release();

  bool Ready() const { return ready_; }
  const FrameRotatorParams& Params() const { return params_; }

 private:
  std::shared_ptr<platform::gpu::Device> device_;
  platform::gpu::DeviceContext* context_ = nullptr;
  uint32_t nativeW_ = 0, nativeH_ = 0;
  bool ready_ = false;
  FrameRotatorParams params_{};
  std::shared_ptr<platform::gpu::Texture2D> input_, target_;
};

}  // namespace host
