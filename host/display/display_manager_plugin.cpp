/*
 * Serves the display channel: it lists monitors with their modes, scales and EDID, and changes
 * mode, layout, topology or scale. HandleMethodCall checks the arguments, then gives DisplayWork a
 * job that owns copies of them, plus the answer to use if the desktop does not reply in time. The
 * jobs call the free functions, which join device enumeration and the display configuration paths
 * by GDI device name and read the EDID from the registry. Changes come back as a ChangeResult that
 * MakeChangeResult turns into the reply map. In the other direction, a display change reaches the
 * channel through the single instance pointer.
 */
#include "host/display/display_manager_plugin.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "host/host_window.h"
#include "host/text.h"
#include "platform/base/utf16.h"
#include "platform/base/win_error.h"
#include "platform/display/display_config.h"
#include "platform/stores/registry.h"

namespace host {
namespace {

namespace pd = platform::display;
using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

// Does not own the plugin; the registrar does. Set by Register and cleared by the destructor, it
// gives the static display-change callback a way to the channel.
DisplayManagerPlugin* g_instance = nullptr;

// The scale packets, which the system's headers do not declare.
struct DpiQueryPacket {
  pd::DeviceInfoHeader header;
  // The three values count steps through kDpiScalePercents from the recommended scale, which is
  // step 0; lowest is therefore zero or negative.
  int32_t lowest = 0;
  int32_t current = 0;
  int32_t highest = 0;
};
// A 20-byte header and three 4-byte fields. The size travels in the header, so padding or an added
// member would no longer match the packet the system expects.
static_assert(sizeof(DpiQueryPacket) == 32);

struct DpiSetPacket {
  pd::DeviceInfoHeader header;
  // Counted from the recommended scale, like the fields of the query packet.
  int32_t step = 0;
};
static_assert(sizeof(DpiSetPacket) == 24);

std::string Upper(std::string s) {
  // The cast matters: toupper is undefined for negative values, and a plain char holding a UTF-8
  // byte can be negative.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool HasVirtualMarker(const std::string& id) {
  // Only the id is raised to upper case, so a marker has to be in upper case itself to match.
  const std::string upper = Upper(id);
  for (const char* marker : kVirtualMarkers)
    if (upper.find(marker) != std::string::npos) return true;
  return false;
}

std::string Narrow(const std::u16string& s) { return WideToUtf8(s.c_str()); }

void SetIntField(EncodableMap* map, const char* key, int32_t value) { (*map)[EncodableValue(key)] = EncodableValue(value); }

// Two keys are optional: edid is left out when no EDID was read, and ccd when no configuration
// path matched, so the receiver can tell unknown from zero.
EncodableValue DisplayMap(const DisplayEntry& e) {
  EncodableMap m;
  m[EncodableValue("gdiName")] = EncodableValue(e.gdiName);
  m[EncodableValue("adapterString")] = EncodableValue(e.adapterString);
  m[EncodableValue("monitorId")] = EncodableValue(e.monitorId);
  m[EncodableValue("monitorName")] = EncodableValue(e.monitorName);
  m[EncodableValue("isVirtual")] = EncodableValue(e.isVirtual);
  m[EncodableValue("cloned")] = EncodableValue(e.cloned);
  m[EncodableValue("isPrimary")] = EncodableValue(e.isPrimary);
  SetIntField(&m, "posX", e.posX);
  SetIntField(&m, "posY", e.posY);
  SetIntField(&m, "width", e.width);
  SetIntField(&m, "height", e.height);
  SetIntField(&m, "refreshHz", e.refreshHz);
  SetIntField(&m, "bpp", e.bpp);
  SetIntField(&m, "orientation", e.orientation);
  if (!e.edid.empty()) m[EncodableValue("edid")] = EncodableValue(e.edid);
  if (e.ccd) {
    EncodableMap ccd;
    SetIntField(&ccd, "sourceW", e.sourceW);
    SetIntField(&ccd, "sourceH", e.sourceH);
    SetIntField(&ccd, "regionL", e.regionL);
    SetIntField(&ccd, "regionT", e.regionT);
    SetIntField(&ccd, "regionR", e.regionR);
    SetIntField(&ccd, "regionB", e.regionB);
    SetIntField(&ccd, "targetW", e.targetW);
    SetIntField(&ccd, "targetH", e.targetH);
    SetIntField(&ccd, "scaling", e.scaling);
    SetIntField(&ccd, "rotation", e.rotation);
    m[EncodableValue("ccd")] = EncodableValue(std::move(ccd));
  }
  return EncodableValue(std::move(m));
}

// Paths and modes of one display-configuration query; false when either call fails.
bool QueryPaths(uint32_t flags, std::vector<pd::PathInfo>* paths, std::vector<pd::ModeInfo>* modes) {
  uint32_t numPaths = 0, numModes = 0;
  paths->clear();
  modes->clear();
  // Sizes first, then the data. The desktop may change between the two calls; the second can then
  // fail, and the output is emptied again so no half-filled vectors get out.
  if (pd::GetDisplayConfigBufferSizes(flags, &numPaths, &numModes) != platform::ERROR_SUCCESS) return false;
  paths->resize(numPaths);
  modes->resize(numModes);
  if (pd::QueryDisplayConfig(flags, &numPaths, paths->data(), &numModes, modes->data(), nullptr) !=
      platform::ERROR_SUCCESS) {
    paths->clear();
    modes->clear();
    return false;
  }
  // The query writes back how many entries it filled, which can be fewer than were allotted. The
  // surplus must go, because callers walk the whole vectors.
  paths->resize(numPaths);
  modes->resize(numModes);
  return true;
}

// The GDI name of a path's source is the key that joins configuration paths with enumerated
// devices. A path whose name cannot be read gives no value, and the callers pass over it.
std::optional<std::u16string> SourceName(const pd::PathInfo& p) {
  pd::SourceDeviceName name;
  name.header.type = pd::kDeviceInfoGetSourceName;
  name.header.size = sizeof name;
  name.header.adapterId = p.sourceInfo.adapterId;
  name.header.id = p.sourceInfo.id;
  if (pd::DisplayConfigGetDeviceInfo(&name.header) != platform::ERROR_SUCCESS) return std::nullopt;
  // Ends the fixed 32-character buffer whatever the call wrote, so building the string cannot run
  // past it.
  name.viewGdiDeviceName[31] = 0;
  return std::u16string(name.viewGdiDeviceName);
}

// The source has to come from FindDisplaySource, whose adapter and source ids address the request.
// After a false result the fields of q must not be used.
bool DpiQuery(const DisplaySource& s, DpiQueryPacket* q) {
  q->header.type = pd::kDeviceInfoGetDpiScale;
  q->header.size = sizeof *q;
  q->header.adapterId = pd::ToLuid(s.adapterId);
  q->header.id = s.sourceId;
  return pd::DisplayConfigGetDeviceInfo(&q->header) == platform::ERROR_SUCCESS;
}

pd::DevMode CurrentOrZero(const std::u16string& gdiName) {
  pd::DevMode dm;
  // Reset on failure, since the call may have written part of the structure. Callers set fields
  // afterwards, and that mask tells the system which members to apply.
  if (!pd::EnumDisplaySettingsEx(gdiName, pd::kEnumCurrentSettings, &dm, 0)) dm = pd::DevMode{};
  return dm;
}

// Texts for the result codes of ChangeDisplaySettingsEx. Other codes, such as the one for a late
// answer, end in the default.
const char* DispChangeMessage(int32_t code) {
  switch (code) {
    case 0: return "OK";
    case 1: return "Cần khởi động lại Windows để áp dụng";
    case -1: return "Driver từ chối đổi mode";
    case -2: return "Mode không được hỗ trợ";
    case -3: return "Không ghi được registry";
    case -4: return "Cờ không hợp lệ";
    case -5: return "Tham số không hợp lệ";
    case -6: return "Lỗi cấu hình dualview";
    default: return "Lỗi không xác định";
  }
}

// Codes of ApplyDisplayScale's own. The same numbers mean other things in DispChangeMessage, so
// scale results have to bring their own text.
constexpr int32_t kScaleNotAvailable = -1;
constexpr int32_t kScaleNotInTable = -2;
constexpr int32_t kScaleNotAllowed = -3;

}  // namespace

std::u16string Utf8ToWide(const std::string& text) {
  // Invalid UTF-8 gives an empty string, just as empty input does, so the caller cannot tell the
  // two apart.
  if (text.empty() || !IsValidUtf8(text)) return {};
  return platform::Utf8ToUtf16(text);
}

// ---- reads ----

std::vector<DisplayEntry> EnumerateDisplays() {
  std::vector<DisplayEntry> entries;
  pd::DisplayDevice adapter;
  for (uint32_t i = 0; pd::EnumDisplayDevices(u"", i, &adapter); ++i) {
    if (!(adapter.stateFlags & pd::kDisplayDeviceAttachedToDesktop)) continue;
    DisplayEntry e;
    e.gdiName = Narrow(adapter.deviceName);
    e.adapterString = Narrow(adapter.deviceString);
    e.isPrimary = (adapter.stateFlags & pd::kDisplayDevicePrimaryDevice) != 0;
    // Counts the monitors on this adapter, at most 8. More than one is taken as several screens
    // showing the same picture and sets cloned below.
    int monitors = 0;
    pd::DisplayDevice monitor;
    for (uint32_t m = 0; m < 8 && pd::EnumDisplayDevices(adapter.deviceName, m, &monitor); ++m) {
      ++monitors;
      const std::string id = Narrow(monitor.deviceId);
      // A virtual monitor wins over a real one shown by the same adapter.
      if (monitors == 1 || (HasVirtualMarker(id) && !HasVirtualMarker(e.monitorId))) {
        e.monitorId = id;
        e.monitorName = Narrow(monitor.deviceString);
      }
    }
    e.isVirtual = HasVirtualMarker(e.monitorId);
    e.cloned = monitors > 1;
    pd::DevMode dm;
    // If this fails, position, size and rate keep the entry's defaults and the display is still
    // listed.
    if (pd::EnumDisplaySettingsEx(adapter.deviceName, pd::kEnumCurrentSettings, &dm, 0)) {
      e.posX = dm.x;
      e.posY = dm.y;
      e.width = static_cast<int32_t>(dm.pelsWidth);
      e.height = static_cast<int32_t>(dm.pelsHeight);
      e.refreshHz = static_cast<int32_t>(dm.displayFrequency);
      e.bpp = static_cast<int32_t>(dm.bitsPerPel);
      e.orientation = static_cast<int32_t>(dm.orientation);
    }
    entries.push_back(std::move(e));
  }
  // Has to follow the loop, because it looks entries up by gdiName and adds none of its own.
  ReadDisplayPaths(&entries);
  return entries;
}

// Fills in what device enumeration does not give, from the active configuration paths. An entry
// without a matching path keeps ccd false. If the three attempts bring no paths, the entries stay
// as they were.
void ReadDisplayPaths(std::vector<DisplayEntry>* entries) {
  std::vector<pd::PathInfo> paths;
  std::vector<pd::ModeInfo> modes;
  bool virtualAware = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The first attempt asks for virtual-mode data. The later ones do without, which serves a
    // system that refuses the flag and gives another chance when the desktop changed between the
    // two calls in QueryPaths.
    const uint32_t flags = attempt == 0 ? (pd::kQdcOnlyActivePaths | pd::kQdcVirtualModeAware) : pd::kQdcOnlyActivePaths;
    if (QueryPaths(flags, &paths, &modes) && !paths.empty()) {
      // Records which kind of query succeeded, because that decides how the mode indexes below are
      // packed.
      virtualAware = attempt == 0;
      break;
    }
  }
  for (const auto& p : paths) {
    const auto source = SourceName(p);
    if (!source) continue;
    const std::string gdiName = Narrow(*source);
    auto it = std::find_if(entries->begin(), entries->end(), [&](const DisplayEntry& e) { return e.gdiName == gdiName; });
    // The first path of a source wins.
    if (it == entries->end() || it->ccd) continue;
    DisplayEntry& e = *it;

    pd::TargetDeviceName target;
    target.header.type = pd::kDeviceInfoGetTargetName;
    target.header.size = sizeof target;
    target.header.adapterId = p.targetInfo.adapterId;
    target.header.id = p.targetInfo.id;
    // A failure here costs just the EDID; the modes of the path are still read.
    if (pd::DisplayConfigGetDeviceInfo(&target.header) == platform::ERROR_SUCCESS) {
      target.monitorDevicePath[127] = 0;
      e.edid = ReadMonitorEdid(std::u16string(target.monitorDevicePath));
    }

    uint32_t sourceIdx, targetIdx, imageIdx = pd::kPathModeIdxInvalid;
    if (virtualAware) {
      // A virtual-aware query packs two 16-bit indexes into one field: 0x00020005 in the target
      // field means target mode 2 and desktop image mode 5. Without the flag the whole field is
      // one index and there is no desktop image, so imageIdx stays invalid.
      sourceIdx = p.sourceInfo.modeInfoIdx >> 16;
      imageIdx = p.targetInfo.modeInfoIdx & 0xFFFF;
      targetIdx = p.targetInfo.modeInfoIdx >> 16;
    } else {
      sourceIdx = p.sourceInfo.modeInfoIdx;
      targetIdx = p.targetInfo.modeInfoIdx;
    }
    // Covers both ways an index can be unusable. An invalid marker such as 0xFFFF lies past the
    // end of modes, and an entry of another kind would have its data read as the wrong structure.
    // In both cases the fields it would have filled are left alone.
    auto modeOf = [&](uint32_t idx, uint32_t kind) -> const pd::ModeInfo* {
      if (idx >= modes.size() || modes[idx].infoType != kind) return nullptr;
      return &modes[idx];
    };
    if (const auto* m = modeOf(sourceIdx, pd::kModeInfoTypeSource)) {
      // Until a desktop image says otherwise, the region is the whole source: 1920 by 1080 gives a
      // right edge of 1920 and a bottom of 1080.
      e.sourceW = e.regionR = static_cast<int32_t>(m->sourceMode.width);
      e.sourceH = e.regionB = static_cast<int32_t>(m->sourceMode.height);
    }
    // Must come after the source mode, because it replaces the size and region set there with
    // those of the desktop image.
    if (const auto* m = modeOf(imageIdx, pd::kModeInfoTypeDesktopImage)) {
      e.sourceW = m->desktopImageInfo.pathSourceSize.x;
      e.sourceH = m->desktopImageInfo.pathSourceSize.y;
      e.regionL = m->desktopImageInfo.desktopImageRegion.left;
      e.regionT = m->desktopImageInfo.desktopImageRegion.top;
      e.regionR = m->desktopImageInfo.desktopImageRegion.right;
      e.regionB = m->desktopImageInfo.desktopImageRegion.bottom;
    }
    if (const auto* m = modeOf(targetIdx, pd::kModeInfoTypeTarget)) {
      e.targetW = static_cast<int32_t>(m->targetMode.activeSize.cx);
      e.targetH = static_cast<int32_t>(m->targetMode.activeSize.cy);
    }
    e.scaling = static_cast<int32_t>(p.targetInfo.scaling);
    e.rotation = static_cast<int32_t>(p.targetInfo.rotation);
    // Also marks the entry as taken, so further paths of a cloned source are skipped by the test
    // at the top of the loop.
    e.ccd = true;
  }
}

std::vector<uint8_t> ReadMonitorEdid(const std::u16string& monitorDevicePath) {
  if (monitorDevicePath.empty()) return {};
  // The EDID is a value of the monitor device's hardware key.
  const std::string key = pd::MonitorHardwareKey(Narrow(monitorDevicePath));
  if (key.empty()) return {};
  auto edid = platform::ReadBinary(platform::Hive::LocalMachine, key, "EDID");
  // 128 bytes is one EDID block and 1024 is eight. A value outside that range counts as no EDID,
  // and the entry is then sent without one.
  if (!edid || edid->size() < 128 || edid->size() > 1024) return {};
  return *edid;
}

std::vector<DisplayModeEntry> ListDisplayModes(const std::u16string& gdiName) {
  std::vector<DisplayModeEntry> modes;
  if (gdiName.empty()) return modes;
  pd::DevMode dm;
  for (uint32_t i = 0; pd::EnumDisplaySettingsEx(gdiName, i, &dm, 0); ++i) {
    // Frequencies 0 and 1 stand for the hardware's default rate.
    if (dm.bitsPerPel != 32 || (dm.displayFlags & pd::kDmInterlaced) || dm.displayFrequency < 2) continue;
    modes.push_back({static_cast<int32_t>(dm.pelsWidth), static_cast<int32_t>(dm.pelsHeight),
                     static_cast<int32_t>(dm.displayFrequency), 32});
  }
  // Largest first, then fastest: 3840x2160 at 60, then 1920x1080 at 144, then 1920x1080 at 60. The
  // sort also puts equal modes side by side, which unique needs in order to remove the repeats.
  std::sort(modes.begin(), modes.end(), [](const DisplayModeEntry& a, const DisplayModeEntry& b) {
    if (a.width != b.width) return a.width > b.width;
    if (a.height != b.height) return a.height > b.height;
    return a.refreshHz > b.refreshHz;
  });
  modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
  return modes;
}

// Finds the adapter and source ids that the scale packets need. The name must match exactly, case
// included, and a display without an active path gives no value.
std::optional<DisplaySource> FindDisplaySource(const std::u16string& gdiName) {
  std::vector<pd::PathInfo> paths;
  std::vector<pd::ModeInfo> modes;
  if (!QueryPaths(pd::kQdcOnlyActivePaths, &paths, &modes)) return std::nullopt;
  for (const auto& p : paths) {
    const auto name = SourceName(p);
    if (name && *name == gdiName) return DisplaySource{pd::FromLuid(p.sourceInfo.adapterId), p.sourceInfo.id};
  }
  return std::nullopt;
}

// Tries the compositor's list first and the scale packets second. Each early return hands back the
// reply before supported is set, so the caller learns that the scale cannot be read.
DisplayScaleReply ReadDisplayScale(const std::u16string& gdiName) {
  DisplayScaleReply reply;
  const auto source = FindDisplaySource(gdiName);
  if (!source) return reply;
  // A desktop whose compositor lists each mode's scales (GNOME): those of the table it lists.
  if (const auto listed = pd::DisplayListedScales(gdiName)) {
    for (int32_t p : listed->available)
      if (std::find(std::begin(kDpiScalePercents), std::end(kDpiScalePercents), p) != std::end(kDpiScalePercents))
        reply.available.push_back(p);
    // None of the listed scales is in the table, so there is nothing to offer and the reply stays
    // unsupported.
    if (reply.available.empty()) return reply;
    reply.recommended = listed->preferred;
    reply.current = listed->current;
    reply.supported = true;
    return reply;
  }
  DpiQueryPacket q;
  if (!DpiQuery(*source, &q)) return reply;
  // lowest is the way from the recommended scale down to the table's first entry, so its absolute
  // value is the recommended index. With lowest -2, current 1 and highest 4, the indexes are 2, 3
  // and 6. It is widened first because the absolute value of the smallest 32-bit number does not
  // fit in 32 bits.
  const int64_t r = std::llabs(static_cast<int64_t>(q.lowest));
  const int64_t c = r + q.current;
  const int64_t m = r + q.highest;
  // The table is indexed from 0 to 11; a value outside would read past its ends.
  for (int64_t v : {r, c, m})
    if (v < 0 || v > 11) return reply;
  reply.recommended = kDpiScalePercents[r];
  reply.current = kDpiScalePercents[c];
  // Takes the first entry through index m, so m = 6 gives seven scales.
  reply.available.assign(kDpiScalePercents, kDpiScalePercents + m + 1);
  reply.supported = true;
  return reply;
}

// ---- changes ----

ChangeResult ApplyDisplayMode(const std::u16string& gdiName, int32_t width, int32_t height, int32_t refreshHz,
                              int32_t orientation) {
  // Starts from the current mode, so members that are not set below hold the display's present
  // values.
  pd::DevMode dm = CurrentOrZero(gdiName);
  dm.fields = pd::kDmPelsWidth | pd::kDmPelsHeight;
  dm.pelsWidth = static_cast<uint32_t>(width);
  dm.pelsHeight = static_cast<uint32_t>(height);
  // The cast turns a negative number into a very large one, so -1 fails the test and the request
  // leaves the rotation out.
  if (static_cast<uint32_t>(orientation) <= 3) {
    dm.orientation = static_cast<uint32_t>(orientation);
    dm.fields |= pd::kDmDisplayOrientation;
    // Width and height are given for the unrotated screen. A quarter turn needs them swapped:
    // 1920x1080 with orientation 1 is requested as 1080x1920.
    if (orientation == 1 || orientation == 3) std::swap(dm.pelsWidth, dm.pelsHeight);
  }
  // With 0 or less the rate is not named in fields, so the request does not ask for a particular
  // one.
  if (refreshHz > 0) {
    dm.displayFrequency = static_cast<uint32_t>(refreshHz);
    dm.fields |= pd::kDmDisplayFrequency;
  }
  // Tries the mode without applying it, so a refused mode returns here before the registry or the
  // screen is touched.
  const int32_t test = pd::ChangeDisplaySettingsEx(&gdiName, &dm, pd::kCdsTest);
  if (test != pd::kDispChangeSuccessful) return {false, test, DispChangeMessage(test)};
  const int32_t applied = pd::ChangeDisplaySettingsEx(&gdiName, &dm, pd::kCdsUpdateRegistry);
  return {applied == pd::kDispChangeSuccessful, applied, DispChangeMessage(applied)};
}

ChangeResult ApplyDisplayLayout(const EncodableList& displays) {
  std::optional<int32_t> pending;
  bool any = false;
  // Entries that are not maps or have no name are skipped. If that leaves nothing, any stays false
  // and the result is a failure whatever the final code is.
  for (const auto& item : displays) {
    const EncodableMap* entry = item.get_if<EncodableMap>();
    if (!entry) continue;
    const std::string gdiName = ReadStringArg(*entry, "gdiName");
    if (gdiName.empty()) continue;
    const std::u16string name = Utf8ToWide(gdiName);
    pd::DevMode dm = CurrentOrZero(name);
    // A coordinate that is absent or not an integer counts as 0. Only the position is named in
    // fields, so size, rate and rotation are not part of the request.
    dm.x = ReadIntArg(*entry, "x", 0);
    dm.y = ReadIntArg(*entry, "y", 0);
    dm.fields = pd::kDmPosition;
    // Stored now, applied with the others by the final call.
    const int32_t r = pd::ChangeDisplaySettingsEx(&name, &dm, pd::kCdsUpdateRegistry | pd::kCdsNoReset);
    // A failed entry does not stop the others. The code of the last failure is the one reported,
    // even when the final call succeeds.
    if (r != pd::kDispChangeSuccessful) pending = r;
    any = true;
  }
  // With no device and no mode the system applies the stored settings together, so the monitors do
  // not pass through half-finished arrangements one by one.
  const int32_t applied = pd::ChangeDisplaySettingsEx(nullptr, nullptr, 0);
  const int32_t code = pending.value_or(applied);
  return {any && code == pd::kDispChangeSuccessful, code, DispChangeMessage(code)};
}

ChangeResult ApplyDisplayScale(const std::u16string& gdiName, int32_t percent) {
  const ChangeResult unavailable{false, kScaleNotAvailable, "Không áp được scale (API DPI ẩn)"};
  const auto source = FindDisplaySource(gdiName);
  if (!source) return unavailable;
  // Points at the table's end when the percent is not in it. Both ways below must refuse that case
  // before they use the position.
  const int32_t* at = std::find(std::begin(kDpiScalePercents), std::end(kDpiScalePercents), percent);
  if (pd::DisplayListedScales(gdiName)) {
    // One of the scales the compositor lists for the mode; no other is near enough.
    if (at == std::end(kDpiScalePercents)) return {false, kScaleNotInTable, "Mức scale không hỗ trợ"};
    const int32_t code = pd::SetDisplayListedScale(gdiName, percent);
    // The percent is in the table but the mode does not offer it; the caller gets the same code as
    // for a percent outside the table.
    if (code == platform::ERROR_NOT_SUPPORTED) return {false, kScaleNotInTable, "Mức scale không hỗ trợ"};
    if (code != platform::ERROR_SUCCESS) return {false, code, "Không áp được scale (API DPI ẩn)"};
    return {true, 0, "OK"};
  }
  DpiQueryPacket q;
  if (!DpiQuery(*source, &q)) return unavailable;
  if (at == std::end(kDpiScalePercents)) return {false, kScaleNotInTable, "Mức scale không hỗ trợ"};
  const int64_t r = std::llabs(static_cast<int64_t>(q.lowest));
  // Turns the table index into a step from the recommended one. With lowest -2 and highest 4,
  // index 5 gives step 3 and is accepted, while index 7 gives step 5 and is refused.
  const int64_t step = (at - kDpiScalePercents) - r;
  if (step < q.lowest || step > q.highest) {
    // Refused with the steps the display allows, never silently moved to another one.
    std::string allowed;
    // Held within the table's ends; lowest -2 and highest 4 list the entries from index 0 to 6.
    for (int64_t i = std::max<int64_t>(0, r + q.lowest); i <= std::min<int64_t>(11, r + q.highest); ++i)
      allowed += (allowed.empty() ? "" : ", ") + std::to_string(kDpiScalePercents[i]);
    return {false, kScaleNotAllowed, "Mức scale không hỗ trợ (cho phép: " + allowed + "%)"};
  }
  DpiSetPacket s;
  s.header.type = pd::kDeviceInfoSetDpiScale;
  s.header.size = sizeof s;
  s.header.adapterId = pd::ToLuid(source->adapterId);
  s.header.id = source->sourceId;
  s.step = static_cast<int32_t>(step);
  const int32_t code = pd::DisplayConfigSetDeviceInfo(&s.header);
  if (code != platform::ERROR_SUCCESS) return {false, code, "Không áp được scale (API DPI ẩn)"};
  return {true, 0, "OK"};
}

// Uses the database query because that is the one that reports a topology; QueryPaths passes no
// place to receive it. A failed call and a value outside the four cases both read as unknown.
std::string ReadTopology() {
  uint32_t numPaths = 0, numModes = 0, topology = 0;
  if (pd::GetDisplayConfigBufferSizes(pd::kQdcDatabaseCurrent, &numPaths, &numModes) != platform::ERROR_SUCCESS)
    return "unknown";
  std::vector<pd::PathInfo> paths(numPaths);
  std::vector<pd::ModeInfo> modes(numModes);
  if (pd::QueryDisplayConfig(pd::kQdcDatabaseCurrent, &numPaths, paths.data(), &numModes, modes.data(), &topology) !=
      platform::ERROR_SUCCESS)
    return "unknown";
  switch (topology) {
    case pd::kTopologyInternal: return "internal";
    case pd::kTopologyClone: return "clone";
    case pd::kTopologyExtend: return "extend";
    case pd::kTopologyExternal: return "external";
    default: return "unknown";
  }
}

// With no paths or modes given, the system takes the arrangement it has stored for that topology.
// Names other than clone and extend return an error code without a call to the system.
int32_t ApplyTopology(const std::string& mode) {
  if (mode == "clone") return pd::SetDisplayConfig(0, nullptr, 0, nullptr, pd::kSdcApply | pd::kSdcTopologyClone);
  if (mode == "extend") return pd::SetDisplayConfig(0, nullptr, 0, nullptr, pd::kSdcApply | pd::kSdcTopologyExtend);
  return platform::ERROR_INVALID_PARAMETER;
}

// ---- channel ----

EncodableMap MakeChangeResult(bool success, int32_t code) { return MakeChangeResult({success, code, DispChangeMessage(code)}); }

EncodableMap MakeChangeResult(const ChangeResult& r) {
  return {{EncodableValue("success"), EncodableValue(r.success)},
          {EncodableValue("code"), EncodableValue(r.code)},
          {EncodableValue("message"), EncodableValue(r.message)}};
}

// An absent key and a value of another type both give an empty string, which the channel methods
// treat as an argument that was not given.
std::string ReadStringArg(const EncodableMap& args, const std::string& key) {
  const EncodableValue* v = engine::Find(args, key);
  const std::string* s = v ? v->get_if<std::string>() : nullptr;
  return s ? *s : std::string();
}

// Accepts both integer widths; other types give the fallback. A 64-bit value keeps its low 32
// bits, so 4294967297 is read as 1.
int32_t ReadIntArg(const EncodableMap& args, const std::string& key, int32_t fallback) {
  const EncodableValue* v = engine::Find(args, key);
  if (!v) return fallback;
  if (const auto* i = v->get_if<int32_t>()) return *i;
  if (const auto* l = v->get_if<int64_t>()) return static_cast<int32_t>(static_cast<uint32_t>(*l));
  return fallback;
}

namespace {

// How long a call may wait for the desktop before it is answered as failed.
constexpr auto kDisplayWorkBound = std::chrono::seconds(8);
constexpr int32_t kNoAnswer = 1460;  // ERROR_TIMEOUT

std::string NoAnswerReason() {
  return "hệ thống hiển thị không phản hồi sau " + std::to_string(kDisplayWorkBound.count()) + " giây";
}

// Built before the job starts and handed over with it. The text joins what was being attempted
// with the time limit, so the user sees both which change failed and that the wait ended after 8
// seconds.
EncodableValue Late(const char* partText) {
  return EncodableValue(MakeChangeResult({false, kNoAnswer, std::string(partText) + ": " + NoAnswerReason()}));
}

EncodableValue ScaleMap(const DisplayScaleReply& s) {
  EncodableList available;
  for (int32_t p : s.available) available.push_back(EncodableValue(p));
  return EncodableValue(EncodableMap{{EncodableValue("supported"), EncodableValue(s.supported)},
                                     {EncodableValue("current"), EncodableValue(s.current)},
                                     {EncodableValue("recommended"), EncodableValue(s.recommended)},
                                     {EncodableValue("available"), EncodableValue(std::move(available))}});
}

EncodableValue ModesList(const std::u16string& gdiName) {
  EncodableList list;
  for (const auto& m : ListDisplayModes(gdiName)) {
    EncodableMap mode;
    SetIntField(&mode, "width", m.width);
    SetIntField(&mode, "height", m.height);
    SetIntField(&mode, "refreshHz", m.refreshHz);
    SetIntField(&mode, "bpp", m.bpp);
    list.push_back(EncodableValue(std::move(mode)));
  }
  return EncodableValue(std::move(list));
}

}  // namespace

void DisplayManagerPlugin::Register(engine::PluginRegistrar* registrar) {
  auto channel = std::make_unique<engine::MethodChannel>(registrar->messenger(), "com.qel/display_manager");
  auto plugin = std::make_unique<DisplayManagerPlugin>(std::move(channel));
  g_instance = plugin.get();
  auto* raw = plugin.get();
  // The handler captures a raw pointer, so it may run only while the registrar keeps the plugin
  // that is handed over at the end.
  raw->channel_->SetMethodCallHandler([raw](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
    raw->HandleMethodCall(call, std::move(result));
  });
  // The receiver is a static function without context, which is why g_instance is set before it is
  // added.
  HostWindow::AddDisplayChangeReceiver(&DisplayManagerPlugin::NotifyDisplayChanged);
  registrar->AddPlugin(std::move(plugin));
}

DisplayManagerPlugin::DisplayManagerPlugin(std::unique_ptr<engine::MethodChannel> channel)
    : channel_(std::move(channel)), work_(std::make_unique<DisplayWork>(kDisplayWorkBound)) {}

DisplayManagerPlugin::~DisplayManagerPlugin() {
  // Leaves the pointer alone if a later instance has taken it over. Once it is null,
  // NotifyDisplayChanged does nothing.
  if (g_instance == this) g_instance = nullptr;
}

void DisplayManagerPlugin::NotifyDisplayChanged() {
  if (!g_instance || !g_instance->channel_) return;
  g_instance->channel_->InvokeMethod("onDisplayChanged", EncodableValue());
}

// Arguments are checked here; what asks the desktop runs on the worker and is answered from it.
void DisplayManagerPlugin::HandleMethodCall(const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
  // Null when the call carries no map, so each method tests it before reading. It points into
  // call, which the jobs may outlive; they therefore capture copies of the values and not this
  // pointer.
  const EncodableMap* args = call.arguments.get_if<EncodableMap>();
  const std::string& method = call.method;
  if (method == "listDisplays") {
    // When time runs out the caller gets an empty list, not an error.
    return work_->Run(
        [] {
          EncodableList list;
          for (const auto& e : EnumerateDisplays()) list.push_back(DisplayMap(e));
          return EncodableValue(std::move(list));
        },
        EncodableValue(EncodableList{}), std::move(result));
  }
  if (method == "getModes") {
    const std::string gdiName = args ? ReadStringArg(*args, "gdiName") : std::string();
    if (gdiName.empty()) return result->Error("bad_args", "thiếu gdiName");
    return work_->Run([name = Utf8ToWide(gdiName)] { return ModesList(name); }, EncodableValue(EncodableList{}),
                      std::move(result));
  }
  if (method == "setMode") {
    if (!args) return result->Error("bad_args", "thiếu tham số");
    const std::string gdiName = ReadStringArg(*args, "gdiName");
    const int32_t width = ReadIntArg(*args, "width", 0);
    const int32_t height = ReadIntArg(*args, "height", 0);
    const int32_t refreshHz = ReadIntArg(*args, "refreshHz", 0);
    // The fallbacks -1 here and 0 for the rate are the values ApplyDisplayMode takes as not
    // requested, so a call with just a name and a size is valid.
    const int32_t orientation = ReadIntArg(*args, "orientation", -1);
    if (gdiName.empty() || width <= 0 || height <= 0) return result->Error("bad_args", "gdiName/width/height không hợp lệ");
    return work_->Run(
        [name = Utf8ToWide(gdiName), width, height, refreshHz, orientation] {
          return EncodableValue(MakeChangeResult(ApplyDisplayMode(name, width, height, refreshHz, orientation)));
        },
        Late(DispChangeMessage(kNoAnswer)), std::move(result));
  }
  if (method == "setLayout") {
    if (!args) return result->Error("bad_args", "thiếu tham số");
    const EncodableValue* displays = engine::Find(*args, "displays");
    if (!displays) return result->Error("bad_args", "thiếu danh sách displays");
    const EncodableList* list = displays->get_if<EncodableList>();
    if (!list) return result->Error("bad_args", "displays không phải list");
    // Copies the whole list into the job, because the pointer leads into the call's arguments.
    return work_->Run([list = *list] { return EncodableValue(MakeChangeResult(ApplyDisplayLayout(list))); },
                      Late(DispChangeMessage(kNoAnswer)), std::move(result));
  }
  if (method == "getTopology") {
    return work_->Run([] { return EncodableValue(ReadTopology()); }, EncodableValue("unknown"), std::move(result));
  }
  if (method == "setTopology") {
    // Without arguments the mode is empty; ApplyTopology then returns its error code and the
    // caller gets a failed result instead of a channel error.
    return work_->Run(
        [mode = args ? ReadStringArg(*args, "mode") : std::string()] {
          const int32_t code = ApplyTopology(mode);
          return EncodableValue(MakeChangeResult({code == 0, code, code == 0 ? "OK" : "SetDisplayConfig lỗi"}));
        },
        Late("SetDisplayConfig lỗi"), std::move(result));
  }
  if (method == "getScale") {
    const std::string gdiName = args ? ReadStringArg(*args, "gdiName") : std::string();
    if (gdiName.empty()) return result->Error("bad_args", "thiếu gdiName");
    // The late answer is a default reply, the same one ReadDisplayScale gives when it cannot find
    // the display.
    return work_->Run([name = Utf8ToWide(gdiName)] { return ScaleMap(ReadDisplayScale(name)); },
                      ScaleMap(DisplayScaleReply{}), std::move(result));
  }
  if (method == "setScale") {
    if (!args) return result->Error("bad_args", "thiếu tham số");
    const std::string gdiName = ReadStringArg(*args, "gdiName");
    const int32_t percent = ReadIntArg(*args, "percent", 0);
    // Only the form of the arguments is tested here. Whether the display offers the percent is
    // decided in ApplyDisplayScale, on the worker.
    if (gdiName.empty() || percent <= 0) return result->Error("bad_args", "gdiName/percent không hợp lệ");
    return work_->Run(
        [name = Utf8ToWide(gdiName), percent] {
          return EncodableValue(MakeChangeResult(ApplyDisplayScale(name, percent)));
        },
        Late("Không áp được scale (API DPI ẩn)"), std::move(result));
  }
  // Reached only for an unknown method name, since every branch above returns and has by then
  // passed result on or answered it.
  result->NotImplemented();
}

}  // namespace host
