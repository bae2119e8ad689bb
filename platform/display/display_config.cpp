/*
 * Answers Windows-style display calls (device and mode enumeration, settings changes, path queries
 * and device packets) from the shared topology. Readers take a snapshot with Read and translate it
 * into the caller's records; writers run a callback inside ChangeTopology that checks the request,
 * sets a result and returns whether the topology changed. A result of success together with a
 * failed change is then reported as an error. Faults read from a JSON file can replace results
 * along the way. Display numbers, adapter LUIDs and device names tie the records of the different
 * calls to the same display.
 */
#include "platform/display/display_config.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/base/state_file.h"
#include "platform/base/system_root.h"
#include "platform/base/utf16.h"
#include "platform/base/win_error.h"
#include "platform/display/colour_state.h"
#include "platform/display/desktop_backend.h"
#include "platform/gpu/adapters.h"

namespace platform::display {
namespace {

using nlohmann::json;

constexpr const char* kMonitorInterfaceGuid = "{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
constexpr const char* kMonitorPathPrefix = "\\\\?\\DISPLAY#";

std::u16string Wide(const std::string& s) { return Utf8ToUtf16(s); }

// Copies text into a fixed, zero-terminated field (cut to fit).
template <size_t N>
void CopyField(char16_t (&field)[N], const std::u16string& text) {
  // Keeps one unit for the terminator: in a field of 32 units, a 40-unit text is cut to 31.
  const size_t n = std::min(text.size(), N - 1);
  std::copy_n(text.begin(), n, field);
  field[n] = 0;
}

// n of "\\.\DISPLAYn"; 0 when the name has no number.
uint32_t DisplayNumber(const std::string& deviceName) {
  const std::string prefix = "\\\\.\\DISPLAY";
  if (deviceName.rfind(prefix, 0) != 0 || deviceName.size() == prefix.size()) return 0;
  uint32_t n = 0;
  for (size_t i = prefix.size(); i < deviceName.size(); ++i) {
    // The bound is tested before multiplying, so n stays at or below 1000009 and cannot overflow.
    // A non-digit also gives 0, the value for no number.
    if (deviceName[i] < '0' || deviceName[i] > '9' || n > 100000) return 0;
    n = n * 10 + static_cast<uint32_t>(deviceName[i] - '0');
  }
  return n;
}

// DISPLAY1 becomes source 0 and target 0x101. FindSource and FindTarget recompute these ids to get
// back to the display, so the formulas must stay the same for ids that callers already hold.
uint32_t SourceId(const Display& d) { return DisplayNumber(d.deviceName) - 1; }
uint32_t TargetId(const Display& d) { return 0x100 + DisplayNumber(d.deviceName); }

// A clone is active but has no desktop area of its own, so it does not count as attached.
bool Attached(const Display& d) { return d.active && d.cloneOf.empty(); }

// The pointer goes into t.displays and is valid while that vector lives and is not resized.
const Display* FindByName(const Topology& t, const std::u16string& name) {
  for (const auto& d : t.displays)
    if (Wide(d.deviceName) == name) return &d;
  return nullptr;
}

// Writable lookup for the change callbacks, which first find the display through a const search
// and then fetch it here by its name.
Display* FindByName(Topology& t, const std::string& name) {
  for (auto& d : t.displays)
    if (d.deviceName == name) return &d;
  return nullptr;
}

// Rotations count from 1 in quarter turns, so 2 and 4 are the ones that exchange width and height.
bool Swapped(uint32_t rotation) { return rotation == 2 || rotation == 4; }

std::string AdapterString(const Display& d) {
  if (d.virtualMonitor) return "QEL Virtual Display";
  int defaultIndex = -1;
  for (const auto& a : gpu::Adapters(&defaultIndex))
    if (a.luid == d.adapterLuid && !a.description.empty()) return a.description;
  return d.adapterId;
}

// The monitors a source shows: its own, then those of the displays that clone it.
std::vector<const Display*> MonitorsOf(const Topology& t, const Display& source) {
  // The order matters: a monitor's position here is the index EnumDisplayDevices takes and puts in
  // its name. The source's own monitor comes first if it has one.
  std::vector<const Display*> out;
  if (!Attached(source)) return out;
  if (!source.monitorId.empty()) out.push_back(&source);
  for (const auto& c : t.displays)
    if (c.active && c.cloneOf == source.deviceName && !c.monitorId.empty()) out.push_back(&c);
  return out;
}

// The displays of each path in order: every attached source with itself, then its clones.
struct PathPlan {
  const Display* source;
  const Display* target;
};

// With DISPLAY2 cloning DISPLAY1 and a separate DISPLAY3, the plan is (1,1), (1,2), (3,3). The
// entries point into t, which must outlive them.
std::vector<PathPlan> Plan(const Topology& t) {
  std::vector<PathPlan> out;
  for (const auto& s : t.displays) {
    if (!Attached(s)) continue;
    out.push_back({&s, &s});
    for (const auto& c : t.displays)
      if (c.active && c.cloneOf == s.deviceName) out.push_back({&s, &c});
  }
  return out;
}

// ---- faults file ----

std::filesystem::path FaultsFolder() { return SystemPath("display/faults"); }
std::filesystem::path FaultsFile() { return FaultsFolder() / "faults.json"; }

template <typename V>
json MapJson(const std::map<std::string, V>& m) {
  // Starts as an object so that an empty map is written as {}. A plain json value would be written
  // as null, which FaultsFrom cannot read as a map and would answer by dropping all faults.
  json j = json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

json FaultsJson(const Faults& f) {
  return {{"testResult", MapJson(f.testResult)},
          {"applyResult", MapJson(f.applyResult)},
          {"positionResult", MapJson(f.positionResult)},
          {"failingPathQueries", f.failingPathQueries},
          {"failingDpiQuery", f.failingDpiQuery},
          {"dpiSetResult", MapJson(f.dpiSetResult)},
          {"setDisplayConfigResult", f.setDisplayConfigResult},
          {"failingCurrentSettings", f.failingCurrentSettings},
          {"advancedColourResult", MapJson(f.advancedColourResult)},
          {"wideColourResult", MapJson(f.wideColourResult)},
          {"failingWhiteLevel", f.failingWhiteLevel},
          {"colourInfo2Missing", f.colourInfo2Missing}};
}

Faults FaultsFrom(const json& j) {
  // A missing key takes its default, but one value of the wrong type discards the whole set, so a
  // half-read file does not inject part of its faults.
  Faults f;
  try {
    f.testResult = j.value("testResult", std::map<std::string, int32_t>());
    f.applyResult = j.value("applyResult", std::map<std::string, int32_t>());
    f.positionResult = j.value("positionResult", std::map<std::string, int32_t>());
    f.failingPathQueries = j.value("failingPathQueries", 0u);
    f.failingDpiQuery = j.value("failingDpiQuery", std::set<std::string>());
    f.dpiSetResult = j.value("dpiSetResult", std::map<std::string, int32_t>());
    f.setDisplayConfigResult = j.value("setDisplayConfigResult", 0);
    f.failingCurrentSettings = j.value("failingCurrentSettings", std::set<std::string>());
    f.advancedColourResult = j.value("advancedColourResult", std::map<std::string, int32_t>());
    f.wideColourResult = j.value("wideColourResult", std::map<std::string, int32_t>());
    f.failingWhiteLevel = j.value("failingWhiteLevel", std::set<std::string>());
    f.colourInfo2Missing = j.value("colourInfo2Missing", false);
  } catch (const json::exception&) {
    return Faults{};
  }
  return f;
}

template <typename V>
std::optional<V> Lookup(const std::map<std::string, V>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// True when the next path query is to fail (and counts it off).
bool TakePathQueryFailure() {
  auto folder = FaultsFolder();
  std::error_code ec;
  // Checked first so that path queries skip the lock when no faults file exists.
  if (!std::filesystem::exists(FaultsFile(), ec)) return false;
  // Held over the read, the decrement and the write, so that two callers do not use up the same
  // count. A stored count of 2 fails the next two queries and lets the third through.
  DirLock lock(folder);
  auto j = ReadJson(FaultsFile());
  if (!j) return false;
  Faults f = FaultsFrom(*j);
  if (f.failingPathQueries == 0) return false;
  --f.failingPathQueries;
  WriteJson(FaultsFile(), FaultsJson(f));
  return true;
}

// Modes are stored as the panel has them, unturned. With oriented set, the record shows the size
// as the desktop sees it: 1920 x 1080 at rotation 2 becomes 1080 x 1920.
DevMode ToDevMode(const Mode& m, int32_t x, int32_t y, uint32_t rotation, bool oriented) {
  DevMode dm;
  dm.fields = kDmPosition | kDmDisplayOrientation | kDmBitsPerPel | kDmPelsWidth | kDmPelsHeight |
              kDmDisplayFlags | kDmDisplayFrequency;
  dm.x = x;
  dm.y = y;
  // The record counts orientations from 0, the display from 1; an out-of-range rotation is
  // reported as unturned.
  dm.orientation = rotation >= 1 && rotation <= 4 ? rotation - 1 : 0;
  dm.bitsPerPel = m.bitsPerPixel;
  const bool swap = oriented && Swapped(rotation);
  dm.pelsWidth = swap ? m.height : m.width;
  dm.pelsHeight = swap ? m.width : m.height;
  dm.displayFlags = m.interlaced ? kDmInterlaced : 0;
  dm.displayFrequency = m.refreshHz;
  return dm;
}

// The settings a change asks for, from the current ones and the record's fields.
struct Wanted {
  Mode mode;
  int32_t x = 0, y = 0;
  uint32_t rotation = 1;
  bool modeFields = false;  // size, depth, rate, flags or orientation named
  bool position = false;
};

int32_t Resolve(const Display& d, const DevMode& dm, Wanted* w) {
  // Starts from the current settings, so fields the record does not name keep their values.
  w->rotation = d.rotation;
  w->x = d.x;
  w->y = d.y;
  if (dm.fields & kDmDisplayOrientation) {
    if (dm.orientation > 3) return kDispChangeBadParam;
    w->rotation = dm.orientation + 1;
    // A display that cannot turn that way has no such mode.
    if (!(d.rotations & (1u << dm.orientation))) return kDispChangeBadMode;
  }
  // The record's sizes are in desktop orientation, so the current mode is turned into that form
  // before the named fields replace parts of it.
  const bool swapNow = Swapped(d.rotation);
  uint32_t pelsW = swapNow ? d.mode.height : d.mode.width;
  uint32_t pelsH = swapNow ? d.mode.width : d.mode.height;
  if (dm.fields & kDmPelsWidth) pelsW = dm.pelsWidth;
  if (dm.fields & kDmPelsHeight) pelsH = dm.pelsHeight;
  // Only an orientation change without a size keeps the mode and turns it.
  if (!(dm.fields & (kDmPelsWidth | kDmPelsHeight)) && Swapped(w->rotation) != swapNow) std::swap(pelsW, pelsH);
  const bool swapNew = Swapped(w->rotation);
  // Back to the panel's orientation for the search. Asking for 1080 x 1920 with orientation 1
  // looks for 1920 x 1080. Asking for orientation 1 alone turns the size above and turns it back
  // here, so the mode stays.
  Mode want = d.mode;
  want.width = swapNew ? pelsH : pelsW;
  want.height = swapNew ? pelsW : pelsH;
  if (dm.fields & kDmBitsPerPel) want.bitsPerPixel = dm.bitsPerPel;
  if (dm.fields & kDmDisplayFlags) want.interlaced = (dm.displayFlags & kDmInterlaced) != 0;
  // Frequencies 0 and 1 mean the default rate in this record, so they count as no rate given.
  const bool rateGiven = (dm.fields & kDmDisplayFrequency) && dm.displayFrequency > 1;
  if (rateGiven) want.refreshHz = dm.displayFrequency;
  w->modeFields = (dm.fields & (kDmPelsWidth | kDmPelsHeight | kDmBitsPerPel | kDmDisplayFlags |
                                kDmDisplayFrequency | kDmDisplayOrientation)) != 0;
  if (dm.fields & kDmPosition) {
    w->position = true;
    w->x = dm.x;
    w->y = dm.y;
  }
  // A change of position alone skips the search and so works even when the current mode is not in
  // the list.
  if (!w->modeFields) {
    w->mode = d.mode;
    return kDispChangeSuccessful;
  }
  // Without rate, the modes are compared by size, depth and interlacing only.
  auto matches = [&](const Mode& m, bool rate) {
    return m.width == want.width && m.height == want.height && m.bitsPerPixel == want.bitsPerPixel &&
           m.interlaced == want.interlaced && (!rate || m.refreshHz == want.refreshHz);
  };
  auto it = std::find_if(d.modes.begin(), d.modes.end(), [&](const Mode& m) { return matches(m, true); });
  // Moving from 144 Hz to a size listed at 30 and 60 Hz picks 60. A rate the caller did name is
  // not replaced, and the change fails if it is not listed.
  if (it == d.modes.end() && !rateGiven) {
    // The current rate is not offered at this size: the size's highest rate.
    for (const auto& m : d.modes)
      if (matches(m, false) && (it == d.modes.end() || m.refreshHz > it->refreshHz))
        it = std::find(d.modes.begin(), d.modes.end(), m);
  }
  if (it == d.modes.end()) return kDispChangeBadMode;
  w->mode = *it;
  return kDispChangeSuccessful;
}

// Moves each pending stored change to the live settings and clears its mark, so it is applied
// once. The stored copy remains as the registry settings. Returns nonzero if anything was pending.
int32_t ApplyStored(Topology& t) {
  bool any = false;
  for (auto& d : t.displays) {
    if (!d.stored || !d.stored->pending) continue;
    d.mode = d.stored->mode;
    d.x = d.stored->x;
    d.y = d.stored->y;
    d.rotation = d.stored->rotation;
    d.stored->pending = false;
    any = true;
  }
  return any;
}

int32_t ReadDpiInt(const DeviceInfoHeader* p, size_t offset) {
  int32_t v = 0;
  std::memcpy(&v, reinterpret_cast<const char*>(p) + offset, sizeof v);
  return v;
}

void WriteDpiInt(DeviceInfoHeader* p, size_t offset, int32_t v) {
  std::memcpy(reinterpret_cast<char*>(p) + offset, &v, sizeof v);
}

// Ids are compared together with the adapter, so the same id on another adapter does not match.
const Display* FindSource(const Topology& t, const DeviceInfoHeader& h) {
  for (const auto& d : t.displays)
    if (ToLuid(d.adapterLuid) == h.adapterId && SourceId(d) == h.id) return &d;
  return nullptr;
}

const Display* FindTarget(const Topology& t, const DeviceInfoHeader& h) {
  for (const auto& d : t.displays)
    if (ToLuid(d.adapterLuid) == h.adapterId && TargetId(d) == h.id) return &d;
  return nullptr;
}

// The header takes 20 bytes: the query adds three 4-byte integers at offsets 20, 24 and 28, the
// set packet one at offset 20.
constexpr size_t kDpiQuerySize = 32;
constexpr size_t kDpiSetSize = 24;

}  // namespace

// ---- display devices ----

bool EnumDisplayDevices(const std::u16string& device, uint32_t index, DisplayDevice* out) {
  if (!out) return false;
  const Topology t = Read();
  // An empty device name walks the displays, inactive ones and clones included. A display name
  // walks the monitors that display shows. A clone named here yields none, because its monitor is
  // listed under its source.
  if (device.empty()) {
    if (index >= t.displays.size()) return false;
    const Display& d = t.displays[index];
    *out = {};
    out->deviceName = Wide(d.deviceName);
    out->deviceString = Wide(AdapterString(d));
    out->stateFlags = (Attached(d) ? kDisplayDeviceAttachedToDesktop : 0) | (d.primary ? kDisplayDevicePrimaryDevice : 0);
    out->deviceId = Wide(d.adapterId);
    return true;
  }
  const Display* source = FindByName(t, device);
  if (!source) return false;
  const auto monitors = MonitorsOf(t, *source);
  if (index >= monitors.size()) return false;
  const Display& m = *monitors[index];
  *out = {};
  out->deviceName = device + u"\\Monitor" + Wide(std::to_string(index));
  out->deviceString = Wide(m.friendlyName.empty() ? "Generic PnP Monitor" : m.friendlyName);
  out->stateFlags = kDisplayDeviceActive | kDisplayDeviceAttached;
  out->deviceId = Wide(m.monitorId);
  return true;
}

// ---- display settings ----

namespace {

bool ListedMode(const std::vector<Mode>& modes, uint32_t index, DevMode* out) {
  if (index >= modes.size()) return false;
  *out = ToDevMode(modes[index], 0, 0, 1, false);
  // A listed mode belongs to no place on the desktop, so these fields are marked as not given.
  out->fields &= ~(kDmPosition | kDmDisplayOrientation);
  return true;
}

// The modes read by the calling thread's last enumeration from index 0.
struct ListedModes {
  std::filesystem::path root;
  std::u16string device;
  std::vector<Mode> modes;
};
// One per thread, so walks on different threads do not replace each other's list. The list stays
// as it was at index 0 even if the display's modes change during the walk.
thread_local std::optional<ListedModes> tListed;

}  // namespace

bool EnumDisplaySettingsEx(const std::u16string& device, uint32_t mode, DevMode* out, uint32_t) {
  if (!out) return false;
  // As on the system, index 0 reads the display's mode list and the later indices of the same
  // display come from that read, so a walk over the modes reads the topology once.
  if (mode != 0 && mode < kEnumRegistrySettings && tListed && tListed->device == device &&
      tListed->root == SystemRoot())
    return ListedMode(tListed->modes, mode, out);
  // Reached for index 0, for the two special values, and for a later index when this thread holds
  // no matching list.
  const Topology t = Read();
  const Display* d = FindByName(t, device);
  if (!d) return false;
  if (mode == kEnumCurrentSettings) {
    if (!Attached(*d) || ReadFaults().failingCurrentSettings.count(d->deviceName)) return false;
    *out = ToDevMode(d->mode, d->x, d->y, d->rotation, true);
    return true;
  }
  // Stored settings come first, including changes still waiting to be applied, so this answer can
  // differ from the current settings.
  if (mode == kEnumRegistrySettings) {
    if (d->stored)
      *out = ToDevMode(d->stored->mode, d->stored->x, d->stored->y, d->stored->rotation, true);
    else
      *out = ToDevMode(d->mode, d->x, d->y, d->rotation, true);
    return true;
  }
  if (mode == 0) tListed = ListedModes{SystemRoot(), device, d->modes};
  return ListedMode(d->modes, mode, out);
}

namespace {

// A change that did not take: the compositor refused it (or did not show it), else the store
// was not written.
int32_t Unsaved() { return DesktopBackend() == Desktop::Mutter ? kDispChangeFailed : kDispChangeNotUpdated; }

}  // namespace

int32_t ChangeDisplaySettingsEx(const std::u16string* device, const DevMode* mode, uint32_t flags) {
  // Several displays are changed together in two phases: each is stored with both flags, then a
  // call without device and mode applies them at once. Without the registry flag there would be
  // nothing stored to apply later.
  if ((flags & kCdsNoReset) && !(flags & kCdsUpdateRegistry)) return kDispChangeBadFlags;
  if (!device || device->empty()) {
    if (mode) return kDispChangeBadParam;
    // Applies every stored change at once.
    return ChangeTopology([](Topology& t) { return ApplyStored(t) != 0; }) ? kDispChangeSuccessful : Unsaved();
  }
  if (!mode) return kDispChangeBadParam;
  // Read before the topology change starts, so that the callback works from one fixed set.
  const Faults faults = ReadFaults();
  int32_t result = kDispChangeSuccessful;
  const bool saved = ChangeTopology([&](Topology& t) {
    const Display* found = FindByName(t, *device);
    if (!found) {
      result = kDispChangeBadParam;
      return false;
    }
    Display& d = *FindByName(t, found->deviceName);
    Wanted w;
    const int32_t resolved = Resolve(d, *mode, &w);
    // A test reports what Resolve found, or the injected answer in its place, and leaves the
    // display alone. It comes before the attached check, so a detached display can be tested too.
    if (flags & kCdsTest) {
      result = Lookup(faults.testResult, d.deviceName).value_or(resolved);
      return false;
    }
    if (resolved != kDispChangeSuccessful) {
      result = resolved;
      return false;
    }
    if (!Attached(d)) {
      result = kDispChangeFailed;
      return false;
    }
    // An entry applies only if the request names that kind of field, and an entry of 0 lets the
    // change go on.
    if (auto r = w.position ? Lookup(faults.positionResult, d.deviceName) : std::nullopt; r && *r) {
      result = *r;
      return false;
    }
    if (auto r = w.modeFields ? Lookup(faults.applyResult, d.deviceName) : std::nullopt; r && *r) {
      result = *r;
      return false;
    }
    if (flags & kCdsUpdateRegistry) {
      // The last field marks the change as pending. With kCdsNoReset the callback ends here and
      // the live mode stays until ApplyStored runs.
      d.stored = StoredSettings{w.mode, w.x, w.y, w.rotation, (flags & kCdsNoReset) != 0};
      if (flags & kCdsNoReset) return true;
    }
    d.mode = w.mode;
    d.x = w.x;
    d.y = w.y;
    d.rotation = w.rotation;
    return true;
  });
  // The request was valid but the change did not take; an earlier refusal keeps its own code.
  if (result == kDispChangeSuccessful && !saved) return Unsaved();
  return result;
}

// ---- display paths ----

Luid ToLuid(uint64_t v) { return {static_cast<uint32_t>(v), static_cast<int32_t>(v >> 32)}; }
// Inverse of ToLuid: high part 1 and low part 2 give 0x100000002.
uint64_t FromLuid(Luid l) { return uint64_t(uint32_t(l.highPart)) << 32 | l.lowPart; }

namespace {

// Exactly one of the three query kinds must be set. The virtual-mode flag may join the first two
// but not the database kind, and unknown bits are refused.
bool ValidQueryFlags(uint32_t flags) {
  const uint32_t kind = flags & (kQdcAllPaths | kQdcOnlyActivePaths | kQdcDatabaseCurrent);
  if (kind != kQdcAllPaths && kind != kQdcOnlyActivePaths && kind != kQdcDatabaseCurrent) return false;
  if ((flags & kQdcVirtualModeAware) && kind == kQdcDatabaseCurrent) return false;
  return (flags & ~(kQdcAllPaths | kQdcOnlyActivePaths | kQdcDatabaseCurrent | kQdcVirtualModeAware)) == 0;
}

// Emits one path per plan entry. A source mode is added once and shared by its clones' paths,
// while target modes, and desktop images when virtualAware, are added per path. For DISPLAY1
// cloned by DISPLAY2 with virtualAware the modes are source, target, image, target, image.
void BuildPaths(const Topology& t, bool virtualAware, std::vector<PathInfo>* paths, std::vector<ModeInfo>* modes) {
  std::map<std::string, uint32_t> sourceModeIndex;
  uint32_t cloneGroup = 0;
  std::map<std::string, uint32_t> groups;
  for (const auto& plan : Plan(t)) {
    const Display& s = *plan.source;
    const Display& d = *plan.target;
    if (!sourceModeIndex.count(s.deviceName)) {
      ModeInfo m;
      m.infoType = kModeInfoTypeSource;
      m.id = SourceId(s);
      m.adapterId = ToLuid(s.adapterLuid);
      const Rect b = s.Bounds();
      m.sourceMode.width = static_cast<uint32_t>(b.right - b.left);
      m.sourceMode.height = static_cast<uint32_t>(b.bottom - b.top);
      m.sourceMode.position = {s.x, s.y};
      // The index is taken before the push, so it is the slot the new entry lands in.
      sourceModeIndex[s.deviceName] = static_cast<uint32_t>(modes->size());
      modes->push_back(m);
      groups[s.deviceName] = cloneGroup++;
    }
    const uint32_t srcIdx = sourceModeIndex[s.deviceName];
    ModeInfo tm;
    tm.infoType = kModeInfoTypeTarget;
    tm.id = TargetId(d);
    tm.adapterId = ToLuid(d.adapterLuid);
    tm.targetMode.activeSize = {d.mode.width, d.mode.height};
    tm.targetMode.totalSize = {d.mode.width, d.mode.height};
    tm.targetMode.refreshNumerator = d.mode.refreshHz;
    const uint32_t tgtIdx = static_cast<uint32_t>(modes->size());
    modes->push_back(tm);

    PathInfo p;
    p.flags = kPathActive | (virtualAware ? kPathSupportVirtualMode : 0);
    p.sourceInfo.adapterId = ToLuid(s.adapterLuid);
    p.sourceInfo.id = SourceId(s);
    p.targetInfo.adapterId = ToLuid(d.adapterLuid);
    p.targetInfo.id = TargetId(d);
    p.targetInfo.rotation = d.rotation;
    const Rect sb = s.Bounds();
    const uint32_t sw = static_cast<uint32_t>(sb.right - sb.left), sh = static_cast<uint32_t>(sb.bottom - sb.top);
    const Rect db = d.Bounds();
    const bool sameSize = sw == static_cast<uint32_t>(db.right - db.left) && sh == static_cast<uint32_t>(db.bottom - db.top);
    p.targetInfo.scaling = sameSize ? kScalingIdentity : 4;  // 4: aspect ratio kept
    p.targetInfo.refreshNumerator = d.mode.refreshHz;
    if (virtualAware) {
      ModeInfo im;
      im.infoType = kModeInfoTypeDesktopImage;
      im.id = TargetId(d);
      im.adapterId = ToLuid(d.adapterLuid);
      im.desktopImageInfo.pathSourceSize = {static_cast<int32_t>(sw), static_cast<int32_t>(sh)};
      im.desktopImageInfo.desktopImageRegion = {0, 0, static_cast<int32_t>(sw), static_cast<int32_t>(sh)};
      im.desktopImageInfo.desktopImageClip = im.desktopImageInfo.desktopImageRegion;
      const uint32_t imgIdx = static_cast<uint32_t>(modes->size());
      modes->push_back(im);
      // Two 16-bit halves: mode index above, clone group below. A second source whose mode is at
      // index 5 gets 5 << 16 | 1 = 0x50001.
      p.sourceInfo.modeInfoIdx = srcIdx << 16 | (groups[s.deviceName] & 0xFFFF);
      // Target mode above, image mode below: the first path's indices 1 and 2 pack to 0x10002.
      p.targetInfo.modeInfoIdx = tgtIdx << 16 | imgIdx;
    } else {
      p.sourceInfo.modeInfoIdx = srcIdx;
      p.targetInfo.modeInfoIdx = tgtIdx;
    }
    paths->push_back(p);
  }
}

}  // namespace

int32_t GetDisplayConfigBufferSizes(uint32_t flags, uint32_t* numPaths, uint32_t* numModes) {
  if (!numPaths || !numModes || !ValidQueryFlags(flags)) return ERROR_INVALID_PARAMETER;
  std::vector<PathInfo> paths;
  std::vector<ModeInfo> modes;
  // Counts by building the same lists QueryDisplayConfig fills. The topology can change between
  // the two calls, so callers must be ready for ERROR_INSUFFICIENT_BUFFER and ask again.
  BuildPaths(Read(), (flags & kQdcVirtualModeAware) != 0, &paths, &modes);
  *numPaths = static_cast<uint32_t>(paths.size());
  *numModes = static_cast<uint32_t>(modes.size());
  return ERROR_SUCCESS;
}

int32_t QueryDisplayConfig(uint32_t flags, uint32_t* numPaths, PathInfo* paths, uint32_t* numModes, ModeInfo* modes,
                           uint32_t* topologyId) {
  if (!numPaths || !numModes || !ValidQueryFlags(flags)) return ERROR_INVALID_PARAMETER;
  if ((*numPaths && !paths) || (*numModes && !modes)) return ERROR_INVALID_PARAMETER;
  // The topology id pointer must be given with the database query and must be null with the
  // others.
  if (((flags & kQdcDatabaseCurrent) != 0) != (topologyId != nullptr)) return ERROR_INVALID_PARAMETER;
  // Comes after the argument checks, so an invalid call does not use up an injected failure.
  if (TakePathQueryFailure()) return ERROR_GEN_FAILURE;
  const Topology t = Read();
  std::vector<PathInfo> ps;
  std::vector<ModeInfo> ms;
  BuildPaths(t, (flags & kQdcVirtualModeAware) != 0, &ps, &ms);
  // Both sizes are checked before anything is written, so a caller with short buffers gets its
  // arrays and counts back untouched.
  if (ps.size() > *numPaths || ms.size() > *numModes) return ERROR_INSUFFICIENT_BUFFER;
  std::copy(ps.begin(), ps.end(), paths);
  std::copy(ms.begin(), ms.end(), modes);
  *numPaths = static_cast<uint32_t>(ps.size());
  *numModes = static_cast<uint32_t>(ms.size());
  if (topologyId) *topologyId = CurrentTopologyId(t);
  return ERROR_SUCCESS;
}

int32_t SetDisplayConfig(uint32_t numPaths, const PathInfo* paths, uint32_t numModes, const ModeInfo* modes,
                         uint32_t flags) {
  const uint32_t topology = flags & (kSdcTopologyInternal | kSdcTopologyClone | kSdcTopologyExternal | kSdcTopologyExtend);
  // Changes by explicit paths and modes are not offered; the call accepts just a named topology,
  // and below that only clone or extend.
  if (numPaths || paths || numModes || modes) return ERROR_NOT_SUPPORTED;
  if (!(flags & kSdcApply) || (topology != kSdcTopologyClone && topology != kSdcTopologyExtend))
    return topology == kSdcTopologyInternal || topology == kSdcTopologyExternal ? ERROR_NOT_SUPPORTED
                                                                               : ERROR_INVALID_PARAMETER;
  if (const int32_t forced = ReadFaults().setDisplayConfigResult) return forced;
  const bool saved = ChangeTopology([&](Topology& t) {
    bool changed = false;
    if (topology == kSdcTopologyClone) {
      const Display* primary = nullptr;
      // Clones follow the attached primary display; the next loop takes the first attached display
      // when none is marked primary.
      for (const auto& d : t.displays)
        if (Attached(d) && d.primary) primary = &d;
      for (const auto& d : t.displays)
        if (!primary && Attached(d)) primary = &d;
      if (!primary) return false;
      const std::string name = primary->deviceName;
      const int32_t x = primary->x, y = primary->y;
      for (auto& d : t.displays) {
        if (!Attached(d) || d.deviceName == name) continue;
        d.cloneOf = name;
        d.x = x;
        d.y = y;
        changed = true;
      }
      return changed;
    }
    for (auto& d : t.displays) {
      if (d.cloneOf.empty()) continue;
      // Measured while this display is still a clone, so its own area does not count. Displays
      // already released do count: beside a 1920-wide primary, two 1280-wide clones land at x =
      // 1920 and 3200.
      int32_t right = 0;
      for (const auto& o : t.displays)
        if (Attached(o)) right = std::max(right, o.Bounds().right);
      d.cloneOf.clear();
      d.x = right;
      d.y = 0;
      changed = true;
    }
    return changed;
  });
  return saved ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

// ---- device information packets ----

int32_t DisplayConfigGetDeviceInfo(DeviceInfoHeader* packet) {
  // Each case below then compares the exact size of its own packet before casting, so writes stay
  // inside the caller's buffer.
  if (!packet || packet->size < sizeof(DeviceInfoHeader)) return ERROR_INVALID_PARAMETER;
  const Topology t = Read();
  switch (packet->type) {
    case kDeviceInfoGetSourceName: {
      if (packet->size != sizeof(SourceDeviceName)) return ERROR_INVALID_PARAMETER;
      const Display* d = FindSource(t, *packet);
      if (!d) return ERROR_INVALID_PARAMETER;
      CopyField(reinterpret_cast<SourceDeviceName*>(packet)->viewGdiDeviceName, Wide(d->deviceName));
      return ERROR_SUCCESS;
    }
    case kDeviceInfoGetTargetName: {
      if (packet->size != sizeof(TargetDeviceName)) return ERROR_INVALID_PARAMETER;
      const Display* d = FindTarget(t, *packet);
      if (!d) return ERROR_INVALID_PARAMETER;
      auto* out = reinterpret_cast<TargetDeviceName*>(packet);
      out->flags = d->edid.size() >= 12 ? 0x1 : 0;  // friendly name from the EDID
      out->outputTechnology = d->virtualMonitor ? 16 : 5;  // indirect wired / HDMI
      // The maker id is stored high byte first and the product code low byte first: bytes 0x12
      // 0x34 read as 0x1234 here and as 0x3412 on the next line.
      out->edidManufactureId = d->edid.size() >= 12 ? static_cast<uint16_t>(d->edid[8] << 8 | d->edid[9]) : 0;
      out->edidProductCodeId = d->edid.size() >= 12 ? static_cast<uint16_t>(d->edid[10] | d->edid[11] << 8) : 0;
      out->connectorInstance = DisplayNumber(d->deviceName);
      CopyField(out->monitorFriendlyDeviceName, Wide(d->friendlyName));
      CopyField(out->monitorDevicePath, Wide(MonitorInterfacePath(*d)));
      return ERROR_SUCCESS;
    }
    case kDeviceInfoGetDpiScale: {
      if (packet->size != kDpiQuerySize) return ERROR_INVALID_PARAMETER;
      const Display* d = FindSource(t, *packet);
      if (!d || !Attached(*d)) return ERROR_INVALID_PARAMETER;
      // Its compositor lists its scales (DisplayListedScales): no steps to give.
      if (!d->scales.empty()) return ERROR_NOT_SUPPORTED;
      if (ReadFaults().failingDpiQuery.count(d->deviceName)) return ERROR_GEN_FAILURE;
      const DpiSteps s = DisplayDpiSteps(*d);
      // Steps count relative to the recommended scale, so the lowest is minus its index: a
      // recommended index of 2 gives a minimum of -2.
      WriteDpiInt(packet, 20, -s.recommended);
      WriteDpiInt(packet, 24, s.current);
      WriteDpiInt(packet, 28, s.highest);
      return ERROR_SUCCESS;
    }
    case kDeviceInfoGetAdvancedColorInfo:
    case kDeviceInfoGetAdvancedColorInfo2:
    case kDeviceInfoGetSdrWhiteLevel: {
      const Display* d = FindTarget(t, *packet);
      if (!d) return ERROR_INVALID_PARAMETER;
      return ReadColourInfo(*d, packet, ReadFaults());
    }
    default:
      return ERROR_NOT_SUPPORTED;
  }
}

int32_t DisplayConfigSetDeviceInfo(const DeviceInfoHeader* packet) {
  if (!packet || packet->size < sizeof(DeviceInfoHeader)) return ERROR_INVALID_PARAMETER;
  if (packet->type == kDeviceInfoSetAdvancedColorState || packet->type == kDeviceInfoSetWideColorState) {
    const Faults faults = ReadFaults();
    // Stays in place if the target is not found, so an unknown id is reported as a bad parameter.
    int32_t result = ERROR_INVALID_PARAMETER;
    const bool saved = ChangeTopology([&](Topology& t) {
      const Display* found = FindTarget(t, *packet);
      if (!found) return false;
      result = ApplyColourState(*FindByName(t, found->deviceName), *packet, faults);
      return result == ERROR_SUCCESS;
    });
    if (result == ERROR_SUCCESS && !saved) return ERROR_GEN_FAILURE;
    return result;
  }
  if (packet->type != kDeviceInfoSetDpiScale) return ERROR_NOT_SUPPORTED;
  if (packet->size != kDpiSetSize) return ERROR_INVALID_PARAMETER;
  // Signed and relative to the recommended step; the range check waits until the display is known.
  const int32_t step = ReadDpiInt(packet, 20);
  const Faults faults = ReadFaults();
  int32_t result = ERROR_SUCCESS;
  const DeviceInfoHeader header = *packet;
  const bool saved = ChangeTopology([&](Topology& t) {
    const Display* found = FindSource(t, header);
    if (!found || !Attached(*found)) {
      result = ERROR_INVALID_PARAMETER;
      return false;
    }
    Display& d = *FindByName(t, found->deviceName);
    if (!d.scales.empty()) {
      result = ERROR_NOT_SUPPORTED;
      return false;
    }
    if (auto r = Lookup(faults.dpiSetResult, d.deviceName)) {
      result = *r;
      return false;
    }
    const DpiSteps s = DisplayDpiSteps(d);
    // With a recommended index of 2 and a highest step of 3, values from -2 to 3 are accepted.
    if (step < -s.recommended || step > s.highest) {
      result = ERROR_INVALID_PARAMETER;
      return false;
    }
    d.dpiStep = step;
    return true;
  });
  if (result == ERROR_SUCCESS && !saved) return ERROR_GEN_FAILURE;
  return result;
}

// ---- monitors in the device tree ----

std::string MonitorInterfacePath(const Display& d) {
  if (d.monitorId.empty() || DisplayNumber(d.deviceName) == 0) return {};
  // "MONITOR\<model>\{...}": the model names the monitor's device under DISPLAY.
  std::string model;
  // Takes the text between the first two backslashes: for DISPLAY2, "MONITOR\ABC1234\{...}" gives
  // a path with the parts ABC1234 and 1&0&UID2, then the interface GUID.
  const size_t first = d.monitorId.find('\\');
  if (first != std::string::npos) {
    const size_t second = d.monitorId.find('\\', first + 1);
    model = d.monitorId.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  }
  // '#' separates the parts of the path, so a model containing it would make MonitorHardwareKey
  // count too many parts.
  if (model.empty() || model.find('#') != std::string::npos) model = "Default_Monitor";
  return kMonitorPathPrefix + model + "#1&0&UID" + std::to_string(DisplayNumber(d.deviceName)) + "#" +
         kMonitorInterfaceGuid;
}

std::string MonitorHardwareKey(const std::string& interfacePath) {
  // Reverses MonitorInterfacePath: splits the path at '#' into model, instance and GUID, and
  // builds the registry key from the first two. Anything of another shape gives an empty string.
  const std::string prefix = kMonitorPathPrefix;
  if (interfacePath.size() <= prefix.size()) return {};
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  if (lower(interfacePath.substr(0, prefix.size())) != lower(prefix)) return {};
  std::vector<std::string> parts;
  size_t start = prefix.size();
  for (;;) {
    const size_t hash = interfacePath.find('#', start);
    parts.push_back(interfacePath.substr(start, hash == std::string::npos ? std::string::npos : hash - start));
    if (hash == std::string::npos) break;
    start = hash + 1;
  }
  // The input is lowered but the constant is not, so kMonitorInterfaceGuid must stay in lower case
  // for this to match.
  if (parts.size() != 3 || lower(parts[2]) != kMonitorInterfaceGuid) return {};
  // Each part must be a single key name; a backslash or a dot name could lead to a different key.
  for (const std::string& p : {parts[0], parts[1]})
    if (p.empty() || p.find('\\') != std::string::npos || p == "." || p == "..") return {};
  return "SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\" + parts[0] + "\\" + parts[1] + "\\Device Parameters";
}

// ---- scale ----

DpiSteps DisplayDpiSteps(const Display& d) {
  const uint32_t shorter = std::min(d.mode.width, d.mode.height);
  // Ends as the last step that leaves at least 600 pixels on the shorter side. For 1080 pixels
  // that allows scales up to 180 percent, as 1080 * 100 / 180 = 600.
  int32_t highestIndex = 0;
  for (int32_t i = 0; i < 12; ++i)
    if (shorter * 100 / static_cast<uint32_t>(kScaleSteps[i]) >= 600) highestIndex = i;
  // Chosen by the shorter side: 1080 gives index 0, 1440 gives 1 and 2160 gives 2. The next line
  // keeps it within what the size allows.
  int32_t recommended = shorter < 1440 ? 0 : shorter < 2160 ? 1 : shorter < 2880 ? 2 : 4;
  recommended = std::min(recommended, highestIndex);
  DpiSteps s;
  // Values the display carries itself win over the computed ones. The highest step is relative:
  // highest index 8 with recommended 2 gives 6.
  s.recommended = d.dpiRecommended >= 0 ? d.dpiRecommended : recommended;
  s.highest = d.dpiHighest ? *d.dpiHighest : highestIndex - s.recommended;
  s.current = d.dpiStep;
  // std::clamp requires its lower bound not to exceed the upper one, which values taken from the
  // display might break.
  if (s.highest >= -s.recommended) s.current = std::clamp(s.current, -s.recommended, s.highest);
  return s;
}

namespace {

// Rounds because products can fall just short: 1.15 * 100 is 114.99999999999999 in a double and
// would be cut to 114.
int32_t Percent(double scale) { return static_cast<int32_t>(std::lround(scale * 100)); }

}  // namespace

std::optional<ListedScales> DisplayListedScales(const std::u16string& gdiName) {
  const Topology t = Read();
  const Display* d = FindByName(t, gdiName);
  if (!d || !Attached(*d) || d->scales.empty()) return std::nullopt;
  ListedScales out;
  // Scales that round to the same percentage are listed once, since a caller can tell them apart
  // only by that number.
  for (double s : d->scales)
    if (const int32_t p = Percent(s); std::find(out.available.begin(), out.available.end(), p) == out.available.end())
      out.available.push_back(p);
  std::sort(out.available.begin(), out.available.end());
  // A scale that is zero or negative counts as not set and is shown as 100 percent.
  out.preferred = Percent(d->preferredScale > 0 ? d->preferredScale : 1);
  out.current = Percent(d->scale > 0 ? d->scale : 1);
  return out;
}

int32_t SetDisplayListedScale(const std::u16string& gdiName, int32_t percent) {
  int32_t result = ERROR_SUCCESS;
  const bool saved = ChangeTopology([&](Topology& t) {
    const Display* found = FindByName(t, gdiName);
    if (!found || !Attached(*found) || found->scales.empty()) {
      result = ERROR_INVALID_PARAMETER;
      return false;
    }
    Display& d = *FindByName(t, found->deviceName);
    // Compares rounded percentages, so a value from DisplayListedScales finds its exact fractional
    // scale again, and that exact value is what gets stored.
    const auto it = std::find_if(d.scales.begin(), d.scales.end(), [&](double s) { return Percent(s) == percent; });
    if (it == d.scales.end()) {
      result = ERROR_NOT_SUPPORTED;
      return false;
    }
    if (std::abs(*it - d.scale) < 1e-4) return false;
    d.scale = *it;
    // Kept as the display's setting, as the DPI steps are.
    d.stored = StoredSettings{d.mode, d.x, d.y, d.rotation, false};
    return true;
  });
  if (result == ERROR_SUCCESS && !saved) return ERROR_GEN_FAILURE;
  return result;
}

// ---- topology ----

uint32_t CurrentTopologyId(const Topology& t) {
  // One clone is enough to report a clone topology, whatever else is attached. Otherwise two or
  // more displays mean extend, a single one is external if virtual and internal if not, and none
  // gives 0.
  size_t attached = 0;
  bool clones = false;
  const Display* only = nullptr;
  for (const auto& d : t.displays) {
    if (!d.active) continue;
    if (!d.cloneOf.empty()) {
      clones = true;
      continue;
    }
    ++attached;
    only = &d;
  }
  if (clones) return kTopologyClone;
  if (attached > 1) return kTopologyExtend;
  if (attached == 1) return only->virtualMonitor ? kTopologyExternal : kTopologyInternal;
  return 0;
}

// ---- injected results ----

void SetFaults(const Faults& f) {
  auto folder = FaultsFolder();
  // The same lock TakePathQueryFailure holds, so a new set is not overwritten by a count-down that
  // began from the old one.
  DirLock lock(folder);
  WriteJson(FaultsFile(), FaultsJson(f));
}

Faults ReadFaults() {
  const auto file = FaultsFolder() / "faults.json";
  auto j = ReadJson(file);
  // No readable file means no faults.
  return j ? FaultsFrom(*j) : Faults{};
}

}  // namespace platform::display
