// The frame generator: fitting shared frames into the picture, the substitute bar, the RGB32
// ramp and the buffers it refuses.
#include <gtest/gtest.h>

#include <random>

#include "camera_source/src/SimpleFrameGenerator.h"
#include "tests/camera_source/vcam_fixture.h"

namespace vcamtest {
namespace {

using qelvcam::FitFrame;
using qelvcam::SimpleFrameGenerator;

// Sets the major type, the subtype and the frame size and nothing more, so the generator must
// manage without a frame rate or a stride. Callers pass Type(...).Get() directly, and the
// temporary's reference ends with that statement.
ComPtr<mf::IMFMediaType> Type(const Guid& subtype, uint32_t w, uint32_t h) {
  ComPtr<mf::IMFMediaType> t;
  mf::MFCreateMediaType(t.Put());
  t->SetGUID(mf::MF_MT_MAJOR_TYPE, mf::MFMediaType_Video);
  t->SetGUID(mf::MF_MT_SUBTYPE, subtype);
  mf::MFSetAttributeSize(t.Get(), mf::MF_MT_FRAME_SIZE, w, h);
  return t;
}

// A source of sw x sh goes into a picture of W x H; the expected result is fw x fh at the offset
// ox, oy. The last four fields are not looked at when ok is false.
struct FitCase {
  uint32_t sw, sh, W, H;
  bool ok;
  uint32_t fw, fh, ox, oy;
};

TEST(FrameFitTest, FitsKeepingTheAspectCentredOnEvenPositions) {
  // The smaller of the two ratios sets the scale, and sizes go down to even numbers because NV12
  // shares one chroma pair among 2 x 2 pixels. For 1080x1920 into 1280x720 the scale is 720/1920 =
  // 0.375, the width 405 becomes 404, and the offset is (1280 - 404) / 2 = 438. For 2x1920 the
  // same scale leaves 0.75 columns, so the fit is refused.
  const FitCase cases[] = {
      {1920, 1080, 1280, 720, true, 1280, 720, 0, 0},   // scale 2/3, no borders
      {1080, 1920, 1280, 720, true, 404, 720, 438, 0},  // portrait: pillars
      {640, 480, 1280, 720, true, 960, 720, 160, 0},
      {1280, 720, 1280, 720, true, 1280, 720, 0, 0},
      {1280, 720, 640, 480, true, 640, 360, 0, 60},     // letterbox
      {1, 1080, 1280, 720, false, 0, 0, 0, 0},          // too small to scale
      {2, 1920, 1280, 720, false, 0, 0, 0, 0},          // scales below two columns
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " into " << c.W << "x" << c.H);
    const auto f = FitFrame(c.sw, c.sh, c.W, c.H);
    EXPECT_EQ(f.ok, c.ok);
    // A refused fit promises no sizes, so nothing more is compared.
    if (!c.ok) continue;
    EXPECT_EQ(f.fw, c.fw);
    EXPECT_EQ(f.fh, c.fh);
    EXPECT_EQ(f.ox, c.ox);
    EXPECT_EQ(f.oy, c.oy);
  }
}

TEST(FrameFitTest, PortraitFrameIsPillarBoxed) {
  // NV12 takes W x H luma bytes and half as many chroma bytes, hence the factor 3/2. The cast to
  // size_t makes the multiplication run in that type. Luma and chroma are both 200 here, so one
  // value can be expected in both planes.
  std::vector<uint8_t> frame(size_t(1080) * 1920 * 3 / 2, 200);
  // The filler 0xEE is none of the expected values, so a byte that the scaler left unwritten shows
  // up.
  std::vector<uint8_t> pic(size_t(1280) * 720 * 3 / 2, 0xEE);
  std::vector<int32_t> columns;
  qelvcam::FitAndScaleNv12(frame.data(), 1080, 1920, pic.data(), 1280, 1280, 720, columns, 0);
  // These are the first and last luma rows and the first and last chroma rows: the chroma plane
  // starts at row 720 and has 360 rows, so it ends at 1079.
  for (uint32_t y : {0u, 719u, 720u, 1079u}) {
    const uint8_t* row = pic.data() + size_t(y) * 1280;
    // Video black is luma 16 with neutral chroma 128; a border of 16 in the chroma plane would be
    // strongly coloured.
    const uint8_t border = y < 720 ? 16 : 128;
    // The picture covers columns 438 to 841, as 438 + 404 = 842. Chroma rows have the same limits,
    // because one U and one V byte serve two columns.
    for (uint32_t x = 0; x < 1280; ++x) ASSERT_EQ(row[x], x < 438 || x >= 842 ? border : 200) << "x " << x;
  }
}

TEST(FrameFitTest, TwoByTwoToFourByFourRepeatsTheEdgesAndBlendsInside) {
  const uint8_t src[4] = {0, 255, 0, 255};
  uint8_t dst[16] = {};
  std::vector<int32_t> columns;
  qelvcam::ScalePlane(src, 2, 2, 2, dst, 4, 4, 4, 1, columns);
  // The columns are source positions in 16.16 fixed point, measured between pixel centres: (x +
  // 0.5) / 2 - 0.5 gives -0.25, 0.25, 0.75 and 1.25. Clamped to 0..1 and multiplied by 65536 they
  // are the four numbers expected here.
  EXPECT_EQ(columns, (std::vector<int32_t>{0, 16384, 49152, 65536}));
  for (int y = 0; y < 4; ++y) {
    EXPECT_EQ(dst[y * 4 + 0], 0);
    // A quarter of 255 is 63.75, which rounds to 64; three quarters are 191.25, which rounds to
    // 191 in the next column.
    EXPECT_EQ(dst[y * 4 + 1], 64);
    EXPECT_EQ(dst[y * 4 + 2], 191);
    EXPECT_EQ(dst[y * 4 + 3], 255);
  }
}

TEST(FrameFitTest, TheBarIsAWidthTwelfthAndStopsAtTheRightEdge) {
  struct Case {
    uint32_t W, H;
    uint64_t ms;
    uint32_t start, width;
  };
  // The width is rounded up: 1280 / 12 gives 107 and 640 / 12 gives 54. The bar moves one column
  // every 16 ms and starts again after the last one, so 645 steps in a 640 wide picture put it at
  // column 5. At column 1270 just 10 columns remain, and the bar is cut there instead of
  // continuing on the left.
  const Case cases[] = {{1280, 720, 0, 0, 107}, {640, 480, 0, 0, 54}, {1280, 720, 16 * 100, 100, 107},
                        {1280, 720, 16 * 1270, 1270, 10}, {640, 480, 16 * (640 + 5), 5, 54}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.W << " at " << c.ms << " ms");
    std::vector<uint8_t> pic(size_t(c.W) * c.H * 3 / 2, 0xEE);
    qelvcam::PaintSubstitute(pic.data(), int32_t(c.W), c.W, c.H, c.ms);
    for (uint32_t y : {0u, c.H - 1}) {
      for (uint32_t x = 0; x < c.W; ++x) {
        const bool bar = x >= c.start && x < c.start + c.width;
        ASSERT_EQ(pic[size_t(y) * c.W + x], bar ? 210 : 32) << "x " << x;
      }
    }
    // The chroma plane has H / 2 rows, so these are its first and last. Its values are the same
    // under the bar and beside it; the bar differs from the background in luma alone.
    for (uint32_t y : {0u, c.H / 2 - 1}) {
      const uint8_t* row = pic.data() + size_t(c.H + y) * c.W;
      for (uint32_t i = 0; i < c.W / 2; ++i) {
        ASSERT_EQ(row[2 * i], 150);
        ASSERT_EQ(row[2 * i + 1], 110);
      }
    }
  }
}

class GeneratorTest : public TempRootTest {
 protected:
  // A picture buffer holding exactly an NV12 picture of W x H at pitch W.
  static std::vector<uint8_t> Picture(uint32_t W, uint32_t H) { return std::vector<uint8_t>(size_t(W) * H * 3 / 2, 0xEE); }
};

TEST_F(GeneratorTest, PortraitFrameGetsBlackPillars) {
  SimpleFrameGenerator gen;
  ASSERT_EQ(gen.Initialize(Type(mf::MFVideoFormat_NV12, 1280, 720).Get()), platform::S_OK);
  FrameWriter writer;
  ASSERT_TRUE(writer.Open());
  // A portrait picture as the feed writes it (scaled to fit 1920 x 1080).
  writer.Publish(608, 1080, 200, 90, 60);
  // 608 x 1080 scales by 2/3 to a width of 405.33, which becomes 404, so the pillars end at the
  // same columns, 438 and 842, as for a 1080 x 1920 source.
  auto pic = Picture(1280, 720);
  ASSERT_EQ(gen.CreateFrame(pic.data(), uint32_t(pic.size()), 1280, 0xFF), platform::S_OK);
  for (uint32_t y : {0u, 360u, 719u}) {
    const uint8_t* row = pic.data() + size_t(y) * 1280;
    for (uint32_t x = 0; x < 1280; ++x) ASSERT_EQ(row[x], x < 438 || x >= 842 ? 16 : 200) << "x " << x << " y " << y;
  }
  for (uint32_t y : {0u, 359u}) {
    const uint8_t* row = pic.data() + size_t(720 + y) * 1280;
    // The step of 2 visits one U and V pair at a time. Since 438 and 842 are even, no pair
    // straddles a border.
    for (uint32_t x = 0; x < 1280; x += 2) {
      const bool inside = x >= 438 && x < 842;
      ASSERT_EQ(row[x], inside ? 90 : 128) << "x " << x;
      ASSERT_EQ(row[x + 1], inside ? 60 : 128) << "x " << x;
    }
  }
  // The reader reports back through the shared header: one read that found a real frame, and the
  // picture size it would like to receive.
  EXPECT_EQ(writer.header()->readRealCount, 1u);
  EXPECT_EQ(writer.header()->wantW, 1280u);
  EXPECT_EQ(writer.header()->wantH, 720u);
}

TEST_F(GeneratorTest, FullHdFillsTheWholePictureAndTheSameSizeIsCopied) {
  SimpleFrameGenerator gen;
  ASSERT_EQ(gen.Initialize(Type(mf::MFVideoFormat_NV12, 1280, 720).Get()), platform::S_OK);
  FrameWriter writer;
  ASSERT_TRUE(writer.Open());

  writer.Publish(1920, 1080, 77, 100, 140);
  auto pic = Picture(1280, 720);
  ASSERT_EQ(gen.CreateFrame(pic.data(), uint32_t(pic.size()), 1280, 0xFF), platform::S_OK);
  // A flat frame stays exactly flat under interpolation, so equality holds although the picture is
  // scaled by 2/3. Any border would show as 16.
  for (size_t i = 0; i < size_t(1280) * 720; ++i) ASSERT_EQ(pic[i], 77) << i;
  for (size_t i = size_t(1280) * 720; i < pic.size(); i += 2) {
    ASSERT_EQ(pic[i], 100);
    ASSERT_EQ(pic[i + 1], 140);
  }

  std::vector<uint8_t> frame(size_t(1280) * 720 * 3 / 2);
  // The fixed seed makes a failure repeatable. Noise is used because scaling or shifting would
  // alter it, so equality of the whole buffer shows a plain copy.
  std::mt19937 rng(7);
  for (auto& b : frame) b = uint8_t(rng());
  writer.Publish(1280, 720, frame);
  ASSERT_EQ(gen.CreateFrame(pic.data(), uint32_t(pic.size()), 1280, 0xFF), platform::S_OK);
  EXPECT_EQ(pic, frame);
}

TEST_F(GeneratorTest, SmallFrameIsScaledUpCentred) {
  SimpleFrameGenerator gen;
  ASSERT_EQ(gen.Initialize(Type(mf::MFVideoFormat_NV12, 1280, 720).Get()), platform::S_OK);
  FrameWriter writer;
  ASSERT_TRUE(writer.Open());
  writer.Publish(640, 480, 180, 128, 128);
  auto pic = Picture(1280, 720);
  ASSERT_EQ(gen.CreateFrame(pic.data(), uint32_t(pic.size()), 1280, 0xFF), platform::S_OK);
  // 640 x 480 grows by 1.5 to 960 x 720 and fills the full height, so any luma row would do. The
  // columns run from 160 to 160 + 960 - 1 = 1119, and the checks sit on both sides of each edge.
  const uint8_t* row = pic.data() + size_t(100) * 1280;
  EXPECT_EQ(row[159], 16);
  EXPECT_EQ(row[160], 180);
  EXPECT_EQ(row[1119], 180);
  EXPECT_EQ(row[1120], 16);
}

TEST_F(GeneratorTest, WithoutAWriterThePictureIsTheBarAndTheReadIsNotReal) {
  SimpleFrameGenerator gen;
  ASSERT_EQ(gen.Initialize(Type(mf::MFVideoFormat_NV12, 640, 480).Get()), platform::S_OK);
  auto pic = Picture(640, 480);
  ASSERT_EQ(gen.CreateFrame(pic.data(), uint32_t(pic.size()), 640, 0xFF), platform::S_OK);
  // The bar's position depends on the time of the call, so its columns are counted and not
  // located. Cut off at the right edge it may be a single column wide; whole, it has 54.
  int bar = 0;
  for (uint32_t x = 0; x < 640; ++x) {
    ASSERT_TRUE(pic[x] == 32 || pic[x] == 210);
    bar += pic[x] == 210;
  }
  EXPECT_GE(bar, 1);
  EXPECT_LE(bar, 54);
  FrameWriter writer;
  ASSERT_TRUE(writer.Open());
  // The writer is opened after the read and still sees it counted, so the generator records reads
  // without a writer and Open must not clear the counters. The substitute picture counts as a read
  // but not as a real one.
  EXPECT_EQ(writer.header()->readCount, 1u);
  EXPECT_EQ(writer.header()->readRealCount, 0u);
  EXPECT_NE(writer.header()->lastReadQpc, 0);
}

TEST_F(GeneratorTest, NewFrameIsReportedOnceUntilTheNextIsPublished) {
  SimpleFrameGenerator gen;
  ASSERT_EQ(gen.Initialize(Type(mf::MFVideoFormat_NV12, 640, 480).Get()), platform::S_OK);
  FrameWriter writer;
  ASSERT_TRUE(writer.Open());
  EXPECT_FALSE(gen.HasNewFrame());
  writer.Publish(640, 480, 1, 2, 3);
  EXPECT_TRUE(gen.HasNewFrame());
  auto pic = Picture(640, 480);
  // Producing a picture from the frame is what marks it as seen; the next Publish makes it new
  // again.
  ASSERT_EQ(gen.CreateFrame(pic.data(), uint32_t(pic.size()), 640, 0xFF), platform::S_OK);
  EXPECT_FALSE(gen.HasNewFrame());
  writer.Publish(640, 480, 4, 5, 6);
  EXPECT_TRUE(gen.HasNewFrame());
}

TEST_F(GeneratorTest, RefusesFormatsAndBuffersItCannotFill) {
  SimpleFrameGenerator yuy2;
  EXPECT_EQ(yuy2.Initialize(Type(mf::MFVideoFormat_YUY2, 640, 480).Get()), mf::MF_E_UNSUPPORTED_FORMAT);
  EXPECT_EQ(yuy2.Initialize(nullptr), platform::E_INVALIDARG);

  SimpleFrameGenerator gen;
  ASSERT_EQ(gen.Initialize(Type(mf::MFVideoFormat_NV12, 640, 480).Get()), platform::S_OK);
  const HResult insufficient = platform::HResultFromWin32(platform::ERROR_INSUFFICIENT_BUFFER);
  auto pic = Picture(640, 480);
  // This is 640 * 480 * 3 / 2 = 460800 bytes, the smallest buffer that holds the picture at a
  // pitch of 640.
  const uint32_t full = uint32_t(pic.size());
  struct Case {
    uint32_t length;
    int32_t pitch;
    HResult hr;
  };
  // The length needed follows from the size of the pitch whatever its sign. A pitch of 639 would
  // need fewer bytes than the buffer has, yet it is refused because it is less than the 640 bytes
  // of a row.
  const Case cases[] = {
      {full - 1, 640, insufficient},    // a byte short of the chroma plane
      {full, 639, insufficient},        // rows overlap
      {full - 1, -640, insufficient},   // bottom-up counts the same
      {full, 640, platform::S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " bytes at pitch " << c.pitch);
    // The filler is renewed for each case, so the check of the first byte below does not depend on
    // what an earlier case wrote.
    std::fill(pic.begin(), pic.end(), 0xEE);
    EXPECT_EQ(gen.CreateFrame(pic.data(), c.length, c.pitch, 0xFF), c.hr);
    if (c.hr != platform::S_OK) {
      EXPECT_EQ(pic.front(), 0xEE);
    }
  }
  EXPECT_EQ(gen.CreateFrame(nullptr, full, 640, 0xFF), platform::E_INVALIDARG);
}

TEST_F(GeneratorTest, Rgb32IsAGreyRampUnderTheColourMask) {
  SimpleFrameGenerator gen;
  ASSERT_EQ(gen.Initialize(Type(mf::MFVideoFormat_RGB32, 8, 4).Get()), platform::S_OK);
  // Four bytes a pixel give rows of 32 bytes and 128 bytes in all; the first call offers 127 and
  // must be refused.
  std::vector<uint8_t> pic(8 * 4 * 4, 0xEE);
  EXPECT_EQ(gen.CreateFrame(pic.data(), uint32_t(pic.size()) - 1, 32, 0xFF),
            platform::HResultFromWin32(platform::ERROR_INSUFFICIENT_BUFFER));
  ASSERT_EQ(gen.CreateFrame(pic.data(), uint32_t(pic.size()), 32, 0x00FF00), platform::S_OK);
  // The grey level of the first row is taken from the picture itself, so the test fixes the step
  // between rows and not the starting level.
  const uint8_t v0 = pic[1];
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      const uint8_t* p = pic.data() + y * 32 + x * 4;
      EXPECT_EQ(p[0], 0);                    // blue masked off
      // The cast wraps as a byte does: if the first row were 254, the rows would be 254, 255, 0
      // and 1.
      EXPECT_EQ(p[1], uint8_t(v0 + y));      // one grey step per row
      EXPECT_EQ(p[2], 0);                    // red masked off
      EXPECT_EQ(p[3], 0);
    }
  }
}

}  // namespace
}  // namespace vcamtest
