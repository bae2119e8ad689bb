/*
 * Rotates a captured frame by inverse mapping: for each pixel of the target it computes where in
 * the source that pixel comes from and reads the one texel there. MakeFrameRotatorParams turns the
 * rotation code into that mapping, Init stores it and takes shared ownership of the target, and
 * Draw copies the frame into an input texture and fills the target from the copy. After Release,
 * Draw refuses until Init succeeds again.
 */
#include "host/cast/gpu/filters/frame_rotator.h"

#include <string>

#include "host/cast/gpu/filters/texel_source.h"
#include "host/process_log.h"

namespace host {

using namespace platform::gpu;

FrameRotatorParams MakeFrameRotatorParams(uint32_t rotation) {
  switch (rotation) {
    // Source u is v and source v is 1 - u, so the output's top-left corner (0, 0) reads the
    // source's bottom-left (0, 1).
    case 2: return {{0, 1, 0, 0}, {-1, 0, 1, 0}};
    case 3: return {{-1, 0, 1, 0}, {0, -1, 1, 0}};
    case 4: return {{0, -1, 1, 0}, {1, 0, 0, 0}};
    default: return {{1, 0, 0, 0}, {0, 1, 0, 0}};
  }
}

namespace {

bool IsBgra(Format f) {
  return f == FORMAT_B8G8R8A8_UNORM || f == FORMAT_B8G8R8A8_TYPELESS || f == FORMAT_B8G8R8A8_UNORM_SRGB;
}

}  // namespace

bool FrameRotator::Init(std::shared_ptr<Device> device, DeviceContext* context, uint32_t nativeWidth,
                        uint32_t nativeHeight, uint32_t desktopWidth, uint32_t desktopHeight, uint32_t rotation,
                        std::shared_ptr<Texture2D> target) {
  ready_ = false;
  // Dropped before any check, so a failed Init does not keep the previous target alive.
  target_.reset();
  device_ = std::move(device);
  context_ = context;
  nativeW_ = nativeWidth;
  nativeH_ = nativeHeight;
  params_ = MakeFrameRotatorParams(rotation);
  input_ = MakePassTexture(device_.get(), nativeW_, nativeH_, FORMAT_B8G8R8A8_UNORM, kBindShaderResource);
  if (!input_ || !context_) return false;
  // A render-target view needs a B8G8R8A8 texture bound as render target.
  if (!target || !(target->Desc().bindFlags & kBindRenderTarget) || !IsBgra(target->Desc().format)) return false;
  target_ = std::move(target);
  ready_ = true;
  Log().Line("FrameRotator initialized (native " + std::to_string(nativeWidth) + "x" + std::to_string(nativeHeight) +
             " -> desktop " + std::to_string(desktopWidth) + "x" + std::to_string(desktopHeight) + ", rotation " +
             std::to_string(rotation) + ")");
  return true;
}

void FrameRotator::Release() {
  target_.reset();
  ready_ = false;
}

bool FrameRotator::Draw(Texture2D* nativeTexture) {
  if (!ready_ || !nativeTexture) return false;
  context_->CopyResource(input_.get(), nativeTexture);
  TexelSource src(input_.get());
  // The loop covers the target's real size; the desktop size given to Init is only logged.
  const uint32_t w = target_->Desc().width, h = target_->Desc().height;
  const FrameRotatorParams& p = params_;
  RunBgraStage(target_.get(), w, h, [&](uint32_t x, uint32_t y) {
    float u = PixelCentre(x, w), v = PixelCentre(y, h);
    return src.Point(p.rowU[0] * u + p.rowU[1] * v + p.rowU[2], p.rowV[0] * u + p.rowV[1] * v + p.rowV[2]);
  });
  return true;
}

}  // namespace host
