#pragma once
// A pool of encoder input textures on the software GPU, standing in for the
// Direct3D 11 frames pool a hardware encoder shares: one array texture whose
// slices are handed out while free, the one given back last first (as a frames pool reuses its
// buffers), or one given texture (a pool of one). A slice never handed out costs no memory.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/gpu/device.h"

namespace platform::media {

class TexturePool {
 public:
  // count slices of format at width x height on device; null on failure.
  static std::unique_ptr<TexturePool> Create(gpu::Device* device, gpu::Format format, uint32_t width,
                                             uint32_t height, uint32_t count);
  // A pool built on an existing texture (the frames are written into it by its producer).
  static std::unique_ptr<TexturePool> Wrap(std::shared_ptr<gpu::Texture2D> texture);

  gpu::Texture2D* Texture() const { return texture_.get(); }
  // A free slice, marked in use until Release; when every slice is in use, the oldest taken.
  uint32_t GetBuffer();
  void Release(uint32_t slice);
  // The slice's bytes for the encoder's read (NV12/P010: luma plane then chroma plane).
  gpu::MappedSubresource Read(uint32_t slice) const;

 private:
  explicit TexturePool(std::shared_ptr<gpu::Texture2D> texture) : texture_(std::move(texture)) {}
  std::shared_ptr<gpu::Texture2D> texture_;
  // Slices in use, oldest first.
  std::vector<uint32_t> taken_;
};

}  // namespace platform::media
