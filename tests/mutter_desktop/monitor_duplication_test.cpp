// Desktop duplication of one of mutter's own monitors on a private headless mutter: the pictures
// are what a window paints there, the pointer is where the remote-desktop input put it (from the
// stream's cursor metadata, never drawn into the pictures), and the screen-cast session lasts as
// long as the duplication; a display that moved loses it, and a session mutter ended is made again.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "platform/desktop/pointer/mutter_input.h"
#include "platform/display/desktop_backend.h"
#include "platform/display/mutter/mutter_topology.h"
#include "platform/display/mutter/session_bus.h"
#include "platform/display/output_duplication.h"
#include "tests/support/child_process.h"
#include "tests/support/frame_pixels.h"
#include "tests/support/gtk_probe.h"
#include "tests/support/private_mutter.h"
#include "tests/support/temp_env.h"

namespace platform::display {
namespace {

namespace fs = std::filesystem;
namespace desk = platform::desktop;
using testing_support::PixelIs;

constexpr uint32_t kColour = 0x20c040;

// The screen-cast sessions mutter has now (their object paths).
std::set<std::string> Sessions() {
  std::set<std::string> out;
  std::string why;
  GVariant* r = mutter::Call(mutter::kScreenCastName, "/org/gnome/Mutter/ScreenCast/Session",
                             "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)", &why, 2000);
  if (!r) return out;
  const gchar* xml = nullptr;
  g_variant_get(r, "(&s)", &xml);
  if (GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr)) {
    for (GDBusNodeInfo** n = info->nodes; n && *n; ++n)
      out.insert(std::string("/org/gnome/Mutter/ScreenCast/Session/") + (*n)->path);
    g_dbus_node_info_unref(info);
  }
  g_variant_unref(r);
  return out;
}

class MutterDuplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!gnome_.Start(&why, {"1920x1080", "1280x720"})) {
      if (gnome_.missing()) GTEST_SKIP() << why;
      FAIL() << why;
    }
    env_.Set("DBUS_SESSION_BUS_ADDRESS", gnome_.busAddress().c_str());
    env_.Set("XDG_RUNTIME_DIR", gnome_.runtimeDir().c_str());
    env_.Set("QEL_DESKTOP", "mutter");
    ResetDesktopBackendForTest();
    ASSERT_EQ(DesktopBackend(), Desktop::Mutter) << DesktopUnavailableReason();
    const Topology t = Read();
    ASSERT_EQ(t.displays.size(), 2u) << LastError();
    ASSERT_EQ(gpu::CreateDevice(t.displays[0].adapterLuid, 0, &device_), S_OK);
  }
  void TearDown() override {
    if (probe_.running()) {
      probe_.Stop();
      if (HasFailure()) std::cerr << "window's output:\n" << probe_.Out() << probe_.Err();
    }
    if (HasFailure()) std::cerr << "GNOME desktop log:\n" << gnome_.Log();
    desk::mutter_input::Reset();
    ResetDesktopBackendForTest();
    gnome_.Stop();
  }

  // A window of kColour fullscreen on the monitor of connector; true once it is its size.
  bool OpenWindow(const std::string& connector, int width, int height) {
    if (!probe_.Start(gnome_, connector, "20c040", tmp_.dir() / "window")) return false;
    const std::string size = testing_support::GtkProbe::SizeLine(width, height);
    return testing_support::WaitFor([&] { return probe_.Out().find(size) != std::string::npos; }, 30000);
  }

  std::string Connector(const std::string& deviceName) {
    std::string why;
    const auto s = mutter::CurrentState(&why);
    return s ? mutter::ConnectorOf(*s, deviceName) : std::string();
  }

  // Acquires until a picture whose middle is the window's colour comes (then given to check).
  static bool PictureOfTheWindow(OutputDuplication& dup,
                                 const std::function<void(const std::shared_ptr<gpu::Texture2D>&)>& check) {
    const DuplicationDesc desc = dup.GetDesc();
    bool shown = false;
    testing_support::WaitFor(
        [&] {
          FrameInfo info;
          std::shared_ptr<gpu::Texture2D> frame;
          if (dup.AcquireNextFrame(100, &info, &frame) != S_OK) return false;
          shown = info.lastPresentTime && PixelIs(frame, int(desc.width / 2), int(desc.height / 2), kColour);
          if (shown && check) check(frame);
          dup.ReleaseFrame();
          return shown;
        },
        15000);
    return shown;
  }

  testing_support::TempEnv tmp_;
  testing_support::PrivateMutter gnome_;
  testing_support::EnvGuard env_;
  std::shared_ptr<gpu::Device> device_;
  testing_support::GtkProbe probe_;
};

TEST_F(MutterDuplicationTest, ShowsTheWindowAndThePointerOfTheMonitorAndItsSessionEndsWithIt) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3 for the GTK window";
  const std::string connector = Connector("\\\\.\\DISPLAY1");
  ASSERT_FALSE(connector.empty());
  // The pointer waits on the other monitor while the window opens.
  std::string why;
  for (int i = 0; i < 3; ++i) desk::mutter_input::MoveTo(1920 + 300, 200, &why);
  ASSERT_TRUE(OpenWindow(connector, 1920, 1080));

  const std::set<std::string> before = Sessions();
  std::unique_ptr<OutputDuplication> dup;
  ASSERT_EQ(DuplicateOutput(device_, u"\\\\.\\DISPLAY1", nullptr, &dup), S_OK);
  std::vector<std::string> added;
  for (const auto& s : Sessions())
    if (!before.count(s)) added.push_back(s);
  ASSERT_EQ(added.size(), 1u) << "the duplication's screen cast";
  const DuplicationDesc desc = dup->GetDesc();
  EXPECT_EQ(desc.width, 1920u);
  EXPECT_EQ(desc.height, 1080u);
  EXPECT_TRUE(PictureOfTheWindow(*dup, nullptr)) << "no picture of the window";

  // The pointer moved by a remote-desktop session: the duplication reports where it went on its
  // monitor, its shape, and that it is not there once it is on the other monitor.
  bool shape = false;
  const auto pointerAt = [&](int32_t x, int32_t y, bool visible) {
    PointerPosition got;
    bool aside = false;
    const bool there = testing_support::WaitFor(
        [&] {
          // Until its shape came, the pointer steps a pixel aside and back: mutter sends the
          // bitmap with a move, and a busy mutter may have dropped the buffer that carried it.
          desk::mutter_input::MoveTo(aside ? x + 1 : x, y, &why);
          aside = !aside && visible && !shape;
          FrameInfo info;
          std::shared_ptr<gpu::Texture2D> frame;
          if (dup->AcquireNextFrame(100, &info, &frame) != S_OK) return false;
          if (info.pointerShapeBufferSize) {
            std::vector<uint8_t> bits(info.pointerShapeBufferSize);
            uint32_t n = 0;
            PointerShapeInfo si;
            shape = shape || (dup->GetFramePointerShape(uint32_t(bits.size()), bits.data(), &n, &si) == S_OK &&
                              si.width > 0 && si.height > 0 && n == si.pitch * si.height);
          }
          if (info.lastMouseUpdateTime) got = info.pointerPosition;
          dup->ReleaseFrame();
          return got.visible == visible && (!visible || (got.x == x && got.y == y && shape));
        },
        15000);
    return there ? ::testing::AssertionSuccess()
                 : ::testing::AssertionFailure() << "pointer at " << got.x << "," << got.y
                                                 << (got.visible ? "" : " (hidden)") << ", not " << x << "," << y
                                                 << (shape ? "" : "; no pointer shape");
  };
  EXPECT_TRUE(pointerAt(500, 400, true));
  EXPECT_TRUE(pointerAt(1200, 700, true));

  // The end of the duplication ends its session.
  dup.reset();
  EXPECT_TRUE(testing_support::WaitFor([&] { return !Sessions().count(added[0]); }, 10000)) << added[0];

  // A duplication that starts with the pointer on the monitor: its picture has no pointer drawn in.
  ASSERT_EQ(DuplicateOutput(device_, u"\\\\.\\DISPLAY1", nullptr, &dup), S_OK);
  const auto noPointer = [&](const std::shared_ptr<gpu::Texture2D>& frame) {
    for (int d = 1; d < 10; ++d) EXPECT_TRUE(PixelIs(frame, 1200 + 1, 700 + d, kColour));
  };
  EXPECT_TRUE(PictureOfTheWindow(*dup, noPointer)) << "no picture of the window";
  EXPECT_TRUE(pointerAt(1920 + 300, 200, false));
  // The pointer's bitmap came with its metadata (at a stream's start or a change of the pointer).
  EXPECT_TRUE(shape) << "no pointer shape";
  dup.reset();
  EXPECT_TRUE(testing_support::WaitFor([&] { return Sessions() == before; }, 10000));
}

// The duplication is lost when its display moves; one made again records the monitor anew, and a
// session mutter ended is made again while the duplication lasts.
TEST_F(MutterDuplicationTest, LostWhenTheDisplayMovesAndRecordedAgainWhenMutterEndsTheSession) {
  const std::set<std::string> before = Sessions();
  std::unique_ptr<OutputDuplication> dup;
  ASSERT_EQ(DuplicateOutput(device_, u"\\\\.\\DISPLAY2", nullptr, &dup), S_OK);
  FrameInfo info;
  std::shared_ptr<gpu::Texture2D> frame;
  ASSERT_EQ(dup->AcquireNextFrame(5000, &info, &frame), S_OK);
  dup->ReleaseFrame();
  std::set<std::string> during = Sessions();
  ASSERT_EQ(during.size(), before.size() + 1);

  // mutter ends the session (as when the monitor goes): a new one comes and the duplication goes on.
  std::string why;
  std::string first;
  for (const auto& s : during)
    if (!before.count(s)) first = s;
  GVariant* r = mutter::Call(mutter::kScreenCastName, first.c_str(), "org.gnome.Mutter.ScreenCast.Session", "Stop",
                             nullptr, nullptr, &why);
  ASSERT_TRUE(r) << why;
  g_variant_unref(r);
  std::string second;
  EXPECT_TRUE(testing_support::WaitFor(
      [&] {
        HResult hr = dup->AcquireNextFrame(50, &info, &frame);
        if (hr == S_OK) dup->ReleaseFrame();
        if (hr != S_OK && hr != DXGI_ERROR_WAIT_TIMEOUT) return true;
        for (const auto& s : Sessions())
          if (!before.count(s) && s != first) second = s;
        return !second.empty();
      },
      10000));
  ASSERT_FALSE(second.empty()) << "no new session";
  EXPECT_FALSE(Sessions().count(first));

  // The display moves left of the first: the duplication is lost, and its end ends the session.
  Topology t = Read();
  ASSERT_EQ(t.displays.size(), 2u);
  Display moved = t.displays[1];
  moved.x = -1280;
  ASSERT_TRUE(UpdateDisplay(moved)) << LastError();
  HResult hr = S_OK;
  testing_support::WaitFor(
      [&] {
        hr = dup->AcquireNextFrame(50, &info, &frame);
        if (hr == S_OK) dup->ReleaseFrame();
        return hr == DXGI_ERROR_ACCESS_LOST;
      },
      5000);
  EXPECT_EQ(hr, DXGI_ERROR_ACCESS_LOST);
  dup.reset();
  EXPECT_TRUE(testing_support::WaitFor([&] { return Sessions() == before; }, 10000));

  // A new duplication of it records it again.
  ASSERT_EQ(DuplicateOutput(device_, u"\\\\.\\DISPLAY2", nullptr, &dup), S_OK);
  EXPECT_EQ(dup->AcquireNextFrame(5000, &info, &frame), S_OK);
  dup->ReleaseFrame();
  EXPECT_EQ(Sessions().size(), before.size() + 1);
  dup.reset();
  EXPECT_TRUE(testing_support::WaitFor([&] { return Sessions() == before; }, 10000));
}

}  // namespace
}  // namespace platform::display
