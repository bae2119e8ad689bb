/*
 * Runs the frame loop of a swap chain and settles who deletes it. Start fills in the swap chain,
 * device and surface event before the thread begins, so Run reads them without a lock. The
 * destructor signals terminate_ and waits for the thread; Run deletes the swap chain as its last
 * act unless deleteOnExit_ was cleared by then.
 */
#include "drivers/display/output/swap_chain.h"

#include "drivers/display/driver_state.h"
#include "drivers/display/vdd_driver.h"
#include "platform/process/thread_priority.h"

namespace qelvdd {

std::unique_ptr<SwapChainWorker> SwapChainWorker::Start(IDDCX_SWAPCHAIN swapChain,
                                                        std::shared_ptr<RenderDevice> device, HANDLE nextSurface) {
  std::unique_ptr<SwapChainWorker> w(new SwapChainWorker());
  w->swapChain_ = swapChain;
  w->device_ = std::move(device);
  w->nextSurface_ = nextSurface;
  try {
    // The thread holds a bare pointer, which stays valid because the destructor joins before the
    // members go away.
    w->thread_ = std::thread([p = w.get()] { p->Run(); });
  } catch (const std::system_error&) {
    w->deleteOnExit_ = false;  // the caller deletes it
    return nullptr;
  }
  return w;
}

SwapChainWorker::~SwapChainWorker() {
  terminate_.Set();
  // Once a thread has run, Run has already dealt with the swap chain, and deleting it here too
  // would delete it twice.
  if (thread_.joinable()) {
    thread_.join();
  } else if (deleteOnExit_ && swapChain_) {
    WdfObjectDelete(swapChain_);
  }
}

void SwapChainWorker::Run() {
  Counters& c = Driver().counters;
  // The multimedia "Distribution" task's place: above the desktop's other work.
  const platform::process::PriorityGrant grant =
      platform::process::SetCurrentThreadPriority(platform::process::ThreadPriority::Highest);
  Trace().Write("SwapChainWorkerPriority", platform::trace::kInformation,
                {Bool("Raised", grant.kind != platform::process::PriorityGrant::None), {"How", grant.text, false}});
  IDARG_IN_SWAPCHAINSETDEVICE set{device_->device.get()};
  HRESULT hr = IddCxSwapChainSetDevice(swapChain_, &set);
  if (platform::Failed(hr)) {
    c.setDeviceFailed++;
    // Other failures leave the cache as it is.
    if (device_->device->GetDeviceRemovedReason() != platform::S_OK) Stores()->renderCache.Drop(device_);
  } else {
    const bool modes2 = Driver().modes2;
    for (;;) {
      // Checked on every turn, so that unassigning never waits for frames to stop.
      if (terminate_.TryConsume()) break;
      std::shared_ptr<platform::gpu::Texture2D> surface;
      if (modes2) {
        IDARG_IN_RELEASEANDACQUIREBUFFER2 in{sizeof(IDARG_IN_RELEASEANDACQUIREBUFFER2), false};
        IDARG_OUT_RELEASEANDACQUIREBUFFER2 out{};
        hr = IddCxSwapChainReleaseAndAcquireBuffer2(swapChain_, &in, &out);
        surface = std::move(out.MetaData.pSurface);
      } else {
        IDARG_OUT_RELEASEANDACQUIREBUFFER out{};
        hr = IddCxSwapChainReleaseAndAcquireBuffer(swapChain_, &out);
        surface = std::move(out.MetaData.pSurface);
      }
      if (hr == platform::E_PENDING) {
        // No frame yet: a new surface or 16 ms passing leads to another acquire, while terminate_
        // or a failed wait ends the loop.
        uint32_t r = platform::WaitAny({nextSurface_, &terminate_}, 16);
        if (r == platform::WAIT_OBJECT_0 || r == platform::WAIT_TIMEOUT) continue;
        break;
      }
      if (platform::Failed(hr)) {
        c.acquireFailed++;
        break;
      }
      Stores()->capture.CopyFrame(device_, surface.get());
      // Our reference must go before the frame is reported finished, because the system then takes
      // the surface back.
      surface.reset();
      if (platform::Failed(IddCxSwapChainFinishedProcessingFrame(swapChain_))) break;
    }
  }
  if (deleteOnExit_) WdfObjectDelete(swapChain_);
}

}  // namespace qelvdd
