// The cursor router plugin through the application layer's own client: the ruler's lights and a
// named pill on the primary, a drag on the pill with the capture and the clip, a wheel notch,
// the statistics and bad arguments.
#include <gtest/gtest.h>

#include <QString>

#include <qcoro/qcorotask.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/services/desktop/devices/cursor_router_client.h"
#include "engine/method_channel.h"
#include "host/cursor_router/core/cursor_router_state.h"
#include "host/cursor_router/router_channel.h"
#include "host/cursor_router/router_log.h"
#include "host/cursor_router/router_plugin.h"
#include "host/cursor_router/ruler/ruler_events.h"
#include "host/cursor_router/ruler/ruler_pill_windows.h"
#include "platform/desktop/windows/layered_windows.h"
#include "platform/desktop/pointer/low_level_hooks.h"
#include "platform/desktop/windows/thread_messages.h"
#include "platform/desktop/windows/window_input.h"
#include "platform/display/topology.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_root.h"

namespace host {
namespace {

namespace pd = platform::desktop;
using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

// Joins the app's client and the host's plugin over one in-process messenger, with simulated
// screens, pointer and windows. Requests travel from client_ to plugin_ and change process-wide
// router and ruler state; input on a pill travels back as ruler events, collected in events_. The
// hook thread works beside the test thread, so a test first waits for it to go idle, then runs the
// Qt loop until the events have arrived. Because the state outlives a test, it is reset both
// before and after each one.
constexpr double kTabletTopMm = 400.0 * 296.0 / 1080.0 - 81.5;

// Panel and image get the same rectangle, so these zones have no border between picture and panel.
app::CursorZone AppZone(int l, int t, int r, int b, double panL, double panT, double panW, double panH) {
  return {l, t, r, b, panL, panT, panW, panH, panL, panT, panW, panH};
}
const app::CursorZone kPrimary = AppZone(0, 0, 1920, 1080, 0, 0, 527, 296);
// The shared edge runs from y 0 to 800. Its middle, 400 px, lies 400 × 296 / 1080 = 109.63 mm down
// the primary; less half the tablet's 163 mm, that puts the tablet's top at 28.13 mm.
const app::CursorZone kTablet = AppZone(1920, 0, 3200, 800, 527, kTabletTopMm, 260, 163);

class PillsThroughThePlugin : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    testing_support::qtApp();
    CursorRouterState::Instance().ResetForTest();
    RulerShared::Instance().ResetForTest();
    ResetCursorRouterLogForTest(dir_);
    pd::ResetPointerInput();
    pd::ResetWindowInput();
    pd::UseTestTickClock(1'000'000);
    AddScreen(1920, 1080, true);
    AddScreen(1280, 800, false);
    // The plugin is made only after the state is reset and the screens exist, so it starts from a
    // known desktop.
    plugin_ = std::make_unique<CursorRouterPlugin>(std::make_unique<engine::MethodChannel>(&messenger_, kCursorRouterChannel));
    client_.listen([this](const app::RulerEvent& e) { events_.push_back(e); });
  }
  // The plugin goes first, while the state it works with is still intact. The log is turned away
  // from dir_ before the base class ends the test's scratch folder.
  void TearDown() override {
    plugin_.reset();
    CursorRouterState::Instance().ResetForTest();
    RulerShared::Instance().ResetForTest();
    pd::UseRealTickClock();
    pd::ResetPointerInput();
    pd::ResetWindowInput();
    ResetCursorRouterLogForTest({});
    TempRootTest::TearDown();
  }

  static void AddScreen(uint32_t w, uint32_t h, bool primary) {
    platform::display::Display d;
    d.adapterId = "PCI\\VEN_1234";
    d.monitorId = "MONITOR\\SIM0001\\{1}";
    d.mode = {w, h, 60};
    d.modes = {d.mode};
    d.primary = primary;
    platform::display::AddDisplay(d);
  }

  // An id of 0 means there is no hook thread; that counts as a failure, so a test cannot pass by
  // waiting for nothing.
  static bool Idle() {
    const uint32_t id = CursorRouterState::Instance().HookThreadId();
    return id != 0 && pd::WaitForThreadIdle(id, 5000);
  }

  // The arrangement being edited: both monitors, the primary interactive, the tablet named.
  void StartRuler(const QString& name = "Galaxy Tab S9") {
    // The reply is the number of zones kept. The layout goes first, since the ruler's rectangles
    // below refer to its monitors by their pixel bounds.
    EXPECT_EQ(QCoro::waitFor(client_.setLayout({kPrimary, kTablet})), 2);
    QCoro::waitFor(client_.setEnabled(true));
    QCoro::waitFor(client_.setRuler(true, {{0, 0, 1920, 1080}}, {{1920, 0, 3200, 800, name}}));
    ASSERT_TRUE(Idle());
  }

  static std::vector<pd::WindowHandle> WindowsOf(const char* windowClass) {
    std::vector<pd::WindowHandle> out;
    // Each search continues after the handle found last; 0 both starts the walk and marks its end.
    for (pd::WindowHandle w = pd::FindWindowEx(0, windowClass); w != 0; w = pd::FindWindowEx(w, windowClass))
      out.push_back(w);
    return out;
  }

  static std::pair<int32_t, int32_t> Centre(pd::WindowHandle w) {
    platform::display::Rect r;
    EXPECT_TRUE(pd::GetWindowRect(w, &r));
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  }

  // Waiting for the hook thread here lets the caller check capture, clip and windows straight
  // after the input. For the wheel, 120 is one notch.
  static void Button(uint32_t message, int32_t wheel = 0) {
    pd::DeviceMouseButton(message, wheel);
    ASSERT_TRUE(Idle());
  }

  // Returns as soon as n events are there, so it proves no upper limit. Tests that need an exact
  // count or the true last event call spin() afterwards to let late ones in.
  bool WaitEvents(size_t n) {
    return testing_support::runUntil([&] { return events_.size() >= n; });
  }

  // Empty if no reply comes in time, the call fails or the reply is not a map, so callers must
  // check it before looking up keys.
  std::optional<EncodableMap> Stats() {
    std::optional<engine::MethodReply> reply;
    messenger_.Invoke(engine::BinaryMessenger::Side::kApp, kCursorRouterChannel, {"getStats", EncodableValue()},
                      [&](engine::MethodReply r) { reply = std::move(r); });
    if (!testing_support::runUntil([&] { return reply.has_value(); }) || !reply->ok()) return std::nullopt;
    const auto* m = reply->value.get_if<EncodableMap>();
    return m ? std::optional<EncodableMap>(*m) : std::nullopt;
  }

  // Goes round the typed client to send arguments it could not express, such as a list where a map
  // belongs. If no reply comes, the test is marked as failed and NotImplemented is returned, so
  // the caller can carry on.
  engine::MethodReply Call(const char* method, EncodableValue args) {
    std::optional<engine::MethodReply> reply;
    messenger_.Invoke(engine::BinaryMessenger::Side::kApp, kCursorRouterChannel, {method, std::move(args)},
                      [&](engine::MethodReply r) { reply = std::move(r); });
    EXPECT_TRUE(testing_support::runUntil([&] { return reply.has_value(); }));
    return reply.value_or(engine::MethodReply::NotImplemented());
  }

  // Reads the file afresh on each call; a log that cannot be opened gives an empty string.
  std::string Log() const {
    std::ifstream in(CursorRouterLogPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Declared before the plugin and the client, which both hold a pointer to it, and therefore
  // destroyed after them.
  engine::BinaryMessenger messenger_;
  std::unique_ptr<CursorRouterPlugin> plugin_;
  app::CursorRouterClient client_{&messenger_};
  std::vector<app::RulerEvent> events_;
};

TEST_F(PillsThroughThePlugin, EditLightsTheSharedEdgesAndPutsANamedPillOnThePrimary) {
  StartRuler();
  // One light on each side of the shared edge.
  EXPECT_EQ(WindowsOf("QelEdgeLed").size(), 2u);
  const auto pills = WindowsOf(kPillWindowClass);
  ASSERT_EQ(pills.size(), 1u);
  const pd::WindowHandle pill = pills[0];
  EXPECT_EQ(pd::GetWindowTitle(pill), kPillWindowTitle);
  const uint32_t ex = pd::GetWindowExStyle(pill);
  EXPECT_TRUE(ex & pd::kWsExTopmost);
  EXPECT_TRUE(ex & pd::kWsExLayered);
  EXPECT_FALSE(ex & pd::kWsExTransparent) << "the pill takes the pointer";
  EXPECT_TRUE(pd::IsWindowVisible(pill));

  // On the primary's right edge, 4.9 mm in (3.64 px/mm: 18 px), centred on the shared stretch.
  platform::display::Rect r;
  ASSERT_TRUE(pd::GetWindowRect(pill, &r));
  EXPECT_EQ(r.right, 1920 - 18);
  // Both monitors share y 0 to 800, so the middle is 400; the tolerance leaves room for rounding
  // to whole pixels.
  EXPECT_NEAR((r.top + r.bottom) / 2.0, 400, 1.5);
  const int32_t h = r.bottom - r.top;
  // The height is set in millimetres: 6.4 mm at 3.643 px/mm is 23.3, so 23 pixels.
  EXPECT_EQ(h, static_cast<int32_t>(std::lround(6.4 * 1920 / 527)));

  // The bitmap it shows: the pill's size, transparent corners, an opaque body and white ink.
  pd::LayeredImage image;
  ASSERT_TRUE(pd::GetLayeredImage(pill, &image));
  EXPECT_EQ(image.x, r.left);
  EXPECT_EQ(image.y, r.top);
  ASSERT_EQ(image.width, static_cast<uint32_t>(r.right - r.left));
  ASSERT_EQ(image.height, static_cast<uint32_t>(h));
  // Four bytes per pixel in the order blue, green, red, alpha: index 3 is the opacity and index 0
  // the blue part.
  auto px = [&](uint32_t x, uint32_t y) { return &image.bgra[(static_cast<size_t>(y) * image.width + x) * 4]; };
  EXPECT_EQ(px(0, 0)[3], 0);
  EXPECT_EQ(px(image.width - 1, image.height - 1)[3], 0);
  EXPECT_EQ(px(image.width - 8, image.height / 2)[3], 255);
  // The body has no blue at all, which lets the count below tell white ink from it by the blue
  // byte alone.
  EXPECT_EQ(px(image.width - 8, image.height / 2)[0], 0);
  // The count leaves out one pill height at either end, so the rounded ends do not take part.
  int ink = 0;
  for (uint32_t y = 0; y < image.height; ++y)
    for (uint32_t x = image.height; x < image.width - image.height; ++x) ink += px(x, y)[0] > 200;
  EXPECT_GT(ink, 30) << "the name is drawn";

  // Renaming redraws the pill in place; the ruler off takes lights and pills away.
  QCoro::waitFor(client_.setRuler(true, {{0, 0, 1920, 1080}}, {{1920, 0, 3200, 800, "Tab"}}));
  ASSERT_TRUE(Idle());
  // The same handle must come back: a new name changes the window's picture and width, not the
  // window.
  ASSERT_EQ(WindowsOf(kPillWindowClass), pills);
  pd::LayeredImage renamed;
  ASSERT_TRUE(pd::GetLayeredImage(pill, &renamed));
  EXPECT_LT(renamed.width, image.width);
  QCoro::waitFor(client_.setRuler(false, {}, {}));
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(WindowsOf(kPillWindowClass).empty());
  EXPECT_TRUE(WindowsOf("QelEdgeLed").empty());
}

TEST_F(PillsThroughThePlugin, ADragHoldsTheCaptureKeepsThePointerOnItsMonitorAndReachesTheApp) {
  StartRuler();
  const auto pills = WindowsOf(kPillWindowClass);
  ASSERT_EQ(pills.size(), 1u);
  const auto [cx, cy] = Centre(pills[0]);
  // Starts one pixel to the side, so that the device move that follows is a real change of
  // position over the pill.
  ASSERT_TRUE(pd::SetCursorPos(cx - 1, cy));
  ASSERT_TRUE(pd::DeviceMouseMove(cx, cy));
  ASSERT_TRUE(Idle());
  EXPECT_EQ(pd::GetCursor(), pd::LoadCursor(pd::kIdcSizeNs)) << "an up-down pointer over a side pill";

  Button(pd::kWmLButtonDown);
  EXPECT_EQ(pd::GetCapture(), pills[0]);
  platform::display::Rect clip;
  ASSERT_TRUE(pd::GetClipCursor(&clip));
  // The clip is the whole primary, not the pill, so the pointer can travel along the full edge
  // during the drag.
  EXPECT_EQ(clip.left, 0);
  EXPECT_EQ(clip.right, 1920);
  EXPECT_EQ(clip.bottom, 1080);

  ASSERT_TRUE(pd::DeviceMouseMove(cx, cy + 100));
  ASSERT_TRUE(Idle());
  // Towards the tablet: the clip keeps the pointer on the primary.
  pd::DeviceMouseMove(cx + 2000, cy + 100);
  ASSERT_TRUE(Idle());
  int32_t x = 0, y = 0;
  pd::GetCursorPos(&x, &y);
  // The right bound is exclusive: with a clip ending at 1920 the last reachable column is 1919.
  EXPECT_EQ(x, 1919);
  EXPECT_EQ(y, cy + 100);
  Button(pd::kWmLButtonUp);
  EXPECT_EQ(pd::GetCapture(), 0u);
  ASSERT_TRUE(pd::GetClipCursor(&clip));
  // 3200 is the width of the two screens together, 1920 + 1280.
  EXPECT_EQ(clip.right, 3200) << "the clip is freed";

  ASSERT_TRUE(WaitEvents(3));
  testing_support::spin();
  // 100 pixels down on the primary are 27.4 mm. The sign is opposite to the pointer's movement,
  // and the sideways push towards the tablet adds nothing.
  const double mm = -100.0 * 296 / 1080;
  ASSERT_GE(events_.size(), 3u);
  // Phase 0 opens a drag with no distance, 1 is a move and 2 ends it. The distance counts from the
  // press, not from the previous event, so the last move and the end carry the same value.
  EXPECT_EQ(events_.front().phase, 0);
  EXPECT_EQ(events_.front().dMm, 0);
  EXPECT_EQ(events_.back().phase, 2);
  EXPECT_NEAR(events_.back().dMm, mm, 1e-9);
  EXPECT_NEAR(events_[events_.size() - 2].dMm, mm, 1e-9);
  for (size_t i = 1; i + 1 < events_.size(); ++i) EXPECT_EQ(events_[i].phase, 1);
  // Each event names the tablet's rectangle, the monitor across the edge, although the pill and
  // the pointer are on the primary.
  for (const auto& e : events_) {
    EXPECT_FALSE(e.wheel);
    EXPECT_TRUE(e.vertical);
    EXPECT_EQ(e.l, 1920);
    EXPECT_EQ(e.t, 0);
    EXPECT_EQ(e.r, 3200);
    EXPECT_EQ(e.b, 800);
  }
}

TEST_F(PillsThroughThePlugin, AWheelNotchOverAPillIsOneEvent) {
  StartRuler();
  const auto pills = WindowsOf(kPillWindowClass);
  ASSERT_EQ(pills.size(), 1u);
  const auto [cx, cy] = Centre(pills[0]);
  ASSERT_TRUE(pd::SetCursorPos(cx, cy));
  // Two half notches of 60 add up to one event; the full -120 then gives one in the other
  // direction.
  Button(pd::kWmMouseWheel, 60);
  Button(pd::kWmMouseWheel, 60);
  Button(pd::kWmMouseWheel, -120);
  ASSERT_TRUE(WaitEvents(2));
  testing_support::spin();
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_TRUE(events_[0].wheel);
  EXPECT_EQ(events_[0].phase, 0);
  EXPECT_EQ(events_[0].notches, 1);
  EXPECT_TRUE(events_[0].vertical);
  // Measured from the middle of the pointer's pixel, hence the half. For a cy of 400 that is 400.5
  // × 296 / 1080 = 109.8 mm.
  EXPECT_NEAR(events_[0].alongMm, (cy + 0.5) * 296 / 1080, 1e-9);
  EXPECT_DOUBLE_EQ(events_[0].edgeMm, 527);
  EXPECT_EQ(events_[0].l, 1920);
  EXPECT_EQ(events_[1].notches, -1);

  // During a drag the wheel does nothing.
  Button(pd::kWmLButtonDown);
  // Two full notches, which would show up as a wheel event if the drag let them through.
  Button(pd::kWmMouseWheel, 240);
  Button(pd::kWmLButtonUp);
  ASSERT_TRUE(WaitEvents(4));
  testing_support::spin();
  // The first two events are the notches from before; everything after them must belong to the
  // drag.
  for (size_t i = 2; i < events_.size(); ++i) EXPECT_FALSE(events_[i].wheel);
}

TEST_F(PillsThroughThePlugin, LosingTheCaptureOrTheRulerEndsTheDrag) {
  StartRuler();
  auto pills = WindowsOf(kPillWindowClass);
  ASSERT_EQ(pills.size(), 1u);
  auto [cx, cy] = Centre(pills[0]);
  ASSERT_TRUE(pd::SetCursorPos(cx, cy));
  Button(pd::kWmLButtonDown);

  // Another window of the process takes the capture.
  ASSERT_TRUE(pd::RegisterClass("PillsTestOther", [](pd::WindowHandle, uint32_t, uint64_t, int64_t) -> intptr_t {
    return 0;
  }) || pd::IsClassRegistered("PillsTestOther"));
  const pd::WindowHandle other = pd::CreateWindowEx(0, "PillsTestOther", "other", pd::kWsPopup, {0, 0, 10, 10});
  ASSERT_NE(other, 0u);
  // Taking the capture away ends the drag without a button release: the second event below is
  // already the closing one, and the clip is gone too.
  pd::SetCapture(other);
  ASSERT_TRUE(Idle());
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(events_.back().phase, 2);
  platform::display::Rect clip;
  pd::GetClipCursor(&clip);
  EXPECT_EQ(clip.right, 3200);
  EXPECT_EQ(pd::GetCapture(), other) << "the pill does not take the capture back";
  // The capture is given up before its window goes, so the second drag starts with no holder.
  pd::ReleaseCapture();
  pd::DestroyWindowEx(other);

  // The ruler goes off in the middle of a drag.
  Button(pd::kWmLButtonDown);
  pd::DeviceMouseMove(cx, cy + 10);
  ASSERT_TRUE(Idle());
  // No button release is sent here. Switching the ruler off must itself close the drag with its
  // last distance, 10 pixels or 2.74 mm, before the pill disappears.
  QCoro::waitFor(client_.setRuler(false, {}, {}));
  ASSERT_TRUE(Idle());
  // Two events from the first drag, then the press, the move and the end of the second.
  ASSERT_TRUE(WaitEvents(5));
  testing_support::spin();
  EXPECT_EQ(events_.back().phase, 2);
  EXPECT_NEAR(events_.back().dMm, -10.0 * 296 / 1080, 1e-9);
  EXPECT_EQ(pd::GetCapture(), 0u);
  EXPECT_TRUE(WindowsOf(kPillWindowClass).empty());
}

TEST_F(PillsThroughThePlugin, StatsAndTheSwitchesDefaults) {
  auto stats = Stats();
  ASSERT_TRUE(stats);
  // The values before any request. The router starts suspended and stays so until a layout
  // arrives, which the second half of the test checks.
  const std::pair<const char*, EncodableValue> fresh[] = {
      {"installed", false}, {"enabled", false}, {"suspended", true}, {"zones", int32_t{0}},
      {"events", int64_t{0}}, {"easy", true}, {"reinstalls", int64_t{0}}, {"ruler", false}, {"offered", true}};
  for (const auto& [key, want] : fresh) EXPECT_EQ(*engine::Find(*stats, key), want) << key;

  StartRuler();
  stats = Stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(*engine::Find(*stats, "installed"), EncodableValue(true));
  EXPECT_EQ(*engine::Find(*stats, "zones"), EncodableValue(int32_t{2}));
  EXPECT_EQ(*engine::Find(*stats, "ruler"), EncodableValue(true));
  EXPECT_EQ(*engine::Find(*stats, "suspended"), EncodableValue(false));

  // Without arguments setEnabled switches off and setEasyCursor on.
  Call("setEasyCursor", EncodableMap{{"enabled", false}});
  EXPECT_FALSE(CursorRouterState::Instance().Easy());
  EXPECT_TRUE(Call("setEasyCursor", EncodableValue()).ok());
  EXPECT_TRUE(CursorRouterState::Instance().Easy());
  // A text is not a map, so the default applies and the router goes off; the call still succeeds.
  EXPECT_TRUE(Call("setEnabled", EncodableValue("yes")).ok());
  EXPECT_FALSE(CursorRouterState::Instance().Enabled());
  // An unknown method is answered as not implemented.
  EXPECT_EQ(Call("resetLayout", EncodableValue()).kind, engine::MethodReply::Kind::kNotImplemented);

  // A display change suspends until the next layout.
  CursorRouterPlugin::SuspendForDisplayChange();
  EXPECT_EQ(*engine::Find(*Stats(), "suspended"), EncodableValue(true));

  // A system that gives no pointer hook: the app hears the router cannot run.
  EXPECT_TRUE(QCoro::waitFor(client_.offered()));
  pd::RefuseMouseHooks(5);
  // The answer changes with each switch of the refusal, so it must be worked out at every call and
  // not remembered from the first.
  EXPECT_FALSE(QCoro::waitFor(client_.offered()));
  pd::RefuseMouseHooks(0);
  EXPECT_TRUE(QCoro::waitFor(client_.offered()));
}

TEST_F(PillsThroughThePlugin, BadArgumentsGiveDefaultsOrALoggedRefusal) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Not a map: no zones, an empty layout published.
  auto reply = Call("setLayout", EncodableValue(EncodableList{int32_t{1}}));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value, EncodableValue(int32_t{0}));
  // Bad arguments still replace the layout: an empty one is published, not none.
  ASSERT_TRUE(CursorRouterState::Instance().CurrentLayout());
  EXPECT_TRUE(CursorRouterState::Instance().CurrentLayout()->zones.empty());

  // 10,000 zones, some of them NaN: the limit is kept and the rest refused in the log.
  EncodableList zones;
  for (int i = 0; i < 10000; ++i) {
    // The zones lie side by side, one pixel wide, and every odd one has a NaN width. panL, panT,
    // imgL and imgT are left out, yet the even zones are accepted: a missing position is no reason
    // to drop a zone, unlike a missing size.
    EncodableMap z{{"l", int32_t{i}}, {"t", int32_t{0}}, {"r", int32_t{i + 1}}, {"b", int32_t{1}},
                   {"panW", 1.0}, {"panH", 1.0}, {"imgW", i % 2 ? kNaN : 1.0}, {"imgH", 1.0}};
    zones.push_back(std::move(z));
  }
  reply = Call("setLayout", EncodableMap{{"zones", zones}});
  EXPECT_EQ(reply.value, EncodableValue(static_cast<int32_t>(kMaxRulerZones)));
  // Bad zones do not use up the limit: of 10,000, 5000 are dropped for their numbers, and of the
  // 5000 good ones 64 are kept and 4936 refused.
  EXPECT_NE(Log().find("setLayout: 5000 zones dropped (bad numbers), 4936 refused (over 64)"), std::string::npos)
      << Log();

  // A ruler naming rectangles that are no monitor, a NaN rectangle and a 10,000-character name.
  EncodableMap label{{"l", int32_t{1920}}, {"t", int32_t{0}}, {"r", int32_t{3200}}, {"b", int32_t{800}},
                     {"name", std::string(10000, 'N')}};
  // The numbers are fine, so this one is not counted as dropped; it simply matches no monitor.
  EncodableMap nowhere{{"l", int32_t{-9000}}, {"t", int32_t{0}}, {"r", int32_t{-8000}}, {"b", int32_t{10}}};
  EncodableMap bad{{"l", kNaN}, {"t", int32_t{0}}, {"r", int32_t{10}}, {"b", int32_t{10}}};
  // Replaces the 64 narrow zones from above with the real monitors, so the labels have something
  // to match.
  EXPECT_EQ(QCoro::waitFor(client_.setLayout({kPrimary, kTablet})), 2);
  ASSERT_TRUE(Call("setRuler", EncodableMap{{"enabled", true},
                                            {"interactive", EncodableList{nowhere, bad}},
                                            {"labels", EncodableList{label, bad}}})
                  .ok());
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(WindowsOf(kPillWindowClass).empty()) << "no interactive monitor: no pill";
  // The NaN rectangle is passed twice, once in each list, and both count.
  EXPECT_NE(Log().find("setRuler: 2 rectangles dropped (bad numbers), 0 refused (over 64)"), std::string::npos);
  ASSERT_TRUE(Call("setRuler", EncodableMap{{"enabled", true},
                                            {"interactive", EncodableList{EncodableMap{
                                                {"l", 0}, {"t", 0}, {"r", 1920}, {"b", 1080}}}},
                                            {"labels", EncodableList{label}}})
                  .ok());
  ASSERT_TRUE(Idle());
  const auto pills = WindowsOf(kPillWindowClass);
  ASSERT_EQ(pills.size(), 1u);
  platform::display::Rect r;
  ASSERT_TRUE(pd::GetWindowRect(pills[0], &r));
  // Half of the primary's 1920 pixels.
  EXPECT_EQ(r.right - r.left, 960) << "a long name is cut to half the monitor";
  EXPECT_GE(r.left, 0);
  pd::LayeredImage image;
  ASSERT_TRUE(pd::GetLayeredImage(pills[0], &image));
  EXPECT_EQ(image.width, 960u);
}

}  // namespace
}  // namespace host
