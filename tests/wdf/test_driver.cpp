/*
 * Implements a small driver that leaves a trail the tests can compare. Entry registers DeviceAdd
 * with the framework, DeviceAdd wires the power callbacks and IoControl to a new device, and the
 * callbacks append their names to the recorder behind Calls(). Two atomic statuses let a test
 * choose how DeviceAdd and D0Entry end. Requests held back by kKeep wait in g_kept under
 * g_keptMutex until CompleteKept or CancelKept takes them, and just one of the two may complete a
 * request.
 */
#include "tests/wdf/test_driver.h"

#include <cstring>

namespace test_driver {

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DeviceContext, GetDeviceContext)

Recorder& Calls() {
  // Built on first use, so recording does not depend on the order in which static objects are
  // initialised.
  static Recorder r;
  return r;
}

std::atomic<NTSTATUS> g_deviceAddStatus{STATUS_SUCCESS};
std::atomic<NTSTATUS> g_d0EntryStatus{STATUS_SUCCESS};
std::atomic<WDFDEVICE> g_lastDevice{nullptr};

namespace {

std::mutex g_keptMutex;
std::vector<WDFREQUEST> g_kept;

// The erase finds nothing when CompleteKept has already taken the request out and then lost to the
// cancel; the request is still completed here.
void CancelKept(WDFREQUEST request) {
  {
    std::lock_guard lock(g_keptMutex);
    std::erase(g_kept, request);
  }
  Calls().Add("Cancel");
  WdfRequestComplete(request, STATUS_CANCELLED);
}

void IoControl(WDFDEVICE device, WDFREQUEST request, size_t outLen, size_t inLen, ULONG code) {
  void* in = nullptr;
  void* out = nullptr;
  size_t inSize = 0, outSize = 0;
  switch (code) {
    case kEcho: {
      NTSTATUS s = WdfRequestRetrieveInputBuffer(request, 4, &in, &inSize);
      // Demanding inSize output bytes keeps the copy below in bounds: 6 bytes in with room for 4
      // out ends in the retrieve error.
      if (NT_SUCCESS(s)) s = WdfRequestRetrieveOutputBuffer(request, inSize, &out, &outSize);
      if (!NT_SUCCESS(s)) {
        WdfRequestComplete(request, s);
        return;
      }
      std::memcpy(out, in, inSize);
      WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, inSize);
      return;
    }
    case kStatus: {
      NTSTATUS s = WdfRequestRetrieveInputBuffer(request, 4, &in, &inSize);
      if (!NT_SUCCESS(s)) {
        WdfRequestComplete(request, s);
        return;
      }
      uint32_t status;
      std::memcpy(&status, in, 4);
      WdfRequestComplete(request, status);
      return;
    }
    case kNeverComplete:
      return;
    case kKeep: {
      // Held from marking to push_back. A cancel arriving in between waits in CancelKept for this
      // lock and then finds the request in the list; without it, a completed handle could be left
      // in g_kept.
      std::lock_guard lock(g_keptMutex);
      const NTSTATUS s = WdfRequestMarkCancelableEx(request, CancelKept);
      // A request that is already cancelled cannot be marked, and its callback will not run, so it
      // has to be completed here.
      if (!NT_SUCCESS(s)) {
        WdfRequestComplete(request, s);
        return;
      }
      g_kept.push_back(request);
      return;
    }
    case kOverInform:
      if (NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, 4, &out, &outSize))) std::memset(out, 0x5A, 4);
      WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 1000);
      return;
    case kWarning:
      if (NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, 2, &out, &outSize))) std::memset(out, 0xAB, 2);
      WdfRequestCompleteWithInformation(request, platform::STATUS_BUFFER_OVERFLOW, 2);
      return;
    default:
      WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS PrepareHardware(WDFDEVICE) {
  Calls().Add("PrepareHardware");
  return STATUS_SUCCESS;
}
NTSTATUS ReleaseHardware(WDFDEVICE) {
  Calls().Add("ReleaseHardware");
  return STATUS_SUCCESS;
}
NTSTATUS D0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE previous) {
  Calls().Add("D0Entry " + std::to_string(previous));
  return g_d0EntryStatus.load();
}
NTSTATUS D0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE target) {
  Calls().Add("D0Exit " + std::to_string(target));
  return STATUS_SUCCESS;
}
void SurpriseRemoval(WDFDEVICE) { Calls().Add("SurpriseRemoval"); }
void DeviceCleanup(WDFOBJECT) { Calls().Add("DeviceCleanup"); }

NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  Calls().Add("DeviceAdd");
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
  pnp.EvtDevicePrepareHardware = PrepareHardware;
  pnp.EvtDeviceReleaseHardware = ReleaseHardware;
  pnp.EvtDeviceD0Entry = D0Entry;
  pnp.EvtDeviceD0Exit = D0Exit;
  pnp.EvtDeviceSurpriseRemoval = SurpriseRemoval;
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);

  IDD_CX_CLIENT_CONFIG config;
  IDD_CX_CLIENT_CONFIG_INIT(&config);
  config.EvtIddCxDeviceIoControl = IoControl;
  // Both sets of callbacks must be on init before WdfDeviceCreate, which consumes it.
  NTSTATUS s = IddCxDeviceInitConfig(init, &config);
  if (!NT_SUCCESS(s)) return s;

  WDF_OBJECT_ATTRIBUTES attr;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attr, DeviceContext);
  attr.EvtCleanupCallback = DeviceCleanup;
  WDFDEVICE device;
  s = WdfDeviceCreate(&init, &attr, &device);
  if (!NT_SUCCESS(s)) return s;
  // Stored before the remaining steps, so a test can still read the handle when one of them fails.
  g_lastDevice = device;
  GetDeviceContext(device)->marker = 0x5151;
  s = IddCxDeviceInitialize(device);
  if (!NT_SUCCESS(s)) return s;
  s = WdfDeviceCreateDeviceInterface(device, &kInterface, nullptr);
  if (!NT_SUCCESS(s)) return s;
  // The chosen status is applied last: a failure set by a test arrives when the device, its
  // context and its interface already exist.
  return g_deviceAddStatus.load();
}

void Unload(WDFDRIVER) { Calls().Add("Unload"); }

}  // namespace

bool CompleteKept() {
  WDFREQUEST request;
  {
    std::lock_guard lock(g_keptMutex);
    if (g_kept.empty()) return false;
    request = g_kept.front();
    g_kept.erase(g_kept.begin());
    // STATUS_CANCELLED means CancelKept owns the completion, so the request must not be touched
    // from here on.
    if (WdfRequestUnmarkCancelable(request) == STATUS_CANCELLED) return false;
  }
  void* in = nullptr;
  void* out = nullptr;
  size_t inSize = 0, outSize = 0;
  if (NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, 1, &in, &inSize)) &&
      NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, inSize, &out, &outSize))) {
    std::memcpy(out, in, inSize);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, inSize);
  } else {
    WdfRequestComplete(request, STATUS_BUFFER_TOO_SMALL);
  }
  return true;
}

size_t KeptCount() {
  std::lock_guard lock(g_keptMutex);
  return g_kept.size();
}

NTSTATUS Entry(PDRIVER_OBJECT driverObject, const char* registryPath) {
  Calls().Add(std::string("Entry ") + registryPath);
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, DeviceAdd);
  config.EvtDriverUnload = Unload;
  return WdfDriverCreate(driverObject, registryPath, nullptr, &config, nullptr);
}

}  // namespace test_driver
