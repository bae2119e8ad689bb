/*
 * Reads texels as floats straight from a texture's memory. Point and Linear turn 0..1 coordinates
 * into texel indices and both go through Fetch, which clamps the indices and decodes the format.
 * The object keeps a raw pointer, so the texture has to outlive it.
 */
#include "host/cast/gpu/filters/texel_source.h"

#include <algorithm>
#include <cmath>

namespace host {

using namespace platform::gpu;

TexelSource::TexelSource(Texture2D* texture) {
  MappedSubresource m = RawAccess(texture);
  data_ = m.data;
  pitch_ = m.rowPitch;
  width_ = texture->Desc().width;
  height_ = texture->Desc().height;
  // Every other format is read as four bytes per texel in blue, green, red order.
  half_ = texture->Desc().format == FORMAT_R16G16B16A16_FLOAT;
}

Rgb TexelSource::Fetch(int x, int y) const {
  x = std::clamp(x, 0, static_cast<int>(width_) - 1);
  y = std::clamp(y, 0, static_cast<int>(height_) - 1);
  const uint8_t* p = data_ + size_t{pitch_} * static_cast<uint32_t>(y);
  if (half_) {
    const uint8_t* q = p + 8 * static_cast<size_t>(x);
    auto h = [q](int i) { return HalfToFloat(static_cast<uint16_t>(q[2 * i] | (q[2 * i + 1] << 8))); };
    return {h(0), h(1), h(2)};
  }
  const uint8_t* q = p + 4 * static_cast<size_t>(x);
  return {q[2] / 255.f, q[1] / 255.f, q[0] / 255.f};
}

Rgb TexelSource::Point(float u, float v) const {
  // With width 4, u = 1 gives index 4, which Fetch clamps to 3.
  return Fetch(static_cast<int>(std::floor(u * static_cast<float>(width_))),
               static_cast<int>(std::floor(v * static_cast<float>(height_))));
}

Rgb TexelSource::Linear(float u, float v) const {
  // Texel centres sit at half positions, hence the 0.5: with width 4, u = 0.5 gives a = 1.5, an
  // equal mix of texels 1 and 2. At u = 0, a is -0.5 and both neighbours clamp to texel 0.
  float a = u * static_cast<float>(width_) - 0.5f;
  float b = v * static_cast<float>(height_) - 0.5f;
  float fa = std::floor(a), fb = std::floor(b);
  int x0 = static_cast<int>(fa), y0 = static_cast<int>(fb);
  float wx = a - fa, wy = b - fb;
  Rgb c00 = Fetch(x0, y0), c10 = Fetch(x0 + 1, y0), c01 = Fetch(x0, y0 + 1), c11 = Fetch(x0 + 1, y0 + 1);
  auto mix = [&](float p00, float p10, float p01, float p11) {
    float top = p00 + (p10 - p00) * wx;
    float bottom = p01 + (p11 - p01) * wx;
    return top + (bottom - top) * wy;
  };
  return {mix(c00.r, c10.r, c01.r, c11.r), mix(c00.g, c10.g, c01.g, c11.g), mix(c00.b, c10.b, c01.b, c11.b)};
}

std::shared_ptr<Texture2D> MakePassTexture(Device* device, uint32_t width, uint32_t height, Format format,
                                           uint32_t bindFlags) {
  // Callers get null both for these arguments and for a failed creation.
  if (!device || width == 0 || height == 0) return nullptr;
  TextureDesc d;
  d.width = width;
  d.height = height;
  d.format = format;
  d.bindFlags = bindFlags;
  std::shared_ptr<Texture2D> t;
  if (device->CreateTexture2D(d, nullptr, 0, &t) != platform::S_OK) return nullptr;
  return t;
}

}  // namespace host
