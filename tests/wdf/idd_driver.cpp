/*
 * Implements a small indirect display driver whose callbacks log or record what the class
 * extension passes in and answer from one shared State. Entry registers DeviceAdd, which hooks up
 * the power and display callbacks; D0Entry then starts the adapter, and InitFinished reports how
 * that ended. Plug creates the monitor afterwards, and its arrival leads to the mode callbacks and
 * Assign. Callbacks can run on other threads than the test, so they record under State's mutex and
 * notify cv. Reset and any change to modes2 must come before the device is added, because
 * DeviceAdd reads that flag once.
 */
#include "tests/wdf/idd_driver.h"

#include <thread>

namespace idd_driver {

namespace {

struct MonitorContext {
  int tag;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(MonitorContext, GetMonitorContext)
struct AdapterContext {
  int tag;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(AdapterContext, GetAdapterContext)

std::atomic<WDFDEVICE> g_device{nullptr};
std::thread::id g_d0Thread;

// There is no blanking, so total size equals active size and the rates are plain products:
// 1920x1080 at 60 gives 124,416,000 pixels and 64,800 lines a second. Widening w first keeps the
// pixel product in 64 bits; 7680x4320 at 240 would overflow 32.
DISPLAYCONFIG_VIDEO_SIGNAL_INFO Signal(const ModeSpec& m) {
  DISPLAYCONFIG_VIDEO_SIGNAL_INFO s{};
  s.pixelRate = uint64_t{m.w} * m.h * m.hz;
  s.hSyncFreq = {m.hz * m.h, 1};
  s.vSyncFreq = {m.hz, 1};
  s.activeSize = {m.w, m.h};
  s.totalSize = {m.w, m.h};
  s.scanLineOrdering = DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE;
  return s;
}

NTSTATUS InitFinished(IDDCX_ADAPTER adapter, const IDARG_IN_ADAPTER_INIT_FINISHED* in) {
  std::lock_guard lock(S().mutex);
  S().initFinished = true;
  S().initStatus = in->AdapterInitStatus;
  // D0Entry stores its thread id before it starts the adapter, so the id is there to compare with
  // by the time this runs.
  S().initOnOtherThread = std::this_thread::get_id() != g_d0Thread;
  S().cv.notify_all();
  return STATUS_SUCCESS;
}

// Serves both structure versions of the two-step query. A count of 0 only asks for the size; a
// later call with enough room gets the modes. With three modes, 0 returns the count 3, 2 fails
// with STATUS_BUFFER_TOO_SMALL and 3 is filled. The count and preferred index are set in all of
// these cases.
template <typename In, typename Mode>
NTSTATUS FillMonitorModes(const In* in, IDARG_OUT_PARSEMONITORDESCRIPTION* out, const char* name) {
  std::vector<ModeSpec> modes;
  uint32_t preferred;
  {
    // Copies under the lock and lets go before Add, which takes the same non-recursive mutex and
    // would deadlock otherwise.
    std::lock_guard lock(S().mutex);
    modes = S().monitorModes;
    preferred = S().preferred;
  }
  S().Add(std::string(name) + " " + std::to_string(in->MonitorModeBufferInputCount));
  out->MonitorModeBufferOutputCount = static_cast<UINT>(modes.size());
  out->PreferredMonitorModeIdx = preferred;
  if (in->MonitorModeBufferInputCount == 0) return STATUS_SUCCESS;
  if (in->MonitorModeBufferInputCount < modes.size()) return STATUS_BUFFER_TOO_SMALL;
  for (size_t i = 0; i < modes.size(); ++i) {
    Mode& m = in->pMonitorModes[i];
    m.Size = sizeof(Mode);
    m.Origin = IDDCX_MONITOR_MODE_ORIGIN_MONITORDESCRIPTOR;
    m.MonitorVideoSignalInfo = Signal(modes[i]);
  }
  return STATUS_SUCCESS;
}

NTSTATUS Parse(const IDARG_IN_PARSEMONITORDESCRIPTION* in, IDARG_OUT_PARSEMONITORDESCRIPTION* out) {
  return FillMonitorModes<IDARG_IN_PARSEMONITORDESCRIPTION, IDDCX_MONITOR_MODE>(in, out, "Parse");
}
NTSTATUS Parse2(const IDARG_IN_PARSEMONITORDESCRIPTION2* in, IDARG_OUT_PARSEMONITORDESCRIPTION* out) {
  return FillMonitorModes<IDARG_IN_PARSEMONITORDESCRIPTION2, IDDCX_MONITOR_MODE2>(in, out, "Parse2");
}

// Same two-step protocol as FillMonitorModes, but target modes have no origin or preferred index,
// and their signal info sits one level deeper.
template <typename In, typename Mode>
NTSTATUS FillTargetModes(const In* in, IDARG_OUT_QUERYTARGETMODES* out, const char* name) {
  std::vector<ModeSpec> modes;
  {
    std::lock_guard lock(S().mutex);
    modes = S().targetModes;
  }
  S().Add(std::string(name) + " " + std::to_string(in->TargetModeBufferInputCount));
  out->TargetModeBufferOutputCount = static_cast<UINT>(modes.size());
  if (in->TargetModeBufferInputCount == 0) return STATUS_SUCCESS;
  if (in->TargetModeBufferInputCount < modes.size()) return STATUS_BUFFER_TOO_SMALL;
  for (size_t i = 0; i < modes.size(); ++i) {
    Mode& m = in->pTargetModes[i];
    m.Size = sizeof(Mode);
    m.TargetVideoSignalInfo.targetVideoSignalInfo = Signal(modes[i]);
  }
  return STATUS_SUCCESS;
}

NTSTATUS Targets(IDDCX_MONITOR, const IDARG_IN_QUERYTARGETMODES* in, IDARG_OUT_QUERYTARGETMODES* out) {
  return FillTargetModes<IDARG_IN_QUERYTARGETMODES, IDDCX_TARGET_MODE>(in, out, "Target");
}
NTSTATUS Targets2(IDDCX_MONITOR, const IDARG_IN_QUERYTARGETMODES2* in, IDARG_OUT_QUERYTARGETMODES* out) {
  return FillTargetModes<IDARG_IN_QUERYTARGETMODES2, IDDCX_TARGET_MODE2>(in, out, "Target2");
}

// With deleteOnAssign set, the chain is counted but not stored, so a test waiting for a non-null
// swapChain sleeps on until the replacement comes. The flag is cleared at once, so that
// replacement is kept.
NTSTATUS Assign(IDDCX_MONITOR, const IDARG_IN_SETSWAPCHAIN* in) {
  bool giveBack;
  {
    std::lock_guard lock(S().mutex);
    ++S().assigned;
    giveBack = S().deleteOnAssign;
    S().deleteOnAssign = false;
    if (!giveBack) {
      S().swapChain = in->hSwapChain;
      S().nextSurface = in->hNextSurfaceAvailable;
      S().renderLuid = in->RenderAdapterLuid;
    }
    S().cv.notify_all();
  }
  // Deleted only after the mutex is released, so a callback the deletion might set off can still
  // take it.
  if (giveBack) WdfObjectDelete(in->hSwapChain);
  return STATUS_SUCCESS;
}

NTSTATUS Unassign(IDDCX_MONITOR) {
  std::lock_guard lock(S().mutex);
  ++S().unassigned;
  // Cleared so that a later wait for a non-null chain waits for the next assignment and isn't
  // satisfied by the old one.
  S().swapChain = nullptr;
  S().nextSurface = nullptr;
  S().cv.notify_all();
  return STATUS_SUCCESS;
}

void MonitorCleanup(WDFOBJECT) {
  std::lock_guard lock(S().mutex);
  ++S().monitorCleanups;
  S().cv.notify_all();
}

NTSTATUS D0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
  g_d0Thread = std::this_thread::get_id();
  IDDCX_ADAPTER_CAPS caps{};
  caps.Size = sizeof(caps);
  caps.MaxMonitorsSupported = 1;
  WDF_OBJECT_ATTRIBUTES attr;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attr, AdapterContext);
  IDARG_IN_ADAPTER_INIT in{device, &caps, &attr};
  IDARG_OUT_ADAPTER_INIT out{};
  NTSTATUS s = IddCxAdapterInitAsync(&in, &out);
  if (NT_SUCCESS(s)) {
    // Writing the tag shows that the adapter object really carries the context asked for in attr.
    GetAdapterContext(out.AdapterObject)->tag = 7;
    std::lock_guard lock(S().mutex);
    S().adapter = out.AdapterObject;
  }
  return s;
}

NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
  pnp.EvtDeviceD0Entry = D0Entry;
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
  IDD_CX_CLIENT_CONFIG config;
  IDD_CX_CLIENT_CONFIG_INIT(&config);
  config.EvtIddCxAdapterInitFinished = InitFinished;
  config.EvtIddCxMonitorAssignSwapChain = Assign;
  config.EvtIddCxMonitorUnassignSwapChain = Unassign;
  // Only one pair is registered, so the names in the call log also tell which generation of
  // callbacks was used.
  if (S().modes2) {
    config.EvtIddCxParseMonitorDescription2 = Parse2;
    config.EvtIddCxMonitorQueryTargetModes2 = Targets2;
  } else {
    config.EvtIddCxParseMonitorDescription = Parse;
    config.EvtIddCxMonitorQueryTargetModes = Targets;
  }
  // Must come before WdfDeviceCreate, which consumes init; IddCxDeviceInitialize in turn needs the
  // finished device.
  NTSTATUS s = IddCxDeviceInitConfig(init, &config);
  if (!NT_SUCCESS(s)) return s;
  WDFDEVICE device;
  s = WdfDeviceCreate(&init, nullptr, &device);
  if (!NT_SUCCESS(s)) return s;
  g_device = device;
  return IddCxDeviceInitialize(device);
}

}  // namespace

State& S() {
  static State s;
  return s;
}

// The mutex and condition variable can't be assigned, so the fields are restored one by one; a
// field added to State needs a line here too.
void Reset() {
  State& s = S();
  std::lock_guard lock(s.mutex);
  s.calls.clear();
  s.adapter = nullptr;
  s.initFinished = false;
  s.initStatus = 0;
  s.initOnOtherThread = false;
  s.monitorModes = {{1920, 1080, 60}, {1280, 720, 60}};
  s.preferred = 0;
  s.targetModes = {{1280, 720, 60}, {1920, 1080, 60}};
  s.modes2 = true;
  s.swapChain = nullptr;
  s.nextSurface = nullptr;
  s.renderLuid = {};
  s.assigned = s.unassigned = 0;
  s.deleteOnAssign = false;
  s.monitorCleanups = 0;
}

NTSTATUS Entry(PDRIVER_OBJECT driverObject, const char* registryPath) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, DeviceAdd);
  return WdfDriverCreate(driverObject, registryPath, nullptr, &config, nullptr);
}

WDFDEVICE Device() { return g_device; }

NTSTATUS Plug(const std::vector<uint8_t>& edid, const GUID& container, IDDCX_MONITOR* monitor,
              IDARG_OUT_MONITORARRIVAL* arrival) {
  // Copied out so the mutex is free during the calls below, which may run the mode callbacks
  // before they return.
  IDDCX_ADAPTER adapter;
  {
    std::lock_guard lock(S().mutex);
    adapter = S().adapter;
  }
  IDDCX_MONITOR_INFO info{};
  info.Size = sizeof(info);
  info.MonitorType = DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI;
  info.ConnectorIndex = 0;
  info.MonitorDescription = {sizeof(IDDCX_MONITOR_DESCRIPTION), IDDCX_MONITOR_DESCRIPTION_TYPE_EDID,
                             static_cast<UINT>(edid.size()), edid.data()};
  info.MonitorContainerId = container;
  WDF_OBJECT_ATTRIBUTES attr;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attr, MonitorContext);
  // Counts the monitor's teardown, which is how a test can tell that the object was really
  // deleted.
  attr.EvtCleanupCallback = MonitorCleanup;
  IDARG_IN_MONITORCREATE in{&attr, &info};
  IDARG_OUT_MONITORCREATE out{};
  NTSTATUS s = IddCxMonitorCreate(adapter, &in, &out);
  if (!NT_SUCCESS(s)) return s;
  *monitor = out.MonitorObject;
  s = IddCxMonitorArrival(out.MonitorObject, arrival);
  // An arrival that fails takes the new monitor with it, so callers may use *monitor only after
  // success.
  if (!NT_SUCCESS(s)) WdfObjectDelete(out.MonitorObject);
  return s;
}

}  // namespace idd_driver
