/*
 * Hands out the slices of one array texture as encoder inputs and tracks those in use by age.
 * Callers take a slice with GetBuffer, reach its bytes through Read and return it with Release,
 * which ignores a slice not in use.
 */
#include "platform/media/texture_pool.h"

#include <algorithm>

namespace platform::media {

std::unique_ptr<TexturePool> TexturePool::Create(gpu::Device* device, gpu::Format format, uint32_t width,
                                                 uint32_t height, uint32_t count) {
  gpu::TextureDesc d;
  d.width = width;
  d.height = height;
  d.arraySize = count;
  d.format = format;
  d.bindFlags = gpu::kBindShaderResource;
  std::shared_ptr<gpu::Texture2D> t;
  if (!device || device->CreateTexture2D(d, nullptr, 0, &t) != S_OK || !t) return nullptr;
  return std::unique_ptr<TexturePool>(new TexturePool(std::move(t)));
}

std::unique_ptr<TexturePool> TexturePool::Wrap(std::shared_ptr<gpu::Texture2D> texture) {
  if (!texture) return nullptr;
  return std::unique_ptr<TexturePool>(new TexturePool(std::move(texture)));
}

uint32_t TexturePool::GetBuffer() {
  const uint32_t count = texture_->Desc().arraySize;
  if (taken_.size() >= count) {
    // All in use: the oldest goes round again.
    const uint32_t slice = taken_.front();
    // With slices taken in the order 0, 1, 2 this returns 0 and leaves 1, 2, 0; the earlier holder
    // is not told.
    taken_.erase(taken_.begin());
    taken_.push_back(slice);
    return slice;
  }
  // The lowest free index wins: with 0 and 2 taken it is 1. Fewer than count are taken, so the
  // search ends below count.
  uint32_t slice = 0;
  while (std::find(taken_.begin(), taken_.end(), slice) != taken_.end()) ++slice;
  taken_.push_back(slice);
  return slice;
}

void TexturePool::Release(uint32_t slice) { std::erase(taken_, slice); }

gpu::MappedSubresource TexturePool::Read(uint32_t slice) const { return gpu::RawAccess(texture_.get(), slice); }

}  // namespace platform::media
