// The framework's objects, devices, requests, timers and kernel services.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <unordered_set>

#include "platform/wdf/framework_internal.h"

using namespace platform::wdf::internal;

namespace platform::wdf::internal {
namespace {

std::unordered_set<WDFOBJECT>& LiveObjects() {
  static std::unordered_set<WDFOBJECT> live;
  return live;
}

bool AddContext(WDFOBJECT o, const WDF_OBJECT_CONTEXT_TYPE_INFO* type) {
  if (!type || !type->ContextName) return false;
  for (auto& c : o->contexts)
    if (c.name == type->ContextName) return false;
  WdfObjectImpl::Context c;
  c.name = type->ContextName;
  c.size = type->ContextSize;
  const size_t units = (type->ContextSize + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
  c.memory.reset(new std::max_align_t[units ? units : 1]);
  std::memset(c.memory.get(), 0, (units ? units : 1) * sizeof(std::max_align_t));
  o->contexts.push_back(std::move(c));
  return true;
}

void ApplyCallbacks(WDFOBJECT o, const WDF_OBJECT_ATTRIBUTES* a) {
  if (a->EvtCleanupCallback) o->cleanups.push_back(a->EvtCleanupCallback);
  if (a->EvtDestroyCallback) o->destroys.push_back(a->EvtDestroyCallback);
}

void CollectPostOrder(WDFOBJECT o, std::vector<WDFOBJECT>* out) {
  // A child already being deleted on another thread is that thread's to finish.
  for (auto it = o->children.rbegin(); it != o->children.rend(); ++it)
    if (!(*it)->deleting) CollectPostOrder(*it, out);
  out->push_back(o);
}

}  // namespace

std::recursive_mutex& ObjectLock() {
  static std::recursive_mutex m;
  return m;
}

bool IsLive(WDFOBJECT object) {
  std::lock_guard lock(ObjectLock());
  return object && LiveObjects().count(object) && !object->deleting;
}

WDFOBJECT CreateObject(ObjectKind kind, WDFOBJECT parent, const WDF_OBJECT_ATTRIBUTES* attributes,
                       std::unique_ptr<ObjectState> state) {
  auto* o = new WdfObjectImpl;
  o->kind = kind;
  o->state = std::move(state);
  if (attributes) {
    if (attributes->ContextTypeInfo) AddContext(o, attributes->ContextTypeInfo);
    ApplyCallbacks(o, attributes);
  }
  std::lock_guard lock(ObjectLock());
  if (parent && LiveObjects().count(parent)) {
    o->parent = parent;
    parent->children.push_back(o);
  }
  LiveObjects().insert(o);
  return o;
}

WDFDEVICE DeviceOf(WDFOBJECT object) {
  std::lock_guard lock(ObjectLock());
  for (WDFOBJECT o = object; o && LiveObjects().count(o); o = o->parent)
    if (o->kind == ObjectKind::Device) return o;
  return nullptr;
}

}  // namespace platform::wdf::internal

// ---- objects and contexts ----

void* WdfObjectGetTypedContextWorker(WDFOBJECT object, const WDF_OBJECT_CONTEXT_TYPE_INFO* type) {
  if (!object || !type || !type->ContextName) return nullptr;
  std::lock_guard lock(ObjectLock());
  if (!LiveObjects().count(object)) return nullptr;
  for (auto& c : object->contexts)
    if (c.name == type->ContextName) return c.memory.get();
  return nullptr;
}

NTSTATUS WdfObjectAllocateContext(WDFOBJECT object, const WDF_OBJECT_ATTRIBUTES* attributes, void** context) {
  if (context) *context = nullptr;
  if (!attributes || !attributes->ContextTypeInfo) return STATUS_INVALID_PARAMETER;
  std::lock_guard lock(ObjectLock());
  if (!IsLive(object)) return STATUS_INVALID_PARAMETER;
  // An object has at most one context of each type.
  if (!AddContext(object, attributes->ContextTypeInfo)) return STATUS_OBJECT_NAME_COLLISION;
  ApplyCallbacks(object, attributes);
  if (context) *context = object->contexts.back().memory.get();
  return STATUS_SUCCESS;
}

void WdfObjectDelete(WDFOBJECT object) {
  std::vector<WDFOBJECT> order;
  {
    std::lock_guard lock(ObjectLock());
    if (!IsLive(object)) return;
    CollectPostOrder(object, &order);
    for (WDFOBJECT o : order) o->deleting = true;
  }
  // Children first: each object's own state stops, then its clean-up callbacks run.
  for (WDFOBJECT o : order) {
    if (o->state) o->state->Teardown(o);
    for (auto it = o->cleanups.rbegin(); it != o->cleanups.rend(); ++it) (*it)(o);
  }
  {
    std::lock_guard lock(ObjectLock());
    if (object->parent) {
      auto& siblings = object->parent->children;
      siblings.erase(std::remove(siblings.begin(), siblings.end(), object), siblings.end());
    }
  }
  for (WDFOBJECT o : order) {
    for (auto it = o->destroys.rbegin(); it != o->destroys.rend(); ++it) (*it)(o);
    std::lock_guard lock(ObjectLock());
    LiveObjects().erase(o);
  }
  for (WDFOBJECT o : order) delete o;
}

// ---- driver ----

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driverObject, const char* registryPath, PWDF_OBJECT_ATTRIBUTES attributes,
                         WDF_DRIVER_CONFIG* config, WDFDRIVER* driver) {
  if (driver) *driver = nullptr;
  if (!driverObject || !driverObject->record || !config || config->Size != sizeof(WDF_DRIVER_CONFIG))
    return STATUS_INVALID_PARAMETER;
  DriverRecord* record = driverObject->record;
  if (record->driver) return STATUS_INVALID_DEVICE_STATE;
  record->config = *config;
  record->driver = CreateObject(ObjectKind::Driver, nullptr, attributes, nullptr);
  if (driver) *driver = record->driver;
  return STATUS_SUCCESS;
}

// ---- devices ----

void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT init, const WDF_PNPPOWER_EVENT_CALLBACKS* callbacks) {
  if (init && callbacks) init->pnp = *callbacks;
}

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* init, PWDF_OBJECT_ATTRIBUTES attributes, WDFDEVICE* device) {
  if (device) *device = nullptr;
  if (!init || !*init || !device) return STATUS_INVALID_PARAMETER;
  WDFDEVICE_INIT* in = *init;
  auto state = std::make_unique<DeviceState>();
  state->instanceId = in->instanceId;
  state->driver = in->driver;
  state->pnp = in->pnp;
  state->hasIddConfig = in->hasIddConfig;
  state->idd = in->idd;
  state->hasFileConfig = in->hasFileConfig;
  state->fileConfig = in->fileConfig;
  state->fileAttributes = in->fileAttributes;
  WDFOBJECT parent = in->driver ? in->driver->driver : nullptr;
  *device = CreateObject(ObjectKind::Device, parent, attributes, std::move(state));
  *init = nullptr;  // consumed; the host owns the init structure
  return STATUS_SUCCESS;
}

namespace {

std::string GuidText(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

// What a kept request's cancel needs; outlives the request object.
struct CancelLink {
  std::mutex mutex;
  WDFREQUEST request = nullptr;  // null once the request is completed or gone
  PFN_WDF_REQUEST_CANCEL routine = nullptr;
  bool marked = false;        // marked cancelable at some point
  bool routineTaken = false;  // the cancel callback runs or ran
};

struct RequestState : ObjectState {
  std::string requestorSid;  // the caller's user SID
  WDFFILEOBJECT file = nullptr;
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;
  platform::IoCompletion completion;  // how a kept request is answered
  std::shared_ptr<CancelLink> link = std::make_shared<CancelLink>();
  std::mutex mutex;
  bool completed = false;
  bool kept = false;  // the control callback returned with the request pending
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;

  platform::IoReply Reply() const {
    platform::IoReply reply;
    reply.status = status;
    if (!platform::NtError(status)) {
      const size_t n = std::min<size_t>(information, output.size());
      reply.output.assign(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return reply;
  }
  void Teardown(WDFOBJECT) override {
    {
      std::lock_guard lock(link->mutex);
      link->request = nullptr;
      link->routine = nullptr;
    }
    // A kept request that goes with its device is answered all the same.
    bool answer;
    {
      std::lock_guard lock(mutex);
      answer = kept && !completed;
      completed = true;
    }
    if (answer) completion.Complete({STATUS_CANCELLED, {}});
  }
};

// The file objects of one published interface or name, by handle.
struct FileTable {
  std::mutex mutex;
  std::map<uint64_t, WDFFILEOBJECT> byHandle;
  WDFFILEOBJECT Get(uint64_t handle) {
    std::lock_guard lock(mutex);
    auto it = byHandle.find(handle);
    return it == byHandle.end() ? nullptr : it->second;
  }
  WDFFILEOBJECT Take(uint64_t handle) {
    std::lock_guard lock(mutex);
    auto it = byHandle.find(handle);
    if (it == byHandle.end()) return nullptr;
    WDFFILEOBJECT f = it->second;
    byHandle.erase(it);
    return f;
  }
};

struct FileState : ObjectState {
  WDFDEVICE device = nullptr;
};

platform::IoReply Dispatch(WDFDEVICE device, const platform::IoRequest& req, WDFFILEOBJECT file) {
  auto* ds = StateOf<DeviceState>(device, ObjectKind::Device);
  if (!ds) return {STATUS_INVALID_DEVICE_REQUEST, {}};
  // The default queue takes control requests; a display adapter's go to the class extension.
  const bool toQueue = ds->defaultQueue && ds->ioDeviceControl;
  if (!toQueue && (!ds->hasIddConfig || !ds->idd.EvtIddCxDeviceIoControl)) return {STATUS_INVALID_DEVICE_REQUEST, {}};
  auto rs = std::make_unique<RequestState>();
  rs->input = req.input;
  rs->output.assign(req.outCap, 0);
  rs->file = file;
  rs->completion = req.completion;
  if (!req.caller.sids.empty()) rs->requestorSid = req.caller.sids.front();
  RequestState* state = rs.get();
  std::shared_ptr<CancelLink> link = state->link;
  WDFREQUEST request = CreateObject(ObjectKind::Request, toQueue ? ds->defaultQueue : device, nullptr, std::move(rs));
  link->request = request;
  // The cancel reaches the driver only while the request is marked cancelable.
  req.completion.OnCancel([link] {
    PFN_WDF_REQUEST_CANCEL routine;
    WDFREQUEST r;
    {
      std::lock_guard lock(link->mutex);
      if (!link->request || !link->routine) return;
      routine = link->routine;
      r = link->request;
      link->routine = nullptr;
      link->routineTaken = true;
    }
    routine(r);
  });
  if (toQueue)
    ds->ioDeviceControl(ds->defaultQueue, request, req.outCap, req.input.size(), req.code);
  else
    ds->idd.EvtIddCxDeviceIoControl(device, request, req.outCap, req.input.size(), req.code);
  platform::IoReply reply;
  {
    std::lock_guard lock(state->mutex);
    if (!state->completed) {
      bool marked;
      {
        std::lock_guard l(link->mutex);
        marked = link->marked;
      }
      if (marked && req.completion) {
        // Completed later, from whatever thread the driver completes it on.
        state->kept = true;
        return {platform::STATUS_PENDING, {}};
      }
      char line[96];
      std::snprintf(line, sizeof line, "request 0x%X was not completed by the driver; completed as unsuccessful",
                    req.code);
      HostLog(line);
      state->completed = true;
      state->status = STATUS_UNSUCCESSFUL;
      state->information = 0;
    }
    reply = state->Reply();
  }
  WdfObjectDelete(request);
  return reply;
}

// An open of the device: its file object, and the driver's create callback decides.
NTSTATUS CreateFile(WDFDEVICE device, FileTable& files, uint64_t handle, const platform::CallerIdentity& caller) {
  auto* ds = StateOf<DeviceState>(device, ObjectKind::Device);
  if (!ds) return platform::STATUS_NO_SUCH_DEVICE;
  auto fs = std::make_unique<FileState>();
  fs->device = device;
  WDFFILEOBJECT file = CreateObject(ObjectKind::File, device, &ds->fileAttributes, std::move(fs));
  NTSTATUS status = STATUS_SUCCESS;
  if (ds->fileConfig.EvtDeviceFileCreate) {
    auto rs = std::make_unique<RequestState>();
    rs->file = file;
    if (!caller.sids.empty()) rs->requestorSid = caller.sids.front();
    RequestState* state = rs.get();
    WDFREQUEST request = CreateObject(ObjectKind::Request, device, nullptr, std::move(rs));
    ds->fileConfig.EvtDeviceFileCreate(device, request, file);
    {
      std::lock_guard lock(state->mutex);
      if (!state->completed) {
        HostLog("an open was not completed by the driver; refused");
        state->completed = true;
        state->status = STATUS_UNSUCCESSFUL;
      }
      status = state->status;
    }
    WdfObjectDelete(request);
  }
  if (!NT_SUCCESS(status)) {
    WdfObjectDelete(file);
    return status;
  }
  std::lock_guard lock(files.mutex);
  files.byHandle[handle] = file;
  return STATUS_SUCCESS;
}

void CloseFile(WDFFILEOBJECT file) {
  auto* fs = StateOf<FileState>(file, ObjectKind::File);
  if (!fs) return;
  auto* ds = StateOf<DeviceState>(fs->device, ObjectKind::Device);
  if (ds && ds->fileConfig.EvtFileCleanup) ds->fileConfig.EvtFileCleanup(file);
  if (ds && ds->fileConfig.EvtFileClose) ds->fileConfig.EvtFileClose(file);
  WdfObjectDelete(file);
}

}  // namespace

namespace platform::wdf::internal {

void StartInterfaces(WDFDEVICE device) {
  auto* ds = StateOf<DeviceState>(device, ObjectKind::Device);
  if (!ds) return;
  std::lock_guard lock(ds->mutex);
  ds->started = true;
  for (auto& itf : ds->interfaces) {
    if (itf.endpoint) continue;
    // The node's security descriptor decides who may open the interface.
    const std::string security = ds->security;
    auto files = std::make_shared<FileTable>();
    auto endpoint = std::make_unique<platform::DeviceEndpoint>(
        [device, files](const platform::IoRequest& req) { return Dispatch(device, req, files->Get(req.handle)); },
        [files](uint64_t handle, bool opened) {
          if (!opened) CloseFile(files->Take(handle));
        },
        [security](const platform::CallerIdentity& caller) { return CallerAdmitted(security, caller); });
    if (ds->hasFileConfig) {
      endpoint->SetCreateCallback([device, files](uint64_t handle, const platform::CallerIdentity& caller) {
        return CreateFile(device, *files, handle, caller);
      });
    }
    std::string error;
    const bool published = itf.named ? endpoint->PublishNamed(itf.guid, &error) : endpoint->PublishInterface(itf.guid, &error);
    if (!published) {
      HostLog((itf.named ? "name " : "interface ") + itf.guid + " of " + ds->instanceId + " not published: " + error);
      continue;
    }
    itf.endpoint = std::move(endpoint);
  }
}

void StopInterfaces(WDFDEVICE device) {
  auto* ds = StateOf<DeviceState>(device, ObjectKind::Device);
  if (!ds) return;
  std::vector<std::unique_ptr<platform::DeviceEndpoint>> endpoints;
  {
    std::lock_guard lock(ds->mutex);
    ds->started = false;
    for (auto& itf : ds->interfaces) endpoints.push_back(std::move(itf.endpoint));
  }
  for (auto& e : endpoints)
    if (e) e->Remove();
}

void DeviceState::Teardown(WDFOBJECT self) {
  std::vector<std::unique_ptr<platform::DeviceEndpoint>> endpoints;
  {
    std::lock_guard lock(mutex);
    started = false;
    for (auto& itf : interfaces) endpoints.push_back(std::move(itf.endpoint));
    interfaces.clear();
  }
  for (auto& e : endpoints)
    if (e) e->Remove();
}

}  // namespace platform::wdf::internal

namespace {

NTSTATUS AddInterface(WDFDEVICE device, const std::string& key, bool named) {
  auto* ds = StateOf<DeviceState>(device, ObjectKind::Device);
  if (!ds) return STATUS_INVALID_PARAMETER;
  bool started;
  {
    std::lock_guard lock(ds->mutex);
    for (auto& itf : ds->interfaces)
      if (itf.guid == key && itf.named == named) return STATUS_OBJECT_NAME_COLLISION;
    ds->interfaces.push_back({key, named, nullptr});
    started = ds->started;
  }
  if (started) StartInterfaces(device);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interfaceClass, const char* referenceString) {
  if (!interfaceClass) return STATUS_INVALID_PARAMETER;
  return AddInterface(device, GuidText(*interfaceClass), false);
}

NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE device, const char* symbolicLinkName) {
  if (!symbolicLinkName) return STATUS_INVALID_PARAMETER;
  std::string name = symbolicLinkName;
  bool prefixed = false;
  for (const char* prefix : {"\\DosDevices\\Global\\", "\\DosDevices\\", "\\??\\"}) {
    const std::string p = prefix;
    if (name.rfind(p, 0) == 0) {
      name = name.substr(p.size());
      prefixed = true;
      break;
    }
  }
  if (!prefixed || name.empty() || name.find('\\') != std::string::npos) return STATUS_INVALID_PARAMETER;
  return AddInterface(device, name, true);
}

// ---- file objects ----

void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT init, const WDF_FILEOBJECT_CONFIG* config,
                                      PWDF_OBJECT_ATTRIBUTES fileObjectAttributes) {
  if (!init || !config || config->Size != sizeof(WDF_FILEOBJECT_CONFIG)) return;
  init->hasFileConfig = true;
  init->fileConfig = *config;
  if (fileObjectAttributes)
    init->fileAttributes = *fileObjectAttributes;
  else
    WDF_OBJECT_ATTRIBUTES_INIT(&init->fileAttributes);
}

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT fileObject) {
  auto* fs = StateOf<FileState>(fileObject, ObjectKind::File);
  return fs ? fs->device : nullptr;
}

// ---- requests ----

namespace {

RequestState* RequestOf(WDFREQUEST request) { return StateOf<RequestState>(request, ObjectKind::Request); }

NTSTATUS RetrieveBuffer(std::vector<uint8_t>& bytes, size_t minimum, void** buffer, size_t* length) {
  if (buffer) *buffer = nullptr;
  if (length) *length = 0;
  if (!buffer) return STATUS_INVALID_PARAMETER;
  // No buffer at all counts as too small, as for any length below the minimum.
  if (bytes.empty() || bytes.size() < minimum) return STATUS_BUFFER_TOO_SMALL;
  *buffer = bytes.data();
  if (length) *length = bytes.size();
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimumRequiredSize, void** buffer,
                                       size_t* length) {
  RequestState* rs = RequestOf(request);
  if (!rs) return STATUS_INVALID_PARAMETER;
  return RetrieveBuffer(rs->input, minimumRequiredSize, buffer, length);
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimumRequiredSize, void** buffer,
                                        size_t* length) {
  RequestState* rs = RequestOf(request);
  if (!rs) return STATUS_INVALID_PARAMETER;
  return RetrieveBuffer(rs->output, minimumRequiredSize, buffer, length);
}

void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information) {
  RequestState* rs = RequestOf(request);
  if (!rs) return;
  platform::IoReply reply;
  {
    std::lock_guard lock(rs->mutex);
    if (rs->completed) {
      HostLog("a request was completed twice");
      return;
    }
    rs->completed = true;
    rs->status = status;
    rs->information = information;
    if (!rs->kept) return;  // answered when the control callback returns
    reply = rs->Reply();
  }
  {
    std::lock_guard lock(rs->link->mutex);
    rs->link->request = nullptr;
    rs->link->routine = nullptr;
  }
  const platform::IoCompletion completion = rs->completion;
  WdfObjectDelete(request);
  completion.Complete(std::move(reply));
}

void WdfRequestComplete(WDFREQUEST request, NTSTATUS status) {
  RequestState* rs = RequestOf(request);
  if (!rs) return;
  ULONG_PTR info;
  {
    std::lock_guard lock(rs->mutex);
    info = rs->information;
  }
  WdfRequestCompleteWithInformation(request, status, info);
}

void WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information) {
  RequestState* rs = RequestOf(request);
  if (!rs) return;
  std::lock_guard lock(rs->mutex);
  if (!rs->completed) rs->information = information;
}

const char* WdfRequestGetRequestorUserSid(WDFREQUEST request) {
  RequestState* rs = RequestOf(request);
  return rs ? rs->requestorSid.c_str() : "";
}

WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST request) {
  RequestState* rs = RequestOf(request);
  return rs ? rs->file : nullptr;
}

NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL evtRequestCancel) {
  RequestState* rs = RequestOf(request);
  if (!rs || !evtRequestCancel) return STATUS_INVALID_PARAMETER;
  {
    std::lock_guard lock(rs->mutex);
    if (rs->completed) return STATUS_INVALID_DEVICE_REQUEST;
  }
  std::shared_ptr<CancelLink> link = rs->link;
  {
    std::lock_guard lock(link->mutex);
    link->marked = true;
    if (rs->completion.Cancelled()) return STATUS_CANCELLED;
    link->routine = evtRequestCancel;
    link->routineTaken = false;
  }
  // A cancel that came while the routine was being set saw none: take it back.
  if (rs->completion.Cancelled()) {
    std::lock_guard lock(link->mutex);
    if (!link->routineTaken) {
      link->routine = nullptr;
      return STATUS_CANCELLED;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST request) {
  RequestState* rs = RequestOf(request);
  if (!rs) return STATUS_INVALID_PARAMETER;
  std::lock_guard lock(rs->link->mutex);
  if (rs->link->routineTaken) return STATUS_CANCELLED;
  rs->link->routine = nullptr;
  return STATUS_SUCCESS;
}

BOOLEAN WdfRequestIsCanceled(WDFREQUEST request) {
  RequestState* rs = RequestOf(request);
  return rs && rs->completion.Cancelled();
}

// ---- timers ----

namespace {

struct TimerState : ObjectState {
  WDF_TIMER_CONFIG config{};
  WDFTIMER self = nullptr;
  WDFDEVICE device = nullptr;
  std::mutex mutex;
  std::condition_variable cv;
  bool armed = false;
  uint64_t dueMs = 0;
  bool running = false;
  bool quit = false;
  bool settled = true;  // the thread has seen the latest wake-up
  uint64_t wakeups = 0;
  uint64_t seenWakeups = 0;
  std::thread::id callbackThread;
  std::thread thread;

  void Run();
  void Teardown(WDFOBJECT self) override;
};

std::mutex g_timersMutex;
std::set<TimerState*> g_timers;
std::mutex g_orphanMutex;
std::vector<std::unique_ptr<TimerState>> g_orphans;  // timers deleted from their own callback
std::vector<std::thread> g_orphanThreads;

void TimerState::Run() {
  std::unique_lock lock(mutex);
  while (!quit) {
    seenWakeups = wakeups;
    const uint64_t now = HostTickMs();
    if (!armed || now < dueMs) {
      settled = true;
      cv.notify_all();
      if (!armed || InjectedClock())
        cv.wait(lock, [&] { return quit || wakeups != seenWakeups; });
      else
        cv.wait_for(lock, std::chrono::milliseconds(dueMs - now), [&] { return quit || wakeups != seenWakeups; });
      continue;
    }
    if (config.Period) {
      dueMs += config.Period;
      if (dueMs <= now) dueMs = now + config.Period;
    } else {
      armed = false;
    }
    running = true;
    callbackThread = std::this_thread::get_id();
    lock.unlock();
    DeviceState* ds = config.AutomaticSerialization ? StateOf<DeviceState>(device, ObjectKind::Device) : nullptr;
    if (ds) {
      std::lock_guard serial(ds->serialisation);
      config.EvtTimerFunc(self);
    } else {
      config.EvtTimerFunc(self);
    }
    lock.lock();
    running = false;
    callbackThread = {};
    cv.notify_all();
  }
  settled = true;
  cv.notify_all();
}

void TimerState::Teardown(WDFOBJECT self) {
  {
    std::lock_guard lock(g_timersMutex);
    g_timers.erase(this);
  }
  std::unique_lock lock(mutex);
  armed = false;
  quit = true;
  cv.notify_all();
  const bool own = callbackThread == std::this_thread::get_id();
  lock.unlock();
  if (!thread.joinable()) return;
  if (own) {
    // Deleted from its own callback: the thread still runs on this state until
    // the callback returns, so the state outlives the object and is joined later.
    std::lock_guard orphans(g_orphanMutex);
    g_orphans.emplace_back(static_cast<TimerState*>(self->state.release()));
    return;
  }
  thread.join();
}

}  // namespace

NTSTATUS WdfTimerCreate(WDF_TIMER_CONFIG* config, PWDF_OBJECT_ATTRIBUTES attributes, WDFTIMER* timer) {
  if (timer) *timer = nullptr;
  if (!config || !timer || !config->EvtTimerFunc || !attributes || !attributes->ParentObject)
    return STATUS_INVALID_PARAMETER;
  if (!IsLive(attributes->ParentObject)) return STATUS_INVALID_PARAMETER;
  auto ts = std::make_unique<TimerState>();
  TimerState* state = ts.get();
  state->config = *config;
  state->device = DeviceOf(attributes->ParentObject);
  if (state->config.AutomaticSerialization && !state->device) return STATUS_INVALID_PARAMETER;
  *timer = CreateObject(ObjectKind::Timer, attributes->ParentObject, attributes, std::move(ts));
  state->self = *timer;
  state->thread = std::thread([state] { state->Run(); });
  std::lock_guard lock(g_timersMutex);
  g_timers.insert(state);
  return STATUS_SUCCESS;
}

BOOLEAN WdfTimerStart(WDFTIMER timer, LONGLONG dueTime) {
  auto* ts = StateOf<TimerState>(timer, ObjectKind::Timer);
  if (!ts) return false;
  // Negative: relative, in 100 ns units; positive (absolute) is taken as relative too.
  const uint64_t ms = static_cast<uint64_t>(dueTime < 0 ? -dueTime : dueTime) / 10000;
  std::lock_guard lock(ts->mutex);
  const bool wasArmed = ts->armed;
  ts->armed = true;
  ts->dueMs = HostTickMs() + ms;
  ts->settled = false;
  ++ts->wakeups;
  ts->cv.notify_all();
  return wasArmed;
}

BOOLEAN WdfTimerStop(WDFTIMER timer, BOOLEAN wait) {
  auto* ts = StateOf<TimerState>(timer, ObjectKind::Timer);
  if (!ts) return false;
  std::unique_lock lock(ts->mutex);
  const bool wasArmed = ts->armed;
  ts->armed = false;
  ++ts->wakeups;
  ts->cv.notify_all();
  if (wait && ts->callbackThread != std::this_thread::get_id())
    ts->cv.wait(lock, [&] { return !ts->running; });
  return wasArmed;
}

WDFOBJECT WdfTimerGetParentObject(WDFTIMER timer) {
  std::lock_guard lock(ObjectLock());
  return IsLive(timer) ? timer->parent : nullptr;
}

namespace platform::wdf::internal {

void WakeAllTimers() {
  std::lock_guard lock(g_timersMutex);
  for (TimerState* t : g_timers) {
    std::lock_guard tl(t->mutex);
    ++t->wakeups;
    t->settled = false;
    t->cv.notify_all();
  }
}

void SettleTimers() {
  WakeAllTimers();
  // Polls, so that no lock is held while callbacks (which may create or delete timers) run.
  for (;;) {
    bool settled = true;
    {
      std::lock_guard lock(g_timersMutex);
      for (TimerState* t : g_timers) {
        std::lock_guard tl(t->mutex);
        if (!t->quit && (!t->settled || t->running || t->seenWakeups != t->wakeups)) settled = false;
      }
    }
    if (settled) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void AdoptThread(std::thread thread) {
  std::lock_guard lock(g_orphanMutex);
  g_orphanThreads.push_back(std::move(thread));
}

void JoinOrphanTimerThreads() {
  std::vector<std::unique_ptr<TimerState>> orphans;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(g_orphanMutex);
    orphans.swap(g_orphans);
    threads.swap(g_orphanThreads);
  }
  for (auto& t : orphans) t->thread.join();
  for (auto& t : threads) t.join();
}

}  // namespace platform::wdf::internal

// ---- kernel services ----

namespace {
thread_local int t_lastError = 0;
}

uint64_t GetTickCount64() { return HostTickMs(); }

bool QueryPerformanceCounter(int64_t* value) {
  if (!value) return false;
  *value = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
               .count();
  return true;
}

bool QueryPerformanceFrequency(int64_t* value) {
  if (!value) return false;
  *value = 1000000000;
  return true;
}

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(::getpid()); }
int GetLastError() { return t_lastError; }
void SetLastError(int error) { t_lastError = error; }
