#pragma once
// CPU execution of the passes' pixel stages on the software GPU: a texture read
// the way a shader samples it (texture coordinates 0..1, clamp addressing,
// point or bilinear), and the stores of float results into UNORM targets.
#include <cstdint>

#include "platform/gpu/device.h"

namespace host {

struct Rgb {
  float r = 0, g = 0, b = 0;
};

class TexelSource {
 public:
  // A B8G8R8A8 or R16G16B16A16_FLOAT texture.
  explicit TexelSource(platform::gpu::Texture2D* texture);

  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  // The texel at (x, y), clamped to the texture.
  Rgb Fetch(int x, int y) const;
  Rgb Point(float u, float v) const;
  Rgb Linear(float u, float v) const;

 private:
  const uint8_t* data_ = nullptr;
  uint32_t pitch_ = 0;
  uint32_t width_ = 0, height_ = 0;
  bool half_ = false;
};

// Texture coordinate of the centre of pixel i of n, as the full-screen triangle interpolates it.
inline float PixelCentre(uint32_t i, uint32_t n) { return (static_cast<float>(i) + 0.5f) / static_cast<float>(n); }

inline float Saturate(float v) { return v < 0.f ? 0.f : (v > 1.f ? 1.f : v); }
inline uint8_t ToUnorm8(float v) { return static_cast<uint8_t>(Saturate(v) * 255.f + 0.5f); }
inline uint16_t ToUnorm16(float v) { return static_cast<uint16_t>(Saturate(v) * 65535.f + 0.5f); }

// A default-usage, single-sample 2D texture of one mip level and one slice.
std::shared_ptr<platform::gpu::Texture2D> MakePassTexture(platform::gpu::Device* device, uint32_t width,
                                                          uint32_t height, platform::gpu::Format format,
                                                          uint32_t bindFlags);

// Writes B8G8R8A8 pixels (alpha 1) of a width x height target from a pixel stage.
template <typename Stage>
void RunBgraStage(platform::gpu::Texture2D* target, uint32_t width, uint32_t height, Stage&& stage) {
  platform::gpu::MappedSubresource out = platform::gpu::RawAccess(target);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = out.data + size_t{out.rowPitch} * y;
    for (uint32_t x = 0; x < width; ++x) {
      Rgb c = stage(x, y);
      row[4 * x + 0] = ToUnorm8(c.b);
      row[4 * x + 1] = ToUnorm8(c.g);
      row[4 * x + 2] = ToUnorm8(c.r);
      row[4 * x + 3] = 255;
    }
  }
}

}  // namespace host
