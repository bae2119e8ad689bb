#pragma once
// B8G8R8A8 to NV12 (BT.709, limited range) for the hardware encoders: a luma
// pass at the output size and a chroma pass at half size, each resampling the
// source bilinearly at pixel centres.
#include <cstdint>
#include <memory>

#include "host/cast/gpu/filters/row_workers.h"
#include "platform/gpu/device.h"

namespace host {

class BgraToNv12 {
 public:
  // A source size below 1 means the output size. Fails without a line for an
  // output size that is not positive or is odd.
  bool Init(std::shared_ptr<platform::gpu::Device> device, platform::gpu::DeviceContext* context, int width,
            int height, int sourceWidth = 0, int sourceHeight = 0);
  // False, doing nothing, when not ready or no texture.
  bool Convert(platform::gpu::Texture2D* texture);
  void Release();

  bool Ready() const { return ready_; }
  // The NV12 result (null after Release).
  platform::gpu::Texture2D* Output() const { return nv12_.get(); }

 private:
  void LumaPass(uint8_t* dst, uint32_t dstPitch);
  void ChromaPass(uint8_t* dst, uint32_t dstPitch);

  std::shared_ptr<platform::gpu::Device> device_;
  platform::gpu::DeviceContext* context_ = nullptr;
  uint32_t width_ = 0, height_ = 0, srcW_ = 0, srcH_ = 0;
  bool ready_ = false;
  std::shared_ptr<platform::gpu::Texture2D> input_, nv12_;
  std::unique_ptr<RowWorkers> workers_;
};

}  // namespace host
