#pragma once
// The driver framework as the drivers call it: our own declarations of the
// framework types and calls the drivers use, with the framework's names, so
// that driver code reads as it would against the real framework (source
// shape, not binary compatibility). The driver host (platform/wdf/driver_host.h)
// runs them.
#include <cstddef>
#include <cstdint>

#include "platform/base/win_error.h"

using NTSTATUS = platform::NtStatus;
using ULONG = uint32_t;
using ULONG_PTR = uintptr_t;
using BOOLEAN = bool;
using LONGLONG = int64_t;
using USHORT = uint16_t;
using UCHAR = uint8_t;
using ACCESS_MASK = uint32_t;

constexpr bool NT_SUCCESS(NTSTATUS s) { return static_cast<int32_t>(s) >= 0; }

// Status values under their usual global names.
using platform::STATUS_SUCCESS;
using platform::STATUS_PENDING;
using platform::STATUS_UNSUCCESSFUL;
using platform::STATUS_INVALID_PARAMETER;
using platform::STATUS_INVALID_DEVICE_REQUEST;
using platform::STATUS_BUFFER_TOO_SMALL;
using platform::STATUS_REVISION_MISMATCH;
using platform::STATUS_NO_MEMORY;
using platform::STATUS_INSUFFICIENT_RESOURCES;
using platform::STATUS_DEVICE_NOT_READY;
using platform::STATUS_NOT_SUPPORTED;
using platform::STATUS_NOT_FOUND;
using platform::STATUS_INVALID_DEVICE_STATE;
using platform::STATUS_DEVICE_REMOVED;
using platform::STATUS_ACCESS_DENIED;
using platform::STATUS_INVALID_HANDLE;
using platform::STATUS_OBJECT_NAME_NOT_FOUND;
using platform::STATUS_CANCELLED;

inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = 0xC0000035u;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

struct LUID {
  uint32_t LowPart;
  int32_t HighPart;
};
inline uint64_t LuidToU64(LUID l) { return (uint64_t(uint32_t(l.HighPart)) << 32) | l.LowPart; }
inline LUID LuidFromU64(uint64_t v) { return {uint32_t(v), int32_t(uint32_t(v >> 32))}; }

// Every framework object (device, request, timer, adapter, monitor, swap chain).
struct WdfObjectImpl;
using WDFOBJECT = WdfObjectImpl*;
using WDFDRIVER = WDFOBJECT;
using WDFDEVICE = WDFOBJECT;
using WDFREQUEST = WDFOBJECT;
using WDFTIMER = WDFOBJECT;
using WDFQUEUE = WDFOBJECT;
using WDFSPINLOCK = WDFOBJECT;
using WDFIOTARGET = WDFOBJECT;
using WDFKEY = WDFOBJECT;
using WDFFILEOBJECT = WDFOBJECT;
struct WDFDEVICE_INIT;
using PWDFDEVICE_INIT = WDFDEVICE_INIT*;

struct DRIVER_OBJECT;
using PDRIVER_OBJECT = DRIVER_OBJECT*;

// ---- object attributes and typed contexts ----

struct WDF_OBJECT_CONTEXT_TYPE_INFO {
  const char* ContextName;
  size_t ContextSize;
};

using PFN_WDF_OBJECT_CONTEXT_CLEANUP = void (*)(WDFOBJECT object);
using PFN_WDF_OBJECT_CONTEXT_DESTROY = void (*)(WDFOBJECT object);

struct WDF_OBJECT_ATTRIBUTES {
  ULONG Size;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
  PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
  WDFOBJECT ParentObject;
  const WDF_OBJECT_CONTEXT_TYPE_INFO* ContextTypeInfo;
};
using PWDF_OBJECT_ATTRIBUTES = WDF_OBJECT_ATTRIBUTES*;

inline void WDF_OBJECT_ATTRIBUTES_INIT(WDF_OBJECT_ATTRIBUTES* a) {
  *a = {};
  a->Size = sizeof(WDF_OBJECT_ATTRIBUTES);
}

// The object's context of that type (zero-filled memory of the type's size,
// created with the object); nullptr when the object has none.
void* WdfObjectGetTypedContextWorker(WDFOBJECT object, const WDF_OBJECT_CONTEXT_TYPE_INFO* type);
// Adds a context of another type to an existing object.
NTSTATUS WdfObjectAllocateContext(WDFOBJECT object, const WDF_OBJECT_ATTRIBUTES* attributes, void** context);

#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(T, accessor)                                                \
  inline const WDF_OBJECT_CONTEXT_TYPE_INFO WDF_##T##_TYPE_INFO{#T, sizeof(T)};                        \
  inline T* accessor(WDFOBJECT o) { return static_cast<T*>(WdfObjectGetTypedContextWorker(o, &WDF_##T##_TYPE_INFO)); }
#define WDF_DECLARE_CONTEXT_TYPE(T) WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(T, WdfObjectGet_##T)
#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(attr, T) \
  do {                                                   \
    WDF_OBJECT_ATTRIBUTES_INIT(attr);                    \
    (attr)->ContextTypeInfo = &WDF_##T##_TYPE_INFO;      \
  } while (0)

// Runs the clean-up callbacks of the object and its children and frees it.
void WdfObjectDelete(WDFOBJECT object);

// ---- driver ----

using PFN_WDF_DRIVER_DEVICE_ADD = NTSTATUS (*)(WDFDRIVER driver, PWDFDEVICE_INIT init);
using PFN_WDF_DRIVER_UNLOAD = void (*)(WDFDRIVER driver);

struct WDF_DRIVER_CONFIG {
  ULONG Size;
  PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
  PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
  ULONG DriverInitFlags;
};
inline void WDF_DRIVER_CONFIG_INIT(WDF_DRIVER_CONFIG* c, PFN_WDF_DRIVER_DEVICE_ADD add) {
  *c = {};
  c->Size = sizeof(WDF_DRIVER_CONFIG);
  c->EvtDriverDeviceAdd = add;
}

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driverObject, const char* registryPath, PWDF_OBJECT_ATTRIBUTES attributes,
                         WDF_DRIVER_CONFIG* config, WDFDRIVER* driver);

// The entry point every driver library exports; the host calls it once after loading.
extern "C" using PFN_FX_DRIVER_ENTRY_UM = NTSTATUS (*)(PDRIVER_OBJECT driverObject, const char* registryPath);
#define QEL_DRIVER_ENTRY_SYMBOL "FxDriverEntryUm"

// ---- device ----

enum WDF_POWER_DEVICE_STATE : uint32_t {
  WdfPowerDeviceInvalid = 0,
  WdfPowerDeviceD0 = 1,
  WdfPowerDeviceD1 = 2,
  WdfPowerDeviceD2 = 3,
  WdfPowerDeviceD3 = 4,
  WdfPowerDeviceD3Final = 5,
  WdfPowerDevicePrepareForHibernation = 6,
};

using PFN_WDF_DEVICE_D0_ENTRY = NTSTATUS (*)(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState);
using PFN_WDF_DEVICE_D0_EXIT = NTSTATUS (*)(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState);
using PFN_WDF_DEVICE_PREPARE_HARDWARE = NTSTATUS (*)(WDFDEVICE device);
using PFN_WDF_DEVICE_RELEASE_HARDWARE = NTSTATUS (*)(WDFDEVICE device);
using PFN_WDF_DEVICE_SURPRISE_REMOVAL = void (*)(WDFDEVICE device);

struct WDF_PNPPOWER_EVENT_CALLBACKS {
  ULONG Size;
  PFN_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
  PFN_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
  PFN_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
  PFN_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
  PFN_WDF_DEVICE_SURPRISE_REMOVAL EvtDeviceSurpriseRemoval;
};
inline void WDF_PNPPOWER_EVENT_CALLBACKS_INIT(WDF_PNPPOWER_EVENT_CALLBACKS* c) {
  *c = {};
  c->Size = sizeof(WDF_PNPPOWER_EVENT_CALLBACKS);
}

void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT init, const WDF_PNPPOWER_EVENT_CALLBACKS* callbacks);
// Consumes *init (set to nullptr on success).
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* init, PWDF_OBJECT_ATTRIBUTES attributes, WDFDEVICE* device);
// Publishes an interface of the class on the device once the device starts;
// the interface disappears when the device is removed.
NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interfaceClass, const char* referenceString);

// Publishes a control device under a name of the system's device name space
// ("\\DosDevices\\Name" or "\\??\\Name"; clients open "\\.\\Name") once the
// device starts, admitting the callers its security descriptor grants; the
// name goes when the device is removed.
NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE device, const char* symbolicLinkName);

// ---- file objects (one per open handle of the device's interfaces and names) ----

using PFN_WDF_DEVICE_FILE_CREATE = void (*)(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT fileObject);
using PFN_WDF_FILE_CLEANUP = void (*)(WDFFILEOBJECT fileObject);
using PFN_WDF_FILE_CLOSE = void (*)(WDFFILEOBJECT fileObject);

struct WDF_FILEOBJECT_CONFIG {
  ULONG Size;
  PFN_WDF_DEVICE_FILE_CREATE EvtDeviceFileCreate;
  PFN_WDF_FILE_CLOSE EvtFileClose;
  PFN_WDF_FILE_CLEANUP EvtFileCleanup;
};
inline void WDF_FILEOBJECT_CONFIG_INIT(WDF_FILEOBJECT_CONFIG* c, PFN_WDF_DEVICE_FILE_CREATE create,
                                       PFN_WDF_FILE_CLOSE close, PFN_WDF_FILE_CLEANUP cleanup) {
  *c = {};
  c->Size = sizeof(WDF_FILEOBJECT_CONFIG);
  c->EvtDeviceFileCreate = create;
  c->EvtFileClose = close;
  c->EvtFileCleanup = cleanup;
}

// The create callback completes its request: an error status refuses the open
// with it (the opener sees the mapped error). When the handle closes, its
// pending requests are cancelled first, then cleanup and close run. The
// attributes give each file object its context.
void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT init, const WDF_FILEOBJECT_CONFIG* config,
                                      PWDF_OBJECT_ATTRIBUTES fileObjectAttributes);
WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT fileObject);

// ---- requests (buffered control requests) ----

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimumRequiredSize, void** buffer, size_t* length);
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimumRequiredSize, void** buffer,
                                        size_t* length);
void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information);
void WdfRequestComplete(WDFREQUEST request, NTSTATUS status);
void WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information);

// The process the request came from, as the system identifies it: the user SID
// of its (simulated) identity; empty when the request carries none. Valid
// until the request is completed.
const char* WdfRequestGetRequestorUserSid(WDFREQUEST request);

// The file object of the handle the request came on; null for a device without file objects.
WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST request);

// A request the driver keeps after its control callback returns must be
// cancelable (one the callback neither completes nor marks is completed as
// unsuccessful). It may then be completed from any thread. The cancel callback
// runs once, when the caller cancels the request, its handle closes or the
// device goes, and must complete the request. STATUS_CANCELLED when the request
// was cancelled already: it is not marked, and the driver completes it.
using PFN_WDF_REQUEST_CANCEL = void (*)(WDFREQUEST request);
NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL evtRequestCancel);
// Before completing a marked request: STATUS_CANCELLED when its cancel
// callback runs or ran (the callback completes it then, the caller must not).
NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST request);
BOOLEAN WdfRequestIsCanceled(WDFREQUEST request);

// ---- I/O queues ----

enum WDF_IO_QUEUE_DISPATCH_TYPE : uint32_t {
  WdfIoQueueDispatchInvalid = 0,
  WdfIoQueueDispatchSequential = 1,
  WdfIoQueueDispatchParallel = 2,
  WdfIoQueueDispatchManual = 3,
};
enum WDF_TRI_STATE : uint32_t { WdfFalse = 0, WdfTrue = 1, WdfUseDefault = 2 };

using PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL = void (*)(WDFQUEUE queue, WDFREQUEST request, size_t outputBufferLength,
                                                     size_t inputBufferLength, ULONG ioControlCode);

struct WDF_IO_QUEUE_CONFIG {
  ULONG Size;
  WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
  WDF_TRI_STATE PowerManaged;
  BOOLEAN DefaultQueue;
  PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
};
inline void WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(WDF_IO_QUEUE_CONFIG* c, WDF_IO_QUEUE_DISPATCH_TYPE dispatch) {
  *c = {};
  c->Size = sizeof(WDF_IO_QUEUE_CONFIG);
  c->DispatchType = dispatch;
  c->PowerManaged = WdfUseDefault;
  c->DefaultQueue = true;
}

// The default queue receives the device's control requests (one device has at most one).
NTSTATUS WdfIoQueueCreate(WDFDEVICE device, WDF_IO_QUEUE_CONFIG* config, PWDF_OBJECT_ATTRIBUTES attributes,
                          WDFQUEUE* queue);
WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue);

// ---- spin locks ----

NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES attributes, WDFSPINLOCK* lock);
void WdfSpinLockAcquire(WDFSPINLOCK lock);
void WdfSpinLockRelease(WDFSPINLOCK lock);

// ---- I/O targets ----

enum WDF_IO_TARGET_OPEN_TYPE : uint32_t {
  WdfIoTargetOpenUndefined = 0,
  WdfIoTargetOpenUseExistingDevice = 1,
  WdfIoTargetOpenByName = 2,
  WdfIoTargetOpenReopen = 3,
  WdfIoTargetOpenLocalTargetByFile = 4,
};

struct WDF_IO_TARGET_OPEN_PARAMS {
  ULONG Size;
  WDF_IO_TARGET_OPEN_TYPE Type;
  const char* FileName;  // optional, for the local target by file
};
inline void WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_LOCAL_TARGET_BY_FILE(WDF_IO_TARGET_OPEN_PARAMS* p,
                                                                    const char* fileName) {
  *p = {};
  p->Size = sizeof(WDF_IO_TARGET_OPEN_PARAMS);
  p->Type = WdfIoTargetOpenLocalTargetByFile;
  p->FileName = fileName;
}

// A target of the device's own stack; the attributes' ParentObject defaults to the device.
NTSTATUS WdfIoTargetCreate(WDFDEVICE device, PWDF_OBJECT_ATTRIBUTES attributes, WDFIOTARGET* target);
NTSTATUS WdfIoTargetOpen(WDFIOTARGET target, WDF_IO_TARGET_OPEN_PARAMS* params);
// The file handle of an opened target; nullptr while none.
void* WdfIoTargetWdmGetTargetFileHandle(WDFIOTARGET target);

// ---- registry ----

inline constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1;
inline constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;
inline constexpr ULONG WDF_REGKEY_DEVICE_SUBKEY = 0x100;
inline constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
inline constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
inline constexpr ACCESS_MASK KEY_READ = 0x20019;

// The device's hardware key (PLUGPLAY_REGKEY_DEVICE, with or without the
// device-subkey flag); close it with WdfRegistryClose.
NTSTATUS WdfDeviceOpenRegistryKey(WDFDEVICE device, ULONG deviceInstanceKeyType, ACCESS_MASK desiredAccess,
                                  PWDF_OBJECT_ATTRIBUTES attributes, WDFKEY* key);
NTSTATUS WdfRegistryAssignULong(WDFKEY key, const char* valueName, ULONG value);
NTSTATUS WdfRegistryQueryULong(WDFKEY key, const char* valueName, ULONG* value);
void WdfRegistryClose(WDFKEY key);

// ---- timers ----

using PFN_WDF_TIMER = void (*)(WDFTIMER timer);

struct WDF_TIMER_CONFIG {
  ULONG Size;
  PFN_WDF_TIMER EvtTimerFunc;
  ULONG Period;  // ms; 0 = one-shot
  BOOLEAN AutomaticSerialization;
  ULONG TolerableDelay;
};
inline void WDF_TIMER_CONFIG_INIT_PERIODIC(WDF_TIMER_CONFIG* c, PFN_WDF_TIMER func, ULONG periodMs) {
  *c = {};
  c->Size = sizeof(WDF_TIMER_CONFIG);
  c->EvtTimerFunc = func;
  c->Period = periodMs;
  c->AutomaticSerialization = true;
}
// Relative due times are negative, in 100 ns units.
constexpr LONGLONG WDF_REL_TIMEOUT_IN_MS(uint64_t ms) { return -static_cast<LONGLONG>(ms) * 10000; }

// The attributes' ParentObject must be set (the device).
NTSTATUS WdfTimerCreate(WDF_TIMER_CONFIG* config, PWDF_OBJECT_ATTRIBUTES attributes, WDFTIMER* timer);
BOOLEAN WdfTimerStart(WDFTIMER timer, LONGLONG dueTime);
// wait: also waits for a running callback to return.
BOOLEAN WdfTimerStop(WDFTIMER timer, BOOLEAN wait);
WDFOBJECT WdfTimerGetParentObject(WDFTIMER timer);

// ---- kernel services a user-mode driver uses ----

// Milliseconds since start; on the host's clock (injectable in-process).
uint64_t GetTickCount64();
bool QueryPerformanceCounter(int64_t* value);
bool QueryPerformanceFrequency(int64_t* value);
uint32_t GetCurrentProcessId();
int GetLastError();
void SetLastError(int error);
