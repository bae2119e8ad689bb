#include "platform/display/mutter/mutter_desktop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "platform/base/state_file.h"
#include "platform/base/system_root.h"
#include "platform/display/display_config.h"
#include "platform/display/mutter/monitor_recording.h"
#include "platform/display/mutter/mutter_topology.h"
#include "platform/display/mutter/session_bus.h"
#include "platform/display/mutter/virtual_monitor.h"
#include "platform/display/topology_internal.h"
#include "platform/stores/registry.h"

namespace platform::display::mutter {
namespace {

// How long mutter may take to list a new monitor (it makes it once the stream is taken), and to
// take one away.
constexpr uint32_t kListedMs = 15000;
constexpr auto kGoneWait = std::chrono::seconds(5);

std::filesystem::path Folder() { return SystemPath("display/mutter"); }
std::filesystem::path RecordsFile() { return Folder() / "virtuals.json"; }

// A monitor this process made, with its place as last listed.
struct Owned {
  std::string connector;
  std::string deviceName;  // as last listed with its monitor alive
  std::string monitorId;
  std::shared_ptr<VirtualMonitor> vm;
  Rect bounds{};
};

// A duplication's recording, with its display's place.
struct Recorded {
  MonitorRecording* recording;
  Rect bounds;
};

struct Process {
  std::mutex mu;
  std::vector<Owned> owned;
  std::vector<Recorded> recorded;
  uint64_t changes = 0;  // of owned and recorded
  // The cursor as last read, and its count of changes.
  Cursor last;
  bool read = false;
};

Process& P() {
  static auto* p = new Process;
  return *p;
}

// The cursor without its shape's bits.
Cursor PlaceOf(const Cursor& from) {
  Cursor o;
  o.x = from.x;
  o.y = from.y;
  o.visible = from.visible;
  o.sequence = from.sequence;
  const CursorShape& s = from.shape;
  o.shape.id = s.id;
  o.shape.type = s.type;
  o.shape.width = s.width;
  o.shape.height = s.height;
  o.shape.pitch = s.pitch;
  o.shape.hotX = s.hotX;
  o.shape.hotY = s.hotY;
  return o;
}

constexpr std::pair<MonitorLoss, const char*> kLossNames[] = {
    {MonitorLoss::CompositorGone, "compositor"}, {MonitorLoss::CompositorRestarted, "compositor-restarted"},
    {MonitorLoss::BusGone, "bus"},               {MonitorLoss::PipeWireGone, "pipewire"},
    {MonitorLoss::StreamEnded, "stream"},        {MonitorLoss::NeverLinked, "unlinked"},
    {MonitorLoss::NoSessionManager, "no-session-manager"}};

const char* LossName(MonitorLoss l) {
  for (const auto& n : kLossNames)
    if (n.first == l) return n.second;
  return "";
}

MonitorLoss LossNamed(const std::string& name) {
  for (const auto& n : kLossNames)
    if (name == n.second) return n.first;
  return MonitorLoss::None;
}

nlohmann::json Records() {
  const auto j = ReadJson(RecordsFile());
  return j && j->contains("virtuals") && (*j)["virtuals"].is_array() ? (*j)["virtuals"] : nlohmann::json::array();
}

// Under the folder's lock: the record of connector becomes d; with d null, this process's record
// of connector goes. This process's note on the loss of the monitor of monitorId goes, or says
// why it left the desktop (lost not None). Records of owners that ended go.
void WriteRecord(const std::string& connector, const Display* d, const std::string& monitorId,
                 MonitorLoss lost = MonitorLoss::None) {
  DirLock lock(Folder());
  nlohmann::json out = nlohmann::json::array();
  const uint32_t self = static_cast<uint32_t>(::getpid());
  for (const auto& r : Records()) {
    if (!r.is_object()) continue;
    const uint32_t owner = r.value("ownerPid", uint32_t{0});
    if (r.contains("lost")) {
      if (owner == self && r.value("monitorId", std::string()) == monitorId) continue;
    } else if (r.value("connector", std::string()) == connector && (d || owner == self)) {
      continue;
    }
    if (!detail::ProcessAlive(owner)) continue;
    out.push_back(r);
  }
  if (d) out.push_back({{"connector", connector}, {"ownerPid", d->ownerPid}, {"display", detail::DisplayToJson(*d)}});
  if (lost != MonitorLoss::None)
    out.push_back({{"ownerPid", self}, {"monitorId", monitorId}, {"lost", LossName(lost)}});
  WriteJson(RecordsFile(), {{"virtuals", out}});
}

int IndexOf(const MonitorsState& s, const std::string& connector) {
  for (size_t i = 0; i < s.monitors.size(); ++i)
    if (s.monitors[i].id.connector == connector) return static_cast<int>(i);
  return -1;
}

bool Fail(const std::string& why) {
  detail::SetLastError(why);
  return false;
}

}  // namespace

std::string AddDisplay(Display d, bool placeExplicitly) {
  if (!d.virtualMonitor) {
    detail::SetLastError("only a virtual monitor can join the GNOME desktop");
    return {};
  }
  // The current mode first: mutter makes the monitor at the first format the stream offers.
  std::vector<Mode> modes{d.mode};
  for (const Mode& m : d.modes)
    if (std::find(modes.begin(), modes.end(), m) == modes.end()) modes.push_back(m);
  std::string why;
  std::shared_ptr<VirtualMonitor> vm = VirtualMonitor::Create(modes, &why);
  if (!vm) {
    detail::SetLastError("mutter did not make the virtual monitor: " + why);
    return {};
  }
  if (!vm->WaitListed(kListedMs, &why)) {
    detail::SetLastError("mutter did not list the virtual monitor: " + why);
    // Every process may hear why it never came.
    if (const MonitorLoss unlinked = vm->Unlinked(); unlinked != MonitorLoss::None)
      WriteRecord(std::string(), nullptr, d.monitorId, unlinked);
    return {};
  }
  const std::string connector = vm->Connector();
  if (d.ownerPid == 0) d.ownerPid = static_cast<uint32_t>(::getpid());
  d.active = true;
  WriteRecord(connector, &d, d.monitorId);
  // The monitor's EDID is under its device's hardware key before anyone reads the display.
  const std::string key = MonitorHardwareKey(MonitorInterfacePath(d));
  if (!key.empty() && !d.edid.empty()) WriteBinary(Hive::LocalMachine, key, "EDID", d.edid);
  {
    std::lock_guard lock(P().mu);
    P().owned.push_back({connector, std::string(), d.monitorId, vm, {}});
    ++P().changes;
  }
  const auto s = CurrentState(&why);
  const int index = s ? IndexOf(*s, connector) : -1;
  if (index < 0) {
    RemoveDisplay(std::string());
    detail::SetLastError(s ? "mutter no longer lists the virtual monitor" : why);
    return {};
  }
  d.deviceName = "\\\\.\\DISPLAY" + std::to_string(index + 1);
  {
    std::lock_guard lock(P().mu);
    for (auto& o : P().owned)
      if (o.vm == vm) o.deviceName = d.deviceName;
  }
  // Where the caller put it, else right of the displays there are, at its mode.
  const bool placed = ChangeTopology([&](Topology& t) {
    int32_t right = 0;
    for (const auto& o : t.displays)
      if (o.active && o.deviceName != d.deviceName) right = std::max(right, o.Bounds().right);
    for (auto& o : t.displays) {
      if (o.deviceName != d.deviceName) continue;
      o.active = true;
      if (std::find(o.modes.begin(), o.modes.end(), d.mode) != o.modes.end()) o.mode = d.mode;
      o.x = placeExplicitly ? d.x : right;
      o.y = placeExplicitly ? d.y : 0;
      o.rotation = d.rotation;
      if (d.primary) {
        for (auto& other : t.displays) other.primary = false;
        o.primary = true;
      }
      return true;
    }
    return false;
  });
  if (!placed) {
    const std::string refused = LastError();
    RemoveDisplay(d.deviceName);
    detail::SetLastError("mutter did not place the virtual monitor: " + refused);
    return {};
  }
  detail::SetLastError("");
  return d.deviceName;
}

bool RemoveDisplay(const std::string& deviceName) {
  std::string why;
  const auto s = CurrentState(&why);
  const std::string connector = s ? ConnectorOf(*s, deviceName) : std::string();
  std::shared_ptr<VirtualMonitor> vm;
  std::string gone, goneId;
  {
    std::lock_guard lock(P().mu);
    auto& owned = P().owned;
    // An empty name takes the monitor made last (one that was never listed as a display). Else a
    // monitor of this process that mutter lists under the name, else the one last listed so (its
    // mutter may be gone, and a new one may list another monitor under the name and connector).
    auto it = owned.end();
    if (deviceName.empty()) {
      if (!owned.empty()) it = owned.end() - 1;
    } else {
      if (!connector.empty())
        it = std::find_if(owned.begin(), owned.end(),
                          [&](const Owned& o) { return o.connector == connector && o.vm->Alive(); });
      if (it == owned.end())
        it = std::find_if(owned.begin(), owned.end(), [&](const Owned& o) { return o.deviceName == deviceName; });
    }
    if (it != owned.end()) {
      vm = std::move(it->vm);
      gone = it->connector;
      goneId = it->monitorId;
      owned.erase(it);
      ++P().changes;
    }
  }
  if (!vm) {
    if (!s) return Fail(why);
    return Fail(connector.empty() ? "no display is named " + deviceName
                                  : deviceName + " is a monitor of mutter, not a virtual monitor");
  }
  const bool alive = vm->Alive();
  // Ending the sessions takes the monitor away; mutter says so in a moment. A monitor whose
  // mutter went away only ends its stream and PipeWire consumer here.
  vm.reset();
  WriteRecord(gone, nullptr, goneId);
  const auto until = std::chrono::steady_clock::now() + kGoneWait;
  // mutter takes it away by itself when an ending process's connection closes.
  while (alive && !Ending() && std::chrono::steady_clock::now() < until) {
    const auto now = CurrentState(&why);
    if (!now || IndexOf(*now, gone) < 0) break;
    WaitForEvent(100);
  }
  detail::SetLastError("");
  return true;
}

std::string ForgetIfGone(const std::string& monitorId) {
  std::shared_ptr<VirtualMonitor> vm;
  {
    std::lock_guard lock(P().mu);
    for (const auto& o : P().owned)
      if (!monitorId.empty() && o.monitorId == monitorId) vm = o.vm;
  }
  if (!vm) return {};
  const std::string why = vm->GoneWhy();
  if (why.empty()) return {};
  const MonitorLoss cause = vm->GoneCause();
  std::string connector;
  {
    std::lock_guard lock(P().mu);
    auto& owned = P().owned;
    const auto it = std::find_if(owned.begin(), owned.end(), [&](const Owned& o) { return o.vm == vm; });
    if (it == owned.end()) return {};  // removed meanwhile
    connector = it->connector;
    owned.erase(it);
    ++P().changes;
  }
  vm.reset();
  // Until it joins again or goes, every process may hear why it is not on the desktop.
  WriteRecord(connector, nullptr, monitorId, cause);
  return why;
}

MonitorLoss VirtualMonitorLoss() {
  for (const auto& r : Records()) {
    if (!r.is_object() || !r.contains("lost") || !r["lost"].is_string()) continue;
    const auto owner = r.find("ownerPid");
    if (owner == r.end() || !owner->is_number_unsigned() || !detail::ProcessAlive(owner->get<uint32_t>())) continue;
    if (const MonitorLoss l = LossNamed(r["lost"].get<std::string>()); l != MonitorLoss::None) return l;
  }
  return MonitorLoss::None;
}

void ForgetLoss(const std::string& monitorId) {
  if (!monitorId.empty()) WriteRecord(std::string(), nullptr, monitorId);
}

void MarkVirtualMonitors(const MonitorsState& s, std::vector<Display>* displays) {
  const nlohmann::json records = Records();
  const uint32_t self = static_cast<uint32_t>(::getpid());
  // This process's monitors that live: a record of its own counts only for one of these (a new
  // mutter may list another monitor under a connector of one whose mutter went away).
  std::vector<std::pair<std::string, std::shared_ptr<VirtualMonitor>>> mine;
  {
    std::lock_guard lock(P().mu);
    for (const auto& o : P().owned) mine.emplace_back(o.connector, o.vm);
  }
  std::vector<std::string> live;
  for (const auto& [c, vm] : mine)
    if (vm->Alive()) live.push_back(c);
  for (size_t i = 0; i < s.monitors.size() && i < displays->size(); ++i) {
    const std::string& connector = s.monitors[i].id.connector;
    Display& d = (*displays)[i];
    for (const auto& r : records) {
      if (!r.is_object() || r.value("connector", std::string()) != connector) continue;
      const uint32_t owner = r.value("ownerPid", uint32_t{0});
      if (!detail::ProcessAlive(owner)) continue;
      if (owner == self && std::find(live.begin(), live.end(), connector) == live.end()) continue;
      try {
        const Display rec = detail::DisplayFromJson(r.at("display"));
        d.adapterId = rec.adapterId;
        d.adapterLuid = rec.adapterLuid;
        d.monitorId = rec.monitorId;
        d.friendlyName = rec.friendlyName;
        d.edid = rec.edid;
        d.ownerPid = rec.ownerPid;
        d.virtualMonitor = true;
      } catch (const std::exception&) {
        continue;
      }
    }
    std::lock_guard lock(P().mu);
    for (auto& o : P().owned)
      if (o.connector == connector && d.virtualMonitor && d.ownerPid == self && d.monitorId == o.monitorId) {
        o.bounds = d.active ? d.Bounds() : Rect{};
        if (!d.deviceName.empty()) o.deviceName = d.deviceName;
      }
    for (auto& r : P().recorded)
      if (r.recording->Connector() == connector) r.bounds = d.active ? d.Bounds() : Rect{};
  }
}

void AddRecording(MonitorRecording* r, const Rect& bounds) {
  std::lock_guard lock(P().mu);
  P().recorded.push_back({r, bounds});
  ++P().changes;
}

void RemoveRecording(MonitorRecording* r) {
  std::lock_guard lock(P().mu);
  auto& all = P().recorded;
  all.erase(std::remove_if(all.begin(), all.end(), [&](const Recorded& o) { return o.recording == r; }), all.end());
  ++P().changes;
}

std::string VirtualsStamp() {
  // The records' version while their folder is watched, else the file's time and size. (The
  // path without making its folder: this is asked many times a second.)
  const std::filesystem::path file = SystemRoot() / "display" / "mutter" / "virtuals.json";
  std::string records;
  if (const uint64_t version = FileVersion(file)) {
    records = "v" + std::to_string(version);
  } else if (struct stat st{}; ::stat(file.c_str(), &st) == 0) {
    records = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
              std::to_string(st.st_size);
  }
  std::lock_guard lock(P().mu);
  return std::to_string(P().changes) + ":" + records;
}

std::shared_ptr<VirtualMonitor> OwnedMonitor(const Display& d) {
  std::lock_guard lock(P().mu);
  for (const auto& o : P().owned)
    if (!d.monitorId.empty() && o.monitorId == d.monitorId) return o.vm;
  return nullptr;
}

Cursor ReadCursor(bool withShape) {
  Process& p = P();
  std::lock_guard lock(p.mu);
  Cursor c = PlaceOf(p.last);
  c.visible = false;
  // The shape's bits are copied only when asked for and not kept already.
  const auto take = [&](PipeWireStream& s, const Rect& bounds) {
    const StreamCursor sc = s.Cursor(false);
    if (!sc.visible) return false;
    c.visible = true;
    c.x = bounds.left + sc.x;
    c.y = bounds.top + sc.y;
    if (sc.shape.id && sc.shape.id != c.shape.id) {
      c.shape = withShape ? s.Cursor(true).shape : sc.shape;
    } else if (sc.shape.id && withShape && p.last.shape.bits.empty()) {
      CursorShape full = s.Cursor(true).shape;
      if (full.id == c.shape.id) p.last.shape = std::move(full);
      else c.shape = std::move(full);
    }
    return true;
  };
  bool found = false;
  for (const auto& o : p.owned)
    if ((found = take(o.vm->CursorStream(), o.bounds))) break;
  // A recording is removed before it goes: it lives while listed.
  for (const auto& r : p.recorded)
    if (!found && (found = take(r.recording->Stream(), r.bounds))) break;
  if (!p.read || c.visible != p.last.visible || c.x != p.last.x || c.y != p.last.y || c.shape.id != p.last.shape.id) {
    if (c.shape.id == p.last.shape.id) c.shape = std::move(p.last.shape);
    c.sequence = p.last.sequence + 1;
    p.last = std::move(c);
    p.read = true;
  }
  return withShape ? p.last : PlaceOf(p.last);
}

bool MoveCursor(int32_t x, int32_t y) {
  std::shared_ptr<VirtualMonitor> vm;
  Rect b{};
  {
    std::lock_guard lock(P().mu);
    for (const auto& o : P().owned)
      if (x >= o.bounds.left && x < o.bounds.right && y >= o.bounds.top && y < o.bounds.bottom) {
        vm = o.vm;
        b = o.bounds;
      }
  }
  std::string why;
  return vm && vm->PointerMotion(x - b.left, y - b.top, &why);
}

void ForgetMonitorsForTest() {
  std::vector<Owned> owned;
  {
    std::lock_guard lock(P().mu);
    owned.swap(P().owned);
    ++P().changes;
    P().last = {};
    P().read = false;
  }
}

}  // namespace platform::display::mutter
