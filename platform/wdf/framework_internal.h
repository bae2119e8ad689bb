#pragma once
// The framework's object model as the driver host and the class extension
// share it (not for drivers).
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/devices/device_io.h"
#include "platform/wdf/driver_host.h"
#include "platform/wdf/iddcx.h"
#include "platform/wdf/wdf.h"

namespace platform::wdf::internal {

enum class ObjectKind { Driver, Device, Request, Timer, Adapter, Monitor, SwapChain, Queue, SpinLock, IoTarget, Key, File };

// Kind-specific state of an object. Teardown runs before the object's
// clean-up callbacks (stop threads, withdraw what the object published).
struct ObjectState {
  virtual ~ObjectState() = default;
  virtual void Teardown(WDFOBJECT self) {}
};

struct DriverRecord;

}  // namespace platform::wdf::internal

struct WdfObjectImpl {
  platform::wdf::internal::ObjectKind kind;
  WdfObjectImpl* parent = nullptr;
  std::vector<WdfObjectImpl*> children;
  struct Context {
    std::string name;
    size_t size = 0;
    std::unique_ptr<std::max_align_t[]> memory;
  };
  std::vector<Context> contexts;
  std::vector<PFN_WDF_OBJECT_CONTEXT_CLEANUP> cleanups;
  std::vector<PFN_WDF_OBJECT_CONTEXT_DESTROY> destroys;
  std::unique_ptr<platform::wdf::internal::ObjectState> state;
  bool deleting = false;
};

struct DRIVER_OBJECT {
  platform::wdf::internal::DriverRecord* record = nullptr;
};

struct WDFDEVICE_INIT {
  platform::wdf::internal::DriverRecord* driver = nullptr;
  std::string instanceId;
  WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
  bool hasIddConfig = false;
  IDD_CX_CLIENT_CONFIG idd{};
  bool hasFileConfig = false;
  WDF_FILEOBJECT_CONFIG fileConfig{};
  WDF_OBJECT_ATTRIBUTES fileAttributes{};
};

namespace platform::wdf::internal {

struct DriverRecord {
  std::string name;
  DRIVER_OBJECT object;
  PFN_FX_DRIVER_ENTRY_UM entry = nullptr;
  void* library = nullptr;  // dlopen handle, null for linked entries
  WDFDRIVER driver = nullptr;
  WDF_DRIVER_CONFIG config{};
};

struct DeviceState : ObjectState {
  std::string instanceId;
  DriverRecord* driver = nullptr;
  WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
  bool hasIddConfig = false;
  IDD_CX_CLIENT_CONFIG idd{};
  bool hasFileConfig = false;
  WDF_FILEOBJECT_CONFIG fileConfig{};
  WDF_OBJECT_ATTRIBUTES fileAttributes{};
  std::string security;  // the device node's descriptor; empty admits everyone

  std::mutex mutex;  // guards the interfaces and started
  bool started = false;
  struct Interface {
    std::string guid;  // the name for a symbolic link
    bool named = false;
    std::unique_ptr<DeviceEndpoint> endpoint;
  };
  std::vector<Interface> interfaces;

  // Automatic serialisation of the device's timer callbacks.
  std::recursive_mutex serialisation;

  // The default I/O queue and its control-request callback (set once at device add).
  WDFQUEUE defaultQueue = nullptr;
  PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL ioDeviceControl = nullptr;

  void Teardown(WDFOBJECT self) override;
};

// ---- objects ----

std::recursive_mutex& ObjectLock();
// Creates an object under parent (may be null) with the attributes' context and callbacks.
WDFOBJECT CreateObject(ObjectKind kind, WDFOBJECT parent, const WDF_OBJECT_ATTRIBUTES* attributes,
                       std::unique_ptr<ObjectState> state);
bool IsLive(WDFOBJECT object);
template <typename T>
T* StateOf(WDFOBJECT object, ObjectKind kind) {
  std::lock_guard lock(ObjectLock());
  if (!IsLive(object) || object->kind != kind) return nullptr;
  return static_cast<T*>(object->state.get());
}
// The device an object belongs to (itself for a device); null when none.
WDFDEVICE DeviceOf(WDFOBJECT object);

// ---- devices ----

// Publishes the device's interfaces (the device has started).
void StartInterfaces(WDFDEVICE device);
void StopInterfaces(WDFDEVICE device);

// The device instance id behind a file handle of an opened I/O target
// (WdfIoTargetWdmGetTargetFileHandle); false for an unknown or closed handle.
bool TargetFileDevice(void* file, std::string* instanceId);
// The device's instance id; empty when unknown.
std::string InstanceIdOf(WDFDEVICE device);

// ---- the host's clock and log ----

uint64_t HostTickMs();
// A copy of the current host's options (defaults without a host).
HostOptions CurrentOptions();
bool InjectedClock();
// Wakes timer threads waiting on an injected clock.
void WakeAllTimers();
// Waits until no timer is due on the injected clock or running.
void SettleTimers();
void HostLog(const std::string& line);
// Threads that cannot be joined where their object goes (deleted from their
// own callback) are joined here, when the host unloads a driver or goes.
void AdoptThread(std::thread thread);
void JoinOrphanTimerThreads();
// Whether the caller may open an interface of a device with this security descriptor.
bool CallerAdmitted(const std::string& security, const CallerIdentity& caller);

// ---- class extension ----

IDDCX_EXTENSION_INFO RunningExtension();

}  // namespace platform::wdf::internal
