#include "platform/wdf/driver_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "platform/wdf/framework_internal.h"

namespace platform::wdf {

using namespace internal;

namespace {

std::atomic<DriverHost*> g_host{nullptr};
// Guards the options and logger of the current host against a concurrent SetOptions.
std::mutex g_hostMutex;

std::string StatusText(NTSTATUS s) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", s);
  return buf;
}

}  // namespace

struct DriverHost::Impl {
  HostOptions options;
  std::function<void(const std::string&)> logger;
  // Host operations (load, add, remove, unload) run one at a time.
  mutable std::recursive_mutex opMutex;
  std::vector<std::unique_ptr<DriverRecord>> drivers;
  struct Device {
    std::string instanceId;
    DriverRecord* driver = nullptr;
    WDFDEVICE object = nullptr;
  };
  std::vector<Device> devices;

  void Log(const std::string& line) {
    std::function<void(const std::string&)> sink;
    {
      std::lock_guard lock(g_hostMutex);
      sink = logger;
    }
    if (sink) sink(line);
  }
};

namespace internal {

uint64_t HostTickMs() {
  std::function<uint64_t()> clock;
  if (DriverHost* host = g_host.load()) {
    std::lock_guard lock(g_hostMutex);
    clock = host->Options().tickMs;
  }
  if (clock) return clock();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

HostOptions CurrentOptions() {
  DriverHost* host = g_host.load();
  if (!host) return {};
  std::lock_guard lock(g_hostMutex);
  return host->Options();
}

bool InjectedClock() {
  DriverHost* host = g_host.load();
  if (!host) return false;
  std::lock_guard lock(g_hostMutex);
  return static_cast<bool>(host->Options().tickMs);
}

}  // namespace internal

DriverHost::DriverHost(HostOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  DriverHost* expected = nullptr;
  g_host.compare_exchange_strong(expected, this);
}

DriverHost::~DriverHost() {
  Unload();
  JoinOrphanTimerThreads();
  DriverHost* expected = this;
  g_host.compare_exchange_strong(expected, nullptr);
}

DriverHost* DriverHost::Current() { return g_host.load(); }

const HostOptions& DriverHost::Options() const { return impl_->options; }

void DriverHost::SetOptions(const HostOptions& options) {
  std::lock_guard lock(g_hostMutex);
  impl_->options = options;
}

void DriverHost::SetLogger(std::function<void(const std::string&)> logger) {
  std::lock_guard lock(g_hostMutex);
  impl_->logger = std::move(logger);
}

void DriverHost::Log(const std::string& line) { impl_->Log(line); }

bool DriverHost::LoadLibrary(const std::string& path, std::string* error) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    if (error) *error = ::dlerror();
    return false;
  }
  auto entry = reinterpret_cast<PFN_FX_DRIVER_ENTRY_UM>(::dlsym(handle, QEL_DRIVER_ENTRY_SYMBOL));
  if (!entry) {
    if (error) *error = path + " has no " QEL_DRIVER_ENTRY_SYMBOL;
    ::dlclose(handle);
    return false;
  }
  if (!LoadEntryWith(entry, path, handle, error)) {
    ::dlclose(handle);
    return false;
  }
  return true;
}

bool DriverHost::LoadEntry(PFN_FX_DRIVER_ENTRY_UM entry, const std::string& name, std::string* error) {
  return LoadEntryWith(entry, name, nullptr, error);
}

bool DriverHost::LoadEntryWith(PFN_FX_DRIVER_ENTRY_UM entry, const std::string& name, void* library,
                               std::string* error) {
  std::lock_guard op(impl_->opMutex);
  if (!entry) {
    if (error) *error = "no driver entry";
    return false;
  }
  for (auto& d : impl_->drivers)
    if (d->name == name) {
      if (error) *error = name + " is already loaded";
      return false;
    }
  auto record = std::make_unique<DriverRecord>();
  record->name = name;
  record->entry = entry;
  record->object.record = record.get();
  const std::string service = name.substr(name.find_last_of('/') + 1);
  const std::string registryPath = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service;
  const NTSTATUS status = entry(&record->object, registryPath.c_str());
  if (!NT_SUCCESS(status) || !record->driver) {
    if (record->driver) WdfObjectDelete(record->driver);
    if (error)
      *error = NT_SUCCESS(status) ? name + ": the entry created no driver"
                                  : name + ": driver entry failed with " + StatusText(status);
    return false;
  }
  record->library = library;
  impl_->Log("loaded driver " + name);
  impl_->drivers.push_back(std::move(record));
  return true;
}

NTSTATUS DriverHost::AddDevice(const std::string& instanceId) {
  std::string driver;
  {
    std::lock_guard op(impl_->opMutex);
    if (!impl_->drivers.empty()) driver = impl_->drivers.back()->name;
  }
  return AddDevice(instanceId, driver, "");
}

NTSTATUS DriverHost::AddDevice(const std::string& instanceId, const std::string& driver, const std::string& security) {
  std::lock_guard op(impl_->opMutex);
  DriverRecord* record = nullptr;
  for (auto& d : impl_->drivers)
    if (d->name == driver) record = d.get();
  if (!record || !record->config.EvtDriverDeviceAdd) return STATUS_INVALID_DEVICE_STATE;
  for (auto& d : impl_->devices)
    if (d.instanceId == instanceId) return STATUS_OBJECT_NAME_COLLISION;

  // The device is the one object the device-add creates below the driver.
  std::vector<WDFOBJECT> before;
  {
    std::lock_guard lock(ObjectLock());
    before = record->driver->children;
  }
  WDFDEVICE_INIT init;
  init.driver = record;
  init.instanceId = instanceId;
  NTSTATUS status = record->config.EvtDriverDeviceAdd(record->driver, &init);
  WDFDEVICE device = nullptr;
  {
    std::lock_guard lock(ObjectLock());
    for (WDFOBJECT c : record->driver->children)
      if (c->kind == ObjectKind::Device && std::find(before.begin(), before.end(), c) == before.end()) device = c;
  }
  if (!NT_SUCCESS(status) || !device) {
    if (device) WdfObjectDelete(device);
    if (NT_SUCCESS(status)) status = STATUS_INVALID_DEVICE_STATE;
    impl_->Log("device add of " + instanceId + " failed with " + StatusText(status));
    return status;
  }
  auto* ds = StateOf<DeviceState>(device, ObjectKind::Device);
  ds->security = security;
  if (ds->pnp.EvtDevicePrepareHardware) {
    status = ds->pnp.EvtDevicePrepareHardware(device);
    if (!NT_SUCCESS(status)) {
      impl_->Log("prepare hardware of " + instanceId + " failed with " + StatusText(status));
      WdfObjectDelete(device);
      return status;
    }
  }
  if (ds->pnp.EvtDeviceD0Entry) {
    status = ds->pnp.EvtDeviceD0Entry(device, WdfPowerDeviceD3Final);
    if (!NT_SUCCESS(status)) {
      impl_->Log("D0 entry of " + instanceId + " failed with " + StatusText(status));
      if (ds->pnp.EvtDeviceReleaseHardware) ds->pnp.EvtDeviceReleaseHardware(device);
      WdfObjectDelete(device);
      return status;
    }
  }
  StartInterfaces(device);
  impl_->devices.push_back({instanceId, record, device});
  impl_->Log("device " + instanceId + " started");
  return STATUS_SUCCESS;
}

void DriverHost::RemoveDevice(const std::string& instanceId, bool surprise) {
  std::lock_guard op(impl_->opMutex);
  auto it = std::find_if(impl_->devices.begin(), impl_->devices.end(),
                         [&](const Impl::Device& d) { return d.instanceId == instanceId; });
  if (it == impl_->devices.end()) return;
  WDFDEVICE device = it->object;
  impl_->devices.erase(it);
  auto* ds = StateOf<DeviceState>(device, ObjectKind::Device);
  if (!ds) return;
  // No request reaches a device that is going away.
  StopInterfaces(device);
  if (surprise && ds->pnp.EvtDeviceSurpriseRemoval) ds->pnp.EvtDeviceSurpriseRemoval(device);
  if (ds->pnp.EvtDeviceD0Exit) ds->pnp.EvtDeviceD0Exit(device, WdfPowerDeviceD3Final);
  if (ds->pnp.EvtDeviceReleaseHardware) ds->pnp.EvtDeviceReleaseHardware(device);
  WdfObjectDelete(device);
  impl_->Log(std::string(surprise ? "device " + instanceId + " surprise-removed" : "device " + instanceId + " removed"));
}

NTSTATUS DriverHost::RestartDevice(const std::string& instanceId) {
  std::lock_guard op(impl_->opMutex);
  WDFDEVICE device = nullptr;
  for (auto& d : impl_->devices)
    if (d.instanceId == instanceId) device = d.object;
  auto* ds = StateOf<DeviceState>(device, ObjectKind::Device);
  if (!ds) return STATUS_NOT_FOUND;
  if (ds->pnp.EvtDeviceD0Exit) ds->pnp.EvtDeviceD0Exit(device, WdfPowerDeviceD3);
  NTSTATUS status = STATUS_SUCCESS;
  if (ds->pnp.EvtDeviceD0Entry) status = ds->pnp.EvtDeviceD0Entry(device, WdfPowerDeviceD3);
  return status;
}

std::vector<std::string> DriverHost::Devices() const {
  std::lock_guard op(impl_->opMutex);
  std::vector<std::string> out;
  for (auto& d : impl_->devices) out.push_back(d.instanceId);
  return out;
}

std::vector<std::string> DriverHost::Drivers() const {
  std::lock_guard op(impl_->opMutex);
  std::vector<std::string> out;
  for (auto& d : impl_->drivers) out.push_back(d->name);
  return out;
}

std::vector<std::string> DriverHost::DevicesOf(const std::string& driver) const {
  std::lock_guard op(impl_->opMutex);
  std::vector<std::string> out;
  for (auto& d : impl_->devices)
    if (d.driver->name == driver) out.push_back(d.instanceId);
  return out;
}

void DriverHost::UnloadDriver(const std::string& driver) {
  std::lock_guard op(impl_->opMutex);
  for (const std::string& id : DevicesOf(driver)) RemoveDevice(id);
  auto it = std::find_if(impl_->drivers.begin(), impl_->drivers.end(),
                         [&](const std::unique_ptr<DriverRecord>& d) { return d->name == driver; });
  if (it == impl_->drivers.end()) return;
  std::unique_ptr<DriverRecord> record = std::move(*it);
  impl_->drivers.erase(it);
  if (record->config.EvtDriverUnload) record->config.EvtDriverUnload(record->driver);
  WdfObjectDelete(record->driver);
  JoinOrphanTimerThreads();
  if (record->library) ::dlclose(record->library);
  impl_->Log("unloaded driver " + driver);
}

void DriverHost::Unload() {
  std::lock_guard op(impl_->opMutex);
  while (!impl_->drivers.empty()) UnloadDriver(impl_->drivers.back()->name);
}

void DriverHost::RunDueTimers() { SettleTimers(); }


namespace internal {

void HostLog(const std::string& line) {
  if (DriverHost* host = g_host.load()) host->Log(line);
}

}  // namespace internal

}  // namespace platform::wdf
