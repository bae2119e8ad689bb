/*
 * Turns BGRA or scRGB half-float frames into P010 on the CPU, resampling to the output size and
 * grading on the way. Init fixes the sizes, the input kind and the output texture, and puts the
 * grade back to neutral, so a grade has to be set after it. SetGrade stages a parameter block that
 * the next Convert takes over. Convert reads the frame in place or through a copy, and passes luma
 * and chroma samples alike through InputStage.
 */
#include "host/cast/gpu/convert/p010_converter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "host/process_log.h"
#include "platform/gpu/format_support.h"

namespace host {

using namespace platform::gpu;

namespace {

// uMisc[2] is the grade switch, 0 for off and 1 for on. Off skips the grade entirely, since its
// rounded YIQ coefficients would shift colours slightly even with neutral settings.
ColorGradeParams NeutralBlock() {
  ColorGradeParams p = NeutralColorGradeParams();
  p.uMisc[2] = 0.f;
  return p;
}

// The sRGB curve: linear near black, a power above it. Linear 0.5 encodes to about 0.735.
float SrgbEncode(float c) {
  return c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(std::max(c, 0.000001f), 1.f / 2.4f) - 0.055f;
}

}  // namespace

bool P010Converter::Init(std::shared_ptr<Device> device, DeviceContext* context, int width, int height, int sourceWidth,
                         int sourceHeight, P010Input kind) {
  width_ = width > 0 ? static_cast<uint32_t>(width) : 0;
  height_ = height > 0 ? static_cast<uint32_t>(height) : 0;
  srcW_ = sourceWidth > 0 ? static_cast<uint32_t>(sourceWidth) : 0;
  srcH_ = sourceHeight > 0 ? static_cast<uint32_t>(sourceHeight) : 0;
  kind_ = kind;
  expected_ = kind == P010Input::ScRgbFp16 ? FORMAT_R16G16B16A16_FLOAT : FORMAT_B8G8R8A8_UNORM;
  // Dropped before the checks, so a failed Init refuses frames and no longer holds the last one.
  ready_ = false;
  seen_.reset();
  view_ = nullptr;
  copy_.reset();
  if (width <= 0 || height <= 0 || (width & 1) || (height & 1) || sourceWidth <= 0 || sourceHeight <= 0 || !device ||
      !context)
    return false;

  uint32_t support = 0;
  if (CheckFormatSupport(device.get(), FORMAT_P010, &support) != platform::S_OK ||
      !(support & kFormatSupportRenderTarget)) {
    Log().Line("P010Converter: P010 khong ho tro RENDER_TARGET tren GPU nay");
    return false;
  }
  p010_ = MakePassTexture(device.get(), width_, height_, FORMAT_P010, kBindRenderTarget);
  if (!p010_) {
    Log().Line("P010Converter: CreateTexture2D P010 failed");
    return false;
  }
  device_ = std::move(device);
  context_ = context;
  block_ = NeutralBlock();
  // Makes the first Convert load the block even if no grade is ever set.
  dirty_ = true;
  ready_ = true;
  const bool fp16 = kind == P010Input::ScRgbFp16;
  Log().Line("P010Converter initialized (src " + std::to_string(srcW_) + "x" + std::to_string(srcH_) +
             (fp16 ? " scRGB FP16 -> out " : " BGRA8 -> out ") + std::to_string(width_) + "x" +
             std::to_string(height_) + (fp16 ? " P010 10-bit BT.709, OETF sRGB)" : " P010 10-bit BT.709)"));
  return true;
}

void P010Converter::SetGrade(const std::optional<ColorGradeSettings>& grade) {
  ColorGradeParams next = NeutralBlock();
  if (grade) {
    next = MakeColorGradeParams(*grade);
    next.uMisc[2] = 1.f;
  }
  // Compared with the staged block, not the one in use: a grade set and taken back between two
  // frames still counts as dirty.
  if (std::memcmp(&next, &block_, sizeof next) != 0) {
    block_ = next;
    dirty_ = true;
  }
}

Rgb P010Converter::InputStage(Rgb c) const {
  // scRGB may lie outside 0..1; clamping first turns 2.5 into plain white and keeps negative
  // values out of the curve.
  c = {Saturate(c.r), Saturate(c.g), Saturate(c.b)};
  if (kind_ == P010Input::ScRgbFp16) c = {SrgbEncode(c.r), SrgbEncode(c.g), SrgbEncode(c.b)};
  if (constants_.uMisc[2] < 0.5f) return c;
  return GradePixel(constants_, c);
}

bool P010Converter::Convert(const std::shared_ptr<Texture2D>& texture) {
  if (!ready_ || !texture) return false;
  // The checks run when the texture changes. seen_ shares ownership, so a new texture cannot turn
  // up at the old address and be mistaken for it.
  if (texture != seen_ || !view_) {
    const TextureDesc& d = texture->Desc();
    if (d.format != expected_ || d.width != srcW_ || d.height != srcH_) return false;
    if (d.bindFlags & kBindShaderResource) {
      seen_ = texture;
      view_ = texture.get();
      copy_.reset();
    } else {
      // An existing copy fits other textures too, as the check above pins format and size.
      if (!copy_) {
        TextureDesc cd = d;
        cd.usage = Usage::Default;
        cd.bindFlags = kBindShaderResource;
        cd.cpuAccessFlags = 0;
        cd.miscFlags = 0;
        if (device_->CreateTexture2D(cd, nullptr, 0, &copy_) != platform::S_OK || !copy_) {
          copy_.reset();
          return false;
        }
      }
      seen_ = texture;
      view_ = copy_.get();
    }
  }
  // Needed for each frame, since the same texture may carry new content.
  if (copy_ && view_ == copy_.get()) context_->CopyResource(copy_.get(), texture.get());
  if (dirty_) {
    constants_ = block_;
    dirty_ = false;
  }

  TexelSource src(view_);
  MappedSubresource out = RawAccess(p010_.get());
  for (uint32_t y = 0; y < height_; ++y) {
    auto* d = reinterpret_cast<uint16_t*>(out.data + size_t{out.rowPitch} * y);
    for (uint32_t x = 0; x < width_; ++x) {
      // Resampling comes before the encoding, so scRGB input is blended in linear light.
      Rgb c = InputStage(src.Linear(PixelCentre(x, width_), PixelCentre(y, height_)));
      float luma = 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b;
      // P010 keeps its ten bits at the top of the word, hence the factor 64: white is 940 * 64 =
      // 60160, black 64 * 64 = 4096.
      d[x] = ToUnorm16((64.f + 876.f * luma) * 64.f / 65535.f);
    }
  }
  const uint32_t cw = width_ / 2, ch = height_ / 2;
  uint8_t* chroma = out.data + size_t{out.rowPitch} * height_;
  for (uint32_t y = 0; y < ch; ++y) {
    auto* d = reinterpret_cast<uint16_t*>(chroma + size_t{out.rowPitch} * y);
    for (uint32_t x = 0; x < cw; ++x) {
      Rgb c = InputStage(src.Linear(PixelCentre(x, cw), PixelCentre(y, ch)));
      float luma = 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b;
      // The divisors are 2 * (1 - 0.0722) and 2 * (1 - 0.2126), which bring both differences to
      // -0.5..0.5. Pure blue gives cb = 0.5 and code 512 + 448 = 960.
      float cb = (c.b - luma) / 1.8556f, cr = (c.r - luma) / 1.5748f;
      d[2 * x] = ToUnorm16((512.f + 896.f * cb) * 64.f / 65535.f);
      d[2 * x + 1] = ToUnorm16((512.f + 896.f * cr) * 64.f / 65535.f);
    }
  }
  return true;
}

}  // namespace host
