// The class extension's version, device set-up and adapter.
#include <atomic>
#include <cstring>

#include "platform/wdf/driver_host.h"
#include "platform/wdf/iddcx_internal.h"

using namespace platform::wdf::internal;

namespace platform::wdf::internal {

IDDCX_EXTENSION_INFO RunningExtension() {
  return CurrentOptions().extension;
}

// Takes the device itself or an object below it, since DeviceOf finds the device first. The
// pointer leads into the device's state and must not outlive it.
const IDD_CX_CLIENT_CONFIG* ClientConfigOf(WDFOBJECT object) {
  auto* ds = StateOf<DeviceState>(DeviceOf(object), ObjectKind::Device);
  return ds && ds->hasIddConfig ? &ds->idd : nullptr;
}

uint64_t OsAdapterLuidOf(WDFOBJECT adapter) {
  auto* as = StateOf<AdapterState>(adapter, ObjectKind::Adapter);
  return as ? as->osLuid : 0;
}

void AdapterState::Teardown(WDFOBJECT) {
  if (initThread.joinable()) {
    // A thread cannot join itself, and a std::thread destroyed while joinable ends the process, so
    // this case hands the thread over.
    if (initThread.get_id() == std::this_thread::get_id())
      AdoptThread(std::move(initThread));  // deleted from its own completion callback
    else
      initThread.join();
  }
}

}  // namespace platform::wdf::internal

const IDDCX_EXTENSION_INFO& IddCxRunningExtension() {
  // The options are returned by value, so the reference needs a home: one per thread, overwritten
  // by that thread's next call. Copy the value to keep it.
  thread_local IDDCX_EXTENSION_INFO info;
  info = RunningExtension();
  return info;
}

bool IddCxFunctionAvailable(IDDCX_FUNCTION f) {
  return static_cast<uint32_t>(f) < RunningExtension().FunctionCount;
}

NTSTATUS IddCxGetVersion(IDARG_OUT_GETVERSION* out) {
  if (!IddCxFunctionAvailable(IDDCX_FUNCTION::IddCxGetVersion)) return STATUS_NOT_SUPPORTED;
  if (!out) return STATUS_INVALID_PARAMETER;
  out->IddCxVersion = RunningExtension().Version;
  return STATUS_SUCCESS;
}

NTSTATUS IddCxDeviceInitConfig(PWDFDEVICE_INIT init, const IDD_CX_CLIENT_CONFIG* config) {
  if (!init || !config || config->Size == 0) return STATUS_INVALID_PARAMETER;
  const IDDCX_EXTENSION_INFO ext = RunningExtension();
  // An older extension knows only its own, smaller structure.
  if (ext.Version < IDDCX_VERSION_1_10 && config->Size > ext.ClientConfigSize) return STATUS_INVALID_PARAMETER;
  if (config->Size > IDD_CX_CLIENT_CONFIG_SIZE_1_10) return STATUS_INVALID_PARAMETER;
  // Copied, so the caller's structure need not live on; the callbacks it points to must.
  init->idd = *config;
  init->hasIddConfig = true;
  return STATUS_SUCCESS;
}

NTSTATUS IddCxDeviceInitialize(WDFDEVICE device) {
  auto* ds = StateOf<DeviceState>(device, ObjectKind::Device);
  // Nothing is set up here; the call confirms that the device carries a configuration.
  if (!ds || !ds->hasIddConfig) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

NTSTATUS IddCxAdapterInitAsync(const IDARG_IN_ADAPTER_INIT* in, IDARG_OUT_ADAPTER_INIT* out) {
  if (!IddCxFunctionAvailable(IDDCX_FUNCTION::IddCxAdapterInitAsync)) return STATUS_NOT_SUPPORTED;
  if (!in || !out || !in->pCaps) return STATUS_INVALID_PARAMETER;
  out->AdapterObject = nullptr;
  const IDD_CX_CLIENT_CONFIG* config = ClientConfigOf(in->WdfDevice);
  // ClientConfigOf also accepts a device's child, so the comparison insists on the device itself.
  if (!config || DeviceOf(in->WdfDevice) != in->WdfDevice) return STATUS_INVALID_PARAMETER;
  // Connector indexes must lie below this number, so with zero no monitor could be created.
  if (in->pCaps->MaxMonitorsSupported == 0) return STATUS_INVALID_PARAMETER;
  auto state = std::make_unique<AdapterState>();
  AdapterState* as = state.get();
  as->device = in->WdfDevice;
  // A shallow copy: the diagnostics' names and versions still point to the caller's memory.
  as->caps = *in->pCaps;
  static std::atomic<uint32_t> nextLuid{0x1D000};
  as->osLuid = nextLuid.fetch_add(1);
  IDDCX_ADAPTER adapter = CreateObject(ObjectKind::Adapter, in->WdfDevice, in->ObjectAttributes, std::move(state));
  out->AdapterObject = adapter;
  // An injected failure does not fail this call; it reaches the driver as AdapterInitStatus in the
  // callback.
  const NTSTATUS status = CurrentOptions().adapterInitStatus;
  auto* finished = config->EvtIddCxAdapterInitFinished;
  // The system completes the initialisation on a thread of its own.
  as->initThread = std::thread([adapter, finished, status] {
    IDARG_IN_ADAPTER_INIT_FINISHED arg{status};
    if (finished) finished(adapter, &arg);
  });
  return STATUS_SUCCESS;
}

void IddCxAdapterSetRenderAdapter(IDDCX_ADAPTER adapter, const IDARG_IN_ADAPTERSETRENDERADAPTER* in) {
  if (!IddCxFunctionAvailable(IDDCX_FUNCTION::IddCxAdapterSetRenderAdapter) || !in) return;
  auto* as = StateOf<AdapterState>(adapter, ObjectKind::Adapter);
  if (!as) return;
  std::lock_guard lock(as->mutex);
  // Later swap chains are made for this LUID; one already assigned keeps its own. A LUID of zero
  // counts as no choice.
  as->renderSet = true;
  as->renderLuid = LuidToU64(in->PreferredRenderAdapter);
}
