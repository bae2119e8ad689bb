// The display driver in-process in the driver host, through its device
// interface as the clients reach it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "drivers/display/output/capture.h"
#include "drivers/display/output/cursor.h"
#include "drivers/display/vdd_driver.h"
#include "platform/devices/device_io.h"
#include "platform/devices/vdd_cursor_state.h"
#include "platform/devices/vdd_interface.h"
#include "platform/display/topology.h"
#include "platform/gpu/adapters.h"
#include "platform/gpu/device.h"
#include "platform/security/identity.h"
#include "platform/sync/event.h"
#include "platform/wdf/driver_host.h"
#include "tests/support/temp_root.h"

namespace {

using namespace platform::vdd;
using platform::wdf::DriverHost;
using platform::wdf::HostOptions;

// One request's outcome as Call leaves it. The output buffer is sized to the length asked for and
// zero-filled first, so bytes the driver didn't write read as 0, and bytes holds the length
// reported back.
struct Reply {
  bool ok = false;
  int error = 0;
  uint32_t bytes = 0;
  std::vector<uint8_t> out;
};

// Copies the object's memory as it stands, padding included, so T has to be a plain struct. The
// result is always sizeof(T) long, which means a count field inside can lie while the buffer
// length stays right.
template <typename T>
std::vector<uint8_t> Bytes(const T& v) {
  std::vector<uint8_t> b(sizeof(T));
  std::memcpy(b.data(), &v, sizeof(T));
  return b;
}

// Copies the smaller of the two sizes over a zeroed T, so a short reply leaves the tail at 0. It
// doesn't look at ok: callers that care about failure check the Reply themselves.
template <typename T>
T As(const Reply& r) {
  T v{};
  std::memcpy(&v, r.out.data(), std::min(sizeof(T), r.out.size()));
  return v;
}

// Stops at the terminator or after max characters, so a fixed name field that is filled to the end
// is still read within bounds. The cast keeps one char per character, which suits ASCII names
// only.
std::string Narrow(const char16_t* s, size_t max) {
  std::string out;
  for (size_t i = 0; i < max && s[i]; ++i) out += char(s[i]);
  return out;
}

// Waits for a condition the driver reaches on its own threads.
bool WaitUntil(const std::function<bool()>& done) {
  // This is real time, separate from the fixture's now, so moving the test clock neither shortens
  // nor stretches a wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    // The deadline is looked at only after the condition has just failed, so a condition that
    // comes true late still counts.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Fixture that runs the driver in the test process under a clock the test moves by hand. A test
// may change options until it calls Start(), which builds the host from them; after that, changes
// go through host->SetOptions.
class VddHost : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    // The callback reads a member of the fixture, so the host must be gone before the fixture is.
    // TearDown sees to that.
    options.tickMs = [this] { return now.load(); };
    // With the compositor off, the tests push frames through Present() and can therefore expect
    // exact frame counts.
    options.compositor = false;
  }
  // The order matters: the handle closes while its host still exists, and the host goes before the
  // base class cleans up the temporary root.
  void TearDown() override {
    handle.reset();
    host.reset();
    TempRootTest::TearDown();
  }
  // Loads the driver, adds one device, opens its interface and waits for the adapter. It returns
  // void because the ASSERT macros need that in a helper.
  void Start() {
    host = std::make_unique<DriverHost>(options);
    std::string error;
    // Takes the entry point linked into this test binary, so tests can also reach the driver's own
    // objects, as the generation test does through qelvdd::Stores().
    ASSERT_TRUE(host->LoadEntry(VddDriverEntry, "QelVDD", &error)) << error;
    ASSERT_EQ(STATUS_SUCCESS, host->AddDevice("ROOT\\DISPLAY\\0000"));
    auto paths = platform::ListDeviceInterfaces(kInterfaceGuid);
    // Exactly one interface is expected, so paths[0] below can only be the device just added.
    ASSERT_EQ(1u, paths.size());
    int err = 0;
    handle = platform::OpenDevice(paths[0], &err);
    ASSERT_NE(nullptr, handle) << err;
    // The adapter becomes ready on the driver's side after the open, so the flag is polled. Tests
    // can then rely on the adapter from their first line.
    ASSERT_TRUE(WaitUntil([&] { return Info().flags & kInfoAdapterReady; }));
  }
  // Sends one request synchronously. With outLen 0 no reply is expected, and with an empty input
  // the size passed is 0.
  Reply Call(uint32_t code, const std::vector<uint8_t>& in = {}, uint32_t outLen = 0) {
    Reply r;
    r.out.assign(outLen, 0);
    r.ok = platform::DeviceIoControl(*handle, code, in.data(), uint32_t(in.size()), r.out.data(), outLen, &r.bytes,
                                     &r.error);
    return r;
  }
  // Each call is a request of its own, so a test that compares several fields should keep one
  // reply rather than call this again for every field.
  VddInfoReply Info() { return As<VddInfoReply>(Call(kIoctlGetInfo, {}, sizeof(VddInfoReply))); }
  VddStateReply State() { return As<VddStateReply>(Call(kIoctlGetState, {}, sizeof(VddStateReply))); }
  VddCaptureInfo Capture() { return As<VddCaptureInfo>(Call(kIoctlGetCapture, {}, sizeof(VddCaptureInfo))); }
  // Sends a well-formed list, with the count taken from the vector. The copy loop has no cap, so
  // callers must keep to the 64 entries the request holds.
  Reply SetModes(std::vector<VddMode> modes, uint32_t native = 0) {
    VddModeListRequest r{};
    r.version = 1;
    r.modeCount = uint32_t(modes.size());
    r.nativeIdx = native;
    for (size_t i = 0; i < modes.size(); ++i) r.modes[i] = modes[i];
    return Call(kIoctlSetModes, Bytes(r));
  }
  Reply Lease(uint32_t ms) { return Call(kIoctlSetDisplayLease, Bytes(VddLeaseRequest{1, ms})); }
  // Presents one frame and waits until the driver has finished it. The system presents
  // nothing before the driver has set its device on the swap chain.
  void Present() {
    // Read before presenting: if the driver finished the frame before the count was taken, the
    // second wait would look for a frame that never comes.
    const uint64_t before = host->FramesProcessed();
    // PresentFrame returns false until the frame can be taken, so this retries and stops at the
    // first success, leaving one frame presented.
    ASSERT_TRUE(WaitUntil([&] { return host->PresentFrame(); }));
    ASSERT_TRUE(WaitUntil([&] { return host->FramesProcessed() > before; }));
  }
  // assigned is a running count that isn't reset on a replug, so this only waits properly for the
  // first swap chain in a test. For later ones, save the count and wait for it to grow, as the
  // generation test does.
  void PlugAndWaitForSwapChain() {
    ASSERT_TRUE(Call(kIoctlPlug).ok);
    ASSERT_TRUE(WaitUntil([&] { return Info().assigned > 0; }));
  }

  // Milliseconds on the host's clock. It moves only when a test adds to it, and it is atomic so
  // that a callback on another thread can read it meanwhile.
  std::atomic<uint64_t> now{1000};
  HostOptions options;
  std::unique_ptr<DriverHost> host;
  // Declared after host, so even default destruction would close the handle first.
  std::unique_ptr<platform::DeviceHandle> handle;
};

// Each request in the table must fail with its own error and report no bytes. The checks after the
// loop then show that the failures were counted and that no setting changed.
TEST_F(VddHost, MalformedRequestsGetTheirStatusAndChangeNothing) {
  Start();
  VddModeListRequest modes{};
  modes.version = 1;
  modes.modeCount = 1;
  modes.modes[0] = {1920, 1080, 60};
  // Starts from a valid request and swaps in the version, count and first mode, so each case that
  // uses it has a single fault.
  auto withModes = [&](uint32_t version, uint32_t count, VddMode m) {
    auto r = modes;
    r.version = version;
    r.modeCount = count;
    r.modes[0] = m;
    return Bytes(r);
  };
  auto catalog = std::make_unique<VddCatalogRequest>();
  *catalog = {};
  catalog->version = 1;
  // One over the 512 entries a catalogue can hold. The buffer is still the full structure, so the
  // count is what gets refused, not the length.
  catalog->modeCount = 513;
  VddEdidRequest edid{};
  edid.version = 1;
  edid.size = 192;

  struct Case {
    const char* name;
    uint32_t code;
    std::vector<uint8_t> in;
    uint32_t outLen;
    int error;
  };
  // Limits are tried one step outside: 2999 and 120001 ms are refused here, 3000 and 120000 are
  // accepted below. In the last case the function number sits in bits 2 to 13 of the code: 0x80B
  // shifted left by 2 is 0x202C, the low part of 0x22A02C.
  const Case cases[] = {
      {"modes short", kIoctlSetModes, std::vector<uint8_t>(779, 1), 0, platform::ERROR_INSUFFICIENT_BUFFER},
      {"modes version 2", kIoctlSetModes, withModes(2, 1, {800, 600, 60}), 0, platform::ERROR_REVISION_MISMATCH},
      {"modes count 0", kIoctlSetModes, withModes(1, 0, {800, 600, 60}), 0, platform::ERROR_INVALID_PARAMETER},
      {"modes count 65", kIoctlSetModes, withModes(1, 65, {800, 600, 60}), 0, platform::ERROR_INVALID_PARAMETER},
      {"modes count past buffer", kIoctlSetModes, withModes(1, 0xFFFFFFFFu, {800, 600, 60}), 0,
       platform::ERROR_INVALID_PARAMETER},
      {"mode 16385 wide", kIoctlSetModes, withModes(1, 1, {16385, 1080, 60}), 0, platform::ERROR_INVALID_PARAMETER},
      {"mode 1001 Hz", kIoctlSetModes, withModes(1, 1, {1920, 1080, 1001}), 0, platform::ERROR_INVALID_PARAMETER},
      {"state 783", kIoctlGetState, {}, 783, platform::ERROR_INSUFFICIENT_BUFFER},
      {"info short", kIoctlGetInfo, {}, 103, platform::ERROR_INSUFFICIENT_BUFFER},
      {"catalogue 513", kIoctlSetCatalog, Bytes(*catalog), 0, platform::ERROR_INVALID_PARAMETER},
      {"edid 192", kIoctlSetEdid, Bytes(edid), 0, platform::ERROR_INVALID_PARAMETER},
      {"colour 2", kIoctlSetColor, Bytes(VddColorRequest{1, 2}), 0, platform::ERROR_INVALID_PARAMETER},
      {"lease 2999", kIoctlSetDisplayLease, Bytes(VddLeaseRequest{1, 2999}), 0, platform::ERROR_INVALID_PARAMETER},
      {"lease 120001", kIoctlSetDisplayLease, Bytes(VddLeaseRequest{1, 120001}), 0, platform::ERROR_INVALID_PARAMETER},
      {"start reserved", kIoctlStartCapture, Bytes(VddCaptureRequest{1, 1}), 0, platform::ERROR_INVALID_PARAMETER},
      {"cursor shape before any", kIoctlGetCursorShape, {}, sizeof(VddCursorShape), platform::ERROR_NOT_FOUND},
      {"unknown adapter", kIoctlSetRenderAdapter, Bytes(VddRenderAdapterRequest{1, 0xDEAD, 7}), 0,
       platform::ERROR_NOT_FOUND},
      {"function 0x80B", 0x22A02C, {}, 0, platform::ERROR_INVALID_FUNCTION},
  };
  for (const auto& c : cases) {
    Reply r = Call(c.code, c.in, c.outLen);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(c.error, r.error) << c.name;
    EXPECT_EQ(0u, r.bytes) << c.name;
  }
  const auto info = Info();
  // Holds only if each case failed exactly once and nothing else did, so the Info() polling in
  // Start() must succeed every time.
  EXPECT_EQ(std::size(cases), info.ioctlFailed);
  EXPECT_EQ(0u, info.catalog);
  EXPECT_EQ(0u, info.flags & kInfoCustomEdid);
  const auto state = State();
  EXPECT_EQ(kCapabilityLevel, state.version);
  // Still the two default modes, so none of the refused lists was stored in part.
  ASSERT_EQ(2u, state.modeCount);
  EXPECT_EQ(1920u, state.modes[0].width);
  EXPECT_EQ(1280u, state.modes[1].width);
  // Accepted limits.
  EXPECT_TRUE(Lease(3000).ok);
  EXPECT_TRUE(Lease(120000).ok);
  // Zero is accepted although it lies below the 3000 ms minimum.
  EXPECT_TRUE(Lease(0).ok);
  EXPECT_TRUE(Call(kIoctlStartCapture, Bytes(VddCaptureRequest{1, 0})).ok);
  EXPECT_TRUE(Call(kIoctlStartCapture, Bytes(VddCaptureRequest{1, 0})).ok);
  // No monitor: the capture waits for a texture.
  const auto cap = Capture();
  EXPECT_EQ(kCaptureWaiting, cap.state);
  // Generation 0 stands for no texture made yet; the first one gets 1.
  EXPECT_EQ(0u, cap.gen);
}

TEST_F(VddHost, OlderClassExtensionRefusesHdr) {
  // Must be set before Start(), as the host takes its options when it is built. The version is put
  // below 1.10, the rest of the set goes with it.
  options.extension = {IDDCX_VERSION_1_10 - 0x100, 46, 176, 28};
  Start();
  EXPECT_EQ(0u, Info().flags & (kInfoModes2 | kInfoFp16));
  Reply r = Call(kIoctlSetColor, Bytes(VddColorRequest{1, 1}));
  EXPECT_FALSE(r.ok);
  // Colour value 1 is in range, so the refusal is ERROR_NOT_SUPPORTED. A value out of range, such
  // as 2, gets ERROR_INVALID_PARAMETER instead.
  EXPECT_EQ(platform::ERROR_NOT_SUPPORTED, r.error);
}

// A repeated PLUG or UNPLUG succeeds but does nothing, so the counters show real changes of state
// and not requests.
TEST_F(VddHost, PlugAndUnplugAreIdempotentAndCounted) {
  Start();
  EXPECT_EQ(kInfoModes2 | kInfoFp16, Info().flags & (kInfoModes2 | kInfoFp16));
  EXPECT_TRUE(Call(kIoctlPlug).ok);
  EXPECT_TRUE(Call(kIoctlPlug).ok);
  auto info = Info();
  EXPECT_EQ(1u, info.plug);
  EXPECT_EQ(1u, info.monitorCreated);
  EXPECT_TRUE(info.flags & kInfoPlugged);
  EXPECT_EQ(1u, State().plugged);
  EXPECT_TRUE(Call(kIoctlUnplug).ok);
  EXPECT_TRUE(Call(kIoctlUnplug).ok);
  info = Info();
  EXPECT_EQ(1u, info.unplug);
  EXPECT_EQ(0u, info.flags & kInfoPlugged);
  // The monitor object goes away after UNPLUG has returned, so this is polled, whereas the plugged
  // flag is already clear in the reply above.
  EXPECT_TRUE(WaitUntil([&] { return Info().monitorDestroyed == 1; }));
  EXPECT_EQ(0u, State().plugged);

  // The system takes the monitor away: noticed at the next request, and PLUG works again.
  ASSERT_TRUE(Call(kIoctlPlug).ok);
  ASSERT_TRUE(host->DepartMonitorFromSystem());
  EXPECT_TRUE(WaitUntil([&] { return Info().monitorDestroyed == 2; }));
  EXPECT_EQ(0u, State().plugged);
  ASSERT_TRUE(Call(kIoctlPlug).ok);
  info = Info();
  // Three real plugs: the first, the one before the system's departure and the one after it.
  // unplug stays at 1 because a departure made by the system isn't counted as an UNPLUG.
  EXPECT_EQ(3u, info.plug);
  EXPECT_EQ(1u, info.unplug);
  EXPECT_TRUE(info.flags & kInfoPlugged);
}

// Times on the test clock: the last renewal is at 11000 ms, so the 3000 ms lease ends at 14000. At
// 13999 the monitor must still be there, and at 15000 it must be gone.
TEST_F(VddHost, LeaseLapsesOnTheHostClockUnlessRenewed) {
  Start();
  ASSERT_TRUE(Call(kIoctlPlug).ok);
  ASSERT_TRUE(Lease(3000).ok);
  // Renewed every second for ten seconds: stays plugged.
  for (int i = 0; i < 10; ++i) {
    now += 1000;
    // Moving now isn't enough by itself: the due timers are run here, after the move and before
    // the renewal, so an early lapse would show.
    host->RunDueTimers();
    ASSERT_TRUE(Lease(3000).ok);
  }
  EXPECT_EQ(0u, Info().leaseExpired);
  EXPECT_TRUE(Info().flags & kInfoPlugged);
  // Not renewed: gone between 3 and 4 s later.
  now += 2999;
  host->RunDueTimers();
  EXPECT_TRUE(Info().flags & kInfoPlugged);
  // Goes a full second past the lease's end, which leaves room for a check that runs only once a
  // second.
  now += 1001;
  host->RunDueTimers();
  const auto info = Info();
  EXPECT_EQ(1u, info.leaseExpired);
  EXPECT_EQ(1u, info.unplug);
  EXPECT_EQ(0u, info.flags & kInfoPlugged);
  // Lapsed leases stay off.
  now += 10000;
  host->RunDueTimers();
  // Still 1 ten seconds on: a lapse is counted once and doesn't fire again.
  EXPECT_EQ(1u, Info().leaseExpired);
}

TEST_F(VddHost, RenderAdapterOverrideRefusesSoftwareAdapters) {
  // Set before Start(), so the driver finds these two adapters when it comes up. The software one
  // is really present, so its refusal below can't be put down to an unknown id.
  platform::gpu::SetAdapters({{0x1111, "Basic Render", platform::kBasicRenderVendorId, platform::kAdapterFlagSoftware},
                              {0x2222, "Hardware GPU", 0x10DE, 0}},
                             1);
  Start();
  Reply r = Call(kIoctlSetRenderAdapter, Bytes(VddRenderAdapterRequest{1, 0x1111, 0}));
  EXPECT_FALSE(r.ok);
  // A software adapter gets the same error as an adapter that doesn't exist.
  EXPECT_EQ(platform::ERROR_NOT_FOUND, r.error);
  EXPECT_EQ(0u, Info().flags & kInfoRenderOverride);
  ASSERT_TRUE(Call(kIoctlSetRenderAdapter, Bytes(VddRenderAdapterRequest{1, 0x2222, 0})).ok);
  auto info = Info();
  EXPECT_TRUE(info.flags & kInfoRenderOverride);
  EXPECT_EQ(0x2222u, info.renderSetLow);
  // An id of zero in both halves clears the override instead of looking for an adapter.
  ASSERT_TRUE(Call(kIoctlSetRenderAdapter, Bytes(VddRenderAdapterRequest{1, 0, 0})).ok);
  EXPECT_EQ(0u, Info().flags & kInfoRenderOverride);
}

// Follows a mode change down its two paths for a plugged monitor: a live update, or an unplug and
// plug when the live update fails.
TEST_F(VddHost, ModeUpdateGoesLiveOrFallsBackToReplug) {
  Start();
  ASSERT_TRUE(SetModes({{1280, 720, 60}}).ok);  // nothing plugged: neither counter moves
  auto info = Info();
  EXPECT_EQ(0u, info.hotUpdateOk + info.fallback);

  ASSERT_TRUE(Call(kIoctlPlug).ok);
  ASSERT_TRUE(SetModes({{1920, 1080, 60}, {1280, 720, 60}}, 1).ok);
  info = Info();
  EXPECT_EQ(1u, info.hotUpdateOk);
  // plug is still 1, which proves the new list went in without a replug.
  EXPECT_EQ(1u, info.plug);

  // Changes the running host: from here the live update reports failure, which forces the driver
  // onto the other path.
  auto o = host->Options();
  o.updateModesStatus = STATUS_UNSUCCESSFUL;
  host->SetOptions(o);
  ASSERT_TRUE(SetModes({{2560, 1440, 60}}).ok);
  info = Info();
  EXPECT_EQ(1u, info.hotUpdateOk);
  EXPECT_EQ(1u, info.fallback);
  // The fallback shows as one more unplug and one more plug, and the monitor ends up plugged with
  // the new list.
  EXPECT_EQ(2u, info.plug);
  EXPECT_EQ(1u, info.unplug);
  EXPECT_TRUE(info.flags & kInfoPlugged);
  EXPECT_EQ(2560u, State().modes[0].width);
}

TEST_F(VddHost, CaptureSharesFramesOnlyWhileStarted) {
  Start();
  PlugAndWaitForSwapChain();
  // Frames before a start are not shared.
  Present();
  auto cap = Capture();
  EXPECT_EQ(kCaptureOff, cap.state);
  EXPECT_EQ(0u, cap.gen);

  ASSERT_TRUE(Call(kIoctlStartCapture, Bytes(VddCaptureRequest{1, 0})).ok);
  // Starting doesn't make a texture. The state stays waiting until the next frame is copied.
  EXPECT_EQ(kCaptureWaiting, Capture().state);
  Present();
  cap = Capture();
  ASSERT_EQ(kCaptureReady, cap.state);
  EXPECT_EQ(1u, cap.gen);
  EXPECT_EQ(1u, cap.frames);
  EXPECT_EQ(1920u, cap.width);
  EXPECT_EQ(1080u, cap.height);
  const std::string name = Narrow(cap.name, 64);
  // rfind with position 0 can match only at the start, so this is a prefix test. The suffix
  // checked next is the generation number.
  EXPECT_EQ(0u, name.rfind("Global\\QelVddFrame_", 0));
  EXPECT_EQ("_1", name.substr(name.size() - 2));
  EXPECT_TRUE(Info().flags & kInfoCaptureActive);

  // A reader holding the texture makes frames drop instead of blocking.
  std::shared_ptr<platform::gpu::Device> dev;
  // The high half goes through uint32_t first: if it were negative, widening it directly would
  // fill the upper bits with ones and spoil the id.
  const uint64_t luid = (uint64_t(uint32_t(cap.gpuHigh)) << 32) | cap.gpuLow;
  ASSERT_EQ(platform::S_OK, platform::gpu::CreateDevice(luid, 0, &dev));
  std::shared_ptr<platform::gpu::Texture2D> tex;
  ASSERT_EQ(platform::S_OK, dev->OpenSharedResourceByName(
                                name, platform::gpu::kSharedResourceRead | platform::gpu::kSharedResourceWrite, &tex));
  // Takes the texture the way a reader does, by the key that says a frame is ready. Until the
  // release below, the driver can't get it back.
  ASSERT_EQ(platform::S_OK, tex->GetKeyedMutex()->AcquireSync(kKeyFrameReady, 1000));
  // Present() still returns for both frames, because a frame that is dropped counts as processed.
  // So droppedBusy reaches 2 while frames stays at 1.
  Present();
  Present();
  cap = Capture();
  EXPECT_EQ(2u, cap.droppedBusy);
  EXPECT_EQ(1u, cap.frames);
  // The key given on release decides who may acquire next. This one hands the texture back to the
  // driver, and the next frame is copied again.
  ASSERT_EQ(platform::S_OK, tex->GetKeyedMutex()->ReleaseSync(kKeyFreeForDriver));
  Present();
  EXPECT_EQ(2u, Capture().frames);

  // A second start keeps the counts; a stop keeps the texture.
  ASSERT_TRUE(Call(kIoctlStartCapture, Bytes(VddCaptureRequest{1, 0})).ok);
  EXPECT_EQ(2u, Capture().frames);
  ASSERT_TRUE(Call(kIoctlStopCapture, Bytes(VddCaptureRequest{1, 0})).ok);
  cap = Capture();
  EXPECT_EQ(kCaptureOff, cap.state);
  EXPECT_EQ(1u, cap.gen);
}

// Capture starts at 1000 ms. The frame at 6000 is exactly five seconds on and is still copied; the
// one at 6001 ends the capture, hence 2 frames. Neither that copy nor the Info() call at 6000
// extends the time, and Capture() is held back until the lapse has been checked.
TEST_F(VddHost, CapturePollLeaseEndsAtTheFirstCopyPastFiveSeconds) {
  Start();
  PlugAndWaitForSwapChain();
  ASSERT_TRUE(Call(kIoctlStartCapture, Bytes(VddCaptureRequest{1, 0})).ok);
  Present();
  now += 5000;
  Present();
  EXPECT_TRUE(Info().flags & kInfoCaptureActive);
  now += 1;
  Present();
  EXPECT_EQ(0u, Info().flags & kInfoCaptureActive);
  const auto cap = Capture();
  EXPECT_EQ(kCaptureOff, cap.state);
  EXPECT_EQ(2u, cap.frames);
  EXPECT_EQ(1u, cap.gen);  // the texture stays
}

TEST_F(VddHost, NewModeMakesNewGenerationAndGenerationSkipsZero) {
  Start();
  PlugAndWaitForSwapChain();
  // Sets the counter two steps before the wrap. The first texture gets 0xFFFFFFFF, and the second
  // would get 0, which means no texture, so it gets 1.
  qelvdd::Stores()->capture.SetGenerationCounter(0xFFFFFFFEu);
  ASSERT_TRUE(Call(kIoctlStartCapture, Bytes(VddCaptureRequest{1, 0})).ok);
  Present();
  auto cap = Capture();
  EXPECT_EQ(0xFFFFFFFFu, cap.gen);
  const std::string first = Narrow(cap.name, 64);

  // Saved before the mode change, so the wait below sees the new swap chain and not the one
  // already there.
  const uint32_t assigned = Info().assigned;
  ASSERT_TRUE(SetModes({{1280, 720, 60}}).ok);
  // Without this wait the frame could still go to the old 1920x1080 swap chain, and no new texture
  // would be made.
  ASSERT_TRUE(WaitUntil([&] { return Info().assigned > assigned; }));
  Present();
  cap = Capture();
  EXPECT_EQ(1u, cap.gen);
  EXPECT_EQ(1280u, cap.width);
  EXPECT_EQ(720u, cap.height);
  const std::string second = Narrow(cap.name, 64);
  EXPECT_NE(first, second);
  EXPECT_EQ("_1", second.substr(second.size() - 2));
}

TEST_F(VddHost, UnplugReturnsWhileFramesFlow) {
  // Here the host presents by itself, so frames are under way while UNPLUG runs. The request must
  // return and the monitor must still be destroyed.
  options.compositor = true;
  Start();
  PlugAndWaitForSwapChain();
  ASSERT_TRUE(WaitUntil([&] { return host->FramesProcessed() > 3; }));
  EXPECT_TRUE(Call(kIoctlUnplug).ok);
  EXPECT_TRUE(WaitUntil([&] { return Info().monitorDestroyed == 1; }));
}

// Follows the cursor through its three outlets: the request, the named event and the shared memory
// state. It covers the time before a plug, a shape change and an unplug.
TEST_F(VddHost, CursorEventFiresOnPointerChange) {
  Start();
  auto cursor = As<VddCursorInfo>(Call(kIoctlGetCursor, {}, sizeof(VddCursorInfo)));
  EXPECT_EQ(0u, cursor.flags);
  EXPECT_EQ(u'\0', cursor.event[0]);
  PlugAndWaitForSwapChain();
  // Cursor support is set up after the swap chain is assigned, so the flag is polled before the
  // event name is read.
  ASSERT_TRUE(WaitUntil([&] {
    return As<VddCursorInfo>(Call(kIoctlGetCursor, {}, sizeof(VddCursorInfo))).flags & kCursorSupported;
  }));
  cursor = As<VddCursorInfo>(Call(kIoctlGetCursor, {}, sizeof(VddCursorInfo)));
  const std::string name = Narrow(cursor.event, 64);
  ASSERT_EQ(0u, name.rfind("Global\\QelVddCursor_", 0));
  int err = 0;
  // Opened with the execute right alone, which is enough to wait on the event.
  auto ev = platform::NamedEvent::Open(name, platform::security::kGenericExecute, &err);
  ASSERT_NE(nullptr, ev) << err;

  platform::display::CursorShape shape;
  shape.type = 2;
  shape.width = shape.height = 128;
  // 128 pixels of 4 bytes make a row of 512, and 128 rows make the 65536 bytes filled below.
  shape.pitch = 512;
  shape.bits.assign(65536, 0x7F);
  platform::display::SetCursorShape(shape);
  ASSERT_EQ(platform::WAIT_OBJECT_0, ev->Wait(20000));
  // The event says that something changed, not what, so the reply is polled until it holds the new
  // shape.
  ASSERT_TRUE(WaitUntil([&] {
    const auto c = As<VddCursorInfo>(Call(kIoctlGetCursor, {}, sizeof(VddCursorInfo)));
    return (c.flags & kCursorShapePresent) && c.width == 128;
  }));
  // The same reply is kept in shared memory for readers that poll it.
  const auto stateName = platform::vdd::CursorStateNameForEvent(cursor.event, 64);
  ASSERT_TRUE(stateName);
  auto state = platform::vdd::CursorStateReader::Open(*stateName, &err);
  ASSERT_NE(nullptr, state) << err;
  // The kept copy is read first and the driver asked second. The counter may move in between, so
  // updates need only be no greater than the one asked for. A failed read counts as not yet equal
  // and is tried again.
  auto sameAsAsked = [&] {
    VddCursorInfo kept{};
    if (!state->Read(&kept)) return false;
    const auto asked = As<VddCursorInfo>(Call(kIoctlGetCursor, {}, sizeof(VddCursorInfo)));
    return kept.flags == asked.flags && kept.x == asked.x && kept.y == asked.y && kept.shapeId == asked.shapeId &&
           kept.width == asked.width && kept.updates <= asked.updates &&
           std::memcmp(kept.event, asked.event, sizeof kept.event) == 0;
  };
  EXPECT_TRUE(WaitUntil(sameAsAsked));
  Reply shapeReply = Call(kIoctlGetCursorShape, {}, sizeof(VddCursorShape));
  ASSERT_TRUE(shapeReply.ok);
  const auto s = As<VddCursorShape>(shapeReply);
  EXPECT_EQ(65536u, s.byteCount);
  EXPECT_EQ(512u, s.pitch);
  // Checks the very last byte, so a shape cut short would be noticed.
  EXPECT_EQ(0x7F, s.bytes[65535]);

  // Unplugged: no flags, the name stays, and readers are told once more.
  while (ev->Wait(0) == platform::WAIT_OBJECT_0) {
  }
  // The loop above uses up signals left from the shape change, so the wait further down can only
  // be met by the unplug. It relies on a wait consuming the signal.
  ASSERT_TRUE(Call(kIoctlUnplug).ok);
  ASSERT_TRUE(WaitUntil([&] { return Info().monitorDestroyed == 1; }));
  EXPECT_EQ(platform::WAIT_OBJECT_0, ev->Wait(20000));
  cursor = As<VddCursorInfo>(Call(kIoctlGetCursor, {}, sizeof(VddCursorInfo)));
  EXPECT_EQ(0u, cursor.flags);
  EXPECT_EQ(name, Narrow(cursor.event, 64));
  VddCursorInfo kept{};
  ASSERT_TRUE(state->Read(&kept));
  EXPECT_EQ(0u, kept.flags);
}

// Loads the built module from disk instead of the linked-in entry point, so it repeats the steps
// of Start() with LoadLibrary. QEL_BIN_DIR must name the folder, or the test fails at once.
TEST_F(VddHost, ModuleLoadsFromTheBinFolderBesideItsInf) {
  // The null check is needed because a std::string can't be built from a null pointer.
  const std::string bin = std::getenv("QEL_BIN_DIR") ? std::getenv("QEL_BIN_DIR") : "";
  ASSERT_FALSE(bin.empty());
  std::ifstream inf(bin + "/QelVDD.inf");
  ASSERT_TRUE(inf.good());
  // The extra parentheses around the first iterator keep the line from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(inf)), std::istreambuf_iterator<char>());
  EXPECT_NE(std::string::npos, text.find("Root\\QelVDD"));
  EXPECT_NE(std::string::npos, text.find("ServiceBinary=%13%\\QelVDD.dll"));

  host = std::make_unique<DriverHost>(options);
  std::string error;
  ASSERT_TRUE(host->LoadLibrary(bin + "/libQelVDD.so", &error)) << error;
  ASSERT_EQ(STATUS_SUCCESS, host->AddDevice("ROOT\\DISPLAY\\0000"));
  auto paths = platform::ListDeviceInterfaces(kInterfaceGuid);
  ASSERT_EQ(1u, paths.size());
  int err = 0;
  handle = platform::OpenDevice(paths[0], &err);
  ASSERT_NE(nullptr, handle) << err;
  ASSERT_TRUE(WaitUntil([&] { return Info().flags & kInfoAdapterReady; }));
  EXPECT_EQ(kCapabilityLevel, Info().caps);
}

// Runs the two security descriptors through the access check for three identities. Another user is
// refused even plain reading, while the console user and the system may read and write.
TEST(VddSecurity, SharedObjectsAdmitOnlyTheConsoleUser) {
  platform::security::Identity console, other, system;
  ASSERT_TRUE(platform::security::ParseIdentity("user:console", &console));
  ASSERT_TRUE(platform::security::ParseIdentity("user:someone", &other));
  ASSERT_TRUE(platform::security::ParseIdentity("system", &system));
  const uint32_t rw = platform::security::kGenericRead | platform::security::kGenericWrite;
  const uint32_t wait = platform::security::kGenericExecute;
  for (const std::string& sddl : {qelvdd::CaptureTextureSddl(), qelvdd::CursorEventSddl()}) {
    EXPECT_TRUE(platform::security::AccessAllowed(sddl, console, rw)) << sddl;
    EXPECT_TRUE(platform::security::AccessAllowed(sddl, system, rw)) << sddl;
    EXPECT_FALSE(platform::security::AccessAllowed(sddl, other, platform::security::kGenericRead)) << sddl;
  }
  // Waiting needs a right of its own, which matters for the event, so it is checked apart from
  // read and write.
  EXPECT_TRUE(platform::security::AccessAllowed(qelvdd::CursorEventSddl(), console, wait));
}

}  // namespace
