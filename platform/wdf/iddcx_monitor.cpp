// The class extension's monitors, swap chains and hardware cursor, with the
// host playing the operating system: modes are asked of the driver, the
// display joins the shared topology, and a compositor feeds the swap chain.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "platform/display/desktop_backend.h"
#include "platform/display/desktop_frames.h"
#include "platform/display/mutter/mutter_desktop.h"
#include "platform/display/mutter/pipewire_stream.h"
#include "platform/display/mutter/session_bus.h"
#include "platform/display/topology.h"
#include "platform/display/x11/frames/x_pointer.h"
#include "platform/wdf/driver_host.h"
#include "platform/wdf/iddcx_internal.h"

using namespace platform::wdf::internal;
namespace display = platform::display;
namespace gpu = platform::gpu;

namespace platform::wdf::internal {
namespace {

constexpr uint32_t kMaxModes = 4096;           // more than any driver offers; bounds the size query
constexpr uint32_t kMaxDescriptionBytes = 32768;
constexpr auto kReassignDelay = std::chrono::milliseconds(100);
// The cursor watcher looks at most this often; between looks it waits for the X server's notices,
// or on GNOME for those of the monitors' streams, and looks again after kCursorRecheck without one
// (a client's warp on X makes none).
constexpr auto kCursorPoll = std::chrono::milliseconds(10);
constexpr auto kCursorRecheck = std::chrono::milliseconds(250);
// How often the watcher reads the monitor's place.
constexpr auto kCursorBoundsRead = std::chrono::milliseconds(100);
// How often the system checks that an arrived monitor is still on the desktop.
constexpr auto kOnDesktopCheck = std::chrono::milliseconds(250);
// How often a monitor whose desktop went away (GNOME) tries to join it again.
constexpr auto kReplugRetry = std::chrono::seconds(1);
// Beats without a change after which the compositor waits for one, and how long at a time.
constexpr int kStillBeats = 30;
constexpr int kStillWaitMs = 50;
// Surfaces a swap chain paints into in turn (the newest, the driver's, the next).
constexpr size_t kSurfaces = 3;

struct MonitorState;

struct SwapChainState : ObjectState {
  MonitorState* monitor = nullptr;
  WDFOBJECT monitorObject = nullptr;
  uint64_t luid = 0;
  std::unique_ptr<platform::Event> nextSurface;

  std::mutex mutex;
  std::shared_ptr<gpu::Device> driverDevice;  // set by IddCxSwapChainSetDevice
  std::shared_ptr<gpu::Texture2D> latest;     // the newest presented surface
  // The surfaces painted into in turn: one nobody else holds is painted again.
  std::vector<std::shared_ptr<gpu::Texture2D>> surfaces;
  uint64_t presented = 0;                     // frames presented
  uint64_t acquired = 0;                      // the frame the driver holds
  std::shared_ptr<gpu::Texture2D> held;
  uint64_t finished = 0;
  bool unassigned = false;  // the system took it away itself

  std::condition_variable cv;
  bool stop = false;
  std::thread compositor;
  display::DisplayFrames frames;  // what the desktop shows on the monitor

  // Paints the next frame of the display (read afresh when not given) and offers it.
  bool Present(const display::Display* known = nullptr);
  void RunCompositor(WDFOBJECT self);
  void StopCompositor();
  void Teardown(WDFOBJECT self) override;
};

struct MonitorState : ObjectState {
  WDFOBJECT self = nullptr;
  WDFOBJECT adapter = nullptr;
  std::vector<uint8_t> description;
  uint32_t connectorIndex = 0;
  GUID containerId{};

  std::mutex mutex;
  std::condition_variable cv;
  bool arrived = false;
  bool departed = false;
  std::string deviceName;
  uint64_t renderLuid = 0;
  WDFOBJECT swapChain = nullptr;
  // Held across the driver's assign and unassign callbacks: the system never takes a
  // swap chain away while the driver is still being given it (recursive: the driver
  // may delete the chain it is given from its assign callback).
  std::recursive_mutex assignment;
  bool assignWanted = false;
  std::chrono::steady_clock::time_point assignAt{};
  uint64_t frameCounter = 0;
  // Hardware cursor.
  bool cursorSetup = false;
  IDDCX_CURSOR_CAPS cursorCaps{};
  platform::Event* cursorEvent = nullptr;
  uint64_t cursorSequence = 0;
  display::Rect cursorBounds{};
  std::chrono::steady_clock::time_point boundsReadAt{};  // on the watcher's thread only
  display::x11::PointerNotices notices;                  // the X server's, between looks
  display::mutter::CursorNotices streamNotices;          // GNOME's streams', between looks
  bool stop = false;
  std::thread system;  // assigns swap chains and watches the pointer

  void Run();
  void ScheduleAssign(std::chrono::steady_clock::duration delay) {
    std::lock_guard lock(mutex);
    assignWanted = true;
    assignAt = std::chrono::steady_clock::now() + delay;
    Nudge();
  }
  // Under mutex: the system thread looks at its state now.
  void Nudge() {
    cv.notify_all();
    notices.Wake();
    streamNotices.Wake();
  }
  void Assign();
  void WatchCursor();
  // An arrived monitor stays on the desktop: on X the user may turn its output off
  // (xrandr --off), which leaves the driver with no frames; the system turns it on again.
  void KeepOnDesktop();
  std::chrono::steady_clock::time_point onDesktopCheckedAt{};
  std::optional<display::Display> lastOnDesktop;  // as last seen on the desktop; system thread
  bool onDesktopRefused = false;                  // turning it on again failed (said once)
  // GNOME: the monitor's mutter, the bus or PipeWire went away and took the monitor; it joins
  // the desktop again (as it arrived) once that is back. added: as it arrived (under mutex);
  // lost: deviceName is of no monitor (under mutex); the rest on the system thread.
  std::optional<display::Display> added;
  bool lost = false;
  bool replugRefusedSaid = false;
  std::chrono::steady_clock::time_point replugAt{};
  void KeepOnGnome();
  // Unassigns and deletes the current swap chain (the system's side).
  void TakeSwapChainAway();
  void Teardown(WDFOBJECT self) override;
};

std::mutex g_monitorsMutex;
std::set<MonitorState*> g_monitors;

std::string GuidText(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}



// polled: for the loops that look many times a second (display::ReadPolled).
std::optional<display::Display> FindDisplay(const std::string& name, bool polled = false) {
  if (name.empty()) return std::nullopt;
  for (auto& d : (polled ? display::ReadPolled() : display::Read()).displays)
    if (d.deviceName == name) return d;
  return std::nullopt;
}

uint64_t DefaultHardwareAdapter() {
  gpu::AdapterDesc1 desc;
  for (uint32_t i = 0; gpu::EnumAdapters1(i, &desc) == platform::S_OK; ++i)
    if (!(desc.flags & gpu::kAdapterDescFlagSoftware)) return desc.luid;
  return 0;
}

// ---- swap chains ----

bool SwapChainState::Present(const display::Display* known) {
  std::string name;
  uint64_t frame;
  {
    std::lock_guard lock(monitor->mutex);
    name = monitor->deviceName;
    frame = ++monitor->frameCounter;
  }
  std::optional<display::Display> d = known ? std::optional<display::Display>(*known) : FindDisplay(name);
  if (!d || d->mode.width == 0 || d->mode.height == 0) return false;
  // Surfaces belong to the device the driver set on the swap chain; nothing is presented before.
  std::shared_ptr<gpu::Device> device;
  {
    std::lock_guard lock(mutex);
    device = driverDevice;
  }
  if (!device || Failed(device->GetDeviceRemovedReason())) return false;
  gpu::TextureDesc desc;
  desc.width = d->mode.width;
  desc.height = d->mode.height;
  desc.format = gpu::FORMAT_B8G8R8A8_UNORM;
  desc.bindFlags = gpu::kBindRenderTarget | gpu::kBindShaderResource;
  std::shared_ptr<gpu::Texture2D> surface;
  {
    std::lock_guard lock(mutex);
    // Neither the newest nor the driver's (those are held elsewhere too), of this device and size.
    for (auto it = surfaces.begin(); it != surfaces.end();) {
      const gpu::TextureDesc sd = (*it)->Desc();
      if ((*it)->GetDevice() != device || sd.width != desc.width || sd.height != desc.height) {
        it = surfaces.erase(it);
        continue;
      }
      if (!surface && it->use_count() == 1) surface = *it;
      ++it;
    }
  }
  if (!surface) {
    if (Failed(device->CreateTexture2D(desc, nullptr, 0, &surface)) || !surface) return false;
    std::lock_guard lock(mutex);
    if (surfaces.size() < kSurfaces) surfaces.push_back(surface);
  }
  gpu::MappedSubresource bytes = gpu::RawAccess(surface.get());
  if (!bytes.data) return false;
  // A cloned display shows its source's desktop.
  std::optional<display::Display> shown = d->cloneOf.empty() ? std::nullopt : FindDisplay(d->cloneOf);
  if (!frames.Frame(shown ? *shown : *d, frame, bytes.data, bytes.rowPitch, desc.width, desc.height)) return false;
  {
    std::lock_guard lock(mutex);
    latest = std::move(surface);
    ++presented;
  }
  nextSurface->Set();
  return true;
}

void SwapChainState::RunCompositor(WDFOBJECT self) {
  uint64_t redraws = display::RedrawRequests();
  bool first = true;
  int unchanged = 0;
  // Frames are due on a fixed beat, whatever painting one costs.
  auto due = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex);
  while (!stop) {
    uint32_t hz = 60;
    lock.unlock();
    std::string name;
    {
      std::lock_guard ml(monitor->mutex);
      name = monitor->deviceName;
    }
    std::optional<display::Display> d = FindDisplay(name, true);
    if (d && d->mode.refreshHz) hz = d->mode.refreshHz;
    const uint64_t nowRedraws = display::RedrawRequests();
    bool presented = false, changed = false;
    if (d && (first || nowRedraws != redraws || frames.Changed(*d))) {
      changed = true;
      redraws = nowRedraws;
      if ((presented = Present(&*d))) first = false;
      unchanged = 0;
    } else {
      ++unchanged;
    }
    if (d && (presented || !changed) && display::DesktopBackend() == display::Desktop::Mutter) {
      // mutter sends a picture when the monitor changed, no faster than the stream's rate: each
      // is presented as it comes rather than at the next beat.
      frames.WaitChanged(*d, kStillWaitMs);
      due = std::chrono::steady_clock::now();
      lock.lock();
      continue;
    }
    const auto period = std::chrono::microseconds(1000000 / hz);
    if (d && unchanged >= kStillBeats && display::DesktopBackend() == display::Desktop::X11) {
      // A still X desktop: the loop sleeps on the server's damage notices, a while at a time,
      // and a change starts a new beat at once.
      if (frames.WaitChanged(*d, kStillWaitMs)) unchanged = 0;
      due = std::chrono::steady_clock::now();
      lock.lock();
      continue;
    }
    due += period;
    const auto now = std::chrono::steady_clock::now();
    if (due < now - period) due = now;  // fell behind: start a new beat rather than rush
    lock.lock();
    cv.wait_until(lock, due, [&] { return stop; });
  }
}

void SwapChainState::StopCompositor() {
  {
    std::lock_guard lock(mutex);
    stop = true;
    cv.notify_all();
  }
  if (compositor.joinable()) {
    if (compositor.get_id() == std::this_thread::get_id())
      AdoptThread(std::move(compositor));
    else
      compositor.join();
  }
}

void SwapChainState::Teardown(WDFOBJECT self) {
  StopCompositor();
  {
    // The surfaces to paint go with the compositor (the driver's and the newest stay theirs).
    std::lock_guard lock(mutex);
    surfaces.clear();
  }
  bool monitorGoing;
  {
    std::lock_guard lock(ObjectLock());
    monitorGoing = !IsLive(monitorObject);
  }
  bool wasCurrent = false, arrived = false;
  {
    std::lock_guard lock(monitor->mutex);
    wasCurrent = monitor->swapChain == self;
    if (wasCurrent) monitor->swapChain = nullptr;
    arrived = monitor->arrived && !monitor->departed;
  }
  bool takenAway;
  {
    std::lock_guard lock(mutex);
    takenAway = unassigned;
    unassigned = true;
  }
  if (!wasCurrent || takenAway) return;
  if (monitorGoing) {
    // The monitor goes with its device: the system unassigns first.
    if (const IDD_CX_CLIENT_CONFIG* config = ClientConfigOf(monitorObject);
        config && config->EvtIddCxMonitorUnassignSwapChain && arrived) {
      std::lock_guard assigning(monitor->assignment);
      config->EvtIddCxMonitorUnassignSwapChain(monitorObject);
    }
    return;
  }
  // The driver gave the swap chain up while the monitor stays: the system assigns a new one.
  if (arrived) monitor->ScheduleAssign(kReassignDelay);
}

// ---- monitors ----

void MonitorState::Assign() {
  std::lock_guard assigning(assignment);
  uint64_t luid;
  {
    std::lock_guard lock(mutex);
    // A monitor off a desktop that went away gets its chain once it joined again.
    if (!arrived || departed || lost || swapChain) return;
    luid = renderLuid;
  }
  if (auto* as = StateOf<AdapterState>(adapter, ObjectKind::Adapter)) {
    std::lock_guard lock(as->mutex);
    if (as->renderSet && as->renderLuid) luid = as->renderLuid;
  }
  if (!luid) luid = DefaultHardwareAdapter();
  const IDD_CX_CLIENT_CONFIG* config = ClientConfigOf(self);
  if (!config || !config->EvtIddCxMonitorAssignSwapChain) return;
  auto state = std::make_unique<SwapChainState>();
  SwapChainState* sc = state.get();
  sc->monitor = this;
  sc->monitorObject = self;
  sc->luid = luid;
  sc->nextSurface = std::make_unique<platform::Event>(false, false);
  WDFOBJECT chain = CreateObject(ObjectKind::SwapChain, self, nullptr, std::move(state));
  // The compositor starts before the chain is published: once published, a mode change on
  // another thread may take the chain away (and join its compositor) at any moment.
  if (CurrentOptions().compositor) sc->compositor = std::thread([sc, chain] { sc->RunCompositor(chain); });
  bool kept = false;
  {
    // A departure that came while the chain was made takes nothing away: drop it here.
    std::lock_guard lock(mutex);
    if (!departed) swapChain = chain;
    kept = !departed;
  }
  if (!kept) {
    WdfObjectDelete(chain);
    return;
  }
  IDARG_IN_SETSWAPCHAIN in{chain, LuidFromU64(luid), sc->nextSurface.get()};
  config->EvtIddCxMonitorAssignSwapChain(self, &in);
}

void MonitorState::TakeSwapChainAway() {
  std::lock_guard assigning(assignment);
  WDFOBJECT chain;
  {
    std::lock_guard lock(mutex);
    chain = swapChain;
  }
  auto* sc = StateOf<SwapChainState>(chain, ObjectKind::SwapChain);
  if (!sc) return;
  {
    std::lock_guard lock(sc->mutex);
    if (sc->unassigned) return;
    sc->unassigned = true;
  }
  if (const IDD_CX_CLIENT_CONFIG* config = ClientConfigOf(self); config && config->EvtIddCxMonitorUnassignSwapChain)
    config->EvtIddCxMonitorUnassignSwapChain(self);
  WdfObjectDelete(chain);  // unless the driver already did
}

void MonitorState::WatchCursor() {
  platform::Event* event;
  std::string name;
  uint64_t lastSequence;
  display::Rect lastBounds;
  {
    std::lock_guard lock(mutex);
    if (!cursorSetup || !cursorEvent) return;
    event = cursorEvent;
    name = deviceName;
    lastSequence = cursorSequence;
    lastBounds = cursorBounds;
  }
  const display::Cursor c = display::ReadCursorPlace();
  // The monitor's place is read now and then: reading the displays is far dearer than the
  // cursor, and a monitor moves seldom.
  display::Rect bounds = lastBounds;
  if (const auto now = std::chrono::steady_clock::now(); now - boundsReadAt >= kCursorBoundsRead) {
    boundsReadAt = now;
    bounds = {};
    if (auto d = FindDisplay(name, true)) bounds = d->Bounds();
  }
  const bool boundsChanged = bounds.left != lastBounds.left || bounds.top != lastBounds.top ||
                             bounds.right != lastBounds.right || bounds.bottom != lastBounds.bottom;
  if (c.sequence == lastSequence && !boundsChanged) return;
  {
    std::lock_guard lock(mutex);
    if (cursorEvent != event) return;
    cursorSequence = c.sequence;
    cursorBounds = bounds;
  }
  event->Set();
}

void MonitorState::KeepOnDesktop() {
  std::string name;
  {
    std::lock_guard lock(mutex);
    if (!arrived || departed) return;
    name = deviceName;
  }
  if (display::DesktopBackend() == display::Desktop::Mutter) return KeepOnGnome();
  if (display::DesktopBackend() != display::Desktop::X11) return;
  std::optional<display::Display> d = FindDisplay(name);
  if (!d) return;
  if (d->active) {
    lastOnDesktop = d;
    return;
  }
  // Where it was and as it showed.
  if (lastOnDesktop && lastOnDesktop->deviceName == name) {
    d->mode = lastOnDesktop->mode;
    d->x = lastOnDesktop->x;
    d->y = lastOnDesktop->y;
    d->rotation = lastOnDesktop->rotation;
    d->primary = lastOnDesktop->primary;
  }
  {
    // A departure under way takes the display away itself.
    std::lock_guard lock(mutex);
    if (!arrived || departed) return;
  }
  d->active = true;
  if (display::UpdateDisplay(*d)) {
    onDesktopRefused = false;
    HostLog("monitor " + name + " was turned off on the desktop; turned on again (" + std::to_string(d->mode.width) +
            "x" + std::to_string(d->mode.height) + " at " + std::to_string(d->x) + "," + std::to_string(d->y) + ")");
  } else if (!onDesktopRefused) {
    onDesktopRefused = true;
    HostLog("monitor " + name + " was turned off on the desktop and cannot be turned on again: " +
            display::LastError());
  }
}

void MonitorState::KeepOnGnome() {
  std::string name;
  std::optional<display::Display> d;
  bool gone = false;
  {
    std::lock_guard lock(mutex);
    if (!arrived || departed || !added) return;
    name = deviceName;
    d = added;
    gone = lost;
  }
  if (!gone) {
    const std::string why = display::mutter::ForgetIfGone(d->monitorId);
    if (why.empty()) return;
    {
      std::lock_guard lock(mutex);
      lost = true;
    }
    HostLog("monitor " + name + " left the desktop: " + why + "; it joins again once the desktop is back");
    replugRefusedSaid = false;
    replugAt = std::chrono::steady_clock::now() + kReplugRetry / 4;
    // The driver gets no frames of a monitor that is gone.
    TakeSwapChainAway();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now < replugAt) return;
  replugAt = now + kReplugRetry;
  // Only once mutter and PipeWire answer: making the monitor waits for mutter to list it.
  namespace mutter = display::mutter;
  if (!mutter::NameHasOwner(mutter::kScreenCastName) || !mutter::PipeWireAnswers()) return;
  const std::string again = display::AddDisplay(*d);
  if (again.empty()) {
    if (!std::exchange(replugRefusedSaid, true))
      HostLog("monitor " + name + " could not join the desktop again yet: " + display::LastError());
    return;
  }
  bool kept = false;
  {
    std::lock_guard lock(mutex);
    if (arrived && !departed) {
      deviceName = again;
      lost = false;
      kept = true;
    }
  }
  if (!kept) {
    // It departed meanwhile: the new monitor goes too.
    display::RemoveDisplay(again);
    return;
  }
  name = again;
  lastOnDesktop.reset();
  HostLog("monitor joined the desktop again as " + name);
  // The lost monitor's frames and swap chain (megabytes each) are gone by now: what the allocator
  // kept of them goes back to the system, so a restarting desktop does not make the host grow.
  ::malloc_trim(0);
  ScheduleAssign({});
}

void MonitorState::Run() {
  using Clock = std::chrono::steady_clock;
  const bool onX = display::DesktopBackend() == display::Desktop::X11;
  const bool onGnome = display::DesktopBackend() == display::Desktop::Mutter;
  std::unique_lock lock(mutex);
  while (!stop) {
    if (assignWanted && Clock::now() >= assignAt) {
      assignWanted = false;
      lock.unlock();
      Assign();
      lock.lock();
      continue;
    }
    lock.unlock();
    const auto lookedAt = Clock::now();
    WatchCursor();
    if (const auto now = Clock::now(); now - onDesktopCheckedAt >= kOnDesktopCheck) {
      onDesktopCheckedAt = now;
      KeepOnDesktop();
    }
    lock.lock();
    cv.wait_until(lock, lookedAt + kCursorPoll, [&] { return stop; });
    if ((!onX && !onGnome) || stop) continue;
    // Until the desktop tells of a move or a new shape, the next check or an assignment is due.
    auto until = std::min(lookedAt + kCursorRecheck, onDesktopCheckedAt + kOnDesktopCheck);
    if (assignWanted) until = std::min(until, assignAt);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) continue;
    lock.unlock();
    if (onX) notices.Wait(static_cast<uint32_t>(left));
    else streamNotices.Wait(static_cast<uint32_t>(left));
    lock.lock();
  }
}

void MonitorState::Teardown(WDFOBJECT) {
  {
    std::lock_guard lock(g_monitorsMutex);
    g_monitors.erase(this);
  }
  std::string name, forgotten;
  {
    std::lock_guard lock(mutex);
    stop = true;
    departed = true;
    Nudge();
    name = arrived && !lost ? deviceName : std::string();
    if (arrived && lost && added) forgotten = added->monitorId;
    arrived = false;
    cursorEvent = nullptr;
  }
  if (system.joinable()) {
    if (system.get_id() == std::this_thread::get_id())
      AdoptThread(std::move(system));
    else
      system.join();
  }
  if (!name.empty() && !display::RemoveDisplay(name))
    HostLog("monitor " + name + " was not taken off the desktop: " + display::LastError());
  if (!forgotten.empty()) display::mutter::ForgetLoss(forgotten);
}

MonitorState* MonitorOf(IDDCX_MONITOR monitor) { return StateOf<MonitorState>(monitor, ObjectKind::Monitor); }

display::Mode ToMode(const DISPLAYCONFIG_VIDEO_SIGNAL_INFO& s) {
  display::Mode m;
  m.width = s.activeSize.cx;
  m.height = s.activeSize.cy;
  if (s.vSyncFreq.Denominator) m.refreshHz = (s.vSyncFreq.Numerator + s.vSyncFreq.Denominator / 2) / s.vSyncFreq.Denominator;
  return m;
}

bool UsableMode(const display::Mode& m) {
  return m.width >= 1 && m.width <= 16384 && m.height >= 1 && m.height <= 16384 && m.refreshHz >= 1;
}

void AddUnique(std::vector<display::Mode>* modes, const display::Mode& m) {
  if (UsableMode(m) && std::find(modes->begin(), modes->end(), m) == modes->end()) modes->push_back(m);
}

// The driver's monitor modes (size query, then fill) and its preferred one.
NTSTATUS MonitorModes(IDDCX_MONITOR monitor, const IDD_CX_CLIENT_CONFIG& config, const IDDCX_MONITOR_DESCRIPTION& desc,
                      std::vector<display::Mode>* modes, std::optional<display::Mode>* preferred) {
  IDARG_OUT_PARSEMONITORDESCRIPTION out{};
  if (config.EvtIddCxParseMonitorDescription2) {
    IDARG_IN_PARSEMONITORDESCRIPTION2 in{desc, 0, nullptr};
    NTSTATUS s = config.EvtIddCxParseMonitorDescription2(&in, &out);
    if (!NT_SUCCESS(s)) return s;
    if (out.MonitorModeBufferOutputCount > kMaxModes) return STATUS_INVALID_PARAMETER;
    std::vector<IDDCX_MONITOR_MODE2> buf(out.MonitorModeBufferOutputCount);
    for (auto& m : buf) m.Size = sizeof(m);
    in = {desc, static_cast<UINT>(buf.size()), buf.data()};
    out = {};
    s = config.EvtIddCxParseMonitorDescription2(&in, &out);
    if (!NT_SUCCESS(s)) return s;
    const UINT n = std::min<UINT>(out.MonitorModeBufferOutputCount, buf.size());
    for (UINT i = 0; i < n; ++i) modes->push_back(ToMode(buf[i].MonitorVideoSignalInfo));
  } else if (config.EvtIddCxParseMonitorDescription) {
    IDARG_IN_PARSEMONITORDESCRIPTION in{desc, 0, nullptr};
    NTSTATUS s = config.EvtIddCxParseMonitorDescription(&in, &out);
    if (!NT_SUCCESS(s)) return s;
    if (out.MonitorModeBufferOutputCount > kMaxModes) return STATUS_INVALID_PARAMETER;
    std::vector<IDDCX_MONITOR_MODE> buf(out.MonitorModeBufferOutputCount);
    for (auto& m : buf) m.Size = sizeof(m);
    in = {desc, static_cast<UINT>(buf.size()), buf.data()};
    out = {};
    s = config.EvtIddCxParseMonitorDescription(&in, &out);
    if (!NT_SUCCESS(s)) return s;
    const UINT n = std::min<UINT>(out.MonitorModeBufferOutputCount, buf.size());
    for (UINT i = 0; i < n; ++i) modes->push_back(ToMode(buf[i].MonitorVideoSignalInfo));
  } else {
    return STATUS_NOT_SUPPORTED;
  }
  if (out.PreferredMonitorModeIdx < modes->size()) *preferred = (*modes)[out.PreferredMonitorModeIdx];
  return STATUS_SUCCESS;
}

// Modes of a monitor without a description, from the driver's defaults.
NTSTATUS DefaultModes(IDDCX_MONITOR monitor, const IDD_CX_CLIENT_CONFIG& config, std::vector<display::Mode>* modes,
                      std::optional<display::Mode>* preferred) {
  if (!config.EvtIddCxMonitorGetDefaultDescriptionModes) return STATUS_NOT_SUPPORTED;
  IDARG_IN_GETDEFAULTDESCRIPTIONMODES in{0, nullptr};
  IDARG_OUT_GETDEFAULTDESCRIPTIONMODES out{};
  NTSTATUS s = config.EvtIddCxMonitorGetDefaultDescriptionModes(monitor, &in, &out);
  if (!NT_SUCCESS(s)) return s;
  if (out.DefaultMonitorModeBufferOutputCount > kMaxModes) return STATUS_INVALID_PARAMETER;
  std::vector<IDDCX_MONITOR_MODE> buf(out.DefaultMonitorModeBufferOutputCount);
  for (auto& m : buf) m.Size = sizeof(m);
  in = {static_cast<UINT>(buf.size()), buf.data()};
  out = {};
  s = config.EvtIddCxMonitorGetDefaultDescriptionModes(monitor, &in, &out);
  if (!NT_SUCCESS(s)) return s;
  const UINT n = std::min<UINT>(out.DefaultMonitorModeBufferOutputCount, buf.size());
  for (UINT i = 0; i < n; ++i) modes->push_back(ToMode(buf[i].MonitorVideoSignalInfo));
  if (out.PreferredMonitorModeIdx < modes->size()) *preferred = (*modes)[out.PreferredMonitorModeIdx];
  return STATUS_SUCCESS;
}

NTSTATUS TargetModes(IDDCX_MONITOR monitor, const IDD_CX_CLIENT_CONFIG& config, const IDDCX_MONITOR_DESCRIPTION& desc,
                     std::vector<display::Mode>* modes) {
  IDARG_OUT_QUERYTARGETMODES out{};
  if (config.EvtIddCxMonitorQueryTargetModes2) {
    IDARG_IN_QUERYTARGETMODES2 in{desc, 0, nullptr};
    NTSTATUS s = config.EvtIddCxMonitorQueryTargetModes2(monitor, &in, &out);
    if (!NT_SUCCESS(s)) return s;
    if (out.TargetModeBufferOutputCount > kMaxModes) return STATUS_INVALID_PARAMETER;
    std::vector<IDDCX_TARGET_MODE2> buf(out.TargetModeBufferOutputCount);
    for (auto& m : buf) m.Size = sizeof(m);
    in = {desc, static_cast<UINT>(buf.size()), buf.data()};
    out = {};
    s = config.EvtIddCxMonitorQueryTargetModes2(monitor, &in, &out);
    if (!NT_SUCCESS(s)) return s;
    const UINT n = std::min<UINT>(out.TargetModeBufferOutputCount, buf.size());
    for (UINT i = 0; i < n; ++i) AddUnique(modes, ToMode(buf[i].TargetVideoSignalInfo.targetVideoSignalInfo));
  } else if (config.EvtIddCxMonitorQueryTargetModes) {
    IDARG_IN_QUERYTARGETMODES in{desc, 0, nullptr};
    NTSTATUS s = config.EvtIddCxMonitorQueryTargetModes(monitor, &in, &out);
    if (!NT_SUCCESS(s)) return s;
    if (out.TargetModeBufferOutputCount > kMaxModes) return STATUS_INVALID_PARAMETER;
    std::vector<IDDCX_TARGET_MODE> buf(out.TargetModeBufferOutputCount);
    for (auto& m : buf) m.Size = sizeof(m);
    in = {desc, static_cast<UINT>(buf.size()), buf.data()};
    out = {};
    s = config.EvtIddCxMonitorQueryTargetModes(monitor, &in, &out);
    if (!NT_SUCCESS(s)) return s;
    const UINT n = std::min<UINT>(out.TargetModeBufferOutputCount, buf.size());
    for (UINT i = 0; i < n; ++i) AddUnique(modes, ToMode(buf[i].TargetVideoSignalInfo.targetVideoSignalInfo));
  } else {
    return STATUS_NOT_SUPPORTED;
  }
  return STATUS_SUCCESS;
}

// "MONITOR\<manufacturer><product code>\<container id>" from the EDID.
std::string MonitorId(const std::vector<uint8_t>& edid, const GUID& container) {
  std::string id = "MONITOR\\" + display::EdidManufacturer(edid);
  if (edid.size() >= 12) {
    char code[8];
    std::snprintf(code, sizeof code, "%04X", edid[10] | (edid[11] << 8));
    id += code;
  }
  return id + "\\" + GuidText(container);
}

// The EDID's monitor name descriptor, if it has one.
std::string EdidName(const std::vector<uint8_t>& edid) {
  for (size_t off = 54; off + 18 <= 126 && off + 18 <= edid.size(); off += 18) {
    const uint8_t* d = edid.data() + off;
    if (d[0] || d[1] || d[2] || d[3] != 0xFC) continue;
    std::string name;
    for (int i = 5; i < 18 && d[i] != '\n' && d[i] != 0; ++i) name += static_cast<char>(d[i] >= 32 && d[i] < 127 ? d[i] : '?');
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
  }
  return {};
}

std::atomic<uint32_t> g_nextTarget{1};

NTSTATUS ApplyModes(MonitorState* ms, const std::vector<display::Mode>& offered) {
  std::string name;
  {
    std::lock_guard lock(ms->mutex);
    name = ms->deviceName;
  }
  std::optional<display::Display> d = FindDisplay(name);
  if (!d) return STATUS_INVALID_DEVICE_STATE;
  const bool keep = std::find(offered.begin(), offered.end(), d->mode) != offered.end();
  d->mode = keep ? d->mode : offered.front();
  d->modes.clear();
  d->modes.push_back(d->mode);
  for (const auto& m : offered) AddUnique(&d->modes, m);
  if (!display::UpdateDisplay(*d)) return STATUS_INVALID_DEVICE_STATE;
  // Joining the desktop again, it offers these.
  std::lock_guard lock(ms->mutex);
  if (ms->added) {
    ms->added->mode = d->mode;
    ms->added->modes = d->modes;
  }
  return STATUS_SUCCESS;
}

template <typename Mode>
NTSTATUS UpdateModes(IDDCX_MONITOR monitor, uint32_t count, const Mode* modes) {
  MonitorState* ms = MonitorOf(monitor);
  if (!ms) return STATUS_INVALID_PARAMETER;
  if ((count && !modes) || count > kMaxModes) return STATUS_INVALID_PARAMETER;
  if (const NTSTATUS forced = CurrentOptions().updateModesStatus; !NT_SUCCESS(forced)) return forced;
  {
    std::lock_guard lock(ms->mutex);
    if (!ms->arrived || ms->departed) return STATUS_INVALID_DEVICE_STATE;
  }
  std::vector<display::Mode> offered;
  for (uint32_t i = 0; i < count; ++i) AddUnique(&offered, ToMode(modes[i].TargetVideoSignalInfo.targetVideoSignalInfo));
  if (offered.empty()) return STATUS_INVALID_PARAMETER;
  const NTSTATUS s = ApplyModes(ms, offered);
  if (!NT_SUCCESS(s)) return s;
  // The new modes reach the driver through a new swap chain.
  ms->TakeSwapChainAway();
  ms->ScheduleAssign({});
  return STATUS_SUCCESS;
}

NTSTATUS Depart(IDDCX_MONITOR monitor) {
  MonitorState* ms = MonitorOf(monitor);
  if (!ms) return STATUS_INVALID_PARAMETER;
  std::string name;
  {
    std::lock_guard lock(ms->mutex);
    if (!ms->arrived || ms->departed) return STATUS_INVALID_DEVICE_STATE;
    ms->assignWanted = false;
    ms->departed = true;
  }
  ms->TakeSwapChainAway();
  bool lost = false;
  std::string monitorId;
  {
    std::lock_guard lock(ms->mutex);
    ms->arrived = false;
    name = ms->deviceName;
    lost = ms->lost;
    if (ms->added) monitorId = ms->added->monitorId;
  }
  // A monitor whose desktop went away was forgotten already; it is not coming back.
  if (lost) display::mutter::ForgetLoss(monitorId);
  else if (!display::RemoveDisplay(name))
    HostLog("monitor departure: " + name + " was not taken off the desktop: " + display::LastError());
  WdfObjectDelete(monitor);
  return STATUS_SUCCESS;
}

// The first arrived monitor (tests drive one).
MonitorState* FirstArrived(WDFOBJECT* object) {
  std::lock_guard lock(g_monitorsMutex);
  for (MonitorState* ms : g_monitors) {
    std::lock_guard ml(ms->mutex);
    if (ms->arrived && !ms->departed) {
      *object = ms->self;
      return ms;
    }
  }
  return nullptr;
}

}  // namespace
}  // namespace platform::wdf::internal

// ---- monitors ----

NTSTATUS IddCxMonitorCreate(IDDCX_ADAPTER adapter, const IDARG_IN_MONITORCREATE* in, IDARG_OUT_MONITORCREATE* out) {
  if (!IddCxFunctionAvailable(IDDCX_FUNCTION::IddCxMonitorCreate)) return STATUS_NOT_SUPPORTED;
  if (!in || !out || !in->pMonitorInfo) return STATUS_INVALID_PARAMETER;
  out->MonitorObject = nullptr;
  auto* as = StateOf<AdapterState>(adapter, ObjectKind::Adapter);
  if (!as) return STATUS_INVALID_PARAMETER;
  const IDDCX_MONITOR_INFO& info = *in->pMonitorInfo;
  const IDDCX_MONITOR_DESCRIPTION& desc = info.MonitorDescription;
  if (desc.DataSize > kMaxDescriptionBytes || (desc.DataSize && !desc.pData)) return STATUS_INVALID_PARAMETER;
  if (info.ConnectorIndex >= as->caps.MaxMonitorsSupported) return STATUS_INVALID_PARAMETER;
  auto state = std::make_unique<MonitorState>();
  MonitorState* ms = state.get();
  ms->adapter = adapter;
  if (desc.DataSize) {
    const auto* p = static_cast<const uint8_t*>(desc.pData);
    ms->description.assign(p, p + desc.DataSize);
  }
  ms->connectorIndex = info.ConnectorIndex;
  ms->containerId = info.MonitorContainerId;
  IDDCX_MONITOR monitor = CreateObject(ObjectKind::Monitor, adapter, in->ObjectAttributes, std::move(state));
  ms->self = monitor;
  ms->system = std::thread([ms] { ms->Run(); });
  {
    std::lock_guard lock(g_monitorsMutex);
    g_monitors.insert(ms);
  }
  out->MonitorObject = monitor;
  return STATUS_SUCCESS;
}

NTSTATUS IddCxMonitorArrival(IDDCX_MONITOR monitor, IDARG_OUT_MONITORARRIVAL* out) {
  if (!IddCxFunctionAvailable(IDDCX_FUNCTION::IddCxMonitorArrival)) return STATUS_NOT_SUPPORTED;
  MonitorState* ms = MonitorOf(monitor);
  const IDD_CX_CLIENT_CONFIG* config = ClientConfigOf(monitor);
  if (!ms || !out || !config) return STATUS_INVALID_PARAMETER;
  {
    std::lock_guard lock(ms->mutex);
    if (ms->arrived || ms->departed) return STATUS_INVALID_DEVICE_STATE;
  }
  if (const NTSTATUS forced = CurrentOptions().monitorArrivalStatus; !NT_SUCCESS(forced)) return forced;

  IDDCX_MONITOR_DESCRIPTION desc{sizeof(IDDCX_MONITOR_DESCRIPTION), IDDCX_MONITOR_DESCRIPTION_TYPE_EDID,
                                 static_cast<UINT>(ms->description.size()),
                                 ms->description.empty() ? nullptr : ms->description.data()};
  std::vector<display::Mode> monitorModes;
  std::optional<display::Mode> preferred;
  NTSTATUS s = ms->description.empty() ? DefaultModes(monitor, *config, &monitorModes, &preferred)
                                       : MonitorModes(monitor, *config, desc, &monitorModes, &preferred);
  if (!NT_SUCCESS(s)) return s;
  std::vector<display::Mode> targetModes;
  s = TargetModes(monitor, *config, desc, &targetModes);
  if (!NT_SUCCESS(s)) return s;
  if (targetModes.empty()) return STATUS_UNSUCCESSFUL;

  const bool preferredOffered =
      preferred && std::find(targetModes.begin(), targetModes.end(), *preferred) != targetModes.end();
  display::Display d;
  d.adapterId = "ROOT\\QELVDD\\0000";
  d.monitorId = MonitorId(ms->description, ms->containerId);
  d.friendlyName = EdidName(ms->description);
  d.edid = ms->description;
  d.mode = preferredOffered ? *preferred : targetModes.front();
  d.modes.push_back(d.mode);
  for (const auto& m : targetModes) AddUnique(&d.modes, m);
  d.virtualMonitor = true;
  d.ownerPid = static_cast<uint32_t>(::getpid());
  uint64_t luid = 0;
  if (auto* as = StateOf<AdapterState>(ms->adapter, ObjectKind::Adapter)) {
    std::lock_guard lock(as->mutex);
    if (as->renderSet) luid = as->renderLuid;
  }
  if (!luid) luid = DefaultHardwareAdapter();
  d.adapterLuid = luid;
  const std::string name = display::AddDisplay(d);
  if (name.empty()) {
    HostLog("monitor arrival: the display was not added: " + display::LastError());
    // No output left for another monitor is a want of resources, as the graphics kernel says.
    return display::NoRoomForDisplay() ? STATUS_INSUFFICIENT_RESOURCES : STATUS_UNSUCCESSFUL;
  }
  {
    std::lock_guard lock(ms->mutex);
    ms->deviceName = name;
    ms->renderLuid = luid;
    ms->arrived = true;
    ms->added = d;
  }
  out->OsAdapterLuid = LuidFromU64(OsAdapterLuidOf(ms->adapter));
  out->OsTargetId = g_nextTarget.fetch_add(1);
  ms->ScheduleAssign({});
  return STATUS_SUCCESS;
}

NTSTATUS IddCxMonitorDeparture(IDDCX_MONITOR monitor) {
  if (!IddCxFunctionAvailable(IDDCX_FUNCTION::IddCxMonitorDeparture)) return STATUS_NOT_SUPPORTED;
  return Depart(monitor);
}

NTSTATUS IddCxMonitorUpdateModes(IDDCX_MONITOR monitor, const IDARG_IN_UPDATEMODES* in) {
  if (!IddCxFunctionAvailable(IDDCX_FUNCTION::IddCxMonitorUpdateModes)) return STATUS_NOT_SUPPORTED;
  if (!in) return STATUS_INVALID_PARAMETER;
  return UpdateModes(monitor, in->TargetModeCount, in->pTargetModes);
}

NTSTATUS IddCxMonitorUpdateModes2(IDDCX_MONITOR monitor, const IDARG_IN_UPDATEMODES2* in) {
  if (!IddCxFunctionAvailable(IDDCX_FUNCTION::IddCxMonitorUpdateModes2)) return STATUS_NOT_SUPPORTED;
  if (!in) return STATUS_INVALID_PARAMETER;
  return UpdateModes(monitor, in->TargetModeCount, in->pTargetModes);
}

// ---- swap chains ----

HRESULT IddCxSwapChainSetDevice(IDDCX_SWAPCHAIN swapChain, const IDARG_IN_SWAPCHAINSETDEVICE* in) {
  if (!IddCxFunctionAvailable(IDDCX_FUNCTION::IddCxSwapChainSetDevice)) return gpu::E_NOINTERFACE;
  auto* sc = StateOf<SwapChainState>(swapChain, ObjectKind::SwapChain);
  if (!sc || !in || !in->pDevice) return platform::E_INVALIDARG;
  if (in->pDevice->AdapterLuid() != sc->luid) return platform::E_INVALIDARG;
  const HRESULT removed = in->pDevice->GetDeviceRemovedReason();
  if (platform::Failed(removed)) return removed;
  std::lock_guard lock(sc->mutex);
  sc->driverDevice = in->pDevice->shared_from_this();
  return platform::S_OK;
}

namespace {

HRESULT Acquire(IDDCX_SWAPCHAIN swapChain, IDDCX_METADATA* meta) {
  auto* sc = StateOf<SwapChainState>(swapChain, ObjectKind::SwapChain);
  if (!sc) return platform::E_INVALIDARG;
  std::lock_guard lock(sc->mutex);
  if (sc->unassigned) return platform::E_INVALIDARG;
  if (!sc->driverDevice) return platform::E_FAIL;
  // Releases the previous frame in any case.
  sc->held.reset();
  if (sc->presented == sc->acquired || !sc->latest) return platform::E_PENDING;
  sc->acquired = sc->presented;
  sc->held = sc->latest;
  *meta = {};
  meta->Size = sizeof(IDDCX_METADATA);
  meta->PresentationFrameNumber = sc->acquired;
  int64_t qpc = 0;
  QueryPerformanceCounter(&qpc);
  meta->PresentDisplayQPCTime = qpc;
  meta->pSurface = sc->held;
  return platform::S_OK;
}

}  // namespace

HRESULT IddCxSwapChainReleaseAndAcquireBuffer(IDDCX_SWAPCHAIN swapChain, IDARG_OUT_RELEASEANDACQUIREBUFFER* out) {
  if (!IddCxFunctionAvailable(IDDCX_FUNCTION::IddCxSwapChainReleaseAndAcquireBuffer)) return gpu::E_NOINTERFACE;
  if (!out) return platform::E_INVALIDARG;
  return Acquire(swapChain, &out->MetaData);
}

HRESULT IddCxSwapChainReleaseAndAcquireBuffer2(IDDCX_SWAPCHAIN swapChain, const IDARG_IN_RELEASEANDACQUIREBUFFER2* in,
                                               IDARG_OUT_RELEASEANDACQUIREBUFFER2* out) {
  if (!IddCxFunctionAvailable(IDDCX_FUNCTION::IddCxSwapChainReleaseAndAcquireBuffer2)) return gpu::E_NOINTERFACE;
  if (!in || !out || in->Size < sizeof(IDARG_IN_RELEASEANDACQUIREBUFFER2)) return platform::E_INVALIDARG;
  return Acquire(swapChain, &out->MetaData);
}

HRESULT IddCxSwapChainFinishedProcessingFrame(IDDCX_SWAPCHAIN swapChain) {
  if (!IddCxFunctionAvailable(IDDCX_FUNCTION::IddCxSwapChainFinishedProcessingFrame)) return gpu::E_NOINTERFACE;
  auto* sc = StateOf<SwapChainState>(swapChain, ObjectKind::SwapChain);
  if (!sc) return platform::E_INVALIDARG;
  std::lock_guard lock(sc->mutex);
  if (sc->unassigned) return platform::E_INVALIDARG;
  ++sc->finished;
  return platform::S_OK;
}

// ---- hardware cursor ----

NTSTATUS IddCxMonitorSetupHardwareCursor(IDDCX_MONITOR monitor, const IDARG_IN_SETUP_HWCURSOR* in) {
  if (!IddCxFunctionAvailable(IDDCX_FUNCTION::IddCxMonitorSetupHardwareCursor)) return STATUS_NOT_SUPPORTED;
  MonitorState* ms = MonitorOf(monitor);
  if (!ms || !in || !in->hNewCursorDataAvailable) return STATUS_INVALID_PARAMETER;
  if (const NTSTATUS forced = CurrentOptions().setupCursorStatus; !NT_SUCCESS(forced)) return forced;
  {
    std::lock_guard lock(ms->mutex);
    ms->cursorSetup = true;
    ms->cursorCaps = in->CursorInfo;
    ms->cursorEvent = in->hNewCursorDataAvailable;
    // Signals the first report at the next watch.
    ms->cursorSequence = ~uint64_t{0};
    ms->Nudge();
  }
  return STATUS_SUCCESS;
}

namespace {

NTSTATUS QueryCursor(IDDCX_MONITOR monitor, const IDARG_IN_QUERY_HWCURSOR* in, IDARG_OUT_QUERY_HWCURSOR* out) {
  MonitorState* ms = MonitorOf(monitor);
  if (!ms || !in || !out) return STATUS_INVALID_PARAMETER;
  std::string name;
  {
    std::lock_guard lock(ms->mutex);
    if (!ms->cursorSetup) return STATUS_INVALID_DEVICE_STATE;
    name = ms->deviceName;
  }
  *out = {};
  // The shape's bits only when the caller has another shape.
  display::Cursor c = display::ReadCursorPlace();
  if (c.shape.id != 0 && c.shape.id != in->LastShapeId && in->pShapeBuffer) c = display::ReadCursor();
  std::optional<display::Display> d = FindDisplay(name, true);
  if (!d) return STATUS_INVALID_DEVICE_STATE;
  const display::Rect b = d->Bounds();
  out->IsCursorVisible = c.visible && c.x >= b.left && c.x < b.right && c.y >= b.top && c.y < b.bottom;
  out->X = c.x - b.left;
  out->Y = c.y - b.top;
  const display::CursorShape& shape = c.shape;
  out->CursorShapeInfo.Size = sizeof(IDDCX_CURSOR_SHAPE_INFO);
  out->CursorShapeInfo.ShapeId = shape.id;
  out->CursorShapeInfo.CursorType = static_cast<IDDCX_CURSOR_SHAPE_TYPE>(shape.type);
  out->CursorShapeInfo.Width = shape.width;
  out->CursorShapeInfo.Height = shape.height;
  out->CursorShapeInfo.Pitch = shape.pitch;
  out->CursorShapeInfo.XHot = shape.hotX;
  out->CursorShapeInfo.YHot = shape.hotY;
  const uint64_t bytes = uint64_t{shape.pitch} * shape.height;
  if (shape.id != 0 && shape.id != in->LastShapeId && in->pShapeBuffer && bytes <= in->ShapeBufferSizeInBytes &&
      bytes <= shape.bits.size()) {
    std::memcpy(in->pShapeBuffer, shape.bits.data(), bytes);
    out->IsCursorShapeUpdated = 1;
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS IddCxMonitorQueryHardwareCursor(IDDCX_MONITOR monitor, const IDARG_IN_QUERY_HWCURSOR* in,
                                         IDARG_OUT_QUERY_HWCURSOR* out) {
  if (!IddCxFunctionAvailable(IDDCX_FUNCTION::IddCxMonitorQueryHardwareCursor)) return STATUS_NOT_SUPPORTED;
  return QueryCursor(monitor, in, out);
}

NTSTATUS IddCxMonitorQueryHardwareCursor2(IDDCX_MONITOR monitor, const IDARG_IN_QUERY_HWCURSOR* in,
                                          IDARG_OUT_QUERY_HWCURSOR2* out) {
  if (!IddCxFunctionAvailable(IDDCX_FUNCTION::IddCxMonitorQueryHardwareCursor2)) return STATUS_NOT_SUPPORTED;
  if (!out) return STATUS_INVALID_PARAMETER;
  IDARG_OUT_QUERY_HWCURSOR v1{};
  const NTSTATUS s = QueryCursor(monitor, in, &v1);
  *out = {};
  if (!NT_SUCCESS(s)) return s;
  out->IsCursorVisible = v1.IsCursorVisible;
  out->X = v1.X;
  out->Y = v1.Y;
  out->IsCursorShapeUpdated = v1.IsCursorShapeUpdated;
  out->CursorShapeInfo = v1.CursorShapeInfo;
  out->PositionValid = 1;
  return STATUS_SUCCESS;
}

// ---- the system's side, for the host ----

namespace platform::wdf {

bool DriverHost::DepartMonitorFromSystem() {
  WDFOBJECT monitor = nullptr;
  if (!FirstArrived(&monitor)) return false;
  return NT_SUCCESS(Depart(monitor));
}

bool DriverHost::PresentFrame() {
  WDFOBJECT monitor = nullptr;
  MonitorState* ms = FirstArrived(&monitor);
  if (!ms) return false;
  WDFOBJECT chain;
  {
    std::lock_guard lock(ms->mutex);
    chain = ms->swapChain;
  }
  auto* sc = StateOf<SwapChainState>(chain, ObjectKind::SwapChain);
  return sc && sc->Present();
}

uint64_t DriverHost::FramesProcessed() const {
  WDFOBJECT monitor = nullptr;
  MonitorState* ms = FirstArrived(&monitor);
  if (!ms) return 0;
  WDFOBJECT chain;
  {
    std::lock_guard lock(ms->mutex);
    chain = ms->swapChain;
  }
  auto* sc = StateOf<SwapChainState>(chain, ObjectKind::SwapChain);
  if (!sc) return 0;
  std::lock_guard lock(sc->mutex);
  return sc->finished;
}

}  // namespace platform::wdf
