// The class extension with the host as the operating system.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "platform/display/topology.h"
#include "platform/gpu/device.h"
#include "platform/wdf/driver_host.h"
#include "tests/support/temp_root.h"
#include "tests/wdf/idd_driver.h"

using platform::wdf::DriverHost;
using platform::wdf::HostOptions;
namespace display = platform::display;
namespace gpu = platform::gpu;

namespace {

const GUID kContainer{0xA1B2C3D4, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// A 128-byte EDID of manufacturer "QEL" (0x44AC), product code 0x1234, named "QEL Panel".
std::vector<uint8_t> Edid() {
  std::vector<uint8_t> e(128, 0);
  const uint8_t header[8] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  std::copy(header, header + 8, e.begin());
  // The manufacturer is three 5-bit letters with A as 1, high byte first: 0x44AC holds 17, 5 and
  // 12, which are Q, E and L.
  e[8] = 0x44;
  e[9] = 0xAC;
  // The product code is stored low byte first, so these two bytes read as 1234 in the monitor id.
  e[10] = 0x34;
  e[11] = 0x12;
  const char name[] = "QEL Panel\n   ";
  // The first descriptor block starts at byte 54. Tag 0xFC marks it as the display name, whose 13
  // bytes of text start at offset 5: nine letters, a newline as the end mark and three spaces of
  // padding. The string's terminating zero is not copied.
  e[54 + 3] = 0xFC;
  std::copy(name, name + 13, e.begin() + 54 + 5);
  return e;
}

// Gives each test a fresh driver state and a default display setup. The helpers use ASSERT, which
// on failure leaves only the helper, so the test body itself runs on.
class IddCxTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    idd_driver::Reset();
    display::EnsureDefault();
  }
  // Anything DeviceAdd reads, such as modes2, has to be set before this call.
  void Start(DriverHost& host) {
    std::string error;
    ASSERT_TRUE(host.LoadEntry(idd_driver::Entry, "IddTest", &error)) << error;
    ASSERT_EQ(host.AddDevice("ROOT\\DISPLAY\\0000"), STATUS_SUCCESS);
    // The adapter finishes on another thread, so AddDevice returning isn't enough. WaitFor runs
    // the predicate with the State mutex held, which is why it reads the field without locking;
    // taking the lock inside would deadlock. A failed init status ends the wait too.
    ASSERT_TRUE(idd_driver::S().WaitFor([] { return idd_driver::S().initFinished; }));
  }
  void PlugAndWaitForSwapChain(DriverHost& host, IDDCX_MONITOR* monitor) {
    IDARG_OUT_MONITORARRIVAL arrival{};
    ASSERT_EQ(idd_driver::Plug(Edid(), kContainer, monitor, &arrival), STATUS_SUCCESS);
    // Assign may run after Plug has returned, so the chain has to be waited for.
    ASSERT_TRUE(idd_driver::S().WaitFor([] { return idd_driver::S().swapChain != nullptr; }));
  }
  // Reads the topology anew on each call and returns a copy, so a result kept from before a change
  // doesn't follow it. Gives nullopt when no virtual display is present.
  static std::optional<display::Display> Virtual() {
    for (auto& d : display::Read().displays)
      if (d.virtualMonitor) return d;
    return std::nullopt;
  }
};

TEST_F(IddCxTest, AdapterInitFinishesOnAnotherThreadWithTheConfiguredStatus) {
  for (NTSTATUS status : {STATUS_SUCCESS, STATUS_UNSUCCESSFUL}) {
    // The driver state outlives the host, so without this the second round would see initFinished
    // still true from the first and not wait.
    idd_driver::Reset();
    HostOptions options;
    options.adapterInitStatus = status;
    DriverHost host(options);
    Start(host);
    // Declared after host and so released before it is destroyed, which leaves the mutex free for
    // driver callbacks during teardown.
    std::lock_guard lock(idd_driver::S().mutex);
    EXPECT_EQ(idd_driver::S().initStatus, status);
    EXPECT_TRUE(idd_driver::S().initOnOtherThread);
    // Holds for the failing status too: the start call itself succeeds, and the failure arrives
    // only through the callback.
    EXPECT_NE(idd_driver::S().adapter, nullptr);
  }
}

TEST_F(IddCxTest, OlderExtensionOffersFewerFunctionsAndASmallerConfig) {
  HostOptions options;
  options.extension = {0x1900, 46, 176, 25};
  DriverHost host(options);
  // Both functions are declared in the headers, so only this check at run time tells which of them
  // the configured extension offers.
  EXPECT_TRUE(IDD_IS_FUNCTION_AVAILABLE(IddCxAdapterSetRenderAdapter));
  EXPECT_FALSE(IDD_IS_FUNCTION_AVAILABLE(IddCxMonitorUpdateModes2));
  IDARG_OUT_GETVERSION v{};
  EXPECT_EQ(IddCxGetVersion(&v), STATUS_SUCCESS);
  EXPECT_EQ(v.IddCxVersion, 0x1900u);
  // The driver's own size is refused by the older extension; the extension's size is taken.
  std::string error;
  // Loading still succeeds because Entry only registers DeviceAdd; the display config is first
  // handed over during AddDevice, and the failure shows there.
  ASSERT_TRUE(host.LoadEntry(idd_driver::Entry, "IddTest", &error));
  EXPECT_EQ(host.AddDevice("ROOT\\DISPLAY\\0000"), STATUS_INVALID_PARAMETER);
}

TEST_F(IddCxTest, ArrivalQueriesSizesThenFillsAndAddsTheDisplay) {
  struct Case {
    const char* name;
    bool modes2;
    uint32_t preferred;  // index into the monitor modes
    display::Mode expected;
  };
  // The targets are 1280x720 and then 1920x1080. The first case picks the second target, which
  // proves that the preferred index counts. The last prefers 800x600 at 75, which is no target, so
  // the first target is taken.
  const Case cases[] = {
      {"newer callbacks, preferred offered", true, 0, {1920, 1080, 60}},
      {"older callbacks, preferred offered", false, 1, {1280, 720, 60}},
      {"preferred not among the targets", true, 2, {1280, 720, 60}},
  };
  for (const Case& c : cases) {
    idd_driver::Reset();
    // Has to follow Reset, which would undo it, and precede Start, where DeviceAdd picks the
    // callbacks. The target modes stay at the two that Reset puts in.
    idd_driver::S().modes2 = c.modes2;
    idd_driver::S().monitorModes = {{1920, 1080, 60}, {1280, 720, 60}, {800, 600, 75}};
    idd_driver::S().preferred = c.preferred;
    HostOptions options;
    options.compositor = false;
    DriverHost host(options);
    Start(host);
    IDDCX_MONITOR monitor = nullptr;
    IDARG_OUT_MONITORARRIVAL arrival{};
    ASSERT_EQ(idd_driver::Plug(Edid(), kContainer, &monitor, &arrival), STATUS_SUCCESS) << c.name;
    const std::string p = c.modes2 ? "Parse2 " : "Parse ";
    const std::string t = c.modes2 ? "Target2 " : "Target ";
    {
      std::lock_guard lock(idd_driver::S().mutex);
      // Each list is asked for its size and then fetched with exactly that count: 0 and 3 for the
      // monitor modes, 0 and 2 for the targets. There is no wait before this check, so the queries
      // have to be over when Plug returns.
      EXPECT_EQ(idd_driver::S().calls, (std::vector<std::string>{p + "0", p + "3", t + "0", t + "2"})) << c.name;
    }
    auto d = Virtual();
    ASSERT_TRUE(d) << c.name;
    // Built from the EDID's manufacturer and product code followed by the container GUID.
    EXPECT_EQ(d->monitorId, "MONITOR\\QEL1234\\{A1B2C3D4-1111-2222-0102-030405060708}") << c.name;
    EXPECT_EQ(d->adapterId, "ROOT\\QELVDD\\0000");
    EXPECT_EQ(d->friendlyName, "QEL Panel");
    EXPECT_EQ(d->edid, Edid());
    EXPECT_EQ(d->mode, c.expected) << c.name;
    // Three monitor modes but two targets: 800x600 is not offered, as no target matches it.
    EXPECT_EQ(d->modes.size(), 2u);
    EXPECT_EQ(d->ownerPid, static_cast<uint32_t>(::getpid()));
    EXPECT_NE(LuidToU64(arrival.OsAdapterLuid), 0u);
    // Assign stores the render adapter under the same lock as the chain, so once the chain is seen
    // renderLuid is valid too.
    ASSERT_TRUE(idd_driver::S().WaitFor([] { return idd_driver::S().swapChain != nullptr; }));
    EXPECT_EQ(LuidToU64(idd_driver::S().renderLuid), d->adapterLuid);
    // Unloaded by hand so the topology can be checked while the host object still exists.
    host.Unload();
    EXPECT_FALSE(Virtual()) << "the display goes with the device";
  }
}

TEST_F(IddCxTest, FramesFlowOnlyWhenPresentedAndSetDeviceChecksTheAdapter) {
  HostOptions options;
  // With the compositor off, frames come only from PresentFrame, which makes the pending results
  // and the frame count below exact.
  options.compositor = false;
  DriverHost host(options);
  Start(host);
  IDDCX_MONITOR monitor = nullptr;
  PlugAndWaitForSwapChain(host, &monitor);
  IDDCX_SWAPCHAIN chain = idd_driver::S().swapChain;
  HANDLE next = idd_driver::S().nextSurface;
  const uint64_t luid = LuidToU64(idd_driver::S().renderLuid);

  IDARG_OUT_RELEASEANDACQUIREBUFFER2 out{};
  IDARG_IN_RELEASEANDACQUIREBUFFER2 in{sizeof(in), 0};
  EXPECT_EQ(IddCxSwapChainReleaseAndAcquireBuffer2(chain, &in, &out), platform::E_FAIL) << "no device set yet";

  // A device on another adapter is refused.
  gpu::AdapterDesc1 desc;
  // Tries the first adapter that isn't the chain's own. On a machine with a single adapter the
  // loop finds none and the refusal goes untested.
  for (uint32_t i = 0; gpu::EnumAdapters1(i, &desc) == platform::S_OK; ++i) {
    if (desc.luid == luid) continue;
    std::shared_ptr<gpu::Device> other;
    ASSERT_TRUE(platform::Succeeded(gpu::CreateDevice(desc.luid, 0, &other)));
    IDARG_IN_SWAPCHAINSETDEVICE set{other.get()};
    EXPECT_EQ(IddCxSwapChainSetDevice(chain, &set), platform::E_INVALIDARG);
    break;
  }
  std::shared_ptr<gpu::Device> device;
  ASSERT_TRUE(platform::Succeeded(gpu::CreateDevice(luid, 0, &device)));
  IDARG_IN_SWAPCHAINSETDEVICE set{device.get()};
  ASSERT_EQ(IddCxSwapChainSetDevice(chain, &set), platform::S_OK);

  // The same call failed with E_FAIL before; now that a device is set, it reports only that no
  // frame is there yet.
  EXPECT_EQ(IddCxSwapChainReleaseAndAcquireBuffer2(chain, &in, &out), platform::E_PENDING);
  for (uint64_t frame = 1; frame <= 3; ++frame) {
    ASSERT_TRUE(host.PresentFrame());
    // A zero timeout demands that the event is already signalled when PresentFrame returns.
    EXPECT_EQ(next->Wait(0), platform::WAIT_OBJECT_0);
    ASSERT_EQ(IddCxSwapChainReleaseAndAcquireBuffer2(chain, &in, &out), platform::S_OK);
    ASSERT_NE(out.MetaData.pSurface, nullptr);
    EXPECT_EQ(out.MetaData.pSurface->GetDevice(), device) << "surfaces live on the driver's device";
    const auto& td = out.MetaData.pSurface->Desc();
    EXPECT_EQ(td.format, gpu::FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(td.width, Virtual()->mode.width);
    gpu::MappedSubresource px = gpu::RawAccess(out.MetaData.pSurface.get());
    // The counter is read out of the pixels, so this proves that the surface holds the frame just
    // presented and not an earlier one.
    EXPECT_EQ(display::ReadFrameCounter(px.data, px.rowPitch, td.width, td.height), frame);
    // This call also releases the surface acquired above, so px must not be read after it.
    EXPECT_EQ(IddCxSwapChainReleaseAndAcquireBuffer2(chain, &in, &out), platform::E_PENDING) << "no new frame";
    EXPECT_EQ(IddCxSwapChainFinishedProcessingFrame(chain), platform::S_OK);
  }
  // One finished call was made for each of the three frames; the pending acquires don't count.
  EXPECT_EQ(host.FramesProcessed(), 3u);
}

TEST_F(IddCxTest, TheCompositorPresentsOnItsOwn) {
  DriverHost host;  // compositor on
  Start(host);
  IDDCX_MONITOR monitor = nullptr;
  PlugAndWaitForSwapChain(host, &monitor);
  IDDCX_SWAPCHAIN chain = idd_driver::S().swapChain;
  std::shared_ptr<gpu::Device> device;
  ASSERT_TRUE(platform::Succeeded(gpu::CreateDevice(LuidToU64(idd_driver::S().renderLuid), 0, &device)));
  IDARG_IN_SWAPCHAINSETDEVICE set{device.get()};
  ASSERT_EQ(IddCxSwapChainSetDevice(chain, &set), platform::S_OK);
  uint64_t last = 0;
  // The step is left empty because a pending result must not count; acquired grows only after a
  // real frame.
  for (int acquired = 0; acquired < 3;) {
    IDARG_OUT_RELEASEANDACQUIREBUFFER out{};
    const HRESULT hr = IddCxSwapChainReleaseAndAcquireBuffer(chain, &out);
    if (hr == platform::E_PENDING) {
      // Sleeps until the compositor signals a new frame and then tries again, so the loop doesn't
      // spin.
      ASSERT_EQ(idd_driver::S().nextSurface->Wait(10000), platform::WAIT_OBJECT_0);
      continue;
    }
    ASSERT_EQ(hr, platform::S_OK);
    // Numbers must rise but may skip, since the compositor can present several frames between two
    // acquires.
    EXPECT_GT(out.MetaData.PresentationFrameNumber, last);
    last = out.MetaData.PresentationFrameNumber;
    ++acquired;
  }
}

TEST_F(IddCxTest, DepartureUnassignsRemovesTheDisplayAndDeletesTheMonitor) {
  // Runs the same checks for a departure the driver asks for and for one that starts in the
  // system.
  for (bool bySystem : {false, true}) {
    idd_driver::Reset();
    HostOptions options;
    options.compositor = false;
    DriverHost host(options);
    Start(host);
    IDDCX_MONITOR monitor = nullptr;
    PlugAndWaitForSwapChain(host, &monitor);
    ASSERT_TRUE(Virtual());
    if (bySystem)
      EXPECT_TRUE(host.DepartMonitorFromSystem());
    else
      EXPECT_EQ(IddCxMonitorDeparture(monitor), STATUS_SUCCESS);
    std::lock_guard lock(idd_driver::S().mutex);
    // Read without waiting: the unassignment and the monitor's cleanup must both be over when the
    // departure call returns.
    EXPECT_EQ(idd_driver::S().unassigned, 1);
    EXPECT_EQ(idd_driver::S().monitorCleanups, 1);
    EXPECT_FALSE(Virtual());
    // With the monitor gone there is nothing left to present to.
    EXPECT_FALSE(host.PresentFrame());
  }
}

TEST_F(IddCxTest, ASwapChainTheDriverGivesBackIsReplaced) {
  HostOptions options;
  options.compositor = false;
  DriverHost host(options);
  Start(host);
  // Set after Start, whose setup doesn't read it, and before the plug that brings the first
  // assignment.
  idd_driver::S().deleteOnAssign = true;
  IDDCX_MONITOR monitor = nullptr;
  PlugAndWaitForSwapChain(host, &monitor);
  std::lock_guard lock(idd_driver::S().mutex);
  // The first chain is counted and given back, the second is counted and kept. The wait in the
  // helper ends only at the second, because the first is never stored.
  EXPECT_EQ(idd_driver::S().assigned, 2);
  // A chain the driver deletes itself is replaced without an unassign call.
  EXPECT_EQ(idd_driver::S().unassigned, 0);
}

TEST_F(IddCxTest, UpdateModesAnswersTheConfiguredStatusOrReplacesTheModes) {
  HostOptions options;
  options.compositor = false;
  options.updateModesStatus = STATUS_NOT_SUPPORTED;
  DriverHost host(options);
  Start(host);
  IDDCX_MONITOR monitor = nullptr;
  PlugAndWaitForSwapChain(host, &monitor);
  const display::Mode before = Virtual()->mode;

  std::vector<IDDCX_TARGET_MODE2> modes(2);
  // Fills in just the size and the refresh rate, here as hz over 1, which are the parts that make
  // up a display mode in the checks below.
  auto set = [](IDDCX_TARGET_MODE2& m, uint32_t w, uint32_t h, uint32_t hz) {
    m = {};
    m.Size = sizeof(m);
    m.TargetVideoSignalInfo.targetVideoSignalInfo.activeSize = {w, h};
    m.TargetVideoSignalInfo.targetVideoSignalInfo.vSyncFreq = {hz, 1};
  };
  set(modes[0], 2560, 1440, 120);
  set(modes[1], before.width, before.height, before.refreshHz);
  IDARG_IN_UPDATEMODES2 in{IDDCX_UPDATE_REASON_OTHER, 2, modes.data()};
  EXPECT_EQ(IddCxMonitorUpdateModes2(monitor, &in), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Virtual()->modes.size(), 2u);

  options.updateModesStatus = STATUS_SUCCESS;
  // Hands the changed options to the running host, so the same monitor sees first the refusal and
  // then the success.
  host.SetOptions(options);
  // Claims one mode but passes no array, which must be refused even though updates are now
  // allowed.
  IDARG_IN_UPDATEMODES2 tooFew{IDDCX_UPDATE_REASON_OTHER, 1, nullptr};
  EXPECT_EQ(IddCxMonitorUpdateModes2(monitor, &tooFew), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(IddCxMonitorUpdateModes2(monitor, &in), STATUS_SUCCESS);
  auto d = Virtual();
  EXPECT_EQ(d->mode, before) << "the current mode stays while offered";
  EXPECT_EQ(d->modes.size(), 2u);
  // One assignment came from the plug and one from the accepted update, so the two refused calls
  // caused none. The new chain may arrive after the update returns, hence the wait.
  ASSERT_TRUE(idd_driver::S().WaitFor([] { return idd_driver::S().assigned == 2 && idd_driver::S().swapChain; }));
  EXPECT_EQ(idd_driver::S().unassigned, 1);

  // Shortens the list to its first entry, 2560x1440 at 120, so the current mode is no longer
  // offered and has to give way.
  in.TargetModeCount = 1;
  ASSERT_EQ(IddCxMonitorUpdateModes2(monitor, &in), STATUS_SUCCESS);
  EXPECT_EQ(Virtual()->mode, (display::Mode{2560, 1440, 120})) << "else the first offered mode";
}

// Mode changes that keep taking the swap chain away while the system assigns new ones (with
// their compositors): the chain is never used after it went (checked under ASan).
TEST_F(IddCxTest, ModeChangesRacingTheReassignedChainLeaveNothingBehind) {
  DriverHost host;  // compositor on
  Start(host);
  IDDCX_MONITOR monitor = nullptr;
  PlugAndWaitForSwapChain(host, &monitor);
  const display::Mode current = Virtual()->mode;
  // Offers just the mode already in use, so the display's mode stays the same while each update
  // still replaces the chain.
  IDDCX_TARGET_MODE2 mode{};
  mode.Size = sizeof(mode);
  mode.TargetVideoSignalInfo.targetVideoSignalInfo.activeSize = {current.width, current.height};
  mode.TargetVideoSignalInfo.targetVideoSignalInfo.vSyncFreq = {current.refreshHz, 1};
  IDARG_IN_UPDATEMODES2 in{IDDCX_UPDATE_REASON_OTHER, 1, &mode};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) ASSERT_EQ(IddCxMonitorUpdateModes2(monitor, &in), STATUS_SUCCESS);
  // Each chain taken away was given back to the system, and one more comes.
  ASSERT_TRUE(idd_driver::S().WaitFor([] { return idd_driver::S().swapChain != nullptr; }));
  // Taken after the wait for the last chain; before that, the last reassignment might still be on
  // its way and both counts could be equal.
  std::lock_guard lock(idd_driver::S().mutex);
  EXPECT_GT(idd_driver::S().assigned, 2);
  // Every chain but the live one was taken away: with 50 assigned, 49 must have been unassigned.
  EXPECT_EQ(idd_driver::S().unassigned, idd_driver::S().assigned - 1);
}

TEST_F(IddCxTest, HardwareCursorFollowsTheSharedPointer) {
  // The driver's event outlives its monitor, whose watcher signals it until the host ends.
  platform::Event event(false, false);
  HostOptions options;
  options.compositor = false;
  DriverHost host(options);
  Start(host);
  IDDCX_MONITOR monitor = nullptr;
  PlugAndWaitForSwapChain(host, &monitor);
  // The pointer moves in desktop coordinates while the driver is told positions within its own
  // display, so the bounds convert between them.
  const display::Rect b = Virtual()->Bounds();

  IDARG_IN_SETUP_HWCURSOR setup{};
  setup.CursorInfo = {sizeof(IDDCX_CURSOR_CAPS), IDDCX_XOR_CURSOR_SUPPORT_FULL, 1, 128, 128};
  setup.hNewCursorDataAvailable = &event;
  ASSERT_EQ(IddCxMonitorSetupHardwareCursor(monitor, &setup), STATUS_SUCCESS);
  // This report comes before any cursor change; waiting for it here keeps it from being taken for
  // the answer to the changes below.
  ASSERT_EQ(event.Wait(10000), platform::WAIT_OBJECT_0) << "the first report";

  display::CursorShape shape;
  shape.type = 2;
  shape.width = 4;
  shape.height = 2;
  // Four pixels of 4 bytes make a row of 16, and two rows make the 32 bytes assigned next.
  shape.pitch = 16;
  shape.bits.assign(32, 0x7E);
  display::SetCursorShape(shape);
  display::MoveCursor(b.left + 10, b.top + 20);
  display::ShowCursor(true);
  ASSERT_EQ(event.Wait(10000), platform::WAIT_OBJECT_0);

  // Twice the size of the shape, so the checks can see both its last byte at 31 and the untouched
  // byte right after it.
  std::vector<uint8_t> buffer(64, 0);
  // The leading 0 is the last shape id the driver knows, so the current shape counts as new.
  IDARG_IN_QUERY_HWCURSOR q{0, static_cast<UINT>(buffer.size()), buffer.data()};
  IDARG_OUT_QUERY_HWCURSOR2 out{};
  ASSERT_EQ(IddCxMonitorQueryHardwareCursor2(monitor, &q, &out), STATUS_SUCCESS);
  EXPECT_TRUE(out.IsCursorVisible);
  // The desktop position left + 10, top + 20 comes back relative to the display's corner.
  EXPECT_EQ(out.X, 10);
  EXPECT_EQ(out.Y, 20);
  EXPECT_EQ(out.PositionValid, 1u);
  EXPECT_TRUE(out.IsCursorShapeUpdated);
  EXPECT_EQ(out.CursorShapeInfo.Pitch, 16u);
  EXPECT_EQ(buffer[31], 0x7E);
  EXPECT_EQ(buffer[32], 0);

  // Same shape id: no update; a buffer too small: no update either.
  q.LastShapeId = out.CursorShapeInfo.ShapeId;
  ASSERT_EQ(IddCxMonitorQueryHardwareCursor2(monitor, &q, &out), STATUS_SUCCESS);
  EXPECT_FALSE(out.IsCursorShapeUpdated);
  // Asks with shape id 0 again, so the shape would be new; the 16 bytes of room against the 32
  // needed are the only reason to hold it back. The query still succeeds, so position and
  // visibility can be read without it.
  IDARG_IN_QUERY_HWCURSOR small{0, 16, buffer.data()};
  IDARG_OUT_QUERY_HWCURSOR v1{};
  ASSERT_EQ(IddCxMonitorQueryHardwareCursor(monitor, &small, &v1), STATUS_SUCCESS);
  EXPECT_FALSE(v1.IsCursorShapeUpdated);

  // Five pixels left of the display's edge, so the pointer is still shown on the desktop but no
  // longer on this monitor.
  display::MoveCursor(b.left - 5, b.top);
  ASSERT_EQ(event.Wait(10000), platform::WAIT_OBJECT_0);
  ASSERT_EQ(IddCxMonitorQueryHardwareCursor(monitor, &small, &v1), STATUS_SUCCESS);
  EXPECT_FALSE(v1.IsCursorVisible) << "the pointer is on another display";
}

}  // namespace
