#pragma once
// Textures that native plugins hand to the view (camera preview and the like).
// The registrar's lock is never held while a plugin's callback runs, so a callback may register
// or unregister textures itself.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::gpu {
class Device;
}

namespace engine {

struct PixelBuffer {
  const uint8_t* buffer = nullptr;  // RGBA, 4 bytes a pixel, rows packed
  size_t width = 0;
  size_t height = 0;
};

// Asked for its current pixels when the view draws it; may return null (nothing new).
using PixelBufferCallback = std::function<const PixelBuffer*(size_t width, size_t height)>;

// A GPU surface the view opens by its legacy shared handle (platform/gpu) and draws.
struct GpuSurfaceDescriptor {
  size_t structSize = 72;
  void* handle = nullptr;  // the surface's shared handle
  size_t width = 0;
  size_t height = 0;
  size_t visibleWidth = 0;
  size_t visibleHeight = 0;
  enum class PixelFormat { kNone, kBgra8888, kRgba8888 } format = PixelFormat::kBgra8888;
  void (*releaseCallback)(void* context) = nullptr;
  void* releaseContext = nullptr;
};
// Asked on the view's thread for the surface to draw; null when there is none.
using GpuSurfaceCallback = std::function<const GpuSurfaceDescriptor*(size_t width, size_t height)>;

class TextureRegistrar {
 public:
  // Returns the texture id, or -1 when the callback is empty.
  int64_t RegisterTexture(PixelBufferCallback callback);
  // A GPU-surface texture; -1 when the callback is empty. CopyPixels reads its surface back.
  int64_t RegisterGpuSurfaceTexture(GpuSurfaceCallback callback);
  // Safe from any thread.
  bool MarkTextureFrameAvailable(int64_t id);
  // Does not return while a copy of the texture's pixels runs on another thread (so its
  // callback's objects may be destroyed afterwards). The callback runs once the texture is
  // gone: at once, or, when the texture's own callback unregisters it, after that copy.
  void UnregisterTexture(int64_t id, std::function<void()> callback = {});

  // The view's side: the frames announced so far and a copy of the pixels (RGBA, rows packed).
  uint64_t FramesAvailable(int64_t id) const;
  bool CopyPixels(int64_t id, size_t width, size_t height, std::vector<uint8_t>* rgba, size_t* outWidth,
                  size_t* outHeight) const;

 private:
  // Shared by the table and any copy in progress.
  struct Texture {
    explicit Texture(PixelBufferCallback cb) : callback(std::move(cb)) {}
    explicit Texture(GpuSurfaceCallback cb) : surface(std::move(cb)) {}
    PixelBufferCallback callback;
    GpuSurfaceCallback surface;
    // Under mu_: the threads copying it now, and the unregister callback left for the copy
    // whose own callback unregistered the texture.
    std::vector<std::thread::id> copying;
    std::function<void()> onGone;
  };
  struct Entry {
    std::shared_ptr<Texture> texture;
    uint64_t frames = 0;
  };
  int64_t Add(std::shared_ptr<Texture> texture);
  // Opens the surface on the view's device and converts its visible part to RGBA.
  bool ReadSurface(const GpuSurfaceDescriptor& d, std::vector<uint8_t>* rgba, size_t* outWidth,
                   size_t* outHeight) const;

  mutable std::mutex mu_;
  mutable std::condition_variable copied_;
  std::map<int64_t, Entry> textures_;
  int64_t nextId_ = 1;
  mutable std::mutex viewMu_;
  mutable std::shared_ptr<platform::gpu::Device> view_;  // made at the first surface copy
};

}  // namespace engine
