#include "engine/textures.h"

namespace engine {

TextureRegistrar::Texture::~Texture() {
  callback = nullptr;
  if (onGone) onGone();
}

int64_t TextureRegistrar::RegisterTexture(PixelBufferCallback callback) {
  if (!callback) return -1;
  auto texture = std::make_shared<Texture>(std::move(callback));
  std::lock_guard lock(mu_);
  const int64_t id = nextId_++;
  textures_[id] = Entry{std::move(texture), 0};
  return id;
}

bool TextureRegistrar::MarkTextureFrameAvailable(int64_t id) {
  std::lock_guard lock(mu_);
  auto it = textures_.find(id);
  if (it == textures_.end()) return false;
  ++it->second.frames;
  return true;
}

void TextureRegistrar::UnregisterTexture(int64_t id, std::function<void()> callback) {
  std::shared_ptr<Texture> gone;
  {
    std::lock_guard lock(mu_);
    auto it = textures_.find(id);
    if (it != textures_.end()) {
      gone = std::move(it->second.texture);
      textures_.erase(it);
      gone->onGone = std::move(callback);
    }
  }
  // Not registered: nothing to wait for.
  if (!gone && callback) callback();
  // Released outside the lock; a copy still running keeps the texture until it ends.
  gone.reset();
}

uint64_t TextureRegistrar::FramesAvailable(int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = textures_.find(id);
  return it == textures_.end() ? 0 : it->second.frames;
}

bool TextureRegistrar::CopyPixels(int64_t id, size_t width, size_t height, std::vector<uint8_t>* rgba,
                                  size_t* outWidth, size_t* outHeight) const {
  std::shared_ptr<Texture> texture;
  {
    std::lock_guard lock(mu_);
    auto it = textures_.find(id);
    if (it == textures_.end()) return false;
    texture = it->second.texture;
  }
  const PixelBuffer* pb = texture->callback(width, height);
  if (!pb || !pb->buffer) return false;
  rgba->assign(pb->buffer, pb->buffer + pb->width * pb->height * 4);
  *outWidth = pb->width;
  *outHeight = pb->height;
  return true;
}

}  // namespace engine
