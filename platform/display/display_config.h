#pragma once
// The display configuration of the stand-in desktop in the shape of the Windows calls that
// read and change it: display devices, display settings and modes, display paths, the
// monitors' device paths and EDIDs, scale steps and topology. Everything works on the
// shared topology, so every process sees the same desktop; results are Windows' codes.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/display/topology.h"

namespace platform::display {

// ---- display devices ----

inline constexpr uint32_t kDisplayDeviceAttachedToDesktop = 0x1;
inline constexpr uint32_t kDisplayDevicePrimaryDevice = 0x4;
inline constexpr uint32_t kDisplayDeviceActive = 0x1;    // a monitor's states
inline constexpr uint32_t kDisplayDeviceAttached = 0x2;

struct DisplayDevice {
  std::u16string deviceName;    // adapter: "\\.\DISPLAYn"; monitor: "\\.\DISPLAYn\Monitor0"
  std::u16string deviceString;  // adapter description / monitor name
  uint32_t stateFlags = 0;
  std::u16string deviceId;      // adapter: its hardware id; monitor: "MONITOR\<model>\{container}"
};

// device empty: the adapters' sources in order (also those not attached to the desktop);
// else the monitors shown by that source. False past the last one.
bool EnumDisplayDevices(const std::u16string& device, uint32_t index, DisplayDevice* out);

// ---- display settings ----

inline constexpr uint32_t kEnumCurrentSettings = 0xFFFFFFFF;
inline constexpr uint32_t kEnumRegistrySettings = 0xFFFFFFFE;

inline constexpr uint32_t kDmPosition = 0x20;
inline constexpr uint32_t kDmDisplayOrientation = 0x80;
inline constexpr uint32_t kDmBitsPerPel = 0x40000;
inline constexpr uint32_t kDmPelsWidth = 0x80000;
inline constexpr uint32_t kDmPelsHeight = 0x100000;
inline constexpr uint32_t kDmDisplayFlags = 0x200000;
inline constexpr uint32_t kDmDisplayFrequency = 0x400000;
inline constexpr uint32_t kDmInterlaced = 0x2;  // display flag

// Orientation: 0 none, 1 turned 90°, 2 turned 180°, 3 turned 270°.
struct DevMode {
  uint32_t fields = 0;
  int32_t x = 0, y = 0;
  uint32_t orientation = 0;
  uint32_t bitsPerPel = 0;
  uint32_t pelsWidth = 0, pelsHeight = 0;  // as the desktop is oriented
  uint32_t displayFlags = 0;
  uint32_t displayFrequency = 0;
};

// mode: a mode number (0..n-1 of the display's list), kEnumCurrentSettings or
// kEnumRegistrySettings. False for an unknown device, a number past the list, or no settings.
// Mode 0 reads the display's mode list afresh; the calling thread's later mode numbers for the
// same display are answered from that read, as the system caches them.
bool EnumDisplaySettingsEx(const std::u16string& device, uint32_t mode, DevMode* out, uint32_t flags = 0);

inline constexpr uint32_t kCdsUpdateRegistry = 0x1;
inline constexpr uint32_t kCdsTest = 0x2;
inline constexpr uint32_t kCdsNoReset = 0x10000000;

inline constexpr int32_t kDispChangeSuccessful = 0;
inline constexpr int32_t kDispChangeRestart = 1;
inline constexpr int32_t kDispChangeFailed = -1;
inline constexpr int32_t kDispChangeBadMode = -2;
inline constexpr int32_t kDispChangeNotUpdated = -3;
inline constexpr int32_t kDispChangeBadFlags = -4;
inline constexpr int32_t kDispChangeBadParam = -5;
inline constexpr int32_t kDispChangeBadDualView = -6;

// Changes a display's settings: the fields named in mode->fields replace the current ones.
// kCdsTest only checks that the mode is one of the display's (in its orientation);
// kCdsUpdateRegistry also stores the settings; with kCdsNoReset they are only stored, and
// the call with neither device nor mode applies every stored change at once.
int32_t ChangeDisplaySettingsEx(const std::u16string* device, const DevMode* mode, uint32_t flags);

// ---- display paths ----

struct Luid {
  uint32_t lowPart = 0;
  int32_t highPart = 0;
  bool operator==(const Luid&) const = default;
};
Luid ToLuid(uint64_t v);
uint64_t FromLuid(Luid l);

inline constexpr uint32_t kQdcAllPaths = 0x1;
inline constexpr uint32_t kQdcOnlyActivePaths = 0x2;
inline constexpr uint32_t kQdcDatabaseCurrent = 0x4;
inline constexpr uint32_t kQdcVirtualModeAware = 0x10;

inline constexpr uint32_t kPathActive = 0x1;
inline constexpr uint32_t kPathSupportVirtualMode = 0x8;
inline constexpr uint32_t kPathModeIdxInvalid = 0xFFFFFFFF;

inline constexpr uint32_t kModeInfoTypeSource = 1;
inline constexpr uint32_t kModeInfoTypeTarget = 2;
inline constexpr uint32_t kModeInfoTypeDesktopImage = 3;

// Rotation codes of a path target: 1 identity, 2 90°, 3 180°, 4 270°. Scaling: 1 identity.
inline constexpr uint32_t kScalingIdentity = 1;

inline constexpr uint32_t kTopologyInternal = 1;
inline constexpr uint32_t kTopologyClone = 2;
inline constexpr uint32_t kTopologyExtend = 4;
inline constexpr uint32_t kTopologyExternal = 8;

struct PathSourceInfo {
  Luid adapterId;
  uint32_t id = 0;
  // Virtual-mode aware: source mode index in the upper 16 bits, clone group in the lower.
  uint32_t modeInfoIdx = kPathModeIdxInvalid;
  uint32_t statusFlags = 0;
};

struct PathTargetInfo {
  Luid adapterId;
  uint32_t id = 0;
  // Virtual-mode aware: target mode index in the upper 16 bits, desktop image index in the lower.
  uint32_t modeInfoIdx = kPathModeIdxInvalid;
  uint32_t rotation = 1;
  uint32_t scaling = kScalingIdentity;
  uint32_t refreshNumerator = 0, refreshDenominator = 1;
  bool targetAvailable = true;
  uint32_t statusFlags = 0;
};

struct PathInfo {
  PathSourceInfo sourceInfo;
  PathTargetInfo targetInfo;
  uint32_t flags = 0;
};

struct Size2 {
  uint32_t cx = 0, cy = 0;
};
struct Point2 {
  int32_t x = 0, y = 0;
};

struct SourceMode {
  uint32_t width = 0, height = 0;
  uint32_t pixelFormat = 4;  // 32 bits per pixel
  Point2 position;
};
struct TargetMode {
  Size2 activeSize, totalSize;
  uint32_t refreshNumerator = 0, refreshDenominator = 1;
};
struct DesktopImageInfo {
  Point2 pathSourceSize;
  Rect desktopImageRegion;
  Rect desktopImageClip;
};

// One of the three kinds, named by infoType.
struct ModeInfo {
  uint32_t infoType = 0;
  uint32_t id = 0;
  Luid adapterId;
  SourceMode sourceMode;
  TargetMode targetMode;
  DesktopImageInfo desktopImageInfo;
};

// ERROR_SUCCESS or a Win32 error. Counts are what QueryDisplayConfig may return at most.
int32_t GetDisplayConfigBufferSizes(uint32_t flags, uint32_t* numPaths, uint32_t* numModes);
// In: the arrays' capacities; out: the counts filled. ERROR_INSUFFICIENT_BUFFER when they are
// too small. topologyId is asked for (and required) with kQdcDatabaseCurrent only.
int32_t QueryDisplayConfig(uint32_t flags, uint32_t* numPaths, PathInfo* paths, uint32_t* numModes, ModeInfo* modes,
                           uint32_t* topologyId);

inline constexpr uint32_t kSdcTopologyInternal = 0x1;
inline constexpr uint32_t kSdcTopologyClone = 0x2;
inline constexpr uint32_t kSdcTopologyExtend = 0x4;
inline constexpr uint32_t kSdcTopologyExternal = 0x8;
inline constexpr uint32_t kSdcApply = 0x80;

// Topology changes only (no paths, no modes): clone shows the primary's desktop on every
// other display; extend puts the cloned displays back right of the others.
int32_t SetDisplayConfig(uint32_t numPaths, const PathInfo* paths, uint32_t numModes, const ModeInfo* modes,
                         uint32_t flags);

// ---- device information packets ----

inline constexpr int32_t kDeviceInfoGetSourceName = 1;
inline constexpr int32_t kDeviceInfoGetTargetName = 2;
inline constexpr int32_t kDeviceInfoGetDpiScale = -3;
inline constexpr int32_t kDeviceInfoSetDpiScale = -4;

struct DeviceInfoHeader {
  int32_t type = 0;
  uint32_t size = 0;
  Luid adapterId;
  uint32_t id = 0;
};
static_assert(sizeof(DeviceInfoHeader) == 20);

struct SourceDeviceName {
  DeviceInfoHeader header;
  char16_t viewGdiDeviceName[32] = {};
};

struct TargetDeviceName {
  DeviceInfoHeader header;
  uint32_t flags = 0;
  uint32_t outputTechnology = 0;
  uint16_t edidManufactureId = 0;
  uint16_t edidProductCodeId = 0;
  uint32_t connectorInstance = 0;
  char16_t monitorFriendlyDeviceName[64] = {};
  char16_t monitorDevicePath[128] = {};
};

// The packet's header names its kind and size; the scale packets are the query (three int32
// after the header: lowest, current and highest step relative to the recommended one) and
// the set (one int32: the wanted relative step).
int32_t DisplayConfigGetDeviceInfo(DeviceInfoHeader* packet);
int32_t DisplayConfigSetDeviceInfo(const DeviceInfoHeader* packet);

// ---- monitors in the device tree ----

// The monitor's device interface path ("\\?\DISPLAY#<model>#<instance>#{monitor interface}");
// empty for a display without a monitor.
std::string MonitorInterfacePath(const Display& d);
// The registry key (local machine) of the monitor device's hardware settings, which holds its
// "EDID"; empty when the path names no monitor interface.
std::string MonitorHardwareKey(const std::string& interfacePath);

// ---- scale ----

// The scale percentages a step indexes.
inline constexpr int32_t kScaleSteps[12] = {100, 125, 150, 175, 200, 225, 250, 300, 350, 400, 450, 500};

struct DpiSteps {
  int32_t recommended = 0;  // index into kScaleSteps
  int32_t current = 0;      // relative to recommended
  int32_t highest = 0;      // relative to recommended
};
// The display's steps. Unless set for it, the recommended scale follows the shorter side of
// its current mode (below 1440: 100 %, below 2160: 125 %, below 2880: 150 %, else 200 %) and
// the highest is the largest that still leaves 600 pixels on that side.
DpiSteps DisplayDpiSteps(const Display& d);

// A compositor that gives each mode its own scales (GNOME's mutter) has no steps: the display's
// scales as it lists them for the current mode, in percent (rounded), ascending; the preferred
// one and the one shown. None for a display that moves in steps (or no display of that name).
struct ListedScales {
  std::vector<int32_t> available;
  int32_t preferred = 100;
  int32_t current = 100;
};
std::optional<ListedScales> DisplayListedScales(const std::u16string& gdiName);
// Shows the display at one of its listed scales: ERROR_SUCCESS; ERROR_NOT_SUPPORTED for a scale
// it does not list; ERROR_INVALID_PARAMETER for no such display; ERROR_GEN_FAILURE when the
// compositor refused or did not show it (LastError() says why).
int32_t SetDisplayListedScale(const std::u16string& gdiName, int32_t percent);

// ---- topology ----

uint32_t CurrentTopologyId(const Topology& t);

// ---- injected results (tests) ----

// Results the configuration gives instead of doing the work, read from a file of the system
// root so that any process can set them. Displays are named by device name.
struct Faults {
  std::map<std::string, int32_t> testResult;      // ChangeDisplaySettingsEx with kCdsTest
  std::map<std::string, int32_t> applyResult;     // the applying call (nothing changes)
  std::map<std::string, int32_t> positionResult;  // a call that moves the display
  uint32_t failingPathQueries = 0;                // the next n QueryDisplayConfig calls fail
  std::set<std::string> failingDpiQuery;
  std::map<std::string, int32_t> dpiSetResult;
  int32_t setDisplayConfigResult = 0;
  std::set<std::string> failingCurrentSettings;
  std::map<std::string, int32_t> advancedColourResult;  // set-advanced-colour-state requests
  std::map<std::string, int32_t> wideColourResult;      // set-wide-colour-state requests
  std::set<std::string> failingWhiteLevel;               // SDR white level queries
  bool colourInfo2Missing = false;                       // a system without the version 2 colour information
};
void SetFaults(const Faults& f);
Faults ReadFaults();

}  // namespace platform::display
