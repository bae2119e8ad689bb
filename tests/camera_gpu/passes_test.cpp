// The framing pass on the CPU called directly: the picture at its own size (the pass's fixed-step
// way) and framed ones (the per-column way), at sizes whose rows and chroma lines end between
// eight-pixel steps, on one thread and over workers, against the double-precision reference.
#include <gtest/gtest.h>

#include <vector>

#include "host/cast/gpu/filters/row_workers.h"
#include "host/media/camera/gpu/camera_framing.h"
#include "host/media/camera/gpu/camera_passes.h"
#include "tests/camera_gpu/reference.h"

namespace {

using camgpu_test::MaxDiff;
using camgpu_test::Noise;
using camgpu_test::ReferenceFromNv12;
using camgpu_test::Settings;

struct PassCase {
  const char* name;
  int w, h;
  Settings s;
};

TEST(CameraPasses, Nv12MatchesTheReferenceAtItsSizeAndFramed) {
  const PassCase cases[] = {
      {"1080p as it is", 1920, 1080, {}},
      {"odd chroma line as it is", 102, 38, {}},
      {"short rows as it is", 14, 6, {}},
      {"pan without zoom", 102, 38, {1, 1, -1, 0, false, false}},
      {"zoom 1.5", 102, 38, {1.5, 0.3, -0.6, 0, false, false}},
      {"mirrored", 102, 38, {1, 0, 0, 0, true, false}},
      {"turned", 102, 38, {2, 1, 1, 1, false, true}},
  };
  host::RowWorkers workers(4);
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto nv12 = Noise(size_t(c.w) * c.h * 3 / 2, uint32_t(c.w * 7 + c.h));
    host::FramingSettings f;
    f.zoom = float(c.s.zoom);
    f.panX = float(c.s.panX);
    f.panY = float(c.s.panY);
    f.quarterTurns = c.s.turns;
    f.flipH = c.s.flipH;
    f.flipV = c.s.flipV;
    const host::FramingConstants k = host::MakeFramingConstants(f);
    const bool turned = c.s.turns % 2 != 0;
    const int outW = turned ? c.h : c.w, outH = turned ? c.w : c.h;
    const host::PlaneView luma{nv12.data(), uint32_t(c.w), uint32_t(c.w), uint32_t(c.h)};
    const host::PlaneView chroma{nv12.data() + size_t(c.w) * c.h, uint32_t(c.w), uint32_t(c.w / 2),
                                 uint32_t(c.h / 2)};
    const auto want = ReferenceFromNv12(c.s, nv12.data(), c.w, c.w, c.h, outW, outH);
    for (host::RowWorkers* pool : {static_cast<host::RowWorkers*>(nullptr), &workers}) {
      std::vector<uint8_t> got(size_t(outW) * outH * 4, 0);
      ASSERT_TRUE(host::DrawNv12Framed(k, luma, chroma,
                                       host::TargetView{got.data(), uint32_t(outW) * 4, uint32_t(outW), uint32_t(outH)},
                                       pool));
      EXPECT_LE(MaxDiff(got, want), 1) << (pool ? "over workers" : "one thread");
    }
  }
}

}  // namespace
