// Edge lights: which edges light, how thick, the glow's pixels, and the layered windows the
// hook thread shows and pulses while the ruler is on.
#include <gtest/gtest.h>

#include "host/cursor_router/lights/edge_lights.h"
#include "platform/desktop/windows/layered_windows.h"
#include "tests/cursor_router/router_fixture.h"

namespace {

using host::CursorLayout;
using host::EdgeLight;
using router_test::Zone;
namespace desk = platform::desktop;

CursorLayout Layout(std::vector<host::CursorZone> zones) {
  CursorLayout l;
  l.zones = std::move(zones);
  l.virtualScreen = {0, 0, 3200, 1080};
  return l;
}

const uint8_t* Pixel(const host::GlowImage& g, bool bright, int32_t x, int32_t y) {
  return (bright ? g.bright : g.dim).data() + (static_cast<size_t>(y) * g.w + x) * 4;
}

TEST(EdgeLights, SharedEdgesLightOnBothSidesWithTheirStrips) {
  const auto lights = host::FindEdgeLights(Layout({router_test::Primary(), router_test::Tablet()}),
                                           {{0, 0, 1920, 1080}}, {{{1920, 0, 3200, 800}, u"Tab S9"}});
  ASSERT_EQ(lights.size(), 2u);
  const EdgeLight& p = lights[0];
  EXPECT_EQ(p.side, host::kSideRight);
  EXPECT_EQ(p.strip, (host::PixelRect{1920 - 134, 0, 1920, 1080}));  // lround(36.9 × 1920 / 527)
  EXPECT_TRUE(p.active);
  ASSERT_EQ(p.segments.size(), 1u);
  EXPECT_NEAR(p.segments[0].from, router_test::kTabletTopMm, 1e-9);
  EXPECT_NEAR(p.segments[0].to, router_test::kTabletTopMm + 163, 1e-9);
  EXPECT_EQ(p.segments[0].name, u"Tab S9");
  EXPECT_EQ(p.segments[0].neighbour, (host::PixelRect{1920, 0, 3200, 800}));
  const EdgeLight& t = lights[1];
  EXPECT_EQ(t.side, host::kSideLeft);
  EXPECT_EQ(t.strip, (host::PixelRect{1920, 0, 1920 + 182, 800}));
  EXPECT_FALSE(t.active);
  EXPECT_TRUE(t.segments[0].name.empty());
  EXPECT_EQ(host::LightCacheKey(p), "1786,0,1920,1080;102.6-697.4;");
}

TEST(EdgeLights, TouchingIsWithinOneMillimetreAndNeedsOverlap) {
  // 0.5 mm apart: still touching.
  auto apart = host::FindEdgeLights(
      Layout({router_test::Primary(), Zone(1920, 0, 3200, 800, 527.5, 100, 260, 163)}), {}, {});
  ASSERT_EQ(apart.size(), 2u);
  EXPECT_EQ(apart[0].segments.size(), 1u);
  EXPECT_DOUBLE_EQ(apart[0].segments[0].to - apart[0].segments[0].from, 163);
  // Corner to corner: no shared stretch.
  EXPECT_TRUE(host::FindEdgeLights(Layout({router_test::Primary(), Zone(1920, 1080, 3200, 1880, 527, 296, 260, 163)}),
                                   {}, {})
                  .empty());
  // 1.5 mm apart: no light.
  EXPECT_TRUE(host::FindEdgeLights(Layout({router_test::Primary(), Zone(1920, 0, 3200, 800, 528.5, 0, 260, 163)}),
                                   {}, {})
                  .empty());
  // Stacked: bottom of one, top of the other.
  auto stacked = host::FindEdgeLights(
      Layout({router_test::Primary(), Zone(0, 1080, 1280, 1880, 100, 296, 260, 163)}), {}, {});
  ASSERT_EQ(stacked.size(), 2u);
  EXPECT_EQ(stacked[0].side, host::kSideBottom);
  EXPECT_TRUE(stacked[0].horizontal);
  EXPECT_EQ(stacked[0].strip, (host::PixelRect{0, 1080 - 135, 1920, 1080}));  // lround(36.9 × 1080 / 296)
  EXPECT_EQ(stacked[1].side, host::kSideTop);
}

TEST(EdgeLights, StripThicknessIsCappedAtHalfTheMonitorButNeverBelow24) {
  // 40 px over 10 mm: 148 px wanted, 20 allowed, 24 given.
  auto tiny = host::FindEdgeLights(
      Layout({Zone(0, 0, 40, 40, 0, 0, 10, 10), Zone(40, 0, 80, 40, 10, 0, 10, 10)}), {}, {});
  ASSERT_EQ(tiny.size(), 2u);
  EXPECT_EQ(tiny[0].strip, (host::PixelRect{40 - 24, 0, 40, 40}));
  // 400 px over 10 mm: half the monitor, 200, wins over 1476.
  auto dense = host::FindEdgeLights(
      Layout({Zone(0, 0, 400, 400, 0, 0, 10, 10), Zone(400, 0, 800, 400, 10, 0, 10, 10)}), {}, {});
  EXPECT_EQ(dense[0].strip, (host::PixelRect{200, 0, 400, 400}));
}

TEST(EdgeLights, TheGlowIsASolidLineAtTheEdgeFadingIntoTheMonitor) {
  const auto lights = host::FindEdgeLights(Layout({router_test::Primary(), router_test::Tablet()}), {}, {});
  host::GlowImage g;
  host::RenderGlow(lights[0], &g);
  ASSERT_EQ(g.w, 134);
  ASSERT_EQ(g.h, 1080);
  // On the edge beside the tablet: the white core.
  for (bool bright : {false, true}) {
    const uint8_t* p = Pixel(g, bright, 133, 600);
    EXPECT_EQ(p[3], 255);
    EXPECT_EQ(p[0], 255);
    EXPECT_EQ(p[2], 255);
  }
  // Fading inwards, red, brighter in the bright frame.
  const uint8_t* dim = Pixel(g, false, 133 - 40, 600);
  const uint8_t* bright = Pixel(g, true, 133 - 40, 600);
  EXPECT_GT(dim[3], 0);
  EXPECT_GT(bright[3], dim[3]);
  EXPECT_GT(bright[2], bright[0]);  // red over blue
  for (bool b : {false, true})
    for (int i = 0; i < 3; ++i) EXPECT_LE(Pixel(g, b, 93, 600)[i], Pixel(g, b, 93, 600)[3]);  // premultiplied
  // 36 mm beyond the shared stretch and far from the edge: nothing.
  EXPECT_EQ(Pixel(g, true, 133, 1079)[3], 0);
  EXPECT_EQ(Pixel(g, true, 0, 600)[3], 0);
  // A shared stretch shorter than 1.8 mm leaves the light transparent.
  auto shortLights =
      host::FindEdgeLights(Layout({router_test::Primary(), Zone(1920, 0, 3200, 800, 527, 294.5, 260, 163)}), {}, {});
  ASSERT_FALSE(shortLights.empty());
  host::GlowImage none;
  host::RenderGlow(shortLights[0], &none);
  for (size_t i = 3; i < none.bright.size(); i += 4) ASSERT_EQ(none.bright[i], 0);
}

TEST(EdgeLights, ThePulseIsDimAtMultiplesOf3200MsAndBrightHalfWay) {
  EXPECT_DOUBLE_EQ(host::GlowPulse(0), 0);
  EXPECT_DOUBLE_EQ(host::GlowPulse(3200 * 7), 0);
  EXPECT_DOUBLE_EQ(host::GlowPulse(1600), 1);
  EXPECT_NEAR(host::GlowPulse(800), 0.5, 1e-12);
  host::GlowImage g;
  g.w = 1, g.h = 1;
  g.dim = {10, 20, 30, 40};
  g.bright = {10, 220, 130, 240};
  uint8_t out[4];
  host::BlendGlow(g, 0.5, out);
  EXPECT_EQ(out[0], 10);  // equal in both frames: unchanged
  EXPECT_EQ(out[1], 120);
  EXPECT_EQ(out[3], 140);
  host::BlendGlow(g, 1.0, out);
  EXPECT_EQ(out[1], 220);
}

class LightWindows : public router_test::RouterTest {
 protected:
  void RulerOn(bool on) {
    {
      std::lock_guard lock(State().rulerMu);
      State().interactiveRects = {{0, 0, 1920, 1080}};
    }
    State().rulerEnabled.store(on);
    State().PostHookMessage(host::WM_HOOK_REFRESH);
    ASSERT_TRUE(Idle());
  }
};

TEST_F(LightWindows, TheRulerShowsPulsingPointerTransparentLightsOnSharedEdges) {
  StartRouting({router_test::Primary(), router_test::Tablet()});
  EXPECT_TRUE(State().LightWindows().empty());
  EXPECT_FALSE(State().LightTimerRunning());

  RulerOn(true);
  ASSERT_EQ(State().LightWindows().size(), 2u);
  EXPECT_TRUE(State().LightTimerRunning());
  const desk::WindowHandle w = State().LightWindows()[0];
  EXPECT_EQ(desk::GetWindowTitle(w), "QEL led");
  const uint32_t ex = desk::GetWindowExStyle(w);
  for (uint32_t style : {desk::kWsExTopmost, desk::kWsExTransparent, desk::kWsExToolWindow, desk::kWsExLayered,
                         desk::kWsExNoActivate})
    EXPECT_TRUE(ex & style) << style;
  EXPECT_TRUE(desk::IsWindowVisible(w));
  EXPECT_NE(desk::WindowFromPoint(1919, 600), w);  // the pointer goes through

  // The clock stands 1600 ms into a pulse: the bright frame shows.
  host::GlowImage expect;
  host::RenderGlow(State().Lights()[0], &expect);
  desk::LayeredImage shown;
  ASSERT_TRUE(desk::GetLayeredImage(w, &shown));
  EXPECT_EQ(shown.x, 1786);
  EXPECT_EQ(shown.y, 0);
  EXPECT_EQ(shown.width, 134u);
  EXPECT_EQ(shown.height, 1080u);
  EXPECT_TRUE(shown.bgra == expect.bright);
  const uint64_t updates = shown.updates;

  // 1600 ms later the animation has reached the dim frame.
  platform::desktop::AdvanceTickClock(1600);
  ASSERT_TRUE(Idle());
  ASSERT_TRUE(desk::GetLayeredImage(w, &shown));
  EXPECT_GT(shown.updates, updates);
  EXPECT_TRUE(shown.bgra == expect.dim);
  EXPECT_GE(desk::TopmostRaises(w), 2u);  // shown, then raised by the housekeeping tick

  // The same layout and ruler again: nothing is rendered again.
  const uint64_t renders = State().GlowRenders();
  EXPECT_EQ(renders, 2u);
  RulerOn(true);
  EXPECT_EQ(State().GlowRenders(), renders);
  EXPECT_EQ(State().LightWindows()[0], w);

  // A display change takes the lights away, as does the ruler going off.
  State().SuspendForDisplayChange();
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(State().LightWindows().empty());
  EXPECT_FALSE(State().LightTimerRunning());
  EXPECT_FALSE(desk::IsWindowVisible(w));
  State().ApplyLayout(host::CursorRouterState::MakeLayout({router_test::Primary(), router_test::Tablet()}));
  ASSERT_TRUE(Idle());
  EXPECT_EQ(State().LightWindows().size(), 2u);
  RulerOn(false);
  EXPECT_TRUE(State().LightWindows().empty());
  EXPECT_FALSE(State().LightTimerRunning());
}

}  // namespace
