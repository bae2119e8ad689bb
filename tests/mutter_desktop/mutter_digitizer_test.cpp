// The virtual HID device's reports on a GNOME desktop with no seat: a remote-desktop session of
// their own is made once the tablet's monitor is there, before any report, and the first report
// lands on that monitor where it was.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/desktop/pointer/mutter_input.h"
#include "platform/display/desktop_backend.h"
#include "platform/display/mutter/mutter_desktop.h"
#include "platform/display/mutter/mutter_topology.h"
#include "platform/display/mutter/virtual_monitor.h"
#include "tests/support/child_process.h"
#include "tests/support/private_mutter.h"
#include "tests/support/temp_env.h"

namespace platform::display::mutter {
namespace {

namespace input = platform::desktop::mutter_input;

std::vector<uint8_t> PenHover(uint16_t x, uint16_t y) {
  std::vector<uint8_t> r(12, 0);
  r[0] = 2;
  r[1] = 0x10;  // in range
  r[2] = uint8_t(x), r[3] = uint8_t(x >> 8), r[4] = uint8_t(y), r[5] = uint8_t(y >> 8);
  return r;
}

class MutterDigitizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!gnome_.Start(&why, {"1280x720"})) {
      if (gnome_.missing()) GTEST_SKIP() << why;
      FAIL() << why;
    }
    env_.Set("DBUS_SESSION_BUS_ADDRESS", gnome_.busAddress().c_str());
    env_.Set("XDG_RUNTIME_DIR", gnome_.runtimeDir().c_str());
    env_.Set("QEL_DESKTOP", "mutter");
    ResetDesktopBackendForTest();
    ASSERT_EQ(DesktopBackend(), Desktop::Mutter) << DesktopUnavailableReason();
  }
  void TearDown() override {
    digitizer_.reset();
    if (!name_.empty()) RemoveDisplay(name_);
    ResetDesktopBackendForTest();
    gnome_.Stop();
  }

  // The tablet's monitor, as the display driver makes it.
  void Plug() {
    Display d;
    d.adapterId = "ROOT\\QELVDD\\0000";
    d.monitorId = "MONITOR\\QEL0001\\{B2C3D4E5-F6A7-4890-8B1C-2D3E4F5A6B7C}";
    d.friendlyName = "QEL";
    d.mode = {1280, 800, 60};
    d.modes = {d.mode};
    d.virtualMonitor = true;
    d.ownerPid = static_cast<uint32_t>(::getpid());
    name_ = platform::display::AddDisplay(d);
    ASSERT_FALSE(name_.empty()) << LastError() << "\n" << gnome_.Log();
    for (const Display& shown : Read().displays)
      if (shown.deviceName == name_) vm_ = OwnedMonitor(shown);
    ASSERT_TRUE(vm_);
  }

  testing_support::TempEnv tmp_;
  testing_support::PrivateMutter gnome_;
  testing_support::EnvGuard env_;
  std::atomic<int> servingSaid_{0};
  std::unique_ptr<input::Digitizer> digitizer_;
  std::string name_;
  std::shared_ptr<VirtualMonitor> vm_;
};

TEST_F(MutterDigitizerTest, TheSessionIsReadyBeforeTheFirstReportWhichLandsOnTheTabletsMonitor) {
  digitizer_ = std::make_unique<input::Digitizer>([this](bool serving) {
    if (serving) ++servingSaid_;
  });
  // No monitor to serve yet: no session.
  EXPECT_FALSE(testing_support::WaitFor([&] { return digitizer_->injector().Serving(); }, 1000));
  Plug();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(testing_support::WaitFor([&] { return digitizer_->injector().Serving(); }, 15000)) << gnome_.Log();
  EXPECT_EQ(servingSaid_.load(), 1);
  EXPECT_EQ(digitizer_->injector().counts().taken, 0u) << "made before any report";
  // Its stream carries the cursor once mutter painted it.
  ASSERT_TRUE(testing_support::WaitFor([&] { return vm_->FrameSequence() > 0; }, 15000)) << gnome_.Log();

  // One report, sent once: the pen hovers in the middle, then at a corner.
  const auto at = [&](uint16_t x, uint16_t y, int32_t px, int32_t py) {
    const auto r = PenHover(x, y);
    digitizer_->Report(r.data(), r.size());
    return testing_support::WaitFor(
        [&] {
          const StreamCursor c = vm_->Cursor();
          return c.visible && c.x == px && c.y == py;
        },
        10000);
  };
  EXPECT_TRUE(at(16384, 16384, 640, 400)) << vm_->Cursor().x << "," << vm_->Cursor().y;
  EXPECT_TRUE(at(32767, 0, 1279, 0)) << vm_->Cursor().x << "," << vm_->Cursor().y;
  EXPECT_TRUE(digitizer_->injector().Flush(5000));
  const auto counts = digitizer_->injector().counts();
  EXPECT_EQ(counts.failed, 0u);
  EXPECT_EQ(counts.sessions, 1u);

  // The monitor gone: the session stops serving.
  ASSERT_TRUE(RemoveDisplay(name_)) << LastError();
  name_.clear();
  vm_.reset();
  EXPECT_TRUE(testing_support::WaitFor([&] { return !digitizer_->injector().Serving(); }, 15000));
}

// On a seat the kernel's HID device serves: GNOME's settings bind it to the tablet's monitor by
// the device's vendor and product, while the monitor is there; the key is reset at the end.
TEST_F(MutterDigitizerTest, TheKernelDeviceIsBoundToTheTabletsMonitorThroughGnomesSettings) {
  env_.Set("GSETTINGS_BACKEND", "memory");
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.peripherals.touchscreen", TRUE) : nullptr;
  if (!schema) GTEST_SKIP() << "GNOME's peripherals settings are not installed";
  g_settings_schema_unref(schema);
  const std::string path = input::OutputBinding::PathOf("touchscreens", 0x1234, 0xabcd);
  EXPECT_EQ(path, "/org/gnome/desktop/peripherals/touchscreens/1234:abcd/");
  GSettings* touch = g_settings_new_with_path("org.gnome.desktop.peripherals.touchscreen", path.c_str());
  GSettings* tablet = g_settings_new_with_path("org.gnome.desktop.peripherals.tablet",
                                               input::OutputBinding::PathOf("tablets", 0x1234, 0xabcd).c_str());
  const auto output = [](GSettings* s) {
    std::vector<std::string> out;
    gchar** v = g_settings_get_strv(s, "output");
    for (gchar** p = v; p && *p; ++p) out.push_back(*p);
    g_strfreev(v);
    return out;
  };
  const std::vector<std::string> unset = output(touch);

  Plug();
  if (HasFatalFailure()) return;
  std::string why;
  const auto state = CurrentState(&why);
  ASSERT_TRUE(state) << why;
  const Monitor* m = state->FindMonitor(vm_->Connector());
  ASSERT_NE(m, nullptr);
  const std::vector<std::string> want = {m->id.vendor, m->id.product, m->id.serial};
  {
    input::OutputBinding binding(0x1234, 0xabcd);
    EXPECT_TRUE(testing_support::WaitFor([&] { return output(touch) == want && output(tablet) == want; }, 10000))
        << (output(touch).empty() ? "unset" : output(touch)[0]);
  }
  EXPECT_EQ(output(touch), unset);
  EXPECT_EQ(output(tablet), unset);
  g_object_unref(touch);
  g_object_unref(tablet);
}

}  // namespace
}  // namespace platform::display::mutter
