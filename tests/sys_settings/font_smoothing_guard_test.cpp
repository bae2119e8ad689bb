// The font-smoothing guard over scripted settings: ClearType gives way to standard smoothing
// while a cast runs and comes back 3 s after it ends; the restore marker covers a program that
// ends in between.
#include "app/common/store/preferences.h"
#include "app/services/settings/font_smoothing_guard.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"
#include "tests/sys_settings/scripted_smoothing.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

using app::FontSmoothingGuard;
using app::Preferences;
using sys_test::ScriptedSmoothing;
constexpr int kStandard = app::Win32FontSmoothingApi::kStandard;
constexpr int kClearType = app::Win32FontSmoothingApi::kClearType;

class FontSmoothingGuardTest : public ::testing::Test {
 protected:
  // Waiting for a QCoro task turns a Qt event loop, which needs the application object.
  FontSmoothingGuardTest() { testing_support::qtApp(); }

  std::optional<qint64> marker() const { return prefs->getInt(FontSmoothingGuard::kMarkerKey); }
  void run(QCoro::Task<void> task) { QCoro::waitFor(std::move(task)); }

  QTemporaryDir dir;
  std::unique_ptr<Preferences> prefs = std::make_unique<Preferences>((dir.path() + "/prefs.json").toStdString());
  testing_support::ManualClock clock;
  ScriptedSmoothing api;
  // Declared last because it holds on to the three members above: it is built after them and
  // destroyed before them.
  FontSmoothingGuard guard{api, *prefs, clock};
};

// With the first stop at 0 ms, the new cast at 2000 cancels the restore due at 3000, and at 7000
// the type is still standard. The second stop at 7000 moves the restore to 10000: nothing happens
// at 9999, ClearType is back one millisecond later.
TEST_F(FontSmoothingGuardTest, ACastSwitchesToStandardUntilThreeSecondsAfterItsStop) {
  guard.setStreaming(true);
  EXPECT_EQ(api.current, kStandard);
  EXPECT_EQ(marker(), kClearType);
  EXPECT_TRUE(guard.active());

  // A new cast 2 s after a stop keeps standard smoothing, and its stop waits 3 s anew.
  guard.setStreaming(false);
  clock.advance(2000);
  guard.setStreaming(true);
  EXPECT_FALSE(guard.restorePending());
  clock.advance(5000);
  EXPECT_EQ(api.current, kStandard);
  guard.setStreaming(false);
  clock.advance(2999);
  EXPECT_EQ(api.current, kStandard);
  // The marker has to last through the delay, since a program that ends in it still owes the
  // restore.
  EXPECT_EQ(marker(), kClearType);
  clock.advance(1);
  EXPECT_EQ(api.current, kClearType);
  EXPECT_EQ(marker(), std::nullopt);
  EXPECT_FALSE(guard.active());
  // The second cast found standard smoothing already in force and did not set it again.
  EXPECT_EQ(api.sets, (std::vector<int>{kStandard, kClearType}));

  // Repeated states change nothing.
  guard.setStreaming(false);
  clock.advance(5000);
  EXPECT_EQ(api.sets.size(), 2u);
}

// The guard acts only when smoothing is on and its type reads as ClearType. Each case breaks one
// of these conditions and then goes through the start, the stop, the delay and an immediate
// restore.
TEST_F(FontSmoothingGuardTest, WithoutClearTypeACastChangesNothingAndWritesNoMarker) {
  struct Case {
    const char* name;
    bool on;
    std::optional<int> type;
  };
  const Case cases[] = {
      {"smoothing off", false, kClearType},
      {"standard already", true, kStandard},
      {"type unreadable", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmoothing settings;
    settings.on = c.on;
    settings.current = c.type;
    // A new guard for each case, but the same preferences, so a marker written by one case would
    // show.
    FontSmoothingGuard g(settings, *prefs, clock);
    g.setStreaming(true);
    g.setStreaming(false);
    clock.advance(5000);
    run(g.restoreNow());
    EXPECT_TRUE(settings.sets.empty());
    EXPECT_EQ(settings.current, c.type);
    EXPECT_EQ(marker(), std::nullopt);
  }
}

// The list records the attempt even though it failed: one try at standard, and no later call to
// put back what never changed.
TEST_F(FontSmoothingGuardTest, ASwitchThatFailsLeavesNoMarkerAndNothingToRestore) {
  api.failSets = true;
  guard.setStreaming(true);
  EXPECT_EQ(marker(), std::nullopt);
  EXPECT_FALSE(guard.active());
  guard.setStreaming(false);
  clock.advance(5000);
  EXPECT_EQ(api.sets, std::vector<int>{kStandard});
}

// The hook stops the cast from inside the guard's own reading of the setting. The guard must
// notice this before it switches, or standard smoothing would stay on with no cast to end it.
TEST_F(FontSmoothingGuardTest, ACastThatEndsWhileTheSwitchIsPreparedLeavesNoMarker) {
  api.duringRead = [this] {
    api.duringRead = nullptr;
    guard.setStreaming(false);
  };
  guard.setStreaming(true);
  EXPECT_TRUE(api.sets.empty());
  EXPECT_EQ(api.current, kClearType);
  EXPECT_EQ(marker(), std::nullopt);
  EXPECT_FALSE(guard.active());
}

// The marker is what puts the setting back after a crash: no marker, no switch.
TEST_F(FontSmoothingGuardTest, NoSwitchWhenTheMarkerCannotBeWritten) {
  // No folder can be made under /proc, not even by root, so the write fails whoever runs the test.
  Preferences unwritable("/proc/qel-no-such-folder/prefs.json");
  FontSmoothingGuard g(api, unwritable, clock);
  g.setStreaming(true);
  EXPECT_TRUE(api.sets.empty());
  EXPECT_FALSE(g.active());
}

TEST_F(FontSmoothingGuardTest, ARestoreLeavesATypeTheUserChoseMeanwhile) {
  guard.setStreaming(true);
  // Set directly, as a user would behind the guard's back. The restore then finds a type that is
  // not standard, makes no call and only drops the marker.
  api.current = kClearType;
  guard.setStreaming(false);
  clock.advance(3000);
  EXPECT_EQ(api.sets, std::vector<int>{kStandard});
  EXPECT_EQ(marker(), std::nullopt);
  EXPECT_FALSE(guard.active());
}

TEST_F(FontSmoothingGuardTest, RestoreNowDoesNotWaitForTheDelay) {
  // During the cast, and between its stop and the delayed restore.
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped);
    // Both passes share the scripted settings, so the calls of the first must not count in the
    // second.
    api.sets.clear();
    guard.setStreaming(true);
    if (stopped) guard.setStreaming(false);
    run(guard.restoreNow());
    EXPECT_EQ(api.current, kClearType);
    EXPECT_EQ(marker(), std::nullopt);
    EXPECT_FALSE(guard.restorePending());
    // Goes past the delay to show that a restore planned by the stop does not come a second time.
    clock.advance(5000);
    EXPECT_EQ(api.sets, (std::vector<int>{kStandard, kClearType}));
    // In the first pass the cast is still on; without this stop, the next pass's start would be a
    // repeated state and switch nothing.
    guard.setStreaming(false);
  }
}

// A restore needs both a marker and standard smoothing still in force. In every case the marker is
// gone afterwards, so an old one cannot override a later choice of the user.
TEST_F(FontSmoothingGuardTest, InitPutsBackWhatAnEarlierRunLeftSwitched) {
  struct Case {
    const char* name;
    std::optional<qint64> marker;
    std::optional<int> type;
    std::vector<int> sets;
  };
  const Case cases[] = {
      {"left standard", kClearType, kStandard, {kClearType}},
      {"user chose ClearType since", kClearType, kClearType, {}},
      {"smoothing off since", kClearType, 0, {}},
      {"no marker", std::nullopt, kStandard, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The preferences outlive each case, so the marker is written or removed explicitly and does
    // not depend on the case before.
    if (c.marker) {
      prefs->setInt(FontSmoothingGuard::kMarkerKey, *c.marker);
    } else {
      prefs->remove(FontSmoothingGuard::kMarkerKey);
    }
    ScriptedSmoothing settings;
    settings.current = c.type;
    FontSmoothingGuard g(settings, *prefs, clock);
    run(g.init());
    EXPECT_EQ(settings.sets, c.sets);
    EXPECT_EQ(marker(), std::nullopt);
    EXPECT_FALSE(g.active());
  }
}

}  // namespace
