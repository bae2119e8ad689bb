/*
 * Tests derive from the fixture to get a fresh device and its immediate context, then build
 * textures with Desc and Make and inspect them with At and All. The helpers reach texture memory
 * through RawAccess, so no staging copy is needed to fill or check a texture.
 */
#pragma once
// A software GPU device in a private system root, and small texture helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/gpu/device.h"
#include "tests/support/temp_root.h"

namespace gpu_test {

using namespace platform::gpu;

// CPU access and bind flags follow from the usage: staging is readable, dynamic is writable, and
// default can be sampled and rendered to.
inline TextureDesc Desc(uint32_t w, uint32_t h, Format f, Usage u = Usage::Default, uint32_t misc = 0) {
  TextureDesc d;
  d.width = w;
  d.height = h;
  d.format = f;
  d.usage = u;
  if (u == Usage::Staging) d.cpuAccessFlags = kCpuAccessRead;
  if (u == Usage::Dynamic) d.cpuAccessFlags = kCpuAccessWrite;
  if (u == Usage::Default) d.bindFlags = kBindShaderResource | kBindRenderTarget;
  d.miscFlags = misc;
  return d;
}

class GpuFixture : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    // A failed assertion returns from SetUp here, so the null device is not dereferenced on the
    // next line.
    ASSERT_EQ(CreateDevice(0, 0, &dev_), platform::S_OK);
    ctx_ = dev_->ImmediateContext();
  }
  void TearDown() override {
    // The context is a raw pointer obtained from the device, so it is dropped before the device is
    // released.
    ctx_ = nullptr;
    dev_.reset();
    TempRootTest::TearDown();
  }

  // A texture whose bytes all hold fill.
  std::shared_ptr<Texture2D> Make(const TextureDesc& d, uint8_t fill = 0, Device* on = nullptr) {
    Device* dev = on ? on : dev_.get();
    std::shared_ptr<Texture2D> t;
    EXPECT_EQ(dev->CreateTexture2D(d, nullptr, 0, &t), platform::S_OK);
    if (!t) return t;
    for (uint32_t s = 0; s < d.arraySize; ++s) {
      MappedSubresource m = RawAccess(t.get(), s);
      // This fills whole rows including any pitch padding. Widening to size_t keeps the product
      // out of 32-bit arithmetic.
      std::memset(m.data, fill, size_t{m.rowPitch} * Rows(d));
    }
    return t;
  }
  static uint32_t Rows(const TextureDesc& d) {
    // The 4:2:0 formats store a half-height chroma plane below the luma plane, so a height of 4
    // gives 6 rows.
    return d.format == FORMAT_NV12 || d.format == FORMAT_P010 ? d.height * 3 / 2 : d.height;
  }
  static uint8_t At(Texture2D* t, uint32_t row, uint32_t byte, uint32_t sub = 0) {
    MappedSubresource m = RawAccess(t, sub);
    return m.data[size_t{row} * m.rowPitch + byte];
  }
  // True when every pixel byte of the texture holds v.
  static bool All(Texture2D* t, uint8_t v) {
    const TextureDesc& d = t->Desc();
    // Only pixel bytes are compared, since padding up to rowPitch has no defined content after a
    // copy. At width 8, NV12 has 8 bytes per row and P010 has 16.
    const uint32_t rowBytes = d.format == FORMAT_NV12   ? d.width
                              : d.format == FORMAT_P010 ? d.width * 2
                                                        : d.width * BytesPerPixel(d.format);
    for (uint32_t s = 0; s < d.arraySize; ++s) {
      MappedSubresource m = RawAccess(t, s);
      for (uint32_t r = 0; r < Rows(d); ++r)
        for (uint32_t b = 0; b < rowBytes; ++b)
          if (m.data[size_t{r} * m.rowPitch + b] != v) return false;
    }
    return true;
  }

  std::shared_ptr<Device> dev_;
  DeviceContext* ctx_ = nullptr;
};

}  // namespace gpu_test
