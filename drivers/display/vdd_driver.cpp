/*
 * Connects the system's display framework to a single virtual monitor, from driver load to unload.
 * VddDriverEntry creates the shared stores, VddEvtDeviceAdd registers the callbacks and attaches a
 * context to the device, and power-up starts the adapter, whose successful completion makes
 * plugging possible. Control requests pass through DeviceHandlers to that context or to the
 * stores. adapterMu_ guards the adapter and monitor state and lease_.mu the lease; the device
 * methods ending in Locked expect adapterMu_ to be held. Monitor cleanup runs without that lock
 * and reports through the atomic g_currentMonitor instead.
 */
#include "drivers/display/vdd_driver.h"

#include <random>

#include "drivers/display/driver_state.h"

using namespace qelvdd;
using namespace platform::vdd;
using platform::trace::kError;
using platform::trace::kInformation;
using platform::trace::kWarning;
namespace gpu = platform::gpu;

namespace qelvdd {
namespace {

// Lives from VddDriverEntry until EvtDriverUnload, or until driver creation fails. Stores() hands
// out the bare pointer, so nobody may keep it past unload.
std::unique_ptr<DriverStores> g_stores;
// The monitor the system currently knows. Plugging sets it, and unplugging or the monitor's own
// cleanup clears it; MonitorPresentLocked compares it with monitor_ to notice a monitor that went
// away by itself.
std::atomic<IDDCX_MONITOR> g_currentMonitor{nullptr};
// The device's context, for callbacks that may arrive before the adapter's context is filled in.
std::atomic<IndirectDeviceContext*> g_device{nullptr};

constexpr GUID kDeviceInterfaceGuid = {0xA422AA4F, 0x6F1E, 0x49C2, {0xA4, 0x15, 0xF6, 0x4C, 0x47, 0xAC, 0x6E, 0x87}};
// Stands as the last adapter-init result between the asynchronous call and its completion, so
// GET_INFO can tell "still running" from a final status.
constexpr uint32_t kPendingStatus = 0x103;

// Builds a random version 4 GUID: the top four bits of Data3 become 4 and the top two bits of
// Data4[0] become binary 10. For example, a random 0xABCD for Data3 turns into 0x4BCD, and 0xFF
// for Data4[0] into 0xBF.
GUID RandomGuid() {
  std::random_device rd;
  GUID g;
  g.Data1 = rd();
  uint32_t v = rd();
  g.Data2 = uint16_t(v);
  g.Data3 = uint16_t(((v >> 16) & 0x0FFF) | 0x4000);
  for (int i = 0; i < 8; i += 4) {
    uint32_t r = rd();
    for (int j = 0; j < 4; ++j) g.Data4[i + j] = uint8_t(r >> (8 * j));
  }
  g.Data4[0] = uint8_t((g.Data4[0] & 0x3F) | 0x80);
  return g;
}

// Color mode 1 alone counts as HDR here; the mode callbacks and the live mode update both ask
// this, so they describe the modes alike.
bool HdrColor() { return Driver().color.load() == 1; }

IndirectDeviceContext* DeviceContextOf(WDFOBJECT object) {
  auto* w = WdfObjectGet_IndirectDeviceContextWrapper(object);
  return w ? w->context : nullptr;
}

IndirectMonitorContext* MonitorContextOf(WDFOBJECT object) {
  auto* w = WdfObjectGet_IndirectMonitorContextWrapper(object);
  return w ? w->context : nullptr;
}

// ---- framework callbacks ----

void EvtDriverUnload(WDFDRIVER) {
  // The cursor thread and the capture end before the render devices are cleared, and the stores
  // themselves go last. Tracing stays registered until everything that might still write to it has
  // stopped.
  if (g_stores) {
    g_stores->cursor.Stop();
    g_stores->capture.End();
    g_stores->renderCache.Clear();
    g_stores->cursor.CloseHardwareEvent();
  }
  g_stores.reset();
  Trace().Unregister();
}

void EvtDeviceCleanup(WDFOBJECT device) {
  auto* w = WdfObjectGet_IndirectDeviceContextWrapper(device);
  if (!w || !w->context) return;
  // The lease timer's callback uses this context, so the timer is stopped, and a running callback
  // waited for, before the delete.
  w->context->StopLease();
  IndirectDeviceContext* expected = w->context;
  // Cleared only if it still points at this context; a device added in the meantime may have
  // stored its own.
  g_device.compare_exchange_strong(expected, nullptr);
  delete w->context;
  w->context = nullptr;
}

NTSTATUS EvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous) {
  Driver().counters.d0Entry++;
  Trace().Write("D0Entry", kInformation, {U32("PreviousState", previous)});
  IndirectDeviceContext* ctx = DeviceContextOf(device);
  if (!ctx) return STATUS_DEVICE_NOT_READY;
  // A repeated power-up does not start the adapter twice, since StartAdapterInit returns early
  // while an init is running or done. After a failed init it tries again.
  ctx->StartAdapterInit();
  // GetTickCount64 goes on counting while the system sleeps, so without a new deadline a lease
  // could expire right after waking, before its holder had a chance to renew it.
  ctx->RenewLease();
  return STATUS_SUCCESS;
}

NTSTATUS EvtDeviceD0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE target) {
  Driver().counters.d0Exit++;
  Trace().Write("D0Exit", kInformation, {U32("TargetState", target)});
  return STATUS_SUCCESS;
}

NTSTATUS EvtAdapterInitFinished(IDDCX_ADAPTER adapter, const IDARG_IN_ADAPTER_INIT_FINISHED* in) {
  IndirectDeviceContext* ctx = DeviceContextOf(adapter);
  // The adapter's wrapper is filled in only after IddCxAdapterInitAsync returns, and this callback
  // may come sooner; the device's own context serves then.
  if (!ctx) ctx = g_device.load();
  if (ctx) ctx->AdapterInitFinished(adapter, in->AdapterInitStatus);
  return STATUS_SUCCESS;
}

NTSTATUS EvtAdapterCommitModes(IDDCX_ADAPTER, const IDARG_IN_COMMITMODES*) { return STATUS_SUCCESS; }
NTSTATUS EvtAdapterCommitModes2(IDDCX_ADAPTER, const IDARG_IN_COMMITMODES2*) { return STATUS_SUCCESS; }
NTSTATUS EvtSetDefaultHdrMetaData(IDDCX_MONITOR, const IDARG_IN_MONITOR_SET_DEFAULT_HDR_METADATA*) {
  return STATUS_SUCCESS;
}
NTSTATUS EvtSetGammaRamp(IDDCX_MONITOR, const IDARG_IN_SET_GAMMARAMP*) { return STATUS_SUCCESS; }

NTSTATUS EvtQueryTargetInfo(IDDCX_ADAPTER, IDARG_IN_QUERYTARGET_INFO*, IDARG_OUT_QUERYTARGET_INFO* out) {
  out->TargetCaps = IDDCX_TARGET_CAPS_HIGH_COLOR_SPACE | IDDCX_TARGET_CAPS_WIDE_COLOR_SPACE;
  out->DitheringSupport = {};
  out->DitheringSupport.Rgb = IDDCX_BITS_PER_COMPONENT_8 | IDDCX_BITS_PER_COMPONENT_10;
  return STATUS_SUCCESS;
}

// Runs a mode callback against the stores. Failed allocations, likely where mode lists are copied,
// become a status here, because an exception must not unwind into the framework that made the
// call.
template <typename F>
NTSTATUS Guarded(F f) {
  if (!g_stores) return STATUS_DEVICE_NOT_READY;
  try {
    return f(*g_stores);
  } catch (const std::bad_alloc&) {
    return STATUS_NO_MEMORY;
  }
}

NTSTATUS EvtParseMonitorDescription(const IDARG_IN_PARSEMONITORDESCRIPTION* in, IDARG_OUT_PARSEMONITORDESCRIPTION* out) {
  return Guarded([&](DriverStores& s) {
    return ParseDescription(s.modes, in->MonitorModeBufferInputCount, in->pMonitorModes, out);
  });
}

NTSTATUS EvtParseMonitorDescription2(const IDARG_IN_PARSEMONITORDESCRIPTION2* in,
                                     IDARG_OUT_PARSEMONITORDESCRIPTION* out) {
  return Guarded([&](DriverStores& s) {
    return ParseDescription2(s.modes, HdrColor(), in->MonitorModeBufferInputCount, in->pMonitorModes, out);
  });
}

NTSTATUS EvtGetDefaultDescriptionModes(IDDCX_MONITOR, const IDARG_IN_GETDEFAULTDESCRIPTIONMODES* in,
                                       IDARG_OUT_GETDEFAULTDESCRIPTIONMODES* out) {
  return Guarded([&](DriverStores& s) { return DefaultDescriptionModes(s.modes, in, out); });
}

NTSTATUS EvtQueryTargetModes(IDDCX_MONITOR, const IDARG_IN_QUERYTARGETMODES* in, IDARG_OUT_QUERYTARGETMODES* out) {
  return Guarded(
      [&](DriverStores& s) { return QueryTargetModes(s.modes, in->TargetModeBufferInputCount, in->pTargetModes, out); });
}

NTSTATUS EvtQueryTargetModes2(IDDCX_MONITOR, const IDARG_IN_QUERYTARGETMODES2* in, IDARG_OUT_QUERYTARGETMODES* out) {
  return Guarded([&](DriverStores& s) {
    return QueryTargetModes2(s.modes, HdrColor(), in->TargetModeBufferInputCount, in->pTargetModes, out);
  });
}

NTSTATUS EvtAssignSwapChain(IDDCX_MONITOR monitor, const IDARG_IN_SETSWAPCHAIN* in) {
  IndirectMonitorContext* ctx = MonitorContextOf(monitor);
  // With nobody to drain it, the swap chain is deleted at once, and success is still returned, as
  // the assignment has been dealt with.
  if (!ctx || !g_stores) {
    WdfObjectDelete(in->hSwapChain);
    return STATUS_SUCCESS;
  }
  try {
    ctx->Assign(in);
  } catch (const std::bad_alloc&) {
    WdfObjectDelete(in->hSwapChain);
  }
  return STATUS_SUCCESS;
}

NTSTATUS EvtUnassignSwapChain(IDDCX_MONITOR monitor) {
  if (IndirectMonitorContext* ctx = MonitorContextOf(monitor)) ctx->Unassign();
  return STATUS_SUCCESS;
}

void EvtMonitorCleanup(WDFOBJECT monitor) {
  auto* w = WdfObjectGet_IndirectMonitorContextWrapper(monitor);
  // The context is null when PlugLocked deletes a monitor whose context could not be allocated;
  // there is nothing to undo then.
  if (!w || !w->context) return;
  w->context->Destroy();
  delete w->context;
  w->context = nullptr;
}

void EvtLeaseTimer(WDFTIMER timer) {
  if (IndirectDeviceContext* ctx = DeviceContextOf(WdfTimerGetParentObject(timer))) ctx->LeaseTick();
}

// The handlers behind the dispatcher for one device.
class DeviceHandlers : public ControlHandlers {
 public:
  // Built on the stack for one control request. It holds references only, so the context and the
  // stores must outlive the dispatch.
  DeviceHandlers(IndirectDeviceContext& ctx, DriverStores& stores) : ctx_(ctx), s_(stores) {}
  NTSTATUS Plug() override {
    NTSTATUS st = ctx_.Plug();
    // Records the result of explicit plug requests. SetModes records its own replug in the same
    // counter.
    Driver().counters.lastPlug = st;
    return st;
  }
  NTSTATUS Unplug() override { return ctx_.Unplug(); }
  NTSTATUS SetModes(const VddModeListRequest& r) override { return ctx_.SetModes(r); }
  void GetState(VddStateReply* r) override {
    r->version = kCapabilityLevel;
    r->plugged = ctx_.Plugged() ? 1 : 0;
    uint32_t native = 0;
    auto list = s_.modes.List(&native);
    r->nativeIdx = native;
    // The reply has room for kMaxModes entries, so a longer list is cut rather than written past
    // the end. The native index is passed on as the store gave it.
    r->modeCount = uint32_t(std::min<size_t>(list.size(), kMaxModes));
    for (uint32_t i = 0; i < r->modeCount; ++i) r->modes[i] = list[i];
  }
  NTSTATUS SetEdid(const VddEdidRequest& r) override { return s_.edid.Set(r.size, r.edid); }
  NTSTATUS SetCatalog(const VddCatalogRequest& r) override { return s_.modes.SetCatalog(r); }
  NTSTATUS SetRenderAdapter(const VddRenderAdapterRequest& r) override { return ctx_.SetRenderAdapter(r); }
  void GetInfo(VddInfoReply* r) override { ctx_.GetInfo(r); }
  NTSTATUS SetLease(const VddLeaseRequest& r) override { return ctx_.SetLease(r); }
  NTSTATUS StartCapture() override { return s_.capture.Start(); }
  NTSTATUS StopCapture() override { return s_.capture.Stop(); }
  void GetCapture(VddCaptureInfo* r) override { s_.capture.Get(r); }
  bool CaptureOn() const override { return s_.capture.On(); }
  void GetCursor(VddCursorInfo* r) override { s_.cursor.Get(r); }
  NTSTATUS GetCursorShape(VddCursorShape* r) override { return s_.cursor.GetShape(r); }

 private:
  IndirectDeviceContext& ctx_;
  DriverStores& s_;
};

class WdfRequestBuffers : public RequestBuffers {
 public:
  explicit WdfRequestBuffers(WDFREQUEST request) : request_(request) {}
  NTSTATUS RetrieveInput(size_t minimum, void** buffer, size_t* length) override {
    return WdfRequestRetrieveInputBuffer(request_, minimum, buffer, length);
  }
  NTSTATUS RetrieveOutput(size_t minimum, void** buffer, size_t* length) override {
    return WdfRequestRetrieveOutputBuffer(request_, minimum, buffer, length);
  }

 private:
  WDFREQUEST request_;
};

}  // namespace

DriverStores* Stores() { return g_stores.get(); }

// ---- adapter ----

void IndirectDeviceContext::StartAdapterInit() {
  {
    // Claimed before the call: the completion may arrive before it returns.
    std::lock_guard lock(adapterMu_);
    // One init at a time: the flag stays set while an init runs and after it succeeds, and is
    // cleared on failure so that the next power-up can retry.
    if (adapterInitStarted_) return;
    adapterInitStarted_ = true;
  }
  const bool modes2 = Driver().modes2;
  IDDCX_ENDPOINT_VERSION version{sizeof(IDDCX_ENDPOINT_VERSION), 1, 0, 0, 0};
  IDDCX_ADAPTER_CAPS caps{};
  caps.Size = sizeof(caps);
  // Must agree with the callback set chosen in VddEvtDeviceAdd: FP16 surfaces are announced only
  // together with the second-generation mode callbacks.
  caps.Flags = modes2 ? IDDCX_ADAPTER_FLAGS_CAN_PROCESS_FP16 : 0;
  caps.MaxDisplayPipelineRate = 0;
  // The rest of the code counts on this limit: there is one monitor_, one g_currentMonitor, and
  // connector index 0 for each plug.
  caps.MaxMonitorsSupported = 1;
  caps.EndPointDiagnostics.Size = sizeof(caps.EndPointDiagnostics);
  caps.EndPointDiagnostics.TransmissionType = IDDCX_TRANSMISSION_TYPE_WIRED_OTHER;
  caps.EndPointDiagnostics.pEndPointFriendlyName = "QEL Virtual Display";
  caps.EndPointDiagnostics.pEndPointModelName = "QelVDD";
  caps.EndPointDiagnostics.pEndPointManufacturerName = "QEL";
  caps.EndPointDiagnostics.pHardwareVersion = &version;
  caps.EndPointDiagnostics.pFirmwareVersion = &version;
  caps.EndPointDiagnostics.GammaSupport = IDDCX_FEATURE_IMPLEMENTATION_NONE;

  WDF_OBJECT_ATTRIBUTES attr;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attr, IndirectDeviceContextWrapper);
  IDARG_IN_ADAPTER_INIT in{device_, &caps, &attr};
  IDARG_OUT_ADAPTER_INIT out{};
  // Set before the call, because a completion that arrives early writes the final status and must
  // not be overwritten with "pending".
  Driver().counters.lastAdapterInit = kPendingStatus;
  NTSTATUS s = IddCxAdapterInitAsync(&in, &out);
  if (!NT_SUCCESS(s)) {
    Driver().counters.lastAdapterInit = s;
    Trace().Write("AdapterInitAsyncFailed", kError, {Status(s)});
    std::lock_guard lock(adapterMu_);
    adapterInitStarted_ = false;
    return;
  }
  // The adapter only borrows the context. No cleanup callback is set in its attributes, so the
  // device's cleanup remains the one place that deletes it.
  if (auto* w = WdfObjectGet_IndirectDeviceContextWrapper(out.AdapterObject)) w->context = this;
  std::lock_guard lock(adapterMu_);
  // If the completion came first, it has already stored this adapter, and adapterReady_ is left as
  // the completion set it.
  adapter_ = out.AdapterObject;
}

void IndirectDeviceContext::AdapterInitFinished(IDDCX_ADAPTER adapter, NTSTATUS status) {
  Driver().counters.adapterInitFinished++;
  Driver().counters.lastAdapterInit = status;
  Trace().Write("AdapterInitFinished", kInformation, {Status(status)});
  std::lock_guard lock(adapterMu_);
  adapter_ = adapter;
  // Plugging is refused until this is true. On failure the started flag is released as well, so a
  // later power-up can begin a new init.
  adapterReady_ = NT_SUCCESS(status);
  if (!adapterReady_) {
    adapterInitStarted_ = false;
    return;
  }
  // A render adapter requested before the adapter was ready has only been remembered; this is
  // where it takes effect.
  ApplyRenderAdapterLocked();
}

// Accepts adapters that can render, are not software devices and do not themselves belong to an
// indirect display such as this one. An adapter whose type cannot be queried counts as unusable.
bool IsUsableRenderAdapter(uint64_t luid) {
  uint32_t type = 0;
  if (!NT_SUCCESS(gpu::QueryKmtAdapterType(luid, &type))) return false;
  return (type & gpu::kKmtRenderSupported) && !(type & gpu::kKmtSoftwareDevice) &&
         !(type & gpu::kKmtIndirectDisplayDevice);
}

uint64_t PickRenderAdapter() {
  uint64_t best = 0, bestMemory = 0;
  bool found = false;
  for (uint32_t i = 0;; ++i) {
    gpu::AdapterDesc1 d;
    platform::HResult hr = gpu::EnumAdapters1(i, &d);
    if (hr == gpu::DXGI_ERROR_NOT_FOUND) break;
    if (platform::Failed(hr)) continue;
    if (d.flags & gpu::kAdapterDescFlagSoftware) continue;
    if (!IsUsableRenderAdapter(d.luid)) continue;
    // The most dedicated memory wins and a tie keeps the earlier adapter. The found flag lets an
    // adapter with 0 bytes qualify: with 0, 8 GB and 8 GB in that order, the first is taken, then
    // replaced by the second, and the third changes nothing.
    if (!found || d.dedicatedVideoMemory > bestMemory) {
      found = true;
      best = d.luid;
      bestMemory = d.dedicatedVideoMemory;
    }
  }
  return found ? best : 0;
}

void IndirectDeviceContext::ApplyRenderAdapterLocked() {
  if (!adapterReady_ || !IDD_IS_FUNCTION_AVAILABLE(IddCxAdapterSetRenderAdapter)) return;
  // An explicit choice beats the automatic one, which is worked out afresh on each call and so can
  // change when adapters come or go.
  const uint64_t wanted = renderOverride_ ? overrideLuid_ : PickRenderAdapter();
  // With no usable adapter, the system's choice, or whatever was set earlier, stays in force.
  if (wanted == 0) return;
  // Setting the same adapter again is skipped, so repeated calls from plugging or from requests
  // cost nothing.
  if (renderApplied_ && appliedLuid_ == wanted) return;
  IDARG_IN_ADAPTERSETRENDERADAPTER in{LuidFromU64(wanted)};
  IddCxAdapterSetRenderAdapter(adapter_, &in);
  renderApplied_ = true;
  appliedLuid_ = wanted;
  Trace().Write("RenderAdapterSet", kInformation,
                {U32("LuidLow", uint32_t(wanted)), I32("LuidHigh", int32_t(uint32_t(wanted >> 32))),
                 Bool("Override", renderOverride_)});
}

// LUID 0 drops the override and returns to the automatic choice. Other values are checked before
// any state changes, so a rejected request leaves the former override in place. Success can also
// mean "remembered", when the adapter is not ready yet.
NTSTATUS IndirectDeviceContext::SetRenderAdapter(const VddRenderAdapterRequest& r) {
  const uint64_t luid = LuidToU64(LUID{r.luidLow, r.luidHigh});
  if (luid != 0 && !IsUsableRenderAdapter(luid)) return STATUS_NOT_FOUND;
  std::lock_guard lock(adapterMu_);
  renderOverride_ = luid != 0;
  overrideLuid_ = luid;
  ApplyRenderAdapterLocked();
  return STATUS_SUCCESS;
}

// ---- monitor ----

bool IndirectDeviceContext::MonitorPresentLocked() {
  // Answers whether our monitor still exists, and corrects monitor_ on the way. If the system
  // removed the monitor without Unplug, Destroy has cleared g_currentMonitor; the stale handle is
  // then forgotten here before anyone passes it to the framework.
  if (!monitor_) return false;
  if (monitor_ == g_currentMonitor.load()) return true;
  Trace().Write("MonitorGoneWithoutUnplug", kWarning, {Hex("Monitor", reinterpret_cast<uintptr_t>(monitor_))});
  monitor_ = nullptr;
  return false;
}

bool IndirectDeviceContext::Plugged() {
  std::lock_guard lock(adapterMu_);
  return MonitorPresentLocked();
}

NTSTATUS IndirectDeviceContext::Plug() {
  std::lock_guard lock(adapterMu_);
  return PlugLocked();
}

NTSTATUS IndirectDeviceContext::PlugLocked() {
  // Plugging twice is harmless: the second call reports success and keeps the existing monitor,
  // including the EDID it arrived with.
  if (MonitorPresentLocked()) return STATUS_SUCCESS;
  if (!adapterReady_) return STATUS_DEVICE_NOT_READY;
  // Catches the case where no usable render adapter was found when the adapter became ready, but
  // one may have turned up since.
  if (!renderApplied_) ApplyRenderAdapterLocked();
  const uint32_t color = Driver().color;
  // Must stay alive until IddCxMonitorCreate returns, because info points straight into this
  // vector.
  const std::vector<uint8_t> edid = g_stores->edid.ForPlug(color);

  IDDCX_MONITOR_INFO info{};
  info.Size = sizeof(info);
  info.MonitorType = DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI;
  info.ConnectorIndex = 0;
  info.MonitorDescription.Size = sizeof(info.MonitorDescription);
  info.MonitorDescription.Type = IDDCX_MONITOR_DESCRIPTION_TYPE_EDID;
  info.MonitorDescription.DataSize = UINT(edid.size());
  info.MonitorDescription.pData = edid.data();
  // A new container id for each plug, so every arrival looks like a different physical device to
  // the system.
  info.MonitorContainerId = RandomGuid();

  WDF_OBJECT_ATTRIBUTES attr;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attr, IndirectMonitorContextWrapper);
  attr.EvtCleanupCallback = EvtMonitorCleanup;
  IDARG_IN_MONITORCREATE in{&attr, &info};
  IDARG_OUT_MONITORCREATE out{};
  NTSTATUS s = IddCxMonitorCreate(adapter_, &in, &out);
  if (!NT_SUCCESS(s)) {
    Trace().Write("MonitorCreateFailed", kError, {Status(s)});
    return s;
  }
  auto* w = WdfObjectGet_IndirectMonitorContextWrapper(out.MonitorObject);
  IndirectMonitorContext* mctx = w ? new (std::nothrow) IndirectMonitorContext(out.MonitorObject) : nullptr;
  if (!mctx) {
    // The cleanup callback runs for this monitor too, finds a null context and returns, so nothing
    // is freed twice.
    WdfObjectDelete(out.MonitorObject);
    return STATUS_NO_MEMORY;
  }
  w->context = mctx;
  Driver().counters.monitorCreated++;

  // Published before the arrival call, since the system may use or even remove the monitor while
  // that call runs; Destroy can then clear the value. adapterMu_ is held throughout, so the
  // monitor callbacks must not take it.
  g_currentMonitor = out.MonitorObject;
  IDARG_OUT_MONITORARRIVAL arrival{};
  s = IddCxMonitorArrival(out.MonitorObject, &arrival);
  if (!NT_SUCCESS(s)) {
    Trace().Write("MonitorArrivalFailed", kError, {Status(s)});
    g_currentMonitor = nullptr;
    // Deleting the monitor triggers EvtMonitorCleanup, which destroys the context attached above.
    WdfObjectDelete(out.MonitorObject);
    return s;
  }
  monitor_ = out.MonitorObject;
  Driver().counters.plug++;
  Trace().Write("MonitorPlugged", kInformation, {U32("EdidSize", uint32_t(edid.size())), U32("ColorMode", color)});
  return STATUS_SUCCESS;
}

NTSTATUS IndirectDeviceContext::Unplug() {
  std::lock_guard lock(adapterMu_);
  return UnplugLocked();
}

NTSTATUS IndirectDeviceContext::UnplugLocked() {
  // Unplugging with no monitor present is a success, so callers need not check first.
  if (!MonitorPresentLocked()) return STATUS_SUCCESS;
  g_currentMonitor = nullptr;
  NTSTATUS s = IddCxMonitorDeparture(monitor_);
  if (!NT_SUCCESS(s)) Trace().Write("MonitorDepartureFailed", kError, {Status(s)});
  // Forgotten even when the departure fails: the status goes to the caller, and the next Plug
  // creates a new monitor rather than reusing this one.
  monitor_ = nullptr;
  Driver().counters.unplug++;
  Trace().Write("MonitorUnplugged", kInformation, {Status(s)});
  return s;
}

// ---- modes ----

bool IndirectDeviceContext::UpdateModesLive(IDDCX_MONITOR monitor) {
  // Offers the stored list to a monitor that stays connected. False means the caller must replug:
  // the list is empty, the framework lacks the needed function, or the update was refused.
  const auto list = g_stores->modes.List(nullptr);
  if (list.empty()) return false;
  NTSTATUS s;
  // The structure version has to match the callbacks registered for the device, hence the two
  // nearly equal branches.
  if (Driver().modes2) {
    if (!IDD_IS_FUNCTION_AVAILABLE(IddCxMonitorUpdateModes2)) return false;
    std::vector<IDDCX_TARGET_MODE2> modes;
    for (const auto& m : list) modes.push_back(TargetMode2(m, HdrColor()));
    IDARG_IN_UPDATEMODES2 in{IDDCX_UPDATE_REASON_OTHER, UINT(modes.size()), modes.data()};
    s = IddCxMonitorUpdateModes2(monitor, &in);
  } else {
    std::vector<IDDCX_TARGET_MODE> modes;
    for (const auto& m : list) modes.push_back(TargetMode(m));
    IDARG_IN_UPDATEMODES in{IDDCX_UPDATE_REASON_OTHER, UINT(modes.size()), modes.data()};
    s = IddCxMonitorUpdateModes(monitor, &in);
  }
  Trace().Write("UpdateModesLive", kInformation, {U32("Count", uint32_t(list.size())), Status(s)});
  return NT_SUCCESS(s);
}

NTSTATUS IndirectDeviceContext::SetModes(const VddModeListRequest& req) {
  // The store changes first, because both the live update and the callbacks during a replug read
  // their modes from it. A rejected list therefore leaves the monitor untouched, and an accepted
  // one is kept for the next plug when no monitor is present.
  NTSTATUS s = g_stores->modes.SetList(req);
  if (!NT_SUCCESS(s)) return s;
  std::lock_guard lock(adapterMu_);
  if (!MonitorPresentLocked()) return STATUS_SUCCESS;
  if (UpdateModesLive(monitor_)) {
    Driver().counters.hotUpdateOk++;
    return STATUS_SUCCESS;
  }
  Driver().counters.fallback++;
  Trace().Write("HotUpdateFallback", kWarning, {U32("Count", req.modeCount)});
  // Both steps run under the one lock taken above, so no other request can plug or unplug in
  // between. The reply is the result of the replug, not of the failed live update.
  UnplugLocked();
  s = PlugLocked();
  Driver().counters.lastPlug = s;
  return s;
}

// ---- lease ----

NTSTATUS IndirectDeviceContext::SetLease(const VddLeaseRequest& r) {
  // Zero switches the lease off; otherwise 3000 to 120000 ms is accepted, both ends included. The
  // lower limit leaves room for the one-second timer: at tick 10000 a lease of 3000 gets the
  // deadline 13000, and the first timer tick at or after that unplugs the monitor.
  if (r.leaseMs != 0 && (r.leaseMs < 3000 || r.leaseMs > 120000)) return STATUS_INVALID_PARAMETER;
  std::lock_guard lock(lease_.mu);
  // The timer is created with the first real lease and then kept. Later leases only change the
  // numbers it checks, and with leaseMs at 0 its ticks do nothing.
  if (r.leaseMs != 0 && !lease_.timer) {
    WDF_TIMER_CONFIG cfg;
    WDF_TIMER_CONFIG_INIT_PERIODIC(&cfg, EvtLeaseTimer, 1000);
    cfg.AutomaticSerialization = true;
    WDF_OBJECT_ATTRIBUTES attr;
    WDF_OBJECT_ATTRIBUTES_INIT(&attr);
    // EvtLeaseTimer finds its way back to this context through the timer's parent, so the parent
    // must be the device.
    attr.ParentObject = device_;
    WDFTIMER timer = nullptr;
    NTSTATUS s = WdfTimerCreate(&cfg, &attr, &timer);
    if (!NT_SUCCESS(s)) return s;
    lease_.timer = timer;
    WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(1000));
  }
  lease_.leaseMs = r.leaseMs;
  lease_.deadline = GetTickCount64() + r.leaseMs;
  return STATUS_SUCCESS;
}

void IndirectDeviceContext::RenewLease() {
  std::lock_guard lock(lease_.mu);
  // Leaves a lease that is off or has expired alone; only SetLease can begin a new one.
  if (lease_.leaseMs != 0) lease_.deadline = GetTickCount64() + lease_.leaseMs;
}

void IndirectDeviceContext::LeaseTick() {
  {
    std::lock_guard lock(lease_.mu);
    if (lease_.leaseMs == 0 || GetTickCount64() < lease_.deadline) return;
    // Cleared under the lock so that one expiry unplugs once. The lock is released before Unplug,
    // so lease_.mu is never held while adapterMu_ is taken.
    lease_.leaseMs = 0;
  }
  uint32_t n = ++Driver().counters.leaseExpired;
  Trace().Write("LeaseExpired", kWarning, {U32("Count", n)});
  Unplug();
}

void IndirectDeviceContext::StopLease() {
  WDFTIMER timer;
  {
    std::lock_guard lock(lease_.mu);
    timer = lease_.timer;
  }
  // This waits for a callback in progress, and LeaseTick takes lease_.mu, so holding the lock
  // across the call would deadlock.
  if (timer) WdfTimerStop(timer, true);
  std::lock_guard lock(lease_.mu);
  lease_.leaseMs = 0;
  lease_.deadline = 0;
}

// ---- GET_INFO ----

void IndirectDeviceContext::GetInfo(VddInfoReply* r) {
  // The flags are only ever added to with |=, so the reply must arrive zeroed. If the version
  // query fails, iddcx keeps the value it came with.
  r->version = 1;
  r->caps = kCapabilityLevel;
  IDARG_OUT_GETVERSION ver{};
  if (NT_SUCCESS(IddCxGetVersion(&ver))) r->iddcx = ver.IddCxVersion;
  {
    std::lock_guard lock(adapterMu_);
    if (adapterReady_) r->flags |= kInfoAdapterReady;
    if (MonitorPresentLocked()) r->flags |= kInfoPlugged;
    if (renderOverride_) r->flags |= kInfoRenderOverride;
    if (renderApplied_) {
      // A LUID travels as two halves: 0x0000000100001234 is sent as low 0x1234 and high 1. Both
      // keep their incoming values while no render adapter has been set.
      r->renderSetLow = uint32_t(appliedLuid_);
      r->renderSetHigh = int32_t(uint32_t(appliedLuid_ >> 32));
    }
  }
  // This is the adapter the system last asked for in a swap chain, which may differ from the one
  // set above.
  const uint64_t gpuLuid = g_stores->renderCache.LastRequested();
  r->swapChainGpuLow = uint32_t(gpuLuid);
  r->swapChainGpuHigh = int32_t(uint32_t(gpuLuid >> 32));
  if (Driver().modes2) r->flags |= kInfoModes2 | kInfoFp16;
  if (g_stores->edid.HasCustom()) r->flags |= kInfoCustomEdid;
  r->color = Driver().color;
  r->catalog = g_stores->modes.CatalogSize();
  // The counters are read one by one without a common lock, so a reply may mix values from just
  // before and just after an event.
  const Counters& c = Driver().counters;
  r->plug = c.plug;
  r->unplug = c.unplug;
  r->assigned = c.assigned;
  r->setDeviceFailed = c.setDeviceFailed;
  r->acquireFailed = c.acquireFailed;
  r->hotUpdateOk = c.hotUpdateOk;
  r->fallback = c.fallback;
  r->ioctlFailed = c.ioctlFailed;
  r->lastAdapterInit = c.lastAdapterInit;
  r->lastPlug = c.lastPlug;
  r->d0Entry = c.d0Entry;
  r->adapterInitFinished = c.adapterInitFinished;
  r->monitorCreated = c.monitorCreated;
  r->monitorDestroyed = c.monitorDestroyed;
  r->d0Exit = c.d0Exit;
  r->leaseExpired = c.leaseExpired;
}

// ---- swap chains ----

std::unique_ptr<SwapChainWorker> IndirectMonitorContext::TakeWorker() {
  // Moves the worker out under the lock and lets the caller destroy it afterwards. Its destructor
  // joins the thread, and mu_ is not held during that wait.
  std::lock_guard lock(mu_);
  return std::move(worker_);
}

void IndirectMonitorContext::Assign(const IDARG_IN_SETSWAPCHAIN* in) {
  // The old thread has ended before the new swap chain gets a device, so two workers do not
  // normally draw frames side by side.
  TakeWorker().reset();
  Driver().counters.assigned++;
  auto device = g_stores->renderCache.Get(LuidToU64(in->RenderAdapterLuid));
  if (!device) {
    // Deleting the swap chain tells the system that it was not taken, so it can create a new one
    // and try again.
    WdfObjectDelete(in->hSwapChain);
    return;
  }
  auto worker = SwapChainWorker::Start(in->hSwapChain, std::move(device), in->hNextSurfaceAvailable);
  if (!worker) {
    WdfObjectDelete(in->hSwapChain);
    return;
  }
  std::unique_ptr<SwapChainWorker> previous;
  {
    std::lock_guard lock(mu_);
    // Usually empty, as the worker was taken at the top; it holds one only if another assignment
    // slipped in since. It is destroyed after the lock is released, because that joins a thread.
    previous = std::move(worker_);
    worker_ = std::move(worker);
  }
  previous.reset();
  // The hardware cursor is set up only once a worker is draining the swap chain, so the early
  // returns above leave the cursor alone.
  g_stores->cursor.Setup(monitor_);
  g_stores->cursor.Start(monitor_);
}

// Ends the thread, which deletes the swap chain on its way out. The cursor goes on running until
// the monitor is destroyed.
void IndirectMonitorContext::Unassign() { TakeWorker().reset(); }

void IndirectMonitorContext::Destroy() {
  if (auto worker = TakeWorker()) {
    // Must come before the reset: the thread reads the flag as it ends and would otherwise delete
    // a swap chain that the system is removing itself.
    worker->KeepSwapChain();
    worker.reset();
  }
  IDDCX_MONITOR expected = monitor_;
  // Cleared only if this is still the current monitor. During a replug a late cleanup of the old
  // monitor must not wipe out the new one.
  g_currentMonitor.compare_exchange_strong(expected, nullptr);
  if (g_stores) {
    g_stores->capture.ReleaseTexture();
    g_stores->cursor.Stop();
  }
  Driver().counters.monitorDestroyed++;
}

}  // namespace qelvdd

// ---- entry, device add, control requests ----

NTSTATUS VddDriverEntry(PDRIVER_OBJECT driverObject, const char* registryPath) {
  Driver().Reset();
  // Created before the driver object, because the callbacks reach for the stores as soon as the
  // framework starts calling.
  g_stores = std::make_unique<DriverStores>();
  Trace().Register();
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, VddEvtDeviceAdd);
  config.EvtDriverUnload = EvtDriverUnload;
  NTSTATUS s = WdfDriverCreate(driverObject, registryPath, nullptr, &config, nullptr);
  // Without a driver object EvtDriverUnload will not run, so tracing and the stores are taken down
  // here.
  if (!NT_SUCCESS(s)) {
    Trace().Write("DriverCreateFailed", kError, {Status(s)});
    Trace().Unregister();
    g_stores.reset();
    return s;
  }
  Trace().Write("DriverLoaded", kInformation, {U32("Caps", kCapabilityLevel)});
  return STATUS_SUCCESS;
}

NTSTATUS VddEvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
  pnp.EvtDeviceD0Entry = EvtDeviceD0Entry;
  pnp.EvtDeviceD0Exit = EvtDeviceD0Exit;
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);

  IDD_CX_CLIENT_CONFIG config;
  IDD_CX_CLIENT_CONFIG_INIT(&config);
  config.EvtIddCxDeviceIoControl = VddEvtDeviceIoControl;
  config.EvtIddCxAdapterInitFinished = EvtAdapterInitFinished;
  config.EvtIddCxMonitorGetDefaultDescriptionModes = EvtGetDefaultDescriptionModes;
  config.EvtIddCxMonitorAssignSwapChain = EvtAssignSwapChain;
  config.EvtIddCxMonitorUnassignSwapChain = EvtUnassignSwapChain;

  const IDDCX_EXTENSION_INFO& ext = IddCxRunningExtension();
  const bool older = ext.Version < IDDCX_VERSION_1_10;
  // Version 1.10 and later qualify at once. An older framework must pass all three table checks: a
  // StructureCount of 47 is enough and 46 is not, while a FunctionCount of exactly 32 passes.
  const bool modes2 = !older || (ext.StructureCount > 46 && ext.ClientConfigSize > 176 && ext.FunctionCount >= 32);
  // Stored for the rest of the driver: the adapter flags, the live mode update and the swap chain
  // worker all follow this choice, and each must match the callbacks registered below.
  Driver().modes2 = modes2;
  if (modes2) {
    config.EvtIddCxParseMonitorDescription2 = EvtParseMonitorDescription2;
    config.EvtIddCxMonitorQueryTargetModes2 = EvtQueryTargetModes2;
    config.EvtIddCxAdapterQueryTargetInfo = EvtQueryTargetInfo;
    config.EvtIddCxMonitorSetDefaultHdrMetaData = EvtSetDefaultHdrMetaData;
    config.EvtIddCxAdapterCommitModes2 = EvtAdapterCommitModes2;
    config.EvtIddCxMonitorSetGammaRamp = EvtSetGammaRamp;
  } else {
    config.EvtIddCxParseMonitorDescription = EvtParseMonitorDescription;
    config.EvtIddCxMonitorQueryTargetModes = EvtQueryTargetModes;
    config.EvtIddCxAdapterCommitModes = EvtAdapterCommitModes;
  }
  // An older framework is given the structure size it reports for itself, not the larger one this
  // driver was built with.
  if (older) config.Size = ext.ClientConfigSize;

  // Has to come before WdfDeviceCreate, which uses up init; IddCxDeviceInitialize then needs the
  // finished device.
  NTSTATUS s = IddCxDeviceInitConfig(init, &config);
  if (!NT_SUCCESS(s)) {
    Trace().Write("DeviceInitConfigFailed", kError, {Status(s)});
    return s;
  }
  WDF_OBJECT_ATTRIBUTES attr;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attr, IndirectDeviceContextWrapper);
  attr.EvtCleanupCallback = EvtDeviceCleanup;
  WDFDEVICE device = nullptr;
  s = WdfDeviceCreate(&init, &attr, &device);
  if (!NT_SUCCESS(s)) {
    Trace().Write("DeviceCreateFailed", kError, {Status(s)});
    return s;
  }
  s = IddCxDeviceInitialize(device);
  if (!NT_SUCCESS(s)) {
    Trace().Write("DeviceInitializeFailed", kError, {Status(s)});
    return s;
  }
  auto* w = WdfObjectGet_IndirectDeviceContextWrapper(device);
  auto* ctx = w ? new (std::nothrow) IndirectDeviceContext(device) : nullptr;
  if (!ctx) return STATUS_NO_MEMORY;
  // From here EvtDeviceCleanup owns the context, so the failure return below need not delete it.
  w->context = ctx;
  g_device = ctx;
  // Comes last because clients find the device through this interface, and a request needs the
  // context to be in place.
  s = WdfDeviceCreateDeviceInterface(device, &kDeviceInterfaceGuid, nullptr);
  if (!NT_SUCCESS(s)) {
    Trace().Write("CreateDeviceInterfaceFailed", kError, {Status(s)});
    return s;
  }
  Trace().Write("DeviceAdded", kInformation, {Bool("Modes2", modes2)});
  return STATUS_SUCCESS;
}

// Completes each request exactly once, on one of two paths. Without a context or stores it fails
// with zero bytes; otherwise the dispatcher runs synchronously and its status and byte count
// complete the request. The handlers must therefore neither complete the request nor keep its
// buffers.
void VddEvtDeviceIoControl(WDFDEVICE device, WDFREQUEST request, size_t outputBufferLength, size_t inputBufferLength,
                           ULONG ioControlCode) {
  IndirectDeviceContext* ctx = DeviceContextOf(device);
  if (!ctx || !g_stores) {
    WdfRequestCompleteWithInformation(request, STATUS_DEVICE_NOT_READY, 0);
    return;
  }
  WdfRequestBuffers buffers(request);
  DeviceHandlers handlers(*ctx, *g_stores);
  IoctlResult r = VddDispatchIoctl(buffers, outputBufferLength, inputBufferLength, ioControlCode, handlers);
  WdfRequestCompleteWithInformation(request, r.status, r.bytes);
}
