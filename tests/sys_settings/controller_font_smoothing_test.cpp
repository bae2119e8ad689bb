// The controller's screen casts switch the font smoothing through its guard: standard smoothing
// while the caster casts, ClearType 3 s after the stop; its init puts back what an earlier run
// left switched and its dispose restores at once. Over a scripted caster and display driver.
#include "app/services/settings/font_smoothing_guard.h"
#include "tests/controller/core_fixture.h"
#include "tests/controller_screen/screen_fixture.h"
#include "tests/support/scripted_display_driver.h"
#include "tests/sys_settings/scripted_smoothing.h"

#include <memory>
#include <optional>
#include <vector>

namespace {

using app::FontSmoothingGuard;
using sys_test::ScriptedSmoothing;
constexpr int kStandard = app::Win32FontSmoothingApi::kStandard;
constexpr int kClearType = app::Win32FontSmoothingApi::kClearType;
const QString kTab = QStringLiteral("tab-1");

// Joins the screen fixture with a scripted display driver, so that a real controller and a real
// guard run while the settings underneath are only recorded.
class CastFontSmoothingTest : public screen_test::ScreenFixture, public testing_support::ScriptedDisplayDriver {
 protected:
  void SetUp() override {
    ScreenFixture::SetUp();
    // The fixture's controller again, with the guard over scripted settings.
    controller.reset();
    // The guard shares the fixture's preferences and clock: marker() sees what it stores, and
    // clock.advance moves its delay.
    guard = std::make_unique<FontSmoothingGuard>(api, *prefs, clock);
    app::ControllerDeps deps;
    deps.messenger = &messenger;
    deps.clock = &clock;
    deps.prefs = prefs.get();
    deps.interfaces = &interfaces;
    deps.gpuPref = gpuPref.get();
    deps.fontSmoothing = guard.get();
    controller = std::make_unique<app::DashboardController>(deps, app::CloseAction::ask);
    std::string error;
    ASSERT_TRUE(Publish(&error)) << error;
    Script(6, false);
    addTablet(kTab);
    vd().panelOf[kTab] = {2560, 1600, 60};
  }
  // The fixture is taken down first, while the driver it uses is still published.
  void TearDown() override {
    ScreenFixture::TearDown();
    Unpublish();
  }
  // The smoothing type to put back, or nullopt when nothing is owed.
  std::optional<qint64> marker() const { return prefs->getInt(FontSmoothingGuard::kMarkerKey); }
  bool casting() { return ctx().stream->casting(); }

  ScriptedSmoothing api;
  std::unique_ptr<FontSmoothingGuard> guard;
};

TEST_F(CastFontSmoothingTest, CastingTurnsClearTypeToStandardAndBackThreeSecondsAfterTheStop) {
  run(controller->setScreenDevice(kTab));
  ASSERT_TRUE(casting());
  EXPECT_EQ(api.current, kStandard);
  EXPECT_EQ(marker(), kClearType);

  // No device means no cast; the stop alone must not touch the setting yet.
  run(controller->setScreenDevice(std::nullopt));
  ASSERT_FALSE(casting());
  EXPECT_EQ(api.current, kStandard);
  // One millisecond short of the delay: 2999 changes nothing, and one more makes 3000 and
  // restores.
  clock.advance(2999);
  EXPECT_EQ(api.current, kStandard);
  clock.advance(1);
  EXPECT_EQ(api.current, kClearType);
  EXPECT_EQ(marker(), std::nullopt);
  // The whole list is compared, so a repeated or extra switch would fail the test even if the
  // final type were right.
  EXPECT_EQ(api.sets, (std::vector<int>{kStandard, kClearType}));
}

// Choosing a device is not enough: the guard follows whether the caster really casts. An empty
// list shows that no switch was even tried.
TEST_F(CastFontSmoothingTest, ACasterThatDoesNotCastChangesNothing) {
  casts(false);
  run(controller->setScreenDevice(kTab));
  EXPECT_FALSE(casting());
  EXPECT_TRUE(api.sets.empty());
  EXPECT_EQ(marker(), std::nullopt);
}

TEST_F(CastFontSmoothingTest, DisposeRestoresAtOnce) {
  run(controller->setScreenDevice(kTab));
  ASSERT_EQ(api.current, kStandard);
  // The clock is not moved, so the restore cannot come from the 3 s delay.
  controller->dispose();
  EXPECT_EQ(api.current, kClearType);
  EXPECT_EQ(marker(), std::nullopt);
  // Nothing may stay scheduled that would act after the controller is disposed of.
  EXPECT_FALSE(guard->restorePending());
}

class ControllerInitFontSmoothingTest : public core_test::CoreFixture {};

TEST_F(ControllerInitFontSmoothingTest, InitPutsBackWhatARunThatEndedDuringACastLeft) {
  // Standard smoothing and its marker, as a run killed during a cast leaves them.
  app::Preferences& store = openPrefs();
  // The marker holds the type to return to, not the one in force: ClearType is stored while
  // standard is set.
  store.setInt(FontSmoothingGuard::kMarkerKey, kClearType);
  ScriptedSmoothing api;
  api.current = kStandard;
  FontSmoothingGuard guard(api, store, clock);
  app::ControllerDeps deps;
  deps.messenger = &messenger;
  deps.clock = &clock;
  deps.prefs = &store;
  deps.secrets = &secrets;
  deps.interfaces = &interfaces;
  deps.fontSmoothing = &guard;
  testing_support::useLoopbackPorts(deps, interfaces, 0);
  deps.discovery.peerPort = beaconSink.localPort();
  controllers.push_back(std::make_unique<app::DashboardController>(deps, app::CloseAction::ask));
  app::DashboardController& c = *controllers.back();
  c.init();
  // The restore may need turns of the event loop, so the test waits for its effect and does not
  // expect it when init returns.
  EXPECT_TRUE(testing_support::runUntil([&] { return api.current == kClearType; }));
  EXPECT_EQ(api.sets, std::vector<int>{kClearType});
  EXPECT_EQ(store.getInt(FontSmoothingGuard::kMarkerKey), std::nullopt);
  c.dispose();
  // Disposal ends asynchronously; the controller is kept until it says it has finished.
  testing_support::runUntil([&] { return c.disposeFinished(); });
  // The guard and its settings are locals, while the list belongs to the fixture. Emptied here, no
  // controller outlives the guard it points to.
  controllers.clear();
}

}  // namespace
