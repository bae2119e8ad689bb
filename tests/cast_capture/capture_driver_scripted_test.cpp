// The driver frame source against a scripted control interface and a texture the test
// shares and presents itself: refusals, the keyed-mutex hand-over, a new share, cursors.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "host/cast/capture/capture_driver.h"
#include "platform/base/utf16.h"
#include "platform/devices/device_io.h"
#include "platform/devices/vdd_cursor_state.h"
#include "platform/devices/vdd_interface.h"
#include "platform/display/topology.h"
#include "platform/gpu/adapters.h"
#include "platform/security/identity.h"
#include "tests/cast_capture/capture_log.h"
#include "tests/cast_capture/frame_counter.h"
#include "tests/support/temp_root.h"

namespace {

using host::CaptureDriver;
using namespace platform;
using namespace platform::vdd;
namespace disp = platform::display;

// Runs the real CaptureDriver against a device endpoint that the test publishes. ScriptedVdd
// answers the control codes and owns the shared texture, while the fixture provides the adapter, a
// physical display and the virtual one to capture. A test changes the script, the topology or the
// cursor, calls the source, and checks its results, the request counters and the log lines. The
// endpoint must be published and a texture shared before a source can open, and a frame exists
// only after Present.
constexpr uint64_t kLuid = 0x1234;

// Stands for the driver side. Settings and counters are atomics, so a test can change or read them
// without mu_; the texture, its name and the cursor are guarded by mu_ because requests read them.
class ScriptedVdd {
 public:
  // caps is what the state query reports as its version: 6 is accepted and 4 is refused. state and
  // lastError go out unchanged in the capture reply.
  std::atomic<uint32_t> caps{6}, state{kCaptureReady}, lastError{0};
  std::atomic<bool> cursorRefused{false};
  std::atomic<int> starts{0}, stops{0}, cursorQueries{0};

  bool Publish() {
    // The handler keeps this, so the object must stay where it is for as long as the endpoint can
    // be called.
    endpoint_ = std::make_unique<DeviceEndpoint>([this](const IoRequest& r) { return Handle(r); });
    return endpoint_->PublishInterface(kInterfaceGuid);
  }
  // Shares a new texture of this size and format under a new generation.
  void Share(uint32_t w, uint32_t h, gpu::Format format = gpu::FORMAT_B8G8R8A8_UNORM) {
    std::lock_guard lock(mu_);
    // The capture reply carries this number, which lets a source tell a new share from the one it
    // has open.
    ++gen_;
    if (!device_) gpu::CreateDevice(kLuid, gpu::kCreateBgraSupport, &device_);
    gpu::TextureDesc d;
    d.width = w;
    d.height = h;
    d.format = format;
    d.bindFlags = gpu::kBindRenderTarget | gpu::kBindShaderResource;
    // A keyed mutex for the hand-over between the two sides, and an NT handle so that the texture
    // can be opened by name.
    d.miscFlags = gpu::kMiscSharedKeyedMutex | gpu::kMiscSharedNtHandle;
    // The old handle and texture go before the new ones are made. The generation in the name also
    // keeps two shares from ever having the same one.
    handle_.reset();
    texture_.reset();
    device_->CreateTexture2D(d, nullptr, 0, &texture_);
    name_ = "Global\\QelVddFrame_00001234_" + std::to_string(gen_);
    // Full access for the system account and the console user, and a protected list, so nothing is
    // inherited.
    const std::string sddl = "D:P(A;;GA;;;SY)(A;;GA;;;" + security::ConsoleUserSid() + ")";
    texture_->CreateSharedHandle(sddl, gpu::kSharedResourceRead | gpu::kSharedResourceWrite, name_, &handle_);
  }
  // Paints a frame under key 0 and hands it over with key 1.
  bool Present(uint64_t frame) {
    std::lock_guard lock(mu_);
    auto* km = texture_->GetKeyedMutex();
    // Fails after one second if the reader has not given the texture back under the free key. mu_
    // is held during this wait, so control requests wait with it.
    if (km->AcquireSync(kKeyFreeForDriver, 1000) != S_OK) return false;
    gpu::MappedSubresource px = gpu::RawAccess(texture_.get());
    disp::Display d;
    // The frame number is painted into the picture; PaintedCounter reads it back to prove which
    // frame was copied.
    disp::PaintDesktop(d, frame, px.data, px.rowPitch, texture_->Desc().width, texture_->Desc().height);
    return km->ReleaseSync(kKeyFrameReady) == S_OK;
  }
  void SetCursor(const VddCursorInfo& info, const VddCursorShape& shape) {
    std::lock_guard lock(mu_);
    cursor_ = info;
    // Kept on the heap because the shape holds its whole pixel array.
    shape_ = std::make_unique<VddCursorShape>(shape);
  }

 private:
  // Answers from the script and the current share. Unknown codes get an error status instead of an
  // empty success.
  IoReply Handle(const IoRequest& r) {
    IoReply out;
    auto put = [&](const void* p, size_t n) { out.output.assign((const uint8_t*)p, (const uint8_t*)p + n); };
    std::lock_guard lock(mu_);
    switch (r.code) {
      case kIoctlGetState: {
        VddStateReply s{};
        s.version = caps;
        put(&s, sizeof s);
        break;
      }
      case kIoctlStartCapture:
        // Only counted. Whether a texture is ready comes from state alone, so a test can keep the
        // driver from ever becoming ready.
        ++starts;
        break;
      case kIoctlStopCapture:
        ++stops;
        break;
      case kIoctlGetCapture: {
        VddCaptureInfo c{};
        c.version = 1;
        c.state = state;
        c.gen = gen_;
        c.gpuLow = static_cast<uint32_t>(kLuid);
        c.lastError = lastError;
        // Size and name are filled in only when a texture can be opened; otherwise they stay zero
        // from the initialiser.
        if (state == kCaptureReady && texture_) {
          c.width = texture_->Desc().width;
          c.height = texture_->Desc().height;
          auto w = Utf8ToUtf16(name_);
          // Copies two bytes for each UTF-16 unit and stops at 63 units.
          std::memcpy(c.name, w.data(), std::min<size_t>(w.size(), 63) * 2);
        }
        put(&c, sizeof c);
        break;
      }
      case kIoctlGetCursor:
        // Counted before a refusal, so the counter shows every time the source asked, answered or
        // not.
        ++cursorQueries;
        if (cursorRefused) out.status = STATUS_INVALID_PARAMETER;
        else put(&cursor_, sizeof cursor_);
        break;
      case kIoctlGetCursorShape:
        if (shape_) put(shape_.get(), sizeof *shape_);
        else out.status = STATUS_INVALID_PARAMETER;
        break;
      default:
        out.status = STATUS_INVALID_PARAMETER;
    }
    return out;
  }

  std::mutex mu_;
  std::unique_ptr<DeviceEndpoint> endpoint_;
  std::shared_ptr<gpu::Device> device_;
  std::shared_ptr<gpu::Texture2D> texture_;
  std::unique_ptr<gpu::SharedHandle> handle_;
  std::string name_;
  // The fixture's first Share makes this 1, which is why the tests expect gen 1 at open and 2
  // after one more share.
  uint32_t gen_ = 0;
  VddCursorInfo cursor_{};
  std::unique_ptr<VddCursorShape> shape_;
};

// Sets up two displays on the same adapter and a driver that already shares a 640x480 texture, the
// size of the virtual display's mode. A test can therefore call Initialize straight away.
class CaptureDriverScriptedTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    gpu::SetAdapters({{kLuid, "Render GPU", 0x10DE}}, 0);
    disp::Display phys;
    phys.adapterLuid = kLuid;
    phys.monitorId = "MONITOR\\SIM0001\\{x}\\0000";
    phys.mode = {1920, 1080, 60};
    disp::AddDisplay(phys);
    disp::Display virt;
    virt.adapterId = "ROOT\\QELVDD\\0000";
    virt.adapterLuid = kLuid;
    virt.monitorId = "MONITOR\\QEL0001\\{y}\\0001";
    virt.mode = {640, 480, 60};
    virt.virtualMonitor = true;
    // Keeps the device name the topology assigned, which the tests use to find this display again.
    virtual_ = disp::AddDisplay(virt);
    ASSERT_TRUE(driver_.Publish());
    driver_.Share(640, 480);
  }

 public:
  // Takes the topology's own values, where 1 is upright and 2 the next quarter turn.
  // DisplayOrientation reports them one lower, as 0 and 1.
  void Rotate(uint32_t rotation) {
    disp::ChangeTopology([&](disp::Topology& t) {
      for (auto& d : t.displays)
        if (d.deviceName == virtual_) d.rotation = rotation;
      return true;
    });
  }

  CaptureLines lines_;
  ScriptedVdd driver_;
  std::string virtual_;
};

TEST_F(CaptureDriverScriptedTest, FindsTheVirtualDisplayAndItsOrientation) {
  EXPECT_EQ(host::FindVirtualDisplayName(), Utf8ToUtf16(virtual_));
  EXPECT_EQ(host::DisplayOrientation(Utf8ToUtf16(virtual_)), 0);
  Rotate(2);
  EXPECT_EQ(host::DisplayOrientation(Utf8ToUtf16(virtual_)), 1);
  // A display that does not exist gives -1, which differs from the 0 of an upright one.
  EXPECT_EQ(host::DisplayOrientation(u"\\\\.\\DISPLAY42"), -1);
  // By the monitor id alone.
  disp::ChangeTopology([&](disp::Topology& t) {
    // Takes away the adapter id, so only the monitor id is left to recognise the display by.
    for (auto& d : t.displays)
      if (d.deviceName == virtual_) d.adapterId = "PCI\\VEN_10DE";
    return true;
  });
  EXPECT_EQ(host::FindVirtualDisplayName(), Utf8ToUtf16(virtual_));
  disp::RemoveDisplay(virtual_);
  EXPECT_TRUE(host::FindVirtualDisplayName().empty());
}

// Each case spoils one condition of a working setup and expects its own log line. The case that
// removes the display must stay last, since the loop does not add it back.
TEST_F(CaptureDriverScriptedTest, InitializeRefusals) {
  struct Case {
    const char* what;
    std::function<void(CaptureDriverScriptedTest&)> setup;
    std::string line;
    // Stop requests expected once the source is gone: 0 where it refuses before starting the
    // capture, 1 where it had already started it.
    int stops;
  };
  const Case cases[] = {
      {"old driver", [](auto& t) { t.driver_.caps = 4; }, "[capture-driver] driver caps 4 < 5 (chua co chia se khung)", 0},
      {"never ready",
       [](auto& t) {
         t.driver_.state = kCaptureOff;
         t.driver_.lastError = 0x1F;
       },
       "[capture-driver] driver chua dung texture sau 1200 ms (state 0, loi 0x1F)", 1},
      {"fp16 in an 8-bit cast", [](auto& t) { t.driver_.Share(64, 64, gpu::FORMAT_R16G16B16A16_FLOAT); },
       "[capture-driver] khung FP16 (man ao mau rong / HDR) ma phien 8-bit", 1},
      {"odd format", [](auto& t) { t.driver_.Share(64, 64, gpu::FORMAT_R16_UNORM); },
       "[capture-driver] dang khung chua ho tro: 56", 1},
      {"rotated", [](auto& t) { t.Rotate(2); }, "[capture-driver] man ao dang xoay ma client khong tu xoay -> dung DXGI",
       0},
      {"no monitor", [](auto& t) { disp::RemoveDisplay(t.virtual_); },
       "[capture-driver] khong thay man ao QEL dang gan desktop", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    driver_.caps = 6;
    driver_.state = kCaptureReady;
    driver_.lastError = 0;
    driver_.starts = 0;
    driver_.stops = 0;
    // Undoes what the previous case left: a fresh texture in a supported format, and below it the
    // upright rotation.
    driver_.Share(640, 480);
    Rotate(1);
    c.setup(*this);
    {
      // The inner scope destroys the source before the stops are counted, so stops sent by its
      // destructor are included.
      CaptureDriver source;
      EXPECT_FALSE(source.Initialize(true));
      EXPECT_TRUE(CaptureLines::Has(c.line));
    }
    EXPECT_EQ(driver_.stops.load(), c.stops);
    if (std::string(c.what) == "never ready") {
      // While no texture appears the source repeats its start request instead of sending it once
      // and waiting.
      EXPECT_GT(driver_.starts.load(), 1);
    }
    // Without this a line logged by one case could satisfy the check of a later one.
    CaptureLines::Clear();
  }
}

// A stop while the driver is asked for its texture ends that wait: no further poll, the capture
// is stopped again and no line says the driver did not answer.
TEST_F(CaptureDriverScriptedTest, AStopEndsTheWaitForTheDriversTexture) {
  driver_.caps = 6;
  driver_.state = kCaptureOff;
  driver_.Share(640, 480);
  Rotate(1);
  int pauses = 0;
  {
    CaptureDriver source;
    // Answers true twice and false on the third call, which is the stop. A count of exactly 3
    // afterwards shows that the source did not wait again.
    source.SetPause([&](std::chrono::milliseconds) { return ++pauses < 3; });
    EXPECT_FALSE(source.Initialize(true));
  }
  EXPECT_EQ(pauses, 3);
  EXPECT_EQ(driver_.stops.load(), 1);
  // The timeout line would blame the driver for a wait that was cut short on purpose.
  EXPECT_FALSE(CaptureLines::Has("driver chua dung texture"));
}

TEST_F(CaptureDriverScriptedTest, FramesThroughTheKeyedMutexAndANewShare) {
  // Presented before the source exists, so the frame can only be picked up while it opens.
  ASSERT_TRUE(driver_.Present(7));  // a frame already waiting at open
  {
    CaptureDriver source;
    ASSERT_TRUE(source.Initialize(true));
    EXPECT_TRUE(CaptureLines::Has("[capture-driver] chup khung dang co luc mo"));
    EXPECT_TRUE(CaptureLines::Has("[capture-driver] san sang sau "));
    EXPECT_TRUE(CaptureLines::Has(": 640x480 BGRA8, desktop 640x480 q0, GPU 0:1234, gen 1"));
    EXPECT_EQ(capture_test::PaintedCounter(source), 7u);
    EXPECT_STREQ(source.Name(), "driver");
    EXPECT_TRUE(source.IsVirtualMonitor());
    EXPECT_EQ(source.DirtyPercent(), 0);
    // The virtual display lies to the right of the physical one, which is 1920 wide.
    EXPECT_EQ(source.DesktopLeft(), 1920);

    ASSERT_TRUE(driver_.Present(8));
    ASSERT_EQ(source.AcquireFrame(1000), host::kFrameCopied);
    EXPECT_TRUE(source.FrameWasUpdated());
    EXPECT_EQ(capture_test::PaintedCounter(source), 8u);
    // Nothing was presented since frame 8, so the wait runs out, and the updated flag must fall
    // back to false.
    EXPECT_EQ(source.AcquireFrame(10), host::kFrameTimeout);
    EXPECT_FALSE(source.FrameWasUpdated());
    EXPECT_EQ(source.BlackEdgePercent(), 0);

    // The driver replaced its texture: a timed-out wait finds out, Reinitialize opens the new one.
    driver_.Share(640, 480);
    int result = host::kFrameTimeout;
    // The change may take several timed-out waits to be noticed. The loop allows up to 1000 waits
    // of 10 ms, then the check below fails instead of hanging.
    for (int i = 0; i < 1000 && result == host::kFrameTimeout; ++i) result = source.AcquireFrame(10);
    EXPECT_EQ(result, host::kFramePathLost);
    ASSERT_TRUE(source.Reinitialize(3000));
    EXPECT_EQ(source.Generation(), 2u);
    ASSERT_TRUE(driver_.Present(9));
    ASSERT_EQ(source.AcquireFrame(1000), host::kFrameCopied);
    EXPECT_EQ(capture_test::PaintedCounter(source), 9u);

    // A moved monitor loses the frame path at once.
    disp::ChangeTopology([&](disp::Topology& t) {
      for (auto& d : t.displays)
        if (d.deviceName == virtual_) d.x += 10;
      return true;
    });
    // A single call is enough here, unlike the loop after the new share.
    EXPECT_EQ(source.AcquireFrame(10), host::kFramePathLost);
    // Reopening the new share must not stop the capture; the one stop comes when the source is
    // destroyed.
    EXPECT_EQ(driver_.stops.load(), 0);
  }
  EXPECT_EQ(driver_.stops.load(), 1);  // the capture it started
}

// Here the display stays rotated after the path is lost, so Reinitialize meets the same refusal as
// a first open, although the shared texture itself is unchanged.
TEST_F(CaptureDriverScriptedTest, RotationLosesThePathAndTheReinitRefuses) {
  CaptureDriver source;
  ASSERT_TRUE(source.Initialize(false));
  Rotate(2);
  int result = host::kFrameTimeout;
  for (int i = 0; i < 1000 && result == host::kFrameTimeout; ++i) result = source.AcquireFrame(10);
  EXPECT_EQ(result, host::kFramePathLost);
  EXPECT_FALSE(source.Reinitialize(3000));
}

TEST_F(CaptureDriverScriptedTest, CursorFromTheDriverOrTheSystem) {
  CaptureDriver source;
  ASSERT_TRUE(source.Initialize(false));

  // The driver shares its cursor: position at the hot spot, a masked shape as type 4.
  VddCursorInfo info{};
  info.version = 1;
  // The shape flag tells the source that a shape can be fetched; shapeId has to match the id in
  // the shape set below.
  info.flags = kCursorSupported | kCursorVisible | kCursorShapePresent;
  info.x = 100;
  info.y = 50;
  info.shapeId = 3;
  info.hotX = 2;
  info.hotY = 1;
  auto shape = std::make_unique<VddCursorShape>();
  *shape = {};
  shape->version = 1;
  shape->shapeId = 3;
  shape->type = 1;
  shape->width = 2;
  shape->height = 2;
  // Two pixels of 4 bytes make a row of 8, and two rows make the 16 bytes of byteCount.
  shape->pitch = 8;
  shape->hotX = 2;
  shape->hotY = 1;
  shape->byteCount = 16;
  std::memset(shape->bytes, 0x40, 16);
  driver_.SetCursor(info, *shape);
  bool visible = false;
  int x = 0, y = 0;
  ASSERT_TRUE(source.PollDriverCursor(&visible, &x, &y));
  EXPECT_TRUE(visible);
  // The driver reports the top left corner and the source adds the hot spot: 100 + 2 and 50 + 1.
  EXPECT_EQ(x, 102);
  EXPECT_EQ(y, 51);
  // The event field was left empty, and the log line says that no event is there.
  EXPECT_TRUE(CaptureLines::Has("[capture-driver] con tro tu driver san sang (event khong)"));
  host::CursorShape got;
  ASSERT_TRUE(source.TakeCursorShape(&got));
  EXPECT_EQ(got.type, 4u);
  EXPECT_EQ(got.bytes.size(), 16u);
  // A shape is handed out once. ResendCursorShape makes the same one available again, for instance
  // to a viewer that joined later.
  EXPECT_FALSE(source.TakeCursorShape(&got));
  EXPECT_TRUE(source.ResendCursorShape());
  EXPECT_TRUE(source.TakeCursorShape(&got));

  // A shape whose rows do not fit its pitch is refused.
  info.shapeId = 4;
  // The new id makes the source fetch the shape again instead of keeping the one it has.
  shape->shapeId = 4;
  // Two pixels need 8 bytes in a row, so a pitch of 4 cannot hold them. The position is still
  // answered; only the shape is withheld.
  shape->pitch = 4;
  driver_.SetCursor(info, *shape);
  ASSERT_TRUE(source.PollDriverCursor(&visible, &x, &y));
  EXPECT_FALSE(source.TakeCursorShape(&got));
}

// A driver that keeps its cursor in shared memory is asked once: later polls read the state it
// publishes, until that state's writer is gone.
TEST_F(CaptureDriverScriptedTest, DriverCursorIsReadFromTheSharedStateAfterTheFirstAnswer) {
  // The console user may only read here, while the system account has full access.
  const std::string sddl = "D:P(A;;GA;;;SY)(A;;GR;;;" + security::ConsoleUserSid() + ")";
  auto writer = CursorStateWriter::Create(0xABCD, sddl, nullptr);
  ASSERT_NE(writer, nullptr);
  VddCursorInfo info{};
  info.version = 1;
  info.flags = kCursorSupported | kCursorVisible;
  info.x = 10;
  info.y = 20;
  // Ends in the same number the writer was created with.
  const std::u16string event = u"Global\\QelVddCursor_0000ABCD";
  std::memcpy(info.event, event.data(), event.size() * 2);
  // The same values go to the control interface, for the first poll, and to the shared state, for
  // those that follow.
  driver_.SetCursor(info, VddCursorShape{});
  writer->Publish(info);

  CaptureDriver source;
  ASSERT_TRUE(source.Initialize(false));
  bool visible = false;
  int x = 0, y = 0;
  ASSERT_TRUE(source.PollDriverCursor(&visible, &x, &y));
  EXPECT_EQ(driver_.cursorQueries.load(), 1);
  EXPECT_TRUE(CaptureLines::Has("[capture-driver] con tro tu driver san sang (event co)"));
  const struct {
    uint32_t flags;
    int32_t x, y;
    bool answered, visible;
  } steps[] = {
      {kCursorSupported | kCursorVisible, 11, 21, true, true},
      {kCursorSupported | kCursorVisible, 300, 200, true, true},
      {kCursorSupported, 300, 200, true, false},  // hidden
      {0, 300, 200, false, false},                // sharing stopped
      {kCursorSupported | kCursorVisible, 5, 6, true, true},
  };
  for (const auto& st : steps) {
    info.flags = st.flags;
    info.x = st.x;
    info.y = st.y;
    writer->Publish(info);
    EXPECT_EQ(source.PollDriverCursor(&visible, &x, &y), st.answered) << st.x;
    EXPECT_EQ(visible, st.visible) << st.x;
    // The position is checked only for a visible cursor.
    if (st.visible) {
      EXPECT_EQ(x, st.x);
      EXPECT_EQ(y, st.y);
    }
  }
  EXPECT_EQ(driver_.cursorQueries.load(), 1) << "every later poll read the shared state";
}

TEST_F(CaptureDriverScriptedTest, RefusedDriverCursorIsAskedOnceThenTheSystemCursorIsConverted) {
  driver_.cursorRefused = true;
  CaptureDriver source;
  ASSERT_TRUE(source.Initialize(false));
  // Starts as true, so the check below proves that a refused poll clears it.
  bool visible = true;
  int x = 0, y = 0;
  EXPECT_FALSE(source.PollDriverCursor(&visible, &x, &y));
  EXPECT_FALSE(visible);
  EXPECT_FALSE(source.PollDriverCursor(&visible, &x, &y));
  // Two polls, one query: the refusal is remembered for this source.
  EXPECT_EQ(driver_.cursorQueries.load(), 1);
  int lines = 0;
  // rfind with position 0 tests for a prefix, which leaves the error code at the end of the line
  // open.
  for (const auto& l : CaptureLines::All()) lines += l.rfind("[capture-driver] driver khong co con tro (caps < 6, loi ", 0) == 0;
  EXPECT_EQ(lines, 1);

  disp::CursorShape arrow;
  arrow.type = 2;
  arrow.width = 1;
  arrow.height = 1;
  arrow.pitch = 4;
  // Straight alpha, which the source premultiplies: 200 * 128 / 255 gives 100, and likewise 50 and
  // 25.
  arrow.bits = {200, 100, 50, 128};
  disp::SetCursorShape(arrow);
  host::CursorShape got;
  ASSERT_TRUE(source.TakeCursorShape(&got));
  EXPECT_EQ(got.type, 2u);
  EXPECT_EQ(got.bytes, (std::vector<uint8_t>{100, 50, 25, 128}));
  EXPECT_FALSE(source.TakeCursorShape(&got));  // same cursor, not asked again
  EXPECT_TRUE(source.ResendCursorShape());
  EXPECT_TRUE(source.TakeCursorShape(&got));

  disp::CursorShape masked = arrow;
  // A masked shape becomes type 4 with its bytes unchanged, since its alpha byte is a mask and
  // must not scale the colours.
  masked.type = 1;
  masked.bits = {1, 2, 3, 0xFF};
  disp::SetCursorShape(masked);
  ASSERT_TRUE(source.TakeCursorShape(&got));
  EXPECT_EQ(got.type, 4u);
  EXPECT_EQ(got.bytes, (std::vector<uint8_t>{1, 2, 3, 0xFF}));
  disp::ShowCursor(false);
  EXPECT_TRUE(source.ResendCursorShape());
  // The resend request is accepted, but a hidden system cursor yields no shape.
  EXPECT_FALSE(source.TakeCursorShape(&got));
}

}  // namespace

namespace {

// Feeds raw replies to the parser, each bad one with a single kind of defect, so that a failure
// names the check that was lost.
TEST(DriverCursorShapeTest, RepliesThatDoNotHoldTheirRowsAreRefused) {
  struct Case {
    const char* what;
    uint32_t type, width, height, pitch, byteCount;
    // Bytes the driver is said to have returned, which may be fewer than the structure has. The
    // pixels must fit into this, not only into byteCount.
    size_t replySize;
    bool ok;
  };
  // Size of the part before the pixels; a reply shorter than this cannot even be read for its
  // fields.
  constexpr size_t kHead = offsetof(VddCursorShape, bytes);
  // A row needs 4 bytes per pixel, so a width of 4 just fits a pitch of 16 and fails with 15. The
  // largest case fills 128 rows of 512, exactly 65536 bytes. In the overflow case the width times
  // 4 is 2 to the power 32, which wraps to 0 in 32 bits and would then seem to fit any pitch.
  const Case cases[] = {
      {"colour", 2, 4, 2, 16, 32, kHead + 32, true},
      {"masked colour", 1, 4, 2, 16, 32, sizeof(VddCursorShape), true},
      {"largest", 2, 128, 128, 512, 65536, sizeof(VddCursorShape), true},
      {"no width", 2, 0, 2, 16, 32, sizeof(VddCursorShape), false},
      {"no height", 2, 4, 0, 16, 0, sizeof(VddCursorShape), false},
      {"row shorter than width", 2, 4, 2, 15, 32, sizeof(VddCursorShape), false},
      {"too many bytes", 2, 128, 129, 512, 66048, sizeof(VddCursorShape), false},
      {"count short of rows", 2, 4, 2, 16, 31, sizeof(VddCursorShape), false},
      {"monochrome", 3, 4, 2, 16, 32, sizeof(VddCursorShape), false},
      {"rows cut off", 2, 4, 2, 16, 32, kHead + 31, false},
      {"header cut off", 2, 4, 2, 16, 32, kHead - 1, false},
      {"overflowing rows", 2, 0x40000000, 0x40000000, 0xFFFFFFFF, 65536, sizeof(VddCursorShape), false},
  };
  // On the heap because the structure holds more than 64 KB of pixels.
  auto reply = std::make_unique<VddCursorShape>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    *reply = {};
    reply->version = 1;
    reply->type = c.type;
    reply->width = c.width;
    reply->height = c.height;
    reply->pitch = c.pitch;
    reply->hotX = 3;
    reply->byteCount = c.byteCount;
    // A ramp that repeats every 256 bytes, so the last byte copied reveals where the copy ended:
    // 31 for 32 bytes, 255 for 65536.
    for (size_t i = 0; i < kCursorShapeBytes; ++i) reply->bytes[i] = static_cast<uint8_t>(i);
    auto s = host::ParseDriverCursorShape(reinterpret_cast<const uint8_t*>(reply.get()), c.replySize);
    // Stops at the first mismatch, so the shape is not read below when it should be there and is
    // not.
    ASSERT_EQ(s.has_value(), c.ok);
    if (!s) continue;
    // The driver's type 1 comes out as 4, and type 2 stays as it is.
    EXPECT_EQ(s->type, c.type == 1 ? 4u : 2u);
    EXPECT_EQ(s->bytes.size(), size_t(c.height) * c.pitch);
    EXPECT_EQ(s->bytes.back(), static_cast<uint8_t>(s->bytes.size() - 1));
    EXPECT_EQ(s->hotX, 3);
  }
}

}  // namespace
