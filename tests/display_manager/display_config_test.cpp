// The stand-in display configuration: devices, settings, paths, EDIDs, scale steps, topology
// and the change count, over the shared topology.
#include "platform/display/display_config.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/base/win_error.h"
#include "platform/stores/registry.h"
#include "tests/display_manager/displays.h"
#include "tests/support/temp_root.h"

namespace {

using namespace platform::display;
using namespace display_manager_test;

// Asks for the counts first and sizes both arrays by them, as the query needs room for the whole
// answer. The counts go in as capacity and come back as the number filled, hence the second
// resize. The modes are returned too because the paths refer to them by index.
std::vector<PathInfo> Paths(uint32_t flags, std::vector<ModeInfo>* modes) {
  uint32_t np = 0, nm = 0;
  EXPECT_EQ(GetDisplayConfigBufferSizes(flags, &np, &nm), platform::ERROR_SUCCESS);
  std::vector<PathInfo> paths(np);
  modes->resize(nm);
  EXPECT_EQ(QueryDisplayConfig(flags, &np, paths.data(), &nm, modes->data(), nullptr), platform::ERROR_SUCCESS);
  paths.resize(np);
  modes->resize(nm);
  return paths;
}

// The header says which structure follows, how large it is and which source is meant. Adapter and
// id go together, so both are taken from the same path.
std::u16string SourceNameOf(const PathInfo& p) {
  SourceDeviceName n;
  n.header = {kDeviceInfoGetSourceName, sizeof n, p.sourceInfo.adapterId, p.sourceInfo.id};
  EXPECT_EQ(DisplayConfigGetDeviceInfo(&n.header), platform::ERROR_SUCCESS);
  return n.viewGdiDeviceName;
}

// Narrows the path one unit at a time up to the terminating zero, which keeps the text intact only
// as long as it is plain ASCII.
std::string MonitorPathOf(const PathInfo& p) {
  TargetDeviceName n;
  n.header = {kDeviceInfoGetTargetName, sizeof n, p.targetInfo.adapterId, p.targetInfo.id};
  EXPECT_EQ(DisplayConfigGetDeviceInfo(&n.header), platform::ERROR_SUCCESS);
  std::string out;
  for (const char16_t* c = n.monitorDevicePath; *c; ++c) out.push_back(static_cast<char>(*c));
  return out;
}

// Counts up from 0 until the call refuses an index, which is how the end of the list is told. An
// adapter without monitors gives an empty list.
std::vector<std::u16string> MonitorIds(const std::u16string& adapter) {
  std::vector<std::u16string> ids;
  DisplayDevice m;
  for (uint32_t i = 0; EnumDisplayDevices(adapter, i, &m); ++i) ids.push_back(m.deviceId);
  return ids;
}

// The topology id is an extra output of the query that goes with the kQdcDatabaseCurrent flag; the
// other queries here pass null in its place.
uint32_t TopologyId() {
  uint32_t np = 0, nm = 0, id = 0;
  EXPECT_EQ(GetDisplayConfigBufferSizes(kQdcDatabaseCurrent, &np, &nm), platform::ERROR_SUCCESS);
  std::vector<PathInfo> paths(np);
  std::vector<ModeInfo> modes(nm);
  EXPECT_EQ(QueryDisplayConfig(kQdcDatabaseCurrent, &np, paths.data(), &nm, modes.data(), &id), platform::ERROR_SUCCESS);
  return id;
}

using DisplayConfigTest = TempRootTest;

TEST_F(DisplayConfigTest, DevicesPathsAndEdidsFollowTheTopologyThroughCloneAndExtend) {
  const std::string primary = AddDisplay(RealDisplay(true), true);
  // Added without a place, so it lands to the right of the primary, at x = 1920.
  const std::string virt = AddDisplay(VirtualDisplay(2560, 1440));
  ASSERT_EQ(primary, "\\\\.\\DISPLAY1");
  ASSERT_EQ(virt, "\\\\.\\DISPLAY2");
  EXPECT_EQ(TopologyId(), kTopologyExtend);

  DisplayDevice a;
  ASSERT_TRUE(EnumDisplayDevices(u"", 0, &a));
  EXPECT_EQ(a.deviceName, u"\\\\.\\DISPLAY1");
  EXPECT_EQ(a.stateFlags, kDisplayDeviceAttachedToDesktop | kDisplayDevicePrimaryDevice);
  ASSERT_TRUE(EnumDisplayDevices(u"", 1, &a));
  EXPECT_EQ(a.stateFlags, kDisplayDeviceAttachedToDesktop);
  EXPECT_FALSE(EnumDisplayDevices(u"", 2, &a));
  EXPECT_EQ(MonitorIds(u"\\\\.\\DISPLAY2"), std::vector<std::u16string>{u"MONITOR\\QEL0001\\{c0ffee}"});

  // Both forms of the path query: the same displays, the mode indexes packed or whole.
  for (uint32_t flags : {kQdcOnlyActivePaths | kQdcVirtualModeAware, kQdcOnlyActivePaths}) {
    SCOPED_TRACE(flags);
    const bool aware = flags & kQdcVirtualModeAware;
    std::vector<ModeInfo> modes;
    const auto paths = Paths(flags, &modes);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(SourceNameOf(paths[1]), u"\\\\.\\DISPLAY2");
    // In the aware form one 32-bit field holds two indexes. The upper 16 bits give the source or
    // target mode, and the lower 16 bits of the target give the desktop image: 0x00030004 would
    // mean target mode 3 and image mode 4. In the plain form the whole field is a single index.
    const uint32_t src = aware ? paths[1].sourceInfo.modeInfoIdx >> 16 : paths[1].sourceInfo.modeInfoIdx;
    const uint32_t tgt = aware ? paths[1].targetInfo.modeInfoIdx >> 16 : paths[1].targetInfo.modeInfoIdx;
    // Stops the test here when an index is out of range, since the lines below read the array with
    // it.
    ASSERT_LT(src, modes.size());
    ASSERT_LT(tgt, modes.size());
    EXPECT_EQ(modes[src].infoType, kModeInfoTypeSource);
    EXPECT_EQ(modes[src].sourceMode.width, 2560u);
    EXPECT_EQ(modes[src].sourceMode.position.x, 1920);
    EXPECT_EQ(modes[tgt].infoType, kModeInfoTypeTarget);
    EXPECT_EQ(modes[tgt].targetMode.activeSize.cy, 1440u);
    if (aware) {
      const uint32_t img = paths[1].targetInfo.modeInfoIdx & 0xFFFF;
      ASSERT_LT(img, modes.size());
      EXPECT_EQ(modes[img].infoType, kModeInfoTypeDesktopImage);
      EXPECT_EQ(modes[img].desktopImageInfo.desktopImageRegion.right, 2560);
    }
  }

  // The monitor's device path leads to its hardware key, where adding the display put the EDID.
  std::vector<ModeInfo> modes;
  const auto paths = Paths(kQdcOnlyActivePaths, &modes);
  const std::string key = MonitorHardwareKey(MonitorPathOf(paths[1]));
  ASSERT_FALSE(key.empty());
  // The EDID is found through the registry alone, starting from nothing but the path that the
  // query returned. The primary has none stored, so its lookup comes back empty.
  EXPECT_EQ(platform::ReadBinary(platform::Hive::LocalMachine, key, "EDID"), QelEdid());
  EXPECT_FALSE(platform::ReadBinary(platform::Hive::LocalMachine, MonitorHardwareKey(MonitorPathOf(paths[0])), "EDID"));

  // Clone: the virtual display's monitor moves under the primary's source, whose desktop it shows.
  ASSERT_EQ(SetDisplayConfig(0, nullptr, 0, nullptr, kSdcApply | kSdcTopologyClone), platform::ERROR_SUCCESS);
  EXPECT_EQ(TopologyId(), kTopologyClone);
  ASSERT_TRUE(EnumDisplayDevices(u"", 1, &a));
  // The second device is still listed while cloned but is no longer attached to the desktop, so it
  // has no state flags and no monitors of its own.
  EXPECT_EQ(a.stateFlags, 0u);
  EXPECT_EQ(MonitorIds(u"\\\\.\\DISPLAY1"),
            (std::vector<std::u16string>{u"MONITOR\\SIM0001\\{d00d}", u"MONITOR\\QEL0001\\{c0ffee}"}));
  EXPECT_TRUE(MonitorIds(u"\\\\.\\DISPLAY2").empty());
  const auto cloned = Paths(kQdcOnlyActivePaths, &modes);
  ASSERT_EQ(cloned.size(), 2u);
  EXPECT_EQ(SourceNameOf(cloned[0]), u"\\\\.\\DISPLAY1");
  EXPECT_EQ(SourceNameOf(cloned[1]), u"\\\\.\\DISPLAY1");
  // The monitor keeps its device path when it moves to another source, so callers can follow it
  // through the change.
  EXPECT_EQ(MonitorPathOf(cloned[1]), MonitorPathOf(paths[1]));

  // Extend puts it back beside the primary.
  ASSERT_EQ(SetDisplayConfig(0, nullptr, 0, nullptr, kSdcApply | kSdcTopologyExtend), platform::ERROR_SUCCESS);
  EXPECT_EQ(TopologyId(), kTopologyExtend);
  DevMode dm;
  ASSERT_TRUE(EnumDisplaySettingsEx(u"\\\\.\\DISPLAY2", kEnumCurrentSettings, &dm));
  EXPECT_EQ(dm.x, 1920);
  EXPECT_EQ(dm.y, 0);
  EXPECT_EQ(MonitorIds(u"\\\\.\\DISPLAY1"), std::vector<std::u16string>{u"MONITOR\\SIM0001\\{d00d}"});
}

TEST_F(DisplayConfigTest, MonitorHardwareKeyTakesOnlyMonitorInterfacePaths) {
  // The key is built from the two parts between the # signs: the monitor's hardware id and its
  // instance.
  EXPECT_EQ(MonitorHardwareKey("\\\\?\\DISPLAY#QEL0001#1&0&UID2#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}"),
            "SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\QEL0001\\1&0&UID2\\Device Parameters");
  // Refused in turn: an empty path, another interface class, a missing instance part, a part that
  // would climb out of the key, a part with a separator inside it, and a device that is not a
  // display.
  for (const char* bad : {"", "\\\\?\\DISPLAY#QEL0001#1&0&UID2#{00000000-0000-0000-0000-000000000000}",
                          "\\\\?\\DISPLAY#QEL0001#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}",
                          "\\\\?\\DISPLAY#..#x#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}",
                          "\\\\?\\DISPLAY#a\\b#x#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}",
                          "\\\\?\\USB#QEL0001#x#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}"})
    EXPECT_EQ(MonitorHardwareKey(bad), "") << bad;
}

TEST_F(DisplayConfigTest, ModeChangesTestApplyAndStoreLikeTheSystem) {
  struct Case {
    const char* name;
    // A value counts only when its bit is set in the first member. The sizes given without the
    // frequency bit leave the rate at 0, and the current 60 Hz is kept.
    DevMode dm;
    uint32_t flags;
    int32_t code;
    Mode current;  // afterwards
    uint32_t orientation;
  };
  const Mode start{1920, 1080, 60};
  const uint32_t size = kDmPelsWidth | kDmPelsHeight;
  // A turned request is matched with width and height swapped back: 1080 x 1920 with orientation 1
  // fits the listed 1920 x 1080, while the same size without the orientation bit is a bad mode.
  // The test flag gives the same verdicts but leaves the display as it was.
  const Case cases[] = {
      {"test passes, changes nothing", {size | kDmDisplayFrequency, 0, 0, 0, 0, 1920, 1080, 0, 144}, kCdsTest, 0, start, 0},
      {"turned size fits a listed mode", {size | kDmDisplayOrientation, 0, 0, 1, 0, 1080, 1920, 0, 0}, kCdsTest, 0, start, 0},
      {"turned size without turning", {size, 0, 0, 0, 0, 1080, 1920, 0, 0}, kCdsTest, kDispChangeBadMode, start, 0},
      {"unlisted size", {size, 0, 0, 0, 0, 1024, 768, 0, 0}, kCdsTest, kDispChangeBadMode, start, 0},
      {"unlisted size applied", {size, 0, 0, 0, 0, 1024, 768, 0, 0}, kCdsUpdateRegistry, kDispChangeBadMode, start, 0},
      {"rate kept when offered", {size, 0, 0, 0, 0, 1280, 720, 0, 0}, kCdsUpdateRegistry, 0, {1280, 720, 60}, 0},
      {"turned and applied", {size | kDmDisplayOrientation, 0, 0, 3, 0, 1080, 1920, 0, 0}, kCdsUpdateRegistry, 0, start, 3},
      {"16-bit mode", {size | kDmBitsPerPel, 0, 0, 0, 16, 1920, 1080, 0, 0}, 0, 0, {1920, 1080, 60, 16}, 0},
      {"no-reset without registry", {size, 0, 0, 0, 0, 1280, 720, 0, 0}, kCdsNoReset, kDispChangeBadFlags, start, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a clean desktop, so settings stored by one row cannot satisfy the next.
    ResetDesktop();
    AddDisplay(ModesDisplay(), true);
    const std::u16string name = u"\\\\.\\DISPLAY1";
    EXPECT_EQ(ChangeDisplaySettingsEx(&name, &c.dm, c.flags), c.code);
    const Display d = Read().displays.at(0);
    EXPECT_EQ(d.mode, c.current);
    // The topology counts rotation from 1 and the settings call counts orientation from 0, so
    // orientation 3 is stored as rotation 4.
    EXPECT_EQ(d.rotation, c.orientation + 1);
    DevMode stored;
    ASSERT_TRUE(EnumDisplaySettingsEx(name, kEnumRegistrySettings, &stored));
    // Stored settings are compared only after a successful change that was to be stored. They hold
    // the size as requested: "turned and applied" stores a width of 1080 although the mode stays
    // 1920 wide.
    if (c.code == 0 && (c.flags & kCdsUpdateRegistry)) {
      EXPECT_EQ(stored.pelsWidth, c.dm.pelsWidth);
    }
  }
  const std::u16string unknown = u"\\\\.\\DISPLAY9";
  const DevMode any{kDmPosition};
  EXPECT_EQ(ChangeDisplaySettingsEx(&unknown, &any, 0), kDispChangeBadParam);
}

TEST_F(DisplayConfigTest, AWalkOverTheModesReadsTheListOnceAtIndexZero) {
  AddDisplay(ModesDisplay(), true);
  const std::u16string name = u"\\\\.\\DISPLAY1";
  // Reads from index 0 until the call fails, as an ordinary caller does.
  const auto walk = [&] {
    std::vector<uint32_t> rates;
    DevMode dm;
    for (uint32_t i = 0; EnumDisplaySettingsEx(name, i, &dm); ++i) rates.push_back(dm.displayFrequency);
    return rates;
  };
  EXPECT_EQ(walk(), (std::vector<uint32_t>{60, 144, 60, 60, 60}));

  DevMode dm;
  ASSERT_TRUE(EnumDisplaySettingsEx(name, 0, &dm));
  // The list changes in the middle of a walk: its later indices still come from the first read.
  Display d = Read().displays.at(0);
  // A list of one mode, shorter than the position the walk is about to ask for, so an answer at
  // index 1 can only come from the earlier read.
  d.modes = {{800, 600, 75}};
  ASSERT_TRUE(UpdateDisplay(d));
  ASSERT_TRUE(EnumDisplaySettingsEx(name, 1, &dm));
  EXPECT_EQ(dm.displayFrequency, 144u);
  ASSERT_TRUE(EnumDisplaySettingsEx(name, 4, &dm));
  // The old list had five modes, so index 5 ends the walk.
  EXPECT_FALSE(EnumDisplaySettingsEx(name, 5, &dm));
  // Current settings are read afresh; a new walk sees the new list.
  ASSERT_TRUE(EnumDisplaySettingsEx(name, kEnumCurrentSettings, &dm));
  EXPECT_EQ(walk(), (std::vector<uint32_t>{75}));
  // An index above 0 is not answered for another name out of the list last read for DISPLAY1.
  EXPECT_FALSE(EnumDisplaySettingsEx(u"\\\\.\\DISPLAY9", 1, &dm));
}

TEST_F(DisplayConfigTest, NoResetPositionsWaitForTheFinalCallAndRefusalsAreInjectable) {
  AddDisplay(RealDisplay(true), true);
  AddDisplay(VirtualDisplay(1920, 1080));
  const std::u16string first = u"\\\\.\\DISPLAY1", second = u"\\\\.\\DISPLAY2";
  const uint64_t before = Read().configChanges;
  DevMode dm{kDmPosition, 0, 1080};
  // The position is only stored by this call, which lets a caller place several displays before
  // any of them moves. The call with null for both name and settings then applies what was stored.
  EXPECT_EQ(ChangeDisplaySettingsEx(&second, &dm, kCdsUpdateRegistry | kCdsNoReset), 0);
  EXPECT_EQ(Read().displays[1].x, 1920);
  EXPECT_EQ(ChangeDisplaySettingsEx(nullptr, nullptr, 0), 0);
  EXPECT_EQ(Read().displays[1].x, 0);
  EXPECT_EQ(Read().displays[1].y, 1080);
  EXPECT_GT(Read().configChanges, before);

  Faults f;
  // The results are set per device name, so refusing the first display leaves the second alone.
  f.positionResult[Read().displays[0].deviceName] = kDispChangeFailed;
  f.testResult[Read().displays[0].deviceName] = kDispChangeBadMode;
  SetFaults(f);
  dm = {kDmPosition, -1920, 0};
  EXPECT_EQ(ChangeDisplaySettingsEx(&first, &dm, kCdsUpdateRegistry | kCdsNoReset), kDispChangeFailed);
  // The final call succeeds but has nothing to apply for this display, because the refused
  // position was not stored; x stays 0.
  EXPECT_EQ(ChangeDisplaySettingsEx(nullptr, nullptr, 0), 0);
  EXPECT_EQ(Read().displays[0].x, 0);
  // The size equals the current mode, so the refusal can only come from the injected result.
  DevMode same{kDmPelsWidth | kDmPelsHeight, 0, 0, 0, 0, 1920, 1080};
  EXPECT_EQ(ChangeDisplaySettingsEx(&first, &same, kCdsTest), kDispChangeBadMode);
}

TEST_F(DisplayConfigTest, InjectedPathQueryFailuresCountOff) {
  AddDisplay(RealDisplay(true), true);
  Faults f;
  f.failingPathQueries = 2;
  SetFaults(f);
  // These are capacities, larger than one display needs. The query that succeeds brings np down to
  // the single path it wrote.
  uint32_t np = 4, nm = 8;
  std::vector<PathInfo> paths(np);
  std::vector<ModeInfo> modes(nm);
  EXPECT_EQ(QueryDisplayConfig(kQdcOnlyActivePaths, &np, paths.data(), &nm, modes.data(), nullptr), platform::ERROR_GEN_FAILURE);
  EXPECT_EQ(QueryDisplayConfig(kQdcOnlyActivePaths, &np, paths.data(), &nm, modes.data(), nullptr), platform::ERROR_GEN_FAILURE);
  EXPECT_EQ(QueryDisplayConfig(kQdcOnlyActivePaths, &np, paths.data(), &nm, modes.data(), nullptr), platform::ERROR_SUCCESS);
  EXPECT_EQ(np, 1u);
  // Room for no path at all is reported as too small a buffer, apart from the injected failures,
  // which are used up by now.
  uint32_t small = 0;
  EXPECT_EQ(QueryDisplayConfig(kQdcOnlyActivePaths, &small, paths.data(), &nm, modes.data(), nullptr),
            platform::ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(DisplayConfigTest, ScaleStepsFollowTheModeUnlessSetAndRefuseStepsBeyondThem) {
  struct Case {
    uint32_t w, h;
    int32_t recommendedPercent, highestPercent;
  };
  for (const Case& c : {Case{1366, 768, 100, 125}, Case{1920, 1080, 100, 175}, Case{2560, 1440, 125, 225},
                        Case{3840, 2160, 150, 350}, Case{5120, 2880, 200, 450}}) {
    Display d;
    d.mode = {c.w, c.h, 60};
    const DpiSteps s = DisplayDpiSteps(d);
    // recommended is an index into kScaleSteps, and highest counts steps up from it, so the two
    // are added to find the top. At 1920 x 1080 the range runs from 100 to 175 percent.
    EXPECT_EQ(kScaleSteps[s.recommended], c.recommendedPercent) << c.w;
    EXPECT_EQ(kScaleSteps[s.recommended + s.highest], c.highestPercent) << c.w;
    EXPECT_EQ(s.current, 0);
  }

  AddDisplay(RealDisplay(true), true);
  // Laid out as the query expects: a header of 20 bytes and three 32-bit values make the 32 given
  // as its size. The setter below has one value, hence 24.
  struct Packet {
    DeviceInfoHeader header;
    int32_t value[3];
  } q{{kDeviceInfoGetDpiScale, 32, ToLuid(Read().displays[0].adapterLuid), 0}, {}};
  struct Set {
    DeviceInfoHeader header;
    int32_t step;
  } set{{kDeviceInfoSetDpiScale, 24, q.header.adapterId, 0}, 4};
  // Step 4 lies beyond the highest step of this display, which is 3 as the query below shows, so
  // the call is refused and not cut down to fit.
  EXPECT_EQ(DisplayConfigSetDeviceInfo(&set.header), platform::ERROR_INVALID_PARAMETER);
  set.step = 2;
  EXPECT_EQ(DisplayConfigSetDeviceInfo(&set.header), platform::ERROR_SUCCESS);
  ASSERT_EQ(DisplayConfigGetDeviceInfo(&q.header), platform::ERROR_SUCCESS);
  // The three values are the lowest, current and highest step, counted from the recommended one.
  // The recommended scale is already the lowest here, so the first is 0.
  EXPECT_EQ(q.value[0], 0);
  EXPECT_EQ(q.value[1], 2);
  EXPECT_EQ(q.value[2], 3);
}

TEST_F(DisplayConfigTest, DesktopActivityIsNoDisplayChangeAndChangesWakeOtherProcesses) {
  AddDisplay(RealDisplay(true), true);
  // Taken before the fork, so a change the child makes before the parent starts to wait still
  // differs from it.
  const uint64_t since = Read().configChanges;
  SetDesktopStill(true);
  RequestRedraw();
  // Activity such as a redraw raises the generation, but this separate count must stand still, or
  // whoever waits for display changes would wake at each frame asked for.
  EXPECT_EQ(Read().configChanges, since);

  const pid_t child = ::fork();
  if (child == 0) {
    const std::u16string name = u"\\\\.\\DISPLAY1";
    DevMode dm{kDmPosition, 0, 0};
    dm.x = 5;
    ::_exit(ChangeDisplaySettingsEx(&name, &dm, kCdsUpdateRegistry) == 0 ? 0 : 1);
  }
  // Returning the same count would mean that the limit passed with no change seen.
  EXPECT_NE(WaitForConfigChange(since, 20000), since);
  int status = 0;
  // The child is reaped before the position is read, so its call has finished and its exit code
  // tells whether the change was accepted.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Read().displays[0].x, 5);
}

}  // namespace
