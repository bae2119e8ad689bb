/*
 * Converts a BGRA frame on the CPU into an NV12 texture that the converter owns. Init checks the
 * format support and creates both textures; Convert then copies the frame into the private input
 * and writes the two NV12 planes. Equal source and output sizes go through the shared row
 * converter, while differing sizes take a resampling luma pass and a half-size chroma pass. The
 * output texture is overwritten by the next Convert.
 */
#include "host/cast/gpu/convert/bgra_to_nv12.h"

#include <string>

#include "host/cast/gpu/convert/nv12_rows.h"
#include "host/cast/gpu/filters/texel_source.h"
#include "host/process_log.h"
#include "platform/gpu/format_support.h"

namespace host {

using namespace platform::gpu;

namespace {

// Weights for components in 0..1, with the limited-range offset last: white sums to 0.9215, which
// is code 235 of 255, and black stays at 0.06274, code 16. nv12_rows.cpp holds the same numbers;
// changing one copy alone would make scaled and unscaled frames differ in colour.
constexpr float kYr = 0.1826f, kYg = 0.6142f, kYb = 0.0620f, kYo = 0.06274f;
constexpr float kUr = -0.1006f, kUg = -0.3386f, kUb = 0.4392f, kUo = 0.5020f;
constexpr float kVr = 0.4392f, kVg = -0.3989f, kVb = -0.0403f, kVo = 0.5020f;

}  // namespace

bool BgraToNv12::Init(std::shared_ptr<Device> device, DeviceContext* context, int width, int height, int sourceWidth,
                      int sourceHeight) {
  // Releasing first means that a failed Init leaves Ready false and Output null instead of the
  // previous textures.
  Release();
  if (sourceWidth < 1) sourceWidth = width;
  if (sourceHeight < 1) sourceHeight = height;
  width_ = width > 0 ? static_cast<uint32_t>(width) : 0;
  height_ = height > 0 ? static_cast<uint32_t>(height) : 0;
  srcW_ = static_cast<uint32_t>(sourceWidth);
  srcH_ = static_cast<uint32_t>(sourceHeight);
  // NV12 stores one chroma pair per 2x2 block, so an odd side would leave a half block.
  if (width <= 0 || height <= 0 || (width & 1) || (height & 1) || !device || !context) return false;

  uint32_t support = 0;
  if (CheckFormatSupport(device.get(), FORMAT_NV12, &support) != platform::S_OK ||
      !(support & kFormatSupportRenderTarget)) {
    Log().Line("BgraToNv12: NV12 khong ho tro RENDER_TARGET -> fallback BGRA");
    return false;
  }
  auto input = MakePassTexture(device.get(), srcW_, srcH_, FORMAT_B8G8R8A8_UNORM, kBindShaderResource);
  if (!input) return false;
  auto nv12 = MakePassTexture(device.get(), width_, height_, FORMAT_NV12, kBindRenderTarget);
  if (!nv12) {
    Log().Line("BgraToNv12: CreateTexture2D NV12 failed");
    return false;
  }
  // The members are filled after both textures exist, so the early returns above leave them empty.
  device_ = std::move(device);
  context_ = context;
  input_ = std::move(input);
  nv12_ = std::move(nv12);
  ready_ = true;
  Log().Line("BgraToNv12 initialized (src " + std::to_string(srcW_) + "x" + std::to_string(srcH_) + " -> out " +
             std::to_string(width_) + "x" + std::to_string(height_) + ")");
  return true;
}

void BgraToNv12::Release() {
  ready_ = false;
  input_.reset();
  nv12_.reset();
  context_ = nullptr;
  device_.reset();
}

bool BgraToNv12::Convert(Texture2D* texture) {
  if (!ready_ || !texture) return false;
  context_->CopyResource(input_.get(), texture);
  MappedSubresource in = RawAccess(input_.get());
  MappedSubresource out = RawAccess(nv12_.get());
  // The chroma plane follows height_ luma rows at the same pitch: 1080 rows of 2048 bytes put it
  // at byte 2211840.
  uint8_t* chroma = out.data + size_t{out.rowPitch} * height_;
  if (srcW_ == width_ && srcH_ == height_) {
    // Pixel centres fall on texel centres: each luma sample is its texel, and
    // the bilinear sample at the centre of each 2x2 block is their mean.
    if (!workers_) workers_ = std::make_unique<RowWorkers>();
    BgraToNv12Rows(in.data, in.rowPitch, out.data, out.rowPitch, chroma, out.rowPitch, width_, height_,
                   workers_.get());
    return true;
  }
  LumaPass(out.data, out.rowPitch);
  ChromaPass(chroma, out.rowPitch);
  return true;
}

void BgraToNv12::LumaPass(uint8_t* dst, uint32_t dstPitch) {
  TexelSource in(input_.get());
  for (uint32_t y = 0; y < height_; ++y) {
    uint8_t* d = dst + size_t{dstPitch} * y;
    for (uint32_t x = 0; x < width_; ++x) {
      Rgb c = in.Linear(PixelCentre(x, width_), PixelCentre(y, height_));
      d[x] = ToUnorm8(kYr * c.r + kYg * c.g + kYb * c.b + kYo);
    }
  }
}

void BgraToNv12::ChromaPass(uint8_t* dst, uint32_t dstPitch) {
  const uint32_t cw = width_ / 2, ch = height_ / 2;
  TexelSource in(input_.get());
  for (uint32_t y = 0; y < ch; ++y) {
    uint8_t* d = dst + size_t{dstPitch} * y;
    for (uint32_t x = 0; x < cw; ++x) {
      // Dividing by the chroma size puts the sample in the middle of a 2x2 output block, half a
      // pixel off the luma centres.
      Rgb c = in.Linear(PixelCentre(x, cw), PixelCentre(y, ch));
      d[2 * x] = ToUnorm8(kUr * c.r + kUg * c.g + kUb * c.b + kUo);
      d[2 * x + 1] = ToUnorm8(kVr * c.r + kVg * c.g + kVb * c.b + kVo);
    }
  }
}

}  // namespace host
