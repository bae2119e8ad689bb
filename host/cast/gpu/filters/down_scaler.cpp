/*
 * Resizes a frame on the CPU through two textures the object owns: Draw copies the caller's frame
 * into the input texture, then computes each output pixel from that copy. Init has to succeed
 * first, as it creates both textures and sets the flag Draw checks.
 */
#include "host/cast/gpu/filters/down_scaler.h"

#include <string>

#include "host/cast/gpu/filters/texel_source.h"
#include "host/process_log.h"

namespace host {

using namespace platform::gpu;

bool DownScaler::Init(std::shared_ptr<Device> device, DeviceContext* context, uint32_t sourceWidth,
                      uint32_t sourceHeight, uint32_t destWidth, uint32_t destHeight) {
  ready_ = false;
  device_ = std::move(device);
  context_ = context;
  srcW_ = sourceWidth;
  srcH_ = sourceHeight;
  dstW_ = destWidth;
  dstH_ = destHeight;
  input_ = MakePassTexture(device_.get(), srcW_, srcH_, FORMAT_B8G8R8A8_UNORM, kBindShaderResource);
  output_ = MakePassTexture(device_.get(), dstW_, dstH_, FORMAT_B8G8R8A8_UNORM, kBindRenderTarget);
  if (!input_ || !output_ || !context_) return false;
  ready_ = true;
  Log().Line("DownScaler initialized (" + std::to_string(srcW_) + "x" + std::to_string(srcH_) + " -> " +
             std::to_string(dstW_) + "x" + std::to_string(dstH_) + ")");
  return true;
}

bool DownScaler::Draw(Texture2D* texture) {
  if (!ready_ || !texture) return false;
  context_->CopyResource(input_.get(), texture);
  TexelSource src(input_.get());
  // With srcW_ 4 and dstW_ 2, output column 0 has its centre at 0.25, midway between source
  // columns 0 and 1, so it gets their average.
  RunBgraStage(output_.get(), dstW_, dstH_,
               [&](uint32_t x, uint32_t y) { return src.Linear(PixelCentre(x, dstW_), PixelCentre(y, dstH_)); });
  return true;
}

}  // namespace host
