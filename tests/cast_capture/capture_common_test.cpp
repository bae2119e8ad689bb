// The pieces both frame sources share: changed-area share, black borders, cursor icons.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/cast/capture/capture_common.h"
#include "platform/gpu/device.h"
#include "tests/support/temp_root.h"

namespace {

using host::BlackEdgeMeter;
using host::CursorShapeFromIcon;
using host::DirtyPercentOf;
using host::IconBitmaps;
using platform::S_OK;
using platform::display::Rect;
namespace gpu = platform::gpu;

// Checks three helpers against inputs small enough to work out by hand. The dirty-area cases are a
// plain table, the border cases paint frames on a device and measure them through the
// BlackEdgeTest fixture, and the cursor cases pass bitmaps straight in. Most expected values sit
// on a limit, so moving a threshold or a rounding rule in the helpers shows up here.
TEST(DirtyPercentTest, AreasAddUpAndStopAtHundred) {
  struct Case {
    std::vector<Rect> rects;
    int w, h, want;
  };
  // The overlap case adds 10000 and 10000 of 40000 pixels, which is 50; the true union of 17500
  // would give 43. In the last case the three areas sum to 4.8 billion, so the sum itself no
  // longer fits 32 bits, even before the factor of 100. A zero width must give 0 and not divide.
  const Case cases[] = {
      {{}, 1920, 1080, 0},
      {{{0, 0, 960, 1080}}, 1920, 1080, 50},
      {{{0, 0, 100, 100}, {50, 50, 150, 150}}, 200, 200, 50},  // overlaps count twice
      {{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}}, 1920, 1080, 100},
      {{{0, 0, 10, 10}}, 0, 1080, 0},
      {{{10, 10, 0, 0}}, 100, 100, 0},  // empty rectangle
      // Areas whose product with 100 overflows 32 bits.
      {{{0, 0, 16384, 16384}}, 16384, 16384, 100},
      {{{0, 0, 16384, 8192}}, 16384, 16384, 50},
      {{{0, 0, 40000, 40000}, {0, 0, 40000, 40000}, {0, 0, 40000, 40000}}, 40000, 40000, 100},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DirtyPercentOf(c.rects.data(), c.rects.size(), c.w, c.h), c.want) << c.w << "x" << c.h;
}

// Supplies the device and painted frames; the base SetUp must run before the device is created.
class BlackEdgeTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    ASSERT_EQ(gpu::CreateDevice(0, gpu::kCreateBgraSupport, &device_), S_OK);
  }
  // A BGRA frame, grey except for black bands of the given widths (left, right, top, bottom).
  std::shared_ptr<gpu::Texture2D> Frame(uint32_t w, uint32_t h, uint32_t l, uint32_t r, uint32_t t, uint32_t b,
                                        uint8_t black = 0) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        bool band = x < l || x >= w - r || y < t || y >= h - b;
        uint8_t v = band ? black : 128;
        // Writes only the three colour bytes. Alpha stays 255 in the bands too, so black has to be
        // judged by colour alone.
        std::memset(&px[(size_t(y) * w + x) * 4], v, 3);
        px[(size_t(y) * w + x) * 4 + 3] = 255;
      }
    gpu::TextureDesc d;
    d.width = w;
    d.height = h;
    d.format = gpu::FORMAT_B8G8R8A8_UNORM;
    d.bindFlags = gpu::kBindRenderTarget;
    std::shared_ptr<gpu::Texture2D> tex;
    EXPECT_EQ(device_->CreateTexture2D(d, px.data(), 0, &tex), S_OK);
    return tex;
  }
  int Measure(BlackEdgeMeter& m, gpu::Texture2D* t) {
    return m.Measure(device_.get(), device_->ImmediateContext(), t);
  }
  std::shared_ptr<gpu::Device> device_;
};

// Results are percentages of the side the border eats into: 20 of 200 columns give 10, 30 of 100
// rows give 30. With several borders the widest share wins, so 50 of 200 on the right gives 25.
TEST_F(BlackEdgeTest, WidestBorderOfTheSampledLines) {
  BlackEdgeMeter meter(15, true);
  EXPECT_EQ(Measure(meter, Frame(200, 100, 20, 0, 0, 0).get()), 10);
  EXPECT_EQ(Measure(meter, Frame(200, 100, 0, 0, 0, 30).get()), 30);
  EXPECT_EQ(Measure(meter, Frame(200, 100, 10, 50, 5, 5).get()), 25);
  EXPECT_EQ(Measure(meter, Frame(200, 100, 0, 0, 0, 0).get()), 0);
  EXPECT_EQ(Measure(meter, Frame(200, 100, 20, 0, 0, 0, 6).get()), 10);  // 6 still counts as black
  EXPECT_EQ(Measure(meter, Frame(200, 100, 20, 0, 0, 0, 7).get()), 0);
  EXPECT_EQ(Measure(meter, Frame(64, 48, 64, 0, 0, 0).get()), 100);  // all black
  EXPECT_EQ(Measure(meter, Frame(16, 16, 16, 0, 0, 0).get()), 100);  // smallest measured frame
  EXPECT_EQ(Measure(meter, Frame(15, 15, 15, 0, 0, 0).get()), 0);
  EXPECT_EQ(Measure(meter, nullptr), 0);

  // The first argument is the largest side that is not measured: with 15 a 16 by 16 frame counts
  // and a 15 by 15 one does not, while with 3 the latter counts and a width of 3 does not.
  BlackEdgeMeter driverMeter(3, false);
  EXPECT_EQ(Measure(driverMeter, Frame(15, 15, 15, 0, 0, 0).get()), 100);
  EXPECT_EQ(Measure(driverMeter, Frame(3, 8, 3, 0, 0, 0).get()), 0);
}

TEST_F(BlackEdgeTest, HalfFloatFramesUseTheSmallMagnitudeRule) {
  const uint32_t w = 100, h = 40;
  std::vector<uint16_t> px(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Left band exactly 2^-7 (black) and negative zero-ish; right band just above (not black).
      float v = x < 20 ? (x % 2 ? 0.0078125f : -0.0078125f) : (x >= 90 ? 0.0080f : 0.5f);
      for (int c = 0; c < 3; ++c) px[(size_t(y) * w + x) * 4 + c] = gpu::FloatToHalf(v);
      px[(size_t(y) * w + x) * 4 + 3] = gpu::FloatToHalf(1.0f);
    }
  gpu::TextureDesc d;
  d.width = w;
  d.height = h;
  d.format = gpu::FORMAT_R16G16B16A16_FLOAT;
  d.bindFlags = gpu::kBindRenderTarget | gpu::kBindShaderResource;
  std::shared_ptr<gpu::Texture2D> tex;
  ASSERT_EQ(device_->CreateTexture2D(d, px.data(), 0, &tex), S_OK);
  BlackEdgeMeter meter(15, true);
  // 20 of 100 columns are black. The sign alternates from column to column, so a rule that ignored
  // magnitude would break the band up.
  EXPECT_EQ(Measure(meter, tex.get()), 20);
  BlackEdgeMeter driverMeter(3, false);
  // The same frame gives 0 when the second argument is false.
  EXPECT_EQ(Measure(driverMeter, tex.get()), 0);
}

TEST(CursorIconTest, ColourMonochromeAndShortBitmaps) {
  // Colour with alpha: premultiplied, type 2.
  IconBitmaps alpha;
  alpha.width = 2;
  alpha.height = 1;
  alpha.colour = std::vector<uint8_t>{200, 100, 50, 128, 10, 20, 30, 0};
  alpha.hotX = 1;
  auto s = CursorShapeFromIcon(alpha);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type, 2u);
  EXPECT_EQ(s->pitch, 8u);
  EXPECT_EQ(s->hotX, 1);
  // Each colour is scaled by alpha over 255: 200 * 128 / 255 gives 100, 100 gives 50 and 50 gives
  // 25. The second pixel has alpha 0 and becomes all zero.
  EXPECT_EQ(s->bytes, (std::vector<uint8_t>{100, 50, 25, 128, 0, 0, 0, 0}));

  // Colour without alpha: type 4, the mask bit in the alpha byte.
  IconBitmaps masked;
  masked.width = 2;
  masked.height = 2;
  masked.colour = std::vector<uint8_t>{1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0};
  // Each mask row takes 4 bytes, highest bit first. 0x80 marks the first pixel of row 0 and 0x40
  // the second pixel of row 1, the two that get 0xFF below.
  masked.mask = {0x80, 0, 0, 0, 0x40, 0, 0, 0};
  s = CursorShapeFromIcon(masked);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type, 4u);
  EXPECT_EQ(s->bytes, (std::vector<uint8_t>{1, 2, 3, 0xFF, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0xFF}));

  // Monochrome: AND above XOR, rows padded to 32 bits.
  IconBitmaps mono;
  mono.width = 40;
  mono.height = 4;
  // 40 pixels need 5 bytes, padded to 8, over 4 rows.
  mono.mask.assign(8 * 4, 0xAA);
  s = CursorShapeFromIcon(mono);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type, 1u);
  EXPECT_EQ(s->pitch, 8u);
  EXPECT_EQ(s->height, 4u);
  EXPECT_EQ(s->bytes.size(), 32u);

  IconBitmaps oneRow = mono;
  // One row cannot hold both an AND and an XOR half, so the icon is refused although its mask has
  // bytes enough.
  oneRow.height = 1;
  EXPECT_FALSE(CursorShapeFromIcon(oneRow));
  IconBitmaps shortColour = alpha;
  // Leaves 7 bytes where 2 pixels need 8.
  shortColour.colour->pop_back();
  EXPECT_FALSE(CursorShapeFromIcon(shortColour));
}

}  // namespace
