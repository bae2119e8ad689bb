// The display manager sees the display driver's monitor as the system runs it: the driver
// host program plugs the virtual monitor, and the plugin in this process lists it, reads its
// EDID from the registry and changes its mode.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "engine/app_channel.h"
#include "host/display/display_manager_plugin.h"
#include "platform/devices/device_io.h"
#include "platform/devices/vdd_interface.h"
#include "platform/display/topology.h"
#include "platform/gpu/device.h"
#include "tests/support/child_process.h"
#include "tests/support/display_driver_fixture.h"
#include "tests/support/qt_app.h"

namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

// One request to the display driver; false when it fails.
bool Request(uint32_t code, const void* in, uint32_t inLen, void* out = nullptr, uint32_t outCap = 0) {
  // The device is looked up and opened afresh for each request, so callers keep no handle between
  // requests. An empty list means that no driver is offering the interface at the moment.
  auto list = platform::ListDeviceInterfaces(platform::vdd::kInterfaceGuid);
  if (list.empty()) return false;
  int error = 0;
  auto h = platform::OpenDevice(list.front(), &error);
  uint32_t got = 0;
  // A reply of any other length than the caller's buffer counts as a failure, so a partly filled
  // struct is not mistaken for an answer. Requests without output pass because got and outCap are
  // both 0.
  return h && platform::DeviceIoControl(*h, code, in, inLen, out, outCap, &got, &error) && got == outCap;
}

bool Plug() { return Request(platform::vdd::kIoctlPlug, nullptr, 0); }

// Reads the virtual monitor's frames through the driver's capture texture.
struct FrameReader {
  std::shared_ptr<platform::gpu::Device> device;
  // shared is the driver's own texture, opened by name; staging is a private copy that the CPU can
  // map. CopyResource needs both on the same device.
  std::shared_ptr<platform::gpu::Texture2D> shared, staging;

  // Must return true before Next is called, since Next uses both textures unchecked.
  bool Open(const platform::vdd::VddCaptureInfo& c) {
    namespace gpu = platform::gpu;
    // The device has to sit on the adapter that holds the driver's texture, so it is chosen by
    // LUID: a high part of 5 and a low part of 7 give 0x0000000500000007.
    const uint64_t luid = (uint64_t(uint32_t(c.gpuHigh)) << 32) | c.gpuLow;
    if (platform::Failed(gpu::CreateDevice(luid, gpu::kCreateBgraSupport, &device))) return false;
    if (platform::Failed(device->OpenSharedResourceByName(
            testing_support::Narrow(c.name, 64), gpu::kSharedResourceRead | gpu::kSharedResourceWrite, &shared)))
      return false;
    // Starting from the shared texture's description keeps size and format fit for CopyResource.
    // The bind and sharing flags are cleared because a staging texture may not carry them.
    gpu::TextureDesc d = shared->Desc();
    d.usage = gpu::Usage::Staging;
    d.bindFlags = 0;
    d.miscFlags = 0;
    d.cpuAccessFlags = gpu::kCpuAccessRead;
    // The typed format belongs to the same family as the typeless one, so the copy still works and
    // a pixel stays 4 bytes.
    if (d.format == gpu::FORMAT_B8G8R8A8_TYPELESS) d.format = gpu::FORMAT_B8G8R8A8_UNORM;
    return !platform::Failed(device->CreateTexture2D(d, nullptr, 0, &staging));
  }
  // The next frame's rows, packed (width * 4 bytes each); empty when none came.
  std::vector<uint8_t> Next() {
    const platform::HResult hr = shared->GetKeyedMutex()->AcquireSync(platform::vdd::kKeyFrameReady, 2000);
    // Compared with S_OK rather than tested with Failed, because a keyed mutex reports a timeout
    // with a code that is not a failure. An abandoned wait goes on as if a frame had come.
    if (hr != platform::S_OK && hr != platform::gpu::HR_WAIT_ABANDONED) return {};
    device->ImmediateContext()->CopyResource(staging.get(), shared.get());
    // Handing the texture back under the driver's key lets the next frame be painted. It follows
    // the copy directly, so the slower mapping below does not hold the driver up, and a failed Map
    // leaves nothing locked.
    shared->GetKeyedMutex()->ReleaseSync(platform::vdd::kKeyFreeForDriver);
    platform::gpu::MappedSubresource m;
    if (platform::Failed(device->ImmediateContext()->Map(staging.get(), 0, &m))) return {};
    const auto desc = staging->Desc();
    std::vector<uint8_t> rows(static_cast<size_t>(desc.width) * 4 * desc.height);
    // Copied row by row because rowPitch may be larger than the packed row: at width 1366 a row
    // has 5464 bytes, and the mapped row may be padded beyond that.
    for (uint32_t y = 0; y < desc.height; ++y)
      std::memcpy(rows.data() + static_cast<size_t>(y) * desc.width * 4, m.data + static_cast<size_t>(y) * m.rowPitch,
                  desc.width * 4);
    device->ImmediateContext()->Unmap(staging.get(), 0);
    return rows;
  }
};

// What the desktop painter draws for display d in frame n of this size.
std::vector<uint8_t> Painted(const platform::display::Display& d, uint64_t n, uint32_t w, uint32_t h) {
  // Same packing as FrameReader::Next, without row padding, so the two vectors can be compared
  // directly.
  std::vector<uint8_t> rows(static_cast<size_t>(w) * 4 * h);
  platform::display::PaintDesktop(d, n, rows.data(), w * 4, w, h);
  return rows;
}

class VirtualMonitorTest : public DisplayDriverTest {
 protected:
  // The reply comes through a callback, so this runs the event loop until it arrives. After 20
  // seconds the test is marked failed and an empty reply is returned, which callers then check.
  engine::MethodReply Call(engine::AppChannel& ch, const std::string& method, EncodableValue args = {}) {
    std::optional<engine::MethodReply> out;
    ch.invoke(method, std::move(args), [&](engine::MethodReply r) { out = std::move(r); });
    EXPECT_TRUE(testing_support::runUntil([&] { return out.has_value(); }, 20000));
    return out.value_or(engine::MethodReply{});
  }

  // The virtual display's map in the plugin's list, if listed.
  std::optional<EncodableMap> Virtual(engine::AppChannel& ch) {
    auto r = Call(ch, "listDisplays");
    // The map is returned as a copy, since the list it sits in goes away with r.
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
  // A successful plug request does not mean the monitor is on the desktop yet. Polling the
  // platform's topology, not the plugin, keeps a slow arrival apart from a plugin that fails to
  // list it.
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
  // Points into virt, so it must not be used after virt is read again below.
  const auto* edid = engine::GetBytes(*virt, "edid");
  ASSERT_TRUE(edid);
  EXPECT_GE(edid->size(), 128u);
  // EDID packs the id as three five-bit letters: Q, E and L are 17, 5 and 12, which gives 0x44AC.
  EXPECT_EQ(platform::display::EdidManufacturer(*edid), "QEL");
  EXPECT_TRUE(engine::Find(*virt, "ccd"));

  // A listed mode other than the current one.
  auto modes = Call(ch, "getModes", EncodableMap{{EncodableValue("gdiName"), EncodableValue(name)}});
  ASSERT_TRUE(modes.ok());
  std::optional<EncodableMap> other;
  // Only a different size counts, and the last match wins. From 1920x1080 at 60 Hz, a 144 Hz mode
  // of that size is passed over and 1280x720 is taken.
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
  // ok() covers the call itself; the outcome of the mode change is in the reply's "success" entry.
  EXPECT_EQ(engine::GetBool(*engine::AsMap(r.value), "success"), true);
  // The earlier map is a snapshot, so the display is listed again to see the new mode.
  virt = Virtual(ch);
  ASSERT_TRUE(virt);
  EXPECT_EQ(engine::GetInt(*virt, "width"), engine::GetInt(*other, "width"));
  EXPECT_EQ(engine::GetInt(*virt, "height"), engine::GetInt(*other, "height"));
  EXPECT_EQ(engine::GetInt(*virt, "refreshHz"), engine::GetInt(*other, "refreshHz"));
}

TEST_F(VirtualMonitorTest, AClonedVirtualMonitorShowsThePrimarysDesktop) {
  testing_support::qtApp();
  engine::Engine engine(engine::Project::FromDataFolder("/nonexistent"));
  host::DisplayManagerPlugin::Register(engine.GetRegistrarForPlugin("DisplayManagerPlugin"));
  engine::AppChannel ch(engine.messenger(), "com.qel/display_manager");

  ASSERT_TRUE(Plug());
  ASSERT_TRUE(testing_support::WaitFor([] { return testing_support::VirtualMonitorOnDesktop().has_value(); }, 10000));
  const platform::vdd::VddCaptureRequest start{1, 0};
  ASSERT_TRUE(Request(platform::vdd::kIoctlStartCapture, &start, sizeof start));
  platform::vdd::VddCaptureInfo c{};
  // A request that succeeds while the state is not yet ready is repeated, and c is filled anew
  // each time. The reader opens the texture from the values of the last one.
  ASSERT_TRUE(testing_support::WaitFor(
      [&] { return Request(platform::vdd::kIoctlGetCapture, nullptr, 0, &c, sizeof c) && c.state == platform::vdd::kCaptureReady; },
      10000));
  FrameReader reader;
  ASSERT_TRUE(reader.Open(c));

  // Frame n as the painter draws it for display d.
  auto shows = [&](const platform::display::Display& d) {
    const auto frame = reader.Next();
    // The frame carries its own number in its pixels, so the expected picture can be painted for
    // exactly that frame without keeping step with the painter.
    const auto n = platform::display::ReadFrameCounter(frame.data(), c.width * 4, c.width, c.height);
    return n && frame == Painted(d, *n, c.width, c.height);
  };
  const platform::display::Display own = *testing_support::VirtualMonitorOnDesktop();
  // Checked before cloning, so that a later match with the primary shows a real change of content.
  EXPECT_TRUE(shows(own));

  auto r = Call(ch, "setTopology", EncodableMap{{EncodableValue("mode"), EncodableValue("clone")}});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(engine::GetBool(*engine::AsMap(r.value), "success"), true);
  platform::display::Display primary;
  for (const auto& d : platform::display::Read().displays)
    if (d.primary) primary = d;
  // primary keeps its empty name when no display is marked primary, which would make the
  // comparisons below meaningless.
  ASSERT_FALSE(primary.deviceName.empty());
  EXPECT_EQ(testing_support::VirtualMonitorOnDesktop()->cloneOf, primary.deviceName);
  // Frames painted before the change may still be on their way.
  bool cloned = false;
  // Each try takes a new frame and the first match ends the loop, so up to 19 older frames are
  // tolerated.
  for (int i = 0; i < 20 && !cloned; ++i) cloned = shows(primary);
  EXPECT_TRUE(cloned);
}

}  // namespace
