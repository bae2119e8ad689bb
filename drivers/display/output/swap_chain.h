#pragma once
// Drains one assigned swap chain on its own thread: sets the render device,
// acquires every presented frame, hands it to the capture share and reports
// it processed.
#include <atomic>
#include <memory>
#include <thread>

#include "drivers/display/output/capture.h"
#include "platform/sync/event.h"
#include "platform/wdf/iddcx.h"

namespace qelvdd {

class SwapChainWorker {
 public:
  // nullptr when the worker cannot be started (the caller deletes the swap chain).
  static std::unique_ptr<SwapChainWorker> Start(IDDCX_SWAPCHAIN swapChain, std::shared_ptr<RenderDevice> device,
                                                HANDLE nextSurface);
  // Ends the thread; deletes the swap chain when deleteOnExit is still set.
  ~SwapChainWorker();
  // The monitor is going away: the system removes the swap chain itself.
  void KeepSwapChain() { deleteOnExit_ = false; }

 private:
  SwapChainWorker() : terminate_(false, false) {}
  void Run();
  IDDCX_SWAPCHAIN swapChain_ = nullptr;
  std::shared_ptr<RenderDevice> device_;
  HANDLE nextSurface_ = nullptr;
  std::atomic<bool> deleteOnExit_{true};
  platform::Event terminate_;
  std::thread thread_;
};

}  // namespace qelvdd
