#pragma once
// Intel Quick Sync on the software GPU: a session opened on the first Intel
// adapter of the adapter table, and pools of NV12 surfaces in its video memory
// that frames are uploaded into and the encoder reads from. Errors are
// negative errno values, as FFmpeg's hardware contexts report them.
//
// Lifetimes: a pool keeps its device alive; surfaces live as long as their pool.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/gpu/device.h"

namespace platform::media {

// What the runtime accepts. Tests narrow it to reach the fallbacks.
struct QsvRuntime {
  bool dynamicPools = true;  // pools that grow on demand (initial size 0)
  bool fixedPools = true;    // pools of a given size in video memory
};
void SetQsvRuntime(const QsvRuntime& runtime);
QsvRuntime GetQsvRuntime();

// The memory-type flag of surfaces that decoders render into (video memory).
inline constexpr uint32_t kQsvMemTypeDecoderTarget = 0x10;

class QsvDevice {
 public:
  // Null with *error -ENODEV when the table holds no usable Intel adapter.
  static std::shared_ptr<QsvDevice> Create(int* error);
  gpu::Device* Gpu() const { return gpu_.get(); }

 private:
  explicit QsvDevice(std::shared_ptr<gpu::Device> gpu) : gpu_(std::move(gpu)) {}
  std::shared_ptr<gpu::Device> gpu_;
};

class QsvFramePool {
 public:
  // NV12 surfaces of width x height: initialSize 0 asks for a pool that grows
  // on demand, else that many surfaces of frameType (which must name video
  // memory). Null with *error -EINVAL when the runtime refuses the pool.
  static std::unique_ptr<QsvFramePool> Create(std::shared_ptr<QsvDevice> device, uint32_t width, uint32_t height,
                                              uint32_t initialSize, uint32_t frameType, int* error);

  // A free surface's index, or -ENOMEM when a fixed pool has none left.
  int GetBuffer();
  void Release(int surface);
  // Copies an NV12 frame from system memory (luma rows, then chroma rows at
  // their own pointer, one pitch) into the surface.
  int Upload(int surface, const uint8_t* luma, const uint8_t* chroma, uint32_t pitch);
  // The surface's planes as the encoder reads them (luma then chroma, one pitch).
  gpu::MappedSubresource Read(int surface) const;
  size_t Surfaces() const { return surfaces_.size(); }

 private:
  QsvFramePool(std::shared_ptr<QsvDevice> device, uint32_t width, uint32_t height, bool grows)
      : device_(std::move(device)), width_(width), height_(height), grows_(grows) {}
  bool AddSurface();

  struct Surface {
    std::shared_ptr<gpu::Texture2D> texture;
    bool inUse = false;
  };
  std::shared_ptr<QsvDevice> device_;
  uint32_t width_, height_;
  bool grows_;
  std::vector<Surface> surfaces_;
};

}  // namespace platform::media
