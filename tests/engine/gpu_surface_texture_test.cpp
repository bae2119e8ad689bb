// GPU-surface textures: the view opens the surface by its legacy shared handle and copies
// it out as RGBA; unregistering waits for a copy running on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "engine/textures.h"
#include "platform/gpu/device.h"
#include "tests/support/temp_root.h"

using namespace engine;
namespace gpu = platform::gpu;

namespace {

class GpuSurfaceTextureTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    ASSERT_EQ(gpu::CreateDevice(0, gpu::kCreateBgraSupport, &dev_), platform::S_OK);
  }
  // A shared BGRA surface whose pixel (x, y) is (B, G, R, A) = (x, y, 200, 255).
  std::shared_ptr<gpu::Texture2D> Surface(uint32_t w, uint32_t h, void** handle) {
    gpu::TextureDesc d;
    d.width = w;
    d.height = h;
    d.format = gpu::FORMAT_B8G8R8A8_UNORM;
    d.bindFlags = gpu::kBindRenderTarget | gpu::kBindShaderResource;
    d.miscFlags = gpu::kMiscShared;
    std::vector<uint8_t> px(size_t{w} * h * 4);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t* p = &px[(size_t{y} * w + x) * 4];
        p[0] = static_cast<uint8_t>(x);
        p[1] = static_cast<uint8_t>(y);
        p[2] = 200;
        p[3] = 255;
      }
    std::shared_ptr<gpu::Texture2D> t;
    EXPECT_EQ(dev_->CreateTexture2D(d, px.data(), 0, &t), platform::S_OK);
    if (t) {
      EXPECT_EQ(t->GetSharedHandle(handle), platform::S_OK);
    }
    return t;
  }
  std::shared_ptr<gpu::Device> dev_;
};

TEST_F(GpuSurfaceTextureTest, CopiesTheVisiblePartAsRgba) {
  TextureRegistrar textures;
  EXPECT_EQ(textures.RegisterGpuSurfaceTexture({}), -1);
  void* handle = nullptr;
  auto surface = Surface(6, 4, &handle);
  GpuSurfaceDescriptor desc;
  desc.handle = handle;
  desc.width = 6;
  desc.height = 4;
  desc.visibleWidth = 5;
  desc.visibleHeight = 3;
  int released = 0;
  desc.releaseContext = &released;
  desc.releaseCallback = [](void* c) { ++*static_cast<int*>(c); };
  bool none = true;
  size_t askedW = 0, askedH = 0;
  const int64_t id = textures.RegisterGpuSurfaceTexture([&](size_t w, size_t h) -> const GpuSurfaceDescriptor* {
    askedW = w;
    askedH = h;
    return none ? nullptr : &desc;
  });
  ASSERT_GT(id, 0);

  std::vector<uint8_t> out;
  size_t w = 0, h = 0;
  EXPECT_FALSE(textures.CopyPixels(id, 640, 480, &out, &w, &h));  // nothing published yet
  EXPECT_EQ(askedW, 640u);
  EXPECT_EQ(askedH, 480u);
  none = false;
  ASSERT_TRUE(textures.CopyPixels(id, 640, 480, &out, &w, &h));
  EXPECT_EQ(released, 1);
  ASSERT_EQ(w, 5u);
  ASSERT_EQ(h, 3u);
  ASSERT_EQ(out.size(), 5u * 3 * 4);
  const uint8_t* last = &out[(2 * 5 + 4) * 4];
  EXPECT_EQ(last[0], 200);  // R
  EXPECT_EQ(last[1], 2);    // G = y
  EXPECT_EQ(last[2], 4);    // B = x
  EXPECT_EQ(last[3], 255);

  // A surface already released (a stale handle) copies nothing.
  surface.reset();
  EXPECT_FALSE(textures.CopyPixels(id, 640, 480, &out, &w, &h));
  EXPECT_TRUE(textures.MarkTextureFrameAvailable(id));
  EXPECT_EQ(textures.FramesAvailable(id), 1u);
  textures.UnregisterTexture(id);
  EXPECT_FALSE(textures.MarkTextureFrameAvailable(id));
}

// The receiver destroys what the callback reads right after unregistering: unregistering must
// not return while the callback runs on the view's thread.
TEST_F(GpuSurfaceTextureTest, UnregisterWaitsForARunningCallback) {
  TextureRegistrar textures;
  void* handle = nullptr;
  auto surface = Surface(4, 4, &handle);
  auto state = std::make_unique<GpuSurfaceDescriptor>();
  state->handle = handle;
  state->width = state->height = 4;
  std::atomic<GpuSurfaceDescriptor*> owned{state.get()};
  std::promise<void> entered, leave;
  auto leaveNow = leave.get_future().share();
  std::atomic<bool> first{true};
  const int64_t id = textures.RegisterGpuSurfaceTexture([&](size_t, size_t) -> const GpuSurfaceDescriptor* {
    if (first.exchange(false)) {
      entered.set_value();
      leaveNow.wait();
    }
    return owned.load();  // the plugin's object: must still be alive here
  });

  std::atomic<bool> copied{false};
  std::thread view([&] {
    std::vector<uint8_t> out;
    size_t w = 0, h = 0;
    copied = textures.CopyPixels(id, 4, 4, &out, &w, &h);
  });
  entered.get_future().wait();
  std::atomic<bool> gone{false};
  auto unregister = std::async(std::launch::async, [&] { textures.UnregisterTexture(id, [&] { gone = true; }); });
  EXPECT_EQ(unregister.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "returned while the callback ran";
  EXPECT_FALSE(gone);
  leave.set_value();
  unregister.get();
  EXPECT_TRUE(gone);
  // Now the plugin may destroy what the callback read.
  owned = nullptr;
  state.reset();
  view.join();
  EXPECT_TRUE(copied);
}

// A callback that unregisters its own texture (same thread) does not wait for itself.
TEST_F(GpuSurfaceTextureTest, CallbackMayUnregisterItsOwnTexture) {
  TextureRegistrar textures;
  void* handle = nullptr;
  auto surface = Surface(2, 2, &handle);
  GpuSurfaceDescriptor desc;
  desc.handle = handle;
  desc.width = desc.height = 2;
  int64_t id = -1;
  bool gone = false, goneInCallback = true;
  id = textures.RegisterGpuSurfaceTexture([&](size_t, size_t) -> const GpuSurfaceDescriptor* {
    textures.UnregisterTexture(id, [&] { gone = true; });
    goneInCallback = gone;
    return &desc;
  });
  std::vector<uint8_t> out;
  size_t w = 0, h = 0;
  EXPECT_TRUE(textures.CopyPixels(id, 2, 2, &out, &w, &h));
  EXPECT_FALSE(goneInCallback);
  EXPECT_TRUE(gone);
  EXPECT_FALSE(textures.CopyPixels(id, 2, 2, &out, &w, &h));
}

}  // namespace
