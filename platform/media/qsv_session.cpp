/*
 * Finds the first hardware Intel adapter, opens a video-capable device on it and keeps pools of
 * NV12 textures on that device. A frame's path is GetBuffer for an index, Upload into that
 * surface, Read for the encoder, then Release to free the index. The runtime switches are
 * process-wide, guarded by one mutex and consulted when a pool is created, so changing them leaves
 * existing pools as they are. A pool has no lock of its own, so callers must serialise calls on
 * it.
 */
#include "platform/media/qsv_session.h"

#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform::media {

namespace {

constexpr uint32_t kVendorIntel = 0x8086;
// A grown pool stops where a real one runs out of video memory for one stream.
constexpr size_t kMaxSurfaces = 64;

std::mutex gRuntimeMu;
QsvRuntime gRuntime;

}  // namespace

void SetQsvRuntime(const QsvRuntime& runtime) {
  std::lock_guard lock(gRuntimeMu);
  gRuntime = runtime;
}

QsvRuntime GetQsvRuntime() {
  std::lock_guard lock(gRuntimeMu);
  return gRuntime;
}

std::shared_ptr<QsvDevice> QsvDevice::Create(int* error) {
  gpu::AdapterDesc1 d;
  for (uint32_t i = 0; gpu::EnumAdapters1(i, &d) == S_OK; ++i) {
    if (d.vendorId != kVendorIntel || (d.flags & gpu::kAdapterDescFlagSoftware)) continue;
    std::shared_ptr<gpu::Device> gpu;
    // A failed open ends the search: later Intel adapters are not tried, and the caller gets
    // -ENODEV as if there were none.
    if (gpu::CreateDevice(d.luid, gpu::kCreateVideoSupport, &gpu) != S_OK || !gpu) break;
    if (error) *error = 0;
    return std::shared_ptr<QsvDevice>(new QsvDevice(std::move(gpu)));
  }
  if (error) *error = -ENODEV;
  return nullptr;
}

std::unique_ptr<QsvFramePool> QsvFramePool::Create(std::shared_ptr<QsvDevice> device, uint32_t width,
                                                   uint32_t height, uint32_t initialSize, uint32_t frameType,
                                                   int* error) {
  const QsvRuntime rt = GetQsvRuntime();
  const bool grows = initialSize == 0;
  // The type flag counts for fixed pools only: size 0 with type 0 passes when dynamicPools is on,
  // while size 4 needs fixedPools and bit 0x10.
  const bool accepted = grows ? rt.dynamicPools : rt.fixedPools && (frameType & kQsvMemTypeDecoderTarget) != 0;
  if (error) *error = -EINVAL;
  // NV12 keeps one chroma pair per 2x2 block of pixels, so both dimensions must be even.
  if (!device || !accepted || width == 0 || height == 0 || width % 2 || height % 2) return nullptr;
  std::unique_ptr<QsvFramePool> pool(new QsvFramePool(std::move(device), width, height, grows));
  for (uint32_t i = 0; i < initialSize; ++i)
    if (!pool->AddSurface()) {
      if (error) *error = -ENOMEM;
      return nullptr;
    }
  if (error) *error = 0;
  return pool;
}

bool QsvFramePool::AddSurface() {
  gpu::TextureDesc d;
  d.width = width_;
  d.height = height_;
  d.format = gpu::FORMAT_NV12;
  d.bindFlags = gpu::kBindShaderResource | gpu::kBindRenderTarget;
  std::shared_ptr<gpu::Texture2D> t;
  if (device_->Gpu()->CreateTexture2D(d, nullptr, 0, &t) != S_OK || !t) return false;
  surfaces_.push_back({std::move(t), false});
  return true;
}

int QsvFramePool::GetBuffer() {
  for (size_t i = 0; i < surfaces_.size(); ++i)
    if (!surfaces_[i].inUse) {
      surfaces_[i].inUse = true;
      return static_cast<int>(i);
    }
  // Surfaces are never removed, so indices already handed out stay valid while the pool grows one
  // surface at a time, up to index 63.
  if (!grows_ || surfaces_.size() >= kMaxSurfaces || !AddSurface()) return -ENOMEM;
  surfaces_.back().inUse = true;
  return static_cast<int>(surfaces_.size() - 1);
}

void QsvFramePool::Release(int surface) {
  if (surface >= 0 && static_cast<size_t>(surface) < surfaces_.size()) surfaces_[surface].inUse = false;
}

int QsvFramePool::Upload(int surface, const uint8_t* luma, const uint8_t* chroma, uint32_t pitch) {
  if (surface < 0 || static_cast<size_t>(surface) >= surfaces_.size() || !surfaces_[surface].inUse || !luma ||
      !chroma || pitch < width_)
    return -EINVAL;
  const gpu::MappedSubresource m = gpu::RawAccess(surfaces_[surface].texture.get());
  for (uint32_t y = 0; y < height_; ++y) std::memcpy(m.data + size_t{m.rowPitch} * y, luma + size_t{pitch} * y, width_);
  // Chroma follows height_ luma rows at the texture's own pitch: 1080 rows of 2048 bytes put it at
  // byte 2,211,840.
  uint8_t* uv = m.data + size_t{m.rowPitch} * height_;
  for (uint32_t y = 0; y < height_ / 2; ++y)
    std::memcpy(uv + size_t{m.rowPitch} * y, chroma + size_t{pitch} * y, width_);
  return 0;
}

gpu::MappedSubresource QsvFramePool::Read(int surface) const {
  if (surface < 0 || static_cast<size_t>(surface) >= surfaces_.size()) return {};
  return gpu::RawAccess(surfaces_[surface].texture.get());
}

}  // namespace platform::media
