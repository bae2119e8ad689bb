// The display manager sees the display driver's monitor as the system runs it: the driver
// host program plugs the virtual monitor, and the plugin in this process lists it, reads its
// EDID from the registry and changes its mode.
#include <gtest/gtest.h>

#include <optional>

#include "engine/app_channel.h"
#include "host/display/display_manager_plugin.h"
#include "platform/devices/device_io.h"
#include "platform/devices/vdd_interface.h"
#include "platform/display/topology.h"
#include "tests/support/child_process.h"
#include "tests/support/display_driver_fixture.h"
#include "tests/support/qt_app.h"

namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

bool Plug() {
  auto list = platform::ListDeviceInterfaces(platform::vdd::kInterfaceGuid);
  if (list.empty()) return false;
  int error = 0;
  auto h = platform::OpenDevice(list.front(), &error);
  uint32_t got = 0;
  return h && platform::DeviceIoControl(*h, platform::vdd::kIoctlPlug, nullptr, 0, nullptr, 0, &got, &error);
}

class VirtualMonitorTest : public DisplayDriverTest {
 protected:
  engine::MethodReply Call(engine::AppChannel& ch, const std::string& method, EncodableValue args = {}) {
    std::optional<engine::MethodReply> out;
    ch.invoke(method, std::move(args), [&](engine::MethodReply r) { out = std::move(r); });
    EXPECT_TRUE(testing_support::runUntil([&] { return out.has_value(); }));
    return out.value_or(engine::MethodReply{});
  }

  // The virtual display's map in the plugin's list, if listed.
  std::optional<EncodableMap> Virtual(engine::AppChannel& ch) {
    auto r = Call(ch, "listDisplays");
    if (const auto* list = r.value.get_if<EncodableList>())
      for (const auto& v : *list)
        if (const auto* m = engine::AsMap(v); m && engine::GetBool(*m, "isVirtual") == true) return *m;
    return std::nullopt;
  }
};

TEST_F(VirtualMonitorTest, ThePluggedMonitorIsListedWithItsEdidAndTakesAModeFromItsList) {
  testing_support::qtApp();
  engine::Engine engine(engine::Project::FromDataFolder("/nonexistent"));
  host::DisplayManagerPlugin::Register(engine.GetRegistrarForPlugin("DisplayManagerPlugin"));
  engine::AppChannel ch(engine.messenger(), "com.qel/display_manager");

  ASSERT_TRUE(Plug());
  ASSERT_TRUE(testing_support::WaitFor(
      [] {
        for (const auto& d : platform::display::Read().displays)
          if (d.virtualMonitor) return true;
        return false;
      },
      10000));
  auto virt = Virtual(ch);
  ASSERT_TRUE(virt);
  const std::string name = *engine::GetString(*virt, "gdiName");
  EXPECT_EQ(engine::GetString(*virt, "adapterString"), "QEL Virtual Display");
  const auto* edid = engine::GetBytes(*virt, "edid");
  ASSERT_TRUE(edid);
  EXPECT_GE(edid->size(), 128u);
  EXPECT_EQ(platform::display::EdidManufacturer(*edid), "QEL");
  EXPECT_TRUE(engine::Find(*virt, "ccd"));

  // A listed mode other than the current one.
  auto modes = Call(ch, "getModes", EncodableMap{{EncodableValue("gdiName"), EncodableValue(name)}});
  ASSERT_TRUE(modes.ok());
  std::optional<EncodableMap> other;
  for (const auto& v : *modes.value.get_if<EncodableList>()) {
    const auto& m = *engine::AsMap(v);
    if (engine::GetInt(m, "width") != engine::GetInt(*virt, "width") ||
        engine::GetInt(m, "height") != engine::GetInt(*virt, "height"))
      other = m;
  }
  ASSERT_TRUE(other) << "the virtual monitor offers one mode only";
  auto r = Call(ch, "setMode",
                EncodableMap{{EncodableValue("gdiName"), EncodableValue(name)},
                             {EncodableValue("width"), *engine::Find(*other, "width")},
                             {EncodableValue("height"), *engine::Find(*other, "height")},
                             {EncodableValue("refreshHz"), *engine::Find(*other, "refreshHz")}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(engine::GetBool(*engine::AsMap(r.value), "success"), true);
  virt = Virtual(ch);
  ASSERT_TRUE(virt);
  EXPECT_EQ(engine::GetInt(*virt, "width"), engine::GetInt(*other, "width"));
  EXPECT_EQ(engine::GetInt(*virt, "height"), engine::GetInt(*other, "height"));
  EXPECT_EQ(engine::GetInt(*virt, "refreshHz"), engine::GetInt(*other, "refreshHz"));
}

}  // namespace
