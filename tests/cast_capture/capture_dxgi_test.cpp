// Desktop duplication over the stand-in desktop: adapter order, the choice of the virtual
// monitor, frames and cursor shapes, rotation, re-initialisation and device loss.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>

#include "host/cast/capture/capture_dxgi.h"
#include "platform/base/utf16.h"
#include "platform/display/topology.h"
#include "platform/gpu/adapters.h"
#include "tests/cast_capture/capture_log.h"
#include "tests/cast_capture/frame_counter.h"
#include "tests/support/temp_root.h"

namespace {

using host::CaptureDXGI;
using namespace platform;
namespace disp = platform::display;

// The LUIDs don't follow the adapter order set in SetUp (0x300 sits last, after 0x400), so a test
// that compares a LUID can't pass by mistaking an index or a sort for it.
constexpr uint64_t kLuidA = 0x100, kLuidB = 0x200, kLuidC = 0x400, kLuidSoft = 0x300;
// Several displays in one test may carry the same physical id, so a monitor id can't tell them
// apart; the tests do that by the device name Add returns.
const char* kVirtualId = "MONITOR\\QEL0001\\{b2c3d4e5-f6a7-4890-8b1c-2d3e4f5a6b7c}\\0001";
const char* kPhysicalId = "MONITOR\\SIM0001\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0000";

class CaptureDxgiTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    // The position in this list matters: the device loss test changes adapters[1] and relies on it
    // being GPU B.
    std::vector<AdapterDesc> adapters(4);
    adapters[0] = {kLuidA, "GPU A", 0x10DE};
    adapters[1] = {kLuidB, "GPU B", 0x1002};
    adapters[2] = {kLuidC, "GPU C", 0x8086};
    adapters[3] = {kLuidSoft, "Basic Render", kBasicRenderVendorId, kAdapterFlagSoftware};
    gpu::SetAdapters(adapters, 0);
  }
  void TearDown() override {
    disp::SetDesktopStill(false);
    TempRootTest::TearDown();
  }

  // Adds one display with a single 60 Hz mode and returns the device name the topology gave it,
  // which Change needs later. Rotation 1 means not turned.
  static std::string Add(uint64_t luid, const char* monitorId, uint32_t w, uint32_t h, uint32_t rotation = 1,
                         bool virt = false) {
    disp::Display d;
    d.adapterLuid = luid;
    d.monitorId = monitorId;
    d.mode = {w, h, 60};
    d.modes = {d.mode};
    d.rotation = rotation;
    d.virtualMonitor = virt;
    return disp::AddDisplay(d);
  }
  // Edits the display with this device name in place. An unknown name makes the callback, and so
  // the change, report false; callers wrap it in ASSERT_TRUE so that a wrong name can't pass as a
  // change without effect.
  static bool Change(const std::string& name, const std::function<void(disp::Display&)>& f) {
    return disp::ChangeTopology([&](disp::Topology& t) {
      for (auto& d : t.displays)
        if (d.deviceName == name) {
          f(d);
          return true;
        }
      return false;
    });
  }

  // The frame counter painted into the source's frame texture.

  CaptureLines lines_;
};

// GPU A is set up first and also has a display, yet GPU B must lead the list because the virtual
// monitor hangs on it.
TEST_F(CaptureDxgiTest, AdaptersShowingTheVirtualMonitorComeFirst) {
  Add(kLuidA, kPhysicalId, 1920, 1080);
  Add(kLuidSoft, kPhysicalId, 800, 600);
  const std::string phys = Add(kLuidB, kPhysicalId, 1920, 1080);
  const std::string virt = Add(kLuidB, kVirtualId, 1280, 720, 1, true);

  auto list = host::EnumerateCaptureAdapters();
  ASSERT_EQ(list.size(), 2u);  // C has no output, the software adapter is skipped
  EXPECT_EQ(list[0].adapter.luid, kLuidB);
  EXPECT_TRUE(list[0].hasVirtualMonitor);
  EXPECT_EQ(list[1].adapter.luid, kLuidA);
  EXPECT_FALSE(list[1].hasVirtualMonitor);
  // The vendor id is that of the first adapter in the list: 0x1002 for GPU B, not GPU A's 0x10DE.
  EXPECT_EQ(host::CaptureGpuVendorId(), 0x1002u);

  EXPECT_EQ(host::MonitorIdForDisplay(Utf8ToUtf16(virt)), kVirtualId);
  EXPECT_EQ(host::MonitorIdForDisplay(Utf8ToUtf16(phys)), kPhysicalId);
  EXPECT_EQ(host::MonitorIdForDisplay(u"\\\\.\\DISPLAY99"), "");

  // The adapters stay; only their displays go. That alone must empty the list and bring the vendor
  // id to 0.
  disp::ChangeTopology([](disp::Topology& t) {
    t.displays.clear();
    return true;
  });
  EXPECT_TRUE(host::EnumerateCaptureAdapters().empty());
  EXPECT_EQ(host::CaptureGpuVendorId(), 0u);
}

// The desktop is held still so that each frame has one known cause: a requested redraw, a cursor
// move or a new cursor shape.
TEST_F(CaptureDxgiTest, CapturesTheVirtualMonitorFramesAndCursor) {
  Add(kLuidA, kPhysicalId, 1920, 1080);
  Add(kLuidB, kPhysicalId, 1024, 768);
  const std::string virt = Add(kLuidB, kVirtualId, 1280, 720, 1, true);
  disp::SetDesktopStill(true);

  CaptureDXGI source;
  ASSERT_TRUE(source.Initialize(true));
  EXPECT_TRUE(source.IsVirtualMonitor());
  EXPECT_EQ(source.DisplayDeviceName(), Utf8ToUtf16(virt));
  EXPECT_EQ(source.DesktopWidth(), 1280);
  EXPECT_EQ(source.DesktopHeight(), 720);
  // The displays stand side by side in the order they were added, so the virtual one starts at
  // 1920 + 1024 = 2944.
  EXPECT_EQ(source.DesktopLeft(), 2944);
  EXPECT_EQ(source.FrameWidth(), 1280);
  EXPECT_EQ(source.Rotation(), 0);
  EXPECT_FALSE(source.IsFp16());
  EXPECT_EQ(source.Device()->AdapterLuid(), kLuidB);
  // The number in the log counts outputs within one adapter, from 0: the virtual monitor is the
  // third display overall but the second on GPU B, hence 1.
  EXPECT_TRUE(CaptureLines::Has("Found Display 1: 1280x720 [QEL virtual]"));
  EXPECT_TRUE(CaptureLines::Has(std::string("=> Auto-selected Display 1 (QEL virtual, ") + kVirtualId + ")"));
  // The log prints the raw rotation value, 1 for not turned, while Rotation() gives quarter turns,
  // 0 for the same state.
  EXPECT_TRUE(CaptureLines::Has("DXGI Desktop Duplication Initialized. Resolution: 1280x720 Offset: 2944,0 Rotation: 1"));

  // The probe took the first image; a still desktop gives nothing new.
  EXPECT_EQ(source.AcquireFrame(30), host::kFrameTimeout);

  disp::RequestRedraw();
  ASSERT_EQ(source.AcquireFrame(1000), host::kFrameCopied);
  EXPECT_TRUE(source.FrameWasUpdated());
  EXPECT_EQ(source.DirtyPercent(), 100);
  auto first = capture_test::PaintedCounter(source);
  ASSERT_TRUE(first);
  disp::RequestRedraw();
  ASSERT_EQ(source.AcquireFrame(1000), host::kFrameCopied);
  auto second = capture_test::PaintedCounter(source);
  ASSERT_TRUE(second);
  EXPECT_GT(*second, *first);

  // A cursor move alone: a frame without a new desktop image.
  disp::MoveCursor(3000, 10);
  // Position 3000 lies on the virtual monitor, which spans 2944 to 4223, so the move reaches this
  // source.
  ASSERT_EQ(source.AcquireFrame(1000), host::kFrameCopied);
  EXPECT_FALSE(source.FrameWasUpdated());
  EXPECT_EQ(source.DirtyPercent(), 0);

  host::CursorShape shape;
  // Taking a shape uses it up: the next call returns false until a new shape arrives or
  // ResendCursorShape offers the last one again.
  EXPECT_TRUE(source.TakeCursorShape(&shape));  // the desktop's first cursor
  EXPECT_FALSE(source.TakeCursorShape(&shape));
  disp::CursorShape arrow;
  arrow.type = 2;
  arrow.width = 2;
  arrow.height = 2;
  // A colour shape has 4 bytes per pixel: 2 pixels give a pitch of 8, and 2 rows give the 16 bytes
  // assigned below.
  arrow.pitch = 8;
  arrow.hotX = 1;
  arrow.bits.assign(16, 0x7F);
  disp::SetCursorShape(arrow);
  ASSERT_EQ(source.AcquireFrame(1000), host::kFrameCopied);
  ASSERT_TRUE(source.TakeCursorShape(&shape));
  EXPECT_EQ(shape.type, 2u);
  EXPECT_EQ(shape.width, 2u);
  EXPECT_EQ(shape.pitch, 8u);
  EXPECT_EQ(shape.hotX, 1);
  EXPECT_EQ(shape.bytes, arrow.bits);
  EXPECT_FALSE(source.TakeCursorShape(&shape));
  EXPECT_TRUE(source.ResendCursorShape());
  EXPECT_TRUE(source.TakeCursorShape(&shape));
  EXPECT_FALSE(source.PollDriverCursor(nullptr, nullptr, nullptr));

  // A moving desktop presents on its own.
  disp::SetDesktopStill(false);
  ASSERT_EQ(source.AcquireFrame(1000), host::kFrameCopied);
  EXPECT_TRUE(source.FrameWasUpdated());
  EXPECT_EQ(source.BlackEdgePercent(), 0);
}

TEST_F(CaptureDxgiTest, WithoutTheVirtualMonitorFallsBackOnlyWhenAllowed) {
  Add(kLuidA, kPhysicalId, 1920, 1080);
  // Both displays are physical, and the fallback takes the last one, so the 1280 wide display is
  // expected and not the 1920 one.
  const std::string last = Add(kLuidA, kPhysicalId, 1280, 1024);
  {
    CaptureDXGI required;
    required.SetRequireVirtual(true);
    EXPECT_FALSE(required.Initialize(true));
    EXPECT_TRUE(CaptureLines::Has("[dxgi] chua chup duoc man ao QEL sau 2,5 s -> KHONG lui sang man vat ly"));
  }
  CaptureDXGI source;
  ASSERT_TRUE(source.Initialize(true));
  EXPECT_FALSE(source.IsVirtualMonitor());
  EXPECT_EQ(source.DisplayDeviceName(), Utf8ToUtf16(last));
  EXPECT_EQ(source.DesktopWidth(), 1280);
  EXPECT_TRUE(CaptureLines::Has("WARNING: khong thay man ao QEL \xE2\x80\x94 fallback output cuoi (" + last + ")"));
}

// A stop during the scan for the virtual monitor, or during a re-initialisation's retries, ends
// it there: no fallback to the physical monitor, no further try.
TEST_F(CaptureDxgiTest, AStopEndsTheScanAndTheRetries) {
  Add(kLuidA, kPhysicalId, 1920, 1080);
  int pauses = 0;
  // Makes a pause callback that returns false, meaning stop, on its n-th call: with n = 2 the
  // first call gives 1 < 2, go on, and the second 2 < 2, stop. Making a new one sets the shared
  // count back to 0.
  auto stopAt = [&](int n) {
    pauses = 0;
    return [&pauses, n](std::chrono::milliseconds) { return ++pauses < n; };
  };
  {
    CaptureDXGI scan;
    scan.SetPause(stopAt(2));
    EXPECT_FALSE(scan.Initialize(true));
    EXPECT_EQ(pauses, 2);
    EXPECT_FALSE(CaptureLines::Has("fallback output cuoi"));
  }
  const std::string virt = Add(kLuidA, kVirtualId, 1280, 720, 1, true);
  CaptureDXGI source;
  ASSERT_TRUE(source.Initialize(false));
  ASSERT_TRUE(Change(virt, [](disp::Display& d) { d.active = false; }));
  EXPECT_EQ(source.AcquireFrame(1000), host::kFramePathLost);
  // Set only now, after the path is lost, so that the count covers the retries alone; the first
  // pause already says stop.
  source.SetPause(stopAt(1));
  EXPECT_FALSE(source.Reinitialize(800));
  EXPECT_EQ(pauses, 1);
}

// Draws nothing; records how it was set up.
struct RecordingRotator : host::IFrameRotator {
  // Kept outside the rotator because the source owns the rotator through a unique_ptr, while the
  // test reads the values afterwards.
  struct Record {
    int n = 0, j = 0, w = 0, h = 0, r = 0, draws = 0;
  };
  explicit RecordingRotator(Record* rec) : rec_(rec) {}
  // Overwrites the whole record, so draws counts from the latest Init.
  bool Init(gpu::Device*, gpu::DeviceContext*, int n, int j, int w, int h, int r, gpu::Texture2D*) override {
    *rec_ = {n, j, w, h, r, 0};
    return true;
  }
  bool Draw(gpu::Texture2D*) override {
    ++rec_->draws;
    return true;
  }
  Record* rec_;
};

TEST_F(CaptureDxgiTest, RotatedMonitorsByWhoRotates) {
  // When the client rotates, the frame keeps its scanned-out size and quarterTurns is rotation -
  // 1: rotation 2 gives 1920x1080 and 1. When the GPU rotates, the frame is already upright:
  // rotation 2 gives 1080x1920 and 0 turns left.
  struct Case {
    uint32_t rotation;
    bool clientRotates;
    int frameW, frameH, quarterTurns;
    bool gpuRotates;
  };
  // The mode is 1920x1080 as scanned out; the desktop is turned by the rotation.
  const Case cases[] = {
      {2, true, 1920, 1080, 1, false},  {2, false, 1080, 1920, 0, true}, {3, true, 1920, 1080, 2, false},
      {3, false, 1920, 1080, 0, true},  {4, true, 1920, 1080, 3, false}, {1, true, 1920, 1080, 0, false},
  };
  const std::string virt = Add(kLuidB, kVirtualId, 1920, 1080, 1, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "rotation " << c.rotation << " client " << c.clientRotates);
    ASSERT_TRUE(Change(virt, [&](disp::Display& d) { d.rotation = c.rotation; }));
    // Declared before the source so that it outlives the rotator, which holds a pointer to it.
    RecordingRotator::Record rec;
    CaptureDXGI source;
    source.SetClientRotates(c.clientRotates);
    source.SetRotatorFactory([&] { return std::make_unique<RecordingRotator>(&rec); });
    ASSERT_TRUE(source.Initialize(false));
    EXPECT_EQ(source.FrameWidth(), c.frameW);
    EXPECT_EQ(source.FrameHeight(), c.frameH);
    EXPECT_EQ(source.Rotation(), c.quarterTurns);
    // Rotations 2 and 4 are the 90 and 270 degree turns, which swap the desktop's width and height
    // whoever rotates; 3 is 180 degrees and keeps them.
    const bool swapped = c.rotation == 2 || c.rotation == 4;
    EXPECT_EQ(source.DesktopWidth(), swapped ? 1080 : 1920);
    ASSERT_EQ(source.AcquireFrame(1000), host::kFrameCopied);
    if (c.gpuRotates) {
      EXPECT_EQ(rec.n, 1920);
      EXPECT_EQ(rec.j, 1080);
      EXPECT_EQ(rec.w, source.DesktopWidth());
      EXPECT_EQ(rec.r, static_cast<int>(c.rotation));
      EXPECT_EQ(rec.draws, 1);
      EXPECT_TRUE(CaptureLines::Has("(GPU rotate ON)"));
    } else {
      EXPECT_EQ(rec.draws, 0);
      EXPECT_EQ(capture_test::PaintedCounter(source).has_value(), true);
    }
    // Without this, the GPU rotate line of an earlier case could satisfy the check of a later one.
    CaptureLines::Clear();
  }
}

TEST_F(CaptureDxgiTest, LostPathReinitialisesAndDeviceLossEndsTheSession) {
  Add(kLuidB, kPhysicalId, 1024, 768);
  const std::string virt = Add(kLuidB, kVirtualId, 1280, 720, 1, true);
  CaptureDXGI source;
  ASSERT_TRUE(source.Initialize(false));

  ASSERT_TRUE(Change(virt, [](disp::Display& d) { d.mode = {1920, 1080, 60}; }));
  EXPECT_EQ(source.AcquireFrame(1000), host::kFramePathLost);
  ASSERT_TRUE(source.Reinitialize(800));
  EXPECT_TRUE(CaptureLines::Has("DXGI re-init OK sau 1 lan thu"));
  EXPECT_EQ(source.FrameWidth(), 1920);
  EXPECT_TRUE(source.IsVirtualMonitor());
  EXPECT_EQ(source.AcquireFrame(1000), host::kFrameCopied);

  // Without the virtual monitor the physical one beside it is refused for 2.5 s.
  ASSERT_TRUE(Change(virt, [](disp::Display& d) { d.active = false; }));
  EXPECT_EQ(source.AcquireFrame(1000), host::kFramePathLost);
  const auto start = std::chrono::steady_clock::now();
  // The 800 passed in doesn't shorten the wait for the virtual monitor, so the call takes at least
  // 2500 ms before it fails. The source stays usable: the same object re-initialises below once
  // the monitor is back.
  EXPECT_FALSE(source.Reinitialize(800));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_TRUE(CaptureLines::Has("DXGI re-init THAT BAI sau "));
  EXPECT_EQ(source.AcquireFrame(10), host::kFramePathLost);  // no duplication

  ASSERT_TRUE(Change(virt, [](disp::Display& d) { d.active = true; }));
  ASSERT_TRUE(source.Reinitialize(800));
  auto adapters = gpu::Adapters(nullptr);
  // Marks GPU B, the adapter the source runs on, as hung. Unlike a lost path, this can't be mended
  // by Reinitialize, which must refuse.
  adapters[1].removedReason = DXGI_ERROR_DEVICE_HUNG;
  gpu::SetAdapters(adapters, 0);
  EXPECT_EQ(source.AcquireFrame(1000), host::kFrameDeviceLost);
  EXPECT_TRUE(CaptureLines::Has("[dxgi] GPU device mat (AcquireNextFrame 0x887A0005, reason 0x887A0006)"));
  EXPECT_FALSE(source.Reinitialize(800));
  EXPECT_TRUE(CaptureLines::Has("[dxgi] GPU device mat (reason 0x887A0006) -> khong dung lai duplication"));
}

// Failures in a row are logged for the first three and then at each hundredth, and a copied frame
// starts the count again.
TEST_F(CaptureDxgiTest, RepeatedFailuresAreLoggedSparsely) {
  const std::string virt = Add(kLuidB, kVirtualId, 640, 480, 1, true);
  CaptureDXGI source;
  ASSERT_TRUE(source.Initialize(false));
  // Collects the running count from each logged failure, in log order, so a test can compare
  // exactly which failures were written.
  auto failures = [] {
    std::vector<int> counts;
    const std::regex re(R"(\[dxgi\] AcquireNextFrame loi 0x887A0026 \(lan (\d+)\))");
    for (const auto& l : CaptureLines::All()) {
      std::smatch m;
      if (std::regex_search(l, m, re)) counts.push_back(std::stoi(m[1]));
    }
    return counts;
  };
  ASSERT_TRUE(Change(virt, [](disp::Display& d) { d.active = false; }));
  // Five failures leave only 1, 2 and 3 in the log; the fourth and fifth are counted silently.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(source.AcquireFrame(0), host::kFramePathLost);
  ASSERT_TRUE(Change(virt, [](disp::Display& d) { d.active = true; }));
  disp::RequestRedraw();
  ASSERT_EQ(source.AcquireFrame(1000), host::kFrameCopied);  // resets the count
  EXPECT_EQ(failures(), (std::vector<int>{1, 2, 3}));
  // failures() reads all the lines held, so the first run's entries must go before the second is
  // checked. That the second run starts at 1 again, not at 6, shows the reset.
  CaptureLines::Clear();
  ASSERT_TRUE(Change(virt, [](disp::Display& d) { d.active = false; }));
  for (int i = 0; i < 200; ++i) ASSERT_EQ(source.AcquireFrame(0), host::kFramePathLost);
  EXPECT_EQ(failures(), (std::vector<int>{1, 2, 3, 100, 200}));
}

}  // namespace
