#include "platform/display/mutter/mutter_topology.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "platform/base/state_file.h"
#include "platform/base/system_root.h"
#include "platform/display/mutter/mutter_desktop.h"
#include "platform/display/mutter/session_bus.h"
#include "platform/display/mutter/virtual_modes.h"
#include "platform/display/mutter/virtual_monitor.h"
#include "platform/base/fnv.h"
#include "platform/display/topology_internal.h"

namespace platform::display::mutter {
namespace {

constexpr const char* kInterface = "org.gnome.Mutter.DisplayConfig";
// ApplyMonitorsConfig's methods: 1 for now, 2 kept for the next time these monitors are there
// (GNOME Shell asks the user to confirm it and goes back without an answer).
constexpr uint32_t kTemporary = 1;
constexpr uint32_t kPersistent = 2;
// How long mutter may take to show what it accepted.
constexpr uint32_t kShownMs = 3000;

// mutter's serial counts only changes of the monitors plugged, so every process of the system
// root counts configurations itself: a new one (by fingerprint) any process sees counts once
// (SystemRoot()/display/mutter/count.json, changed under that folder's lock).
std::filesystem::path CountFolder() { return SystemPath("display/mutter"); }

using platform::Fnv1a64;

std::string Fingerprint(const std::vector<Display>& displays) {
  nlohmann::json all = nlohmann::json::array();
  for (const auto& d : displays) all.push_back(detail::DisplayToJson(d));
  return std::to_string(Fnv1a64(all.dump()));
}

uint64_t Count(const std::vector<Display>& displays) {
  const std::string fp = Fingerprint(displays);
  const auto file = CountFolder() / "count.json";
  auto read = [&](uint64_t* n) {
    const auto j = ReadJson(file);
    *n = j ? j->value("configChanges", uint64_t{0}) : 0;
    return j ? j->value("fingerprint", std::string()) : std::string();
  };
  uint64_t n = 0;
  if (read(&n) == fp) return n;
  DirLock lock(CountFolder());
  if (read(&n) == fp) return n;
  ++n;
  WriteJson(file, {{"configChanges", n}, {"fingerprint", fp}});
  return n;
}

std::string DeviceName(size_t index) { return "\\\\.\\DISPLAY" + std::to_string(index + 1); }

// Settings stored for a monitor and not yet applied (a layout's positions wait there for its final
// call) have no place in mutter: SystemRoot()/display/mutter/stored.json keeps them by the
// monitor's connector, vendor, product and serial; entries of monitors mutter no longer lists go.
std::filesystem::path StoredFile() { return CountFolder() / "stored.json"; }

std::string StoredKey(const MonitorId& id) {
  return id.connector + "\n" + id.vendor + "\n" + id.product + "\n" + id.serial;
}

nlohmann::json StoredJson(const Display& d) {
  const nlohmann::json j = detail::DisplayToJson(d);
  return j.contains("stored") ? j["stored"] : nlohmann::json();
}

void AttachStored(const MonitorsState& s, std::vector<Display>* displays) {
  const auto j = ReadJson(StoredFile());
  if (!j || !j->is_object()) return;
  for (size_t i = 0; i < s.monitors.size() && i < displays->size(); ++i) {
    const auto it = j->find(StoredKey(s.monitors[i].id));
    if (it == j->end()) continue;
    try {
      (*displays)[i].stored = detail::DisplayFromJson({{"stored", *it}}).stored;
    } catch (const std::exception&) {
    }
  }
}

Mode Transposed(Mode m) {
  std::swap(m.width, m.height);
  return m;
}

// A virtual monitor's modes are those its owner's stream can take (mutter lists only the one it
// shows), the one shown first.
void AttachOffered(const MonitorsState& s, std::vector<Display>* displays) {
  for (size_t i = 0; i < s.monitors.size() && i < displays->size(); ++i) {
    Display& d = (*displays)[i];
    if (!d.virtualMonitor) continue;
    const auto offered = OfferedModes(s.monitors[i].id.connector, d.ownerPid);
    if (!offered || offered->empty()) continue;
    // A monitor shown at an offered mode's transpose is that mode turned (its stream carries the
    // turn: mutter 43 ends when a virtual monitor is given a transform).
    const auto has = [&](const Mode& m) { return std::find(offered->begin(), offered->end(), m) != offered->end(); };
    if (d.active && d.rotation == 1 && !has(d.mode) && has(Transposed(d.mode))) {
      d.mode = Transposed(d.mode);
      d.rotation = 2;
    }
    std::vector<Mode> modes;
    if (d.active) modes.push_back(d.mode);
    for (const Mode& m : *offered)
      if (std::find(modes.begin(), modes.end(), m) == modes.end()) modes.push_back(m);
    d.modes = std::move(modes);
  }
}

// The displays as mutter is to show them: a virtual monitor turned a quarter is its mode's
// transpose, not turned.
std::vector<Display> ForMutter(const std::vector<Display>& displays) {
  std::vector<Display> out = displays;
  for (auto& d : out)
    if (d.virtualMonitor && (d.rotation == 2 || d.rotation == 4)) {
      d.mode = Transposed(d.mode);
      d.rotation = 1;
    }
  return out;
}

// Writes the stored settings of displays (a state's, by device name); false when that failed.
bool SaveStored(const MonitorsState& s, const std::vector<Display>& displays) {
  DirLock lock(CountFolder());
  nlohmann::json out = nlohmann::json::object();
  for (size_t i = 0; i < s.monitors.size(); ++i)
    for (const auto& d : displays)
      if (d.deviceName == DeviceName(i) && d.stored) out[StoredKey(s.monitors[i].id)] = StoredJson(d);
  return WriteJson(StoredFile(), out);
}

bool StoredChanged(const std::vector<Display>& before, const std::vector<Display>& after) {
  for (const auto& a : after) {
    const auto b = std::find_if(before.begin(), before.end(), [&](const Display& o) { return o.deviceName == a.deviceName; });
    if (b == before.end() ? a.stored.has_value() : StoredJson(*b) != StoredJson(a)) return true;
  }
  return false;
}

uint32_t Fnv1a32(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

Mode ModeOf(const MonitorMode& m) {
  Mode out;
  out.width = static_cast<uint32_t>(m.width);
  out.height = static_cast<uint32_t>(m.height);
  out.refreshHz = static_cast<uint32_t>(std::lround(m.refresh));
  out.interlaced = m.interlaced;
  return out;
}

bool ThreeLetters(const std::string& s) {
  return s.size() == 3 && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::string ModeText(const Mode& m) {
  return std::to_string(m.width) + " x " + std::to_string(m.height) + " at " + std::to_string(m.refreshHz) + " Hz";
}

// The monitor's mode for a display mode: the current one when it is that mode, else the one of
// the nearest rate.
const MonitorMode* FindMode(const Monitor& m, const Mode& want) {
  const MonitorMode* best = nullptr;
  for (const auto& mm : m.modes) {
    const Mode x = ModeOf(mm);
    if (x.width != want.width || x.height != want.height || x.refreshHz != want.refreshHz ||
        x.interlaced != want.interlaced)
      continue;
    if (mm.current) return &mm;
    if (!best || std::abs(mm.refresh - want.refreshHz) < std::abs(best->refresh - want.refreshHz)) best = &mm;
  }
  return best;
}

bool Supports(const MonitorMode& m, double scale) {
  return std::any_of(m.scales.begin(), m.scales.end(), [&](double s) { return std::abs(s - scale) < 1e-4; });
}

// mutter's own value of a scale it lists (it compares them exactly).
double Listed(const MonitorMode& m, double scale) {
  for (double s : m.scales)
    if (std::abs(s - scale) < 1e-4) return s;
  return scale;
}

// A logical monitor's size in the layout's units: its mode turned, in logical layouts divided by
// its scale (as mutter rounds it).
std::pair<int32_t, int32_t> LayoutSize(const MonitorMode& m, uint32_t transform, double scale, uint32_t layoutMode) {
  int32_t w = m.width, h = m.height;
  if (transform & 1) std::swap(w, h);
  if (layoutMode == 1 && scale > 0) {
    w = static_cast<int32_t>(std::lround(w / scale));
    h = static_cast<int32_t>(std::lround(h / scale));
  }
  return {w, h};
}

// What one logical monitor of the configuration asked for holds.
struct Placement {
  int32_t x = 0, y = 0;
  double scale = 1;
  uint32_t transform = 0;
  bool primary = false;
  std::vector<std::pair<std::string, std::string>> monitors;  // connector, mode id
};

// layoutMode: given where mutter lets it change, which it otherwise sets to its default.
GVariant* ConfigVariant(uint32_t serial, uint32_t method, const std::vector<Placement>& ps, uint32_t layoutMode,
                        bool giveLayoutMode) {
  GVariantBuilder lms;
  g_variant_builder_init(&lms, G_VARIANT_TYPE("a(iiduba(ssa{sv}))"));
  for (const auto& p : ps) {
    GVariantBuilder mons;
    g_variant_builder_init(&mons, G_VARIANT_TYPE("a(ssa{sv})"));
    for (const auto& [connector, mode] : p.monitors)
      g_variant_builder_add(&mons, "(ss@a{sv})", connector.c_str(), mode.c_str(),
                            g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
    g_variant_builder_add(&lms, "(iidub@a(ssa{sv}))", p.x, p.y, p.scale, p.transform, p.primary,
                          g_variant_builder_end(&mons));
  }
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
  if (giveLayoutMode) g_variant_builder_add(&props, "{sv}", "layout-mode", g_variant_new_uint32(layoutMode));
  return g_variant_new("(uu@a(iiduba(ssa{sv}))@a{sv})", serial, method, g_variant_builder_end(&lms),
                       g_variant_builder_end(&props));
}

// The configuration that makes the displays of s what after says; false with why.
bool Plan(const MonitorsState& s, const std::vector<Display>& after, std::vector<Placement>* out, std::string* why) {
  std::map<std::string, const Display*> byName;
  for (const auto& d : after) byName[d.deviceName] = &d;
  std::map<std::string, size_t> placementOf;  // device name -> index into out
  std::vector<std::pair<const Display*, const Monitor*>> clones;
  for (size_t i = 0; i < s.monitors.size(); ++i) {
    const Monitor& m = s.monitors[i];
    const std::string name = DeviceName(i);
    const auto it = byName.find(name);
    const LogicalMonitor* was = s.LogicalOf(m.id.connector);
    // A display the change left out stays as it was.
    Display keep;
    const Display* d = it != byName.end() ? it->second : nullptr;
    if (!d) {
      if (!was) continue;
      const auto all = DisplaysOf(s);
      keep = all[i];
      d = &keep;
    }
    if (!d->active) continue;
    const MonitorMode* mode = FindMode(m, d->mode);
    if (!mode) {
      *why = "the display " + name + " (" + m.id.connector + ") has no mode " + ModeText(d->mode);
      return false;
    }
    if (!d->cloneOf.empty()) {
      clones.push_back({d, &m});
      continue;
    }
    Placement p;
    p.x = d->x;
    p.y = d->y;
    p.primary = d->primary;
    if (d->rotation < 1 || d->rotation > 4) {
      *why = "the display " + name + " cannot be turned that way";
      return false;
    }
    // A flip mutter had stays while the turn is unchanged.
    const uint32_t turn = d->rotation - 1;
    p.transform = was && (was->transform & 3) == turn ? was->transform : turn;
    // A scale asked for must be one mutter offers for the mode; one left as it was stays where the
    // mode allows it, else becomes the mode's own.
    const bool scaleAsked = d->scale > 0 && (!was || std::abs(d->scale - was->scale) > 1e-4);
    if (scaleAsked && !Supports(*mode, d->scale)) {
      *why = "mutter offers no scale " + std::to_string(std::lround(d->scale * 100)) + " % for the display " + name +
             " at " + ModeText(d->mode);
      return false;
    }
    p.scale = scaleAsked ? Listed(*mode, d->scale)
              : was && Supports(*mode, was->scale) ? Listed(*mode, was->scale)
                                                   : mode->preferredScale;
    p.monitors.push_back({m.id.connector, mode->id});
    placementOf[name] = out->size();
    out->push_back(std::move(p));
  }
  for (const auto& [d, m] : clones) {
    const auto it = placementOf.find(d->cloneOf);
    if (it == placementOf.end()) {
      *why = "the display " + d->deviceName + " clones " + d->cloneOf + ", which shows nothing";
      return false;
    }
    (*out)[it->second].monitors.push_back({m->id.connector, FindMode(*m, d->mode)->id});
  }
  if (out->empty()) {
    *why = "the desktop needs one display that shows it";
    return false;
  }
  // In a logical layout a new scale (or mode) changes the monitor's size on the desktop: what lay
  // right of it or below it moves with its edge, so the monitors still touch.
  if (s.layoutMode == 1) {
    for (size_t i = 0; i < out->size(); ++i) {
      const Placement& p = (*out)[i];
      const LogicalMonitor* was = s.LogicalOf(p.monitors.front().first);
      const Monitor* m = s.FindMonitor(p.monitors.front().first);
      const MonitorMode* oldMode = m ? m->Current() : nullptr;
      const MonitorMode* newMode = nullptr;
      if (m)
        for (const auto& mm : m->modes)
          if (mm.id == p.monitors.front().second) newMode = &mm;
      if (!was || !oldMode || !newMode || was->x != p.x || was->y != p.y) continue;
      const auto [ow, oh] = LayoutSize(*oldMode, was->transform, was->scale, 1);
      const auto [nw, nh] = LayoutSize(*newMode, p.transform, p.scale, 1);
      if (ow == nw && oh == nh) continue;
      for (size_t j = 0; j < out->size(); ++j) {
        if (j == i) continue;
        Placement& o = (*out)[j];
        if (o.x >= p.x + ow) o.x += nw - ow;
        if (o.y >= p.y + oh) o.y += nh - oh;
      }
    }
  }
  // One primary; the desktop starts at (0, 0).
  auto primary = std::find_if(out->begin(), out->end(), [](const Placement& p) { return p.primary; });
  for (auto& p : *out) p.primary = false;
  (primary == out->end() ? out->front() : *primary).primary = true;
  int32_t minX = INT32_MAX, minY = INT32_MAX;
  for (const auto& p : *out) {
    minX = std::min(minX, p.x);
    minY = std::min(minY, p.y);
  }
  for (auto& p : *out) {
    p.x -= minX;
    p.y -= minY;
  }
  return true;
}

// The configuration s shows now, in Plan's terms.
std::vector<Placement> PlacementsOf(const MonitorsState& s) {
  std::vector<Placement> out;
  for (const auto& l : s.logical) {
    Placement p{l.x, l.y, l.scale, l.transform, l.primary, {}};
    for (const auto& id : l.monitors) {
      const Monitor* m = s.FindMonitor(id.connector);
      const MonitorMode* cur = m ? m->Current() : nullptr;
      p.monitors.push_back({id.connector, cur ? cur->id : std::string()});
    }
    out.push_back(std::move(p));
  }
  return out;
}

bool Same(std::vector<Placement> a, std::vector<Placement> b) {
  auto key = [](const Placement& p) { return p.monitors.empty() ? std::string() : p.monitors.front().first; };
  auto order = [&](const Placement& x, const Placement& y) { return key(x) < key(y); };
  std::sort(a.begin(), a.end(), order);
  std::sort(b.begin(), b.end(), order);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto ma = a[i].monitors, mb = b[i].monitors;
    std::sort(ma.begin(), ma.end());
    std::sort(mb.begin(), mb.end());
    if (a[i].x != b[i].x || a[i].y != b[i].y || std::abs(a[i].scale - b[i].scale) > 1e-4 ||
        a[i].transform != b[i].transform || a[i].primary != b[i].primary || ma != mb)
      return false;
  }
  return true;
}

// Waiting for MonitorsChanged on this thread: a main context of its own that the signal wakes.
struct Waiter {
  GMainContext* ctx = nullptr;
  GDBusConnection* conn = nullptr;
  guint subscription = 0;
  bool fired = false;
  ~Waiter() { Reset(); }
  void Reset() {
    if (conn && subscription) g_dbus_connection_signal_unsubscribe(conn, subscription);
    subscription = 0;
    g_clear_object(&conn);
    if (ctx) g_main_context_unref(ctx);
    ctx = nullptr;
  }
};

void OnMonitorsChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       gpointer user) {
  static_cast<Waiter*>(user)->fired = true;
}

// MonitorsChanged counted as the process's connection receives it (on the bus's worker thread).
struct ChangeWatch {
  std::mutex mu;
  GDBusConnection* conn = nullptr;
  guint filter = 0;
  std::atomic<uint64_t> seen{0};
};

ChangeWatch& Changes() {
  static auto* w = new ChangeWatch;
  return *w;
}

GDBusMessage* CountChange(GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_SIGNAL &&
      g_strcmp0(g_dbus_message_get_interface(m), kInterface) == 0 &&
      g_strcmp0(g_dbus_message_get_member(m), "MonitorsChanged") == 0)
    Changes().seen.fetch_add(1);
  return m;
}

gboolean OnTimeout(gpointer user) {
  *static_cast<bool*>(user) = true;
  return G_SOURCE_REMOVE;
}

}  // namespace

bool Start(std::string* why) {
  GVariant* r = Call(kDisplayConfigName, kDisplayConfigPath, kInterface, "GetCurrentState", nullptr, nullptr, why);
  if (!r) return false;
  const bool ok = ParseCurrentState(r).has_value();
  g_variant_unref(r);
  if (!ok) *why = "mutter's GetCurrentState answered in a form this version does not read";
  return ok;
}

void Stop() { DropSessionBus(); }

std::optional<MonitorsState> CurrentState(std::string* why) {
  GVariant* r = Call(kDisplayConfigName, kDisplayConfigPath, kInterface, "GetCurrentState", nullptr, nullptr, why);
  if (!r) return std::nullopt;
  auto s = ParseCurrentState(r);
  g_variant_unref(r);
  if (!s) *why = "mutter's GetCurrentState answered in a form this version does not read";
  return s;
}

std::string ConnectorOf(const MonitorsState& s, const std::string& deviceName) {
  for (size_t i = 0; i < s.monitors.size(); ++i)
    if (DeviceName(i) == deviceName) return s.monitors[i].id.connector;
  return {};
}

std::vector<Display> DisplaysOf(const MonitorsState& s) {
  std::string adapterId;
  uint64_t adapterLuid = 0;
  detail::FirstAdapter(&adapterId, &adapterLuid);
  std::vector<Display> out;
  for (size_t i = 0; i < s.monitors.size(); ++i) {
    const Monitor& m = s.monitors[i];
    Display d;
    d.deviceName = DeviceName(i);
    d.adapterId = adapterId;
    d.adapterLuid = adapterLuid;
    char model[16];
    std::snprintf(model, sizeof model, "%04X", Fnv1a32(m.id.product) & 0xFFFF);
    char instance[24];
    std::snprintf(instance, sizeof instance, "%04zu", i);
    d.monitorId = "MONITOR\\" + (ThreeLetters(m.id.vendor) ? m.id.vendor + model : std::string("Default_Monitor")) +
                  "\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\" + instance;
    d.friendlyName = !m.displayName.empty() ? m.displayName : !m.id.product.empty() ? m.id.product : m.id.connector;
    // Modes offered, the preferred first; one mode per size and whole rate.
    std::vector<const MonitorMode*> order;
    if (const MonitorMode* p = m.Preferred()) order.push_back(p);
    for (const auto& mm : m.modes)
      if (&mm != order.front()) order.push_back(&mm);
    for (const MonitorMode* mm : order) {
      const Mode x = ModeOf(*mm);
      if (std::find(d.modes.begin(), d.modes.end(), x) == d.modes.end()) d.modes.push_back(x);
    }
    const LogicalMonitor* l = s.LogicalOf(m.id.connector);
    const MonitorMode* cur = m.Current();
    d.active = l && cur;
    if (d.active) {
      d.mode = ModeOf(*cur);
      d.x = l->x;
      d.y = l->y;
      d.rotation = (l->transform & 3) + 1;
      d.scales = cur->scales;
      d.preferredScale = cur->preferredScale;
      d.scale = l->scale;
      // One primary: the first monitor of the first logical monitor marked so.
      d.primary = l->primary && l->monitors.front().connector == m.id.connector &&
                  std::none_of(out.begin(), out.end(), [](const Display& o) { return o.primary; });
    } else if (!d.modes.empty()) {
      d.mode = d.modes.front();
    }
    out.push_back(std::move(d));
  }
  // The desktop always has a primary display.
  if (std::none_of(out.begin(), out.end(), [](const Display& d) { return d.primary; }))
    for (auto& d : out)
      if (d.active) {
        d.primary = true;
        break;
      }
  // Monitors of one logical monitor clone its first.
  for (const auto& l : s.logical)
    for (size_t k = 1; k < l.monitors.size(); ++k)
      for (size_t i = 0; i < s.monitors.size(); ++i)
        if (s.monitors[i].id.connector == l.monitors[k].connector)
          for (size_t j = 0; j < s.monitors.size(); ++j)
            if (s.monitors[j].id.connector == l.monitors[0].connector) out[i].cloneOf = out[j].deviceName;
  return out;
}

Topology Read(bool polled) {
  // What polled reads give: the displays as last read, while nothing said they changed.
  struct Polled {
    std::mutex mu;
    bool valid = false;
    uint64_t seenAt = 0;
    std::string stampAt;
    Topology topology;
  };
  static auto* kept = new Polled;
  std::unique_lock lock(kept->mu, std::defer_lock);
  uint64_t seen = 0;
  std::string stamp;
  if (polled) {
    lock.lock();
    // Taken before the read: a change said from here on makes the next read ask again.
    seen = MonitorsChangedSeen();
    stamp = VirtualsStamp();
    if (seen != 0 && kept->valid && kept->seenAt == seen && kept->stampAt == stamp) return kept->topology;
  }
  std::string why;
  const auto s = CurrentState(&why);
  if (!s) {
    detail::SetLastError(why);
    return {};
  }
  Topology t;
  t.displays = DisplaysOf(*s);
  MarkVirtualMonitors(*s, &t.displays);
  t.configChanges = Count(t.displays);
  AttachOffered(*s, &t.displays);
  AttachStored(*s, &t.displays);
  if (polled) {
    kept->valid = seen != 0;
    kept->seenAt = seen;
    kept->stampAt = stamp;
    kept->topology = t;
  }
  return t;
}

namespace {

// Virtual monitors the change shows at a mode mutter does not list yet: their owner's stream
// takes it and mutter resizes them (resized says so; the state is to be read again). A change
// of the modes a monitor of this process offers is said to every process. False with why.
bool ResizeVirtuals(const MonitorsState& s, const std::vector<Display>& before, const std::vector<Display>& after,
                    bool* resized, std::string* why) {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  for (size_t i = 0; i < s.monitors.size(); ++i) {
    const std::string name = DeviceName(i);
    const auto named = [&](const Display& o) { return o.deviceName == name; };
    const auto a = std::find_if(after.begin(), after.end(), named);
    const auto b = std::find_if(before.begin(), before.end(), named);
    if (a == after.end() || !a->virtualMonitor) continue;
    std::shared_ptr<VirtualMonitor> own = a->ownerPid == self ? OwnedMonitor(*a) : nullptr;
    if (own && b != before.end() && a->modes != b->modes) own->SetOffered(a->modes);
    if (!a->active) continue;
    if (a->rotation == 3) {
      *why = "mutter cannot turn the virtual monitor " + name + " upside down";
      return false;
    }
    // A mode it does not offer is refused by the plan.
    if (std::find(a->modes.begin(), a->modes.end(), a->mode) == a->modes.end()) continue;
    const Mode shown = ForMutter({*a}).front().mode;
    const MonitorMode* cur = s.monitors[i].Current();
    if (cur && ModeOf(*cur) == shown) continue;
    std::string failed;
    const bool ok = a->ownerPid == self ? own && own->SetMode(shown, &failed)
                                        : AskVirtualMode(s.monitors[i].id.connector, a->ownerPid, shown, 8000, &failed);
    if (!ok) {
      *why = "the virtual monitor " + name + " was not shown at " + ModeText(shown) + ": " +
             (failed.empty() ? std::string("its owner has no such monitor") : failed);
      return false;
    }
    *resized = true;
  }
  return true;
}

}  // namespace

namespace {

// The configuration mutter shows now is plan (by the serial it answers); waits a moment for it.
bool Shown(const std::vector<Placement>& plan, std::string* why) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kShownMs);
  for (;;) {
    const auto now = CurrentState(why);
    if (now && Same(plan, PlacementsOf(*now))) return true;
    if (std::chrono::steady_clock::now() >= until) {
      if (now) *why = "mutter accepted the configuration but shows another one";
      return false;
    }
    WaitForEvent(100);
  }
}

}  // namespace

bool ChangeTopology(const std::function<bool(Topology&)>& change) {
  std::string why;
  // Once more on a fresh state when mutter's configuration moved on between the read and the call,
  // and after a virtual monitor took its new mode.
  // Settings that waited for the call and were applied by it; refused, they wait no more.
  std::optional<MonitorsState> refused;
  std::vector<Display> pending;
  for (int attempt = 0, resizes = 0; attempt < 2; ++attempt) {
    const auto s = CurrentState(&why);
    if (!s) break;
    Topology t;
    t.displays = DisplaysOf(*s);
    MarkVirtualMonitors(*s, &t.displays);
    t.configChanges = Count(t.displays);
    AttachOffered(*s, &t.displays);
    AttachStored(*s, &t.displays);
    const std::vector<Display> before = t.displays;
    if (!change(t)) {
      detail::SetLastError("");
      return true;
    }
    refused.reset();
    pending.clear();
    for (const auto& b : before) {
      const auto a = std::find_if(t.displays.begin(), t.displays.end(),
                                  [&](const Display& o) { return o.deviceName == b.deviceName; });
      if (b.stored && b.stored->pending && a != t.displays.end() && a->stored && !a->stored->pending) {
        refused = *s;
        pending = before;
      }
    }
    bool resized = false;
    if (!ResizeVirtuals(*s, before, t.displays, &resized, &why)) break;
    if (resized) {
      if (++resizes > 2) {
        why = "mutter did not keep the virtual monitor's new mode";
        break;
      }
      --attempt;
      continue;
    }
    const bool stored = StoredChanged(before, t.displays);
    std::vector<Placement> plan;
    if (!Plan(*s, ForMutter(t.displays), &plan, &why)) break;
    if (Same(plan, PlacementsOf(*s))) {
      if (stored && !SaveStored(*s, t.displays)) {
        why = "the stored display settings could not be written";
        break;
      }
      detail::SetLastError("");
      return true;
    }
    // A change that is stored (a mode, a layout, a scale) stays for the next time these monitors
    // are there; not one with a virtual monitor, which is made anew each time.
    const bool virtuals = std::any_of(t.displays.begin(), t.displays.end(), [](const Display& d) {
      return d.virtualMonitor && d.active;
    });
    const uint32_t method = stored && !virtuals ? kPersistent : kTemporary;
    GVariant* r = Call(kDisplayConfigName, kDisplayConfigPath, kInterface, "ApplyMonitorsConfig",
                       ConfigVariant(s->serial, method, plan, s->layoutMode, s->layoutModeChangeable), nullptr, &why);
    if (r) {
      g_variant_unref(r);
      if (!Shown(plan, &why)) break;
      if (stored && !SaveStored(*s, t.displays)) {
        why = "the stored display settings could not be written";
        break;
      }
      detail::SetLastError("");
      return true;
    }
    std::string fresh;
    const auto now = CurrentState(&fresh);
    if (!now || now->serial == s->serial) break;
  }
  if (refused) {
    for (auto& d : pending)
      if (d.stored) d.stored->pending = false;
    SaveStored(*refused, pending);
  }
  detail::SetLastError(why);
  return false;
}

bool UpdateDisplay(const Display& d) { return detail::UpdateDisplayThrough(d, ChangeTopology); }

uint64_t MonitorsChangedSeen() {
  ChangeWatch& w = Changes();
  std::string why;
  GDBusConnection* c = SessionBus(&why);
  if (!c) return 0;
  {
    std::lock_guard lock(w.mu);
    if (c == w.conn) {
      g_object_unref(c);
      return w.seen.load();
    }
    if (w.conn) {
      g_dbus_connection_remove_filter(w.conn, w.filter);
      g_object_unref(w.conn);
    }
    w.conn = c;
    w.filter = g_dbus_connection_add_filter(c, CountChange, nullptr, nullptr);
    // Counts of the connection before say nothing of this one.
    w.seen.fetch_add(1);
  }
  const std::string rule = std::string("type='signal',interface='") + kInterface + "',member='MonitorsChanged'";
  if (GVariant* r = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                         g_variant_new("(s)", rule.c_str()), nullptr, &why, 2000))
    g_variant_unref(r);
  return 0;
}

void WaitForEvent(uint32_t ms) {
  thread_local Waiter w;
  std::string why;
  GDBusConnection* c = SessionBus(&why);
  if (!c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  if (w.conn != c) {
    w.Reset();
    w.ctx = g_main_context_new();
    w.conn = G_DBUS_CONNECTION(g_object_ref(c));
    // The signal is dispatched in the context current where it is subscribed.
    g_main_context_push_thread_default(w.ctx);
    w.subscription = g_dbus_connection_signal_subscribe(c, kDisplayConfigName, kInterface, "MonitorsChanged",
                                                        kDisplayConfigPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                        OnMonitorsChanged, &w, nullptr);
    g_main_context_pop_thread_default(w.ctx);
  }
  g_object_unref(c);
  bool timedOut = false;
  GSource* timer = g_timeout_source_new(ms);
  g_source_set_callback(timer, OnTimeout, &timedOut, nullptr);
  g_source_attach(timer, w.ctx);
  w.fired = false;
  while (!w.fired && !timedOut) g_main_context_iteration(w.ctx, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
}

}  // namespace platform::display::mutter
