// Finding the virtual monitor's display and its display path on the stand-in desktop.
#include <gtest/gtest.h>

#include "host/cast/gpu/convert/advanced_colour.h"
#include "platform/display/topology.h"
#include "tests/support/temp_root.h"

namespace {

using namespace platform::display;

// The mode list holds just the current mode. With every screen 1920 wide, x values of 0 and 1920
// place two of them side by side.
Display Screen(const char* adapterId, const char* monitorId, uint64_t luid, int32_t x, bool primary) {
  Display d;
  d.adapterId = adapterId;
  d.monitorId = monitorId;
  d.adapterLuid = luid;
  d.x = x;
  d.mode = {1920, 1080, 60};
  d.modes = {d.mode};
  d.primary = primary;
  return d;
}

// Widens char by char without decoding, so it is right for ASCII names only.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

using VirtualMonitorTest = TempRootTest;

// The cases show that letter case does not matter, that the mark counts without the digits after
// it, and that its letters must be adjacent.
TEST(VirtualMonitorIdTest, UpperCasedIdContainsTheMark) {
  const struct {
    const char16_t* id;
    bool virt;
  } cases[] = {{u"MONITOR\\QEL0001\\{c0ffee}", true}, {u"monitor\\qel0001\\x", true}, {u"MONITOR\\QeL", true},
               {u"MONITOR\\SIM0001\\{d00d}", false}, {u"", false}, {u"Q-E-L", false}};
  for (const auto& c : cases) EXPECT_EQ(host::IsVirtualMonitorId(c.id), c.virt) << std::string(c.id, c.id + 3);
}

TEST_F(VirtualMonitorTest, FindsTheVirtualDisplayAndItsPath) {
  // With no display added yet the answer is an empty name, not an error; a physical display alone
  // must not change that.
  EXPECT_EQ(host::FindVirtualMonitorGdiName(), u"");
  const std::string real = AddDisplay(Screen("PCI\\VEN_1234", "MONITOR\\SIM0001\\{d00d}", 7, 0, true), true);
  EXPECT_EQ(host::FindVirtualMonitorGdiName(), u"");
  // The monitor id is in lower case here, so the search through real displays has to ignore case
  // too.
  const std::string virt = AddDisplay(Screen("ROOT\\QELVDD\\0000", "MONITOR\\qel0001\\{c0ffee}", 9, 1920, false));
  EXPECT_EQ(host::FindVirtualMonitorGdiName(), Wide(virt));

  for (const std::string& name : {real, virt}) {
    auto path = host::FindDisplayPath(Wide(name));
    ASSERT_TRUE(path.has_value()) << name;
    SourceDeviceName n;
    // Asks for the source name using the ids from the path just found. Getting the same name back
    // proves that the path belongs to this display and not to the other one.
    n.header = {kDeviceInfoGetSourceName, sizeof n, path->sourceInfo.adapterId, path->sourceInfo.id};
    ASSERT_EQ(DisplayConfigGetDeviceInfo(&n.header), 0);
    EXPECT_EQ(std::u16string(n.viewGdiDeviceName), Wide(name));
  }
  // The name is compared exactly, case included.
  std::string lower = virt;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_FALSE(host::FindDisplayPath(Wide(lower)).has_value());
  EXPECT_FALSE(host::FindDisplayPath(u"\\\\.\\DISPLAY99").has_value());

  // A virtual display that is not on the desktop is not taken.
  ChangeTopology([&](Topology& t) {
    // The display stays in the topology and only turns inactive, so both lookups must check the
    // active state rather than mere presence.
    for (Display& d : t.displays)
      if (d.deviceName == virt) d.active = false;
    return true;
  });
  EXPECT_EQ(host::FindVirtualMonitorGdiName(), u"");
  EXPECT_FALSE(host::FindDisplayPath(Wide(virt)).has_value());
}

}  // namespace
