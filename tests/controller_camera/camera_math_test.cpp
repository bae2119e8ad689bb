// The crop window, the display-to-sensor maps and the smart-zoom size choice.
#include "app/controller/camera/camera_pan_math.h"
#include "app/controller/camera/smart_zoom.h"

#include <gtest/gtest.h>

#include <optional>

using namespace app;

namespace {

// Takes the four edges, not a width and height. The tolerance only absorbs floating-point
// rounding.
void expectRect(const QRectF& r, double l, double t, double right, double b) {
  EXPECT_NEAR(r.left(), l, 1e-12);
  EXPECT_NEAR(r.top(), t, 1e-12);
  EXPECT_NEAR(r.right(), right, 1e-12);
  EXPECT_NEAR(r.bottom(), b, 1e-12);
}

}  // namespace

// The window is 1/zoom wide, and pan from -1 to 1 moves it over the remaining space: left = (pan +
// 1) / 2 * (1 - 1/zoom). Zoom 2 with pan 0 gives 0.25 to 0.75. At zoom 1 no space is left, so pan
// has no effect.
TEST(CameraPanMath, CropWindowFollowsZoomAndClampedPan) {
  expectRect(cropWindowDisplay(2.0, 1.0, 1.0), 0.5, 0.5, 1.0, 1.0);
  expectRect(cropWindowDisplay(2.0, -1.0, 0.0), 0.0, 0.25, 0.5, 0.75);
  expectRect(cropWindowDisplay(1.0, 0.7, -0.3), 0.0, 0.0, 1.0, 1.0);
  // Zoom below 1 counts as 1; pan beyond the edge as the edge.
  expectRect(cropWindowDisplay(0.5, 0.0, 0.0), 0.0, 0.0, 1.0, 1.0);
  // Pan 5 counts as 1 and -9 as -1. The window is 0.25 wide, so it starts at 0.75 horizontally and
  // at 0 vertically.
  expectRect(cropWindowDisplay(4.0, 5.0, -9.0), 0.75, 0.0, 1.0, 0.25);
}

TEST(CameraPanMath, DisplayPointsMapToTheSensorByTurnAndMirror) {
  struct Case {
    int quarter;
    bool flipH, flipV;
    double x, y;
  };
  // One quarter turn maps (x, y) to (y, 1 - x), so (0.25, 0.1) becomes (0.1, 0.75). Turns wrap
  // modulo 4: 4 equals 0 and -1 equals 3. Both flips together make a half turn, so quarter 1 with
  // both gives the result of quarter 3.
  const Case cases[] = {
      {0, false, false, 0.25, 0.1}, {1, false, false, 0.1, 0.75}, {2, false, false, 0.75, 0.9},
      {3, false, false, 0.9, 0.25}, {4, false, false, 0.25, 0.1}, {-1, false, false, 0.9, 0.25},
      {0, true, false, 0.75, 0.1},  {0, false, true, 0.25, 0.9},  {1, true, true, 0.9, 0.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "quarter " << c.quarter << " flips " << c.flipH << c.flipV);
    const QPointF p = displayPointToSensor({0.25, 0.1}, c.quarter, c.flipH, c.flipV);
    EXPECT_NEAR(p.x(), c.x, 1e-12);
    EXPECT_NEAR(p.y(), c.y, 1e-12);
  }
  // A rectangle comes back spanned by its mapped corners, smaller coordinates first.
  expectRect(displayRectToSensor(QRectF(QPointF(0.1, 0.2), QPointF(0.3, 0.6)), 1, false, false), 0.2, 0.7, 0.6, 0.9);
  expectRect(displayRectToSensor(QRectF(QPointF(0.1, 0.2), QPointF(0.3, 0.6)), 0, true, false), 0.7, 0.2, 0.9, 0.6);
}

TEST(SmartZoom, PicksTheLadderStepThatCoversTheZoom) {
  // The steps share the 16:9 ratio of the base size.
  const QList<QPair<int, int>> sizes{{1280, 720}, {1920, 1080}, {2560, 1440}, {3840, 2160}};
  using Size = std::optional<QPair<int, int>>;
  struct Case {
    const char* name;
    int curW, curH, maxW, maxH;
    double zoom;
    QList<QPair<int, int>> sizes;
    // Empty means that the current size is kept.
    Size want;
  };
  // The target is the base's long side times the zoom, and the smallest size reaching it is
  // wanted. At zoom 1.45 the target is 1856 and 2048 is within 15 % of it (2134), so it stays. At
  // 1.2 the target is 1536 with a limit of 1766, so 2048 steps down to 1920. A lens limit of 0
  // means none.
  const Case cases[] = {
      {"zoom 2 asks for 2560x1440", 1280, 720, 0, 0, 2.0, sizes, QPair<int, int>{2560, 1440}},
      {"back at zoom 1 returns to the base", 2560, 1440, 0, 0, 1.0, sizes, QPair<int, int>{1280, 720}},
      {"zoom 1.4 keeps 1920x1080 (target 1792)", 1920, 1080, 0, 0, 1.4, sizes, std::nullopt},
      {"a step down within 15 % of the target is held back", 2048, 1152, 0, 0, 1.45,
       {{1280, 720}, {1920, 1080}, {2048, 1152}, {2560, 1440}}, std::nullopt},
      {"a larger step down is taken", 2048, 1152, 0, 0, 1.2, {{1280, 720}, {1920, 1080}, {2048, 1152}, {2560, 1440}},
       QPair<int, int>{1920, 1080}},
      {"zoom past the largest takes the largest", 1280, 720, 0, 0, 10.0, sizes, QPair<int, int>{3840, 2160}},
      {"the lens limit caps the size", 1280, 720, 1920, 1080, 4.0, sizes, QPair<int, int>{1920, 1080}},
      {"other ratios and bad entries are skipped", 1280, 720, 0, 0, 2.0,
       {{1280, 720}, {2000, 2000}, {0, 1440}, {-5, 5}, {2560, 1440}}, QPair<int, int>{2560, 1440}},
      {"no candidate", 1280, 720, 0, 0, 2.0, {{640, 360}, {1000, 1000}}, std::nullopt},
      {"no current size", 0, 720, 0, 0, 2.0, sizes, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The base stays at 1280x720 in each case, because zoom is measured from it and not from the
    // current size.
    EXPECT_EQ(pickSmartZoomSize(1280, 720, c.curW, c.curH, c.maxW, c.maxH, c.zoom, c.sizes), c.want);
  }
  // A portrait base is matched by its long and short sides.
  EXPECT_EQ(pickSmartZoomSize(720, 1280, 720, 1280, 0, 0, 2.0, {{720, 1280}, {1440, 2560}}),
            (Size{QPair<int, int>{1440, 2560}}));
  // The current size joins the ladder when the ladder skipped it.
  EXPECT_EQ(pickSmartZoomSize(1280, 720, 1440, 810, 0, 0, 1.12, {{1280, 720}, {1440, 810}, {2560, 1440}}),
            std::nullopt);
}
