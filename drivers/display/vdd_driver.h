#pragma once
// The display driver: entry, device and adapter set-up, the virtual monitor,
// the display lease and the control-request handlers.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "drivers/display/output/capture.h"
#include "drivers/display/output/cursor.h"
#include "drivers/display/control/dispatcher.h"
#include "drivers/display/control/edid_store.h"
#include "drivers/display/control/mode_store.h"
#include "drivers/display/output/swap_chain.h"
#include "platform/wdf/iddcx.h"
#include "platform/wdf/wdf.h"

namespace qelvdd {

// Stores that live from driver load to unload (one per driver host).
struct DriverStores {
  ModeStore modes;
  EdidStore edid;
  RenderDeviceCache renderCache;
  CaptureShare capture;
  CursorShare cursor;
};
// nullptr before the entry ran and after unload.
DriverStores* Stores();

struct DisplayLease {
  std::mutex mu;
  uint32_t leaseMs = 0;
  uint64_t deadline = 0;
  WDFTIMER timer = nullptr;
};

class IndirectDeviceContext {
 public:
  explicit IndirectDeviceContext(WDFDEVICE device) : device_(device) {}
  void StartAdapterInit();
  void AdapterInitFinished(IDDCX_ADAPTER adapter, NTSTATUS status);
  void RenewLease();
  void LeaseTick();
  void StopLease();

  NTSTATUS Plug();
  NTSTATUS Unplug();
  NTSTATUS SetModes(const platform::vdd::VddModeListRequest& req);
  NTSTATUS SetRenderAdapter(const platform::vdd::VddRenderAdapterRequest& req);
  NTSTATUS SetLease(const platform::vdd::VddLeaseRequest& req);
  void GetInfo(platform::vdd::VddInfoReply* reply);
  bool Plugged();

 private:
  NTSTATUS PlugLocked();
  NTSTATUS UnplugLocked();
  bool MonitorPresentLocked();
  void ApplyRenderAdapterLocked();
  bool UpdateModesLive(IDDCX_MONITOR monitor);

  WDFDEVICE device_;
  std::mutex adapterMu_;
  IDDCX_ADAPTER adapter_ = nullptr;
  bool adapterInitStarted_ = false;
  bool adapterReady_ = false;
  IDDCX_MONITOR monitor_ = nullptr;
  bool renderOverride_ = false;
  uint64_t overrideLuid_ = 0;
  bool renderApplied_ = false;
  uint64_t appliedLuid_ = 0;
  DisplayLease lease_;
};

class IndirectMonitorContext {
 public:
  explicit IndirectMonitorContext(IDDCX_MONITOR monitor) : monitor_(monitor) {}
  void Assign(const IDARG_IN_SETSWAPCHAIN* in);
  void Unassign();
  // The monitor object's clean-up.
  void Destroy();

 private:
  std::unique_ptr<SwapChainWorker> TakeWorker();
  IDDCX_MONITOR monitor_;
  std::mutex mu_;
  std::unique_ptr<SwapChainWorker> worker_;
};

struct IndirectDeviceContextWrapper {
  IndirectDeviceContext* context;
};
struct IndirectMonitorContextWrapper {
  IndirectMonitorContext* context;
};
WDF_DECLARE_CONTEXT_TYPE(IndirectDeviceContextWrapper)
WDF_DECLARE_CONTEXT_TYPE(IndirectMonitorContextWrapper)

// A usable render adapter: render supported, neither software nor indirect display.
bool IsUsableRenderAdapter(uint64_t luid);
// The usable hardware adapter with the most dedicated memory; 0 when none.
uint64_t PickRenderAdapter();

}  // namespace qelvdd

NTSTATUS VddDriverEntry(PDRIVER_OBJECT driverObject, const char* registryPath);
NTSTATUS VddEvtDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT init);
void VddEvtDeviceIoControl(WDFDEVICE device, WDFREQUEST request, size_t outputBufferLength, size_t inputBufferLength,
                           ULONG ioControlCode);
