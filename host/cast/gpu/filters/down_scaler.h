#pragma once
// Shrinks a B8G8R8A8 frame to the encode size with one bilinear sample per pixel.
#include <cstdint>
#include <memory>

#include "platform/gpu/device.h"

namespace host {

class DownScaler {
 public:
  bool Init(std::shared_ptr<platform::gpu::Device> device, platform::gpu::DeviceContext* context,
            uint32_t sourceWidth, uint32_t sourceHeight, uint32_t destWidth, uint32_t destHeight);
  // False, doing nothing, when not ready or no texture.
  bool Draw(platform::gpu::Texture2D* texture);

  bool Ready() const { return ready_; }
  platform::gpu::Texture2D* Output() const { return output_.get(); }

 private:
  std::shared_ptr<platform::gpu::Device> device_;
  platform::gpu::DeviceContext* context_ = nullptr;
  uint32_t srcW_ = 0, srcH_ = 0, dstW_ = 0, dstH_ = 0;
  bool ready_ = false;
  std::shared_ptr<platform::gpu::Texture2D> input_, output_;
};

}  // namespace host
