#include "platform/display/x11/outputs/x_topology.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/state_file.h"
#include "platform/base/system_root.h"
#include "platform/display/display_config.h"
#include "platform/base/fnv.h"
#include "platform/display/topology_internal.h"
#include "platform/display/x11/x_connection.h"
#include "platform/display/x11/outputs/x_modes.h"
#include "platform/display/x11/outputs/x_randr.h"
#include "platform/display/x11/outputs/x_state.h"
#include "platform/display/x11/outputs/x_virtual_output.h"
#include "platform/stores/registry.h"

namespace platform::display::x11 {
namespace {

using nlohmann::json;

// The process's connection and the screen last read on it. Lock order: the state folder's
// lock, then mu; mu is never held while taking the folder lock.
struct Process {
  std::recursive_mutex mu;
  bool started = false;
  std::string server;
  std::unique_ptr<Connection> conn;
  bool cached = false;
  XScreen screen;
  uint64_t screenReads = 0;  // grows with every read of the screen from the server
  // The last list built, for as long as neither the screen nor the state file changed.
  bool built = false;
  uint64_t builtScreen = 0;
  uint64_t builtState = 0;
  std::string builtServer;
  Topology builtTopology;
};

// Set while this thread holds the state lock (a change's callback may read the topology).
thread_local bool tStateLocked = false;

struct StateLock {
  StateLock() : lock(StateFolder()) { tStateLocked = true; }
  ~StateLock() { tStateLocked = false; }
  DirLock lock;
};

Process& P() {
  static Process* p = new Process;
  return *p;
}

bool DrainEvents(xcb_connection_t* c) {
  bool any = false;
  while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
    std::free(e);
    any = true;
  }
  return any;
}

// Under mu: the connection, opened again when the server went away.
Connection* ConnLocked(std::string* why) {
  Process& p = P();
  if (!p.started) {
    *why = "the X desktop is not in use";
    return nullptr;
  }
  if (p.conn && !p.conn->Broken()) return p.conn.get();
  p.conn.reset();
  p.cached = false;
  p.conn = Connection::Open(p.server, why);
  if (!p.conn) return nullptr;
  p.conn->SelectRandrEvents();
  return p.conn.get();
}

// Under mu: the screen. The cached one serves while no RandR event came (one round trip shows
// that); fresh reads anew.
bool ScreenLocked(bool fresh, XScreen* out, std::string* why, bool sync = true) {
  Process& p = P();
  Connection* c = ConnLocked(why);
  if (!c) return false;
  if (!fresh && p.cached) {
    // The round trip brings every notice the server sent before it.
    if (sync) std::free(xcb_get_input_focus_reply(c->get(), xcb_get_input_focus(c->get()), nullptr));
    if (!DrainEvents(c->get()) && !c->Broken()) {
      *out = p.screen;
      return true;
    }
  } else {
    DrainEvents(c->get());
  }
  p.cached = false;
  ++p.screenReads;
  if (!QueryScreen(*c, &p.screen, why) && !QueryScreen(*c, &p.screen, why)) return false;
  p.cached = true;
  *out = p.screen;
  return true;
}

std::string Hex16(uint32_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
  return b;
}

using platform::Fnv1a64;

// The displays of the screen with what the state adds.
std::vector<Display> Build(const XScreen& s, const XState& state) {
  std::string adapterId;
  uint64_t adapterLuid = 0;
  detail::FirstAdapter(&adapterId, &adapterLuid);
  std::vector<Display> out;
  for (size_t i = 0; i < s.outputs.size(); ++i) {
    const XOutput& o = s.outputs[i];
    const VirtualRecord* record = FindRecord(state, o.name);
    const XCrtc* k = o.crtc ? s.FindCrtc(o.crtc) : nullptr;
    const XMode* current = k && k->mode ? s.FindMode(k->mode) : nullptr;
    // An output that shows nothing is a display only when it is a virtual monitor turned off.
    if (!current && !record) continue;
    Display d;
    d.deviceName = DeviceNameOfOutput(i);
    d.edid = o.edid;
    if (record) {
      const Display& r = record->display;
      d.adapterId = r.adapterId;
      d.adapterLuid = r.adapterLuid;
      d.monitorId = r.monitorId;
      d.friendlyName = r.friendlyName;
      d.ownerPid = r.ownerPid;
      if (d.edid.empty()) d.edid = r.edid;
    } else {
      d.adapterId = adapterId;
      d.adapterLuid = adapterLuid;
      const std::string maker = EdidManufacturer(d.edid);
      const std::string model = maker.empty() || d.edid.size() < 12 ? "Default_Monitor"
                                                                    : maker + Hex16(d.edid[10] | d.edid[11] << 8);
      char instance[24];
      std::snprintf(instance, sizeof instance, "%04zu", i);
      d.monitorId = "MONITOR\\" + model + "\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\" + instance;
      d.friendlyName = EdidMonitorName(d.edid);
      if (d.friendlyName.empty()) d.friendlyName = o.name;
    }
    // A virtual monitor offers the modes made for it (the dummy driver adds its own to an
    // output once it has shown something).
    for (xcb_randr_mode_t id : o.modes)
      if (const XMode* m = s.FindMode(id)) {
        if (record && std::find(record->modes.begin(), record->modes.end(), m->name) == record->modes.end()) continue;
        const Mode mode = DisplayMode(m->info);
        if (std::find(d.modes.begin(), d.modes.end(), mode) == d.modes.end()) d.modes.push_back(mode);
      }
    // The rotations its CRTC can do (without one, the first it could have).
    const XCrtc* can = k ? k : (o.crtcs.empty() ? nullptr : s.FindCrtc(o.crtcs.front()));
    if (can) d.rotations = DisplayRotations(can->rotations);
    if (current) {
      d.mode = DisplayMode(current->info);
      d.x = k->x;
      d.y = k->y;
      d.rotation = DisplayRotation(k->rotation);
      d.active = true;
      if (std::find(d.modes.begin(), d.modes.end(), d.mode) == d.modes.end()) d.modes.insert(d.modes.begin(), d.mode);
      d.primary = o.id == s.primary;
    } else {
      d.active = false;
      if (record) {
        d.mode = record->display.mode;
        d.x = record->display.x;
        d.y = record->display.y;
      } else if (!d.modes.empty()) {
        d.mode = d.modes.front();
      }
    }
    d.virtualMonitor = record || EdidManufacturer(d.edid) == "QEL";
    if (const auto it = state.settings.find(o.name); it != state.settings.end()) ApplySettings(*it, &d);
    out.push_back(std::move(d));
  }
  // X may have no primary output; the desktop always has one.
  if (std::none_of(out.begin(), out.end(), [](const Display& d) { return d.primary; }))
    for (auto& d : out)
      if (d.active) {
        d.primary = true;
        break;
      }
  // Displays that show the same place of the desktop clone the primary one (else the first).
  for (auto& d : out) {
    if (!d.active || d.primary) continue;
    const Display* source = nullptr;
    for (const auto& o : out) {
      if (&o == &d || !o.active || o.x != d.x || o.y != d.y) continue;
      if (o.primary || (!source && &o < &d)) source = &o;
    }
    if (source && source->cloneOf.empty()) d.cloneOf = source->deviceName;
  }
  return out;
}

std::string Fingerprint(const std::vector<Display>& displays) {
  json all = json::array();
  for (const auto& d : displays) all.push_back(detail::DisplayToJson(d));
  char b[24];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(Fnv1a64(all.dump())));
  return b;
}

// Under the state lock: a configuration not seen before counts, and its monitors' EDIDs go
// where readers look them up by device path. True when the state changed.
bool Count(XState* state, const std::vector<Display>& displays) {
  const std::string fp = Fingerprint(displays);
  if (fp == state->fingerprint) return false;
  state->fingerprint = fp;
  ++state->configChanges;
  for (const Display& d : displays) {
    const std::string key = MonitorHardwareKey(MonitorInterfacePath(d));
    if (key.empty() || d.edid.empty()) continue;
    if (ReadBinary(Hive::LocalMachine, key, "EDID") != std::optional<std::vector<uint8_t>>(d.edid))
      WriteBinary(Hive::LocalMachine, key, "EDID", d.edid);
  }
  return true;
}

// Under the state lock and mu: the virtual monitors whose owner died are taken away.
bool DropDeadOwnersLocked(Connection& c, XState* state) {
  bool dropped = false;
  for (size_t i = 0; i < state->virtuals.size();) {
    const VirtualRecord& r = state->virtuals[i];
    if (detail::ProcessAlive(r.display.ownerPid)) {
      ++i;
      continue;
    }
    std::string why;
    const std::string output = r.output;
    if (!RemoveVirtualOutput(c, state, output, &why)) {
      // The server refused; the record goes all the same, so no one tries forever.
      state->virtuals.erase(state->virtuals.begin() + static_cast<long>(i));
    }
    dropped = true;
  }
  return dropped;
}

bool HasDeadOwner(const XState& state) {
  return std::any_of(state.virtuals.begin(), state.virtuals.end(),
                     [](const VirtualRecord& r) { return !detail::ProcessAlive(r.display.ownerPid); });
}

// A change of the desktop under the state lock: f(connection, state) runs with mu held, then
// the configuration is counted and the state saved. f's false fails the call with why.
template <typename F>
bool Locked(F f) {
  StateLock lock;
  std::string server;
  {
    std::lock_guard g(P().mu);
    server = P().server;
  }
  XState state = LoadState(server);
  std::string why;
  bool ok = false;
  {
    std::lock_guard g(P().mu);
    Connection* c = ConnLocked(&why);
    if (!c) {
      detail::SetLastError(why);
      return false;
    }
    DropDeadOwnersLocked(*c, &state);
    ok = f(*c, &state, &why);
    XScreen s;
    std::string readWhy;
    if (ScreenLocked(true, &s, &readWhy)) Count(&state, Build(s, state));
  }
  if (!SaveState(state) && ok) {
    ok = false;
    why = "the X desktop's state could not be written";
  }
  detail::SetLastError(ok ? "" : why);
  return ok;
}

bool SameMode(const Mode& a, const Mode& b) {
  return a.width == b.width && a.height == b.height && a.refreshHz == b.refreshHz && a.interlaced == b.interlaced;
}

// The output's mode for a display mode, among the named ones when only is given; 0 when it
// has none.
xcb_randr_mode_t FindOutputMode(const XScreen& s, const XOutput& o, const Mode& m,
                                const std::vector<std::string>* only = nullptr) {
  for (xcb_randr_mode_t id : o.modes) {
    const XMode* x = s.FindMode(id);
    if (!x || (only && std::find(only->begin(), only->end(), x->name) == only->end())) continue;
    if (SameMode(DisplayMode(x->info), m)) return id;
  }
  return 0;
}

std::string ModeText(const Mode& m) {
  return std::to_string(m.width) + " x " + std::to_string(m.height) + " at " + std::to_string(m.refreshHz) + " Hz";
}

// Under the grab: makes the screen what after says of the displays of before.
bool Apply(Connection& c, XState* state, const std::vector<Display>& before, const std::vector<Display>& after,
           std::string* why) {
  ServerGrab grab(c);
  XScreen s;
  if (!QueryScreen(c, &s, why)) return false;
  auto findAfter = [&](const std::string& name) -> const Display* {
    for (const auto& d : after)
      if (d.deviceName == name) return &d;
    return nullptr;
  };

  // What each output is to show; virtual monitors get the modes they are to offer first.
  struct Want {
    size_t output;
    Mode mode;
    int32_t x, y;
    uint32_t rotation;
  };
  std::vector<Want> on;
  std::vector<std::string> removed;
  std::map<std::string, std::vector<Mode>> virtualModes;
  xcb_randr_output_t primary = 0;
  bool modesAdded = false;
  for (const Display& b : before) {
    const int index = OutputIndexOfDevice(b.deviceName);
    if (index < 0 || static_cast<size_t>(index) >= s.outputs.size()) continue;
    const XOutput& o = s.outputs[static_cast<size_t>(index)];
    VirtualRecord* record = FindRecord(*state, o.name);
    const Display* a = findAfter(b.deviceName);
    if (!a) {
      if (record) removed.push_back(o.name);
      continue;
    }
    state->settings[o.name] = SettingsOf(*a);
    if (record) {
      const uint32_t owner = record->display.ownerPid;
      record->display = *a;
      record->display.ownerPid = owner;
      std::vector<Mode> modes{a->mode};
      for (const Mode& m : a->modes)
        if (std::find(modes.begin(), modes.end(), m) == modes.end()) modes.push_back(m);
      for (const Mode& m : modes) {
        if (FindOutputMode(s, o, m, &record->modes)) continue;
        const auto t = TimingFor(m, a->edid);
        if (!t) continue;
        std::string name;
        if (!EnsureOutputMode(c, s, o, *t, &name, why)) return false;
        record->modes.push_back(name);
        modesAdded = true;
      }
      virtualModes[o.name] = modes;
    }
    if (!a->active) continue;
    on.push_back({static_cast<size_t>(index), a->mode, a->x, a->y, a->rotation});
    if (a->primary && !b.primary) primary = o.id;
  }
  if (modesAdded && !QueryScreen(c, &s, why)) return false;

  // The CRTCs: an output keeps its own unless it shares it with one that shows something
  // else; the others take a free one.
  std::vector<CrtcWant> wants;
  std::vector<xcb_randr_crtc_t> used;
  auto wantOf = [&](xcb_randr_crtc_t id) -> CrtcWant* {
    for (auto& w : wants)
      if (w.crtc == id) return &w;
    return nullptr;
  };
  // Outputs of the displays before (the rest of the screen is left as it is).
  auto listed = [&](xcb_randr_output_t x) {
    return std::any_of(before.begin(), before.end(), [&](const Display& b) {
      const int i = OutputIndexOfDevice(b.deviceName);
      return i >= 0 && static_cast<size_t>(i) < s.outputs.size() && s.outputs[static_cast<size_t>(i)].id == x;
    });
  };
  std::vector<const Want*> homeless;
  // A virtual monitor shows the modes made for it.
  auto modeFor = [&](const XOutput& o, const Mode& m) {
    const VirtualRecord* record = FindRecord(*state, o.name);
    return FindOutputMode(s, o, m, record ? &record->modes : nullptr);
  };
  for (const Want& w : on) {
    const XOutput& o = s.outputs[w.output];
    const xcb_randr_mode_t mode = modeFor(o, w.mode);
    if (!mode) {
      *why = "the display " + DeviceNameOfOutput(w.output) + " (" + o.name + ") has no mode " + ModeText(w.mode);
      return false;
    }
    const uint16_t rotation = RandrRotation(w.rotation);
    CrtcWant want{0, mode, w.x, w.y, rotation, {o.id}};
    if (o.crtc) {
      CrtcWant* shared = wantOf(o.crtc);
      if (!shared) {
        want.crtc = o.crtc;
        wants.push_back(want);
        continue;
      }
      if (shared->mode == mode && shared->x == w.x && shared->y == w.y && shared->rotation == rotation) {
        shared->outputs.push_back(o.id);
        continue;
      }
    }
    homeless.push_back(&w);
  }
  for (const Want* w : homeless) {
    const XOutput& o = s.outputs[w->output];
    xcb_randr_crtc_t crtc = 0;
    for (xcb_randr_crtc_t id : o.crtcs) {
      const XCrtc* k = s.FindCrtc(id);
      if (!k || wantOf(id) || std::any_of(k->outputs.begin(), k->outputs.end(), [&](auto x) { return !listed(x); }))
        continue;
      crtc = id;
      break;
    }
    if (!crtc) {
      *why = "no free CRTC for the display " + DeviceNameOfOutput(w->output) + " (" + o.name + ")";
      return false;
    }
    wants.push_back({crtc, modeFor(o, w->mode), w->x, w->y, RandrRotation(w->rotation), {o.id}});
  }
  // A CRTC keeps the outputs nobody spoke of; one left with none goes off.
  for (const XCrtc& k : s.crtcs) {
    if (k.mode == 0) continue;
    std::vector<xcb_randr_output_t> untouched;
    for (xcb_randr_output_t x : k.outputs)
      if (!listed(x)) untouched.push_back(x);
    if (CrtcWant* w = wantOf(k.id)) {
      w->outputs.insert(w->outputs.end(), untouched.begin(), untouched.end());
    } else if (untouched.empty()) {
      wants.push_back({k.id, 0, 0, 0, XCB_RANDR_ROTATION_ROTATE_0, {}});
    }
  }
  for (const CrtcWant& w : wants) {
    const XCrtc* k = s.FindCrtc(w.crtc);
    if (w.mode && k && !(k->rotations & w.rotation)) {
      *why = "the X server cannot turn a display that way";
      return false;
    }
  }
  ShiftIntoScreen(s, &wants);
  const XScreen old = s;
  if (!ApplyCrtcs(c, s, wants, primary, why)) {
    // Back to where it was, as far as the server lets it.
    std::vector<CrtcWant> back;
    for (const XCrtc& k : old.crtcs) back.push_back({k.id, k.mode, k.x, k.y, k.rotation, k.outputs});
    std::string ignored;
    XScreen now;
    if (QueryScreen(c, &now, &ignored)) ApplyCrtcs(c, now, back, 0, &ignored);
    return false;
  }
  if (!QueryScreen(c, &s, why)) return false;
  // Modes a virtual monitor no longer offers go (not the one it shows).
  for (auto& [output, modes] : virtualModes) {
    VirtualRecord* record = FindRecord(*state, output);
    const XOutput* o = s.FindOutputByName(output);
    if (!record || !o) continue;
    const XCrtc* k = o->crtc ? s.FindCrtc(o->crtc) : nullptr;
    std::vector<std::string> dropped;
    for (const std::string& name : record->modes) {
      const XMode* m = s.FindModeByName(name);
      const bool offered = m && std::any_of(modes.begin(), modes.end(),
                                            [&](const Mode& x) { return SameMode(DisplayMode(m->info), x); });
      if (m && !offered && !(k && k->mode == m->info.id)) dropped.push_back(name);
    }
    if (dropped.empty()) continue;
    DeleteOutputModes(c, s, *o, dropped);
    std::erase_if(record->modes, [&](const std::string& n) {
      return std::find(dropped.begin(), dropped.end(), n) != dropped.end();
    });
  }
  for (const std::string& output : removed)
    if (!RemoveVirtualOutput(c, state, output, why)) return false;
  return true;
}

struct Waiter {
  std::unique_ptr<Connection> conn;
  std::string server;
  int inotify = -1;
  std::filesystem::path watched;
  ~Waiter() {
    if (inotify >= 0) ::close(inotify);
  }
};

}  // namespace

bool Start(std::string* why) {
  Process& p = P();
  std::lock_guard lock(p.mu);
  const char* display = std::getenv("DISPLAY");
  p.server = display ? display : "";
  p.started = true;
  p.cached = false;
  p.conn.reset();
  if (ConnLocked(why)) return true;
  p.started = false;
  return false;
}

void Stop() {
  Process& p = P();
  std::lock_guard lock(p.mu);
  p.started = false;
  p.conn.reset();
  p.cached = false;
  p.server.clear();
}

std::string ServerName() {
  Process& p = P();
  std::lock_guard lock(p.mu);
  return p.server;
}

bool ServerGone() {
  Process& p = P();
  std::lock_guard lock(p.mu);
  if (!p.started) return false;
  std::string why;
  return ConnLocked(&why) == nullptr;
}

Topology Read(bool sync) {
  Process& p = P();
  std::string why;
  XScreen s;
  std::string server;
  uint64_t screenReads = 0;
  {
    std::lock_guard lock(p.mu);
    server = p.server;
    if (!ScreenLocked(false, &s, &why, sync)) {
      detail::SetLastError(why);
      return {};
    }
    screenReads = p.screenReads;
  }
  // Taken before the state is read: a later change of the file moves it on.
  const uint64_t stateVersion = tStateLocked ? 0 : StateVersion();
  if (stateVersion != 0) {
    std::lock_guard lock(p.mu);
    if (p.built && p.builtScreen == screenReads && p.builtState == stateVersion && p.builtServer == server &&
        std::all_of(p.builtTopology.displays.begin(), p.builtTopology.displays.end(),
                    [](const Display& d) { return detail::ProcessAlive(d.ownerPid); }))
      return p.builtTopology;
  }
  XState state = LoadState(server);
  std::vector<Display> displays = Build(s, state);
  if (!tStateLocked && (HasDeadOwner(state) || Fingerprint(displays) != state.fingerprint)) {
    // Counted (and owners checked) under the lock, on a fresh read.
    StateLock lock;
    state = LoadState(server);
    bool changed = false;
    {
      std::lock_guard g(p.mu);
      Connection* c = ConnLocked(&why);
      if (c) changed = DropDeadOwnersLocked(*c, &state);
      if (!ScreenLocked(true, &s, &why)) {
        detail::SetLastError(why);
        return {};
      }
    }
    displays = Build(s, state);
    changed = Count(&state, displays) || changed;
    if (changed) SaveState(state);
  }
  Topology t;
  t.configChanges = state.configChanges;
  t.displays = std::move(displays);
  if (stateVersion != 0) {
    std::lock_guard lock(p.mu);
    // A fresh read of the screen above, or a save, makes the next call build once more.
    p.built = true;
    p.builtScreen = screenReads;
    p.builtState = stateVersion;
    p.builtServer = server;
    p.builtTopology = t;
  }
  return t;
}

std::string AddDisplay(Display d, bool placeExplicitly) {
  if (!d.virtualMonitor) {
    detail::SetLastError("only a virtual monitor can join the X desktop");
    return {};
  }
  const bool ok = Locked([&](Connection& c, XState* state, std::string* why) {
    if (!AddVirtualOutput(c, state, &d, placeExplicitly, why)) return false;
    // The monitor's EDID is under its device's hardware key before anyone reads the display.
    const std::string key = MonitorHardwareKey(MonitorInterfacePath(d));
    if (!key.empty() && !d.edid.empty() && !WriteBinary(Hive::LocalMachine, key, "EDID", d.edid)) {
      std::string ignored;
      RemoveVirtualOutput(c, state, state->virtuals.back().output, &ignored);
      *why = "the monitor's EDID could not be written to the registry";
      return false;
    }
    return true;
  });
  return ok ? d.deviceName : std::string();
}

bool RemoveDisplay(const std::string& deviceName) {
  return Locked([&](Connection& c, XState* state, std::string* why) {
    XScreen s;
    if (!QueryScreen(c, &s, why)) return false;
    const int index = OutputIndexOfDevice(deviceName);
    const XOutput* o = index >= 0 && static_cast<size_t>(index) < s.outputs.size()
                           ? &s.outputs[static_cast<size_t>(index)]
                           : nullptr;
    if (!o || !FindRecord(*state, o->name)) {
      const std::vector<Display> displays = Build(s, *state);
      const bool listed = std::any_of(displays.begin(), displays.end(),
                                      [&](const Display& d) { return d.deviceName == deviceName; });
      *why = listed ? deviceName + " is a display of the X server, not a virtual monitor"
                    : "no display is named " + deviceName;
      return false;
    }
    return RemoveVirtualOutput(c, state, o->name, why);
  });
}

bool ChangeTopology(const std::function<bool(Topology&)>& change) {
  return Locked([&](Connection& c, XState* state, std::string* why) {
    XScreen s;
    if (!QueryScreen(c, &s, why)) return false;
    Topology t;
    t.configChanges = state->configChanges;
    t.displays = Build(s, *state);
    const std::vector<Display> before = t.displays;
    if (!change(t)) return true;
    return Apply(c, state, before, t.displays, why);
  });
}

bool UpdateDisplay(const Display& d) { return detail::UpdateDisplayThrough(d, ChangeTopology); }

void WaitForEvent(uint32_t ms) {
  thread_local Waiter w;
  std::string server;
  {
    std::lock_guard lock(P().mu);
    server = P().server;
  }
  if (!w.conn || w.conn->Broken() || w.server != server) {
    std::string why;
    w.conn = Connection::Open(server, &why);
    w.server = server;
    if (w.conn) w.conn->SelectRandrEvents();
  }
  const std::filesystem::path folder = SystemPath("display");
  if (w.watched != folder) {
    if (w.inotify >= 0) ::close(w.inotify);
    w.inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    w.watched = folder;
    if (w.inotify >= 0)
      for (const auto& f : {folder, StateFolder()})
        ::inotify_add_watch(w.inotify, f.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  pollfd fds[2];
  nfds_t n = 0;
  if (w.conn) fds[n++] = {xcb_get_file_descriptor(w.conn->get()), POLLIN, 0};
  if (w.inotify >= 0) fds[n++] = {w.inotify, POLLIN, 0};
  if (n == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  if (::poll(fds, n, static_cast<int>(ms)) <= 0) return;
  if (w.conn) DrainEvents(w.conn->get());
  if (w.inotify >= 0) {
    char buf[4096];
    while (::read(w.inotify, buf, sizeof buf) > 0) {
    }
  }
}

}  // namespace platform::display::x11
