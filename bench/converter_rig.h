#pragma once
// The frame texture of the software GPU that a capture writes into and the cast's NV12 converter
// reading it, as the capture benches use them.
#include <memory>

#include "host/cast/gpu/convert/bgra_to_nv12.h"
#include "platform/gpu/device.h"

namespace bench {

struct ConverterRig {
  std::shared_ptr<platform::gpu::Device> device;
  std::shared_ptr<platform::gpu::Texture2D> frame;  // B8G8R8A8, width x height
  host::BgraToNv12 conv;

  // False when the device, the texture or the converter could not be made.
  bool OpenConverter(int width, int height) {
    namespace gpu = platform::gpu;
    if (gpu::CreateDevice(0, 0, &device) != platform::S_OK) return false;
    gpu::TextureDesc d;
    d.width = static_cast<uint32_t>(width);
    d.height = static_cast<uint32_t>(height);
    d.format = gpu::FORMAT_B8G8R8A8_UNORM;
    d.bindFlags = gpu::kBindShaderResource | gpu::kBindRenderTarget;
    device->CreateTexture2D(d, nullptr, 0, &frame);
    return frame && conv.Init(device, device->ImmediateContext(), width, height);
  }
};

}  // namespace bench
