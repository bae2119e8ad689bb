// Colour grade, down-scaler and rotator against the double-precision reference.
#include <gtest/gtest.h>

#include <cmath>

#include "host/cast/gpu/filters/color_grade.h"
#include "host/cast/gpu/filters/down_scaler.h"
#include "host/cast/gpu/filters/frame_rotator.h"
#include "tests/cast_gpu/reference.h"

namespace castgpu_test {
namespace {

using host::ColorGrade;
using host::ColorGradeSettings;
using host::DownScaler;
using host::FrameRotator;

using GradePassTest = PassTest;
using ScalePassTest = PassTest;
using RotatePassTest = PassTest;

TEST(ColorGradeParamsTest, SettingsMapToTheBlock) {
  struct Case {
    // Thirteen numbers by position: brightness, contrast, gamma and vibrance as r, g, b, then hue
    // in degrees. Each column below looks at a single channel, spread over red, green and blue so
    // that a mix-up of channels shows.
    ColorGradeSettings s;
    float br0, co1, ga2, vib0, cosHue, sinHue;
  } cases[] = {
      {{}, 0.f, 1.f, 1.f, 0.f, 1.f, 0.f},
      {{70, 50, 50, 50, 25, 50, 100, 100, 200, 40, 0, 0, 90}, 0.2f, 0.5f, 0.5f, 0.4f, 0.f, 1.f},
      // Gamma 0 is held at 0.01: exponent 100, no division by zero.
      {{0, 50, 50, 50, 100, 50, 100, 100, 0, -50, 0, 0, 180}, -0.5f, 2.f, 100.f, -0.5f, -1.f, 0.f},
  };
  for (const auto& c : cases) {
    // From the cases: brightness is (s - 50) / 100, so 70 gives 0.2; contrast is s / 50, so 25
    // gives 0.5; gamma becomes the exponent 100 / s, so 200 gives 0.5; vibrance is s / 100.
    host::ColorGradeParams p = host::MakeColorGradeParams(c.s);
    EXPECT_FLOAT_EQ(p.uBrightness[0], c.br0);
    EXPECT_FLOAT_EQ(p.uContrast[1], c.co1);
    EXPECT_FLOAT_EQ(p.uGamma[2], c.ga2);
    EXPECT_FLOAT_EQ(p.uVibrance[0], c.vib0);
    // Compared with an absolute tolerance because the cosine of 90 degrees does not come out as
    // exactly zero in floating point, and a relative comparison with 0 would fail.
    EXPECT_NEAR(p.uMisc[0], c.cosHue, 1e-6);
    EXPECT_NEAR(p.uMisc[1], c.sinHue, 1e-6);
  }
  EXPECT_TRUE(ColorGradeSettings{}.IsNeutral());
  ColorGradeSettings s;
  // The smallest whole step of hue already counts as a grade.
  s.hue = 1;
  EXPECT_FALSE(s.IsNeutral());
}

TEST_F(GradePassTest, NeutralGradeLeavesPixelsUnchanged) {
  // 33 is one more than a multiple of 8, so each row also has a pixel left over after the groups.
  const int w = 33, h = 17;
  auto bytes = RandomBgra(w, h, 1);
  auto tex = Bgra(w, h, bytes);
  ColorGrade g;
  ASSERT_TRUE(g.Init(device_, ctx_, w, h));
  g.SetGrade(ColorGradeSettings{});
  ASSERT_TRUE(g.Apply(tex.get()));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* o = Pixel(g.Output(), x, y);
      const uint8_t* i = &bytes[(size_t(y) * w + x) * 4];
      // Exact, unlike the other grade tests: a neutral grade must bring every 8-bit code back to
      // itself, with no rounding drift.
      ASSERT_EQ(o[0], i[0]);
      ASSERT_EQ(o[1], i[1]);
      ASSERT_EQ(o[2], i[2]);
      ASSERT_EQ(o[3], 255);
    }
  EXPECT_NE(LogText().find("ColorGrade initialized (33x17)"), std::string::npos);
}

TEST_F(GradePassTest, GradesMatchTheReference) {
  const int w = 40, h = 24;
  auto bytes = RandomBgra(w, h, 2);
  Image in = FromBgra(bytes, w, h);
  auto tex = Bgra(w, h, bytes);
  // The first five grades each move one setting away from neutral, so a failure points at that
  // stage; the last also checks the order in which the stages are combined.
  const Grade grades[] = {
      {{60, 45, 50}, {50, 50, 50}, {100, 100, 100}, {0, 0, 0}, 0},      // brightness only
      {{50, 50, 50}, {80, 30, 65}, {100, 100, 100}, {0, 0, 0}, 0},      // contrast
      {{50, 50, 50}, {50, 50, 50}, {180, 40, 0}, {0, 0, 0}, 0},         // gamma, including 0
      {{50, 50, 50}, {50, 50, 50}, {100, 100, 100}, {80, 20, -40}, 0},  // vibrance by colour
      {{50, 50, 50}, {50, 50, 50}, {100, 100, 100}, {0, 0, 0}, 135},    // hue
      {{55, 48, 52}, {60, 55, 45}, {120, 90, 100}, {30, 60, 10}, -30},  // all at once
  };
  // One pass object serves all the grades, so each SetGrade must fully replace the one before it.
  ColorGrade g;
  ASSERT_TRUE(g.Init(device_, ctx_, w, h));
  for (const Grade& gr : grades) {
    ColorGradeSettings s{gr.br[0], gr.br[1], gr.br[2], gr.co[0], gr.co[1], gr.co[2], gr.ga[0],
                         gr.ga[1], gr.ga[2], gr.vib[0], gr.vib[1], gr.vib[2], gr.hue};
    g.SetGrade(s);
    ASSERT_TRUE(g.Apply(tex.get()));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        C3 ref = GradeRef(gr, in.at(x, y));
        const uint8_t* o = Pixel(g.Output(), x, y);
        // Pixels are stored as B, G, R, A, so byte 2 is red.
        ASSERT_NEAR(o[2], Code8(ref.r), 1) << "hue " << gr.hue << " at " << x << "," << y;
        ASSERT_NEAR(o[1], Code8(ref.g), 1) << "hue " << gr.hue << " at " << x << "," << y;
        ASSERT_NEAR(o[0], Code8(ref.b), 1) << "hue " << gr.hue << " at " << x << "," << y;
      }
  }
}

// The pass works on rows, several pixels at once, split over threads: every pixel
// stays within one code value of the grade evaluated one pixel at a time.
TEST_F(GradePassTest, FullFramesMatchThePixelByPixelGrade) {
  // The widths choose the path through a row: 1920 divides into groups of 8, 1923 leaves 3 pixels
  // over, and 7 is shorter than a single group.
  struct Case {
    int w, h;
    ColorGradeSettings s;
  } cases[] = {
      {1920, 1080, {55, 55, 55, 60, 60, 60, 90, 90, 90, 20, 20, 20, 10}},
      {1923, 37, {40, 62, 50, 70, 35, 50, 100, 250, 0, 100, -100, 35, -170}},  // rows end past a multiple of 8
      {7, 5, {50, 50, 50, 50, 50, 50, 100, 100, 100, 0, 0, 0, 180}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto bytes = RandomBgra(c.w, c.h, uint32_t(c.w));
    // Greys and the corners of the cube in the first row.
    for (int i = 0; i < std::min(c.w, 256 + 8); ++i) {
      uint8_t* p = &bytes[4 * size_t(i)];
      const int grey = std::min(i, 255);
      p[0] = p[1] = p[2] = uint8_t(grey);
      if (i >= 256) p[0] = uint8_t(i & 1 ? 255 : 0), p[1] = uint8_t(i & 2 ? 255 : 0), p[2] = uint8_t(i & 4 ? 255 : 0);
    }
    auto tex = Bgra(c.w, c.h, bytes);
    ColorGrade g;
    ASSERT_TRUE(g.Init(device_, ctx_, uint32_t(c.w), uint32_t(c.h)));
    g.SetGrade(c.s);
    ASSERT_TRUE(g.Apply(tex.get()));
    // The reference uses the same parameter block and the scalar GradePixel, so this test compares
    // two ways of evaluating one formula. Whether the formula is right is left to
    // GradesMatchTheReference.
    const host::ColorGradeParams p = host::MakeColorGradeParams(c.s);
    int worst = 0;
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        const uint8_t* in = &bytes[(size_t(y) * c.w + x) * 4];
        const host::Rgb ref = host::GradePixel(p, {in[2] / 255.f, in[1] / 255.f, in[0] / 255.f});
        const uint8_t* o = Pixel(g.Output(), x, y);
        // The largest error of the frame is collected and checked once after the loops, so a
        // failure reports how far off the pass is and not just the first bad pixel.
        worst = std::max({worst, std::abs(o[2] - host::ToUnorm8(ref.r)), std::abs(o[1] - host::ToUnorm8(ref.g)),
                          std::abs(o[0] - host::ToUnorm8(ref.b))});
        ASSERT_EQ(o[3], 255);
      }
    EXPECT_LE(worst, 1);
  }
}

// The pass reads the frame itself: the output given back grades again in place, and a frame of
// another size is refused with the output left as it was.
TEST_F(GradePassTest, GradesItsOwnOutputInPlaceAndRefusesAnotherSize) {
  const int w = 37, h = 9;
  auto bytes = RandomBgra(w, h, 3);
  auto tex = Bgra(w, h, bytes);
  ColorGrade g;
  ASSERT_TRUE(g.Init(device_, ctx_, w, h));
  const ColorGradeSettings s{60, 45, 50, 70, 50, 40, 120, 90, 100, 30, 0, 10, 20};
  g.SetGrade(s);
  ASSERT_TRUE(g.Apply(tex.get()));
  // Source and destination are the same texture here, so each pixel must be read before its result
  // is written over it.
  ASSERT_TRUE(g.Apply(g.Output()));
  const host::ColorGradeParams p = host::MakeColorGradeParams(s);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* in = &bytes[(size_t(y) * w + x) * 4];
      // Twice through the grade, each time from 8-bit codes.
      host::Rgb once = host::GradePixel(p, {in[2] / 255.f, in[1] / 255.f, in[0] / 255.f});
      // Rounded to bytes between the two grades, as the texture does; carrying the floats over
      // would give another result. The order here is r, g, b, the reverse of the texture.
      const uint8_t c1[3] = {host::ToUnorm8(once.r), host::ToUnorm8(once.g), host::ToUnorm8(once.b)};
      const host::Rgb twice = host::GradePixel(p, {c1[0] / 255.f, c1[1] / 255.f, c1[2] / 255.f});
      const uint8_t* o = Pixel(g.Output(), x, y);
      // Wider than for a single pass: the first grade may be off by one code, and the second then
      // starts from that error and adds its own.
      ASSERT_NEAR(o[2], host::ToUnorm8(twice.r), 2) << x << "," << y;
      ASSERT_NEAR(o[1], host::ToUnorm8(twice.g), 2) << x << "," << y;
      ASSERT_NEAR(o[0], host::ToUnorm8(twice.b), 2) << x << "," << y;
    }

  // Copied out, because Pixel points into the live output and a later comparison would otherwise
  // be of the texture with itself.
  std::vector<uint8_t> before(Pixel(g.Output(), 0, 0), Pixel(g.Output(), 0, 0) + 4);
  // One column wider, so reading it with the old size would stay in bounds and go unnoticed
  // without an explicit size check.
  auto other = Bgra(w + 1, h, RandomBgra(w + 1, h, 4));
  EXPECT_FALSE(g.Apply(other.get()));
  EXPECT_TRUE(std::equal(before.begin(), before.end(), Pixel(g.Output(), 0, 0)));
}

TEST_F(ScalePassTest, BilinearAtPixelCentres) {
  struct Case {
    // An exact half, an uneven ratio and a ratio of 3 to 2. Halving puts each output centre on the
    // corner shared by four source pixels, which then weigh the same; at 3 to 2 the first output
    // centre lies at 0.75, giving source pixels 0 and 1 the weights 3/4 and 1/4 along a row.
    int sw, sh, dw, dh;
  } cases[] = {{64, 36, 32, 18}, {37, 23, 16, 10}, {1920 / 8, 1080 / 8, 1280 / 8, 720 / 8}};
  for (const auto& c : cases) {
    auto bytes = RandomBgra(c.sw, c.sh, uint32_t(c.sw));
    Image in = FromBgra(bytes, c.sw, c.sh);
    auto tex = Bgra(c.sw, c.sh, bytes);
    DownScaler s;
    ASSERT_TRUE(s.Init(device_, ctx_, c.sw, c.sh, c.dw, c.dh));
    ASSERT_TRUE(s.Draw(tex.get()));
    ASSERT_EQ(s.Output()->Desc().width, uint32_t(c.dw));
    for (int y = 0; y < c.dh; ++y)
      for (int x = 0; x < c.dw; ++x) {
        // Computed on unrounded doubles and turned into a code only for the comparison, so the
        // allowed difference of 1 is left to the pass.
        C3 ref = Bilinear(in, Centre(x, c.dw), Centre(y, c.dh));
        const uint8_t* o = Pixel(s.Output(), x, y);
        ASSERT_NEAR(o[2], Code8(ref.r), 1) << c.sw << " at " << x << "," << y;
        ASSERT_NEAR(o[1], Code8(ref.g), 1);
        ASSERT_NEAR(o[0], Code8(ref.b), 1);
        ASSERT_EQ(o[3], 255);
      }
  }
  EXPECT_NE(LogText().find("DownScaler initialized (37x23 -> 16x10)"), std::string::npos);
}

TEST_F(ScalePassTest, NotReadyOrNoTextureDoesNothing) {
  DownScaler s;
  auto tex = Bgra(8, 8, RandomBgra(8, 8, 3));
  // Without Init there are no resources to draw with; the call must report this and not crash.
  EXPECT_FALSE(s.Draw(tex.get()));
  ASSERT_TRUE(s.Init(device_, ctx_, 8, 8, 4, 4));
  EXPECT_FALSE(s.Draw(nullptr));
  ColorGrade g;
  EXPECT_FALSE(g.Apply(tex.get()));
}

// Native pixel each desktop pixel (x, y) takes, for a desktop of w x h.
struct Rotation {
  // The rotation value handed to Init; the test also passes 0, which must copy straight through
  // just like 1.
  uint32_t dxgi;
  // True when the native picture has the desktop's width as its height.
  bool swapsAxes;
  // Plain function pointers, so the lambdas in the table cannot capture anything; w and h are the
  // desktop's size, not the native one.
  int (*sx)(int x, int y, int w, int h);
  int (*sy)(int x, int y, int w, int h);
};

TEST_F(RotatePassTest, EachRotationCopiesPixelForPixel) {
  const Rotation rotations[] = {
      {1, false, [](int x, int, int, int) { return x; }, [](int, int y, int, int) { return y; }},
      {2, true, [](int, int y, int, int) { return y; }, [](int x, int, int w, int) { return w - 1 - x; }},
      {3, false, [](int x, int, int w, int) { return w - 1 - x; }, [](int, int y, int, int h) { return h - 1 - y; }},
      {4, true, [](int, int y, int, int h) { return h - 1 - y; }, [](int x, int, int, int) { return x; }},
      {0, false, [](int x, int, int, int) { return x; }, [](int, int y, int, int) { return y; }},
  };
  const int dw = 48, dh = 27;
  for (const Rotation& r : rotations) {
    // For a desktop of 48x27, rotations 2 and 4 read a native picture of 27x48. Unequal sides make
    // a mix-up of the axes visible.
    const int nw = r.swapsAxes ? dh : dw, nh = r.swapsAxes ? dw : dh;
    auto bytes = RandomBgra(nw, nh, r.dxgi + 10);
    auto native = Bgra(nw, nh, bytes);
    // The caller owns the target and hands it to Init, and the rotator draws into it instead of
    // making an output of its own.
    auto target = Texture(dw, dh, FORMAT_B8G8R8A8_UNORM, kBindRenderTarget | kBindShaderResource);
    FrameRotator rot;
    ASSERT_TRUE(rot.Init(device_, ctx_, nw, nh, dw, dh, r.dxgi, target));
    ASSERT_TRUE(rot.Draw(native.get()));
    for (int y = 0; y < dh; ++y)
      for (int x = 0; x < dw; ++x) {
        const uint8_t* o = Pixel(target.get(), x, y);
        // The row stride is the native width nw, while the mapping functions take the desktop
        // size. With rotation 2, desktop (0, 0) reads native (0, 47), the bottom left pixel.
        const uint8_t* i = &bytes[(size_t(r.sy(x, y, dw, dh)) * nw + r.sx(x, y, dw, dh)) * 4];
        // Exact, because a rotation only moves pixels: filtering or a half-pixel shift would blend
        // neighbours of this random picture.
        ASSERT_TRUE(o[0] == i[0] && o[1] == i[1] && o[2] == i[2] && o[3] == 255)
            << "rotation " << r.dxgi << " at " << x << "," << y;
      }
  }
}

TEST_F(RotatePassTest, PortraitPanelTurnedUprightAtFullSize) {
  const int nw = 1080, nh = 1920, dw = 1920, dh = 1080;
  std::vector<uint8_t> bytes(size_t(nw) * nh * 4);
  for (int y = 0; y < nh; ++y)
    for (int x = 0; x < nw; ++x) {
      // Each pixel stores its own coordinates. x runs to 1079 and needs two bytes: 1079 is 4 * 256
      // + 55, stored as 55 and 4.
      uint8_t* p = &bytes[(size_t(y) * nw + x) * 4];
      p[0] = uint8_t(x);
      p[1] = uint8_t(x >> 8);
      p[2] = uint8_t(y);
      p[3] = uint8_t(y >> 8);
    }
  auto native = Bgra(nw, nh, bytes);
  auto target = Texture(dw, dh, FORMAT_B8G8R8A8_UNORM, kBindRenderTarget);
  FrameRotator rot;
  ASSERT_TRUE(rot.Init(device_, ctx_, nw, nh, dw, dh, 2, target));
  ASSERT_TRUE(rot.Draw(native.get()));
  for (int y = 0; y < dh; ++y)
    for (int x = 0; x < dw; ++x) {
      // Only the low byte of the native y can be checked, as its high byte was in alpha. Desktop
      // (0, 0) comes from native (0, 1919), so byte 2 must be 1919 mod 256 = 127.
      const uint8_t* o = Pixel(target.get(), x, y);
      // Native (y, 1919 - x): its x in bytes 0-1, its y in byte 2 (alpha is written as 1).
      ASSERT_TRUE(o[0] == uint8_t(y) && o[1] == uint8_t(y >> 8) && o[2] == uint8_t(1919 - x)) << x << "," << y;
    }
  EXPECT_NE(LogText().find("FrameRotator initialized (native 1080x1920 -> desktop 1920x1080, rotation 2)"),
            std::string::npos);
}

TEST_F(RotatePassTest, TargetMustBeARenderTargetAndReleaseStopsDraws) {
  auto native = Bgra(8, 4, RandomBgra(8, 4, 5));
  FrameRotator rot;
  // The same call succeeds below with a target that can be rendered to, so the binding alone
  // causes this refusal.
  EXPECT_FALSE(rot.Init(device_, ctx_, 8, 4, 8, 4, 3, Texture(8, 4, FORMAT_B8G8R8A8_UNORM, kBindShaderResource)));
  EXPECT_FALSE(rot.Init(device_, ctx_, 8, 4, 8, 4, 3, nullptr));
  // A failed Init must not leave the rotator looking ready.
  EXPECT_FALSE(rot.Draw(native.get()));
  ASSERT_TRUE(rot.Init(device_, ctx_, 8, 4, 8, 4, 3, Texture(8, 4, FORMAT_B8G8R8A8_UNORM, kBindRenderTarget)));
  EXPECT_TRUE(rot.Draw(native.get()));
  rot.Release();
  EXPECT_FALSE(rot.Ready());
  // The native texture is still valid here, so it is the release that stops the draw.
  EXPECT_FALSE(rot.Draw(native.get()));
}

}  // namespace
}  // namespace castgpu_test
