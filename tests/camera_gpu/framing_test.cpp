// The framing constants against the map written as crop, mirror and turn; the surface order.
#include <gtest/gtest.h>

#include <cmath>

#include "host/media/camera/gpu/camera_framing.h"
#include "tests/camera_gpu/reference.h"

using namespace host;

namespace {

struct Row {
  FramingSettings in;
  FramingConstants want;
};

TEST(CameraFraming, ConstantsOfTheNamedCases) {
  const Row rows[] = {
      {{1, 0, 0, 0, false, false}, {{1, 0, 0, 1}, {0, 0}}},
      {{2, 0, 0, 0, false, false}, {{0.5f, 0, 0, 0.5f}, {0.25f, 0.25f}}},
      {{2, -1, 0, 0, false, false}, {{0.5f, 0, 0, 0.5f}, {0, 0.25f}}},   // the left half
      {{2, 1, 0, 0, false, false}, {{0.5f, 0, 0, 0.5f}, {0.5f, 0.25f}}},  // the right half
      {{1, 0, 0, 0, true, false}, {{-1, 0, 0, 1}, {1, 0}}},
      {{1, 0, 0, 1, false, false}, {{0, 1, -1, 0}, {0, 1}}},
  };
  for (const Row& r : rows) {
    const FramingConstants k = MakeFramingConstants(r.in);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(k.gm[i] + 0.f, r.want.gm[i]) << "gm " << i << " zoom " << r.in.zoom;
    EXPECT_FLOAT_EQ(k.go[0], r.want.go[0]);
    EXPECT_FLOAT_EQ(k.go[1], r.want.go[1]);
    EXPECT_EQ(k.go[2], 0.f);
    EXPECT_EQ(k.go[3], 0.f);
  }
}

// Every turn and mirror at a few zooms and pans: the encoded map is the three steps.
TEST(CameraFraming, ConstantsFollowCropMirrorTurn) {
  for (int q = 0; q < 4; ++q)
    for (int m = 0; m < 4; ++m)
      for (float zoom : {1.f, 2.f, 3.5f})
        for (float pan : {-1.f, 0.3f, 1.f}) {
          const FramingSettings f{zoom, pan, -pan * 0.5f, q, (m & 1) != 0, (m & 2) != 0};
          const camgpu_test::Settings s{zoom, pan, -pan * 0.5f, q, f.flipH, f.flipV};
          const FramingConstants k = MakeFramingConstants(f);
          for (double x : {0.0, 0.25, 1.0})
            for (double y : {0.0, 0.6, 1.0}) {
              double u, v;
              camgpu_test::MapToSource(s, x, y, &u, &v);
              EXPECT_NEAR(k.gm[0] * x + k.gm[1] * y + k.go[0], u, 1e-6) << q << " " << m << " " << zoom;
              EXPECT_NEAR(k.gm[2] * x + k.gm[3] * y + k.go[1], v, 1e-6) << q << " " << m << " " << zoom;
            }
        }
  // A quarter turn shows the source's bottom-left corner at the output's top left.
  const FramingConstants k = MakeFramingConstants({1, 0, 0, 1, false, false});
  EXPECT_FLOAT_EQ(k.go[0], 0.f);
  EXPECT_FLOAT_EQ(k.go[1], 1.f);
}

TEST(CameraFraming, Clamps) {
  EXPECT_EQ(ClampZoom(0.5f), 1.f);
  EXPECT_EQ(ClampZoom(3.f), 3.f);
  EXPECT_EQ(ClampZoom(std::nanf("")), 1.f);
  EXPECT_EQ(ClampPan(3.f), 1.f);
  EXPECT_EQ(ClampPan(-7.f), -1.f);
  EXPECT_EQ(ClampPan(std::nanf("")), 0.f);
  EXPECT_EQ(NormaliseQuarterTurns(-1), 3);
  EXPECT_EQ(NormaliseQuarterTurns(5), 1);
  EXPECT_EQ(NormaliseQuarterTurns(-6), 2);
  EXPECT_EQ(NormaliseQuarterTurns(4), 0);
}

TEST(CameraFraming, BackSurfaceIsNeverTheFrontOrThePreviousFront) {
  // From freshly made surfaces: 1, 2, 3, 0, 1, ...
  int front = -1, previous = -1;
  const int want[] = {1, 2, 3, 0, 1, 2};
  for (int w : want) {
    const int b = PickBackSurface(front, previous);
    EXPECT_EQ(b, w);
    previous = front;
    front = b;
  }
  EXPECT_EQ(PickBackSurface(2, 3), 0);  // front + 1 is the previous front
  EXPECT_EQ(PickBackSurface(0, -1), 1);
}

}  // namespace
