// The capture share's poll lease against polls that arrive while a frame is copied.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "drivers/display/output/capture.h"
#include "platform/gpu/device.h"
#include "platform/wdf/driver_host.h"
#include "tests/support/temp_root.h"

namespace {

namespace gpu = platform::gpu;

class CaptureLease : public TempRootTest {};

TEST_F(CaptureLease, PollDuringACopyKeepsTheCapture) {
  qelvdd::CaptureShare share;
  std::atomic<uint64_t> tick{1000};
  std::atomic<bool> armed{false};
  std::thread poller;
  platform::wdf::HostOptions options;
  // The copy's own tick read starts a poll on another thread and gives it time to run
  // before the copy checks its lease; every read after that sees a later tick.
  options.tickMs = [&]() -> uint64_t {
    if (!armed.exchange(false)) return ++tick;
    const uint64_t mine = tick.load();
    poller = std::thread([&] {
      platform::vdd::VddCaptureInfo info{};
      share.Get(&info);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return mine;
  };
  platform::wdf::DriverHost host(options);

  gpu::AdapterDesc1 adapter;
  ASSERT_EQ(platform::S_OK, gpu::EnumAdapters1(0, &adapter));
  qelvdd::RenderDeviceCache cache;
  auto device = cache.Get(adapter.luid);
  ASSERT_NE(nullptr, device);
  gpu::TextureDesc desc;
  desc.width = 64;
  desc.height = 32;
  desc.format = gpu::FORMAT_B8G8R8A8_UNORM;
  desc.bindFlags = gpu::kBindRenderTarget;
  std::shared_ptr<gpu::Texture2D> surface;
  ASSERT_EQ(platform::S_OK, device->device->CreateTexture2D(desc, nullptr, 0, &surface));

  ASSERT_EQ(STATUS_SUCCESS, share.Start());
  armed = true;
  share.CopyFrame(device, surface.get());
  ASSERT_TRUE(poller.joinable());
  poller.join();
  EXPECT_TRUE(share.On());
  platform::vdd::VddCaptureInfo info{};
  share.Get(&info);
  EXPECT_EQ(platform::vdd::kCaptureReady, info.state);
  EXPECT_EQ(1u, info.frames);
  share.End();
}

}  // namespace
