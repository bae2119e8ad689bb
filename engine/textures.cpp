#include "engine/textures.h"

#include <algorithm>
#include <cstring>

#include "platform/gpu/device.h"

namespace engine {

namespace gpu = platform::gpu;

int64_t TextureRegistrar::Add(std::shared_ptr<Texture> texture) {
  std::lock_guard lock(mu_);
  const int64_t id = nextId_++;
  textures_[id] = Entry{std::move(texture), 0};
  return id;
}

int64_t TextureRegistrar::RegisterTexture(PixelBufferCallback callback) {
  if (!callback) return -1;
  return Add(std::make_shared<Texture>(std::move(callback)));
}

int64_t TextureRegistrar::RegisterGpuSurfaceTexture(GpuSurfaceCallback callback) {
  if (!callback) return -1;
  return Add(std::make_shared<Texture>(std::move(callback)));
}

bool TextureRegistrar::MarkTextureFrameAvailable(int64_t id) {
  std::lock_guard lock(mu_);
  auto it = textures_.find(id);
  if (it == textures_.end()) return false;
  ++it->second.frames;
  return true;
}

void TextureRegistrar::UnregisterTexture(int64_t id, std::function<void()> callback) {
  {
    std::unique_lock lock(mu_);
    auto it = textures_.find(id);
    if (it != textures_.end()) {
      std::shared_ptr<Texture> gone = std::move(it->second.texture);
      textures_.erase(it);
      const auto self = std::this_thread::get_id();
      copied_.wait(lock, [&] {
        return std::all_of(gone->copying.begin(), gone->copying.end(), [&](auto t) { return t == self; });
      });
      // A copy left on this thread is the texture's own callback unregistering it: the callback
      // runs when that copy ends.
      if (!gone->copying.empty()) {
        gone->onGone = std::move(callback);
        return;
      }
    }
  }
  if (callback) callback();
}

uint64_t TextureRegistrar::FramesAvailable(int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = textures_.find(id);
  return it == textures_.end() ? 0 : it->second.frames;
}

bool TextureRegistrar::CopyPixels(int64_t id, size_t width, size_t height, std::vector<uint8_t>* rgba,
                                  size_t* outWidth, size_t* outHeight) const {
  std::shared_ptr<Texture> texture;
  const auto self = std::this_thread::get_id();
  {
    std::lock_guard lock(mu_);
    auto it = textures_.find(id);
    if (it == textures_.end()) return false;
    texture = it->second.texture;
    texture->copying.push_back(self);
  }
  bool ok = false;
  if (texture->callback) {
    const PixelBuffer* pb = texture->callback(width, height);
    if (pb && pb->buffer) {
      rgba->assign(pb->buffer, pb->buffer + pb->width * pb->height * 4);
      *outWidth = pb->width;
      *outHeight = pb->height;
      ok = true;
    }
  } else if (texture->surface) {
    const GpuSurfaceDescriptor* d = texture->surface(width, height);
    if (d) {
      const GpuSurfaceDescriptor copy = *d;
      ok = ReadSurface(copy, rgba, outWidth, outHeight);
      if (copy.releaseCallback) copy.releaseCallback(copy.releaseContext);
    }
  }
  std::function<void()> gone;
  {
    std::lock_guard lock(mu_);
    auto& c = texture->copying;
    c.erase(std::find(c.begin(), c.end(), self));
    if (c.empty()) gone = std::move(texture->onGone);
  }
  copied_.notify_all();
  if (gone) gone();
  return ok;
}

bool TextureRegistrar::ReadSurface(const GpuSurfaceDescriptor& d, std::vector<uint8_t>* rgba, size_t* outWidth,
                                   size_t* outHeight) const {
  if (!d.handle || d.format == GpuSurfaceDescriptor::PixelFormat::kNone) return false;
  std::shared_ptr<gpu::Device> view;
  {
    std::lock_guard lock(viewMu_);
    if (!view_ || view_->GetDeviceRemovedReason() != 0) {
      view_.reset();
      gpu::CreateDevice(0, gpu::kCreateBgraSupport, &view_);
    }
    view = view_;
  }
  if (!view) return false;
  std::shared_ptr<gpu::Texture2D> surface;
  if (view->OpenSharedResource(d.handle, &surface) != platform::S_OK) return false;
  const gpu::TextureDesc& td = surface->Desc();
  if (td.format != gpu::FORMAT_B8G8R8A8_UNORM && td.format != gpu::FORMAT_B8G8R8A8_TYPELESS &&
      td.format != gpu::FORMAT_B8G8R8A8_UNORM_SRGB)
    return false;
  const size_t w = std::min<size_t>(d.visibleWidth ? d.visibleWidth : d.width, td.width);
  const size_t h = std::min<size_t>(d.visibleHeight ? d.visibleHeight : d.height, td.height);
  if (w == 0 || h == 0) return false;
  const gpu::MappedSubresource m = gpu::RawAccess(surface.get());
  if (!m.data) return false;
  rgba->resize(w * h * 4);
  const bool swap = d.format == GpuSurfaceDescriptor::PixelFormat::kBgra8888;
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* s = m.data + y * m.rowPitch;
    uint8_t* o = rgba->data() + y * w * 4;
    if (!swap) {
      std::memcpy(o, s, w * 4);
      continue;
    }
    for (size_t x = 0; x < w; ++x, s += 4, o += 4) {
      o[0] = s[2];
      o[1] = s[1];
      o[2] = s[0];
      o[3] = s[3];
    }
  }
  *outWidth = w;
  *outHeight = h;
  return true;
}

}  // namespace engine
