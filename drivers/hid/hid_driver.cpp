/*
 * Runs the virtual HID device and serves its control requests. Requests arrive on a parallel
 * queue, are checked, and become reports that VhfReports submits while the context's spin lock is
 * held. A periodic timer takes the same lock and releases held input once no SUBMIT or SET_LEASE
 * has come within the lease. Device add creates the lock before the queue and timer that use it;
 * prepare-hardware then opens the target and starts the virtual device, and release-hardware takes
 * them down in reverse.
 */
#include "drivers/hid/hid_driver.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "drivers/hid/hid_descriptor.h"
#include "platform/security/identity.h"

using platform::trace::kError;
using platform::trace::kInformation;
using platform::trace::kWarning;

namespace qelhid {

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(QEL_HID_CONTEXT, HidGetContext)

platform::trace::Provider& Trace() {
  static platform::trace::Provider provider(kTraceProviderName, kTraceProviderGuid);
  return provider;
}

namespace {

constexpr GUID kInterfaceGuid = {0x7B9E4C21, 0x3D8A, 0x4F16, {0x9A, 0x2C, 0x5E, 0x14, 0x8B, 0x6D, 0x0F, 0x33}};
constexpr GUID kContainerId = {0xB2C3D4E5, 0xF6A7, 0x4890, {0x8B, 0x1C, 0x2D, 0x3E, 0x4F, 0x5A, 0x6B, 0x7C}};
constexpr USHORT kVendorId = 0x1D6B;
constexpr USHORT kProductId = 0x5145;
constexpr USHORT kVersionNumber = 1;
// The lease is only checked on these ticks, so with a lease of 3000 ms stuck input is released
// roughly three to four seconds after the last submit.
constexpr ULONG kLeaseTimerMs = 1000;

platform::trace::Field Status(NTSTATUS s) { return {"Status", uint64_t(s), true}; }
platform::trace::Field U32(const char* name, uint32_t v) { return {name, uint64_t(v), false}; }

void Failed(const char* event, NTSTATUS status) { Trace().Write(event, kError, {Status(status)}); }

// LastStartStep and LastStartStatus on the device's hardware key; nothing when it cannot be opened.
void WriteStartStep(WDFDEVICE device, uint32_t step, NTSTATUS status) {
  WDFKEY key = nullptr;
  if (!NT_SUCCESS(WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DEVICE | WDF_REGKEY_DEVICE_SUBKEY,
                                           KEY_READ | KEY_SET_VALUE, nullptr, &key)))
    return;
  // The results are ignored: a failed diagnostic write must not change the outcome of the start.
  WdfRegistryAssignULong(key, "LastStartStep", step);
  WdfRegistryAssignULong(key, "LastStartStatus", status);
  WdfRegistryClose(key);
}

// Holds the spin lock until the end of the enclosing scope, on every return path. Handlers use an
// inner block where later work must run without the lock.
class Locked {
 public:
  explicit Locked(WDFSPINLOCK lock) : lock_(lock) { WdfSpinLockAcquire(lock_); }
  ~Locked() { WdfSpinLockRelease(lock_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  WDFSPINLOCK lock_;
};

// Hands reports to the virtual HID device (called under the lock).
class VhfReports : public ReportSink {
 public:
  explicit VhfReports(QEL_HID_CONTEXT* ctx) : ctx_(ctx) {}
  void Submit(const uint8_t* report, size_t length) override {
    // Without a started device the report is dropped and not counted.
    if (!ctx_->started || !ctx_->vhf) return;
    // Sized for the touch report, the largest at 102 bytes. The copy is needed because the packet
    // takes a writable pointer and the report is const.
    uint8_t buffer[sizeof(HidTouchReport)];
    if (length > sizeof buffer) return;
    std::memcpy(buffer, report, length);
    // Byte 0 of a report is its ID, so a report must hold at least one byte.
    HID_XFER_PACKET packet{buffer, static_cast<ULONG>(length), buffer[0]};
    const NTSTATUS status = VhfReadReportSubmit(ctx_->vhf, &packet);
    if (NT_SUCCESS(status)) {
      ++ctx_->reportCount;
    } else {
      // A failed submission is traced but not passed back, so ApplyRecord still updates the held
      // state.
      Trace().Write("ReadSubmitFailed", kWarning, {Status(status), {"ReportId", uint64_t(buffer[0]), false}});
    }
  }

 private:
  QEL_HID_CONTEXT* ctx_;
};

// ---- control requests ----

// Keyboard records come only from the interactive console user (touchctl);
// other callers could type into any window.
bool KeyboardAllowed(WDFREQUEST request) {
  const std::string sid = WdfRequestGetRequestorUserSid(request);
  // An empty requester SID is refused before the comparison, so it can never match an empty
  // console SID.
  return !sid.empty() && sid == platform::security::ConsoleUserSid();
}

// Checks the whole submission before touching any state, so a bad header or a refused keyboard
// record rejects the entire batch. Afterwards the records are applied in order under one lock, and
// neither another request nor the lease timer can slip in between them.
NTSTATUS HandleSubmit(QEL_HID_CONTEXT* ctx, WDFREQUEST request) {
  void* buffer = nullptr;
  size_t length = 0;
  NTSTATUS status = WdfRequestRetrieveInputBuffer(request, sizeof(HidSubmitHeader), &buffer, &length);
  if (!NT_SUCCESS(status)) return status;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  uint32_t count = 0;
  status = CheckSubmit(bytes, length, &count);
  if (!NT_SUCCESS(status)) return status;
  if (HasKeyboardRecord(bytes, count) && !KeyboardAllowed(request)) return STATUS_ACCESS_DENIED;
  Locked lock(ctx->lock);
  VhfReports reports(ctx);
  for (uint32_t i = 0; i < count; ++i) ApplyRecord(RecordAt(bytes, i), &ctx->input, reports);
  // Counts requests, not records: a submission of three records adds one here and up to three to
  // reportCount.
  ++ctx->submitCount;
  // Renews the lease, also when the device is not started and the reports were dropped.
  ctx->lastSubmit = GetTickCount64();
  // Kept for the lease timer, which does nothing while this is false.
  ctx->held = AnyHeld(ctx->input);
  return STATUS_SUCCESS;
}

NTSTATUS HandleSetLease(QEL_HID_CONTEXT* ctx, WDFREQUEST request) {
  void* buffer = nullptr;
  size_t length = 0;
  NTSTATUS status = WdfRequestRetrieveInputBuffer(request, sizeof(HidLeaseRequest), &buffer, &length);
  if (!NT_SUCCESS(status)) return status;
  HidLeaseRequest req;
  // Copied out, so the request buffer needs no particular alignment.
  std::memcpy(&req, buffer, sizeof req);
  if (req.version != kVersion) return STATUS_REVISION_MISMATCH;
  uint32_t ms = req.leaseMs;
  // No lease at all would leave input stuck down after a crashed sender: tests only.
  if (ms == 0 && !ctx->testMode) return STATUS_INVALID_PARAMETER;
  // Out-of-range values are adjusted rather than refused: 200 becomes 1000 and 60000 becomes
  // 30000. In test mode 0 passes both checks and turns the lease off.
  if (ms != 0 && ms < kMinLeaseMs) ms = kMinLeaseMs;
  if (ms > kMaxLeaseMs) ms = kMaxLeaseMs;
  Locked lock(ctx->lock);
  ctx->leaseMs = ms;
  // The new lease counts from now. Otherwise a shorter one could expire at the next tick because
  // of the time already gone by.
  ctx->lastSubmit = GetTickCount64();
  return STATUS_SUCCESS;
}

NTSTATUS HandleGetInfo(QEL_HID_CONTEXT* ctx, WDFREQUEST request) {
  void* buffer = nullptr;
  size_t length = 0;
  NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, sizeof(HidInfoReply), &buffer, &length);
  if (!NT_SUCCESS(status)) return status;
  HidInfoReply reply{};
  {
    // The fields are read under one lock so that the counters and the lease belong to the same
    // moment; the copy to the caller's buffer waits until the lock is released.
    Locked lock(ctx->lock);
    reply.caps = kCaps;
    reply.ready = ctx->started ? 1 : 0;
    reply.maxContacts = kMaxContacts;
    reply.logicalMax = kLogicalMax;
    reply.submit = ctx->submitCount;
    reply.report = ctx->reportCount;
    reply.leaseMs = ctx->leaseMs;
    reply.leaseExpired = ctx->leaseExpiredCount;
  }
  std::memcpy(buffer, &reply, sizeof reply);
  // Sets the number of bytes handed back to the caller; without it the reply would count as empty.
  WdfRequestSetInformation(request, sizeof reply);
  return STATUS_SUCCESS;
}

// Handlers only return a status, and the request is completed once, at the end. A handler that
// completed it itself would cause a second completion.
void HidEvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t, size_t, ULONG code) {
  QEL_HID_CONTEXT* ctx = HidGetContext(WdfIoQueueGetDevice(queue));
  NTSTATUS status;
  if (!ctx) {
    status = STATUS_DEVICE_NOT_READY;
  } else {
    switch (code) {
      case kIoctlSubmit: status = HandleSubmit(ctx, request); break;
      case kIoctlGetInfo: status = HandleGetInfo(ctx, request); break;
      case kIoctlSetLease: status = HandleSetLease(ctx, request); break;
      default: status = STATUS_INVALID_DEVICE_REQUEST; break;
    }
  }
  WdfRequestComplete(request, status);
}

// ---- the virtual HID device ----

void HidGetFeature(void* clientContext, VHFOPERATIONHANDLE op, void*, HID_XFER_PACKET* packet) {
  (void)clientContext;
  // Answers only feature report 1, which needs two bytes: the report ID and the contact maximum of
  // 10.
  if (packet && packet->reportId == 1 && packet->reportBuffer && packet->reportBufferLen >= 2) {
    packet->reportBuffer[0] = 0x01;
    packet->reportBuffer[1] = static_cast<UCHAR>(kMaxContacts);
    VhfAsyncOperationComplete(op, STATUS_SUCCESS);
    return;
  }
  // A refused operation has to be completed as well, or the reader would be left waiting.
  VhfAsyncOperationComplete(op, STATUS_INVALID_PARAMETER);
}

// Opens the device's own stack as a file target and returns its handle for VHF_CONFIG. The context
// takes the target only on success; each failure after creation deletes it, so ctx->target stays
// null. Every failure is also recorded as a start step.
NTSTATUS HidOpenTarget(QEL_HID_CONTEXT* ctx, void** fileHandle) {
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.ParentObject = ctx->device;
  WDFIOTARGET target = nullptr;
  NTSTATUS status = WdfIoTargetCreate(ctx->device, &attributes, &target);
  if (!NT_SUCCESS(status)) {
    Failed("TargetCreateFailed", status);
    WriteStartStep(ctx->device, kStepTargetCreateFailed, status);
    return status;
  }
  WDF_IO_TARGET_OPEN_PARAMS params;
  WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_LOCAL_TARGET_BY_FILE(&params, nullptr);
  status = WdfIoTargetOpen(target, &params);
  if (!NT_SUCCESS(status)) {
    Failed("TargetOpenFailed", status);
    WriteStartStep(ctx->device, kStepTargetOpenFailed, status);
    WdfObjectDelete(target);
    return status;
  }
  // The handle belongs to the target, which must therefore stay open for as long as the virtual
  // HID device exists.
  void* handle = WdfIoTargetWdmGetTargetFileHandle(target);
  if (!handle) {
    Trace().Write("TargetHandleNull", kError);
    WriteStartStep(ctx->device, kStepTargetHandleNull, STATUS_INVALID_HANDLE);
    WdfObjectDelete(target);
    return STATUS_INVALID_HANDLE;
  }
  ctx->target = target;
  *fileHandle = handle;
  return STATUS_SUCCESS;
}

NTSTATUS HidEvtPrepareHardware(WDFDEVICE device) {
  QEL_HID_CONTEXT* ctx = HidGetContext(device);
  if (!ctx) return STATUS_DEVICE_NOT_READY;
  // Already set up, so a second call neither opens another target nor creates another device.
  if (ctx->vhf) return STATUS_SUCCESS;
  void* fileHandle = nullptr;
  NTSTATUS status = HidOpenTarget(ctx, &fileHandle);
  if (!NT_SUCCESS(status)) return status;

  const std::vector<uint8_t>& descriptor = ReportDescriptor();
  VHF_CONFIG config;
  // The descriptor pointer stays valid because the vector is static.
  VHF_CONFIG_INIT(&config, fileHandle, static_cast<USHORT>(descriptor.size()), descriptor.data());
  config.VendorID = kVendorId;
  config.ProductID = kProductId;
  config.VersionNumber = kVersionNumber;
  config.ContainerID = kContainerId;
  config.VhfClientContext = ctx;
  config.OperationContextSize = 0;
  config.EvtVhfAsyncOperationGetFeature = HidGetFeature;
  VHFHANDLE vhf = nullptr;
  status = VhfCreate(&config, &vhf);
  if (!NT_SUCCESS(status)) {
    Failed("VhfCreateFailed", status);
    WriteStartStep(device, kStepVhfCreateFailed, status);
  } else {
    // Stored without the lock: started is still false, and VhfReports::Submit tests that before it
    // reads vhf.
    ctx->vhf = vhf;
    status = VhfStart(vhf);
    if (!NT_SUCCESS(status)) {
      Failed("VhfStartFailed", status);
      WriteStartStep(device, kStepVhfStartFailed, status);
      // The second argument makes the delete wait, so the target can be closed right after it.
      VhfDelete(vhf, true);
    }
  }
  // Shared undo for a failed create or start. Clearing both fields lets a later prepare begin
  // afresh.
  if (!NT_SUCCESS(status)) {
    ctx->vhf = nullptr;
    WdfObjectDelete(ctx->target);
    ctx->target = nullptr;
    return status;
  }
  {
    // Set last and under the lock; from here on submissions reach the virtual device.
    Locked lock(ctx->lock);
    ctx->started = true;
  }
  WriteStartStep(device, kStepStarted, STATUS_SUCCESS);
  Trace().Write("VhfStarted", kInformation, {U32("DescLen", static_cast<uint32_t>(descriptor.size()))});
  return STATUS_SUCCESS;
}

NTSTATUS HidEvtReleaseHardware(WDFDEVICE device) {
  QEL_HID_CONTEXT* ctx = HidGetContext(device);
  if (!ctx) return STATUS_SUCCESS;
  {
    // Taking the lock waits for a submission in progress, and later ones see started as false and
    // drop their reports. Only then may the virtual device go.
    Locked lock(ctx->lock);
    ctx->started = false;
  }
  if (ctx->vhf) {
    // Done outside the lock, because this delete waits and a spin lock must not be held across a
    // wait.
    VhfDelete(ctx->vhf, true);
    ctx->vhf = nullptr;
  }
  if (ctx->target) {
    // Comes after the virtual device, which uses this target's file handle.
    WdfObjectDelete(ctx->target);
    ctx->target = nullptr;
  }
  return STATUS_SUCCESS;
}

void HidLeaseTimer(WDFTIMER timer) {
  QEL_HID_CONTEXT* ctx = HidGetContext(WdfTimerGetParentObject(timer));
  if (!ctx) return;
  Locked lock(ctx->lock);
  if (!ctx->held || ctx->leaseMs == 0) return;
  // An age equal to the lease is still in time: with 3000 ms, 3000 keeps the input and 3001
  // releases it. The subtraction cannot wrap, since lastSubmit is written under this same lock.
  if (GetTickCount64() - ctx->lastSubmit <= ctx->leaseMs) return;
  VhfReports reports(ctx);
  ReleaseAll(&ctx->input, reports);
  // Makes one lapse count once; the next ticks return early until a submit holds something again.
  ctx->held = false;
  ++ctx->leaseExpiredCount;
  Trace().Write("LeaseExpired", kWarning, {U32("Count", ctx->leaseExpiredCount)});
}

NTSTATUS HidEvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
  pnp.EvtDevicePrepareHardware = HidEvtPrepareHardware;
  pnp.EvtDeviceReleaseHardware = HidEvtReleaseHardware;
  // Must precede WdfDeviceCreate, which consumes the init structure.
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);

  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, QEL_HID_CONTEXT);
  WDFDEVICE device = nullptr;
  NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
  if (!NT_SUCCESS(status)) {
    Failed("DeviceCreateFailed", status);
    return status;
  }
  QEL_HID_CONTEXT* ctx = HidGetContext(device);
  // The zero fill gives the null vhf and target and the false started flag that the hardware
  // callbacks test.
  std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
  ctx->device = device;
  ctx->leaseMs = kDefaultLeaseMs;
  const char* testMode = std::getenv("QEL_HID_TEST_MODE");
  // Read once per device, so a later change to the environment has no effect on it. Only the exact
  // value 1 counts.
  ctx->testMode = testMode && std::strcmp(testMode, "1") == 0;

  WDF_OBJECT_ATTRIBUTES lockAttributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&lockAttributes);
  // Parented to the device, so the framework deletes the lock along with it; the timer is handled
  // the same way.
  lockAttributes.ParentObject = device;
  status = WdfSpinLockCreate(&lockAttributes, &ctx->lock);
  if (!NT_SUCCESS(status)) return status;

  WDF_IO_QUEUE_CONFIG queueConfig;
  // Requests may run at the same time, so the handlers rely on the context lock for shared state.
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
  queueConfig.EvtIoDeviceControl = HidEvtIoDeviceControl;
  WDFQUEUE queue = nullptr;
  status = WdfIoQueueCreate(device, &queueConfig, nullptr, &queue);
  if (!NT_SUCCESS(status)) {
    Failed("QueueCreateFailed", status);
    return status;
  }

  status = WdfDeviceCreateDeviceInterface(device, &kInterfaceGuid, nullptr);
  if (!NT_SUCCESS(status)) {
    Failed("InterfaceCreateFailed", status);
    return status;
  }

  WDF_TIMER_CONFIG timerConfig;
  WDF_TIMER_CONFIG_INIT_PERIODIC(&timerConfig, HidLeaseTimer, kLeaseTimerMs);
  // The callback takes the context lock itself and needs no serialization from the framework.
  timerConfig.AutomaticSerialization = false;
  WDF_OBJECT_ATTRIBUTES timerAttributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&timerAttributes);
  timerAttributes.ParentObject = device;
  status = WdfTimerCreate(&timerConfig, &timerAttributes, &ctx->leaseTimer);
  if (!NT_SUCCESS(status)) {
    Failed("TimerCreateFailed", status);
    return status;
  }
  WdfTimerStart(ctx->leaseTimer, WDF_REL_TIMEOUT_IN_MS(kLeaseTimerMs));

  WriteStartStep(device, kStepAdded, STATUS_SUCCESS);
  Trace().Write("DeviceAdded", kInformation, {{"Device", uint64_t(reinterpret_cast<uintptr_t>(device)), true}});
  return STATUS_SUCCESS;
}

void HidEvtDriverUnload(WDFDRIVER) { Trace().Unregister(); }

}  // namespace

NTSTATUS HidDriverEntry(PDRIVER_OBJECT driverObject, const char* registryPath) {
  // Registered before the driver object is created, so that a failure there can be traced.
  Trace().Register();
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, HidEvtDeviceAdd);
  config.EvtDriverUnload = HidEvtDriverUnload;
  const NTSTATUS status = WdfDriverCreate(driverObject, registryPath, nullptr, &config, nullptr);
  if (!NT_SUCCESS(status)) {
    Failed("DriverCreateFailed", status);
    // Without a driver object the unload callback does not run, so the provider is unregistered
    // here.
    Trace().Unregister();
    return status;
  }
  Trace().Write("DriverLoaded", kInformation, {U32("Caps", kCaps)});
  return STATUS_SUCCESS;
}

}  // namespace qelhid
