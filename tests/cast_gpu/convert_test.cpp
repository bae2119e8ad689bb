// NV12 and P010 conversion against the double-precision reference.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "host/cast/gpu/convert/bgra_to_nv12.h"
#include "host/cast/gpu/convert/p010_converter.h"
#include "tests/cast_gpu/reference.h"

namespace castgpu_test {
namespace {

using host::BgraToNv12;
using host::ColorGradeSettings;
using host::P010Converter;
using host::P010Input;

using Nv12Test = PassTest;
using P010Test = PassTest;

// Expected 8-bit codes for one colour: y belongs to a luma sample, u and v to the two bytes of a
// chroma pair, in that order.
struct Yuv8 {
  int y, u, v;
};
Yuv8 Nv12Ref(C3 c) {
  return {Code8(0.1826 * c.r + 0.6142 * c.g + 0.0620 * c.b + 0.06274),
          Code8(-0.1006 * c.r - 0.3386 * c.g + 0.4392 * c.b + 0.5020),
          Code8(0.4392 * c.r - 0.3989 * c.g - 0.0403 * c.b + 0.5020)};
}

// Both formats keep the chroma rows directly after the luma rows under one row pitch, so chroma
// row 3 of a 50x28 picture is row 31 of the mapping. x counts samples, not pairs: callers pass 2 *
// x for the first half of chroma pair x. The pointer goes straight into the texture's memory, so
// it shows whatever the last conversion left there.
const uint8_t* Plane(Texture2D* t, bool chroma, int x, int y, int bytesPerSample) {
  MappedSubresource m = RawAccess(t);
  size_t row = size_t(y) + (chroma ? t->Desc().height : 0);
  return m.data + m.rowPitch * row + size_t(x) * bytesPerSample;
}

TEST_F(Nv12Test, EqualSizesLumaPerPixelChromaMeanOfEachBlock) {
  const int w = 50, h = 28;
  auto bytes = RandomBgra(w, h, 7);
  Image in = FromBgra(bytes, w, h);
  auto tex = Bgra(w, h, bytes);
  BgraToNv12 conv;
  // No source size is passed, so the output size stands for both; the log line checked at the end
  // shows 50x28 on each side.
  ASSERT_TRUE(conv.Init(device_, ctx_, w, h));
  ASSERT_TRUE(conv.Convert(tex.get()));
  ASSERT_EQ(conv.Output()->Desc().format, FORMAT_NV12);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      ASSERT_NEAR(*Plane(conv.Output(), false, x, y, 1), Nv12Ref(in.at(x, y)).y, 1) << x << "," << y;
  // Chroma has half the resolution both ways, here 25x14 pairs.
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      // The four source pixels under one chroma pair: pair (1, 0) covers (2, 0), (3, 0), (2, 1)
      // and (3, 1). Their RGB mean is converted once, so rounding enters the reference only at the
      // end.
      C3 a = in.at(2 * x, 2 * y), b = in.at(2 * x + 1, 2 * y), c = in.at(2 * x, 2 * y + 1),
         d = in.at(2 * x + 1, 2 * y + 1);
      Yuv8 ref = Nv12Ref({(a.r + b.r + c.r + d.r) / 4, (a.g + b.g + c.g + d.g) / 4, (a.b + b.b + c.b + d.b) / 4});
      const uint8_t* uv = Plane(conv.Output(), true, 2 * x, y, 1);
      ASSERT_NEAR(uv[0], ref.u, 1) << x << "," << y;
      ASSERT_NEAR(uv[1], ref.v, 1) << x << "," << y;
    }
  EXPECT_NE(LogText().find("BgraToNv12 initialized (src 50x28 -> out 50x28)"), std::string::npos);
}

TEST_F(Nv12Test, OtherSourceSizesResampleBilinearly) {
  struct Case {
    // Source size, then output size. The source may be odd, as 61x35 and 9x7 are; only the output
    // has to be even. One case shrinks and the other enlarges.
    int sw, sh, w, h;
  } cases[] = {{61, 35, 24, 14}, {9, 7, 16, 12}};
  for (const auto& c : cases) {
    auto bytes = RandomBgra(c.sw, c.sh, uint32_t(c.sw + c.w));
    Image in = FromBgra(bytes, c.sw, c.sh);
    auto tex = Bgra(c.sw, c.sh, bytes);
    BgraToNv12 conv;
    ASSERT_TRUE(conv.Init(device_, ctx_, c.w, c.h, c.sw, c.sh));
    ASSERT_TRUE(conv.Convert(tex.get()));
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x)
        ASSERT_NEAR(*Plane(conv.Output(), false, x, y, 1), Nv12Ref(Bilinear(in, Centre(x, c.w), Centre(y, c.h))).y, 1);
    for (int y = 0; y < c.h / 2; ++y)
      for (int x = 0; x < c.w / 2; ++x) {
        // Chroma is one bilinear sample of the source, taken at the centre of a cell in the
        // half-size grid. It is not a mean of the four resized luma positions, which would blur
        // over a wider area.
        Yuv8 ref = Nv12Ref(Bilinear(in, Centre(x, c.w / 2), Centre(y, c.h / 2)));
        const uint8_t* uv = Plane(conv.Output(), true, 2 * x, y, 1);
        ASSERT_NEAR(uv[0], ref.u, 1) << c.sw << " at " << x << "," << y;
        ASSERT_NEAR(uv[1], ref.v, 1) << c.sw << " at " << x << "," << y;
      }
  }
}

TEST_F(Nv12Test, RefusalsAndRelease) {
  BgraToNv12 conv;
  // An odd width, an odd height, a zero on each side and a negative width. Chroma shared by 2x2
  // blocks needs both sides even and positive.
  const int bad[][2] = {{3, 2}, {2, 3}, {0, 2}, {2, 0}, {-2, 2}};
  for (auto& s : bad) EXPECT_FALSE(conv.Init(device_, ctx_, s[0], s[1])) << s[0] << "x" << s[1];
  // Size refusals are silent. This has to be checked before the format refusal below, which does
  // log.
  EXPECT_EQ(LogText(), "");

  // With render-target support for NV12 taken away on this adapter, a valid size must still be
  // refused, and the log must name the reason.
  RestrictFormatSupport(device_->AdapterLuid(), FORMAT_NV12, kFormatSupportRenderTarget);
  EXPECT_FALSE(conv.Init(device_, ctx_, 16, 16));
  EXPECT_NE(LogText().find("BgraToNv12: NV12 khong ho tro RENDER_TARGET -> fallback BGRA"), std::string::npos);
  // The restriction has to be lifted before the 16x16 Init below can succeed.
  ResetFormatSupport();

  auto tex = Bgra(16, 16, RandomBgra(16, 16, 9));
  // Every Init so far has failed, so the converter must refuse a good texture instead of drawing
  // with half-made resources.
  EXPECT_FALSE(conv.Convert(tex.get()));
  ASSERT_TRUE(conv.Init(device_, ctx_, 16, 16));
  EXPECT_FALSE(conv.Convert(nullptr));
  EXPECT_TRUE(conv.Convert(tex.get()));
  conv.Release();
  EXPECT_FALSE(conv.Ready());
  // Release drops the output as well, so a pointer taken from Output() earlier must not be used
  // after it.
  EXPECT_EQ(conv.Output(), nullptr);
  EXPECT_FALSE(conv.Convert(tex.get()));
}

// ---- P010 ----

double Srgb(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055; }

// Expected 16-bit words, left unrounded so that the tolerances measure the converter's error and
// not the reference's own rounding.
struct Words {
  double y, cb, cr;
};
// 16-bit words the converter should store for a sampled colour.
Words P010Ref(C3 c, bool scRgb, const std::optional<Grade>& g) {
  // The order matters: clip, transfer curve, grade, then matrix. Clipping first turns an scRGB
  // value of 1.8 into plain white before the curve sees it.
  c = {Clamp01(c.r), Clamp01(c.g), Clamp01(c.b)};
  if (scRgb) c = {Srgb(c.r), Srgb(c.g), Srgb(c.b)};
  if (g) c = GradeRef(*g, c);
  // The divisors below are 2 * (1 - 0.0722) and 2 * (1 - 0.2126), which bring each colour
  // difference into -0.5 to 0.5. Pure blue has y = 0.0722, so cb = 512 + 896 * 0.5 = 960, the top
  // of the range. The factor 64 moves a 10-bit code into the high bits of the word.
  double y = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
  return {(64 + 876 * y) * 64, (512 + 896 * (c.b - y) / 1.8556) * 64, (512 + 896 * (c.r - y) / 1.5748) * 64};
}

// Samples are little-endian 16-bit words. As in Plane, x counts words, so Cb of pair x is at 2 * x
// and Cr at 2 * x + 1.
uint16_t Word(Texture2D* t, bool chroma, int x, int y) {
  const uint8_t* p = Plane(t, chroma, x, y, 2);
  return uint16_t(p[0] | (p[1] << 8));
}

// Builds converter inputs together with the values they really hold. The texture rounds to bytes
// or half floats, and a reference computed from the unrounded image would blame that loss on the
// converter, so tests compare against stored.
class P010Fixture : public P010Test {
 protected:
  // A w x h input of the kind from linear values (scRGB stored as half floats).
  std::shared_ptr<Texture2D> Input(const Image& im, bool scRgb, uint32_t bind, Image* stored) {
    *stored = im;
    // Bytes go in as B, G, R, A, and stored gets them back as R, G, B divided by 255.
    if (!scRgb) {
      std::vector<uint8_t> b(im.px.size() * 4);
      for (size_t i = 0; i < im.px.size(); ++i) {
        b[4 * i] = uint8_t(Code8(im.px[i].b));
        b[4 * i + 1] = uint8_t(Code8(im.px[i].g));
        b[4 * i + 2] = uint8_t(Code8(im.px[i].r));
        b[4 * i + 3] = 255;
        stored->px[i] = {b[4 * i + 2] / 255.0, b[4 * i + 1] / 255.0, b[4 * i] / 255.0};
      }
      return Texture(im.w, im.h, FORMAT_B8G8R8A8_UNORM, bind, b.data());
    }
    std::vector<uint16_t> hv(im.px.size() * 4);
    for (size_t i = 0; i < im.px.size(); ++i) {
      hv[4 * i] = FloatToHalf(float(im.px[i].r));
      hv[4 * i + 1] = FloatToHalf(float(im.px[i].g));
      hv[4 * i + 2] = FloatToHalf(float(im.px[i].b));
      hv[4 * i + 3] = FloatToHalf(1.f);
      // Reading the half floats back keeps values below 0 and above 1, which the 8-bit branch
      // cannot hold.
      stored->px[i] = {HalfToFloat(hv[4 * i]), HalfToFloat(hv[4 * i + 1]), HalfToFloat(hv[4 * i + 2])};
    }
    return Texture(im.w, im.h, FORMAT_R16G16B16A16_FLOAT, bind, hv.data());
  }
};

// The seed fixes the sequence, and braces evaluate left to right, so r, g and b are drawn in a set
// order and a failing pixel can be reproduced.
Image RandomLinear(int w, int h, double lo, double hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(lo, hi);
  Image im{w, h, {}};
  for (int i = 0; i < w * h; ++i) im.px.push_back({d(rng), d(rng), d(rng)});
  return im;
}

TEST_F(P010Fixture, MatchesTheReference) {
  struct Case {
    bool scRgb;
    uint32_t bind;  // shader-resource inputs are read in place, others through a copy
    int sw, sh, w, h;
    std::optional<Grade> grade;
  } cases[] = {
      {false, kBindShaderResource, 30, 20, 30, 20, std::nullopt},
      {false, kBindRenderTarget, 30, 20, 30, 20, Grade{{55, 50, 45}, {60, 50, 40}, {120, 100, 80}, {40, 0, 20}, 30}},
      {true, kBindShaderResource, 30, 20, 30, 20, std::nullopt},
      {true, kBindRenderTarget, 30, 20, 30, 20, Grade{{50, 50, 50}, {50, 50, 50}, {100, 100, 100}, {0, 0, 0}, 60}},
      {true, kBindShaderResource, 45, 27, 20, 12, std::nullopt},
      {false, 0, 13, 9, 18, 14, std::nullopt},
  };
  for (const auto& c : cases) {
    Image stored;
    // scRGB values reach past SDR white and below zero, to be clipped.
    auto tex = Input(RandomLinear(c.sw, c.sh, c.scRgb ? -0.3 : 0, c.scRgb ? 1.8 : 1, uint32_t(c.sw * 3 + c.bind)),
                     c.scRgb, c.bind, &stored);
    P010Converter conv;
    ASSERT_TRUE(conv.Init(device_, ctx_, c.w, c.h, c.sw, c.sh, c.scRgb ? P010Input::ScRgbFp16 : P010Input::Bgra8));
    if (c.grade) {
      const Grade& g = *c.grade;
      // The settings are filled by position: brightness, contrast, gamma and vibrance, each as r,
      // g, b, then hue. Swapping two entries would still compile and quietly grade another
      // channel.
      conv.SetGrade(ColorGradeSettings{g.br[0], g.br[1], g.br[2], g.co[0], g.co[1], g.co[2], g.ga[0], g.ga[1], g.ga[2],
                                       g.vib[0], g.vib[1], g.vib[2], g.hue});
    }
    ASSERT_TRUE(conv.Convert(tex));
    ASSERT_EQ(conv.Output()->Desc().format, FORMAT_P010);
    // Linear filtering happens on the stored values, before clipping, transfer and grade.
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        Words ref = P010Ref(Bilinear(stored, Centre(x, c.w), Centre(y, c.h)), c.scRgb, c.grade);
        // 64 is one step of a 10-bit code within the 16-bit word.
        ASSERT_NEAR(Word(conv.Output(), false, x, y), ref.y, 64) << c.sw << " at " << x << "," << y;
      }
    for (int y = 0; y < c.h / 2; ++y)
      for (int x = 0; x < c.w / 2; ++x) {
        // One sample is filtered first and then converted. The curve and the grade are not linear,
        // so the order shows: halfway between linear 0 and 1 is 0.5, which the curve lifts to
        // about 0.735, while averaging after the curve would give 0.5.
        Words ref = P010Ref(Bilinear(stored, Centre(x, c.w / 2), Centre(y, c.h / 2)), c.scRgb, c.grade);
        ASSERT_NEAR(Word(conv.Output(), true, 2 * x, y), ref.cb, 64) << c.sw << " at " << x << "," << y;
        ASSERT_NEAR(Word(conv.Output(), true, 2 * x + 1, y), ref.cr, 64) << c.sw << " at " << x << "," << y;
      }
  }
  std::string log = LogText();
  EXPECT_NE(log.find("P010Converter initialized (src 30x20 BGRA8 -> out 30x20 P010 10-bit BT.709)"), std::string::npos);
  EXPECT_NE(log.find("P010Converter initialized (src 45x27 scRGB FP16 -> out 20x12 P010 10-bit BT.709, OETF sRGB)"),
            std::string::npos);
}

TEST_F(P010Fixture, WhiteGreyAndClippedCodes) {
  struct Case {
    bool scRgb;
    double value;
    double yCode;
  } cases[] = {
      {false, 1.0, 940}, {false, 0.0, 64},
      {true, 2.0, 940},  {true, 0.5, 64 + 876 * Srgb(0.5)},
      {true, -1.0, 64},  {true, 3.0 / 1024, 64 + 876 * 12.92 * 3.0 / 1024},  // the linear segment of the transfer
  };
  // Checks the reference curve itself against a fixed number, since the cases above take their
  // expected codes from it.
  EXPECT_NEAR(64 + 876 * Srgb(0.5), 708.2, 0.1);
  for (const auto& c : cases) {
    // Every pixel is the same, so filtering cannot change the value and only the colour arithmetic
    // is tested.
    Image flat{4, 2, std::vector<C3>(8, C3{c.value, c.value, c.value})}, stored;
    auto tex = Input(flat, c.scRgb, kBindShaderResource, &stored);
    P010Converter conv;
    ASSERT_TRUE(conv.Init(device_, ctx_, 4, 2, 4, 2, c.scRgb ? P010Input::ScRgbFp16 : P010Input::Bgra8));
    ASSERT_TRUE(conv.Convert(tex));
    // Much tighter than one 10-bit step. Linear 0.5 gives code 708.17, or word 45323; rounding to
    // the whole code 708 would store 45312 and fail, so the low six bits must carry the fraction.
    EXPECT_NEAR(Word(conv.Output(), false, 1, 1), c.yCode * 64, 1.5) << c.value;
    // Equal channels have no colour difference, so Cb and Cr both sit at the midpoint 512, also
    // for clipped input.
    EXPECT_NEAR(Word(conv.Output(), true, 0, 0), 512 * 64, 1) << c.value;
    EXPECT_NEAR(Word(conv.Output(), true, 1, 0), 512 * 64, 1) << c.value;
  }
}

TEST_F(P010Fixture, GradeUploadedOnlyWhenItChanges) {
  Image stored;
  auto tex = Input(RandomLinear(8, 8, 0, 1, 4), false, kBindShaderResource, &stored);
  P010Converter conv;
  ASSERT_TRUE(conv.Init(device_, ctx_, 8, 8, 8, 8, P010Input::Bgra8));
  // A fresh converter has not uploaded a grade yet, so the first Convert must do so even if nobody
  // called SetGrade.
  EXPECT_TRUE(conv.GradeDirty());
  ASSERT_TRUE(conv.Convert(tex));
  EXPECT_FALSE(conv.GradeDirty());
  conv.SetGrade(std::nullopt);  // the neutral block it already has
  EXPECT_FALSE(conv.GradeDirty());

  ColorGradeSettings g;
  g.hue = 40;
  conv.SetGrade(g);
  EXPECT_TRUE(conv.GradeDirty());
  ASSERT_TRUE(conv.Convert(tex));
  // Setting an equal grade again must not mark it dirty: the contents are compared, not the fact
  // of the call.
  conv.SetGrade(g);
  EXPECT_FALSE(conv.GradeDirty());
  // A neutral grade that is set is not "none": the enable flag differs.
  conv.SetGrade(ColorGradeSettings{});
  EXPECT_TRUE(conv.GradeDirty());
}

TEST_F(P010Fixture, RefusesBadSizesFormatsAndUnsupportedGpus) {
  P010Converter conv;
  // Output size first, then source size. The output must be even and positive, while the source
  // need only be positive, as the odd 45x27 and 13x9 inputs of MatchesTheReference show.
  const int bad[][4] = {{3, 2, 3, 2}, {2, 5, 2, 5}, {0, 2, 2, 2}, {4, 4, 0, 4}, {4, 4, 4, -1}};
  for (auto& s : bad) EXPECT_FALSE(conv.Init(device_, ctx_, s[0], s[1], s[2], s[3], P010Input::Bgra8));
  EXPECT_EQ(LogText(), "");

  RestrictFormatSupport(device_->AdapterLuid(), FORMAT_P010, kFormatSupportRenderTarget);
  EXPECT_FALSE(conv.Init(device_, ctx_, 8, 8, 8, 8, P010Input::Bgra8));
  EXPECT_NE(LogText().find("P010Converter: P010 khong ho tro RENDER_TARGET tren GPU nay"), std::string::npos);
  ResetFormatSupport();

  // Set up for half-float input of 8x8, so each texture below is measured against that format and
  // size. The last call shows that refused inputs leave the converter usable.
  ASSERT_TRUE(conv.Init(device_, ctx_, 8, 8, 8, 8, P010Input::ScRgbFp16));
  Image stored;
  EXPECT_FALSE(conv.Convert(nullptr));
  EXPECT_FALSE(conv.Convert(Input(RandomLinear(8, 8, 0, 1, 5), false, kBindShaderResource, &stored)));  // BGRA8
  EXPECT_FALSE(conv.Convert(Input(RandomLinear(8, 6, 0, 1, 5), true, kBindShaderResource, &stored)));   // size
  EXPECT_TRUE(conv.Convert(Input(RandomLinear(8, 8, 0, 1, 5), true, kBindShaderResource, &stored)));
}

TEST_F(P010Fixture, FollowsNewContentOfTheSameTexture) {
  // One binding is read in place and the other through a copy. A copy made only for the first
  // frame would leave the second result black.
  for (uint32_t bind : {kBindShaderResource, kBindRenderTarget}) {
    Image stored;
    auto tex = Input(Image{2, 2, std::vector<C3>(4, C3{0, 0, 0})}, false, bind, &stored);
    P010Converter conv;
    ASSERT_TRUE(conv.Init(device_, ctx_, 2, 2, 2, 2, P010Input::Bgra8));
    ASSERT_TRUE(conv.Convert(tex));
    EXPECT_EQ(Word(conv.Output(), false, 0, 0), 64 * 64);
    std::vector<uint8_t> white(16, 255);
    // The same texture object gets new pixels; the row pitch of 8 is two pixels of four bytes.
    // Luma must move from word 4096 to 60160.
    ctx_->UpdateSubresource(tex.get(), 0, white.data(), 8);
    ASSERT_TRUE(conv.Convert(tex));
    EXPECT_EQ(Word(conv.Output(), false, 0, 0), 940 * 64) << bind;
  }
}

}  // namespace
}  // namespace castgpu_test
