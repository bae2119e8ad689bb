// The swap-chain worker on a swap chain of a small test driver, so the test decides when the
// worker is stopped and how frames arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "drivers/display/output/capture.h"
#include "drivers/display/output/swap_chain.h"
#include "drivers/display/vdd_driver.h"
#include "platform/display/topology.h"
#include "platform/wdf/driver_host.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"
#include "tests/wdf/idd_driver.h"

namespace {

using platform::wdf::DriverHost;
using platform::wdf::HostOptions;

const GUID kContainer{0xA1B2C3D4, 0x3333, 0x4444, {1, 2, 3, 4, 5, 6, 7, 8}};

std::vector<uint8_t> Edid() {
  std::vector<uint8_t> e(128, 0);
  const uint8_t header[8] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  std::copy(header, header + 8, e.begin());
  e[8] = 0x44;
  e[9] = 0xAC;
  return e;
}

bool WaitUntil(const std::function<bool()>& done) { return testing_support::WaitFor(done, 20000); }

class SwapChainWorkerTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    idd_driver::Reset();
    platform::display::EnsureDefault();
  }
};

// A frame is ready at every acquisition: the worker never waits for one, and still stops when
// told, because it checks for the stop on every turn.
TEST_F(SwapChainWorkerTest, StopsWhileAFrameIsAlwaysReady) {
  std::atomic<bool> flood{false};
  DriverHost* current = nullptr;
  const auto testThread = std::this_thread::get_id();
  HostOptions options;
  options.compositor = false;
  // The worker reads the clock while it copies a frame: the next frame is presented then.
  options.tickMs = [&] {
    thread_local bool presenting = false;
    if (flood && !presenting && std::this_thread::get_id() != testThread) {
      presenting = true;
      current->PresentFrame();
      presenting = false;
    }
    return uint64_t{1000};
  };
  DriverHost host(options);
  current = &host;
  std::string error;
  ASSERT_TRUE(host.LoadEntry(VddDriverEntry, "QelVDD", &error)) << error;  // the driver's stores
  ASSERT_TRUE(host.LoadEntry(idd_driver::Entry, "IddTest", &error)) << error;
  ASSERT_EQ(host.AddDevice("ROOT\\DISPLAY\\0000", "IddTest", ""), STATUS_SUCCESS);
  ASSERT_TRUE(idd_driver::S().WaitFor([] { return idd_driver::S().initFinished; }));
  IDDCX_MONITOR monitor = nullptr;
  IDARG_OUT_MONITORARRIVAL arrival{};
  ASSERT_EQ(idd_driver::Plug(Edid(), kContainer, &monitor, &arrival), STATUS_SUCCESS);
  ASSERT_TRUE(idd_driver::S().WaitFor([] { return idd_driver::S().swapChain != nullptr; }));

  auto device = qelvdd::Stores()->renderCache.Get(LuidToU64(idd_driver::S().renderLuid));
  ASSERT_NE(device, nullptr);
  auto worker = qelvdd::SwapChainWorker::Start(idd_driver::S().swapChain, device, idd_driver::S().nextSurface);
  ASSERT_NE(worker, nullptr);
  worker->KeepSwapChain();
  flood = true;
  ASSERT_TRUE(WaitUntil([&] { return host.PresentFrame(); }));
  ASSERT_TRUE(WaitUntil([&] { return host.FramesProcessed() > 3; }));

  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    worker.reset();
    stopped = true;
  });
  const bool quick = WaitUntil([&] { return stopped.load(); });
  flood = false;  // lets a worker that stops only while waiting for a frame end
  stop.join();
  EXPECT_TRUE(quick) << "the worker ran on while frames kept coming";
}

}  // namespace
