// The framework's I/O queues, spin locks, I/O targets and device registry keys.
#include <mutex>
#include <set>

#include "platform/stores/registry.h"
#include "platform/wdf/framework_internal.h"

using namespace platform::wdf::internal;

namespace {

// Ties a queue to the device it was made for, so that its teardown can undo what WdfIoQueueCreate
// stored there.
struct QueueState : ObjectState {
  WDFDEVICE device = nullptr;
  void Teardown(WDFOBJECT self) override {
    // The device stops dispatching to a queue that goes away.
    if (auto* ds = StateOf<DeviceState>(device, ObjectKind::Device)) {
      std::lock_guard lock(ds->mutex);
      // A queue that is not the default leaves the device alone; clearing both fields lets a later
      // WdfIoQueueCreate install another default queue.
      if (ds->defaultQueue == self) {
        ds->defaultQueue = nullptr;
        ds->ioDeviceControl = nullptr;
      }
    }
  }
};

// A std::mutex blocks instead of spinning and is not recursive: the thread that locked it must
// unlock it, and must not lock it a second time.
struct SpinLockState : ObjectState {
  std::mutex mutex;
};

// A file the framework opened for a local target; its address is the handle.
struct TargetFile {
  std::string instanceId;
};

// Guards g_files and the lifetime of its entries: Close erases and deletes under it, so a lookup
// that holds it never reads a freed file.
std::mutex g_filesMutex;
std::set<TargetFile*> g_files;

struct IoTargetState : ObjectState {
  WDFDEVICE device = nullptr;
  TargetFile* file = nullptr;
  // May run repeatedly: the first call leaves file null, and a further one then erases nothing and
  // deletes null, which does nothing. It takes g_filesMutex itself, so the caller must not hold
  // it.
  void Close() {
    std::lock_guard lock(g_filesMutex);
    if (file) g_files.erase(file);
    delete file;
    file = nullptr;
  }
  void Teardown(WDFOBJECT) override { Close(); }
};

struct KeyState : ObjectState {
  std::string path;  // below HKEY_LOCAL_MACHINE
  ACCESS_MASK access = 0;
};

}  // namespace

namespace platform::wdf {

// For the instance ROOT\SAMPLE\0000 this gives
// SYSTEM\CurrentControlSet\Enum\ROOT\SAMPLE\0000\Device Parameters, without the hive's name.
std::string DeviceHardwareKeyPath(const std::string& instanceId) {
  return "SYSTEM\\CurrentControlSet\\Enum\\" + instanceId + "\\Device Parameters";
}

}  // namespace platform::wdf

namespace platform::wdf::internal {

bool TargetFileDevice(void* file, std::string* instanceId) {
  std::lock_guard lock(g_filesMutex);
  auto* f = static_cast<TargetFile*>(file);
  // The pointer may be anything the caller has, so it is compared with the set's addresses first
  // and read after it was found there.
  if (!f || !g_files.count(f)) return false;
  if (instanceId) *instanceId = f->instanceId;
  return true;
}

std::string InstanceIdOf(WDFDEVICE device) {
  auto* ds = StateOf<DeviceState>(device, ObjectKind::Device);
  return ds ? ds->instanceId : std::string();
}

}  // namespace platform::wdf::internal

// ---- queues ----

NTSTATUS WdfIoQueueCreate(WDFDEVICE device, WDF_IO_QUEUE_CONFIG* config, PWDF_OBJECT_ATTRIBUTES attributes,
                          WDFQUEUE* queue) {
  // Cleared before the checks, so a failed call leaves the caller a null handle, not an old value.
  if (queue) *queue = nullptr;
  if (!config || config->Size != sizeof(WDF_IO_QUEUE_CONFIG) || !queue) return STATUS_INVALID_PARAMETER;
  if (config->DispatchType == WdfIoQueueDispatchInvalid || config->DispatchType > WdfIoQueueDispatchManual)
    return STATUS_INVALID_PARAMETER;
  auto* ds = StateOf<DeviceState>(device, ObjectKind::Device);
  if (!ds) return STATUS_INVALID_PARAMETER;
  {
    std::lock_guard lock(ds->mutex);
    // A second default queue is refused while the device still names a first one.
    if (config->DefaultQueue && ds->defaultQueue) return STATUS_INVALID_DEVICE_STATE;
  }
  auto state = std::make_unique<QueueState>();
  state->device = device;
  WDFQUEUE q = CreateObject(ObjectKind::Queue, device, attributes, std::move(state));
  if (config->DefaultQueue) {
    std::lock_guard lock(ds->mutex);
    // Handle and handler are set under one lock, the same that QueueState::Teardown takes to clear
    // them, so the two change together.
    ds->defaultQueue = q;
    ds->ioDeviceControl = config->EvtIoDeviceControl;
  }
  *queue = q;
  return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue) {
  auto* qs = StateOf<QueueState>(queue, ObjectKind::Queue);
  return qs ? qs->device : nullptr;
}

// ---- spin locks ----

NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES attributes, WDFSPINLOCK* lock) {
  if (lock) *lock = nullptr;
  if (!lock) return STATUS_INVALID_PARAMETER;
  WDFOBJECT parent = attributes ? attributes->ParentObject : nullptr;
  if (parent && !IsLive(parent)) return STATUS_INVALID_PARAMETER;
  *lock = CreateObject(ObjectKind::SpinLock, parent, attributes, std::make_unique<SpinLockState>());
  return STATUS_SUCCESS;
}

void WdfSpinLockAcquire(WDFSPINLOCK lock) {
  if (auto* s = StateOf<SpinLockState>(lock, ObjectKind::SpinLock)) s->mutex.lock();
}

void WdfSpinLockRelease(WDFSPINLOCK lock) {
  if (auto* s = StateOf<SpinLockState>(lock, ObjectKind::SpinLock)) s->mutex.unlock();
}

// ---- I/O targets ----

NTSTATUS WdfIoTargetCreate(WDFDEVICE device, PWDF_OBJECT_ATTRIBUTES attributes, WDFIOTARGET* target) {
  if (target) *target = nullptr;
  if (!target || !StateOf<DeviceState>(device, ObjectKind::Device)) return STATUS_INVALID_PARAMETER;
  // The host's options can make a valid call fail here, before any object exists.
  if (const NTSTATUS injected = CurrentOptions().ioTargetCreateStatus; !NT_SUCCESS(injected)) return injected;
  WDFOBJECT parent = attributes && attributes->ParentObject ? attributes->ParentObject : device;
  auto state = std::make_unique<IoTargetState>();
  state->device = device;
  *target = CreateObject(ObjectKind::IoTarget, parent, attributes, std::move(state));
  return STATUS_SUCCESS;
}

NTSTATUS WdfIoTargetOpen(WDFIOTARGET target, WDF_IO_TARGET_OPEN_PARAMS* params) {
  auto* ts = StateOf<IoTargetState>(target, ObjectKind::IoTarget);
  if (!ts || !params || params->Size != sizeof(WDF_IO_TARGET_OPEN_PARAMS)) return STATUS_INVALID_PARAMETER;
  // Only the local target by file is part of this stand-in.
  if (params->Type != WdfIoTargetOpenLocalTargetByFile) return STATUS_NOT_SUPPORTED;
  const platform::wdf::HostOptions options = CurrentOptions();
  if (!NT_SUCCESS(options.ioTargetOpenStatus)) return options.ioTargetOpenStatus;
  // Opening again replaces the earlier file and makes its handle unknown to TargetFileDevice. An
  // injected failure above returns first and so keeps the earlier file. This has to come before
  // the lock below, as Close locks the same mutex.
  ts->Close();
  // Success without a file: WdfIoTargetWdmGetTargetFileHandle then answers null.
  if (options.ioTargetWithoutFileHandle) return STATUS_SUCCESS;
  auto* file = new TargetFile{InstanceIdOf(ts->device)};
  std::lock_guard lock(g_filesMutex);
  g_files.insert(file);
  ts->file = file;
  return STATUS_SUCCESS;
}

// The handle is the TargetFile's address, good until the target is reopened or torn down;
// TargetFileDevice turns it back into the instance id.
void* WdfIoTargetWdmGetTargetFileHandle(WDFIOTARGET target) {
  auto* ts = StateOf<IoTargetState>(target, ObjectKind::IoTarget);
  return ts ? ts->file : nullptr;
}

// ---- registry ----

NTSTATUS WdfDeviceOpenRegistryKey(WDFDEVICE device, ULONG deviceInstanceKeyType, ACCESS_MASK desiredAccess,
                                  PWDF_OBJECT_ATTRIBUTES attributes, WDFKEY* key) {
  if (key) *key = nullptr;
  if (!key) return STATUS_INVALID_PARAMETER;
  auto* ds = StateOf<DeviceState>(device, ObjectKind::Device);
  if (!ds) return STATUS_INVALID_PARAMETER;
  // Only the hardware key is part of this stand-in.
  if ((deviceInstanceKeyType & ~WDF_REGKEY_DEVICE_SUBKEY) != PLUGPLAY_REGKEY_DEVICE) return STATUS_NOT_SUPPORTED;
  if (const NTSTATUS injected = CurrentOptions().registryOpenStatus; !NT_SUCCESS(injected)) return injected;
  auto state = std::make_unique<KeyState>();
  state->path = platform::wdf::DeviceHardwareKeyPath(ds->instanceId);
  // Kept, not judged: a key opened with too few rights still opens, and the refusal comes from the
  // later read or write.
  state->access = desiredAccess;
  WDFOBJECT parent = attributes && attributes->ParentObject ? attributes->ParentObject : device;
  *key = CreateObject(ObjectKind::Key, parent, attributes, std::move(state));
  return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryAssignULong(WDFKEY key, const char* valueName, ULONG value) {
  auto* ks = StateOf<KeyState>(key, ObjectKind::Key);
  if (!ks || !valueName) return STATUS_INVALID_PARAMETER;
  if (!(ks->access & KEY_SET_VALUE)) return STATUS_ACCESS_DENIED;
  platform::RegStatus status;
  if (!platform::WriteDword(platform::Hive::LocalMachine, ks->path, valueName, value, &status)) {
    // The caller gets one general status, so the store's own reason goes to the host's log.
    HostLog("registry write of " + std::string(valueName) + " failed: " + status.text);
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryQueryULong(WDFKEY key, const char* valueName, ULONG* value) {
  auto* ks = StateOf<KeyState>(key, ObjectKind::Key);
  if (!ks || !valueName || !value) return STATUS_INVALID_PARAMETER;
  if (!(ks->access & KEY_QUERY_VALUE)) return STATUS_ACCESS_DENIED;
  auto v = platform::ReadDword(platform::Hive::LocalMachine, ks->path, valueName);
  // No value from the store, for whatever reason, is reported as a missing name, and the caller's
  // variable keeps its old content.
  if (!v) return STATUS_OBJECT_NAME_NOT_FOUND;
  *value = *v;
  return STATUS_SUCCESS;
}

void WdfRegistryClose(WDFKEY key) {
  // The kind check keeps a handle of another kind from being deleted through this call.
  if (StateOf<KeyState>(key, ObjectKind::Key)) WdfObjectDelete(key);
}
