#pragma once
// The class extension's objects, shared by its adapter and monitor halves.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/wdf/framework_internal.h"

namespace platform::wdf::internal {

struct AdapterState : ObjectState {
  WDFDEVICE device = nullptr;
  IDDCX_ADAPTER_CAPS caps{};
  std::mutex mutex;
  bool renderSet = false;
  uint64_t renderLuid = 0;
  uint64_t osLuid = 0;  // the system's LUID of this indirect display adapter
  std::thread initThread;  // runs EvtIddCxAdapterInitFinished

  void Teardown(WDFOBJECT self) override;
};

// The client configuration of the device an object belongs to; null when none.
const IDD_CX_CLIENT_CONFIG* ClientConfigOf(WDFOBJECT object);
uint64_t OsAdapterLuidOf(WDFOBJECT adapter);

}  // namespace platform::wdf::internal
