// The webcam gets the framed preview: converted to NV12 at most 1920 x 1080 while a reader
// takes frames, or the unframed decoded picture when the converter cannot be set up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/base/perf_counter.h"
#include "platform/media/shared_camera_frame.h"
#include "platform/sync/named_section.h"
#include "tests/camera_gpu/camera_gpu_fixture.h"

using namespace camgpu_test;
namespace cf = platform::camframe;

namespace {

class CameraFeedTest : public CameraGpuTest {
 protected:
  void SetUp() override {
    CameraGpuTest::SetUp();
    int err = 0;
    section_ = platform::NamedSection::Create(cf::kSectionName, cf::kSectionSddl, cf::kSectionSize, &err);
    ASSERT_TRUE(section_) << err;
    view_ = section_->Map(0, true, &err);
    ASSERT_TRUE(view_) << err;
    cf::SharedFrameHeader* h = Header();
    h->version = cf::kVersion;
    h->maxWidth = cf::kMaxWidth;
    h->maxHeight = cf::kMaxHeight;
    h->slotCount = cf::kSlotCount;
    h->slotSize = cf::kSlotSize;
    h->qpcFrequency = platform::QueryPerformanceFrequency();
    h->magic = cf::kMagic;
    Stamp();
    // A camera application taking frames: its stamp stays fresh however slow a picture is.
    reader_ = std::thread([this] {
      while (!stop_) {
        Stamp();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  void TearDown() override {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    cam_.reset();
    view_.reset();
    section_.reset();
    CameraGpuTest::TearDown();
  }
  cf::SharedFrameHeader* Header() { return reinterpret_cast<cf::SharedFrameHeader*>(view_->data()); }
  // The reader took a frame just now.
  void Stamp() {
    std::atomic_ref<int64_t>(Header()->lastReadQpc).store(platform::QueryPerformanceCounter());
  }

  // The newest frame written: its size and NV12 bytes.
  std::vector<uint8_t> Latest(uint32_t* w, uint32_t* h) {
    const uint32_t seq = Header()->latestSeq;
    if (seq == 0) return {};
    const uint32_t slot = (seq - 1) % cf::kSlotCount;
    const cf::SharedFrameSlot& s = Header()->slots[slot];
    *w = s.width;
    *h = s.height;
    const uint8_t* p = view_->data() + cf::SlotOffset(slot);
    return {p, p + s.byteLength};
  }

  std::unique_ptr<platform::NamedSection> section_;
  std::unique_ptr<platform::SectionView> view_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// BT.709 limited range of BGRA rows at the same size: luma per pixel, chroma of 2x2 means.
std::vector<uint8_t> Nv12Of(const std::vector<uint8_t>& bgra, int w, int h) {
  std::vector<uint8_t> out(size_t(w) * h * 3 / 2);
  auto c = [&](int x, int y, int ch) { return bgra[(size_t(y) * w + x) * 4 + ch] / 255.0; };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      out[size_t(y) * w + x] =
          uint8_t(Unorm(0.1826 * c(x, y, 2) + 0.6142 * c(x, y, 1) + 0.0620 * c(x, y, 0) + 0.06274));
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      double r = 0, g = 0, b = 0;
      for (int k = 0; k < 4; ++k) {
        r += c(2 * x + k % 2, 2 * y + k / 2, 2) / 4;
        g += c(2 * x + k % 2, 2 * y + k / 2, 1) / 4;
        b += c(2 * x + k % 2, 2 * y + k / 2, 0) / 4;
      }
      uint8_t* p = &out[size_t(w) * h + size_t(y) * w + 2 * size_t(x)];
      p[0] = uint8_t(Unorm(-0.1006 * r - 0.3386 * g + 0.4392 * b + 0.5020));
      p[1] = uint8_t(Unorm(0.4392 * r - 0.3989 * g - 0.0403 * b + 0.5020));
    }
  return out;
}

// Zoom 2 at pan (1, 1), every turn and mirror: the webcam's frame is the reference preview
// converted to NV12.
TEST_F(CameraFeedTest, TheWebcamGetsTheFramedPreview) {
  constexpr int w = 96, h = 54;
  const auto bgra = Noise(size_t(w) * h * 4, 21);
  Cam().SetFraming(2, 1, 1);
  for (int q = 0; q < 4; ++q)
    for (int m = 0; m < 4; ++m) {
      const bool fh = (m & 1) != 0, fv = (m & 2) != 0;
      SCOPED_TRACE(testing::Message() << "turns " << q << " flipH " << fh << " flipV " << fv);
      Cam().SetGeometry(q, fh, fv);
      ASSERT_TRUE(Cam().UploadBgra(bgra.data(), w, h));
      const int outW = q % 2 ? h : w, outH = q % 2 ? w : h;
      uint32_t fw = 0, fh2 = 0;
      const auto frame = Latest(&fw, &fh2);
      ASSERT_EQ(fw, uint32_t(outW));
      ASSERT_EQ(fh2, uint32_t(outH));
      const auto reference = ReferenceFromBgra({2, 1, 1, q, fh, fv}, bgra.data(), w, h, outW, outH);
      EXPECT_LE(MaxDiff(frame, Nv12Of(reference, outW, outH)), 1);
    }
  EXPECT_EQ(Header()->writerActive, 1u);

  // Switched off: the writer leaves at once and nothing more is written.
  Cam().SetVirtualCameraEnabled(false);
  EXPECT_EQ(Header()->writerActive, 0u);
  const uint32_t seq = Header()->latestSeq;
  ASSERT_TRUE(Cam().UploadBgra(bgra.data(), w, h));
  EXPECT_EQ(Header()->latestSeq, seq);
  Cam().SetVirtualCameraEnabled(true);
  ASSERT_TRUE(Cam().UploadBgra(bgra.data(), w, h));
  EXPECT_EQ(Header()->latestSeq, seq + 1);
}

// Larger previews are fitted into 1920 x 1080, even sizes, aspect kept.
TEST_F(CameraFeedTest, LargePreviewsAreFittedInto1080p) {
  struct {
    int turns;
    uint32_t w, h;
  } rows[] = {{0, 1920, 1080}, {1, 606, 1080}};
  const auto bgra = Noise(size_t(2560) * 1440 * 4, 22);
  for (const auto& r : rows) {
    Cam().SetGeometry(r.turns, false, false);
    ASSERT_TRUE(Cam().UploadBgra(bgra.data(), 2560, 1440));
    uint32_t fw = 0, fh = 0;
    const auto frame = Latest(&fw, &fh);
    EXPECT_EQ(fw, r.w);
    EXPECT_EQ(fh, r.h);
    EXPECT_EQ(frame.size(), size_t(r.w) * r.h * 3 / 2);
  }
}

// Without a usable converter the whole decoded picture goes out, unframed, for the rest of the
// stream; a software picture then has nothing to send.
TEST_F(CameraFeedTest, ConverterFailureFeedsTheUnframedPicture) {
  constexpr int w = 96, h = 54;
  gpu::RestrictFormatSupport(Cam().device()->AdapterLuid(), gpu::FORMAT_NV12, gpu::kFormatSupportRenderTarget);
  const auto nv12 = Noise(size_t(w) * h * 3 / 2, 23);
  auto decoder = DecoderTexture(nv12, w, h, 2);
  Cam().SetFraming(2, 1, 1);
  Cam().SetGeometry(1, true, false);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Cam().ConvertNV12(decoder.get(), 2, w, h));
  }
  uint32_t fw = 0, fh = 0;
  EXPECT_EQ(Latest(&fw, &fh), nv12);
  EXPECT_EQ(fw, uint32_t(w));
  EXPECT_EQ(fh, uint32_t(h));
  EXPECT_EQ(Header()->latestSeq, 2u);
  EXPECT_EQ(Count("[CameraGpu] BgraToNv12 init FAIL -> webcam ao dung khung FULL (chua crop)"), 1u);

  gpu::ResetFormatSupport();  // stays failed for this stream
  const auto bgra = Noise(size_t(w) * h * 4, 24);
  ASSERT_TRUE(Cam().UploadBgra(bgra.data(), w, h));
  EXPECT_EQ(Header()->latestSeq, 2u);
}

}  // namespace
