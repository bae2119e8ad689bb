// Pill placement, drawing and the drag and wheel numbers, as plain functions.
#include <gtest/gtest.h>

#include <string>

#include "host/cursor_router/router_log.h"
#include "host/cursor_router/ruler/ruler_pills.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_env.h"

namespace host {
namespace {

// 1920 x 1080 pixels over a 480 x 270 mm image: 4 pixels per millimetre both ways.
CursorZone Primary() {
  CursorZone z;
  z.l = 0, z.t = 0, z.r = 1920, z.b = 1080;
  z.panL = 0, z.panT = 0, z.panW = 480, z.panH = 270;
  z.imgL = 0, z.imgT = 0, z.imgW = 480, z.imgH = 270;
  return z;
}

const PixelRect kTablet{1920, 100, 3200, 900};

EdgeLight Edge(int32_t side, double from, double to, std::u16string name = u"Tab S9") {
  EdgeLight light;
  light.zone = Primary();
  light.side = side;
  light.horizontal = side == kSideTop || side == kSideBottom;
  light.near = side == kSideLeft || side == kSideTop;
  light.active = true;
  const int32_t c = 134;
  switch (side) {
    case kSideLeft: light.strip = {0, 0, c, 1080}; break;
    case kSideRight: light.strip = {1920 - c, 0, 1920, 1080}; break;
    case kSideTop: light.strip = {0, 0, 1920, c}; break;
    default: light.strip = {0, 1080 - c, 1920, 1080}; break;
  }
  light.segments.push_back({from, to, kTablet, std::move(name)});
  return light;
}

int FixedWidth(const std::u16string& name, int) { return static_cast<int>(name.size()) * 10; }

TEST(RulerPillPlacement, InsetFromTheEdgeOrBeyondATaskbar) {
  // u = 4: height max(22, lround(25.6)) = 26; the name "Tab S9" is 60 px wide here:
  // width lround(13.6 + 10.4 + 5.6 + 60 + 10.4) = 100.
  struct Case {
    int32_t side;
    int32_t band;
    PixelRect rect;
  } cases[] = {
      // Right edge, segment 25..225 mm: centre 500 px down; 4.9 mm = 19.6 -> 20 px in.
      {kSideRight, 0, {1920 - 100 - 20, 500 - 13, 1920 - 20, 500 + 13}},
      // A 40 px taskbar on the right: 2 mm beyond it.
      {kSideRight, 40, {1920 - 100 - 48, 500 - 13, 1920 - 48, 500 + 13}},
      {kSideLeft, 0, {20, 487, 120, 513}},
      // Bottom edge with a 48 px taskbar: 2 mm (8 px) above it.
      {kSideBottom, 48, {500 - 50, 1080 - 26 - 56, 550, 1080 - 56}},
      {kSideTop, 0, {450, 20, 550, 46}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.side * 1000 + c.band);
    const auto pills = PlacePills(Edge(c.side, 25, 225), c.band, &FixedWidth);
    ASSERT_EQ(pills.size(), 1u);
    EXPECT_EQ(pills[0].rect, c.rect);
    EXPECT_EQ(pills[0].target, kTablet);
    EXPECT_EQ(pills[0].name, u"Tab S9");
    EXPECT_EQ(pills[0].horizontal, c.side >= kSideTop);
  }
}

TEST(RulerPillPlacement, ShortStretchesCornersEmptyAndLongNames) {
  // 3.9 mm is too short for a pill, 4 mm gets one.
  EXPECT_TRUE(PlacePills(Edge(kSideRight, 100, 103.9), 0, &FixedWidth).empty());
  EXPECT_EQ(PlacePills(Edge(kSideRight, 100, 104), 0, &FixedWidth).size(), 1u);
  // A stretch hanging past the monitor counts only where it is visible.
  EXPECT_TRUE(PlacePills(Edge(kSideRight, -50, 3), 0, &FixedWidth).empty());

  // A centre 10 px from the corner is pushed in so the pill stays whole.
  auto corner = PlacePills(Edge(kSideRight, 0, 5), 0, &FixedWidth);
  ASSERT_EQ(corner.size(), 1u);
  EXPECT_EQ(corner[0].rect.t, 0);
  auto far = PlacePills(Edge(kSideBottom, 475, 480), 0, &FixedWidth);
  ASSERT_EQ(far.size(), 1u);
  EXPECT_EQ(far[0].rect.r, 1920);

  // No name: lround(8.6u) = 34 wide, never narrower than high.
  auto empty = PlacePills(Edge(kSideTop, 25, 225, u""), 0, &FixedWidth);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].rect.r - empty[0].rect.l, 34);
  CursorZone small = Primary();
  small.imgW = small.imgH = small.panW = small.panH = 1000;  // u = 1.08 / 1.92: height 22
  EdgeLight light = Edge(kSideTop, 25, 225, u"");
  light.zone = small;
  auto narrow = PlacePills(light, 0, &FixedWidth);
  ASSERT_EQ(narrow.size(), 1u);
  EXPECT_EQ(narrow[0].rect.b - narrow[0].rect.t, 22);
  EXPECT_EQ(narrow[0].rect.r - narrow[0].rect.l, 22);

  // A 10,000-character name stays within half the monitor.
  auto huge = PlacePills(Edge(kSideBottom, 25, 225, std::u16string(10000, u'W')), 0, &FixedWidth);
  ASSERT_EQ(huge.size(), 1u);
  EXPECT_EQ(huge[0].rect.r - huge[0].rect.l, 960);
  EXPECT_GE(huge[0].rect.l, 0);
  EXPECT_LE(huge[0].rect.r, 1920);
}

TEST(RulerPillPlacement, OnePillPerSharedStretch) {
  EdgeLight light = Edge(kSideRight, 10, 60);
  light.segments.push_back({150, 152, {1920, 1100, 2000, 1200}, u"short"});
  light.segments.push_back({200, 260, {1920, 800, 3000, 2000}, u"second"});
  auto pills = PlacePills(light, 0, &FixedWidth);
  ASSERT_EQ(pills.size(), 2u);
  EXPECT_EQ(pills[0].name, u"Tab S9");
  EXPECT_EQ(pills[1].name, u"second");
  EXPECT_EQ(pills[1].target, (PixelRect{1920, 800, 3000, 2000}));
}

// The pill font's one log line goes to the test's folder.
class RulerPillDrawing : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::qtApp();
    ResetCursorRouterLogForTest(env_.dir());
  }
  void TearDown() override { ResetCursorRouterLogForTest({}); }
  testing_support::TempEnv env_;
};

uint32_t Pixel(const QImage& image, int x, int y) { return reinterpret_cast<const uint32_t*>(image.constScanLine(y))[x]; }

TEST_F(RulerPillDrawing, BlackStadiumWithWhiteRimArrowAndName) {
  auto pills = PlacePills(Edge(kSideBottom, 25, 225, u"Tab"), 0, &MeasurePillText);
  ASSERT_EQ(pills.size(), 1u);
  const QImage image = DrawPill(pills[0]);
  const int w = pills[0].rect.r - pills[0].rect.l, h = pills[0].rect.b - pills[0].rect.t;
  ASSERT_EQ(image.width(), w);
  ASSERT_EQ(image.height(), h);
  ASSERT_EQ(image.format(), QImage::Format_ARGB32_Premultiplied);
  // Outside the stadium: transparent.
  EXPECT_EQ(Pixel(image, 0, 0), 0u);
  EXPECT_EQ(Pixel(image, w - 1, h - 1), 0u);
  // The rim is opaque white, the body opaque black where nothing is drawn.
  EXPECT_EQ(Pixel(image, w / 2, 0), 0xFFFFFFFFu);
  EXPECT_EQ(Pixel(image, w - 6, h / 2), 0xFF000000u);
  // The arrow's shaft runs across the icon box (grid row 12).
  const double u = 4, g = 3.4 * u / 24, e = 2.6 * u, o = (h - 3.4 * u) / 2;
  const int shaftY = static_cast<int>(std::lround(12 * g + o));
  const int shaftX = static_cast<int>(std::lround(12 * g + e));
  EXPECT_GE(Pixel(image, shaftX, shaftY) & 0xFF, 200u);
  // The name: white ink after the icon.
  const int textX = static_cast<int>(std::lround(1.4 * u + 3.4 * u + 2.6 * u));
  int ink = 0;
  for (int y = 2; y < h - 2; ++y)
    for (int x = textX; x < w - 10; ++x) ink += (Pixel(image, x, y) & 0xFF) > 128;
  EXPECT_GT(ink, 10);
  // Every pixel is premultiplied grey: colour never above alpha.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t p = Pixel(image, x, y);
      ASSERT_LE(p & 0xFF, p >> 24);
      ASSERT_EQ(p & 0xFF, (p >> 8) & 0xFF);
    }
}

TEST_F(RulerPillDrawing, EmptyNameCentresAnUpDownArrow) {
  auto pills = PlacePills(Edge(kSideRight, 25, 225, u""), 0, &MeasurePillText);
  ASSERT_EQ(pills.size(), 1u);
  const QImage image = DrawPill(pills[0]);
  const int w = image.width(), h = image.height();
  ASSERT_EQ(w, 34);
  // The vertical shaft sits on the middle column, symmetric about it.
  const int mid = static_cast<int>(std::lround(12 * (3.4 * 4 / 24) + (w - 3.4 * 4) / 2));
  EXPECT_GE(Pixel(image, mid, h / 2) & 0xFF, 200u);
  EXPECT_EQ(Pixel(image, mid - 5, h / 2), 0xFF000000u);
  EXPECT_EQ(Pixel(image, mid + 5, h / 2), 0xFF000000u);
}

TEST(RulerPillEvents, DragAndWheelNumbers) {
  auto pills = PlacePills(Edge(kSideBottom, 25, 225), 0, &FixedWidth);
  ASSERT_EQ(pills.size(), 1u);
  const RulerPill& p = pills[0];
  // 4 pixels per millimetre: 100 px right is 25 mm, sent negated.
  const RulerEvent drag = DragEvent(1, p.target, !p.horizontal, DragScale(p), 100);
  EXPECT_DOUBLE_EQ(drag.dMm, -25);
  EXPECT_FALSE(drag.vertical);
  EXPECT_EQ(drag.l, kTablet.l);

  int32_t remainder = 0;
  RulerEvent e;
  EXPECT_FALSE(WheelEvent(p, 60, 800, 1040, &remainder, &e));
  ASSERT_TRUE(WheelEvent(p, 60, 800, 1040, &remainder, &e));
  EXPECT_TRUE(e.wheel);
  EXPECT_EQ(e.notches, 1);
  EXPECT_EQ(remainder, 0);
  EXPECT_DOUBLE_EQ(e.alongMm, (800 + 0.5) / 4);
  EXPECT_DOUBLE_EQ(e.edgeMm, 270);  // the bottom edge of the panel
  ASSERT_TRUE(WheelEvent(p, -250, 800, 1040, &remainder, &e));
  EXPECT_EQ(e.notches, -2);
  EXPECT_EQ(remainder, -10);

  auto side = PlacePills(Edge(kSideLeft, 25, 225), 0, &FixedWidth);
  ASSERT_EQ(side.size(), 1u);
  remainder = 0;
  ASSERT_TRUE(WheelEvent(side[0], 120, 30, 401, &remainder, &e));
  EXPECT_TRUE(e.vertical);
  EXPECT_DOUBLE_EQ(e.alongMm, (401 + 0.5) / 4);
  EXPECT_DOUBLE_EQ(e.edgeMm, 0);
}

}  // namespace
}  // namespace host
